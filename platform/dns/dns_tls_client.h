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
// Trust: OpenSSL's default store (SSL_CERT_FILE / SSL_CERT_DIR), read once, when the first query starts.
#pragma once

#include "../base/kov_obj.h"
#include "dns_types.h"

#include <cstdint>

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

class Cdns_tls_client : public Ckov_obj
{
public:
    explicit Cdns_tls_client(Ckov_obj* parent = nullptr);
    ~Cdns_tls_client() override;

    // Starts an exchange: the question (name, the full 16-bit type) goes to server (an IP literal or a host name,
    // up to 55 characters) on port. id is the client's transaction id, put back into the answer bytes; tag is the
    // caller's label for this exchange, given back by getTag inside the callbacks. 0 started (exactly one of the
    // callbacks will follow); non-zero nothing started (no callback): 2 the client's previous exchange is still
    // under way, 4 unusable server, port or name, 5 out of memory or the library could not start.
    int query(const char* server, uint16_t port, uint16_t id, const char* name, uint16_t type, uint32_t tag = 0);

    // Inside the callbacks: the answer's bytes with the client's id, and the tag of the exchange.
    const uint8_t* getRecvBuf() const { return m_recv; }
    int getRecvLen() const { return m_recvLen; }
    uint32_t getTag() const { return m_tag; }

    // No callback of this client begins after this returns, and none is running (it waits for one that is); later
    // queries return 2. Not from inside the client's own callback. The destructor does it too.
    void stopCallbacks();

    // Exchange time bound in milliseconds (connect, handshake and answer together; default 4000), for every client.
    static void setExchangeTimeoutMs(int ms);
    // How long a kept connection may stay idle before it is closed, in milliseconds (default 15000), for every
    // server.
    static void setIdleCloseMs(int ms);
    // Counters for tests and the log: handshakes made, sessions resumed.
    static uint64_t handshakeCount();
    static uint64_t resumedCount();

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
    void* m_impl = nullptr;  // library state
};
