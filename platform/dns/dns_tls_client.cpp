// DNS-over-TLS client: the per-client state, the callback threads and the process-wide engine that carries
// every exchange.
//
// Threads: query() runs on the caller's thread and only queues the exchange. One engine thread owns every
// socket, TLS connection and exchange (non-blocking sockets, poll, per-exchange deadlines) and pipelines the
// questions of all clients over the connections it keeps per server. Finished exchanges become results that a
// few callback threads hand to the clients' recvDNSResult / recvDNSFailure, so a slow callback never stalls the
// network. Lock order: a client's cbMtx before the engine's mtx; no lock is held while a callback runs except
// that client's cbMtx.
#include "dns_tls_client.h"

#include "../base/kov_str.h"
#include "dns_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kCallbackThreads = 4;
constexpr size_t kPipeSoft = 8;        // outstanding questions on a connection before another one is opened
constexpr size_t kPipeMax = 32;        // outstanding questions on a connection at most (while others can open)
constexpr size_t kConnsPerServer = 8;  // connections to one server at most
constexpr int64_t kIdleCloseNs = 15LL * 1000 * 1000 * 1000;  // an idle connection is closed after 15 s
constexpr int64_t kResolveCacheNs = 300LL * 1000 * 1000 * 1000;
constexpr int kDetailSize = 128;

std::atomic<int> g_timeoutMs{4000};
std::atomic<uint64_t> g_handshakes{0};
std::atomic<uint64_t> g_resumed{0};

// Real monotonic time: exchange bounds are about the network, not the program's test clock.
int64_t monoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// What a client shares with the engine (Cdns_tls_client::m_impl). Freed when the client and every exchange
// or result that refers to it are gone.
struct Cdot_client_state
{
    Cdns_tls_client* owner = nullptr;
    std::atomic<int> refs{1};
    std::mutex cbMtx;           // held while a callback of this client runs; guards recv and the owner's m_recv,
                                // m_recvLen and m_tag
    std::vector<uint8_t> recv;  // the answer handed to the running callback
    bool busy = false;          // an exchange is under way; guarded by the engine's mtx
    bool dead = false;          // the client is being destroyed: no more callbacks; guarded by the engine's mtx
};

namespace {

void unrefState(Cdot_client_state* st)
{
    if (st->refs.fetch_sub(1) == 1) {
        delete st;
    }
}

struct Cdot_server;
struct Cdot_conn;

enum Eex_where : int
{
    EX_QUEUED = 0,   // not yet seen by the engine thread
    EX_RESOLVE = 1,  // waiting for the server's name to resolve
    EX_CONN = 2,     // on a connection
};

// One exchange; owned by the engine thread from the queue onwards.
struct Cdot_exchange
{
    Cdot_client_state* client = nullptr;  // one reference held
    char server[DNS_SERVER_SIZE] = {};
    uint16_t port = 0;
    uint16_t clientId = 0;
    uint16_t upId = 0;
    char name[DNS_NAME_SIZE] = {};
    uint16_t type = 0;
    uint32_t tag = 0;
    int64_t deadline = 0;
    int where = EX_QUEUED;
    Cdot_conn* conn = nullptr;
    bool retried = false;        // already moved once to a fresh connection
    bool forceNew = false;       // the next attach opens a fresh connection
    bool discarded = false;      // an answer with our id did not match our question
    bool onEstablished = false;  // attached to a connection that had already shaken hands
    uint64_t rxAtAttach = 0;
};

// What a callback thread hands to a client.
struct Cdot_result
{
    Cdot_client_state* client = nullptr;  // one reference held
    uint32_t tag = 0;
    bool ok = false;
    int rcode = 0;
    Cdns_rr_query question{};
    char addr[DNS_ADDR_SIZE] = {};
    uint32_t ttl = 0;
    std::vector<uint8_t> raw;
    int reason = 0;
    char server[DNS_SERVER_SIZE] = {};
    char detail[kDetailSize] = {};
};

enum Econn_state : int
{
    CONN_CONNECTING = 0,
    CONN_HANDSHAKING = 1,
    CONN_READY = 2,
    CONN_DEAD = 3,
};

struct Cdot_conn
{
    Cdot_server* srv = nullptr;
    int fd = -1;
    SSL* ssl = nullptr;
    int state = CONN_CONNECTING;
    bool hsWantWrite = false;
    bool writeBlocked = false;
    bool noReuse = false;  // a question on it went unanswered: close it once nothing is outstanding
    int64_t deadline = 0;  // connect and handshake bound
    int64_t idleSince = 0;
    uint64_t rx = 0;  // answer bytes received
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    std::vector<Cdot_exchange*> outstanding;
};

struct Cdot_server
{
    std::string key;
    char host[DNS_SERVER_SIZE] = {};
    uint16_t port = 0;
    bool isIp = false;
    bool resolving = false;
    int64_t resolvedUntil = 0;  // names: the address is good until then
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    SSL_SESSION* session = nullptr;  // the latest session to resume, owned
    std::vector<Cdot_conn*> conns;
    std::vector<Cdot_exchange*> waiting;  // for the name to resolve
};

// A name resolution done by the resolver thread.
struct Cdot_resolved
{
    Cdot_server* srv = nullptr;
    int rc = 0;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
};

}  // namespace

