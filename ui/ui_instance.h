// One running copy per user: the first start listens on a local socket in the user's runtime folder; a later
// start asks it to bring its window to the front and ends.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class Cfrm_main;
class QLocalServer;

// Where the guard listens: a socket file, or an abstract socket name (path empty).
struct Cvesk_instance_place
{
    QString path;
    QByteArray abstractName;  // without the leading NUL
};

class Cvesk_instance : public QObject
{
    Q_OBJECT
public:
    explicit Cvesk_instance(QObject* parent);

    // $XDG_RUNTIME_DIR/brellum-<hash of the data folder>.sock; without a usable runtime folder, or when that path
    // is too long for a socket address (107 bytes), a folder of the user's own below the temporary folder (made
    // 0700 and refused unless it is the user's and no link); when neither fits or is safe, the abstract name
    // brellum-<uid>-<hash of the data folder>. There is always a place, so a second copy never runs unguarded.
    static Cvesk_instance_place place();
    // True when another copy of this user's answered and was told to come to the front (within waitMs).
    static bool askRunningToShow(int waitMs);
    // Listens for later starts; each brings window to the front. False when it cannot listen (the place is
    // taken by another user, say); the program then runs without the guard.
    bool listen(Cfrm_main* window);

signals:
    // A later start asked; after the window was raised.
    void raised();

private:
    QLocalServer* m_server = nullptr;
};
