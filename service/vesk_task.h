// The service task: looks up every DNS query on its one thread, hands a miss to the DoT pool, and runs the
// periodic clean-ups.
//
// Threads: recvDNSQuery runs on the listener's receiving thread and touches only the data-to-message pool;
// everything else here runs on the task's thread, one message at a time, so lookups and the timer procedures never
// overlap. The second half of a miss (caching the upstream answer and sending it) runs on the DoT library's
// callback threads, in vesk_tls_pool.cpp; docs/ARCHITECTURE.md draws the whole road.
#pragma once

#include "platform/base/kov_msg_pool.h"
#include "platform/base/kov_net.h"
#include "platform/dns/dns_types.h"

#include <atomic>
#include <cstdint>

class Cvesk_tls_res;
class Cvesk_udp_server;
struct Cdb_rule_match;
struct Cvesk_route;

constexpr uint32_t VESK_MSG_DNS_QUERY = 10001;
constexpr uint32_t VESK_TASK_NUMBER = 1;
constexpr uint16_t VESK_DNS_PORT = 53;
constexpr uint32_t VESK_LOCAL_TTL = 300;  // seconds: the TTL of every answer the service makes up itself

// Where a query came in. Only a query from the listener has a client the answer can go back to.
enum Evesk_from : uint8_t
{
    VESK_FROM_NONE = 0,      // made by the service itself or a test: answers go nowhere
    VESK_FROM_LISTENER = 1,  // the DNS listener, over UDP or TCP (linkId tells which)
};

// What the task's and the DoT pool's procedures return (each function's comment says which it gives).
enum Evesk_rc : int
{
    VESK_OK = 0,             // answered, handed on, or waiting for an answer on its way
    VESK_HANDLED = 1,        // fsmNotFound: a message of ours
    VESK_START_REFUSED = 2,  // the DoT client would not start the exchange
    VESK_WAITERS_FULL = 2,   // VESK_MAX_WAITERS already wait on the question
    VESK_BAD_MESSAGE = 4,    // shorter than its kind of message
    VESK_BLANK_NAME = 4,     // a question without a name
    VESK_NO_SERVER = 5,      // no DoT server is configured
    VESK_NO_NODE = 7,        // no idle DoT node
    VESK_UNHANDLED = 7,      // fsmNotFound: a message nobody handles
    VESK_NOT_CARRIED = 8,    // no open exchange carries the question
    VESK_PENDING = 11,       // the same question is on its way, or the name is blank: nothing more goes upstream
    VESK_ANSWER_STALE = 12,  // the carrier of the question had its clients answered stale: so is this one
    VESK_ZONE_FULL = 13,     // the fair share of nodes carries names under the question's zone already
    VESK_SERVERS_FULL = 14,  // every server is silent with its fair share of nodes waiting on it
    VESK_TO_DOT = 20,        // nothing local or cached answered: the query went to queryDoT
};

// Where a query came from and where its answer goes.
struct Cvesk_transport
{
    uint8_t from;  // Evesk_from
    Ckov_uaddr peer;
    uint32_t linkId;    // 0 for UDP, else the TCP connection (as the query's own linkId, which the sends read)
    int64_t arrivedNs;  // when the listener took it (veskQueryNowNs), 0 when the queries are not recorded

    void init();
};

// One query on its way from the listener to the task (message id 10001), copied by value.
struct Cvesk_dns_query_msg : Cmsg
{
    Cvesk_transport transport;
    Cdns_query query;

    void init();
};

// The type under which a query is cached and marked pending: its record type, with DO and CD above the 16 bits,
// so that an answer with signatures never reaches a client that did not ask for them, nor one without a client
// that did. A plain question's key is its type.
int veskQueryKey(const Cdns_query& query);

class Cvesk_task : public Ckov_task
{
public:
    // port: the DNS port the listener binds in OnCreate (53; tests give 0 for any free port).
    explicit Cvesk_task(Ckov_task_mgr* manager, uint16_t port = VESK_DNS_PORT);

    // Listener thread: pools one query for the task. Returns VESK_OK.
    int recvDNSQuery(uint8_t from, const Ckov_uaddr& peer, uint32_t linkId, const Cdns_query& query);

