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
#include "vesk_stats.h"
#include "vesk_udp_server.h"

#include <cstring>
#include <new>

// ---------------------------------------------------------------- client

Cvesk_tls_client::Cvesk_tls_client(Cvesk_tls_node* node) : Cdns_tls_client(node) {}

void Cvesk_tls_client::recvDNSResult(int rcode, const Cdns_rr_query& question, const char* addr, uint32_t ttl)
{
    Cdns_tls_client::recvDNSResult(rcode, question, addr, ttl);
    // The question that came back is the one asked (the library discards any other); the node's own copy of the
    // query is used for the cache keys, so the keys are the client's text whatever case the server echoed.
    static_cast<Cvesk_tls_node*>(parent())->onResult(getTag(), rcode, addr, ttl, getRecvBuf(), getRecvLen());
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
        outputLog("no DoT server is configured: queries that need one get no answer.");
    }
}

int Cvesk_tls_node::queryDoT(uint16_t id, const char* name, uint16_t type)
{
    Cvesk_tls_res* pool = getPool();
    if (KovStrIsBlank(name)) {
        pool->freeDoTNode(GetId());
        return 4;
    }
    char server[DNS_SERVER_SIZE] = {};
    if (cache_dot_get(server) != 0) {
        KovDebug("cannot find DoT server.");
        logNoServer();
        veskCount(veskStats.dropped);
        pool->freeDoTNode(GetId());
        return 5;
    }
    KovDebug("prepare to query DoT server '%s'", server);
    // The whole 16-bit type goes upstream (a CAA question must not be asked as A); curTag labels this exchange.
    if (client == nullptr || client->query(server, VESK_DOT_PORT, id, name, type, curTag) != 0) {
        pool->freeDoTNode(GetId());
        veskCount(veskStats.dropped);
    }
    return 0;
}

void Cvesk_tls_node::onResult(uint32_t tag, int rcode, const char* addr, uint32_t ttl, const uint8_t* raw, int rawLen)
{
    Cvesk_transport t;
    Cdns_query q;
    if (!getPool()->takeIfCurrent(this, tag, &t, &q, false)) {
        return;  // a reclaimed node's late result: nothing cached, logged, sent or freed
    }
    cache_query_del(q.name, q.type);
    if (KovStrIsBlank(addr)) {
        forwardDNSResult(t, q, raw, rawLen);  // no single address: on raw, whole, and cached raw
    } else {
        outputLog("[%04x] DoT result: '%s'", q.transId, addr);
        veskCount(veskStats.upstream);
        int chosen = veskChooseTTL(rcode, ttl);
        cache_dot_result_set(q.name, q.type, rcode, addr, chosen);
        sendDNSResult(t, q, addr, static_cast<uint32_t>(chosen));
    }
    getPool()->freeIfCurrent(this, tag);
}

int Cvesk_tls_node::sendDNSResult(const Cvesk_transport& t, const Cdns_query& q, const char* addr, uint32_t ttl)
{
    if (t.proto == 1 && t.peer.getPort() != 0 && dnsUDPServer != nullptr) {
        dnsUDPServer->sendDNSResult(t.peer, q, addr, ttl);
    }
    return 0;
}

int Cvesk_tls_node::forwardDNSResult(const Cvesk_transport& t, const Cdns_query& q, const uint8_t* raw, int rawLen)
{
    if (t.proto != 1 || t.peer.getPort() == 0 || raw == nullptr || rawLen <= 0 || rawLen > 65535) {
        return 0;  // not a UDP client: neither sent nor cached
    }
    outputLog("[%04x] forward DNS result.", q.transId);
    veskCount(veskStats.upstream);
    // Stored before it is sent, so a repeat the client sends as soon as it has the answer finds it cached
    // instead of going upstream again. 800 bytes or more: refused, the client has it anyway.
    cache_dot_forward_set(q.name, q.type, raw, rawLen);
    if (dnsUDPServer != nullptr) {
        dnsUDPServer->fowardDNSResult(t.peer, q, raw, static_cast<uint16_t>(rawLen));
    }
    return 0;
}

