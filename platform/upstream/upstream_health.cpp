// Server health on the DNS-over-TLS engine: answers and failures per server, the back-off that makes questions
// skip a failing server, the state changes told to the listener, the snapshot for windows, and the reset after a
// network change.
#include "upstream_engine.h"

#include "../base/kov_str.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int64_t (*)()> g_dotSuspendClock{&DotBootNs};

namespace {

constexpr int64_t kMsNs = 1000000LL;

std::mutex g_listMtx;                              // guards g_list and g_haveList
std::vector<std::string> g_list;                   // NOLINT(cert-err58-cpp): empty at start, filled by setServerList
bool g_haveList = false;                           // false: no list known, every server counts as listed
std::atomic<uint64_t> g_listGen{0};                // bumped by each setServerList
constexpr int64_t kBackoffFirstNs = 1000 * kMsNs;  // the first back-off
constexpr int64_t kBackoffMaxNs = 300LL * 1000 * kMsNs;  // doubling stops at 5 minutes
constexpr int64_t kResumeGapNs = 3000 * kMsNs;           // the clock that counts suspend ran ahead by more: a resume

int64_t realNowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / kMsNs;
}

// Wall-clock milliseconds of the monotonic time t (0 stays 0).
int64_t wallMs(int64_t t, int64_t monoNow, int64_t realNow)
{
    return t == 0 ? 0 : realNow - (monoNow - t) / kMsNs;
}

// Which address an address message is about: interface, family, prefix and the address itself (not its
// lifetimes, which change with every renewal).
std::string addressKey(const nlmsghdr* h)
{
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    std::string key(reinterpret_cast<const char*>(&ifa->ifa_index), sizeof ifa->ifa_index);
    key.push_back(static_cast<char>(ifa->ifa_family));
    key.push_back(static_cast<char>(ifa->ifa_prefixlen));
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) {
            key.push_back(static_cast<char>(a->rta_type));
            key.append(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        }
    }
    return key;
}

}  // namespace

bool Cdot_engine::usable(const Cdot_server* s, int64_t now) const
{
    return s->fails == 0 || (now >= s->backoffUntil && !s->probing);
}

void Cdot_engine::noteAnswer(Cdot_server* s, int64_t rttNs)
{
    bool back = s->fails > 0;
    s->fails = 0;
    s->backoffNs = 0;
    s->backoffUntil = 0;
    s->failingSince = 0;
    s->probing = false;
    if (rttNs > 0) {
        // Smoothed as TCP smooths its round trip (RFC 6298), so one slow answer moves it only an eighth.
        s->srttNs = s->srttNs == 0 ? rttNs : s->srttNs + (rttNs - s->srttNs) / 8;
    }
    {
        std::lock_guard<std::mutex> lock(healthMtx);  // guards s->health
        s->health.answers += 1;
    }
    publishHealth(s);
    Fdot_health_listener fn = g_dotListener.load();
    if (back && fn != nullptr) {
        fn(s->given[0] != 0 ? s->given : s->text, true, 0, "");
    }
}

void Cdot_engine::noteFailure(Cdot_server* s, int reason, const char* detail)
{
    int64_t now = KovRealMonoNowNs();
    bool first = s->fails == 0;
    {
        std::lock_guard<std::mutex> lock(healthMtx);  // guards s->health
        s->health.failures += 1;
        s->health.lastReason = reason;
        DotSetDetail(s->health.lastDetail, detail);
    }
    s->lastErrorAt = now;
    s->probing = false;
    if (first) {
        s->failingSince = now;
    }
    // Questions that were already under way when the back-off began fail too; only a failure after it has ended
    // (the probe's) makes it longer.
    if (first || now >= s->backoffUntil) {
        s->fails += 1;
        s->backoffNs = s->backoffNs == 0 ? kBackoffFirstNs : std::min(s->backoffNs * 2, kBackoffMaxNs);
        s->backoffUntil = now + s->backoffNs;
    }
    publishHealth(s);
    Fdot_health_listener fn = g_dotListener.load();
    if (fn != nullptr) {
        fn(s->given[0] != 0 ? s->given : s->text, false, reason, detail);
    }
}

