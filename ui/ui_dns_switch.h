// The switch "Use Brellum for this computer": runs the DNS setup helper (brellum-dns-setup, installed with the
// package) to ask whether the computer uses Brellum, and through pkexec to turn that on or off.
//
// Threads: GUI thread only; the helper runs as a child process and its end arrives as a signal on the GUI thread.
// Nothing of the user's reaches the helper but its one fixed argument.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;

// What the helper's exit status means (brellum-dns-setup enable|disable|status).
enum Edns_switch_rc : int
{
    DNS_SWITCH_DONE = 0,         // done, or nothing to do; for status: on
    DNS_SWITCH_FAILED = 1,       // it could not finish; its message says why
    DNS_SWITCH_REFUSED = 2,      // this system's DNS setup is not one it changes; nothing changed
    DNS_SWITCH_OFF = 3,          // status: off
    DNS_SWITCH_DISMISSED = 126,  // pkexec: the user did not authorise it
};

class Cdns_switch : public QObject
{
    Q_OBJECT
public:
    explicit Cdns_switch(QObject* parent);

    // Where the helper is and what runs it as root: the installed path and pkexec by default. Tests give a
    // stand-in helper and no runner.
    static void setCommand(const QStringList& runAsRoot, const QString& helper);
    static QString helperPath();
    // true when the helper is installed (a source build without the package has none).
    static bool helperInstalled();
    // The box's text for a helper that is not there.
    static QString notInstalledText();

    // Asks the helper's status (no root needed); stateKnown follows. Nothing when one is under way.
    void query();
    // Turns the setup on or off through the runner; done follows. false when a run is under way already.
    bool set(bool on);
    bool busy() const { return m_proc != nullptr; }

signals:
    void stateKnown(bool on);
    // rc: Edns_switch_rc or the runner's own status; text: what the helper said.
    void done(bool on, int rc, const QString& text);

private:
    bool start(const QStringList& command, bool isQuery, bool on);
    QProcess* m_proc = nullptr;  // the one run under way, or null
};
