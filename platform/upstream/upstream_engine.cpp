// The DNS-over-TLS engine: its start, the engine thread's loop, servers, the choice of a connection for each
// exchange (pipelining), deadlines, idle connections, results, and the resolver thread for server names.
#include "upstream_engine.h"

#include "../base/kov_str.h"
#include "../base/kov_sync.h"
#include "../dns/dns_wire.h"
#include "../dns/dns_wire_hdr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

std::atomic<int> g_dotTimeoutMs{4000};
std::atomic<int> g_dotIdleCloseMs{15000};
std::atomic<uint64_t> g_dotHandshakes{0};
std::atomic<uint64_t> g_dotResumed{0};
std::atomic<uint64_t> g_upTruncated{0};
std::atomic<Fdot_health_listener> g_dotListener{nullptr};

void DotSetDetail(char* detail, const char* text)
{
    KovCopyStr(detail, text, kDotDetailSize - 1);
}

namespace {

constexpr int kCallbackThreads = 2;
constexpr size_t kFixedFds = 2;        // the wake-up eventfd and the netlink socket come before the connections
constexpr size_t kPipeSoft = 8;        // outstanding questions on a connection before another one is opened
constexpr size_t kConnsPerServer = 8;  // connections to one server at most
constexpr size_t kAbandonedIds = 64;   // ids of unanswered questions remembered per connection

std::atomic<Cdot_engine*> g_engine{nullptr};  // made once, never freed: its threads run until the process ends
std::once_flag g_engineOnce;

int64_t idleCloseNs()
{
    return static_cast<int64_t>(g_dotIdleCloseMs.load()) * 1000000LL;
}

uint64_t splitmix(uint64_t* s)
{
    uint64_t z = (*s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

size_t connLoad(const Cdot_conn* c)
{
    return c->outstanding.size() + (c->state == CONN_READY ? 0 : kPipeSoft / 2);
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

}  // namespace

Cdot_engine* Cdot_engine::get()
{
    std::call_once(g_engineOnce, [] {
        Cdot_engine* e = new (std::nothrow) Cdot_engine;
        if (e != nullptr && e->init() == 0) {
            g_engine.store(e);
        }
        // A failed engine is kept, not freed: threads it may have started use it.
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks): see above
    });
    return g_engine.load();
}

Cdot_engine* Cdot_engine::current()
{
    return g_engine.load();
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
    // One read() takes in whatever has arrived (several answers at once), instead of a record header and then
    // its body.
    SSL_CTX_set_read_ahead(ctx, 1);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return 1;
    }
    // Sessions are kept per server by onNewSession, not in OpenSSL's cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &Cdot_engine::onNewSession);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&prng), sizeof prng) != 1) {
        prng = static_cast<uint64_t>(KovRealMonoNowNs());
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return 1;
    }
    netFd = openNetlink();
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
    pthread_setname_np(pthread_self(), "dotEngine");
    KovNoWakePreempt();  // woken by the task's hand-off, which is about to sleep
    static_cast<Cdot_engine*>(self)->loop();
    return nullptr;
}

void* Cdot_engine::resolverMain(void* self)
{
    pthread_setname_np(pthread_self(), "dotResolver");
    static_cast<Cdot_engine*>(self)->resolve();
    return nullptr;
}

// ---- the engine thread ---------------------------------------------------------------------------------------

