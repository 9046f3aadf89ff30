// DNS-over-TLS client (RFC 7858, framing of RFC 7766). Each client carries one exchange at a time; the result
// arrives on a library thread through recvDNSResult, or the failure through recvDNSFailure. Authenticated
// connections are kept per server and shared by all clients, questions of many clients are pipelined on them,
// and TLS sessions are resumed.
//
// Threads: query() never blocks on the network and never calls back on the caller's thread. Callbacks run on a
// few library threads; callbacks of different clients may run at the same time, those of one client never do, and
// they come in the order of its exchanges. A client is free for its next query() as soon as its exchange has
// ended, which is before its callback runs, so the callback may itself start the client's next exchange (whose
// callback then waits for this one to return).
//
// Life: destroy a client only outside its own callbacks; a callback that has not begun by then never runs. A
// derived client that may be destroyed while an exchange can still end calls stopCallbacks() first in its own
// destructor, before its members go.
//
// Several servers: a question may be given up to DOT_MAX_CANDIDATES servers in the order to try them. It starts
// with the first usable one; servers backing off are skipped, and when all are (or have their probe out) the
// question fails at once, its question going on only as the probe of the server whose back-off ends first, unless
// that one's probe is out already. A certain failure (refused, unreachable, TLS or certificate, closed before the
// answer, an answer with its id whose records leave the message) moves it at once to the next usable server; an
// answer on a connection to no question outstanding there, or with a question's id to another question, breaks
// the connection: it is closed and each question on it fails so. A server silent past its attempt limit
// (three times its smoothed round trip, or five on a connection still to be made; 250 ms to 1.5 s) gets the
// question sent to the next server too, without giving up the first. The first answer wins; later ones are
// dropped. Each server is asked at most once per question; recvDNSFailure comes when every server asked has
// failed for certain and none is left, or at the exchange bound.
//
// Server texts: an IP address (the certificate must be for it), a host name (certificate and SNI: the name) or
// address#name (connect to the address, check the certificate against the name, send the name as SNI). A host
// name is looked up in the hosts file, else asked over DoT of a server given by address in the user's list
// (another server of the list, never one with a given text); never of the system's resolver, which may be this
// program, and never in clear.
//
// Trust: OpenSSL's default store (SSL_CERT_FILE / SSL_CERT_DIR), read once, when the first query starts.
//
// Plain DNS: a candidate may name a server spoken to in clear (UPSTREAM_PLAIN: an IP address and a port, such as
// a VPN's or a home router's own DNS server), with the same failover, back-off and health as the DoT servers.
// Each question goes out over UDP from a socket of its own, bound to a random port, with a random id drawn from
// OpenSSL's CSPRNG (never the client's id), and without padding, which hides nothing in clear. An answer is taken
// only when it comes from the server's address and port to that socket and carries that id and the question
// asked; any other datagram is dropped and the question keeps waiting, since over UDP anyone on the path can
// send one: a forged datagram must neither be accepted nor be able to end the exchange. The datagram goes again
// when the server stays silent; a truncated answer (TC) is asked again over TCP. An ICMP port unreachable counts
// as refused. A plain server's text must be an IP address: a name would have to be looked up in clear.
#pragma once

#include "../base/kov_obj.h"
#include "../dns/dns_types.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int UPSTREAM_GIVEN_SIZE = 256;  // a server's text as its caller stores it, with the NUL

// How a server is spoken to.
enum Eupstream_transport : uint8_t
{
    UPSTREAM_TLS = 0,    // DNS over TLS
    UPSTREAM_PLAIN = 1,  // DNS over UDP, TCP after a truncated answer
};

// Why an exchange failed for certain.
enum Edot_failure : int
{
    DOT_FAIL_CONNECT = 1,     // refused or unreachable
    DOT_FAIL_TLS = 2,         // handshake failed
    DOT_FAIL_CERT = 3,        // the certificate chain or its name/address did not verify
    DOT_FAIL_TIMEOUT = 4,     // connect, handshake and answer took longer than the exchange bound
    DOT_FAIL_CLOSED = 5,      // reset or closed before the answer
    DOT_FAIL_BAD_ANSWER = 6,  // the answers that came did not belong to the question
};

