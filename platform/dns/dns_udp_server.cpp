// UDP DNS server on the loopback addresses: batched receiving on one thread, answers from any thread. Its thread
// also polls the TCP side (dns_tcp_server), which truncated answers send clients to.
#include "dns_udp_server.h"

#include "../base/kov_sync.h"
#include "../base/kov_sys.h"
#include "dns_tcp_server.h"
#include "dns_wire.h"
#include "dns_wire_hdr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int BATCH = 32;              // datagrams taken by one recvmmsg
constexpr int RECV_SIZE = 4096;        // a longer query is cut and answered FORMERR
constexpr int ROUNDS = 8;              // batches read from one socket before the other gets its turn
constexpr int ANSWER_CAP = 1024;       // room for any answer we build ourselves
constexpr int SEND_BATCH = 64;         // held answers sent by one sendmmsg
constexpr int SEND_BYTES = 64 * 1024;  // room for the held answers' bytes; a longer answer goes out alone
constexpr int SEND_BUFFERS = 4;        // batches waiting for the sending thread at most
constexpr int SEND_HANDOVER = 8;       // held answers worth the sending thread's wake-up; fewer go out at once

// Receive buffers of the listener thread, allocated once when it starts.
struct Cdns_recv_batch
{
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    sockaddr_storage names[BATCH];
    uint8_t bufs[BATCH][RECV_SIZE];
};

}  // namespace

// Answers held by one thread until its flush: their bytes one after the other, each with its own address.
struct Cdns_send_batch
{
    int fd = -1;  // all held answers go out on this socket
    int count = 0;
    int used = 0;  // bytes of buf in use
    mmsghdr msgs[SEND_BATCH];
    iovec iov[SEND_BATCH];
    sockaddr_storage names[SEND_BATCH];
    uint8_t buf[SEND_BYTES];
};

// The sending thread: the holder hands it full batches, so the kernel's work for each outgoing datagram runs
// beside the holder's own work instead of in it. A batch finds a spare buffer or goes out on the holder's thread.
struct Cdns_sender
{
    std::mutex mtx;  // guards ready, readyCount, spare, spareCount, idle and stop
    std::condition_variable cv;
    Cdns_send_batch* ready[SEND_BUFFERS] = {};  // oldest first
    int readyCount = 0;
    Cdns_send_batch* spare[SEND_BUFFERS] = {};
    int spareCount = 0;
    bool idle = false;  // the thread waits on cv
    bool stop = false;
    Cdns_send_batch bufs[SEND_BUFFERS];
    std::thread thread;
};

namespace {

// Sends the datagrams of b and empties it.
void send_batch(Cdns_send_batch& b)
{
    int at = 0;
    while (at < b.count) {
        const int n = sendmmsg(b.fd, b.msgs + at, static_cast<unsigned>(b.count - at), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        at += n > 0 ? n : 1;  // the datagram that failed is lost, as a failed sendmsg loses it
    }
    b.count = 0;
    b.used = 0;
}

}  // namespace

Cdns_udp_server::Cdns_udp_server(Ckov_obj* parent) : Ckov_udp_server(parent)
{
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_heldStore = new (std::nothrow) Cdns_send_batch;  // without it every answer goes out on its own
    m_held = m_heldStore;
}

Cdns_udp_server::~Cdns_udp_server()
{
    stopSender();  // sends what it was handed while the sockets are still open
    if (m_fd4 >= 0) {
        close(m_fd4);
    }
    if (m_fd6 >= 0) {
        close(m_fd6);
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
    }
    delete m_tcp;
    delete m_heldStore;
}

int Cdns_udp_server::bindDNSPort(uint16_t port)
{
    if (m_fd4 >= 0) {
        return 1;  // already bound
    }
    // Any free port (tests): one that is free for UDP may be some connection's local TCP port, so a port
    // without its TCP listener is given back and another one tried, a few times.
    const int tries = port == 0 ? 16 : 1;
    for (int attempt = 1; attempt <= tries; attempt++) {
        uint16_t bound = 0;
        const int fd4 = KovOpenLoopback(AF_INET, false, port, m_recvBufBytes, m_sendBufBytes, &bound);
        if (fd4 < 0) {
            return 1;
        }
        uint16_t other = 0;
        int fd6 = KovOpenLoopback(AF_INET6, false, bound, m_recvBufBytes, m_sendBufBytes, &other);
        if (fd6 < 0 && port == 0) {
            fd6 = KovOpenLoopback(AF_INET6, false, 0, m_recvBufBytes, m_sendBufBytes, &other);
        }
        // TCP on the same port, for the clients of truncated answers; without it UDP still serves.
        auto* tcp = new (std::nothrow) Cdns_tcp_server(&Cdns_udp_server::tcpMessage, this);
        if (tcp == nullptr || tcp->listenOn(bound, fd6 >= 0) != 0) {
            const int err = errno;
            delete tcp;
            tcp = nullptr;
            if (attempt < tries) {
                close(fd4);
                if (fd6 >= 0) {
                    close(fd6);
                }
                continue;
            }
            KovDebug("dns udp server: no TCP listener on port %u (%s)", bound, std::strerror(err));
        }
        if (fd6 < 0) {
            KovDebug("dns udp server: ::1 not bound on port %u, serving IPv4 only", bound);
        }
        m_tcp = tcp;
        m_fd4 = fd4;
        m_fd6 = fd6;
        m_port = bound;
        m_bound.store(true, std::memory_order_release);  // the sockets and the port, for isWorking on any thread
        return 0;
    }
    return 1;
}

int Cdns_udp_server::isWorking() const
{
    return m_bound.load(std::memory_order_acquire) ? 1 : 0;
}

uint16_t Cdns_udp_server::getBoundPort() const
{
    return m_port;
}

void Cdns_udp_server::stop()
{
    m_stop.store(true);
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(m_wakeFd, &one, sizeof(one));
        (void)n;  // a full counter already wakes the thread
    }
}