struct Cdot_engine
{
    SSL_CTX* ctx = nullptr;
    int wakeFd = -1;
    uint64_t prng = 0;  // engine thread only

    std::mutex mtx;  // guards incoming, results, resolveReq, resolvedQ and every client state's busy/dead
    std::condition_variable resultCv;
    std::condition_variable resolveCv;
    std::deque<Cdot_exchange*> incoming;
    std::deque<Cdot_result*> results;
    std::deque<Cdot_server*> resolveReq;
    std::deque<Cdot_resolved> resolvedQ;

    // Engine thread only.
    std::vector<Cdot_server*> servers;
    std::vector<Cdot_exchange*> live;
    std::vector<Cdot_exchange*> retry;

    static Cdot_engine* get();
    static void* ioMain(void* self);
    static void* callbackMain(void* self);
    static void* resolverMain(void* self);
    static int onNewSession(SSL* ssl, SSL_SESSION* sess);

    int init();
    void loop();
    void takeIncoming();
    void dispatch(Cdot_exchange* ex);
    void attach(Cdot_exchange* ex, Cdot_server* srv);
    void attachTo(Cdot_exchange* ex, Cdot_conn* c);
    Cdot_conn* openConn(Cdot_server* srv, char* detail);
    Cdot_server* findServer(const char* host, uint16_t port);
    void drive(Cdot_conn* c);
    void handshake(Cdot_conn* c);
    void readAll(Cdot_conn* c);
    void parseFrames(Cdot_conn* c);
    void flush(Cdot_conn* c);
    void failConn(Cdot_conn* c, int reason, const char* detail);
    void closeConn(Cdot_conn* c, bool graceful);
    void reap();
    void expire(int64_t now);
    int pollTimeoutMs(int64_t now) const;
    void detach(Cdot_exchange* ex);
    void fail(Cdot_exchange* ex, int reason, const char* detail);
    void succeed(Cdot_exchange* ex, int rcode, const char* addr, uint32_t ttl, const uint8_t* msg, int len);
    void finish(Cdot_exchange* ex, Cdot_result* r);
    uint16_t newId(const Cdot_conn* c);
    void runCallbacks();
    void resolve();
};

namespace {

Cdot_engine* g_engine = nullptr;  // made once, never freed: its threads run until the process ends
std::once_flag g_engineOnce;

uint64_t splitmix(uint64_t* s)
{
    uint64_t z = (*s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void setDetail(char* detail, const char* text)
{
    KovCopyStr(detail, text, kDetailSize - 1);
}

bool startThread(void* (*fn)(void*), void* arg)
{
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) != 0) {
        return false;
    }
    pthread_detach(t);
    return true;
}

// Text of the OpenSSL error queue's first entry, or fallback.
void sslDetail(char* detail, const char* fallback)
{
    unsigned long e = ERR_peek_error();
    if (e == 0) {
        setDetail(detail, fallback);
        return;
    }
    char buf[kDetailSize];
    ERR_error_string_n(e, buf, sizeof buf);
    setDetail(detail, buf);
}

}  // namespace

Cdot_engine* Cdot_engine::get()
{
    std::call_once(g_engineOnce, [] {
        Cdot_engine* e = new (std::nothrow) Cdot_engine;
        if (e != nullptr && e->init() == 0) {
            g_engine = e;
        }
    });
    return g_engine;
}

int Cdot_engine::init()
{
    // The engine's threads outlive main; OpenSSL must not tear itself down under them at exit.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    // A server that closes while we write must not end the process (OpenSSL writes with plain write()).
    struct sigaction sa
    {
    };
    if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
    }
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return 1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return 1;
    }
    // Sessions are kept per server by onNewSession, not in OpenSSL's cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &Cdot_engine::onNewSession);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&prng), sizeof prng) != 1) {
        prng = static_cast<uint64_t>(monoNs());
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return 1;
    }
    if (!startThread(&Cdot_engine::ioMain, this) || !startThread(&Cdot_engine::resolverMain, this)) {
        return 1;
    }
    for (int i = 0; i < kCallbackThreads; ++i) {
        if (!startThread(&Cdot_engine::callbackMain, this)) {
            return 1;
        }
    }
    return 0;
}