    // Task thread: answers localhost and the names below invalid itself, then from the local hosts, the parsed cache
    // (plain questions only: no DO, no CD) or the raw cache (not for CD) (VESK_OK), else hands the query to queryDoT
    // (VESK_TO_DOT), with the rule the name falls under if any; VESK_BAD_MESSAGE.
    int procDNSQueryMsg(const Cmsg* msg);
    // Task thread: VESK_OK a DoT node took the query (or a cache had the answer by now), VESK_PENDING the same
    // question is pending (the client waits for its answer, or gets SERVFAIL when VESK_MAX_WAITERS wait already)
    // or the name is blank, VESK_NO_NODE no idle node, VESK_ZONE_FULL the zone's fair share of nodes is taken
    // (the client gets SERVFAIL).
    // With rule, the question goes to the rule's servers instead of the DoT list (its caches and marks apart).
    int queryDoT(const Cvesk_transport& transport, const Cdns_query& query, const Cdb_rule_match* rule = nullptr);
    // Task thread: a lapsed timer; an id that is neither of ours is ignored. Returns VESK_OK.
    int procSysTimeoutMsg(const Cmsg* msg);

    // VESK_HANDLED (a DNS query or a timer), VESK_UNHANDLED a message nobody handles.
    int fsmNotFound(Cmsg* msg) override;
    void Print() override;

    Cvesk_tls_res* getDotRes() const { return dotRes; }
    // The listener made in OnCreate, which every answer of this service goes out through; null before OnCreate
    // or when it could not be made. Any thread.
    Cvesk_udp_server* getListener() const { return listener.load(std::memory_order_acquire); }
    uint32_t getOneMinuteTimer() const { return oneMinuteTimer; }
    uint32_t getTwoSecondsTimer() const { return twoSecondsTimer; }

protected:
    int OnCreate() override;
    void signalProc() override;

private:
    // Two-second rounds after the last write before they rest (four cover the 4 s of a pending mark).
    static constexpr int QuietCleanRounds = 4;

    void init();
    void startOneMinuteTimer();
    void start2SecondsTimer();
    void oneMinuteProc();
    // The 2 s round; minuteRound: run by the one-minute round while the 2 s rounds rest.
    void twoSecondsProc(bool minuteRound);
    // Deletes the lapsed rows of the pending marks and the answer caches, trims both caches to their bounds and
    // gives back the pages that freed.
    void cleanCaches();
    // Sign-in mode's clock, the own sign of a sign-in network, and the probe of the DoT list while it is on.
    void signinProc();
    // Answers a name whose answer is fixed (localhost, below invalid, below the forwarded check domain), noting a
    // check question. true when it did.
    bool answerSpecialName(const Cvesk_transport& transport, const Cdns_query& query);
    // Answers from the parsed or the raw cache of the question's route. true when it did.
    bool answerFromCaches(const Cvesk_transport& transport, const Cdns_query& query, const Cvesk_route& route);
    // A cached row due for refreshing (see cache_refresh_due) asked upstream again on the question's route, its
    // answer only for the caches; nothing when its question is on its way already, VESK_MAX_REFRESHING are out,
    // or no node is idle.
    void refreshInBackground(const Cdns_query& query, const Cvesk_route& route);

    Cvesk_tls_res* dotRes = nullptr;        // owned; all nodes and clients built here, never freed
    Ckov_data2msg_pool* msgPool = nullptr;  // owned; the hand-over point from other threads
    uint32_t oneMinuteTimer = 0;            // 0: not created
    uint32_t twoSecondsTimer = 0;           // 0: not created
    int bindRetryTicks = 0;                 // two-second ticks since the last retry of a failed bind (task thread)
    int64_t cleanedChanges = -1;            // the in-memory database's rows changed when the last clean-up ended
    int quietCleanRounds = 0;               // two-second rounds in a row that found nothing written since the last
    bool twoSecondsResting =
        false;  // the 2 s timer is not armed: a question arms it, or a write the minute round finds
    uint16_t dnsPort;
    std::atomic<Cvesk_udp_server*> listener{nullptr};  // owned, never freed: its thread runs until the process ends
};