void Cdns_udp_server::holdAnswers()
{
    if (m_heldStore != nullptr) {
        if (m_sender == nullptr) {
            startSender();
        }
        m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

void Cdns_udp_server::flushAnswers()
{
    if (m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        sendHeld();
        m_holder.store(std::thread::id(), std::memory_order_relaxed);
    }
}

bool Cdns_udp_server::holdDatagram(int fd, const Ckov_uaddr& peer, const iovec* parts, int count, int total)
{
    if (total > SEND_BYTES || peer.sockLen() > sizeof(sockaddr_storage)) {
        return false;
    }
    if (m_held->count == SEND_BATCH || m_held->used + total > SEND_BYTES || (m_held->count > 0 && m_held->fd != fd)) {
        sendHeld();  // may pass the full batch on and give us another
    }
    Cdns_send_batch& b = *m_held;
    uint8_t* at = b.buf + b.used;
    int off = 0;
    for (int i = 0; i < count; i++) {
        std::memcpy(at + off, parts[i].iov_base, parts[i].iov_len);
        off += static_cast<int>(parts[i].iov_len);
    }
    const int k = b.count;
    std::memcpy(&b.names[k], peer.sockAddr(), peer.sockLen());
    b.iov[k] = {at, static_cast<size_t>(total)};
    msghdr& mh = b.msgs[k].msg_hdr;
    mh = msghdr{};
    mh.msg_name = &b.names[k];
    mh.msg_namelen = peer.sockLen();
    mh.msg_iov = &b.iov[k];
    mh.msg_iovlen = 1;
    b.fd = fd;
    b.used += total;
    b.count = k + 1;
    return true;
}

void Cdns_udp_server::sendHeld()
{
    if (m_held->count == 0) {
        return;
    }
    // A few answers leave at once in one sendmmsg: waking the sending thread costs both threads more than sending
    // them here, and adds the wake-up to their way.
    if (m_held->count >= SEND_HANDOVER && m_sender != nullptr) {
        Cdns_sender& s = *m_sender;
        bool wake = false;
        bool handed = false;
        s.mtx.lock();  // ready, spare, idle
        if (s.spareCount > 0) {
            s.ready[s.readyCount++] = m_held;
            m_held = s.spare[--s.spareCount];
            wake = s.idle;
            handed = true;
        }
        s.mtx.unlock();
        if (wake) {
            s.cv.notify_one();
        }
        if (handed) {
            return;
        }
    }
    send_batch(*m_held);
}

void Cdns_udp_server::startSender()
{
    Cdns_sender* s = new (std::nothrow) Cdns_sender;
    if (s == nullptr) {
        return;  // the holder sends its batches itself
    }
    for (Cdns_send_batch& b : s->bufs) {
        s->spare[s->spareCount++] = &b;
    }
    s->thread = std::thread([s] {
        pthread_setname_np(pthread_self(), "dnsSend");
        std::unique_lock<std::mutex> lock(s->mtx);  // ready, spare, idle, stop; given back while sending
        for (;;) {
            while (s->readyCount == 0 && !s->stop) {
                s->idle = true;
                s->cv.wait(lock);
                s->idle = false;
            }
            if (s->readyCount == 0) {
                return;  // stopped, with every batch sent
            }
            Cdns_send_batch* b = s->ready[0];
            for (int i = 1; i < s->readyCount; i++) {
                s->ready[i - 1] = s->ready[i];
            }
            s->readyCount--;
            lock.unlock();
            send_batch(*b);
            lock.lock();
            s->spare[s->spareCount++] = b;
        }
    });
    m_sender = s;
}

void Cdns_udp_server::stopSender()
{
    if (m_sender == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_sender->mtx);  // stop
        m_sender->stop = true;
    }
    m_sender->cv.notify_one();
    m_sender->thread.join();
    delete m_sender;
    m_sender = nullptr;
}

void Cdns_udp_server::recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query)
{
    (void)peer;
    (void)query;
}