void* Cdot_engine::ioMain(void* self)
{
    static_cast<Cdot_engine*>(self)->loop();
    return nullptr;
}

void* Cdot_engine::callbackMain(void* self)
{
    static_cast<Cdot_engine*>(self)->runCallbacks();
    return nullptr;
}

void* Cdot_engine::resolverMain(void* self)
{
    static_cast<Cdot_engine*>(self)->resolve();
    return nullptr;
}

// Engine thread (inside SSL_read or the handshake): keeps the newest session of the connection's server.
int Cdot_engine::onNewSession(SSL* ssl, SSL_SESSION* sess)
{
    auto* c = static_cast<Cdot_conn*>(SSL_get_app_data(ssl));
    if (c == nullptr || c->srv == nullptr) {
        return 0;
    }
    if (c->srv->session != nullptr) {
        SSL_SESSION_free(c->srv->session);
    }
    c->srv->session = sess;
    return 1;  // we keep the reference
}

// ---- the engine thread ---------------------------------------------------------------------------------------

void Cdot_engine::loop()
{
    std::vector<pollfd> pfds;
    std::vector<Cdot_conn*> pconns;
    for (;;) {
        int64_t now = monoNs();
        pfds.clear();
        pconns.clear();
        pfds.push_back({wakeFd, POLLIN, 0});
        for (Cdot_server* s : servers) {
            for (Cdot_conn* c : s->conns) {
                short ev = POLLIN;
                if (c->state == CONN_CONNECTING || (c->state == CONN_HANDSHAKING && c->hsWantWrite) ||
                    (c->state == CONN_READY && c->writeBlocked)) {
                    ev = static_cast<short>(ev | POLLOUT);
                }
                if (c->state == CONN_CONNECTING) {
                    ev = POLLOUT;
                }
                pfds.push_back({c->fd, ev, 0});
                pconns.push_back(c);
            }
        }
        int n = poll(pfds.data(), static_cast<nfds_t>(pfds.size()), pollTimeoutMs(now));
        if (n > 0 && pfds[0].revents != 0) {
            uint64_t v = 0;
            (void)!read(wakeFd, &v, sizeof v);
        }
        for (size_t i = 1; n > 0 && i < pfds.size(); ++i) {
            if (pfds[i].revents != 0 && pconns[i - 1]->state != CONN_DEAD) {
                drive(pconns[i - 1]);
            }
        }
        takeIncoming();
        expire(monoNs());
        while (!retry.empty()) {
            std::vector<Cdot_exchange*> again;
            again.swap(retry);
            for (Cdot_exchange* ex : again) {
                dispatch(ex);
            }
        }
        reap();
    }
}

void Cdot_engine::takeIncoming()
{
    std::deque<Cdot_exchange*> fresh;
    std::deque<Cdot_resolved> resolved;
    {
        std::lock_guard<std::mutex> lock(mtx);  // guards incoming and resolvedQ
        fresh.swap(incoming);
        resolved.swap(resolvedQ);
    }
    for (const Cdot_resolved& r : resolved) {
        Cdot_server* s = r.srv;
        s->resolving = false;
        std::vector<Cdot_exchange*> waiting;
        waiting.swap(s->waiting);
        if (r.rc == 0) {
            s->addr = r.addr;
            s->addrLen = r.addrLen;
            s->resolvedUntil = monoNs() + kResolveCacheNs;
        }
        for (Cdot_exchange* ex : waiting) {
            ex->where = EX_QUEUED;
            if (r.rc != 0) {
                fail(ex, DOT_FAIL_CONNECT, "cannot resolve the server's name");
            } else {
                attach(ex, s);
            }
        }
    }
    for (Cdot_exchange* ex : fresh) {
        ex->deadline = monoNs() + static_cast<int64_t>(g_timeoutMs.load()) * 1000000LL;
        live.push_back(ex);
        dispatch(ex);
    }
}

