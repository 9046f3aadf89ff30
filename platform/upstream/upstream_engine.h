// Inner working of the DNS-over-TLS client, shared by dns_tls_client.cpp (clients and callback threads),
// upstream_engine.cpp (the engine thread's loop, servers, pipelining, deadlines), upstream_exchange.cpp (which
// server an exchange asks, and how its attempts end), upstream_health.cpp (server health and back-off),
// upstream_resolve.cpp (server names), upstream_conn.cpp (one TLS connection) and upstream_plain.cpp (plain DNS
// over UDP and TCP). upstream_transport.h says what a transport does; the rest is the same for every server.
//
// Threads: query() runs on the caller's thread and only queues the exchange. One engine thread owns every
// socket, TLS connection and exchange (non-blocking sockets, poll, per-exchange deadlines) and pipelines the
// questions of all clients over the connections it keeps per server. Finished exchanges become results that a
// few callback threads hand to the clients' recvDNSResult / recvDNSFailure, so a slow callback never stalls the
// network; when nothing else is in flight the engine thread delivers a result itself. A resolver thread turns
// server names into addresses. Lock order: a client's cbMtx before the engine's mtx; healthMtx is taken alone;
// no lock is held while a callback or the health listener runs except that client's cbMtx.
//
// A call on the engine thread may end exchanges and attempts other than its own: the end of a lookup of a
// server's name fails or moves on the questions waiting for that name, and a connection read on the way may
// answer any question on it. So nothing the engine thread ends is freed before the end of its turn (bury, reap),
// and a loop over exchanges or attempts it collected first skips those marked gone meanwhile.
#pragma once

#include "../base/kov_time.h"
#include "dns_tls_client.h"
#include "upstream_transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

constexpr int kDotDetailSize = 128;  // failure detail text, with the NUL

extern std::atomic<int> g_dotTimeoutMs;    // exchange bound, milliseconds
extern std::atomic<int> g_dotIdleCloseMs;  // a kept connection idle this long is closed, milliseconds
extern std::atomic<uint64_t> g_dotHandshakes;
extern std::atomic<uint64_t> g_dotResumed;
extern std::atomic<uint64_t> g_upTruncated;
extern std::atomic<Fdot_health_listener> g_dotListener;

// CLOCK_BOOTTIME nanoseconds (it also counts the time the system slept), and the clock the engine reads it from.
int64_t DotBootNs();
extern std::atomic<int64_t (*)()> g_dotSuspendClock;
// Copies text into a detail buffer of kDotDetailSize bytes.
void DotSetDetail(char* detail, const char* text);

struct Cdot_result;

// What a client shares with the engine (Cdns_tls_client::m_impl). Freed when the client, every exchange and
// the schedule of its results are gone.
struct Cdot_client_state
{
    Cdns_tls_client* owner = nullptr;
    std::atomic<int> refs{1};
    std::mutex cbMtx;           // held while a callback of this client runs; guards recv and the owner's m_recv,
                                // m_recvLen and m_tag
    std::vector<uint8_t> recv;  // the answer handed to the running callback
    // Guarded by the engine's mtx:
    bool busy = false;                 // an exchange is under way
    std::atomic<bool> dead{false};     // stopped: no more callbacks (set under mtx, read under cbMtx too)
    bool scheduled = false;            // in the engine's ready queue or being served by a callback thread
    std::deque<Cdot_result*> pending;  // results not yet handed over, oldest first
};

// Drops one reference; the last one frees the state.
void DotUnrefState(Cdot_client_state* st);

struct Cdot_server;
struct Cdot_conn;

enum Eex_where : int
{
    EX_QUEUED = 0,   // not yet seen by the engine thread
    EX_RESOLVE = 1,  // waiting for the server's name to resolve
    EX_CONN = 2,     // on a connection
};

struct Cdot_exchange;