void Cdns_udp_server::refusedDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query)
{
    (void)peer;
    (void)query;
}

int Cdns_udp_server::sendOut(const Ckov_uaddr& peer, const Cdns_query& query, const iovec* parts, int count, int total)
{
    if (peer.getPort() == 0 || total <= 0 || count > 4) {
        return 1;
    }
    if (query.overTcp) {
        return m_tcp != nullptr ? m_tcp->send(query.linkId, parts, count, total) : 1;
    }
    int fd = -1;
    if (peer.family() == AF_INET) {
        fd = m_fd4;
    } else if (peer.family() == AF_INET6) {
        fd = m_fd6;
    }
    if (fd < 0) {
        return 1;
    }
    if (m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
        holdDatagram(fd, peer, parts, count, total)) {
        return 0;
    }
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr*>(peer.sockAddr());
    mh.msg_namelen = peer.sockLen();
    mh.msg_iov = const_cast<iovec*>(parts);
    mh.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(fd, &mh, 0);
    return n == total ? 0 : 2;
}

int Cdns_udp_server::sendDNSResult(const Ckov_uaddr& peer, const Cdns_query& query, const char* addr, uint32_t ttl)
{
    uint8_t out[ANSWER_CAP];
    const int n = DnsBuildAnswer(query, addr, ttl, out, ANSWER_CAP);
    if (n < 0) {
        return 4;
    }
    if (n > DnsClientUdpLimit(query)) {
        uint8_t tc[ANSWER_CAP];
        const int t = DnsBuildTruncated(query, out, n, tc, ANSWER_CAP);
        if (t < 0) {
            return 4;
        }
        const iovec part = {tc, static_cast<size_t>(t)};
        return sendOut(peer, query, &part, 1, t);
    }
    const iovec part = {out, static_cast<size_t>(n)};
    return sendOut(peer, query, &part, 1, n);
}

int Cdns_udp_server::sendDNSResult(const Ckov_uaddr& peer, const Cdns_query& query, const uint8_t* raw, int length)
{
    if (length > DNS_RAW_SIZE) {
        return 4;  // never read past the 800-byte buffer
    }
    return sendRaw(peer, query, raw, length);
}

int Cdns_udp_server::fowardDNSResult(const Ckov_uaddr& peer, const Cdns_query& query, const uint8_t* data,
                                     uint16_t length)
{
    return sendRaw(peer, query, data, length);
}

int Cdns_udp_server::sendServfail(const Ckov_uaddr& peer, const Cdns_query& query)
{
    uint8_t out[ANSWER_CAP];
    const int n = DnsBuildServfail(query, out, ANSWER_CAP);
    if (n < 0) {
        return 4;
    }
    const iovec part = {out, static_cast<size_t>(n)};
    return sendOut(peer, query, &part, 1, n);
}

int Cdns_udp_server::sendRcode(const Ckov_uaddr& peer, const Cdns_query& query, int rcode)
{
    uint8_t out[ANSWER_CAP];
    const int n = DnsBuildError(query, rcode, out, ANSWER_CAP);
    if (n < 0) {
        return 4;
    }
    const iovec part = {out, static_cast<size_t>(n)};
    return sendOut(peer, query, &part, 1, n);
}

int Cdns_udp_server::sendRaw(const Ckov_uaddr& peer, const Cdns_query& query, const uint8_t* data, int length)
{
    if (data == nullptr || length < kDnsHdrSize) {
        return 4;
    }
    Cdns_raw_shape shape;
    DnsShapeRaw(query, data, length, &shape);
    if (shape.total > DnsClientUdpLimit(query)) {
        uint8_t tc[ANSWER_CAP];
        const int t = DnsBuildTruncated(query, data, length, tc, ANSWER_CAP);
        if (t < 0) {
            return 4;
        }
        const iovec part = {tc, static_cast<size_t>(t)};
        return sendOut(peer, query, &part, 1, t);
    }
    iovec iov[4];
    int iovs = 0;
    iov[iovs++] = {shape.hdr, sizeof(shape.hdr)};
    if (shape.questionLen > 0) {
        iov[iovs++] = {const_cast<uint8_t*>(shape.question), static_cast<size_t>(shape.questionLen)};
    }
    if (shape.restLen > 0) {
        iov[iovs++] = {const_cast<uint8_t*>(shape.rest), static_cast<size_t>(shape.restLen)};
    }
    if (shape.optLen > 0) {
        iov[iovs++] = {shape.opt, static_cast<size_t>(shape.optLen)};
    }
    return sendOut(peer, query, iov, iovs, shape.total);
}

