// The DoT client pool: nodes, their clients, results, failures and the self-check.
#include "vesk_tls_pool.h"

#include "db/db_dot.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "db/db_query.h"
#include "log/log.h"
#include "platform/base/kov_str.h"
#include "platform/base/kov_sys.h"
#include "platform/base/kov_time.h"
#include "platform/dns/dns_wire.h"
#include "platform/dns/dns_wire_hdr.h"
#include "vesk_query_log.h"
#include "vesk_signin.h"
#include "vesk_stats.h"
#include "vesk_udp_server.h"

#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <vector>

// ---------------------------------------------------------------- client

Cvesk_tls_client::Cvesk_tls_client(Cvesk_tls_node* node) : Cdns_tls_client(node) {}

void Cvesk_tls_client::recvDNSResult(int rcode, const Cdns_rr_query& question, const char* addr, uint32_t ttl)
{
    Cdns_tls_client::recvDNSResult(rcode, question, addr, ttl);
    // The question that came back is the one asked (the library discards any other); the node's own copy of the
    // query is used for the cache keys, so the keys are the client's text whatever case the server echoed.
    static_cast<Cvesk_tls_node*>(parent())->onResult(getTag(), rcode, addr, ttl, getRecvBuf(), getRecvLen(),
                                                     getServer());
}

void Cvesk_tls_client::recvDNSFailure(int reason, const char* server, const char* detail)
{
    Cdns_tls_client::recvDNSFailure(reason, server, detail);
    static_cast<Cvesk_tls_node*>(parent())->onFailure(getTag(), reason, server, detail);
}

// ---------------------------------------------------------------- node

Cvesk_tls_node::Cvesk_tls_node(Cvesk_tls_res* pool) : Ckov_res_node(pool)
{
    client = new (std::nothrow) Cvesk_tls_client(this);
    transport.init();
    query.init();
}

Cvesk_tls_node::~Cvesk_tls_node()
{
    delete client;
    delete[] waiters;
}

Cvesk_tls_res* Cvesk_tls_node::getPool() const
{
    return static_cast<Cvesk_tls_res*>(GetRes());
}

// Says once a minute that forwarding has nowhere to go (otherwise only the diagnostic print would tell).
static void logNoServer()
{
    uint32_t held = 0;
    if (veskFailThrottle().note("", 0, KovMonoNowNs(), &held)) {
        outputLog("no DoT server is configured: queries that need one get SERVFAIL.");
    }
}

// The listener when the client can be answered through it (it came over the listener, with a port), else null.
static Cvesk_udp_server* answerable(const Cvesk_transport& t, Cvesk_udp_server* listener)
{
    return t.from == VESK_FROM_LISTENER && t.peer.getPort() != 0 ? listener : nullptr;
}

// The zone a name is counted under for fairness, hashed: its last two labels (the whole name when it has fewer),
// without a final dot, in any letter case (FNV-1a over the lower-cased text; never 0).
static uint64_t zoneHash(const char* name)
{
    size_t n = std::strlen(name);
    if (n > 0 && name[n - 1] == '.') {
        --n;
    }
    size_t start = n;
    int dots = 0;
    while (start > 0) {
        if (name[start - 1] == '.' && ++dots == 2) {
            break;
        }
        --start;
    }
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = start; i < n; ++i) {
        h = (h ^ DnsLower(static_cast<uint8_t>(name[i]))) * 1099511628211ULL;
    }
    return h != 0 ? h : 1;
}

// A name's text in any letter case, hashed (FNV-1a over the lower-cased text; never 0): equal names hash equal,
// so a walk looking for one compares the whole names only where the hashes match.
static uint64_t nameHashOf(const char* name)
{
    uint64_t h = 14695981039346656037ULL;
    for (const char* p = name; *p != 0; ++p) {
        h = (h ^ DnsLower(static_cast<uint8_t>(*p))) * 1099511628211ULL;
    }
    return h != 0 ? h : 1;
}

// What the caches kept for a question, to stand in for the upstream's answer.
struct Cvesk_stale
{
    bool parsed = false;  // an address (addr), else a whole answer (raw)
    char addr[DNS_ADDR_SIZE] = {};
    uint8_t raw[DNS_RAW_SIZE];
    int rawLen = 0;
    int past = 0;  // seconds since it lapsed
};

// The stale answer kept for q on route: the parsed row for a plain question, else the raw one; never for CD (its
// data may not have validated). A rule's answers are dropped with their rule, so none outlives it. true when
// found.
static bool findStale(const Cdns_query& q, const Cvesk_route& route, Cvesk_stale* out)
{
    if (q.cd || route.signin) {
        return false;  // nor an answer learnt in sign-in mode, which lasts only as long as the mode
    }
    if (!q.dnssecOk &&
        cache_dot_result_get_stale(q.name, veskRouteTypeKey(q.type, route), out->addr, &out->past) == 0) {
        out->parsed = true;
        return true;
    }
    return cache_dot_forward_get_stale(q.name, veskRouteKey(q, route), out->raw, &out->rawLen, &out->past) == 0 &&
           out->rawLen > 0;
}