Cdot_server* Cdot_engine::findServer(const char* host, uint16_t port)
{
    std::string key = std::string(host) + "#" + std::to_string(port);
    for (Cdot_server* s : servers) {
        if (s->key == key) {
            return s;
        }
    }
    auto* s = new (std::nothrow) Cdot_server;
    if (s == nullptr) {
        return nullptr;
    }
    s->key = key;
    KovCopyStr(s->host, host, DNS_SERVER_SIZE - 1);
    s->port = port;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s->addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s->addr);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        s->addrLen = sizeof(sockaddr_in);
        s->isIp = true;
    } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        s->addrLen = sizeof(sockaddr_in6);
        s->isIp = true;
    }
    servers.push_back(s);
    return s;
}

void Cdot_engine::dispatch(Cdot_exchange* ex)
{
    Cdot_server* s = findServer(ex->server, ex->port);
    if (s == nullptr) {
        fail(ex, DOT_FAIL_CONNECT, "out of memory");
        return;
    }
    if (!s->isIp && monoNs() >= s->resolvedUntil) {
        ex->where = EX_RESOLVE;
        s->waiting.push_back(ex);
        if (!s->resolving) {
            s->resolving = true;
            std::lock_guard<std::mutex> lock(mtx);  // guards resolveReq
            resolveReq.push_back(s);
            resolveCv.notify_one();
        }
        return;
    }
    attach(ex, s);
}

void Cdot_engine::attach(Cdot_exchange* ex, Cdot_server* srv)
{
    Cdot_conn* best = nullptr;
    size_t open = 0;
    for (Cdot_conn* c : srv->conns) {
        if (c->state == CONN_DEAD) {
            continue;
        }
        ++open;
        if (c->noReuse || ex->forceNew) {
            continue;
        }
        if (best == nullptr || c->outstanding.size() < best->outstanding.size()) {
            best = c;
        }
    }
    bool mayOpen = open < kConnsPerServer;
    bool wantNew = best == nullptr || (best->outstanding.size() >= kPipeSoft && mayOpen);
    if (best != nullptr && best->outstanding.size() >= kPipeMax && !mayOpen) {
        wantNew = false;  // every connection is full and no more may open: pipeline deeper
    }
    if (wantNew && (mayOpen || best == nullptr)) {
        char detail[kDetailSize] = {};
        Cdot_conn* c = openConn(srv, detail);
        if (c == nullptr) {
            if (best == nullptr) {
                fail(ex, DOT_FAIL_CONNECT, detail);
                return;
            }
        } else {
            best = c;
        }
    }
    ex->forceNew = false;
    attachTo(ex, best);
}

uint16_t Cdot_engine::newId(const Cdot_conn* c)
{
    for (;;) {
        auto id = static_cast<uint16_t>(splitmix(&prng) >> 48);
        bool used = false;
        for (const Cdot_exchange* o : c->outstanding) {
            used = used || o->upId == id;
        }
        if (!used) {
            return id;
        }
    }
}

void Cdot_engine::attachTo(Cdot_exchange* ex, Cdot_conn* c)
{
    ex->upId = newId(c);
    uint8_t frame[2 + 2048];
    int len = DnsBuildQuestion(ex->upId, ex->name, ex->type, frame + 2, static_cast<int>(sizeof frame - 2));
    if (len < 0) {
        fail(ex, DOT_FAIL_BAD_ANSWER, "the name cannot be sent");
        return;
    }
    frame[0] = static_cast<uint8_t>(len >> 8);
    frame[1] = static_cast<uint8_t>(len);
    c->out.insert(c->out.end(), frame, frame + 2 + len);
    ex->where = EX_CONN;
    ex->conn = c;
    ex->onEstablished = c->state == CONN_READY;
    ex->rxAtAttach = c->rx;
    c->outstanding.push_back(ex);
    if (c->state == CONN_READY && !c->writeBlocked) {
        flush(c);
    }
}

Cdot_conn* Cdot_engine::openConn(Cdot_server* srv, char* detail)
{
    int fd = socket(srv->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setDetail(detail, strerror(errno));
        return nullptr;
    }
    int one = 1;
    // A question written right after the handshake must not wait for the delayed ACK of the last flight.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&srv->addr), srv->addrLen) != 0 && errno != EINPROGRESS) {
        setDetail(detail, strerror(errno));
        close(fd);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    auto* c = new (std::nothrow) Cdot_conn;
    if (ssl == nullptr || c == nullptr || SSL_set_fd(ssl, fd) != 1) {
        setDetail(detail, "out of memory");
        SSL_free(ssl);
        delete c;
        close(fd);
        return nullptr;
    }
    if (srv->isIp) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), srv->host);
    } else {
        SSL_set_tlsext_host_name(ssl, srv->host);
        SSL_set1_host(ssl, srv->host);
    }
    if (srv->session != nullptr) {
        SSL_set_session(ssl, srv->session);
    }
    SSL_set_connect_state(ssl);
    SSL_set_app_data(ssl, c);
    c->srv = srv;
    c->fd = fd;
    c->ssl = ssl;
    c->state = CONN_CONNECTING;
    c->deadline = monoNs() + static_cast<int64_t>(g_timeoutMs.load()) * 1000000LL;
    c->idleSince = monoNs();
    srv->conns.push_back(c);
    return c;
}