// One server's part in an exchange: the question on one connection (or waiting for the server's name).
struct Cdot_attempt
{
    Cdot_exchange* ex = nullptr;
    Cdot_server* srv = nullptr;
    uint16_t upId = 0;
    int where = EX_QUEUED;
    Cdot_conn* conn = nullptr;
    int64_t started = 0;         // when this server was asked
    int64_t hedgeAt = 0;         // past this the next server is asked too; 0 once it has been
    bool late = false;           // silent past its limit
    bool probe = false;          // the question that tests the server after its back-off
    bool forceNew = false;       // a retry: the next attach opens a fresh connection
    bool retried = false;        // already moved once to a fresh connection
    bool discarded = false;      // plain UDP: a datagram with our id did not match our question
    bool onEstablished = false;  // attached to a connection that had already shaken hands
    bool gone = false;           // ended in this turn: freed when the turn ends
    bool overTcp = false;        // plain: a truncated answer came over UDP, the question goes again over TCP
};

// One exchange; owned by the engine thread from the queue onwards.
struct Cdot_exchange
{
    Cdot_client_state* client = nullptr;  // one reference held until the client has its result; null for lookups
    Cdot_server* lookupFor = nullptr;     // a lookup of this server's name, asked of a server given by address
    bool delivered = false;               // the client has its result (kept while a probe is still out)
    Cdot_result* result = nullptr;        // made with the exchange, so that its end never needs memory
    char servers[DOT_MAX_CANDIDATES][DNS_SERVER_SIZE] = {};  // the candidates, in the order to try them
    uint16_t ports[DOT_MAX_CANDIDATES] = {};                 // each one's port (the query's when it had none)
    uint8_t transports[DOT_MAX_CANDIDATES] = {};             // Eupstream_transport
    char given[DOT_MAX_CANDIDATES][UPSTREAM_GIVEN_SIZE] = {};
    int count = 0;
    Cdot_server* srv[DOT_MAX_CANDIDATES] = {};  // the same as the engine's servers
    bool tried[DOT_MAX_CANDIDATES] = {};
    int made = 0;  // attempts started
    uint16_t port = 0;
    uint16_t clientId = 0;
    char name[DNS_NAME_SIZE] = {};
    uint16_t type = 0;
    uint8_t askFlags = 0;  // DNS_ASK_ flags of the question
    uint32_t tag = 0;
    int64_t deadline = 0;
    std::vector<Cdot_attempt*> attempts;  // under way
    int lastReason = DOT_FAIL_CONNECT;    // of the last attempt that failed
    char lastServer[DNS_SERVER_SIZE] = {};
    char lastDetail[kDotDetailSize] = {};
    bool gone = false;  // ended in this turn: freed when the turn ends
};

// What a callback thread hands to a client.
struct Cdot_result
{
    Cdot_client_state* client = nullptr;  // kept alive by the client's schedule
    uint32_t tag = 0;
    bool ok = false;
    int rcode = 0;
    Cdns_rr_query question{};
    char addr[DNS_ADDR_SIZE] = {};
    uint32_t ttl = 0;
    std::vector<uint8_t> raw;
    int reason = 0;
    char server[DNS_SERVER_SIZE] = {};
    char answeredBy[UPSTREAM_GIVEN_SIZE] = {};  // the given text, else the text, of the server that answered
    char detail[kDotDetailSize] = {};
};

enum Econn_kind : int
{
    CONN_TLS = 0,
    CONN_UDP = 1,  // plain, one question
    CONN_TCP = 2,  // plain, one question asked again after a truncated answer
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
    int kind = CONN_TLS;  // Econn_kind
    int fd = -1;
    SSL* ssl = nullptr;
    int state = CONN_CONNECTING;
    bool hsWantWrite = false;
    bool writeBlocked = false;
    bool noReuse = false;    // a question on it went unanswered: close it once nothing is outstanding
    bool dirty = false;      // in the engine's dirty list: questions queued in this round wait to be written
    bool parsing = false;    // its answers are being read: nothing may read more into it meanwhile
    uint64_t quietTurn = 0;  // the engine's turn whose poll found nothing on it
    int64_t deadline = 0;    // connect and handshake bound
    int64_t idleSince = 0;
    uint64_t answers = 0;  // answers matched to exchanges
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    int64_t opened = 0;    // when the connect began
    int64_t resendAt = 0;  // UDP: the question goes again then, 0 never
    int resends = 0;       // UDP: times it went again
    std::vector<Cdot_attempt*> outstanding;
    // Ids of questions given up on it unanswered (cancelled, timed out), newest last: their late answers are no
    // sign of a broken connection. Bounded by kAbandonedIds.
    std::vector<uint16_t> abandoned;
};