bool Cdns_udp_server::answerMessage(const Ckov_uaddr& peer, const uint8_t* data, int len, bool cut, uint32_t linkId)
{
    Cdns_query query;
    int rc = DnsParseQuery(data, len, &query);
    query.overTcp = linkId != 0 ? 1 : 0;
    query.linkId = linkId;
    if (rc == DNS_PARSE_OK && cut) {
        rc = DNS_PARSE_FORMERR;  // a query longer than any sane one was cut by the receive buffer
    }
    int rcode = 0;
    switch (rc) {
    case DNS_PARSE_OK:
        recvDNSQuery(peer, query);
        return true;
    case DNS_PARSE_FORMERR:
        rcode = DNS_RCODE_FORMERR;
        break;
    case DNS_PARSE_NOTIMP:
        rcode = DNS_RCODE_NOTIMP;
        break;
    case DNS_PARSE_REFUSED:
        rcode = DNS_RCODE_REFUSED;
        break;
    case DNS_PARSE_BADVERS:
        rcode = DNS_RCODE_BADVERS;
        break;
    default:
        return false;  // dropped without an answer
    }
    uint8_t out[ANSWER_CAP];
    const int n = DnsBuildError(query, rcode, out, ANSWER_CAP);
    if (n > 0) {
        const iovec part = {out, static_cast<size_t>(n)};
        sendOut(peer, query, &part, 1, n);
    }
    if (rc == DNS_PARSE_REFUSED && query.nameTooLong) {
        refusedDNSQuery(peer, query);
    }
    return n > 0;
}

bool Cdns_udp_server::tcpMessage(void* self, const Ckov_uaddr& peer, uint32_t linkId, const uint8_t* msg, int len)
{
    return static_cast<Cdns_udp_server*>(self)->answerMessage(peer, msg, len, false, linkId);
}

void Cdns_udp_server::setTcpLimits(const Cdns_tcp_limits& limits)
{
    if (m_tcp != nullptr) {
        m_tcp->setLimits(limits);
    }
}

namespace {

// The listener's slots in an epoll set, made at the first turn that asks and kept while the turns bring the same.
class Cdns_wait_set
{
public:
    Cdns_wait_set() = default;
    Cdns_wait_set(const Cdns_wait_set&) = delete;
    Cdns_wait_set& operator=(const Cdns_wait_set&) = delete;
    ~Cdns_wait_set()
    {
        if (m_ep >= 0) {
            close(m_ep);
        }
    }

    // true when the set waits for exactly these slots (it is made for the first it is given).
    bool holds(const pollfd* fds, int count)
    {
        if (m_count < 0) {
            make(fds, count);
        }
        if (m_ep < 0 || count != m_count) {
            return false;
        }
        for (int i = 0; i < count; i++) {
            if (fds[i].fd != m_fds[i]) {
                return false;
            }
        }
        return true;
    }
    // As poll on the slots holds accepted: their revents set, the number of slots ready returned.
    int wait(pollfd* fds, int count, int timeoutMs)
    {
        epoll_event events[kMax];
        const int n = epoll_wait(m_ep, events, kMax, timeoutMs);
        if (n <= 0) {
            return n;
        }
        for (int i = 0; i < count; i++) {
            fds[i].revents = 0;
        }
        for (int i = 0; i < n; i++) {
            const uint32_t slot = events[i].data.u32;
            if (slot < static_cast<uint32_t>(count)) {
                fds[slot].revents = static_cast<short>(events[i].events & 0xffff);  // the same bits as poll's
            }
        }
        return n;
    }

private:
    static constexpr int kMax = 5;  // the wake-up, two UDP sockets, two TCP listeners

    void make(const pollfd* fds, int count)
    {
        m_count = 0;  // tried once: without a set every turn polls
        if (count > kMax || (m_ep = epoll_create1(EPOLL_CLOEXEC)) < 0) {
            return;
        }
        for (int i = 0; i < count; i++) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<uint32_t>(i);
            if (epoll_ctl(m_ep, EPOLL_CTL_ADD, fds[i].fd, &ev) != 0) {
                close(m_ep);
                m_ep = -1;
                return;
            }
            m_fds[i] = fds[i].fd;
        }
        m_count = count;
    }

