// DNS-over-TLS client: the per-client state, the callback threads that deliver results, and the client's
// operations. The network side is the engine (upstream_engine.h).
#include "dns_tls_client.h"

#include "../base/kov_str.h"
#include "../dns/dns_wire.h"
#include "upstream_engine.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <new>
#include <pthread.h>
#include <unistd.h>

void DotUnrefState(Cdot_client_state* st)
{
    if (st->refs.fetch_sub(1) == 1) {
        delete st;
    }
}

void* Cdot_engine::callbackMain(void* self)
{
    static std::atomic<int> started{0};
    char name[16];
    std::snprintf(name, sizeof name, "dotCallback%d", started.fetch_add(1) % 10);
    pthread_setname_np(pthread_self(), name);
    static_cast<Cdot_engine*>(self)->runCallbacks();
    return nullptr;
}

void Cdot_engine::runCallbacks()
{
    for (;;) {
        Cdot_client_state* st = nullptr;
        {
            std::unique_lock<std::mutex> lock(mtx);  // guards ready
            readyCv.wait(lock, [this] { return !ready.empty(); });
            st = ready.front();
            ready.pop_front();
        }
        serve(st);
    }
}

// Engine thread, before it waits again: the results it kept to deliver itself.
void Cdot_engine::runOwnCallbacks()
{
    std::vector<Cdot_client_state*>& v = serving;
    v.clear();
    v.swap(own);
    for (Cdot_client_state* st : v) {
        serve(st);
    }
}

// Delivers a scheduled client's pending results in order, then ends its schedule.
void Cdot_engine::serve(Cdot_client_state* st)
{
    for (;;) {
        Cdot_result* r = nullptr;
        {
            std::lock_guard<std::mutex> lock(mtx);  // guards pending and scheduled
            if (st->pending.empty()) {
                st->scheduled = false;
                break;
            }
            r = st->pending.front();
            st->pending.pop_front();
        }
        deliver(st, r);
        delete r;
    }
    DotUnrefState(st);  // the schedule's reference, which kept st alive over the results
}