void Cdot_engine::drive(Cdot_conn* c)
{
    if (c->state == CONN_CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == EINPROGRESS || err == EALREADY) {
            return;
        }
        if (err != 0) {
            failConn(c, DOT_FAIL_CONNECT, strerror(err));
            return;
        }
        c->state = CONN_HANDSHAKING;
    }
    if (c->state == CONN_HANDSHAKING) {
        handshake(c);
    }
    if (c->state == CONN_READY) {
        if (!c->out.empty()) {
            flush(c);
        }
        if (c->state == CONN_READY) {
            readAll(c);
        }
    }
}

void Cdot_engine::handshake(Cdot_conn* c)
{
    ERR_clear_error();
    int rc = SSL_do_handshake(c->ssl);
    if (rc == 1) {
        c->state = CONN_READY;
        c->idleSince = monoNs();
        g_handshakes.fetch_add(1);
        if (SSL_session_reused(c->ssl) == 1) {
            g_resumed.fetch_add(1);
        }
        return;
    }
    int err = SSL_get_error(c->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        c->hsWantWrite = err == SSL_ERROR_WANT_WRITE;
        return;
    }
    char detail[kDetailSize] = {};
    long vr = SSL_get_verify_result(c->ssl);
    if (vr != X509_V_OK) {
        setDetail(detail, X509_verify_cert_error_string(vr));
        failConn(c, DOT_FAIL_CERT, detail);
        return;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        setDetail(detail, errno != 0 ? strerror(errno) : "closed during the handshake");
    } else {
        sslDetail(detail, "handshake failed");
    }
    // A session the server no longer accepts must not spoil the next attempt.
    if (c->srv->session != nullptr) {
        SSL_SESSION_free(c->srv->session);
        c->srv->session = nullptr;
    }
    failConn(c, DOT_FAIL_TLS, detail);
}

void Cdot_engine::flush(Cdot_conn* c)
{
    c->writeBlocked = false;
    while (!c->out.empty()) {
        ERR_clear_error();
        int rc = SSL_write(c->ssl, c->out.data(), static_cast<int>(c->out.size()));
        if (rc > 0) {
            c->out.erase(c->out.begin(), c->out.begin() + rc);
            continue;
        }
        int err = SSL_get_error(c->ssl, rc);
        if (err == SSL_ERROR_WANT_WRITE) {
            c->writeBlocked = true;
            return;
        }
        if (err == SSL_ERROR_WANT_READ) {
            return;
        }
        failConn(c, DOT_FAIL_CLOSED, err == SSL_ERROR_SYSCALL && errno != 0 ? strerror(errno) : "connection closed");
        return;
    }
}

void Cdot_engine::readAll(Cdot_conn* c)
{
    for (;;) {
        uint8_t buf[16384];
        ERR_clear_error();
        int rc = SSL_read(c->ssl, buf, sizeof buf);
        if (rc > 0) {
            c->in.insert(c->in.end(), buf, buf + rc);
            c->rx += static_cast<uint64_t>(rc);
            parseFrames(c);
            if (c->state != CONN_READY) {
                return;
            }
            continue;
        }
        int err = SSL_get_error(c->ssl, rc);
        if (err == SSL_ERROR_WANT_READ) {
            return;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            c->writeBlocked = true;
            return;
        }
        const char* why = "closed by the server";
        if (err == SSL_ERROR_SYSCALL && errno == ECONNRESET) {
            why = "reset by the server";
        } else if (err == SSL_ERROR_SSL) {
            why = "TLS error";
            if (c->srv->session != nullptr) {  // a protocol failure: do not resume this session
                SSL_SESSION_free(c->srv->session);
                c->srv->session = nullptr;
            }
        }
        failConn(c, DOT_FAIL_CLOSED, why);
        return;
    }
}