void Cdot_engine::loop()
{
    Ckov_idle_spin idle;
    for (;;) {
        int64_t now = KovRealMonoNowNs();
        // The poll set is made again only when a connection has come or gone; otherwise each entry's events are
        // brought up to date in place.
        if (pollStale) {
            pollStale = false;
            pfds.clear();
            pconns.clear();
            pfds.push_back({wakeFd, POLLIN, 0});
            pfds.push_back({netFd, POLLIN, 0});  // a negative fd is left out by poll
            for (Cdot_server* s : servers) {
                for (Cdot_conn* c : s->conns) {
                    pfds.push_back({c->fd, 0, 0});
                    pconns.push_back(c);
                }
            }
        }
        for (size_t i = kFixedFds; i < pfds.size(); ++i) {
            const Cdot_conn* c = pconns[i - kFixedFds];
            pfds[i].events = c->srv->tr->events(c);
        }
        const int timeoutMs = pollTimeoutMs(now);
        auto pollFor = [this](int ms) { return poll(pfds.data(), static_cast<nfds_t>(pfds.size()), ms); };
        int n = 0;
        // The next question or answer, when they have been coming close together, is met awake. A round that
        // is due at once polls once and goes on.
        idle.wait([&] { return (n = pollFor(0)) != 0 || timeoutMs == 0; }, [&] { n = pollFor(timeoutMs); });
        if (n > 0 && pfds[0].revents != 0) {
            uint64_t v = 0;
            (void)!read(wakeFd, &v, sizeof v);
        }
        if (n > 0 && pfds[1].revents != 0) {
            readNetlink();
        }
        ++turn;
        for (size_t i = kFixedFds; i < pfds.size(); ++i) {
            Cdot_conn* c = pconns[i - kFixedFds];
            if (n > 0 && pfds[i].revents != 0 && c->state != CONN_DEAD) {
                c->srv->tr->drive(*this, c);
            } else if (n >= 0) {
                c->quietTurn = turn;  // the poll of this turn found nothing to read on it
            }
        }
        checkResume();
        applyServerList();
        if (netChanged.exchange(false)) {
            resetNetwork();
        }
        takeIncoming();
        expire(KovRealMonoNowNs());
        sendQueued();
        runOwnCallbacks();
        reap();
    }
}

// Questions queued on a connection in this round leave together: one record and one write each.
void Cdot_engine::sendQueued()
{
    while (!retry.empty() || !dirty.empty()) {
        std::vector<Cdot_attempt*> again;
        again.swap(retry);
        for (Cdot_attempt* at : again) {
            if (at->gone) {
                continue;  // its exchange was answered meanwhile
            }
            char detail[kDotDetailSize] = {};
            int rc = dispatch(at, detail);
            if (rc != 0) {
                failAttempt(at, rc, detail);
            }
        }
        flushDirty();
    }
}

void Cdot_engine::takeIncoming()
{
    // Swapped with the queues, which keep these vectors' room for the next turn: the turn itself allocates nothing.
    std::vector<Cdot_exchange*>& fresh = takenEx;
    std::vector<Cdot_resolved>& resolved = takenResolved;
    fresh.clear();
    resolved.clear();
    {
        std::lock_guard<std::mutex> lock(mtx);  // guards incoming and resolvedQ
        fresh.swap(incoming);
        resolved.swap(resolvedQ);
    }
    for (const Cdot_resolved& r : resolved) {
        this->resolved(r);
    }
    for (Cdot_exchange* ex : fresh) {
        ex->deadline = KovRealMonoNowNs() + static_cast<int64_t>(g_dotTimeoutMs.load()) * 1000000LL;
        for (int i = 0; i < ex->count; ++i) {
            ex->srv[i] = findServer(ex->servers[i], ex->ports[i], ex->transports[i], ex->given[i]);
            ex->tried[i] = ex->srv[i] == nullptr;  // out of memory: that one is never asked
        }
        live.push_back(ex);
        advance(ex);
    }
}