// How a server is doing, as the engine has seen it since the start.
enum Edot_health : int
{
    DOT_HEALTH_NOT_ASKED = 0,    // no exchange with it has ended yet
    DOT_HEALTH_ANSWERING = 1,    // its last exchange was answered
    DOT_HEALTH_FAILING = 2,      // its last exchange failed and its back-off is over: the next question probes it
    DOT_HEALTH_BACKING_OFF = 3,  // skipped by questions until backoffUntilMs (unless every server is)
};

// One server's health (Cdns_tls_client::healthSnapshot). Times are wall-clock milliseconds since the epoch,
// 0 when there is none; the *Ms durations are relative to the moment of the snapshot.
struct Cdot_health
{
    char server[DNS_SERVER_SIZE] = {};  // the server text as given to query(), e.g. "192.0.2.1#dot.example"
    uint16_t port = 0;
    int state = DOT_HEALTH_NOT_ASKED;  // Edot_health
    int64_t failingSince = 0;          // first failure of the current run of failures; 0 while answering
    int64_t backoffUntil = 0;          // end of the back-off; 0 when not backing off
    int64_t backoffLeftMs = 0;         // what is left of the back-off, 0 when none
    uint32_t consecutiveFailures = 0;
    int lastReason = 0;                    // Edot_failure of the last failure, 0 none
    char lastDetail[128] = {};             // its short text
    int64_t lastErrorAt = 0;               // when it happened
    int64_t lastAnswerAt = 0;              // when it last answered a question, 0 never
    int srttMs = -1;                       // smoothed round trip of a question in ms, -1 not measured yet
    uint64_t answers = 0;                  // exchanges it answered since the start
    uint64_t failures = 0;                 // exchanges it failed since the start (refused, silent, bad answers ...)
    int64_t certNotAfter = 0;              // expiry of its certificate from the last handshake, seconds since the epoch
    uint8_t transport = UPSTREAM_TLS;      // Eupstream_transport
    char given[UPSTREAM_GIVEN_SIZE] = {};  // the candidate's given text (a rule's server as stored); "" none
};

// Told of a server's health, on the engine's thread, with no lock held (server: its given text, else its text):
// answering false at each failure of the
// server (reason an Edot_failure, detail its short text; the listener decides how often to say so), true at its
// first answer after failures (0, ""). It must return quickly and never call into the client.
using Fdot_health_listener = void (*)(const char* server, bool answering, int reason, const char* detail);

constexpr int DOT_MAX_CANDIDATES = 8;  // servers one question may try

// The servers for one question, in the order to try them. A server is one by its text, port, transport and
// given text together: each has its own connections and health.
struct Cdot_candidates
{
    int count = 0;
    char server[DOT_MAX_CANDIDATES][DNS_SERVER_SIZE] = {};     // see the file note: address, name or address#name
    uint16_t port[DOT_MAX_CANDIDATES] = {};                    // 0: the port given to query()
    uint8_t transport[DOT_MAX_CANDIDATES] = {};                // Eupstream_transport; DoT unless set
    char given[DOT_MAX_CANDIDATES][UPSTREAM_GIVEN_SIZE] = {};  // the caller's own text for it, kept in its health
};

class Cdns_tls_client : public Ckov_obj
{
public:
    explicit Cdns_tls_client(Ckov_obj* parent = nullptr);
    ~Cdns_tls_client() override;