// Copies the engine thread's view of s into the snapshot's.
void Cdot_engine::publishHealth(Cdot_server* s)
{
    std::lock_guard<std::mutex> lock(healthMtx);  // guards s->health
    Cdot_health& h = s->health;
    h.consecutiveFailures = s->fails;
    h.srttMs = s->srttNs == 0 ? -1 : static_cast<int>((s->srttNs + kMsNs / 2) / kMsNs);
    h.state = s->fails > 0 ? DOT_HEALTH_FAILING : DOT_HEALTH_ANSWERING;
    // Kept monotonic here; the snapshot turns them into wall-clock times.
    h.failingSince = s->failingSince;
    h.backoffUntil = s->fails > 0 ? s->backoffUntil : 0;
    h.lastErrorAt = s->lastErrorAt;
    h.lastAnswerAt = s->lastAnswerAt;
}

// Engine thread: after a link or address change, or a resume, the kept connections are likely dead and the
// back-offs were earned on another network.
void Cdot_engine::resetNetwork()
{
    for (Cdot_server* s : servers) {
        for (Cdot_conn* c : s->conns) {
            if (c->state == CONN_READY && c->outstanding.empty()) {
                closeConn(c, true);
            } else {
                c->noReuse = true;
            }
        }
        s->backoffNs = 0;
        s->backoffUntil = 0;
        s->probing = false;
        publishHealth(s);
    }
}

// Opens the socket that hears of link and address changes; -1 when the system gives none (no reset then).
int Cdot_engine::openNetlink()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Engine thread, when the netlink socket is readable: takes every message there. An address that comes or goes,
// or a link that goes up or down, resets; an address seen before that comes again (its lifetime renewed, as
// IPv6 router adverts do every few minutes) and a link's other news do not.
void Cdot_engine::readNetlink()
{
    bool changed = false;
    for (int reads = 0; reads < 64; ++reads) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = recv(netFd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if ((h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
                std::string key = addressKey(h);
                auto it = std::find(netAddrs.begin(), netAddrs.end(), key);
                if (h->nlmsg_type == RTM_DELADDR) {
                    changed = true;
                    if (it != netAddrs.end()) {
                        netAddrs.erase(it);
                    }
                } else if (it == netAddrs.end()) {
                    changed = true;
                    if (netAddrs.size() < 256) {
                        netAddrs.push_back(key);
                    }
                }
            } else if ((h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) &&
                       h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
                unsigned up = h->nlmsg_type == RTM_DELLINK ? 0 : info->ifi_flags & (IFF_UP | IFF_RUNNING);
                auto& known = netLinks[info->ifi_index];
                if (known.seen && known.flags != up) {
                    changed = true;
                }
                known.seen = true;
                known.flags = up;
            }
        }
    }
    if (changed) {
        resetNetwork();
    }
}

// Engine thread, every turn of its loop: CLOCK_BOOTTIME counts a suspend, CLOCK_MONOTONIC does not.
void Cdot_engine::checkResume()
{
    int64_t gap = g_dotSuspendClock.load()() - KovRealMonoNowNs();
    if (bootGap != 0 && gap - bootGap > kResumeGapNs) {
        resetNetwork();
    }
    bootGap = gap;
}

bool Cdot_engine::inServerList(const char* text)
{
    std::lock_guard<std::mutex> lock(g_listMtx);  // guards g_list and g_haveList
    return !g_haveList || std::find(g_list.begin(), g_list.end(), text) != g_list.end();
}

void Cdot_engine::applyServerList()
{
    uint64_t gen = g_listGen.load();
    if (gen == listGen) {
        return;
    }
    listGen = gen;
    for (Cdot_server* s : servers) {
        if (s->given[0] != 0 || s->transport != UPSTREAM_TLS) {
            continue;  // a forwarding rule's: not of the DoT list
        }
        bool now = inServerList(s->text);
        if (s->listed != now) {
            forget(s);  // gone from the list, or back in it after a while out: either way it starts afresh
        }
        std::lock_guard<std::mutex> lock(healthMtx);  // guards listed for the snapshot
        s->listed = now;
    }
}