Cdot_server* Cdot_engine::findServer(const char* text, uint16_t port, uint8_t transport, const char* given)
{
    for (Cdot_server* s : servers) {
        if (s->port == port && s->transport == transport && strcmp(s->text, text) == 0 &&
            strcmp(s->given, given) == 0) {
            return s;
        }
    }
    auto* s = new (std::nothrow) Cdot_server;
    if (s == nullptr) {
        return nullptr;
    }
    s->port = port;
    s->transport = transport;
    s->tr = transport == UPSTREAM_PLAIN ? static_cast<Cupstream_transport*>(&plain) : &tls;
    KovCopyStr(s->text, text, DNS_SERVER_SIZE - 1);
    KovCopyStr(s->given, given, UPSTREAM_GIVEN_SIZE - 1);
    // A forwarding rule's server (a given text, or plain DNS) lives with its rule, not with the DoT list.
    s->listed = s->given[0] != 0 || transport != UPSTREAM_TLS || inServerList(text);
    KovCopyStr(s->health.server, text, DNS_SERVER_SIZE - 1);
    KovCopyStr(s->health.given, given, UPSTREAM_GIVEN_SIZE - 1);
    s->health.port = port;
    s->health.transport = transport;
    // address#name: connect to the address, authenticate the name. Otherwise the text is both.
    const char* hash = strchr(text, '#');
    std::string address = hash != nullptr ? std::string(text, static_cast<size_t>(hash - text)) : std::string(text);
    KovCopyStr(s->host, hash != nullptr ? hash + 1 : text, DNS_SERVER_SIZE - 1);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s->addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s->addr);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        s->addrLen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        s->addrLen = sizeof(sockaddr_in6);
    }
    if (hash == nullptr) {
        s->isIp = s->addrLen != 0;
    } else {
        s->fixedAddr = true;
        in6_addr any{};
        // The name part must be a name: an address there would be checked as a name and never match.
        s->unusable = s->addrLen == 0 || KovStrIsBlank(s->host) || inet_pton(AF_INET, s->host, &any) == 1 ||
                      inet_pton(AF_INET6, s->host, &any) == 1;
    }
    if (transport == UPSTREAM_PLAIN) {
        s->unusable = hash != nullptr || !s->isIp;  // a name would have to be looked up in clear
    }
    std::lock_guard<std::mutex> lock(healthMtx);  // guards servers
    servers.push_back(s);
    return s;
}

// 0 the attempt is on its way (on a connection, or waiting for the server's name); otherwise the Edot_failure
// with detail, and the attempt is where it was.
int Cdot_engine::dispatch(Cdot_attempt* at, char* detail)
{
    Cdot_server* s = at->srv;
    if (s->unusable) {
        DotSetDetail(detail, s->transport == UPSTREAM_PLAIN ? "a plain DNS server must be an IP address"
                                                            : "not an address, a name, or address#name");
        return DOT_FAIL_CONNECT;
    }
    if (!s->isIp && !s->fixedAddr) {
        int64_t now = KovRealMonoNowNs();
        if (now >= s->resolvedUntil && !s->resolving) {
            s->resolving = true;
            std::lock_guard<std::mutex> lock(mtx);  // guards resolveReq
            resolveReq.push_back(s);
            resolveCv.notify_one();
        }
        if (s->addrLen == 0) {
            if (now < s->failedUntil) {
                DotSetDetail(detail, "the server's name is not in the hosts file");
                return DOT_FAIL_CONNECT;
            }
            at->where = EX_RESOLVE;  // the first resolution: wait for it
            s->waiting.push_back(at);
            return 0;
        }
        // A known address serves while a lapsed one is resolved again.
    }
    return attach(at, detail);
}

int Cdot_engine::attach(Cdot_attempt* at, char* detail)
{
    return at->srv->tr->attach(*this, at, detail);
}

int Cupstream_tls::attach(Cdot_engine& e, Cdot_attempt* at, char* detail)
{
    return e.attachTls(at, detail);
}

