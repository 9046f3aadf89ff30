// The TCP side of the DNS server: connections accepted, framed, timed out and answered on the loopback addresses.
#include "dns_tcp_server.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int64_t TCP_IDLE_NS = 10LL * 1000 * 1000 * 1000;  // an idle connection is closed after 10 s

int64_t mono_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // socket time-outs follow real time, never the test clock
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool same_peer(const Ckov_uaddr& a, const Ckov_uaddr& b)
{
    return a.sockLen() == b.sockLen() && a.sockLen() > 0 && std::memcmp(a.sockAddr(), b.sockAddr(), a.sockLen()) == 0;
}

}  // namespace

// One TCP connection. fd and peer change only on the receiving thread and under the table's lock; the rest
// belongs to the receiving thread alone.
struct Cdns_tcp_conn
{
    int fd = -1;
    Ckov_uaddr peer;
    int64_t lastNs = 0;  // last activity
    Cdns_tcp_framer in;
};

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
    const int64_t now = mono_now_ns();
    bool anyConn = false;
    for (int i = 0; i < DNS_TCP_CONNS && n < max; i++) {
        Cdns_tcp_conn& c = m_conns[i];
        if (c.fd < 0) {
            continue;
        }
        if (now - c.lastNs > TCP_IDLE_NS) {
            close(i);
            continue;
        }
        m_pollAt[n] = i;
        fds[n++] = {c.fd, POLLIN, 0};
        anyConn = true;
    }
    if (anyConn && (*timeoutMs < 0 || *timeoutMs > 1000)) {
        *timeoutMs = 1000;
    }
    return n;
}

void Cdns_tcp_server::handle(const pollfd* fds, int count)
{
    for (int s = 0; s < count; s++) {
        if (fds[s].revents == 0) {
            continue;
        }
        if (m_pollAt[s] < 0) {
            accept(fds[s].fd);
        } else if (m_conns[m_pollAt[s]].fd == fds[s].fd) {
            read(m_pollAt[s]);  // also on an error or hang-up, which recv reports
        }
    }
}

void Cdns_tcp_server::accept(int listenFd)
{
    for (int round = 0; round < DNS_TCP_CONNS; round++) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        Cdns_tcp_conn* slot = nullptr;
        for (int i = 0; i < DNS_TCP_CONNS; i++) {
            if (m_conns[i].fd < 0) {
                slot = &m_conns[i];
                break;
            }
        }
        if (slot == nullptr) {
            ::close(fd);  // all connections in use: the client may try again later
            continue;
        }
        const int one = 1;  // an answer goes out at once, not after a delayed ACK
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        slot->in.reset();
        slot->lastNs = mono_now_ns();
        m_mtx.Take();  // fd and peer
        slot->fd = fd;
        slot->peer.set(reinterpret_cast<const sockaddr*>(&ss), len);
        m_mtx.Give();
    }
}

void Cdns_tcp_server::close(int slot)
{
    Cdns_tcp_conn& c = m_conns[slot];
    m_mtx.Take();  // fd and peer
    ::close(c.fd);
    c.fd = -1;
    c.peer.clear();
    m_mtx.Give();
    c.in.reset();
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
    c.lastNs = mono_now_ns();
    const Ckov_uaddr peer = c.peer;  // the handler keeps its own copy
    const int rc = c.in.take(static_cast<int>(n), [&](const uint8_t* msg, int len) {
        m_handler(m_ctx, peer, msg, len);
        return c.fd >= 0;
    });
    if (rc != 0 && c.fd >= 0) {
        close(slot);
    }
}

int Cdns_tcp_server::send(const Ckov_uaddr& peer, const iovec* parts, int count, int total)
{
    if (m_conns == nullptr || total > 65535 || count > 4) {
        return 1;
    }
    uint8_t len2[2] = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    iovec iov[5];
    iov[0] = {len2, 2};
    for (int i = 0; i < count; i++) {
        iov[1 + i] = parts[i];
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(count) + 1;
    int rc = 1;
    m_mtx.Take();  // the connection cannot be closed while we write on it
    for (int i = 0; i < DNS_TCP_CONNS; i++) {
        Cdns_tcp_conn& c = m_conns[i];
        if (c.fd >= 0 && same_peer(c.peer, peer)) {
            const ssize_t n = sendmsg(c.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
            rc = n == total + 2 ? 0 : 2;
            if (rc != 0) {
                shutdown(c.fd, SHUT_RDWR);  // a cut message would spoil the stream; the client asks again
            }
            break;
        }
    }
    m_mtx.Give();
    return rc;
}
