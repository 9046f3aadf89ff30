// The DoT client pool: a fixed set of nodes, each carrying one upstream question at a time over its own client.
//
// Threads: nodes are allocated and reclaimed on the service task's thread; results and failures arrive on the
// DoT library's threads. dotMtx (dotLock/dotUnlock, shared with the server list) guards every allocation and
// release and each node's current exchange tag; it is never held across a database statement, a send or a log
// call. A node's transport and query are written by the task right after allocation, before the exchange starts,
// and read by the callbacks only under dotMtx while the tag still matches, so a reclaimed node's late result
// can neither read a new query's data nor be taken for its result.
#pragma once

#include "platform/base/kov_resource.h"
#include "platform/base/kov_sync.h"
#include "platform/dns/dns_tls_client.h"
#include "vesk_task.h"

#include <cstdint>

constexpr int VESK_DOT_NODES = 240;
constexpr uint16_t VESK_DOT_PORT = 853;

class Cvesk_tls_node;
class Cvesk_tls_res;

class Cvesk_tls_client : public Cdns_tls_client
{
public:
    explicit Cvesk_tls_client(Cvesk_tls_node* node);

protected:
    // On a DoT library thread; hand the outcome to the node with the tag of the exchange it belongs to.
    void recvDNSResult(int rcode, const Cdns_rr_query& question, const char* addr, uint32_t ttl) override;
    void recvDNSFailure(int reason, const char* server, const char* detail) override;
};

class Cvesk_tls_node : public Ckov_res_node
{
public:
    explicit Cvesk_tls_node(Cvesk_tls_res* pool);
    ~Cvesk_tls_node() override;  // the service never destroys its nodes; tests do, with no exchange running

    // Task thread, right after allocation and the copy of transport and query: starts the exchange. 4 blank name
    // (node returned), 5 no DoT server (node returned), 0 otherwise (also when the client refused to start it:
    // the node is then returned at once).
    int queryDoT(uint16_t id, const char* name, uint16_t type);

    // The outcome of the exchange with this tag (a DoT library thread; tests call them directly). A tag that is
    // not the node's current exchange, or a node no longer busy, is dropped without trace.
    void onResult(uint32_t tag, int rcode, const char* addr, uint32_t ttl, const uint8_t* raw, int rawLen);
    void onFailure(uint32_t tag, int reason, const char* server, const char* detail);

    // The exchange now carried (written on the task thread under dotMtx; see the file note).
    uint32_t currentTag() const { return curTag; }
    Cvesk_tls_client* getClient() const { return client; }

    Cvesk_transport transport;  // copy of the carried query's transport
    Cdns_query query;           // copy of the carried query

private:
    friend class Cvesk_tls_res;
    Cvesk_tls_res* getPool() const;
    // The answer to the carried query's client, when it came over UDP with a port: one address with ttl, or the
    // upstream bytes as received (then also cached raw). Return 0.
    int sendDNSResult(const Cvesk_transport& t, const Cdns_query& q, const char* addr, uint32_t ttl);
    int forwardDNSResult(const Cvesk_transport& t, const Cdns_query& q, const uint8_t* raw, int rawLen);

    Cvesk_tls_client* client;  // owned, lives as long as the node
    uint32_t curTag = 0;       // exchange counter, advanced at each allocation; guarded by dotMtx
};

class Cvesk_tls_res : public Ckov_resource
{
public:
    explicit Cvesk_tls_res(Ckov_obj* task);

    // Task thread: an idle node made busy with a new exchange tag, or null when none is idle.
    Cvesk_tls_node* allocDoTNode();
    // Returns the node with this id to the pool. 0 done, 1 unknown or already idle.
    int freeDoTNode(uint32_t id);
    // Task thread, once a minute: returns every node busy for 10 seconds or more (read and release under one
    // hold of the lock, so no node is released twice). Returns the number returned.
    int selfChecking();

    // Under one hold of the lock: when node is busy with exchange tag, copies what it carries into *t and *q
    // (and with release also returns the node). false when the exchange is no longer the node's.
    bool takeIfCurrent(Cvesk_tls_node* node, uint32_t tag, Cvesk_transport* t, Cdns_query* q, bool release);
    // Returns the node when it is still busy with exchange tag. true when it did.
    bool freeIfCurrent(Cvesk_tls_node* node, uint32_t tag);

    // Idle and busy counts read under the lock (diagnostics, tests).
    void getCounts(int* idle, int* busy);
};

// TTL stored and sent for a parsed result: 60 for a non-zero rcode or up to 60 s, 300 up to 300 s, else 3600.
int veskChooseTTL(int rcode, uint32_t ttl);

// Holds back repeats of one DoT failure so the log says why a server is not answering without a line per query:
// the first failure of a (server, reason) is logged, then at most one line a minute with the number held back.
class Cvesk_fail_throttle
{
public:
    // true when a line is due now; *held is then the number of the same failures not logged since the last line.
    bool note(const char* server, int reason, int64_t nowNs, uint32_t* held);
    void reset();
    // Drops the entries of one server (it answers again).
    void forget(const char* server);

    static constexpr int64_t PeriodNs = 60LL * 1000000000LL;

private:
    struct Entry
    {
        char server[DNS_SERVER_SIZE];
        int reason;
        int64_t lastNs;
        uint32_t held;
        bool used;
    };
    static constexpr int Entries = 32;
    Ckov_mutex mtx;  // guards entries
    Entry entries[Entries] = {};
};

// The one throttle of the DoT failure lines.
Cvesk_fail_throttle& veskFailThrottle();
// The DoT library's health listener: a server's failure, logged through the throttle ("is not answering" with
// the reason), or its first answer after failures ("answers again"). Any thread.
void veskDotHealthChanged(const char* server, bool answering, int reason, const char* detail);
// The log text of an Edot_failure reason.
const char* veskFailText(int reason);
