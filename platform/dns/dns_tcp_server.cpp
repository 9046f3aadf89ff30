// The TCP side of the DNS server: connections accepted, framed, timed out and answered on the loopback addresses.
#include "dns_tcp_server.h"

#include "../base/kov_time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A linkId: the slot in the low bits, the slot's generation above them, so an answer finds its own connection
// and never a later one in the same slot.
constexpr int LINK_SLOT_BITS = 8;
constexpr uint32_t LINK_SLOT_MASK = (1u << LINK_SLOT_BITS) - 1;
constexpr uint32_t LINK_GEN_MASK = 0xFFFFFFFFu >> LINK_SLOT_BITS;
static_assert(DNS_TCP_CONNS <= static_cast<int>(LINK_SLOT_MASK) + 1, "every slot fits in a linkId");

}  // namespace

// One TCP connection. fd, peer and gen change only on the receiving thread and under the table's lock, as does owed
// going down; the rest belongs to the receiving thread alone.
struct Cdns_tcp_conn
{
    int fd = -1;
    Ckov_uaddr peer;
    uint32_t gen = 0;          // counts the connections this slot has held (never 0 while open)
    int64_t openNs = 0;        // accepted
    int64_t lastNs = 0;        // last byte received
    int64_t frameNs = 0;       // first byte of the message not yet whole; 0 when none
    bool spoke = false;        // a byte has come
    bool polled = false;       // a poll has looked at it since it was accepted
    std::atomic<int> owed{0};  // messages handed on whose answers have not gone out
    Cdns_tcp_framer in;

    // When its time is up: lifetime, idle time or the deadline of its unfinished message.
    int64_t deadline(const Cdns_tcp_limits& l) const
    {
        int64_t d = openNs + l.lifeNs;
        d = std::min(d, lastNs + l.idleNs);
        return frameNs != 0 ? std::min(d, frameNs + l.frameNs) : d;
    }
};

namespace {

// How readily a connection gives its slot to a new one, by what it is doing and never by its address: every
// client is 127.0.0.1, a hostile one as much as the others. The higher rank goes first, and within a rank the
// one owed more answers, then the larger order. So a connection still owed an answer goes only when every other
// one is owed an answer too.
enum Etcp_evict_rank : int
{
    EVICT_OWED = 0,      // still owed an answer: the most answers on the way, then the longest silent
    EVICT_UNPOLLED = 1,  // just accepted: never evicted (slotForNew waits instead)
    EVICT_ANSWERED = 2,  // has asked, owes nothing and is silent: the longest silent first
    EVICT_TRICKLE = 3,   // owes nothing and its message is unfinished: the oldest first
    EVICT_SILENT = 4,    // a poll has seen it and it has sent nothing: held for nothing; the oldest first
};

struct Ctcp_evict_key
{
    int rank;
    int owed;
    int64_t order;

    bool before(const Ctcp_evict_key& o) const
    {
        if (rank != o.rank) {
            return rank > o.rank;
        }
        return owed != o.owed ? owed > o.owed : order > o.order;
    }
};

Ctcp_evict_key evict_key(const Cdns_tcp_conn& c)
{
    const int owed = c.owed.load(std::memory_order_relaxed);
    if (owed > 0) {
        return {EVICT_OWED, owed, -c.lastNs};
    }
    if (!c.spoke) {
        return {c.polled ? EVICT_SILENT : EVICT_UNPOLLED, 0, -c.openNs};
    }
    if (c.frameNs != 0) {
        return {EVICT_TRICKLE, 0, -c.frameNs};
    }
    return {EVICT_ANSWERED, 0, -c.lastNs};
}

}  // namespace

Cdns_tcp_server::Cdns_tcp_server(Handler handler, void* ctx) : m_handler(handler), m_ctx(ctx)
{
    m_conns = new (std::nothrow) Cdns_tcp_conn[DNS_TCP_CONNS];  // without them there is no TCP side
}

