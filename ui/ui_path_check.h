// The proof that this computer's lookups pass through Brellum: once a minute, and shortly after every change of
// the network or of /etc/resolv.conf, a random name below VESK_CHECK_DOMAIN is looked up through the system's own
// resolver (getaddrinfo); the listener notes the names it sees (veskStats.checkSeen), so the lookup's end tells
// whether it came through. Behind systemd-resolved's stub, which answers invalid names itself, the same token is
// asked a second time below VESK_CHECK_DOMAIN_FORWARDED.
//
// Threads: the object lives on the GUI thread; each lookup runs on a worker thread of its own, one at a time, and
// its end is queued back to the GUI thread. A lookup may outlast the object (a resolver can take half a minute to
// give up): the worker then finds its owner gone and only ends.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;
struct Cpath_check_link;

enum Epath_state : int
{
    PATH_UNKNOWN = 0,  // no lookup has ended yet
    PATH_THROUGH = 1,  // the last lookup reached the listener
    PATH_BYPASS = 2,   // it did not
};

class Cpath_check : public QObject
{
    Q_OBJECT
public:
    static constexpr int EveryMs = 60000;       // the regular check
    static constexpr int AfterChangeMs = 2000;  // a change settles before the check that follows it

    // resolvConf: the file whose changes start a check and whose first name server is named as the resolver.
    explicit Cpath_check(QObject* parent, const QString& resolvConf = "/etc/resolv.conf");
    ~Cpath_check() override;

    // The regular interval (tests shorten it); restarts the timer.
    void setInterval(int ms);
    // Starts a lookup now unless one is under way.
    void checkNow();

    int state() const { return m_state; }
    // The status bar's sentence ("" before the first result).
    QString text() const;
    // The sentence for a result: through Brellum, or bypassing it for the named resolver.
    static QString pathText(bool through, const QString& resolver);
    // The first name server the file names, with what it is when that is known; "none named" without one.
    static QString systemResolver(const QString& resolvConf);

signals:
    void changed();

private:
    void finished(uint64_t token);
    void networkChanged();
    void watchFile();

    QString m_resolvConf;
    int m_state = PATH_UNKNOWN;
    QString m_resolver;                        // the resolver named at the last result
    std::shared_ptr<Cpath_check_link> m_link;  // shared with the worker under way, if any
    bool m_running = false;
    QTimer* m_every = nullptr;
    QTimer* m_settle = nullptr;
    QFileSystemWatcher* m_watcher = nullptr;
    QSocketNotifier* m_netlink = nullptr;
    int m_netlinkFd = -1;
};