// "[1a2b] 'wiki.corp.example' -> rule 'corp.example' (VPN tun0) 10.8.0.1": which rule and server took it.
static void logRuleLine(uint16_t id, const char* name, const Cvesk_route& r, const char* server)
{
    if (KovStrIsBlank(r.label)) {
        outputLog("[%04x] '%s' -> rule '%s' %s", id, name, r.domain, server);
    } else {
        outputLog("[%04x] '%s' -> rule '%s' (%s) %s", id, name, r.domain, r.label, server);
    }
}

// "[1a2b] 'login.hotel.example' via the network's own DNS (sign-in) 10.0.0.1 (sign-in)".
static void logSigninLine(uint16_t id, const char* name, const char* server)
{
    outputLog("[%04x] '%s' via the network's own DNS (sign-in) %s", id, name, server);
}

static void logNoAnswer(uint16_t id, const Cvesk_route& r)
{
    if (r.signin) {
        outputLog("[%04x] no answer from the network's own DNS (sign-in): SERVFAIL.", id);
    } else if (r.rule) {
        outputLog("[%04x] no answer from the servers of rule '%s': SERVFAIL.", id, r.domain);
    } else {
        outputLog("[%04x] no DoT answer: SERVFAIL.", id);
    }
}

// Sends st to the client as a stale answer: TTL VESK_STALE_TTL and, for a client with EDNS, Extended DNS Error
// Stale Answer. true when it went out.
static bool sendStale(Cvesk_udp_server* out, const Cvesk_transport& t, const Cdns_query& q, const Cvesk_stale& st)
{
    uint8_t built[DNS_RAW_SIZE];
    const uint8_t* from = st.raw;
    int fromLen = st.rawLen;
    if (st.parsed) {
        fromLen = DnsBuildAnswer(q, st.addr, VESK_STALE_TTL, built, static_cast<int>(sizeof(built)));
        from = built;
    }
    uint8_t stale[DNS_RAW_SIZE + DNS_STALE_EXTRA];
    const int n = fromLen > 0 ? DnsMakeStale(from, fromLen, VESK_STALE_TTL, DNS_EDE_STALE_ANSWER, stale,
                                             static_cast<int>(sizeof(stale)))
                              : -1;
    if (n <= 0) {
        return false;
    }
    if (st.parsed) {
        outputLog("[%04x] stale answer, %d s past its time: '%s'", q.transId, st.past, st.addr);
    } else {
        outputLog("[%04x] stale answer, %d s past its time.", q.transId, st.past);
    }
    veskCount(veskStats.stale);
    veskQueryNote(t, q, VESK_BY_STALE, DNS_RCODE_NOERROR, st.parsed ? st.addr : nullptr, st.parsed ? nullptr : stale,
                  st.parsed ? 0 : n);
    out->fowardDNSResult(t.peer, q, stale, static_cast<uint16_t>(n));
    return true;
}

bool Cvesk_tls_res::answerStale(const Cvesk_transport& t, const Cdns_query& q, const Cvesk_route& route)
{
    Cvesk_udp_server* out = answerable(t, getListener());
    Cvesk_stale st;
    return out != nullptr && findStale(q, route, &st) && sendStale(out, t, q, st);
}

void Cvesk_tls_res::failClient(const Cvesk_transport& t, const Cdns_query& q, const Cvesk_route& route)
{
    Cvesk_udp_server* out = answerable(t, getListener());
    if (out == nullptr || answerStale(t, q, route)) {
        return;
    }
    logNoAnswer(q.transId, route);
    veskCount(veskStats.servfail);
    veskQueryNote(t, q, VESK_BY_SERVFAIL, DNS_RCODE_SERVFAIL, nullptr);  // before the send, as every answer's
    out->sendServfail(t.peer, q);
}

void Cvesk_tls_res::failCarried(const Cvesk_carried& c)
{
    if (!c.answered) {
        failClient(c.transport, c.query, c.route);
    }
    for (int i = 0; i < c.waiterCount; ++i) {
        failClient(c.waiters[i].transport, c.waiters[i].query, c.route);
    }
}

// Says that a question ends at once (stale answer or SERVFAIL) because the servers it could go to are silent with
// their share of the pool waiting on them.
static void logServersFull(uint16_t id)
{
    outputLog("[%04x] every DoT server is silent with its share of questions waiting.", id);
}