// Hands one result to its client, unless the client has stopped. Callback thread.
void Cdot_engine::deliver(Cdot_client_state* st, const Cdot_result* r)
{
    // Held over the callback, so that stopCallbacks can wait for it to return.
    std::lock_guard<std::mutex> cbLock(st->cbMtx);
    if (st->dead.load()) {
        return;
    }
    Cdns_tls_client* owner = st->owner;
    st->recv.assign(r->raw.begin(), r->raw.end());
    if (st->recv.size() < static_cast<size_t>(DNS_RAW_SIZE)) {
        st->recv.resize(DNS_RAW_SIZE, 0);  // room for DnsChangeTransID on an 800-byte buffer
    }
    owner->m_recv = st->recv.data();
    owner->m_recvLen = static_cast<int>(r->raw.size());
    owner->m_tag = r->tag;
    owner->m_server = r->answeredBy;
    if (r->ok) {
        owner->recvDNSResult(r->rcode, r->question, r->addr, r->ttl);
    } else {
        owner->recvDNSFailure(r->reason, r->server, r->detail);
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
    stopCallbacks();
    auto* st = static_cast<Cdot_client_state*>(m_impl);
    if (st != nullptr) {
        DotUnrefState(st);
    }
}

void Cdns_tls_client::stopCallbacks()
{
    auto* st = static_cast<Cdot_client_state*>(m_impl);
    Cdot_engine* e = Cdot_engine::current();
    if (st == nullptr || e == nullptr) {
        return;  // no engine: no exchange has ever started, so no callback can come
    }
    {
        std::lock_guard<std::mutex> lock(e->mtx);  // orders dead with query()'s look at it
        st->dead.store(true);
    }
    // Waits for a callback of ours that is running; one that takes cbMtx after this sees dead.
    std::lock_guard<std::mutex> cbLock(st->cbMtx);
}

int Cdns_tls_client::query(const char* server, uint16_t port, uint16_t id, const char* name, uint16_t type,
                           uint32_t tag, uint8_t askFlags)
{
    if (server == nullptr || KovStrNLen(server, DNS_SERVER_SIZE) >= DNS_SERVER_SIZE) {
        return 4;
    }
    Cdot_candidates one;
    one.count = 1;
    KovCopyStr(one.server[0], server, DNS_SERVER_SIZE - 1);
    return query(one, port, id, name, type, tag, askFlags);
}

int Cdns_tls_client::query(const Cdot_candidates& servers, uint16_t port, uint16_t id, const char* name, uint16_t type,
                           uint32_t tag, uint8_t askFlags)
{
    auto* st = static_cast<Cdot_client_state*>(m_impl);
    if (st == nullptr) {
        return 5;
    }
    if (servers.count <= 0 || servers.count > DOT_MAX_CANDIDATES || name == nullptr) {
        return 4;
    }
    for (int i = 0; i < servers.count; ++i) {
        const char* text = servers.server[i];
        if (KovStrIsBlank(text) || KovStrNLen(text, DNS_SERVER_SIZE) >= DNS_SERVER_SIZE ||
            (servers.port[i] == 0 && port == 0) || servers.transport[i] > UPSTREAM_PLAIN ||
            KovStrNLen(servers.given[i], UPSTREAM_GIVEN_SIZE) >= UPSTREAM_GIVEN_SIZE) {
            return 4;
        }
        in6_addr any{};
        if (servers.transport[i] == UPSTREAM_PLAIN && inet_pton(AF_INET, text, &any) != 1 &&
            inet_pton(AF_INET6, text, &any) != 1) {
            return 4;  // a plain server's name would have to be looked up in clear
        }
    }
    uint8_t probe[DNS_QUESTION_MAX];
    if (DnsBuildQuestion(0, name, type, probe, sizeof probe, askFlags) < 0) {
        return 4;
    }
    Cdot_engine* e = Cdot_engine::get();
    if (e == nullptr) {
        return 5;
    }
    auto* ex = new (std::nothrow) Cdot_exchange;
    auto* r = new (std::nothrow) Cdot_result;
    if (ex == nullptr || r == nullptr) {
        delete ex;
        delete r;
        return 5;
    }
    ex->attempts.reserve(DOT_MAX_CANDIDATES);
    ex->result = r;
    ex->client = st;
    ex->count = servers.count;
    for (int i = 0; i < servers.count; ++i) {
        KovCopyStr(ex->servers[i], servers.server[i], DNS_SERVER_SIZE - 1);
        ex->ports[i] = servers.port[i] != 0 ? servers.port[i] : port;
        ex->transports[i] = servers.transport[i];
        KovCopyStr(ex->given[i], servers.given[i], UPSTREAM_GIVEN_SIZE - 1);
    }
    KovCopyStr(ex->lastServer, servers.server[0], DNS_SERVER_SIZE - 1);
    ex->port = port;
    ex->clientId = id;
    KovCopyStr(ex->name, name, DNS_NAME_SIZE - 1);
    ex->type = type;
    ex->tag = tag;
    ex->askFlags = askFlags;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(e->mtx);  // guards busy and incoming
        if (st->busy || st->dead) {
            delete ex->result;
            delete ex;
            return 2;
        }
        st->busy = true;
        st->refs.fetch_add(1);
        // Only the first of a batch wakes the engine: it takes the whole queue at once.
        wake = e->incoming.empty();
        e->incoming.push_back(ex);
    }
    if (wake) {
        uint64_t one = 1;
        (void)!write(e->wakeFd, &one, sizeof one);
    }
    return 0;
}

void Cdns_tls_client::recvDNSResult(int, const Cdns_rr_query&, const char*, uint32_t) {}

void Cdns_tls_client::recvDNSFailure(int, const char*, const char*) {}

void Cdns_tls_client::setExchangeTimeoutMs(int ms)
{
    g_dotTimeoutMs.store(ms > 0 ? ms : 1);
}

void Cdns_tls_client::setIdleCloseMs(int ms)
{
    g_dotIdleCloseMs.store(ms > 0 ? ms : 1);
    Cdot_engine* e = Cdot_engine::current();
    if (e != nullptr) {
        uint64_t one = 1;
        (void)!write(e->wakeFd, &one, sizeof one);  // the engine's poll may be waiting on the old value
    }
}

uint64_t Cdns_tls_client::handshakeCount()
{
    return g_dotHandshakes.load();
}

uint64_t Cdns_tls_client::resumedCount()
{
    return g_dotResumed.load();
}