Cdns_tcp_server::~Cdns_tcp_server()
{
    for (int fd : {m_listen4, m_listen6}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (m_conns != nullptr) {
        for (int i = 0; i < DNS_TCP_CONNS; i++) {
            if (m_conns[i].fd >= 0) {
                ::close(m_conns[i].fd);
            }
        }
        delete[] m_conns;
    }
}

int Cdns_tcp_server::listenOn(uint16_t port, bool v6)
{
    if (m_conns == nullptr || m_listen4 >= 0) {
        return 1;
    }
    uint16_t bound = 0;
    m_listen4 = KovOpenLoopback(AF_INET, true, port, 0, 0, &bound);
    if (v6) {
        m_listen6 = KovOpenLoopback(AF_INET6, true, port, 0, 0, &bound);
    }
    return m_listen4 >= 0 ? 0 : 1;
}

int Cdns_tcp_server::pollFds(pollfd* fds, int max, int* timeoutMs)
{
    int n = 0;
    for (int fd : {m_listen4, m_listen6}) {
        if (fd >= 0 && n < max) {
            m_pollAt[n] = -1;
            fds[n++] = {fd, POLLIN, 0};
        }
    }
    if (m_conns == nullptr) {
        return n;
    }
    const int64_t now = KovRealMonoNowNs();
    for (int i = 0; i < DNS_TCP_CONNS && n < max; i++) {
        Cdns_tcp_conn& c = m_conns[i];
        if (c.fd < 0) {
            continue;
        }
        const int64_t left = c.deadline(m_limits) - now;
        if (left <= 0) {
            close(i);
            continue;
        }
        const int64_t ms = (left + 999999) / 1000000;  // wake at the deadline, not before it
        if (*timeoutMs < 0 || ms < *timeoutMs) {
            *timeoutMs = static_cast<int>(std::min<int64_t>(ms, 60000));
        }
        m_pollAt[n] = i;
        fds[n++] = {c.fd, POLLIN, 0};
    }
    return n;
}

void Cdns_tcp_server::handle(const pollfd* fds, int count)
{
    // The connections first: a question that came with this poll is read before a new connection can evict the
    // one it came on for having said nothing.
    for (int s = 0; s < count; s++) {
        const int slot = m_pollAt[s];
        if (slot < 0 || m_conns[slot].fd != fds[s].fd) {
            continue;
        }
        m_conns[slot].polled = true;
        if (fds[s].revents != 0) {
            read(slot);  // also on an error or hang-up, which recv reports
        }
    }
    for (int s = 0; s < count; s++) {
        if (m_pollAt[s] < 0 && fds[s].revents != 0) {
            accept(fds[s].fd);
        }
    }
}

void Cdns_tcp_server::accept(int listenFd)
{
    for (int round = 0; round < DNS_TCP_CONNS; round++) {
        const int slot = slotForNew();
        if (slot < 0) {
            return;  // the rest wait in the backlog until the next poll has read the newest ones
        }
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        Cdns_tcp_conn& c = m_conns[slot];
        if (c.fd >= 0) {
            close(slot);
        }
        const int one = 1;  // an answer goes out at once, not after a delayed ACK
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        c.in.reset();
        c.openNs = KovRealMonoNowNs();
        c.lastNs = c.openNs;
        c.frameNs = 0;
        c.spoke = false;
        c.polled = false;
        m_mtx.Take();  // fd, peer and gen
        c.fd = fd;
        c.peer.set(reinterpret_cast<const sockaddr*>(&ss), len);
        c.gen = (c.gen + 1) & LINK_GEN_MASK;
        if (c.gen == 0) {
            c.gen = 1;
        }
        m_mtx.Give();
    }
}

// With every slot taken, a new connection closes another one (see evict_key). Refusing new ones instead would let
// a handful of held connections take TCP away from everyone. But a connection no poll has looked at yet is never
// the one to go: its question may be waiting unread.
int Cdns_tcp_server::slotForNew()
{
    int victim = -1;
    Ctcp_evict_key worst = {-1, 0, 0};
    for (int i = 0; i < DNS_TCP_CONNS; i++) {
        const Cdns_tcp_conn& c = m_conns[i];
        if (c.fd < 0) {
            return i;
        }
        const Ctcp_evict_key k = evict_key(c);
        if (victim < 0 || k.before(worst)) {
            victim = i;
            worst = k;
        }
    }
    return worst.rank == EVICT_UNPOLLED ? -1 : victim;
}

void Cdns_tcp_server::close(int slot)
{
    Cdns_tcp_conn& c = m_conns[slot];
    m_mtx.Take();  // fd, peer and owed; gen stays, so the closed connection's answers are dropped
    ::close(c.fd);
    c.fd = -1;
    c.peer.clear();
    c.owed.store(0, std::memory_order_relaxed);
    m_mtx.Give();
    c.in.reset();
    c.frameNs = 0;
}

void Cdns_tcp_server::read(int slot)
{
    Cdns_tcp_conn& c = m_conns[slot];
    int room = 0;
    uint8_t* at = c.in.space(&room);
    const ssize_t n = recv(c.fd, at, static_cast<size_t>(room), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(slot);
        return;
    }
    if (n < 0) {
        return;
    }
    c.lastNs = KovRealMonoNowNs();
    c.spoke = true;
    const Ckov_uaddr peer = c.peer;  // the handler keeps its own copy
    const uint32_t linkId = c.gen << LINK_SLOT_BITS | static_cast<uint32_t>(slot);
    int whole = 0;
    const int rc = c.in.take(static_cast<int>(n), [&](const uint8_t* msg, int len) {
        whole++;
        // Owed before the handler runs: its answer may go out from another thread before the handler returns.
        c.owed.fetch_add(1, std::memory_order_relaxed);
        if (!m_handler(m_ctx, peer, linkId, msg, len)) {
            m_mtx.Take();  // owed, against a send for this connection
            if (c.fd >= 0 && c.owed.load(std::memory_order_relaxed) > 0) {
                c.owed.fetch_sub(1, std::memory_order_relaxed);
            }
            m_mtx.Give();
        }
        return c.fd >= 0;
    });
    if (rc != 0) {
        if (c.fd >= 0) {
            close(slot);
        }
        return;
    }
    if (c.in.have == 0) {
        c.frameNs = 0;
    } else if (c.frameNs == 0 || whole > 0) {
        c.frameNs = c.lastNs;  // the rest of these bytes begin the next message
    }
}

int Cdns_tcp_server::send(uint32_t linkId, const iovec* parts, int count, int total)
{
    if (m_conns == nullptr || total > 65535 || count > 4) {
        return 1;
    }
    uint8_t len2[kDnsLenPrefix];
    DnsWr16(len2, static_cast<uint16_t>(total));
    iovec iov[5];
    iov[0] = {len2, kDnsLenPrefix};
    for (int i = 0; i < count; i++) {
        iov[1 + i] = parts[i];
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(count) + 1;
    const uint32_t slot = linkId & LINK_SLOT_MASK;
    if (slot >= static_cast<uint32_t>(DNS_TCP_CONNS)) {
        return 1;
    }
    Cdns_tcp_conn& c = m_conns[slot];
    int rc = 1;
    m_mtx.Take();  // the connection cannot be closed or replaced while we write on it
    if (c.fd >= 0 && c.gen == linkId >> LINK_SLOT_BITS) {
        if (c.owed.load(std::memory_order_relaxed) > 0) {
            c.owed.fetch_sub(1, std::memory_order_relaxed);
        }
        const ssize_t n = sendmsg(c.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        rc = n == total + kDnsLenPrefix ? 0 : 2;
        if (rc != 0) {
            shutdown(c.fd, SHUT_RDWR);  // a cut message would spoil the stream; the client asks again
        }
    }
    m_mtx.Give();
    return rc;
}