// A server that left or rejoined the list: what the engine learnt of it goes.
void Cdot_engine::forget(Cdot_server* s)
{
    for (Cdot_conn* c : s->conns) {
        if (c->state == CONN_READY && c->outstanding.empty()) {
            closeConn(c, true);
        } else {
            c->noReuse = true;
        }
    }
    if (s->session != nullptr) {
        SSL_SESSION_free(s->session);
        s->session = nullptr;
    }
    s->fails = 0;
    s->backoffNs = 0;
    s->backoffUntil = 0;
    s->failingSince = 0;
    s->lastErrorAt = 0;
    s->srttNs = 0;
    s->lastAnswerAt = 0;
    s->probing = false;
    s->resolvedUntil = 0;  // a name is looked up again
    s->failedUntil = 0;
    std::lock_guard<std::mutex> lock(healthMtx);  // guards s->health
    Cdot_health fresh;
    KovCopyStr(fresh.server, s->text, DNS_SERVER_SIZE - 1);
    fresh.port = s->port;
    s->health = fresh;
}

void Cdns_tls_client::setServerList(const std::vector<std::string>* servers)
{
    {
        std::lock_guard<std::mutex> lock(g_listMtx);  // guards g_list and g_haveList
        g_haveList = servers != nullptr;
        g_list = servers != nullptr ? *servers : std::vector<std::string>();
    }
    g_listGen.fetch_add(1);
    Cdot_engine* e = Cdot_engine::current();
    if (e != nullptr) {
        uint64_t one = 1;
        (void)!write(e->wakeFd, &one, sizeof one);
    }
}

int64_t DotBootNs()
{
    timespec b{};
    clock_gettime(CLOCK_BOOTTIME, &b);
    return static_cast<int64_t>(b.tv_sec) * 1000000000LL + b.tv_nsec;
}

void Cdns_tls_client::setSuspendClock(int64_t (*nowNs)())
{
    g_dotSuspendClock.store(nowNs != nullptr ? nowNs : &DotBootNs);
}

std::vector<Cdot_health> Cdns_tls_client::healthSnapshot()
{
    std::vector<Cdot_health> out;
    Cdot_engine* e = Cdot_engine::current();
    if (e == nullptr) {
        return out;
    }
    int64_t mono = KovRealMonoNowNs();
    int64_t real = realNowMs();
    std::lock_guard<std::mutex> lock(e->healthMtx);  // guards servers and their health
    out.reserve(e->servers.size());
    for (const Cdot_server* s : e->servers) {
        if (!s->listed) {
            continue;  // forgotten: no longer in the user's list
        }
        Cdot_health h = s->health;
        if (h.state == DOT_HEALTH_FAILING && h.backoffUntil > mono) {
            h.state = DOT_HEALTH_BACKING_OFF;
            h.backoffLeftMs = (h.backoffUntil - mono + kMsNs - 1) / kMsNs;
        } else {
            h.backoffUntil = 0;
        }
        h.failingSince = wallMs(h.failingSince, mono, real);
        h.backoffUntil = wallMs(h.backoffUntil, mono, real);
        h.lastErrorAt = wallMs(h.lastErrorAt, mono, real);
        h.lastAnswerAt = wallMs(h.lastAnswerAt, mono, real);
        out.push_back(h);
    }
    return out;
}

void Cdns_tls_client::setHealthListener(Fdot_health_listener fn)
{
    g_dotListener.store(fn);
}

void Cdns_tls_client::networkChanged()
{
    Cdot_engine* e = Cdot_engine::current();
    if (e == nullptr) {
        return;
    }
    e->netChanged.store(true);
    uint64_t one = 1;
    (void)!write(e->wakeFd, &one, sizeof one);
}