int Cvesk_tls_node::queryDoT(uint16_t id, const char* name, uint16_t type, const Cdb_rule_match* rule)
{
    Cvesk_tls_res* pool = getPool();
    if (KovStrIsBlank(name)) {
        pool->freeDoTNode(GetId());
        return VESK_BLANK_NAME;
    }
    int rc = VESK_OK;
    markStarted();
    // The rotation decides where the question starts; the rest of the list is where it may go on to.
    Cdot_candidates servers;
    if (rule != nullptr || route.rule) {
        // A name under a rule goes to the rule's servers or nowhere: never to the DoT list.
        if (rule != nullptr) {
            veskRuleCandidates(*rule, &servers);
        }
        if (servers.count == 0) {
            outputLog("[%04x] rule '%s' has no server that can be asked: SERVFAIL.", query.transId, route.domain);
            rc = VESK_NO_SERVER;
        } else if (client == nullptr ||
                   client->query(servers, VESK_DNS_PORT, id, name, type, curTag, DnsAskFlags(query)) != 0) {
            rc = VESK_START_REFUSED;
        }
    } else if (route.signin) {
        // The user's sign-in mode: in clear to the network's own servers, never to the DoT list meanwhile.
        if (!veskSignin().candidates(&servers)) {
            outputLog("[%04x] sign-in mode ended meanwhile: SERVFAIL.", query.transId);
            rc = VESK_NO_SERVER;
        } else if (client == nullptr ||
                   client->query(servers, VESK_DNS_PORT, id, name, type, curTag, DnsAskFlags(query)) != 0) {
            rc = VESK_START_REFUSED;
        }
    } else if (cache_dot_get_order(servers.server, DOT_MAX_CANDIDATES, &servers.count) != 0) {
        KovDebug("cannot find DoT server.");
        logNoServer();
        rc = VESK_NO_SERVER;
    } else if (!pool->chooseStart(this, &servers)) {
        logServersFull(id);
        rc = VESK_SERVERS_FULL;
    } else {
        KovDebugDetail("prepare to query DoT server '%s'", servers.server[0]);
        // The whole 16-bit type goes upstream (a CAA question must not be asked as A); curTag labels this exchange.
        // DO and CD as the client set them (the query is copied into the node before this call).
        if (client == nullptr ||
            client->query(servers, VESK_DOT_PORT, id, name, type, curTag, DnsAskFlags(query)) != 0) {
            rc = VESK_START_REFUSED;
        }
    }
    if (rc != VESK_OK) {
        // Nothing will come back: the client hears so at once instead of waiting out its time-out.
        Cvesk_transport t = transport;
        Cdns_query q = query;
        const int key = veskRouteKey(q, route);
        pool->freeDoTNode(GetId());
        cache_query_del(q.name, key);
        pool->failClient(t, q, route);
    }
    return rc;
}

void Cvesk_tls_node::onResult(uint32_t tag, int rcode, const char* addr, uint32_t ttl, const uint8_t* raw, int rawLen,
                              const char* server)
{
    Cvesk_carried c;
    // The answer also tells the zone's share that its server answers the zone (zoneFull).
    if (!getPool()->takeIfCurrent(this, tag, &c, false, false, KovRealMonoNowNs())) {
        return;  // a reclaimed node's late result: nothing cached, logged, sent or freed
    }
    // Cached before the waiters are taken: a repeat that finds the node closed finds the answer cached. A DO or
    // CD question wants the whole answer, signatures and all: it goes on raw.
    const bool whole = c.query.dnssecOk || c.query.cd;
    bool parsed = !KovStrIsBlank(addr) && !whole;
    // Kept raw when someone is or was told it, or for the caches alone when this is a refresh, or the answer
    // comes after a stale one.
    const bool keepsOld = c.refresh || c.answered;
    const bool wanted = answerable(c.transport, getPool()->getListener()) != nullptr || keepsOld;
    bool forward = !parsed && wanted && raw != nullptr && rawLen > 0 && rawLen <= 65535;
    int chosen = veskChooseTTL(rcode, ttl);
    const bool viaRule = c.route.rule;
    const int key = veskRouteKey(c.query, c.route);
    // A rule that went away while its question was out: its answer is passed on but not kept, since the drop
    // of the rule's answers has already run.
    const bool viaSignin = c.route.signin;
    // An answer of the sign-in mode is kept only while the mode lasts (its end has dropped the others).
    const bool keep = viaRule ? veskRuleStillHolds(c.query.name, c.route.domain) : !viaSignin || veskSignin().on();
    if (!viaRule && !viaSignin) {
        veskSignin().noteDotAnswered();  // a DoT server answers: no sign-in mode is needed
    }
    // Kept and sent without the upstream's OPT and padding (see DnsStoreAnswer), which may also bring a padded
    // answer under the cache's bound; each client then gets its own OPT.
    uint8_t buf[DNS_RAW_SIZE * 2];
    uint8_t* stored = buf;
    int storedLen = 0;
    if (forward) {
        stored = rawLen <= static_cast<int>(sizeof(buf)) ? buf : new (std::nothrow) uint8_t[rawLen];
        storedLen = stored != nullptr ? DnsStoreAnswer(raw, rawLen, stored, rawLen) : -1;
        forward = storedLen > 0;
    }
    bool kept = false;
    // A refresh or a late answer that is a failure leaves the kept answer alone, which is still good (or the one
    // the stale path stands on).
    const bool failed = rcode == DNS_RCODE_SERVFAIL || rcode == DNS_RCODE_REFUSED;
    if (parsed && keep) {
        kept = cache_dot_result_set(c.query.name, veskRouteTypeKey(c.query.type, c.route), rcode, addr, chosen) == 0;
    } else if (forward && !c.query.cd && keep && !(keepsOld && failed)) {
        // Before it is sent, so a repeat the client sends as soon as it has the answer finds it cached. 800
        // bytes or more: refused, the clients have it anyway. CD answers may hold data that did not validate:
        // never kept.
        kept = cache_dot_forward_set(c.query.name, key, stored, storedLen) == 0;
    }
    if (!getPool()->takeIfCurrent(this, tag, &c, true, true)) {
        if (stored != buf) {
            delete[] stored;
        }
        return;  // reclaimed meanwhile: the self-check has answered its clients
    }
    cache_query_del(c.query.name, key);
    if (kept && c.refresh) {
        veskCount(veskStats.refreshed);
    }
    const char* by = server != nullptr ? server : "";
    const char* kind = viaRule ? "rule" : viaSignin ? "sign-in" : "DoT";
    // A sign-in server's answer shows as a DoT server's does: by the server's address.
    const uint8_t by8 = viaRule ? VESK_BY_RULE : VESK_BY_DOT;
    if (viaRule) {
        logRuleLine(c.query.transId, c.query.name, c.route, by);
    } else if (viaSignin) {
        logSigninLine(c.query.transId, c.query.name, by);
    }
    if (parsed) {
        if (c.refresh) {
            outputLog("[%04x] refreshed before it lapsed: '%s'", c.query.transId, addr);
        } else if (c.answered) {
            outputLog("[%04x] %s result after the stale answer, kept: '%s'", c.query.transId, kind, addr);
        } else {
            outputLog("[%04x] %s result: '%s'", c.query.transId, kind, addr);
            // Noted before the send: a client that asks again at once finds its first question's row before its
            // repeat's.
            veskQueryNote(c.transport, c.query, by8, rcode, addr, nullptr, 0, by, &c.route);
            sendDNSResult(c.transport, c.query, addr, static_cast<uint32_t>(chosen), viaRule);
        }
        for (int i = 0; i < c.waiterCount; ++i) {
            // Each waiter's own line beside its arrival line: a reader following its id sees what it was told.
            if (viaRule) {
                logRuleLine(c.waiters[i].query.transId, c.waiters[i].query.name, c.route, by);
            } else if (viaSignin) {
                logSigninLine(c.waiters[i].query.transId, c.waiters[i].query.name, by);
            }
            outputLog("[%04x] %s result: '%s'", c.waiters[i].query.transId, kind, addr);
            veskQueryNote(c.waiters[i].transport, c.waiters[i].query, by8, rcode, addr, nullptr, 0, by, &c.route);
            sendDNSResult(c.waiters[i].transport, c.waiters[i].query, addr, static_cast<uint32_t>(chosen), viaRule);
        }
    } else if (forward) {
        if (c.refresh) {
            outputLog("[%04x] refreshed before it lapsed.", c.query.transId);
        } else if (c.answered) {
            outputLog("[%04x] %s result after the stale answer, kept.", c.query.transId, kind);
        } else {
            outputLog("[%04x] forward DNS result.", c.query.transId);
            veskQueryNote(c.transport, c.query, by8, rcode, nullptr, stored, storedLen, by, &c.route);
            forwardDNSResult(c.transport, c.query, stored, storedLen, viaRule);
        }
        for (int i = 0; i < c.waiterCount; ++i) {
            if (viaRule) {
                logRuleLine(c.waiters[i].query.transId, c.waiters[i].query.name, c.route, by);
            } else if (viaSignin) {
                logSigninLine(c.waiters[i].query.transId, c.waiters[i].query.name, by);
            }
            outputLog("[%04x] forward DNS result.", c.waiters[i].query.transId);
            veskQueryNote(c.waiters[i].transport, c.waiters[i].query, by8, rcode, nullptr, stored, storedLen, by,
                          &c.route);
            forwardDNSResult(c.waiters[i].transport, c.waiters[i].query, stored, storedLen, viaRule);
        }
    }
    if (stored != buf) {
        delete[] stored;
    }
    delete[] c.waiters;
}