void Cdot_engine::parseFrames(Cdot_conn* c)
{
    size_t pos = 0;
    while (c->state == CONN_READY && c->in.size() - pos >= 2) {
        size_t flen = static_cast<size_t>(c->in[pos]) << 8 | c->in[pos + 1];
        if (flen < 12) {
            // No DNS message is shorter than its header: the stream cannot be trusted any more.
            failConn(c, DOT_FAIL_BAD_ANSWER, "malformed answer frame");
            return;
        }
        if (c->in.size() - pos < 2 + flen) {
            break;
        }
        const uint8_t* msg = c->in.data() + pos + 2;
        pos += 2 + flen;
        auto id = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
        Cdot_exchange* ex = nullptr;
        for (Cdot_exchange* o : c->outstanding) {
            if (o->upId == id) {
                ex = o;
                break;
            }
        }
        if (ex == nullptr) {
            continue;  // no question of ours (any more): a late or forged answer
        }
        int rcode = 0;
        char addr[DNS_ADDR_SIZE] = {};
        uint32_t ttl = 0;
        if (DnsReadAnswer(msg, static_cast<int>(flen), ex->upId, ex->name, ex->type, &rcode, addr, &ttl) != 0) {
            ex->discarded = true;
            continue;
        }
        detach(ex);
        succeed(ex, rcode, addr, ttl, msg, static_cast<int>(flen));
    }
    if (c->state == CONN_READY) {
        c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(pos));
    }
}

