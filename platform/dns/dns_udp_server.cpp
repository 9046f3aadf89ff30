// UDP DNS server on the loopback addresses: batched receiving on one thread, answers from any thread.
#include "dns_udp_server.h"

#include "../base/kov_sys.h"
#include "dns_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int HDR = 12;
constexpr int BATCH = 32;         // datagrams taken by one recvmmsg
constexpr int RECV_SIZE = 4096;   // a longer query is cut and answered FORMERR
constexpr int ROUNDS = 8;         // batches read from one socket before the other gets its turn
constexpr int ANSWER_CAP = 1024;  // room for any answer we build ourselves

// Receive buffers of the listener thread, allocated once when it starts.
struct Cdns_recv_batch
{
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    sockaddr_storage names[BATCH];
    uint8_t bufs[BATCH][RECV_SIZE];
};

// A UDP socket bound to the loopback address of family on port (0: any); *bound gets the port. -1 on failure.
int open_loopback(int family, uint16_t port, int recvBytes, int sendBytes, uint16_t* bound)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (recvBytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBytes, sizeof(recvBytes));
    }
    if (sendBytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof(sendBytes));
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        const int one = 1;  // ::1 only, never IPv4 through a mapped address
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

inline uint8_t lower(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

// 1 when msg holds exactly one question at the header's end equal to the query's, ignoring letter case.
int same_question(const Cdns_query& query, const uint8_t* msg, int len)
{
    const int qlen = query.qwireLen;
    if (qlen < 5 || len < HDR + qlen || msg[4] != 0 || msg[5] != 1) {
        return 0;
    }
    const uint8_t* q = msg + HDR;
    for (int i = 0; i < qlen - 4; i++) {  // length bytes are at most 63, below the letters
        if (lower(q[i]) != lower(query.qwire[i])) {
            return 0;
        }
    }
    return std::memcmp(q + qlen - 4, query.qwire + qlen - 4, 4) == 0 ? 1 : 0;
}

}  // namespace

Cdns_udp_server::Cdns_udp_server(Ckov_obj* parent) : Ckov_udp_server(parent)
{
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Cdns_udp_server::~Cdns_udp_server()
{
    if (m_fd4 >= 0) {
        close(m_fd4);
    }
    if (m_fd6 >= 0) {
        close(m_fd6);
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
    }
}

int Cdns_udp_server::bindDNSPort(uint16_t port)
{
    if (m_fd4 >= 0) {
        return 1;  // already bound
    }
    uint16_t bound = 0;
    const int fd4 = open_loopback(AF_INET, port, m_recvBufBytes, m_sendBufBytes, &bound);
    if (fd4 < 0) {
        return 1;
    }
    uint16_t bound6 = 0;
    int fd6 = open_loopback(AF_INET6, bound, m_recvBufBytes, m_sendBufBytes, &bound6);
    if (fd6 < 0 && port == 0) {
        fd6 = open_loopback(AF_INET6, 0, m_recvBufBytes, m_sendBufBytes, &bound6);
    }
    if (fd6 < 0) {
        KovDebug("dns udp server: ::1 not bound on port %u (%s), serving IPv4 only", bound, std::strerror(errno));
    }
    m_fd4 = fd4;
    m_fd6 = fd6;
    m_port = bound;
    return 0;
}

int Cdns_udp_server::isWorking() const
{
    return m_fd4 >= 0 ? 1 : 0;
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

void Cdns_udp_server::recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query)
{
    (void)peer;
    (void)query;
}

int Cdns_udp_server::sendBytes(const Ckov_uaddr& peer, const uint8_t* data, int len)
{
    int fd = -1;
    if (peer.family() == AF_INET) {
        fd = m_fd4;
    } else if (peer.family() == AF_INET6) {
        fd = m_fd6;
    }
    if (fd < 0 || data == nullptr || len <= 0 || peer.getPort() == 0) {
        return 1;
    }
    const ssize_t n = sendto(fd, data, static_cast<size_t>(len), 0, peer.sockAddr(), peer.sockLen());
    return n == len ? 0 : 2;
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
        return t < 0 ? 4 : sendBytes(peer, tc, t);
    }
    return sendBytes(peer, out, n);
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

int Cdns_udp_server::sendRaw(const Ckov_uaddr& peer, const Cdns_query& query, const uint8_t* data, int length)
{
    if (data == nullptr || length < HDR) {
        return 4;
    }
    if (length > DnsClientUdpLimit(query)) {
        uint8_t tc[ANSWER_CAP];
        const int t = DnsBuildTruncated(query, data, length, tc, ANSWER_CAP);
        return t < 0 ? 4 : sendBytes(peer, tc, t);
    }
    int fd = -1;
    if (peer.family() == AF_INET) {
        fd = m_fd4;
    } else if (peer.family() == AF_INET6) {
        fd = m_fd6;
    }
    if (fd < 0 || peer.getPort() == 0) {
        return 1;
    }
    // The bytes go out as they are, but always with the client's id and its question as it was asked: a client
    // that varies the letter case of its names checks the echo, and a cached answer may come from another case.
    uint8_t hdr[HDR];
    std::memcpy(hdr, data, HDR);
    hdr[0] = static_cast<uint8_t>(query.transId >> 8);
    hdr[1] = static_cast<uint8_t>(query.transId);
    iovec iov[3];
    int iovs = 0;
    iov[iovs++] = {hdr, HDR};
    int rest = HDR;
    if (same_question(query, data, length)) {
        iov[iovs++] = {const_cast<uint8_t*>(query.qwire), query.qwireLen};
        rest += query.qwireLen;
    }
    if (length > rest) {
        iov[iovs++] = {const_cast<uint8_t*>(data + rest), static_cast<size_t>(length - rest)};
    }
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr*>(peer.sockAddr());
    mh.msg_namelen = peer.sockLen();
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(iovs);
    const ssize_t n = sendmsg(fd, &mh, 0);
    return n == length ? 0 : 2;
}

void Cdns_udp_server::answerDatagram(int fd, const Ckov_uaddr& peer, const uint8_t* data, int len, bool cut)
{
    Cdns_query query;
    int rc = DnsParseQuery(data, len, &query);
    if (rc == DNS_PARSE_OK && cut) {
        rc = DNS_PARSE_FORMERR;  // a query longer than any sane one was cut by the receive buffer
    }
    int rcode = 0;
    switch (rc) {
    case DNS_PARSE_OK:
        recvDNSQuery(peer, query);
        return;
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
        return;  // dropped without an answer
    }
    uint8_t out[ANSWER_CAP];
    const int n = DnsBuildError(query, rcode, out, ANSWER_CAP);
    if (n > 0) {
        sendto(fd, out, static_cast<size_t>(n), 0, peer.sockAddr(), peer.sockLen());
    }
}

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
    pollfd fds[3];
    int nfds = 0;
    fds[nfds++] = {m_wakeFd, POLLIN, 0};
    fds[nfds++] = {m_fd4, POLLIN, 0};
    if (m_fd6 >= 0) {
        fds[nfds++] = {m_fd6, POLLIN, 0};
    }
    while (!m_stop.load()) {
        if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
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
        for (int s = 1; s < nfds; s++) {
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
                    answerDatagram(fds[s].fd, peer, b->bufs[i], static_cast<int>(b->msgs[i].msg_len), cut);
                }
                if (got < BATCH) {
                    break;
                }
            }
        }
    }
    delete b;
}