int Cvesk_tls_node::sendDNSResult(const Cvesk_transport& t, const Cdns_query& q, const char* addr, uint32_t ttl,
                                  bool viaRule)
{
    if (Cvesk_udp_server* out = answerable(t, getPool()->getListener())) {
        veskCount(viaRule ? veskStats.rule : veskStats.upstream);
        out->sendDNSResult(t.peer, q, addr, ttl);
    }
    return 0;
}

// Each client gets the bytes with its own id and its question's letter case.
int Cvesk_tls_node::forwardDNSResult(const Cvesk_transport& t, const Cdns_query& q, const uint8_t* raw, int rawLen,
                                     bool viaRule)
{
    Cvesk_udp_server* out = answerable(t, getPool()->getListener());
    if (out != nullptr && raw != nullptr && rawLen > 0 && rawLen <= 65535) {
        veskCount(viaRule ? veskStats.rule : veskStats.upstream);
        out->fowardDNSResult(t.peer, q, raw, static_cast<uint16_t>(rawLen));
    }
    return 0;
}

void Cvesk_tls_node::onFailure(uint32_t tag, int /*reason*/, const char* /*server*/, const char* /*detail*/)
{
    // No answer will come: the node goes back at once, so an outage cannot hold all nodes until the self-check,
    // and its clients get SERVFAIL rather than silence. The pending mark goes too: it only exists to hold
    // repeats back while an answer is on its way.
    Cvesk_carried c;
    Cvesk_tls_res* pool = getPool();
    if (pool->takeIfCurrent(this, tag, &c, true, true)) {
        // A failed refresh keeps its mark for its few seconds, so the row's next hits do not ask again at once
        // (a real miss asks anew whatever the mark).
        if (!c.refresh) {
            cache_query_del(c.query.name, veskRouteKey(c.query, c.route));
        }
        pool->failCarried(c);
        delete[] c.waiters;
    }
    // Why the server failed is said by veskDotHealthChanged, per server rather than per question.
}

