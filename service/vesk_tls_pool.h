// The DoT client pool: a fixed set of nodes, each carrying one upstream question at a time over its own client.
//
// Threads: nodes are allocated and reclaimed on the service task's thread; results and failures arrive on the
// DoT library's threads. dotMtx (dotLock/dotUnlock, shared with the server list) guards every allocation and
// release and each node's current exchange tag; it is never held across a database statement, a send or a log
// call. A node's transport and query are written by the task right after allocation, before the exchange starts,
// and read by the callbacks only under dotMtx while the tag still matches, so a reclaimed node's late result
// can neither read a new query's data nor be taken for its result. Repeats of a carried question wait on its
// node: the task adds them under dotMtx while the node is open, and the outcome's thread closes the node and
// copies them out in the same hold that takes the node's query, so none is added after its answer went.
//
// Stale answers: a client whose question no upstream answer will come for (every server failed, the exchange's
// bound passed, no node or no server) gets the lapsed answer the caches kept for it, with TTL VESK_STALE_TTL,
// instead of SERVFAIL: every such client goes through failClient. The pool's own thread, the late-answer
// watcher, gives the same stale answer to the clients of an exchange still without an answer after
// VESK_STALE_AFTER_MS; the exchange goes on, and its answer refreshes the caches for the next askers. The
// watcher reads a node only under dotMtx and only once its exchange has started (markStarted).
#pragma once

#include "platform/base/kov_resource.h"
#include "platform/base/kov_sync.h"
#include "platform/upstream/dns_tls_client.h"
#include "vesk_route.h"
#include "vesk_task.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

constexpr int VESK_DOT_NODES = 240;
constexpr uint16_t VESK_DOT_PORT = 853;
constexpr int VESK_MAX_WAITERS = 32;       // repeats of one question that wait for its answer; more get SERVFAIL
constexpr int VESK_STALE_TTL = 30;         // seconds, the TTL of every stale answer
constexpr int VESK_STALE_AFTER_MS = 1800;  // a client still without an upstream answer this long gets a stale one
constexpr int VESK_MAX_REFRESHING = 16;    // background refreshes of cached rows in flight at once
// Fairness, so that a flood of names nobody answers cannot hold the whole pool while other questions go without a
// node: at most VESK_ZONE_SHARE nodes that look unanswered carry names under one zone (the name's last two labels)
// at once, and at most VESK_SERVER_SHARE start at one server that has not answered within VESK_SILENT_MS. The
// zone's share is the smaller, so that one zone's flood never makes a server that answers the rest look silent.
// A node looks unanswered once it has waited past VESK_SILENT_MS, or past VESK_ZONE_GRACE_MS while no question of
// its zone has been answered since it started: a burst of one zone's names to a server that answers them is never
// held to the share, and a flood nobody answers takes about the share and what arrives within the grace.
constexpr int VESK_ZONE_SHARE = VESK_DOT_NODES / 4;
constexpr int VESK_SERVER_SHARE = VESK_DOT_NODES / 2;
constexpr int64_t VESK_SILENT_MS = 1000;
constexpr int64_t VESK_ZONE_GRACE_MS = 50;  // well past a near server's answer; short beside a flood's pace
constexpr int VESK_ZONE_SLOTS = 256;        // zones whose last answer is remembered (by hash; a clash forgets one)

// A client whose question some node already carries: it gets that exchange's outcome, with its own id and case.
struct Cvesk_waiter
{
    Cvesk_transport transport;
    Cdns_query query;
};

// What a node carried when its exchange ended: the first client and the clients that waited on it. The waiters
// are the node's own list, handed over when the exchange closes (the node makes a new one at its next repeat):
// whoever holds the carried delete[]s it.
struct Cvesk_carried
{
    Cvesk_transport transport;
    Cdns_query query;
    Cvesk_route route;
    int waiterCount = 0;
    Cvesk_waiter* waiters = nullptr;
    bool answered = false;  // the first client (and the waiters of that time) already had a stale answer
    bool refresh = false;   // a background refresh: the first client is nobody, the answer is for the caches
};