    int m_ep = -1;
    int m_count = -1;  // -1: not made yet
    int m_fds[kMax] = {};
};

}  // namespace

void Cdns_udp_server::run()
{
    if (m_fd4 < 0 || m_wakeFd < 0) {
        return;
    }
    char threadName[16];
    KovCopyStr(threadName, getServerName(), 15);
    if (threadName[0] != 0) {
        pthread_setname_np(pthread_self(), threadName);
    }
    auto* b = new (std::nothrow) Cdns_recv_batch;
    if (b == nullptr) {
        KovDebug("dns udp server: no memory for the receive buffers");
        return;
    }
    std::memset(b->msgs, 0, sizeof(b->msgs));
    for (int i = 0; i < BATCH; i++) {
        b->iov[i].iov_base = b->bufs[i];
        b->iov[i].iov_len = RECV_SIZE;
        b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
        b->msgs[i].msg_hdr.msg_iovlen = 1;
        b->msgs[i].msg_hdr.msg_name = &b->names[i];
    }
    // Poll slots: the wake-up, the UDP sockets, then the TCP side's listeners and connections.
    pollfd fds[3 + 2 + DNS_TCP_CONNS];
    // While the TCP side has no connection, the slots are the same every turn: they wait in an epoll set made
    // once, whose wait costs the kernel less than a poll that visits every descriptor twice per wake-up. With a
    // connection open (a truncated answer's client, for a few seconds) the turns poll, as the set changes.
    Cdns_wait_set waitSet;
    Ckov_idle_spin idle(Ckov_idle_spin::kHandOverWindowNs);
    while (!m_stop.load()) {
        int nfds = 0;
        for (int fd : {m_wakeFd, m_fd4, m_fd6}) {
            if (fd >= 0) {
                fds[nfds++] = {fd, POLLIN, 0};
            }
        }
        const int udpSlots = nfds;
        int timeoutMs = -1;
        if (m_tcp != nullptr) {
            nfds += m_tcp->pollFds(fds + nfds, 2 + DNS_TCP_CONNS, &timeoutMs);
        }
        // The next datagram, when they have been coming close together, is met awake.
        int ready = 0;
        if (timeoutMs < 0 && waitSet.holds(fds, nfds)) {
            idle.wait([&] { return (ready = waitSet.wait(fds, nfds, 0)) != 0; },
                      [&] { ready = waitSet.wait(fds, nfds, -1); });
        } else {
            idle.wait([&] { return (ready = poll(fds, static_cast<nfds_t>(nfds), 0)) != 0; },
                      [&] { ready = poll(fds, static_cast<nfds_t>(nfds), timeoutMs); });
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            KovDebug("dns udp server: poll failed (%s)", std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            ssize_t n = read(m_wakeFd, &count, sizeof(count));
            (void)n;
            continue;  // the loop condition sees the stop
        }
        if (m_tcp != nullptr) {
            m_tcp->handle(fds + udpSlots, nfds - udpSlots);
        }
        for (int s = 1; s < udpSlots; s++) {
            if (fds[s].revents == 0) {
                continue;
            }
            if ((fds[s].revents & POLLERR) != 0) {
                int err = 0;  // a pending socket error would wake poll at once, again and again: take it
                socklen_t errLen = sizeof(err);
                getsockopt(fds[s].fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
            }
            if ((fds[s].revents & POLLIN) == 0) {
                continue;
            }
            for (int round = 0; round < ROUNDS; round++) {
                for (int i = 0; i < BATCH; i++) {
                    b->msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                    b->msgs[i].msg_hdr.msg_flags = 0;
                }
                const int got = recvmmsg(fds[s].fd, b->msgs, BATCH, MSG_DONTWAIT, nullptr);
                if (got <= 0) {
                    break;
                }
                for (int i = 0; i < got; i++) {
                    Ckov_uaddr peer;
                    peer.set(reinterpret_cast<const sockaddr*>(&b->names[i]), b->msgs[i].msg_hdr.msg_namelen);
                    if (peer.getPort() == 0) {
                        continue;  // nowhere to answer
                    }
                    const bool cut = (b->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
                    answerMessage(peer, b->bufs[i], static_cast<int>(b->msgs[i].msg_len), cut, 0);
                }
                if (got < BATCH) {
                    break;
                }
            }
        }
    }
    delete b;
}
