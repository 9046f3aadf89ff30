// Plain DNS on the upstream engine: each question on a UDP socket of its own, bound to a random port and
// connected to the server, with a random id; the datagram sent again while the server stays silent; a truncated
// answer asked again on a TCP connection of its own. Failover, deadlines and health are the engine's.
#include "upstream_engine.h"

#include "../base/kov_str.h"
#include "../dns/dns_wire.h"
#include "../dns/dns_wire_hdr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kUdpResends = 2;                        // a silent server gets the datagram this many more times
constexpr int kPortTries = 8;                         // random ports tried before the kernel picks one
constexpr uint16_t kPortLow = 1024;                   // random source ports lie in [kPortLow, 65535]
constexpr int kUdpReads = 16;                         // datagrams taken per wake-up, so a flood cannot hold the engine
constexpr size_t kUdpBuf = 65536;                     // any datagram fits whole
constexpr int64_t kFirstResendNs = 1000LL * 1000000;  // a server whose round trip is not known yet

// How long a datagram waits for its answer before it goes again: the server's attempt limit once its round trip
// is known.
int64_t resendAfterNs(const Cdot_server* s)
{
    return s->srttNs == 0 ? kFirstResendNs : Cdot_engine::attemptLimitNs(s, true);
}

// 2 random bytes from OpenSSL's CSPRNG. false when it has none to give.
bool randomU16(uint16_t* out)
{
    return RAND_bytes(reinterpret_cast<unsigned char*>(out), sizeof *out) == 1;
}

// Binds fd to a random port of family: an off-path forger must guess the port as well as the id. The kernel's
// own choice when the random ones are taken (it picks at random too, from a narrower range).
void bindRandomPort(int fd, int family)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    uint16_t* port = nullptr;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        v6->sin6_family = AF_INET6;
        port = &v6->sin6_port;
        len = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        v4->sin_family = AF_INET;
        port = &v4->sin_port;
        len = sizeof *v4;
    }
    for (int i = 0; i < kPortTries; ++i) {
        uint16_t r = 0;
        if (!randomU16(&r)) {
            break;
        }
        *port = htons(static_cast<uint16_t>(kPortLow + r % (65536 - kPortLow)));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
            return;
        }
    }
    // Unbound: connect() gives it a kernel-chosen ephemeral port.
}

// The datagram came from the server's own address and port (the connected socket filters already; checked again
// so that nothing else can ever be read as the server's answer).
bool fromServer(const Cdot_server* s, const sockaddr_storage& from, socklen_t len)
{
    if (from.ss_family != s->addr.ss_family) {
        return false;
    }
    if (from.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&s->addr);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (from.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&s->addr);
        return a->sin6_port == b->sin6_port && memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

// A new plain connection to s of kind, or null with detail.
Cdot_conn* openPlain(Cdot_server* s, int kind, char* detail)
{
    const int type = kind == CONN_UDP ? SOCK_DGRAM : SOCK_STREAM;
    int fd = socket(s->addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DotSetDetail(detail, strerror(errno));
        return nullptr;
    }
    if (kind == CONN_UDP) {
        bindRandomPort(fd, s->addr.ss_family);
    } else {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&s->addr), s->addrLen);
    if (rc != 0 && !(kind == CONN_TCP && errno == EINPROGRESS)) {
        DotSetDetail(detail, strerror(errno));
        close(fd);
        return nullptr;
    }
    auto* c = new (std::nothrow) Cdot_conn;
    if (c == nullptr) {
        DotSetDetail(detail, "out of memory");
        close(fd);
        return nullptr;
    }
    c->srv = s;
    c->kind = kind;
    c->fd = fd;
    c->state = rc == 0 ? CONN_READY : CONN_CONNECTING;
    c->noReuse = true;  // one question each: closed once it is answered or given up
    c->opened = KovRealMonoNowNs();
    c->deadline = c->opened + static_cast<int64_t>(g_dotTimeoutMs.load()) * 1000000LL;
    c->idleSince = c->opened;
    s->conns.push_back(c);
    return c;
}

// Sends c's datagram. 0 sent, EAGAIN to wait for room, else the errno of a certain failure.
int sendUdp(Cdot_conn* c)
{
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n >= 0) {
        return 0;
    }
    return errno == EWOULDBLOCK ? EAGAIN : errno;
}

}  // namespace

int Cupstream_plain::attach(Cdot_engine& e, Cdot_attempt* at, char* detail)
{
    Cdot_conn* c = openPlain(at->srv, at->overTcp ? CONN_TCP : CONN_UDP, detail);
    if (c == nullptr) {
        return DOT_FAIL_CONNECT;
    }
    e.pollStale = true;
    int rc = e.attachTo(at, c, detail);
    if (rc != 0) {
        e.closeConn(c, false);
    }
    return rc;
}

