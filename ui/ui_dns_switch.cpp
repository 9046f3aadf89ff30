// The switch "Use Brellum for this computer": the DNS setup helper run as a child process.
#include "ui/ui_dns_switch.h"

#include <QFileInfo>
#include <QProcess>

#ifndef BRELLUM_DNS_SETUP
#define BRELLUM_DNS_SETUP "/usr/libexec/brellum/brellum-dns-setup"
#endif

// Runs the helper as a child process, one run at a time per object, and turns its end into a
// signal. query and set build the command and hand it to start, which refuses while m_proc is set.
// Both end handlers clear m_proc before they emit, so a slot may begin the next run at once. The
// runner and the helper path are static: setCommand changes them for every instance, from the next
// run on.
static QStringList g_runAsRoot = {"/usr/bin/pkexec"};  // GUI thread only
static QString g_helper = BRELLUM_DNS_SETUP;

Cdns_switch::Cdns_switch(QObject* parent) : QObject(parent) {}

void Cdns_switch::setCommand(const QStringList& runAsRoot, const QString& helper)
{
    g_runAsRoot = runAsRoot;
    g_helper = helper;
}

QString Cdns_switch::helperPath()
{
    return g_helper;
}

bool Cdns_switch::helperInstalled()
{
    const QFileInfo info(g_helper);
    return info.isFile() && info.isExecutable();
}

QString Cdns_switch::notInstalledText()
{
    return QString("This copy of Brellum was built from source and runs without its package, so the helper that "
                   "changes the computer's DNS setup (%1) is not installed.\n\n"
                   "Build and install the package to use this switch:\n"
                   "    tools/package.sh\n"
                   "    sudo apt install ./build-deb/brellum_*.deb\n\n"
                   "Or point the computer at Brellum by hand: see \"Making the computer use it\" in the README.")
        .arg(g_helper);
}

void Cdns_switch::query()
{
    if (!helperInstalled()) {
        return;
    }
    // start's false is dropped here, so a query made during another run ends without a signal of
    // its own.
    start({g_helper, "status"}, true, false);
}

bool Cdns_switch::set(bool on)
{
    // With the default runner, set(true) runs /usr/bin/pkexec with the helper's path and "enable"
    // as arguments; with an empty runner the helper itself becomes the program.
    QStringList command = g_runAsRoot;
    command << g_helper << (on ? "enable" : "disable");
    return start(command, false, on);
}

bool Cdns_switch::start(const QStringList& command, bool isQuery, bool on)
{
    if (m_proc != nullptr) {
        return false;
    }
    m_proc = new QProcess(this);
    // Error output is merged in, so the text given to done holds the helper's complaints too.
    m_proc->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, isQuery, on](int code, QProcess::ExitStatus how) {
                const QString text = QString::fromLocal8Bit(m_proc->readAll()).trimmed();
                // deleteLater, because the process object is still emitting this very signal.
                m_proc->deleteLater();
                m_proc = nullptr;
                // After a crash the exit code means nothing, so it counts as failed.
                const int rc = how == QProcess::NormalExit ? code : DNS_SWITCH_FAILED;
                if (isQuery) {
                    // Only 0 means on: status 3 (off) and any failure both report false.
                    emit stateKnown(rc == DNS_SWITCH_DONE);
                } else {
                    emit done(on, rc, text);
                }
            });
    connect(m_proc, &QProcess::errorOccurred, this, [this, isQuery, on, command](QProcess::ProcessError err) {
        if (err != QProcess::FailedToStart) {
            return;  // finished follows
        }
        m_proc->deleteLater();
        m_proc = nullptr;
        if (isQuery) {
            emit stateKnown(false);
        } else {
            emit done(on, DNS_SWITCH_FAILED,
                      QString("%1 could not be started (is polkit's pkexec installed? sudo apt install pkexec)")
                          .arg(command.first()));
        }
    });
    m_proc->start(command.first(), command.mid(1));
    return true;
}