void Cvesk_tls_node::onFailure(uint32_t tag, int /*reason*/, const char* /*server*/, const char* /*detail*/)
{
    Cvesk_transport t;
    Cdns_query q;
    // No answer will come: the node goes back at once, so an outage cannot hold all nodes until the self-check.
    // The pending mark goes too: it only exists to hold repeats back while an answer is on its way, and the
    // client's next repeat may then try the next server at once instead of being dropped for up to 6 seconds.
    if (getPool()->takeIfCurrent(this, tag, &t, &q, true)) {
        cache_query_del(q.name, q.type);
        veskCount(veskStats.dropped);
    }
    // Why the server failed is said by veskDotHealthChanged, per server rather than per question.
}

void veskDotHealthChanged(const char* server, bool answering, int reason, const char* detail)
{
    if (answering) {
        // The next failure is a new story: said at once.
        veskFailThrottle().forget(server);
        outputLog("DoT server '%s' answers again.", server);
        return;
    }
    uint32_t held = 0;
    if (!veskFailThrottle().note(server, reason, KovMonoNowNs(), &held)) {
        return;
    }
    const char* why = detail != nullptr && detail[0] != 0 ? detail : "-";
    if (held > 0) {
        outputLog("DoT server '%s' is not answering: %s (%s); %u more like this since the last line.", server,
                  veskFailText(reason), why, held);
    } else {
        outputLog("DoT server '%s' is not answering: %s (%s).", server, veskFailText(reason), why);
    }
}

// ---------------------------------------------------------------- pool

Cvesk_tls_res::Cvesk_tls_res(Ckov_obj* task) : Ckov_resource(VESK_DOT_NODES, task)
{
    Cdns_tls_client::setHealthListener(&veskDotHealthChanged);
    for (int i = 0; i < GetMaxNum(); ++i) {
        Cvesk_tls_node* node = new (std::nothrow) Cvesk_tls_node(this);
        if (node != nullptr && Add(node) != 0) {
            delete node;
        }
    }
}

Cvesk_tls_node* Cvesk_tls_res::allocDoTNode()
{
    dotLock();  // dotMtx: node states and tags
    Cvesk_tls_node* node = static_cast<Cvesk_tls_node*>(AllocNode());
    if (node != nullptr) {
        ++node->curTag;
        if (node->curTag == 0) {
            node->curTag = 1;  // 0 is never an exchange
        }
    }
    dotUnlock();
    return node;
}

int Cvesk_tls_res::freeDoTNode(uint32_t id)
{
    dotLock();  // dotMtx: node states
    int rc = FreeById(id);
    dotUnlock();
    return rc;
}

bool Cvesk_tls_res::takeIfCurrent(Cvesk_tls_node* node, uint32_t tag, Cvesk_transport* t, Cdns_query* q, bool release)
{
    bool current = false;
    dotLock();  // dotMtx: node states and tags; the node's data is stable while its tag is current
    if (node != nullptr && tag != 0 && node->curTag == tag && GetStateById(node->GetId()) == 1) {
        current = true;
        *t = node->transport;
        *q = node->query;
        if (release) {
            FreeById(node->GetId());
        }
    }
    dotUnlock();
    return current;
}

bool Cvesk_tls_res::freeIfCurrent(Cvesk_tls_node* node, uint32_t tag)
{
    bool freed = false;
    dotLock();  // dotMtx: node states and tags
    if (node != nullptr && node->curTag == tag) {
        freed = FreeById(node->GetId()) == 0;
    }
    dotUnlock();
    return freed;
}

int Cvesk_tls_res::selfChecking()
{
    int freed = 0;
    dotLock();  // dotMtx: every state read and release of this walk, so a node returned meanwhile is not freed twice
    int real = GetRealNum();
    int busy = GetBusyNum();
    if (real > 0 && busy > 0) {
        int seen = 0;
        for (int i = 0; i < real && seen < busy; ++i) {
            if (GetStateByIndex(i) != 1) {
                continue;
            }
            ++seen;
            Ckov_res_node* node = GetByIndex(i);
            if (node->GetAllocDuration() > 9 && FreeById(node->GetId()) == 0) {
                ++freed;
            }
        }
    }
    dotUnlock();
    for (int i = 0; i < freed; ++i) {
        KovDebug("free a node in self-checking procedure.");
    }
    return freed;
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