void veskDotHealthChanged(const char* server, bool answering, int reason, const char* detail)
{
    // A rule's server is not one of the DoT list (the engine names it by its text as stored in the rule).
    const char* kind = cache_dot_find(server, nullptr) == 0 ? "DoT server" : "rule server";
    if (answering) {
        // The next failure is a new story: said at once.
        veskFailThrottle().forget(server);
        outputLog("%s '%s' answers again.", kind, server);
        return;
    }
    uint32_t held = 0;
    if (!veskFailThrottle().note(server, reason, KovMonoNowNs(), &held)) {
        return;
    }
    const char* why = detail != nullptr && detail[0] != 0 ? detail : "-";
    if (held > 0) {
        outputLog("%s '%s' is not answering: %s (%s); %u more like this since the last line.", kind, server,
                  veskFailText(reason), why, held);
    } else {
        outputLog("%s '%s' is not answering: %s (%s).", kind, server, veskFailText(reason), why);
    }
}

// ---------------------------------------------------------------- pool

Cvesk_tls_res::Cvesk_tls_res(Ckov_obj* task) : Ckov_resource(VESK_DOT_NODES, task)
{
    Cdns_tls_client::setHealthListener(&veskDotHealthChanged);
    busyNodes.reserve(static_cast<size_t>(GetMaxNum()));
    for (int i = 0; i < GetMaxNum(); ++i) {
        Cvesk_tls_node* node = new (std::nothrow) Cvesk_tls_node(this);
        if (node != nullptr && Add(node) != 0) {
            delete node;
        }
    }
    watcher = std::thread([this] { watchLoop(); });
}

Cvesk_tls_res::~Cvesk_tls_res()
{
    {
        std::lock_guard<std::mutex> lock(watchMtx);  // watchStop
        watchStop = true;
    }
    watchCv.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
}

void Cvesk_tls_res::watchLoop()
{
    pthread_setname_np(pthread_self(), "dotWatch");
    std::unique_lock<std::mutex> lock(watchMtx);  // watchStop, watchWake
    while (!watchStop) {
        // Idle is said before the pass, so an exchange started during it either is seen by it or wakes the wait.
        watchIdle.store(true);
        watchWake = false;
        lock.unlock();
        const int64_t waitNs = answerLateClients(KovRealMonoNowNs());
        lock.lock();
        if (waitNs >= 0) {
            watchIdle.store(false);
            watchCv.wait_for(lock, std::chrono::nanoseconds(waitNs), [this] { return watchStop; });
        } else {
            watchCv.wait(lock, [this] { return watchStop || watchWake; });
        }
    }
}

void Cvesk_tls_res::wakeWatcher()
{
    if (!watchIdle.load()) {
        return;  // it wakes by itself in time for the exchanges it knows of, and then sees this one
    }
    {
        std::lock_guard<std::mutex> lock(watchMtx);  // watchWake
        watchWake = true;
    }
    watchCv.notify_one();
}

void Cvesk_tls_node::markStarted()
{
    const uint64_t z = zoneHash(query.name);
    const uint64_t h = nameHashOf(query.name);
    dotLock();  // dotMtx: startNs, zone, nameHash
    startNs = KovRealMonoNowNs();
    if (startNs == 0) {
        startNs = 1;
    }
    zone = z;
    nameHash = h;
    dotUnlock();
    getPool()->wakeWatcher();
}

Cvesk_tls_node* Cvesk_tls_res::allocLocked()
{
    Cvesk_tls_node* node = static_cast<Cvesk_tls_node*>(AllocNode());
    if (node != nullptr) {
        node->busyPos = busyNodes.size();
        busyNodes.push_back(node);  // reserved for every node: never allocates
        ++node->curTag;
        if (node->curTag == 0) {
            node->curTag = 1;  // 0 is never an exchange
        }
        node->waiterCount = 0;
        node->open = true;
        node->startNs = 0;
        node->staleTried = false;
        node->answeredStale = false;
        node->refresh = false;
        node->zone = 0;
        node->nameHash = 0;
        node->firstHash = 0;
        node->firstServer[0] = 0;  // set by chooseStart for a question of the DoT list
    }
    return node;
}

int Cvesk_tls_res::releaseLocked(Cvesk_tls_node* node)
{
    if (FreeNode(node) != 0) {
        return 1;
    }
    Cvesk_tls_node* last = busyNodes.back();
    busyNodes[node->busyPos] = last;
    last->busyPos = node->busyPos;
    busyNodes.pop_back();
    return 0;
}

// Under dotMtx: fn for every node busy when the walk starts, in no set order, until fn returns false. fn may
// release the node it is given.
template <typename Fn> void Cvesk_tls_res::walkBusyLocked(Fn fn)
{
    for (size_t i = 0; i < busyNodes.size();) {
        Cvesk_tls_node* node = busyNodes[i];
        if (!fn(node)) {
            return;
        }
        if (i < busyNodes.size() && busyNodes[i] == node) {
            ++i;  // else fn released it, and the list's last node now stands here
        }
    }
}

Cvesk_tls_node* Cvesk_tls_res::allocDoTNode()
{
    dotLock();  // dotMtx: node states and tags
    Cvesk_tls_node* node = allocLocked();
    dotUnlock();
    return node;
}

