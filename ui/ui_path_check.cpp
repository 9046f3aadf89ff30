// The proof that this computer's lookups pass through Brellum.
#include "ui/ui_path_check.h"

#include "service/vesk_stats.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// What a worker shares with its owner: the owner clears `owner` when it goes, under the lock, so a worker that
// ends later queues nothing to an object that is gone.
struct Cpath_check_link
{
    std::mutex lock;  // guards owner
    Cpath_check* owner = nullptr;
};

Cpath_check::Cpath_check(QObject* parent, const QString& resolvConf) : QObject(parent), m_resolvConf(resolvConf)
{
    m_every = new QTimer(this);
    m_every->setObjectName("pathCheckTimer");
    connect(m_every, &QTimer::timeout, this, &Cpath_check::checkNow);
    m_every->start(EveryMs);
    m_settle = new QTimer(this);
    m_settle->setSingleShot(true);
    connect(m_settle, &QTimer::timeout, this, &Cpath_check::checkNow);

    // The file itself, and its folder, where the file is often replaced by a rename rather than rewritten.
    m_watcher = new QFileSystemWatcher(this);
    watchFile();
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &Cpath_check::networkChanged);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &Cpath_check::networkChanged);

    // Addresses and links that come and go: a new network, a VPN, a cable.
    m_netlinkFd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_netlinkFd >= 0) {
        sockaddr_nl addr = {};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
        if (bind(m_netlinkFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            m_netlink = new QSocketNotifier(m_netlinkFd, QSocketNotifier::Read, this);
            connect(m_netlink, &QSocketNotifier::activated, this, [this] {
                char buf[8192];
                while (recv(m_netlinkFd, buf, sizeof(buf), 0) > 0) {
                }
                networkChanged();
            });
        } else {
            close(m_netlinkFd);
            m_netlinkFd = -1;
        }
    }
}

Cpath_check::~Cpath_check()
{
    if (m_link != nullptr) {
        std::lock_guard<std::mutex> hold(m_link->lock);  // guards owner
        m_link->owner = nullptr;
    }
    delete m_netlink;
    if (m_netlinkFd >= 0) {
        close(m_netlinkFd);
    }
}

void Cpath_check::watchFile()
{
    const QFileInfo info(m_resolvConf);
    if (!m_watcher->files().contains(m_resolvConf) && info.exists()) {
        m_watcher->addPath(m_resolvConf);
    }
    if (m_watcher->directories().isEmpty()) {
        m_watcher->addPath(info.absolutePath());
    }
}

void Cpath_check::networkChanged()
{
    watchFile();  // a file replaced by a rename is watched anew
    m_settle->start(AfterChangeMs);
}

void Cpath_check::setInterval(int ms)
{
    m_every->start(ms);
}

void Cpath_check::checkNow()
{
    if (m_running) {
        return;
    }
    uint64_t token = 0;
    while (token == 0) {
        token = QRandomGenerator::global()->generate64();
    }
    // systemd-resolved answers names below invalid itself: behind its stub the question goes a second time, below
    // a name it passes on.
    const bool stub = systemResolver(m_resolvConf).endsWith("systemd-resolved");
    std::vector<std::string> names;
    for (const char* domain : {VESK_CHECK_DOMAIN, VESK_CHECK_DOMAIN_FORWARDED}) {
        char name[VESK_CHECK_TOKEN_DIGITS + sizeof(VESK_CHECK_DOMAIN_FORWARDED) + 1];
        std::snprintf(name, sizeof(name), "%016llx.%s", static_cast<unsigned long long>(token), domain);
        names.emplace_back(name);
        if (!stub) {
            break;
        }
    }
    auto link = std::make_shared<Cpath_check_link>();
    link->owner = this;
    m_link = link;
    m_running = true;
    std::thread([link, names, token] {
        pthread_setname_np(pthread_self(), "pathCheck");
        for (const std::string& asked : names) {
            addrinfo hints = {};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* res = nullptr;
            // The answer itself does not matter: only whether the question reached the listener on its way.
            if (getaddrinfo(asked.c_str(), nullptr, &hints, &res) == 0) {
                freeaddrinfo(res);
            }
            if (veskStats.checkSeen.load(std::memory_order_acquire) == token) {
                break;
            }
        }
        std::lock_guard<std::mutex> hold(link->lock);  // guards owner
        if (link->owner != nullptr) {
            QMetaObject::invokeMethod(
                link->owner, [owner = link->owner, token] { owner->finished(token); }, Qt::QueuedConnection);
        }
    }).detach();
}

void Cpath_check::finished(uint64_t token)
{
    m_running = false;
    m_link.reset();
    const int state = veskStats.checkSeen.load(std::memory_order_acquire) == token ? PATH_THROUGH : PATH_BYPASS;
    const QString resolver = systemResolver(m_resolvConf);
    if (state != m_state || resolver != m_resolver) {
        m_state = state;
        m_resolver = resolver;
        emit changed();
    }
}

QString Cpath_check::text() const
{
    return m_state == PATH_UNKNOWN ? QString() : pathText(m_state == PATH_THROUGH, m_resolver);
}

QString Cpath_check::pathText(bool through, const QString& resolver)
{
    return through ? QString("this computer's lookups go through Brellum")
                   : QString("this computer's lookups bypass Brellum (its resolver is %1)").arg(resolver);
}

QString Cpath_check::systemResolver(const QString& resolvConf)
{
    QFile file(resolvConf);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return QString("unknown: %1 cannot be read").arg(resolvConf);
    }
    QTextStream in(&file);
    for (int lines = 0; !in.atEnd() && lines < 1000; ++lines) {
        const QStringList words = in.readLine().simplified().split(' ');
        if (words.size() >= 2 && words[0] == "nameserver") {
            QString addr = words[1].left(64);  // a line of the file, shown as text only
            if (addr == "127.0.0.53" || addr == "127.0.0.54") {
                return addr + ", systemd-resolved";
            }
            return addr;
        }
    }
    return QString("none named in %1").arg(resolvConf);
}