class Cvesk_tls_node;
class Cvesk_tls_res;
class Cvesk_udp_server;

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

    // Task thread, right after allocation and the copy of transport, query and route: starts the exchange, with
    // the DoT list, or with rule's servers when the route is a rule's (never the one for the other). VESK_OK
    // started; VESK_BLANK_NAME, VESK_NO_SERVER, VESK_SERVERS_FULL, VESK_START_REFUSED: the node is then returned at
    // once and, but for the first, the client gets SERVFAIL and the pending mark goes.
    int queryDoT(uint16_t id, const char* name, uint16_t type, const Cdb_rule_match* rule = nullptr);

    // The outcome of the exchange with this tag (a DoT library thread; tests call them directly). A tag that is
    // not the node's current exchange, or a node no longer busy, is dropped without trace. server: the one that
    // answered, for the log of a rule's answer.
    void onResult(uint32_t tag, int rcode, const char* addr, uint32_t ttl, const uint8_t* raw, int rawLen,
                  const char* server = "");
    void onFailure(uint32_t tag, int reason, const char* server, const char* detail);

    // The exchange now carried (written on the task thread under dotMtx; see the file note).
    uint32_t currentTag() const { return curTag; }
    // Task thread, after transport and query are written, as the exchange starts: from now on the late-answer
    // watcher may look at this node (queryDoT calls it; tests that drive a node by hand call it themselves).
    void markStarted();
    Cvesk_tls_client* getClient() const { return client; }

    Cvesk_transport transport;  // copy of the carried query's transport
    Cdns_query query;           // copy of the carried query
    Cvesk_route route;          // where it went

private:
    friend class Cvesk_tls_res;
    Cvesk_tls_res* getPool() const;
    // The answer to the carried query's client, when it came over UDP with a port: one address with ttl, or the
    // upstream bytes as received (then also cached raw). Return 0.
    // viaRule: the answer of a rule's server (counted apart).
    int sendDNSResult(const Cvesk_transport& t, const Cdns_query& q, const char* addr, uint32_t ttl, bool viaRule);
    int forwardDNSResult(const Cvesk_transport& t, const Cdns_query& q, const uint8_t* raw, int rawLen, bool viaRule);

    Cvesk_tls_client* client;         // owned, lives as long as the node
    uint32_t curTag = 0;              // exchange counter, advanced at each allocation; guarded by dotMtx
    Cvesk_waiter* waiters = nullptr;  // owned, VESK_MAX_WAITERS entries, made at the node's first repeat
    int waiterCount = 0;              // guarded by dotMtx
    bool open = false;                // guarded by dotMtx: repeats may still wait on the current exchange
    // Guarded by dotMtx, reset at each allocation:
    int64_t startNs = 0;         // real monotonic time the exchange started; 0 not yet (the watcher skips it)
    uint64_t zone = 0;           // the hash of the carried name's zone (set with startNs)
    uint64_t nameHash = 0;       // the hash of the carried name in any letter case (set with startNs; 0 not yet)
    uint64_t firstHash = 0;      // the hash of firstServer (set with it)
    size_t busyPos = 0;          // its place in the pool's busy list while busy
    bool staleTried = false;     // the watcher has looked for a stale answer for it
    bool answeredStale = false;  // its clients so far had a stale answer; later repeats get one at once
    bool refresh = false;        // a background refresh of a cached row
    char firstServer[DNS_SERVER_SIZE] = {};  // guarded by dotMtx: the server the current exchange starts at
};

class Cvesk_tls_res : public Ckov_resource
{
public:
    explicit Cvesk_tls_res(Ckov_obj* task);
    ~Cvesk_tls_res() override;  // stops and joins the late-answer watcher (the service never destroys its pool)

    // Task thread: an idle node made busy with a new exchange tag, or null when none is idle.
    Cvesk_tls_node* allocDoTNode();
    // Returns the node with this id to the pool. 0 done, 1 unknown or already idle.
    int freeDoTNode(uint32_t id);
    // Task thread, once a minute: returns every node busy for 10 seconds or more (read and release under one
    // hold of the lock, so no node is released twice). Returns the number returned.
    int selfChecking();

    // Task thread: for a background refresh of q's cached row on route, an idle node made busy, unless a node
    // carries the question already or VESK_MAX_REFRESHING refreshes are in flight; null then or when none is idle.
    Cvesk_tls_node* allocRefreshNode(const Cdns_query& q, const Cvesk_route& route = Cvesk_route());

    // Task thread: a repeat of a question that a node carries (same type and route, the name in any letter case)
    // waits for that node's outcome. VESK_OK it waits (or this very client, same peer and id, already does);
    // VESK_WAITERS_FULL VESK_MAX_WAITERS wait already (the client gets SERVFAIL); VESK_NOT_CARRIED no open exchange
    // carries it; VESK_ANSWER_STALE the carrier's clients had a stale answer already (unless join: it then waits all
    // the same).
    int addWaiter(const Cvesk_transport& t, const Cdns_query& q, const Cvesk_route& route = Cvesk_route(),
                  bool join = false);
    // Task thread: VESK_ZONE_SHARE busy nodes that look unanswered (see VESK_ZONE_GRACE_MS) carry names under q's
    // zone already.
    bool zoneFull(const Cdns_query& q);
    // Task thread, for a node just allocated: rotates servers so that the exchange starts at the first of them
    // that is under its share (or answered within VESK_SILENT_MS), and records it as the node's. false when every
    // server is over its share: nothing is to start.
    bool chooseStart(Cvesk_tls_node* node, Cdot_candidates* servers);