struct Cdot_server
{
    char text[DNS_SERVER_SIZE] = {};  // as the client gave it
    char host[DNS_SERVER_SIZE] = {};
    uint16_t port = 0;
    uint8_t transport = UPSTREAM_TLS;      // Eupstream_transport
    Cupstream_transport* tr = nullptr;     // the engine's transport for it
    char given[UPSTREAM_GIVEN_SIZE] = {};  // the caller's text, part of who the server is
    bool isIp = false;                     // the text is an address: the certificate must be for it
    bool fixedAddr = false;                // address#name: no name to look up
    bool unusable = false;                 // address#name with no address or no name
    bool lookingUp = false;                // not in the hosts file: being asked of a server given by address
    bool resolving = false;
    int64_t resolvedUntil = 0;  // names: the address is good until then
    int64_t failedUntil = 0;    // names never resolved: exchanges fail at once until then
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    SSL_SESSION* session = nullptr;  // the latest session to resume, owned
    std::vector<Cdot_conn*> conns;
    std::vector<Cdot_attempt*> waiting;  // for the name to resolve
    // Health, engine thread only (copied into health for the snapshot). Monotonic times, 0 none.
    uint32_t fails = 0;        // consecutive failures
    int64_t backoffNs = 0;     // length of the current back-off
    int64_t backoffUntil = 0;  // skipped until then
    int64_t failingSince = 0;
    int64_t lastErrorAt = 0;
    int64_t srttNs = 0;  // smoothed question round trip, 0 not measured
    int64_t lastAnswerAt = 0;
    bool probing = false;  // a question is testing it after its back-off
    bool listed = true;    // in the user's list (or no list known); engine thread, and read under healthMtx
    Cdot_health health;    // guarded by the engine's healthMtx
};

// A name resolution done by the resolver thread.
struct Cdot_resolved
{
    Cdot_server* srv = nullptr;
    int rc = 0;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
};

struct Cdot_engine
{
    SSL_CTX* ctx = nullptr;
    int wakeFd = -1;
    Cupstream_tls tls;
    Cupstream_plain plain;
    uint64_t prng = 0;  // engine thread only

    std::mutex healthMtx;  // guards servers (the list itself, not the servers' insides) and every server's health
    std::atomic<bool> netChanged{false};  // networkChanged() asked for a reset
    int netFd = -1;                       // netlink: link and address changes
    // Engine thread only: what netlink told so far, and CLOCK_BOOTTIME less CLOCK_MONOTONIC at the last turn.
    struct Clink
    {
        bool seen = false;
        unsigned flags = 0;
    };
    std::vector<std::string> netAddrs;
    std::map<int, Clink> netLinks;
    int64_t bootGap = 0;
    uint64_t listGen = 0;  // engine thread only: the version of the server list applied
    std::mutex mtx;        // guards incoming, ready, resolveReq, resolvedQ and the client states' busy to pending
    std::condition_variable readyCv;
    std::condition_variable resolveCv;
    std::vector<Cdot_exchange*> incoming;
    std::deque<Cdot_client_state*> ready;  // clients with pending results; a scheduled client holds one reference
    std::deque<Cdot_server*> resolveReq;
    std::vector<Cdot_resolved> resolvedQ;

    // Engine thread only.
    std::vector<Cdot_server*> servers;
    std::vector<Cdot_exchange*> live;
    std::vector<Cdot_attempt*> retry;
    std::vector<Cdot_conn*> dirty;         // ready connections with questions queued in this round
    std::vector<Cdot_client_state*> own;   // scheduled clients whose results the engine thread delivers itself
    std::vector<Cdot_exchange*> buriedEx;  // ended in this turn, freed by reap
    std::vector<Cdot_attempt*> buriedAt;
    // What a turn swaps its queues with, kept so that their room is reused (no allocation per turn).
    std::vector<Cdot_exchange*> takenEx;
    std::vector<Cdot_resolved> takenResolved;
    std::vector<Cdot_conn*> flushing;
    std::vector<Cdot_client_state*> serving;
    // The poll set: the wake-up eventfd, netlink, then every connection (pconns, in the same order). Made again
    // only when pollStale says a connection came or went.
    std::vector<pollfd> pfds;
    std::vector<Cdot_conn*> pconns;
    bool pollStale = true;
    uint64_t turn = 0;  // counts the loop's polls