int Cdot_engine::attachTls(Cdot_attempt* at, char* detail)
{
    Cdot_server* srv = at->srv;
    Cdot_conn* best = nullptr;
    size_t open = 0;
    for (Cdot_conn* c : srv->conns) {
        if (c->state == CONN_READY && c->outstanding.empty() && !at->forceNew && !c->parsing) {
            // An idle kept connection may have been closed by the server since the last poll: read what is
            // there (a close_notify, an EOF) before a question goes on it. The poll of this very turn, when it
            // found the connection quiet, stands for that check.
            pollfd p{c->fd, POLLIN, 0};
            if (SSL_has_pending(c->ssl) == 1 || (c->quietTurn != turn && poll(&p, 1, 0) > 0)) {
                drive(c);
            }
        }
        if (c->state == CONN_DEAD) {
            continue;
        }
        ++open;
        // A retry gets a connection of its own: the question that made the server close may be among those
        // retried, and must not take the others down with it a second time.
        if (c->noReuse || at->forceNew) {
            continue;
        }
        // A connection still shaking hands counts as busier: the answer on a ready one comes sooner.
        if (best == nullptr || connLoad(c) < connLoad(best)) {
            best = c;
        }
    }
    // Pipelining: a kept connection takes several questions at once; another one opens when each has kPipeSoft
    // outstanding, up to kConnsPerServer, and beyond that the least loaded takes more.
    if (best == nullptr || (best->outstanding.size() >= kPipeSoft && open < kConnsPerServer)) {
        Cdot_conn* c = openConn(srv, detail);
        if (c != nullptr) {
            best = c;
        } else if (best == nullptr) {
            return DOT_FAIL_CONNECT;
        }
    }
    at->forceNew = false;
    return attachTo(at, best, detail);
}

uint16_t Cdot_engine::newId(const Cdot_conn* c)
{
    for (;;) {
        auto id = static_cast<uint16_t>(splitmix(&prng) >> 48);
        bool used = std::find(c->abandoned.begin(), c->abandoned.end(), id) != c->abandoned.end();
        for (const Cdot_attempt* o : c->outstanding) {
            used = used || o->upId == id;
        }
        if (!used) {
            return id;
        }
    }
}

uint16_t Cupstream_tls::newId(Cdot_engine& e, const Cdot_conn* c, const Cdot_attempt*)
{
    return e.newId(c);
}

int Cdot_engine::attachTo(Cdot_attempt* at, Cdot_conn* c, char* detail)
{
    Cupstream_transport* tr = at->srv->tr;
    at->upId = tr->newId(*this, c, at);
    uint8_t msg[DNS_QUESTION_MAX];
    int len = DnsBuildQuestion(at->upId, at->ex->name, at->ex->type, msg, static_cast<int>(sizeof msg),
                               tr->askFlags(at->ex->askFlags));
    if (len < 0) {
        DotSetDetail(detail, "the name cannot be sent");
        return DOT_FAIL_BAD_ANSWER;
    }
    at->where = EX_CONN;
    at->conn = c;
    at->onEstablished = c->state == CONN_READY;
    if (at->hedgeAt != 0) {
        at->hedgeAt = at->started + attemptLimitNs(at->srv, at->onEstablished);
    }
    c->outstanding.push_back(at);
    tr->queue(*this, c, msg, len);
    return 0;
}

void Cupstream_tls::queue(Cdot_engine& e, Cdot_conn* c, const uint8_t* msg, int len)
{
    uint8_t prefix[kDnsLenPrefix];
    DnsWr16(prefix, static_cast<uint16_t>(len));
    c->out.insert(c->out.end(), prefix, prefix + kDnsLenPrefix);
    c->out.insert(c->out.end(), msg, msg + len);
    if (c->state == CONN_READY && !c->writeBlocked && !c->dirty) {
        c->dirty = true;  // flushed before the engine next waits
        e.dirty.push_back(c);
    }
}

void Cdot_engine::flushDirty()
{
    std::vector<Cdot_conn*>& v = flushing;
    v.clear();
    v.swap(dirty);
    for (Cdot_conn* c : v) {
        c->dirty = false;
        if (c->state == CONN_READY && !c->writeBlocked && !c->out.empty()) {
            flush(c);
        }
    }
}