Cvesk_tls_node* Cvesk_tls_res::allocRefreshNode(const Cdns_query& q, const Cvesk_route& route)
{
    Cvesk_tls_node* node = nullptr;
    dotLock();  // dotMtx: node states, tags and refresh flags
    if (findCarrier(q, route) == nullptr) {
        int refreshing = 0;
        walkBusyLocked([&refreshing](Cvesk_tls_node* busy) {
            refreshing += busy->refresh ? 1 : 0;
            return true;
        });
        if (refreshing < VESK_MAX_REFRESHING) {
            node = allocLocked();
            if (node != nullptr) {
                node->refresh = true;
            }
        }
    }
    dotUnlock();
    return node;
}

int64_t Cvesk_tls_res::answerLateClients(int64_t nowNs)
{
    constexpr int64_t afterNs = VESK_STALE_AFTER_MS * 1000000LL;
    struct Clate
    {
        Cvesk_tls_node* node;
        uint32_t tag;
        Cdns_query query;
        Cvesk_route route;
    };
    std::vector<Clate> late;
    int64_t nextNs = -1;
    dotLock();  // dotMtx: node states, tags and what each started exchange carries
    walkBusyLocked([&](Cvesk_tls_node* node) {
        if (!node->open || node->startNs == 0 || node->staleTried) {
            return true;
        }
        const int64_t left = node->startNs + afterNs - nowNs;
        if (left <= 0) {
            node->staleTried = true;
            late.push_back({node, node->curTag, node->query, node->route});
        } else if (nextNs < 0 || left < nextNs) {
            nextNs = left;
        }
        return true;
    });
    dotUnlock();
    for (const Clate& l : late) {
        Cvesk_stale st;
        if (!findStale(l.query, l.route, &st)) {
            continue;  // nothing kept: its clients wait for the exchange's outcome
        }
        // The clients of this moment are answered; the exchange goes on for the caches, and later repeats get
        // the stale answer at once (VESK_ANSWER_STALE).
        Cvesk_carried c;
        dotLock();  // dotMtx: as takeIfCurrent
        const bool current = l.node->curTag == l.tag && l.node->IsBusy() && l.node->open && !l.node->answeredStale;
        if (current) {
            takeLocked(l.node, &c, true, false);
            l.node->open = true;  // repeats still find it, to be answered stale
            l.node->answeredStale = true;
        }
        dotUnlock();
        if (!current) {
            continue;
        }
        Cvesk_udp_server* listenerNow = getListener();
        if (!c.answered) {
            if (Cvesk_udp_server* out = answerable(c.transport, listenerNow)) {
                sendStale(out, c.transport, c.query, st);
            }
        }
        for (int i = 0; i < c.waiterCount; ++i) {
            if (Cvesk_udp_server* out = answerable(c.waiters[i].transport, listenerNow)) {
                sendStale(out, c.waiters[i].transport, c.waiters[i].query, st);
            }
        }
        delete[] c.waiters;
    }
    return nextNs;
}

int Cvesk_tls_res::freeDoTNode(uint32_t id)
{
    dotLock();  // dotMtx: node states
    int rc = 1;
    for (Cvesk_tls_node* node : busyNodes) {
        if (node->GetId() == id) {
            rc = releaseLocked(node);
            break;
        }
    }
    dotUnlock();
    return rc;
}