    // The engine, started on first use; null when it cannot start. current() does not start it.
    static Cdot_engine* get();
    static Cdot_engine* current();
    static void* ioMain(void* self);
    static void* callbackMain(void* self);
    static void* resolverMain(void* self);
    static int onNewSession(SSL* ssl, SSL_SESSION* sess);

    int init();
    void loop();
    void takeIncoming();
    void sendQueued();
    void advance(Cdot_exchange* ex);
    Cdot_attempt* pickNext(Cdot_exchange* ex, int64_t now, bool* early);
    int dispatch(Cdot_attempt* at, char* detail);
    int attach(Cdot_attempt* at, char* detail);  // through the server's transport
    int attachTls(Cdot_attempt* at, char* detail);
    int attachTo(Cdot_attempt* at, Cdot_conn* c, char* detail);
    Cdot_conn* openConn(Cdot_server* srv, char* detail);
    Cdot_server* findServer(const char* text, uint16_t port, uint8_t transport = UPSTREAM_TLS, const char* given = "");
    void drive(Cdot_conn* c);
    // A connection still connecting: true once its connect has finished well; false while it is still under way
    // or when it failed (then failed with failConn).
    bool connectFinished(Cdot_conn* c);
    void handshake(Cdot_conn* c);
    void noteCertificate(Cdot_conn* c);
    void readAll(Cdot_conn* c);
    void parseFrames(Cdot_conn* c);
    // One message read on c (a frame or a datagram): the answer of one of its questions, or dropped.
    void matchAnswer(Cdot_conn* c, const uint8_t* msg, int len);
    // Plain, engine thread: at's answer came truncated over UDP; it goes again over TCP.
    void toTcp(Cdot_attempt* at);
    void parseAnswers(Cdot_conn* c);
    void flush(Cdot_conn* c);
    void flushDirty();
    void failConn(Cdot_conn* c, int reason, const char* detail);
    void closeConn(Cdot_conn* c, bool graceful);
    void reap();
    void bury(Cdot_exchange* ex);
    void bury(Cdot_attempt* at);
    void expire(int64_t now);
    int pollTimeoutMs(int64_t now) const;
    // answered: the attempt's answer came, so its id is not kept as abandoned.
    void detach(Cdot_attempt* at, bool answered = false);
    void dropAttempt(Cdot_attempt* at, int reason, const char* detail);
    void failAttempt(Cdot_attempt* at, int reason, const char* detail);
    void cancelAttempt(Cdot_attempt* at);
    void answered(Cdot_attempt* at, int rcode, const char* addr, uint32_t ttl, const uint8_t* msg, int len);
    void timeOut(Cdot_exchange* ex);
    void fail(Cdot_exchange* ex, int reason, const char* server, const char* detail);
    void succeed(Cdot_exchange* ex, const Cdot_server* by, int rcode, const char* addr, uint32_t ttl,
                 const uint8_t* msg, int len);
    static int64_t attemptLimitNs(const Cdot_server* s, bool ready);
    void finish(Cdot_exchange* ex, Cdot_result* r);
    void unlive(Cdot_exchange* ex);
    void retire(Cdot_exchange* ex);
    uint16_t newId(const Cdot_conn* c);
    void runCallbacks();
    void runOwnCallbacks();
    void serve(Cdot_client_state* st);
    void deliver(Cdot_client_state* st, const Cdot_result* r);
    void resolve();
    void resolved(const Cdot_resolved& r);
    bool lookUpOverDot(Cdot_server* s);
    void lookedUp(Cdot_exchange* ex, Cdot_result* r);
    // Health (engine thread): an answer in rttNs, or a failure, of one server.
    void noteAnswer(Cdot_server* s, int64_t rttNs);
    void noteFailure(Cdot_server* s, int reason, const char* detail);
    void publishHealth(Cdot_server* s);
    bool usable(const Cdot_server* s, int64_t now) const;
    void resetNetwork();
    static int openNetlink();
    void readNetlink();
    void checkResume();
    // Engine thread: the server list, when it changed since the last turn; whether text is in it.
    void applyServerList();
    static bool inServerList(const char* text);
    void forget(Cdot_server* s);
};