// Takes at off its connection or resolve queue (it stays in its exchange's attempts).
void Cdot_engine::detach(Cdot_attempt* at, bool answered)
{
    if (at->where == EX_CONN && at->conn != nullptr) {
        std::vector<Cdot_attempt*>& v = at->conn->outstanding;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == at) {
                v.erase(v.begin() + static_cast<long>(i));
                break;
            }
        }
        if (!answered) {
            std::vector<uint16_t>& gone = at->conn->abandoned;
            if (gone.size() >= kAbandonedIds) {
                gone.erase(gone.begin());
            }
            gone.push_back(at->upId);
        }
        if (v.empty()) {
            at->conn->idleSince = KovRealMonoNowNs();
        }
    } else if (at->where == EX_QUEUED) {
        // Waiting in the retry list (an exchange answered by another server may end it there).
        auto it = std::find(retry.begin(), retry.end(), at);
        if (it != retry.end()) {
            retry.erase(it);
        }
    } else if (at->where == EX_RESOLVE) {
        std::vector<Cdot_attempt*>& v = at->srv->waiting;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == at) {
                v.erase(v.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    at->where = EX_QUEUED;
    at->conn = nullptr;
}

// Marks what has ended; it is freed at the end of the turn, so that pointers collected earlier in the turn can
// still be checked.
void Cdot_engine::bury(Cdot_exchange* ex)
{
    ex->gone = true;
    buriedEx.push_back(ex);
}

void Cdot_engine::bury(Cdot_attempt* at)
{
    at->gone = true;
    buriedAt.push_back(at);
}

// The end of a turn: frees what has ended in it, and dead connections.
void Cdot_engine::reap()
{
    for (Cdot_attempt* at : buriedAt) {
        delete at;
    }
    buriedAt.clear();
    for (Cdot_exchange* ex : buriedEx) {
        delete ex;
    }
    buriedEx.clear();
    for (Cdot_server* s : servers) {
        for (size_t i = 0; i < s->conns.size();) {
            if (s->conns[i]->state == CONN_DEAD) {
                pollStale = true;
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
    std::vector<Cdot_exchange*> hedge;
    for (Cdot_exchange* ex : live) {
        // An attempt in the retry list is dispatched later in this turn: its exchange waits for the next one.
        bool queued = false;
        for (const Cdot_attempt* at : ex->attempts) {
            queued = queued || at->where == EX_QUEUED;
        }
        if (queued) {
            continue;
        }
        if (now >= ex->deadline) {
            due.push_back(ex);
            continue;
        }
        for (Cdot_attempt* at : ex->attempts) {
            if (at->hedgeAt != 0 && now >= at->hedgeAt) {
                hedge.push_back(ex);
                break;
            }
        }
    }
    // Ending one may end others (a lookup's waiters): those are skipped.
    for (Cdot_exchange* ex : due) {
        if (!ex->gone) {
            timeOut(ex);
        }
    }
    for (Cdot_exchange* ex : hedge) {
        if (ex->gone) {
            continue;
        }
        for (Cdot_attempt* at : ex->attempts) {
            if (at->hedgeAt != 0 && now >= at->hedgeAt) {
                at->hedgeAt = 0;
                at->late = true;
            }
        }
        advance(ex);  // the next usable server, if there is one; the slow one keeps its chance
    }
    for (Cdot_server* s : servers) {
        for (Cdot_conn* c : s->conns) {
            if (c->state != CONN_DEAD) {
                s->tr->tick(*this, c, now);
            }
            if (c->state == CONN_DEAD) {
                continue;
            }
            if (c->state != CONN_READY && now >= c->deadline) {
                failConn(c, DOT_FAIL_TIMEOUT, "connect and handshake took too long");
            } else if (c->state == CONN_READY && c->outstanding.empty() &&
                       (c->noReuse || now - c->idleSince >= idleCloseNs())) {
                closeConn(c, true);
            }
        }
    }
}

int Cdot_engine::pollTimeoutMs(int64_t now) const
{
    // With no exchange and no connection nothing is due: the engine sleeps until a question, the network or a
    // server list wakes it (a resume from sleep is seen by the turn that question starts).
    int64_t next = INT64_MAX;
    for (const Cdot_exchange* ex : live) {
        next = std::min(next, ex->deadline);
        for (const Cdot_attempt* at : ex->attempts) {
            if (at->hedgeAt != 0) {
                next = std::min(next, at->hedgeAt);
            }
        }
    }
    for (const Cdot_server* s : servers) {
        for (const Cdot_conn* c : s->conns) {
            const int64_t tick = c->state != CONN_DEAD ? s->tr->nextTick(c) : 0;
            if (tick != 0) {
                next = std::min(next, tick);
            }
            if (c->state == CONN_CONNECTING || c->state == CONN_HANDSHAKING) {
                next = std::min(next, c->deadline);
            } else if (c->state == CONN_READY && c->outstanding.empty()) {
                next = std::min(next, c->noReuse ? now : c->idleSince + idleCloseNs());
            }
        }
    }
    if (!retry.empty() || next <= now) {
        return 0;
    }
    if (next == INT64_MAX) {
        return -1;
    }
    return static_cast<int>(std::min<int64_t>((next - now + 999999) / 1000000, INT_MAX));
}

void Cdot_engine::fail(Cdot_exchange* ex, int reason, const char* server, const char* detail)
{
    Cdot_result* r = ex->result;
    if (r != nullptr) {
        r->reason = reason;
        KovCopyStr(r->server, server, DNS_SERVER_SIZE - 1);
        DotSetDetail(r->detail, detail);
    }
    finish(ex, r);
}

void Cdot_engine::succeed(Cdot_exchange* ex, const Cdot_server* by, int rcode, const char* addr, uint32_t ttl,
                          const uint8_t* msg, int len)
{
    Cdot_result* r = ex->result;
    if (r != nullptr) {
        r->ok = true;
        KovCopyStr(r->answeredBy, by->given[0] != 0 ? by->given : by->text, UPSTREAM_GIVEN_SIZE - 1);
        r->rcode = rcode;
        KovCopyStr(r->question.name, ex->name, DNS_NAME_SIZE - 1);
        r->question.type = ex->type;
        KovCopyStr(r->addr, addr, DNS_ADDR_SIZE - 1);
        r->ttl = ttl;
        r->raw.assign(msg, msg + len);
        // The client sees its own transaction id, not ours.
        DnsWr16(r->raw.data() + kDnsOffId, ex->clientId);
    }
    finish(ex, r);
}

// Ends ex: the client is free for its next query, and the result goes to the callback threads.
void Cdot_engine::finish(Cdot_exchange* ex, Cdot_result* r)
{
    if (ex->lookupFor != nullptr) {
        lookedUp(ex, r);
        return;
    }
    if (ex->attempts.empty()) {
        unlive(ex);
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mtx);  // guards the client's busy flag, pending and scheduled, and ready
        Cdot_client_state* st = ex->client;
        st->busy = false;
        if (r != nullptr) {
            r->client = st;
            r->tag = ex->tag;
            st->pending.push_back(r);
            if (!st->scheduled) {
                // One callback thread at a time serves a client, so its callbacks come in the order of its
                // exchanges. The exchange's reference becomes the schedule's.
                st->scheduled = true;
                if (live.empty()) {
                    // Nothing else is in flight: the engine thread has nothing better to do than deliver it
                    // itself, which saves waking a callback thread (a good part of a lone question's time).
                    own.push_back(st);
                } else {
                    ready.push_back(st);
                    wake = true;
                }
            } else {
                st->refs.fetch_sub(1);  // never the last: the schedule holds one until pending is empty
            }
        }
    }
    if (wake) {
        // After the lock: a callback thread woken under it would only wait again for the engine to let go.
        readyCv.notify_one();
    }
    ex->result = nullptr;
    if (r == nullptr) {
        DotUnrefState(ex->client);
    }
    ex->client = nullptr;
    ex->delivered = true;
    // A probe still out keeps the exchange (its question) until the probed server has answered or failed.
    if (ex->attempts.empty()) {
        bury(ex);
    }
}

void Cdot_engine::unlive(Cdot_exchange* ex)
{
    for (size_t i = 0; i < live.size(); ++i) {
        if (live[i] == ex) {
            live[i] = live.back();
            live.pop_back();
            break;
        }
    }
}

// An exchange whose client has its result, once its last probe has ended.
void Cdot_engine::retire(Cdot_exchange* ex)
{
    unlive(ex);
    bury(ex);
}