    // Starts an exchange: the question (name, the full 16-bit type) goes to server (an IP literal or a host name,
    // up to 55 characters) on port. id is the client's transaction id, put back into the answer bytes; tag is the
    // caller's label for this exchange, given back by getTag inside the callbacks; askFlags (DNS_ASK_DO,
    // DNS_ASK_CD) go into the question's header and OPT record. 0 started (exactly one of the callbacks will
    // follow); non-zero nothing started (no callback): 2 the client's previous exchange is still under way, 4
    // unusable server, port or name, 5 out of memory or the library could not start.
    int query(const char* server, uint16_t port, uint16_t id, const char* name, uint16_t type, uint32_t tag = 0,
              uint8_t askFlags = 0);
    // The same with several servers, tried as the file note says (4 also when count is 0, any is unusable, a
    // plain one is not an IP address, or one has no port of its own and port is 0).
    int query(const Cdot_candidates& servers, uint16_t port, uint16_t id, const char* name, uint16_t type,
              uint32_t tag = 0, uint8_t askFlags = 0);

    // Inside the callbacks: the answer's bytes with the client's id, and the tag of the exchange.
    const uint8_t* getRecvBuf() const { return m_recv; }
    int getRecvLen() const { return m_recvLen; }
    uint32_t getTag() const { return m_tag; }
    // Inside recvDNSResult: the server that answered, by its given text, else its text.
    const char* getServer() const { return m_server; }

    // No callback of this client begins after this returns, and none is running (it waits for one that is); later
    // queries return 2. Not from inside the client's own callback. The destructor does it too.
    void stopCallbacks();

    // Exchange time bound in milliseconds (connect, handshake and answer together, over every server tried;
    // default 4000), for every client.
    static void setExchangeTimeoutMs(int ms);
    // How long a kept connection may stay idle before it is closed, in milliseconds (default 15000), for every
    // server.
    static void setIdleCloseMs(int ms);
    // A copy of the health of every server in the user's list (setServerList) that the engine has met, in the order
    // it first met them. Thread-safe; cheap enough for a window's once-a-second refresh. Empty before the first
    // query.
    static std::vector<Cdot_health> healthSnapshot();
    // The one listener of state changes (null: none). Set it before the first query.
    static void setHealthListener(Fdot_health_listener fn);
    // Drops every kept connection and ends every back-off (the network changed); questions under way go on.
    static void networkChanged();
    // The servers in the user's list now, as their texts (any port). Only these look up other servers' names, and
    // the engine forgets the health, kept connections and address of a server that has left the list (a question
    // already under way goes on). Null: no list known, every server met counts as listed (the start, tests).
    // Thread-safe; does not start the engine.
    static void setServerList(const std::vector<std::string>* servers);
    // The clock that also counts the time the system slept, in nanoseconds (null: CLOCK_BOOTTIME); for tests.
    // When it runs ahead of the monotonic clock by more than 3 s between two turns of the engine, the system has
    // been asleep: the same as networkChanged().
    static void setSuspendClock(int64_t (*nowNs)());
    // Where server names are looked up (default /etc/hosts); for tests. Before the first query.
    static void setHostsFile(const char* path);
    // Counters for tests and the log: handshakes made, sessions resumed.
    static uint64_t handshakeCount();
    static uint64_t resumedCount();
    // Plain questions asked again over TCP after a truncated answer.
    static uint64_t truncatedCount();

protected:
    // A result: rcode of the answer, its question, the address text (blank when the answer carries none, see
    // DnsReadAnswer) and the TTL of that address in seconds.
    virtual void recvDNSResult(int rcode, const Cdns_rr_query& question, const char* addr, uint32_t ttl);
    // The exchange failed for certain (Edot_failure); detail is a short text for the log.
    virtual void recvDNSFailure(int reason, const char* server, const char* detail);

private:
    friend struct Cdot_engine;
    uint8_t* m_recv = nullptr;  // DNS_RAW_SIZE bytes at least; owned by the engine during a callback
    int m_recvLen = 0;
    uint32_t m_tag = 0;
    const char* m_server = "";  // the result's, during a callback
    void* m_impl = nullptr;     // library state
};
