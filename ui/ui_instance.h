// One running copy per user: the first start listens on a local socket in the user's runtime folder; a later
// start asks it to bring its window to the front and ends.
#pragma once

#include <QObject>
#include <QString>

class Cfrm_main;
class QLocalServer;

class Cvesk_instance : public QObject
{
    Q_OBJECT
public:
    explicit Cvesk_instance(QObject* parent);

    // The socket's path: $XDG_RUNTIME_DIR/brellum-<hash of the data folder>.sock, or, without a usable runtime folder,
    // a folder of the user's own below the temporary folder (made 0700 and refused unless it is the user's and no
    // link). Empty when no safe place exists.
    static QString socketPath();
    // True when another copy answered and was told to come to the front (within waitMs).
    static bool askRunningToShow(int waitMs);
    // Listens for later starts; each brings window to the front. False when it cannot listen (the program then
    // runs without the guard).
    bool listen(Cfrm_main* window);

signals:
    // A later start asked; after the window was raised.
    void raised();

private:
    QLocalServer* m_server = nullptr;
};