// Names equal but for the case of ASCII letters (a client may vary it; the question is the same).
static bool sameName(const char* a, const char* b)
{
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// Under dotMtx: the busy, open node that carries q's question on route, or null.
Cvesk_tls_node* Cvesk_tls_res::findCarrier(const Cdns_query& q, const Cvesk_route& route)
{
    const int key = veskRouteKey(q, route);
    const uint64_t hash = nameHashOf(q.name);
    Cvesk_tls_node* found = nullptr;
    walkBusyLocked([&](Cvesk_tls_node* node) {
        // The node's query is written on the task thread, the one that calls this, so reading it is safe.
        // DO and CD too: a waiter must get an answer of the kind it asked for. A node not yet started has no
        // hash: its names are compared whole.
        if (node->open && (node->nameHash == 0 || node->nameHash == hash) &&
            veskRouteKey(node->query, node->route) == key && sameName(node->query.name, q.name)) {
            found = node;
        }
        return found == nullptr;
    });
    return found;
}

static bool sameClient(const Cvesk_transport& a, const Cdns_query& qa, const Cvesk_transport& b, const Cdns_query& qb)
{
    return qa.transId == qb.transId && qa.overTcp == qb.overTcp && a.peer.getPort() == b.peer.getPort() &&
           std::strcmp(a.peer.getAddrStr(), b.peer.getAddrStr()) == 0;
}

bool Cvesk_tls_res::zoneFull(const Cdns_query& q)
{
    const uint64_t zone = zoneHash(q.name);
    const int64_t nowNs = KovRealMonoNowNs();
    constexpr int64_t silentNs = VESK_SILENT_MS * 1000000LL;
    constexpr int64_t graceNs = VESK_ZONE_GRACE_MS * 1000000LL;
    dotLock();  // dotMtx: node states, start times and the zones' answers
    const int64_t answeredNs = zoneAnsweredNs(zone);
    int same = 0;
    walkBusyLocked([&](const Cvesk_tls_node* node) {
        // Written with startNs on the task thread, the one that calls this; a node not yet started is not counted.
        if (node->zone == zone && node->startNs != 0) {
            const int64_t waited = nowNs - node->startNs;
            same += waited > silentNs || (waited > graceNs && answeredNs < node->startNs) ? 1 : 0;
        }
        return same < VESK_ZONE_SHARE;
    });
    dotUnlock();
    return same >= VESK_ZONE_SHARE;
}

void Cvesk_tls_res::noteZoneAnswered(uint64_t zone, int64_t nowNs)
{
    Czone_answered& slot = zoneAnswered[zone % VESK_ZONE_SLOTS];
    slot.zone = zone;
    slot.atNs = nowNs;
}

int64_t Cvesk_tls_res::zoneAnsweredNs(uint64_t zone) const
{
    const Czone_answered& slot = zoneAnswered[zone % VESK_ZONE_SLOTS];
    return slot.zone == zone ? slot.atNs : 0;
}

// Wall-clock milliseconds, the clock of the health snapshot's times.
static int64_t wallNowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Cvesk_tls_res::chooseStart(Cvesk_tls_node* node, Cdot_candidates* servers)
{
    int waiting[DOT_MAX_CANDIDATES] = {};
    uint64_t hashes[DOT_MAX_CANDIDATES] = {};
    for (int k = 0; k < servers->count; ++k) {
        hashes[k] = nameHashOf(servers->server[k]);
    }
    dotLock();  // dotMtx: node states and first servers
    walkBusyLocked([&](const Cvesk_tls_node* other) {
        // By hash alone: this only counts, and two server texts that hash alike (a letter case apart, or a
        // 64-bit clash) would at worst share one share.
        for (int k = 0; k < servers->count && other != node; ++k) {
            if (other->firstHash == hashes[k]) {
                ++waiting[k];
                break;
            }
        }
        return true;
    });
    dotUnlock();
    int start = -1;
    std::vector<Cdot_health> health;  // read only when a server has reached its share: rare
    for (int k = 0; k < servers->count && start < 0; ++k) {
        if (waiting[k] < VESK_SERVER_SHARE) {
            start = k;
            continue;
        }
        if (health.empty()) {
            health = Cdns_tls_client::healthSnapshot();
        }
        const int64_t now = wallNowMs();
        for (const Cdot_health& h : health) {
            if (h.port == VESK_DOT_PORT && std::strcmp(h.server, servers->server[k]) == 0 && h.lastAnswerAt != 0 &&
                now - h.lastAnswerAt < VESK_SILENT_MS) {
                start = k;  // it answers: only busy, not silent
            }
        }
    }
    if (start < 0) {
        return false;
    }
    Cdot_candidates rotated;
    rotated.count = servers->count;
    for (int k = 0; k < servers->count; ++k) {
        KovCopyStr(rotated.server[k], servers->server[(start + k) % servers->count], DNS_SERVER_SIZE - 1);
    }
    *servers = rotated;
    dotLock();  // dotMtx: the node's first server
    KovCopyStr(node->firstServer, servers->server[0], DNS_SERVER_SIZE - 1);
    node->firstHash = nameHashOf(node->firstServer);
    dotUnlock();
    return true;
}

int Cvesk_tls_res::addWaiter(const Cvesk_transport& t, const Cdns_query& q, const Cvesk_route& route, bool join)
{
    dotLock();  // dotMtx: node states, open flags and waiter lists
    Cvesk_tls_node* node = findCarrier(q, route);
    if (node != nullptr && node->waiters == nullptr) {
        dotUnlock();
        // Made once per node, at its first repeat, and kept: most nodes never carry one.
        Cvesk_waiter* made = new (std::nothrow) Cvesk_waiter[VESK_MAX_WAITERS];
        dotLock();
        node->waiters = made;          // only this thread sets it; the callbacks read it under the lock
        node = findCarrier(q, route);  // the exchange may have ended meanwhile
    }
    int rc = VESK_NOT_CARRIED;
    if (node != nullptr && node->answeredStale && !join) {
        rc = VESK_ANSWER_STALE;
    } else if (node != nullptr) {
        bool known = sameClient(t, q, node->transport, node->query);
        for (int i = 0; !known && i < node->waiterCount; ++i) {
            known = sameClient(t, q, node->waiters[i].transport, node->waiters[i].query);
        }
        if (known) {
            rc = VESK_OK;  // the client asked again: one answer will do
        } else if (node->waiters == nullptr || node->waiterCount >= VESK_MAX_WAITERS) {
            rc = VESK_WAITERS_FULL;
        } else {
            node->waiters[node->waiterCount].transport = t;
            node->waiters[node->waiterCount].query = q;
            ++node->waiterCount;
            rc = VESK_OK;
        }
    }
    dotUnlock();
    return rc;
}

void Cvesk_tls_res::takeLocked(Cvesk_tls_node* node, Cvesk_carried* out, bool close, bool release)
{
    out->transport = node->transport;
    out->query = node->query;
    out->route = node->route;
    out->waiterCount = 0;
    out->waiters = nullptr;
    out->answered = node->answeredStale;
    out->refresh = node->refresh;
    if (close) {
        node->open = false;
        if (node->waiterCount > 0) {
            out->waiters = node->waiters;  // handed over whole: nothing is copied while the lock is held
            out->waiterCount = node->waiterCount;
            node->waiters = nullptr;
            node->waiterCount = 0;
        }
    }
    if (release) {
        releaseLocked(node);
    }
}

bool Cvesk_tls_res::takeIfCurrent(Cvesk_tls_node* node, uint32_t tag, Cvesk_carried* out, bool close, bool release,
                                  int64_t answeredNs)
{
    bool current = false;
    dotLock();  // dotMtx: node states, tags and waiters; the node's data is stable while its tag is current
    if (node != nullptr && tag != 0 && node->curTag == tag && node->IsBusy()) {
        current = true;
        if (answeredNs != 0 && node->zone != 0) {
            noteZoneAnswered(node->zone, answeredNs);
        }
        takeLocked(node, out, close, release);
    }
    dotUnlock();
    return current;
}

bool Cvesk_tls_res::freeIfCurrent(Cvesk_tls_node* node, uint32_t tag)
{
    bool freed = false;
    dotLock();  // dotMtx: node states and tags
    if (node != nullptr && node->curTag == tag) {
        freed = releaseLocked(node) == 0;
    }
    dotUnlock();
    return freed;
}

int Cvesk_tls_res::selfChecking()
{
    std::vector<Cvesk_carried> reclaimed;  // rare: the DoT exchanges have a bound of their own
    dotLock();  // dotMtx: every state read and release of this walk, so a node returned meanwhile is not freed twice
    walkBusyLocked([&](Cvesk_tls_node* node) {
        if (node->GetAllocDuration() > 9) {
            reclaimed.emplace_back();
            takeLocked(node, &reclaimed.back(), true, true);
        }
        return true;
    });
    dotUnlock();
    for (const Cvesk_carried& c : reclaimed) {
        KovDebug("free a node in self-checking procedure.");
        cache_query_del(c.query.name, veskRouteKey(c.query, c.route));  // its repeats may be asked again at once
        failCarried(c);
        delete[] c.waiters;
    }
    return static_cast<int>(reclaimed.size());
}

void Cvesk_tls_res::getCounts(int* idle, int* busy)
{
    dotLock();  // dotMtx: node states
    *idle = GetIdleNum();
    *busy = GetBusyNum();
    dotUnlock();
}

// ---------------------------------------------------------------- TTL and failure lines

int veskChooseTTL(int rcode, uint32_t ttl)
{
    if (rcode == DNS_RCODE_SERVFAIL || rcode == DNS_RCODE_REFUSED) {
        return VESK_FAIL_TTL;
    }
    if (rcode != 0 || ttl <= 60) {
        return 60;
    }
    if (ttl <= 300) {
        return 300;
    }
    return 3600;
}

const char* veskFailText(int reason)
{
    switch (reason) {
    case DOT_FAIL_CONNECT:
        return "unreachable";
    case DOT_FAIL_TLS:
        return "TLS handshake failed";
    case DOT_FAIL_CERT:
        return "certificate refused";
    case DOT_FAIL_TIMEOUT:
        return "timed out";
    case DOT_FAIL_CLOSED:
        return "connection closed before the answer";
    case DOT_FAIL_BAD_ANSWER:
        return "answer did not match the question";
    default:
        return "failed";
    }
}

bool Cvesk_fail_throttle::note(const char* server, int reason, int64_t nowNs, uint32_t* held)
{
    *held = 0;
    bool due = false;
    mtx.Take();  // entries
    Entry* found = nullptr;
    Entry* oldest = &entries[0];
    for (Entry& e : entries) {
        if (!e.used) {
            if (oldest->used) {
                oldest = &e;
            }
            continue;
        }
        if (e.reason == reason && std::strncmp(e.server, server, DNS_SERVER_SIZE - 1) == 0) {
            found = &e;
            break;
        }
        if (oldest->used && e.lastNs < oldest->lastNs) {
            oldest = &e;
        }
    }
    if (found == nullptr) {
        found = oldest;  // a free entry, or the one logged longest ago
        found->used = true;
        KovCopyStr(found->server, server, DNS_SERVER_SIZE - 1);
        found->reason = reason;
        found->lastNs = nowNs;
        found->held = 0;
        due = true;
    } else if (nowNs - found->lastNs >= PeriodNs) {
        *held = found->held;
        found->held = 0;
        found->lastNs = nowNs;
        due = true;
    } else {
        ++found->held;
    }
    mtx.Give();
    return due;
}

void Cvesk_fail_throttle::reset()
{
    mtx.Take();  // entries
    for (Entry& e : entries) {
        e.used = false;
    }
    mtx.Give();
}

void Cvesk_fail_throttle::forget(const char* server)
{
    mtx.Take();  // entries
    for (Entry& e : entries) {
        if (e.used && std::strncmp(e.server, server, DNS_SERVER_SIZE - 1) == 0) {
            e.used = false;
        }
    }
    mtx.Give();
}

Cvesk_fail_throttle& veskFailThrottle()
{
    static Cvesk_fail_throttle throttle;  // plain data and a mutex: nothing to undo at exit
    return throttle;
}