    // Under one hold of the lock: when node is busy with exchange tag, copies what it carries into *out. With
    // close also hands over its waiters (out->waiters, to be delete[]d), and no more may join; with release the
    // node also goes back; with answeredNs (real monotonic ns, not 0) the node's zone is noted answered then.
    // false when the exchange is no longer the node's.
    bool takeIfCurrent(Cvesk_tls_node* node, uint32_t tag, Cvesk_carried* out, bool close, bool release,
                       int64_t answeredNs = 0);
    // Returns the node when it is still busy with exchange tag. true when it did.
    bool freeIfCurrent(Cvesk_tls_node* node, uint32_t tag);

    // Idle and busy counts read under the lock (diagnostics, tests).
    void getCounts(int* idle, int* busy);

    // The listener every answer of the pool goes out through: set by the task in its OnCreate before the listener
    // starts, so before any exchange can end; null (answers go nowhere) until then. Any thread.
    void setListener(Cvesk_udp_server* server) { listener.store(server, std::memory_order_release); }
    Cvesk_udp_server* getListener() const { return listener.load(std::memory_order_acquire); }
    // A client whose question no upstream answer will come for (when it came from the listener with a port):
    // the stale answer kept for it, else SERVFAIL, each with its log line. Any thread.
    void failClient(const Cvesk_transport& t, const Cdns_query& q, const Cvesk_route& route = Cvesk_route());
    // failClient for the first client (unless it was answered already) and every waiter of an exchange that
    // ended without an answer. Any thread.
    void failCarried(const Cvesk_carried& c);
    // The stale answer kept for q, sent to the client with its log line. false when there is none (stale
    // answers are off, the row is gone, a CD question, or the client cannot be answered). Any thread.
    bool answerStale(const Cvesk_transport& t, const Cdns_query& q, const Cvesk_route& route = Cvesk_route());

    // The watcher's pass at real monotonic time nowNs: the clients of every started exchange older than
    // VESK_STALE_AFTER_MS with a stale answer kept get it (once per exchange). Returns the nanoseconds until the
    // next exchange comes due, or -1 when none is waiting. The watcher's thread; tests call it too.
    int64_t answerLateClients(int64_t nowNs);
    // Tells a sleeping watcher that an exchange started (markStarted). Not under dotMtx.
    void wakeWatcher();

private:
    // Under dotMtx: the busy, open node that carries q's question on route, or null.
    Cvesk_tls_node* findCarrier(const Cdns_query& q, const Cvesk_route& route);
    // Under dotMtx: fn(node) for every node busy when the walk starts, until fn returns false.
    template <typename Fn> void walkBusyLocked(Fn fn);
    // Under dotMtx: an idle node made busy with a new exchange tag and its state reset, or null.
    Cvesk_tls_node* allocLocked();
    // Under dotMtx: a busy node back to the pool and off the busy list. 0 done, 1 it was not busy.
    int releaseLocked(Cvesk_tls_node* node);
    void watchLoop();
    // Under dotMtx, for a busy node: see takeIfCurrent.
    void takeLocked(Cvesk_tls_node* node, Cvesk_carried* out, bool close, bool release);

    // Under dotMtx: the last time (real monotonic ns) a question of a zone was answered, by the zone's hash.
    void noteZoneAnswered(uint64_t zone, int64_t nowNs);
    int64_t zoneAnsweredNs(uint64_t zone) const;

    std::atomic<Cvesk_udp_server*> listener{nullptr};  // not owned
    // Guarded by dotMtx: the busy nodes in no order, so that the walks of every new question (its carrier, its
    // zone's share, its server's share) visit only those.
    std::vector<Cvesk_tls_node*> busyNodes;
    struct Czone_answered
    {
        uint64_t zone;
        int64_t atNs;
    };
    Czone_answered zoneAnswered[VESK_ZONE_SLOTS] = {};  // guarded by dotMtx

    std::mutex watchMtx;  // guards watchStop and watchWake
    std::condition_variable watchCv;
    bool watchStop = false;
    bool watchWake = false;
    std::atomic<bool> watchIdle{false};  // the watcher may sleep until woken: nothing was waiting at its last pass
    std::thread watcher;
};

// TTL stored and sent for a parsed result: VESK_FAIL_TTL for SERVFAIL or REFUSED, 60 for another non-zero rcode
// or up to 60 s, 300 up to 300 s, else 3600.
int veskChooseTTL(int rcode, uint32_t ttl);

// Seconds a parsed upstream SERVFAIL or REFUSED is kept: a server that failed may answer again soon (the raw
// cache keeps such answers as briefly, see CACHE_DOT_FORWARD_FAIL_SECONDS).
constexpr int VESK_FAIL_TTL = 5;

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