// Takes ex off its connection or resolve queue (it stays in live until finished).
void Cdot_engine::detach(Cdot_exchange* ex)
{
    if (ex->where == EX_CONN && ex->conn != nullptr) {
        std::vector<Cdot_exchange*>& v = ex->conn->outstanding;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == ex) {
                v.erase(v.begin() + static_cast<long>(i));
                break;
            }
        }
        if (v.empty()) {
            ex->conn->idleSince = monoNs();
        }
    } else if (ex->where == EX_RESOLVE) {
        Cdot_server* s = findServer(ex->server, ex->port);
        for (size_t i = 0; s != nullptr && i < s->waiting.size(); ++i) {
            if (s->waiting[i] == ex) {
                s->waiting.erase(s->waiting.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    ex->where = EX_QUEUED;
    ex->conn = nullptr;
}

void Cdot_engine::failConn(Cdot_conn* c, int reason, const char* detail)
{
    std::vector<Cdot_exchange*> v;
    v.swap(c->outstanding);
    int64_t now = monoNs();
    for (Cdot_exchange* ex : v) {
        ex->where = EX_QUEUED;
        ex->conn = nullptr;
        // A kept connection that the server closed just before our question: try once on a fresh one.
        if (reason == DOT_FAIL_CLOSED && !ex->retried && ex->onEstablished && c->rx == ex->rxAtAttach &&
            now < ex->deadline) {
            ex->retried = true;
            ex->forceNew = true;
            retry.push_back(ex);
            continue;
        }
        fail(ex, reason, detail);
    }
    closeConn(c, false);
}

// graceful: a quiet close of a healthy connection, with close_notify (not after a TLS or socket error).
void Cdot_engine::closeConn(Cdot_conn* c, bool graceful)
{
    if (c->state == CONN_DEAD) {
        return;
    }
    if (graceful && c->state == CONN_READY) {
        SSL_shutdown(c->ssl);  // best effort
    } else if (c->state == CONN_READY) {
        // A connection the server closed or reset after a good handshake: OpenSSL would mark its session as
        // not resumable when freed without a shutdown, and the next connection would pay a full handshake.
        SSL_set_shutdown(c->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    c->state = CONN_DEAD;
    SSL_set_app_data(c->ssl, nullptr);
    SSL_free(c->ssl);
    c->ssl = nullptr;
    close(c->fd);
    c->fd = -1;
}

void Cdot_engine::reap()
{
    for (Cdot_server* s : servers) {
        for (size_t i = 0; i < s->conns.size();) {
            if (s->conns[i]->state == CONN_DEAD) {
                delete s->conns[i];
                s->conns.erase(s->conns.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
}

void Cdot_engine::expire(int64_t now)
{
    std::vector<Cdot_exchange*> due;
    for (Cdot_exchange* ex : live) {
        if (now >= ex->deadline && ex->where != EX_QUEUED) {
            due.push_back(ex);
        }
    }
    for (Cdot_exchange* ex : due) {
        Cdot_conn* c = ex->conn;
        bool bad = ex->discarded;
        detach(ex);
        if (c != nullptr && c->state == CONN_READY) {
            c->noReuse = true;
        }
        char detail[kDetailSize] = {};
        Ckov_tmp_str_proxy(detail, kDetailSize)
            .append(bad ? "only answers to another question within %d ms" : "no answer within %d ms",
                    g_timeoutMs.load());
        fail(ex, bad ? DOT_FAIL_BAD_ANSWER : DOT_FAIL_TIMEOUT, detail);
    }
    for (Cdot_server* s : servers) {
        for (Cdot_conn* c : s->conns) {
            if (c->state == CONN_DEAD) {
                continue;
            }
            if (c->state != CONN_READY && now >= c->deadline) {
                failConn(c, DOT_FAIL_TIMEOUT, "connect and handshake took too long");
            } else if (c->state == CONN_READY && c->outstanding.empty() &&
                       (c->noReuse || now - c->idleSince >= kIdleCloseNs)) {
                closeConn(c, true);
            }
        }
    }
}

int Cdot_engine::pollTimeoutMs(int64_t now) const
{
    int64_t next = now + kIdleCloseNs;
    for (const Cdot_exchange* ex : live) {
        next = std::min(next, ex->deadline);
    }
    for (const Cdot_server* s : servers) {
        for (const Cdot_conn* c : s->conns) {
            if (c->state == CONN_CONNECTING || c->state == CONN_HANDSHAKING) {
                next = std::min(next, c->deadline);
            } else if (c->state == CONN_READY && c->outstanding.empty()) {
                next = std::min(next, c->noReuse ? now : c->idleSince + kIdleCloseNs);
            }
        }
    }
    if (!retry.empty() || next <= now) {
        return 0;
    }
    return static_cast<int>((next - now + 999999) / 1000000);
}

void Cdot_engine::fail(Cdot_exchange* ex, int reason, const char* detail)
{
    auto* r = new (std::nothrow) Cdot_result;
    if (r != nullptr) {
        r->reason = reason;
        KovCopyStr(r->server, ex->server, DNS_SERVER_SIZE - 1);
        setDetail(r->detail, detail);
    }
    finish(ex, r);
}

void Cdot_engine::succeed(Cdot_exchange* ex, int rcode, const char* addr, uint32_t ttl, const uint8_t* msg, int len)
{
    auto* r = new (std::nothrow) Cdot_result;
    if (r != nullptr) {
        r->ok = true;
        r->rcode = rcode;
        KovCopyStr(r->question.name, ex->name, DNS_NAME_SIZE - 1);
        r->question.type = ex->type;
        KovCopyStr(r->addr, addr, DNS_ADDR_SIZE - 1);
        r->ttl = ttl;
        r->raw.assign(msg, msg + len);
        // The client sees its own transaction id, not ours.
        r->raw[0] = static_cast<uint8_t>(ex->clientId >> 8);
        r->raw[1] = static_cast<uint8_t>(ex->clientId);
    }
    finish(ex, r);
}

// Ends ex: the client is free for its next query, and the result goes to the callback threads.
void Cdot_engine::finish(Cdot_exchange* ex, Cdot_result* r)
{
    for (size_t i = 0; i < live.size(); ++i) {
        if (live[i] == ex) {
            live[i] = live.back();
            live.pop_back();
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mtx);  // guards the client's busy flag and results
        ex->client->busy = false;
        if (r != nullptr) {
            r->client = ex->client;  // the exchange's reference passes to the result
            r->tag = ex->tag;
            results.push_back(r);
            resultCv.notify_one();
        }
    }
    if (r == nullptr) {
        unrefState(ex->client);
    }
    delete ex;
}

// ---- callback threads and the resolver ------------------------------------------------------------------------

void Cdot_engine::runCallbacks()
{
    for (;;) {
        Cdot_result* r = nullptr;
        {
            std::unique_lock<std::mutex> lock(mtx);  // guards results
            resultCv.wait(lock, [this] { return !results.empty(); });
            r = results.front();
            results.pop_front();
        }
        Cdot_client_state* st = r->client;
        {
            // Held over the callback: a result of the client's next exchange waits for this one to return.
            std::lock_guard<std::mutex> cbLock(st->cbMtx);
            bool dead = false;
            {
                std::lock_guard<std::mutex> lock(mtx);  // guards dead
                dead = st->dead;
            }
            if (!dead) {
                Cdns_tls_client* owner = st->owner;
                st->recv.assign(r->raw.begin(), r->raw.end());
                if (st->recv.size() < static_cast<size_t>(DNS_RAW_SIZE)) {
                    st->recv.resize(DNS_RAW_SIZE, 0);  // room for DnsChangeTransID on an 800-byte buffer
                }
                owner->m_recv = st->recv.data();
                owner->m_recvLen = static_cast<int>(r->raw.size());
                owner->m_tag = r->tag;
                if (r->ok) {
                    owner->recvDNSResult(r->rcode, r->question, r->addr, r->ttl);
                } else {
                    owner->recvDNSFailure(r->reason, r->server, r->detail);
                }
            }
        }
        unrefState(st);
        delete r;
    }
}

void Cdot_engine::resolve()
{
    for (;;) {
        Cdot_server* s = nullptr;
        char host[DNS_SERVER_SIZE];
        uint16_t port = 0;
        {
            std::unique_lock<std::mutex> lock(mtx);  // guards resolveReq
            resolveCv.wait(lock, [this] { return !resolveReq.empty(); });
            s = resolveReq.front();
            resolveReq.pop_front();
            KovCopyStr(host, s->host, DNS_SERVER_SIZE - 1);  // host and port never change after creation
            port = s->port;
        }
        Cdot_resolved r;
        r.srv = s;
        r.rc = 1;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
            for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
                if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addrlen <= sizeof r.addr) {
                    memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
                    r.addrLen = a->ai_addrlen;
                    if (a->ai_family == AF_INET) {
                        reinterpret_cast<sockaddr_in*>(&r.addr)->sin_port = htons(port);
                    } else {
                        reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_port = htons(port);
                    }
                    r.rc = 0;
                    break;
                }
            }
        }
        if (res != nullptr) {
            freeaddrinfo(res);
        }
        {
            std::lock_guard<std::mutex> lock(mtx);  // guards resolvedQ
            resolvedQ.push_back(r);
        }
        uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
    }
}

// ---- the client ----------------------------------------------------------------------------------------------

Cdns_tls_client::Cdns_tls_client(Ckov_obj* parent) : Ckov_obj(parent)
{
    auto* st = new (std::nothrow) Cdot_client_state;
    if (st != nullptr) {
        st->owner = this;
    }
    m_impl = st;
}

Cdns_tls_client::~Cdns_tls_client()
{
    auto* st = static_cast<Cdot_client_state*>(m_impl);
    if (st == nullptr) {
        return;
    }
    Cdot_engine* e = g_engine;
    if (e != nullptr) {
        std::lock_guard<std::mutex> lock(e->mtx);  // guards dead
        st->dead = true;
    }
    {
        std::lock_guard<std::mutex> cbLock(st->cbMtx);  // waits for a callback of ours that is running
    }
    unrefState(st);
}

int Cdns_tls_client::query(const char* server, uint16_t port, uint16_t id, const char* name, uint16_t type,
                           uint32_t tag)
{
    auto* st = static_cast<Cdot_client_state*>(m_impl);
    if (st == nullptr) {
        return 5;
    }
    if (KovStrIsBlank(server) || KovStrNLen(server, DNS_SERVER_SIZE) >= DNS_SERVER_SIZE || port == 0 ||
        name == nullptr) {
        return 4;
    }
    uint8_t probe[2048];
    if (DnsBuildQuestion(0, name, type, probe, sizeof probe) < 0) {
        return 4;
    }
    Cdot_engine* e = Cdot_engine::get();
    if (e == nullptr) {
        return 5;
    }
    auto* ex = new (std::nothrow) Cdot_exchange;
    if (ex == nullptr) {
        return 5;
    }
    ex->client = st;
    KovCopyStr(ex->server, server, DNS_SERVER_SIZE - 1);
    ex->port = port;
    ex->clientId = id;
    KovCopyStr(ex->name, name, DNS_NAME_SIZE - 1);
    ex->type = type;
    ex->tag = tag;
    {
        std::lock_guard<std::mutex> lock(e->mtx);  // guards busy and incoming
        if (st->busy || st->dead) {
            delete ex;
            return 2;
        }
        st->busy = true;
        st->refs.fetch_add(1);
        e->incoming.push_back(ex);
    }
    uint64_t one = 1;
    (void)!write(e->wakeFd, &one, sizeof one);
    return 0;
}

void Cdns_tls_client::recvDNSResult(int, const Cdns_rr_query&, const char*, uint32_t) {}

void Cdns_tls_client::recvDNSFailure(int, const char*, const char*) {}

void Cdns_tls_client::setExchangeTimeoutMs(int ms)
{
    g_timeoutMs.store(ms > 0 ? ms : 1);
}

uint64_t Cdns_tls_client::handshakeCount()
{
    return g_handshakes.load();
}

uint64_t Cdns_tls_client::resumedCount()
{
    return g_resumed.load();
}