uint16_t Cupstream_plain::newId(Cdot_engine& e, const Cdot_conn* c, const Cdot_attempt* at)
{
    // Never the client's own id: an answer forged for the client's question must not fit ours as well.
    for (int i = 0; i < 16; ++i) {
        uint16_t id = 0;
        if (!randomU16(&id)) {
            id = e.newId(c);  // the engine's generator, seeded from the CSPRNG at start
        }
        if (id != at->ex->clientId) {
            return id;
        }
    }
    return static_cast<uint16_t>(at->ex->clientId ^ 0x8000U);
}

uint8_t Cupstream_plain::askFlags(uint8_t clientFlags) const
{
    return static_cast<uint8_t>(clientFlags | DNS_ASK_NO_PAD);
}

void Cupstream_plain::queue(Cdot_engine&, Cdot_conn* c, const uint8_t* msg, int len)
{
    if (c->kind == CONN_TCP) {
        uint8_t prefix[kDnsLenPrefix];
        DnsWr16(prefix, static_cast<uint16_t>(len));
        c->out.insert(c->out.end(), prefix, prefix + kDnsLenPrefix);
        c->out.insert(c->out.end(), msg, msg + len);
        c->writeBlocked = true;  // written when the socket says it can take it
        return;
    }
    c->out.assign(msg, msg + len);  // kept to be sent again
    c->resendAt = KovRealMonoNowNs() + resendAfterNs(c->srv);
    // A failure to send is met by drive(), which the write readiness wakes: not here, where the attempt is
    // still being placed.
    c->writeBlocked = sendUdp(c) != 0;
}

short Cupstream_plain::events(const Cdot_conn* c) const
{
    if (c->state == CONN_CONNECTING) {
        return POLLOUT;
    }
    return c->writeBlocked ? POLLIN | POLLOUT : POLLIN;
}

void Cupstream_plain::drive(Cdot_engine& e, Cdot_conn* c)
{
    if (c->state == CONN_CONNECTING) {
        if (!e.connectFinished(c)) {
            return;
        }
        c->state = CONN_READY;
    }
    if (c->kind == CONN_UDP) {
        if (c->writeBlocked) {
            int err = sendUdp(c);
            if (err != 0 && err != EAGAIN) {
                e.failConn(c, DOT_FAIL_CONNECT, strerror(err));
                return;
            }
            c->writeBlocked = err != 0;
        }
        if (rbuf.empty()) {
            rbuf.resize(kUdpBuf);
        }
        for (int reads = 0; reads < kUdpReads && c->state == CONN_READY && !c->outstanding.empty(); ++reads) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n =
                recvfrom(c->fd, rbuf.data(), rbuf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    return;
                }
                // An ICMP error on the connected socket: nothing listens there, or no route.
                e.failConn(c, DOT_FAIL_CONNECT, errno == ECONNREFUSED ? "refused (port unreachable)" : strerror(errno));
                return;
            }
            if (fromServer(c->srv, from, fromLen)) {
                e.matchAnswer(c, rbuf.data(), static_cast<int>(n));
            }
        }
        return;
    }
    while (c->state == CONN_READY && !c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            e.failConn(c, DOT_FAIL_CLOSED, strerror(errno));
            return;
        }
        c->out.erase(c->out.begin(), c->out.begin() + n);
    }
    c->writeBlocked = false;
    for (int reads = 0; reads < 64 && c->state == CONN_READY; ++reads) {
        uint8_t buf[16384];
        ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            e.failConn(c, DOT_FAIL_CLOSED, "closed by the server");
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                e.failConn(c, DOT_FAIL_CLOSED, errno == ECONNRESET ? "reset by the server" : strerror(errno));
            }
            return;
        }
        c->in.insert(c->in.end(), buf, buf + n);
        e.parseFrames(c);
    }
}

void Cupstream_plain::tick(Cdot_engine& e, Cdot_conn* c, int64_t now)
{
    if (c->kind != CONN_UDP || c->resendAt == 0 || now < c->resendAt || c->outstanding.empty()) {
        return;
    }
    if (c->resends >= kUdpResends) {
        c->resendAt = 0;  // the exchange's bound, or another server, ends it
        return;
    }
    c->resends += 1;
    // Further apart each time: a server that is merely slow is not flooded.
    c->resendAt = now + (resendAfterNs(c->srv) << c->resends);
    int err = sendUdp(c);
    if (err != 0 && err != EAGAIN) {
        e.failConn(c, DOT_FAIL_CONNECT, strerror(err));
        return;
    }
    c->writeBlocked = err != 0;
}

int64_t Cupstream_plain::nextTick(const Cdot_conn* c) const
{
    return c->kind == CONN_UDP && !c->outstanding.empty() ? c->resendAt : 0;
}

// The answer came with TC: the same question goes on a TCP connection to the same server, as another attempt
// would, but without counting against the server.
void Cdot_engine::toTcp(Cdot_attempt* at)
{
    g_upTruncated.fetch_add(1);
    detach(at);
    at->overTcp = true;
    char detail[kDotDetailSize] = {};
    int rc = attach(at, detail);
    if (rc != 0) {
        failAttempt(at, rc, detail);
    }
}

uint64_t Cdns_tls_client::truncatedCount()
{
    return g_upTruncated.load();
}
