// The TCP side of the DNS server (RFC 7766) on the loopback addresses: the connection table, accepting, the
// framing of queries, the deadlines and the routing of answers to their connection.
//
// Threads: everything but send runs on the DNS server's receiving thread, which polls the descriptors this side
// hands it; send may be called from any thread.
#pragma once

#include "../base/kov_net.h"
#include "../base/kov_sync.h"
#include "dns_wire_hdr.h"

#include <cstdint>

struct iovec;
struct pollfd;

constexpr int DNS_TCP_QUERY_MAX = 4096;  // a longer query message closes its connection
constexpr int DNS_TCP_CONNS = 32;        // connections served at once; a new one beyond them may evict another

// How long a connection may hold its slot. No client can keep one longer than lifeNs, nor by trickling bytes:
// a message must be whole frameNs after its first byte. Tests shorten them.
struct Cdns_tcp_limits
{
    int64_t frameNs = 3LL * 1000 * 1000 * 1000;
    int64_t idleNs = 10LL * 1000 * 1000 * 1000;  // no byte received for this long
    int64_t lifeNs = 120LL * 1000 * 1000 * 1000;
};

// The framing of one connection's byte stream: two length bytes, then the message, any number back to back and
// cut anywhere. Pure: it only reassembles bytes.
struct Cdns_tcp_framer
{
    int have = 0;  // bytes in buf
    uint8_t buf[kDnsLenPrefix + DNS_TCP_QUERY_MAX];

    void reset() { have = 0; }
    // Where the next bytes go, and how many fit.
    uint8_t* space(int* room)
    {
        *room = static_cast<int>(sizeof(buf)) - have;
        return buf + have;
    }
    // Takes n bytes just written to space(): calls onMessage(data, len) for every whole message, in order, while
    // it returns true. Returns 0, or 1 when a message claims more than DNS_TCP_QUERY_MAX bytes (the stream
    // cannot be followed past it) or onMessage returned false.
    template <class OnMessage> int take(int n, OnMessage onMessage)
    {
        have += n;
        int at = 0;
        int rc = 0;
        while (have - at >= kDnsLenPrefix) {
            const int mlen = DnsRd16(buf + at);
            if (mlen > DNS_TCP_QUERY_MAX) {
                rc = 1;
                break;
            }
            if (have - at < kDnsLenPrefix + mlen) {
                break;
            }
            at += kDnsLenPrefix + mlen;
            if (!onMessage(buf + at - mlen, mlen)) {
                rc = 1;
                break;
            }
        }
        if (rc != 0) {
            have = 0;
            return rc;
        }
        if (at > 0) {
            for (int i = at; i < have; i++) {
                buf[i - at] = buf[i];
            }
            have -= at;
        }
        return 0;
    }
};

struct Cdns_tcp_conn;

class Cdns_tcp_server
{
public:
    // Called on the receiving thread for each whole message of a connection; linkId names the connection (never
    // 0) for send. Returns false when no answer will ever be sent for the message (it was dropped): until its
    // answer goes out, a message keeps its connection from being evicted.
    using Handler = bool (*)(void* ctx, const Ckov_uaddr& peer, uint32_t linkId, const uint8_t* msg, int len);

    Cdns_tcp_server(Handler handler, void* ctx);
    ~Cdns_tcp_server();  // closes the listeners and every connection
    Cdns_tcp_server(const Cdns_tcp_server&) = delete;
    Cdns_tcp_server& operator=(const Cdns_tcp_server&) = delete;

    // Listens on 127.0.0.1 and, when v6, on ::1, at port. 0 when the IPv4 listener is open.
    int listenOn(uint16_t port, bool v6);
    // Before the receiving thread starts.
    void setLimits(const Cdns_tcp_limits& limits) { m_limits = limits; }

    // Receiving thread: fills at most max poll entries (listeners and connections) and lowers *timeoutMs
    // (-1: none) to the next deadline. Closes connections whose time is up. Returns the entries used.
    int pollFds(pollfd* fds, int max, int* timeoutMs);
    // Receiving thread: handles the entries that pollFds filled, after poll.
    void handle(const pollfd* fds, int count);

    // Any thread: sends the parts of one message, length-framed, on the connection linkId names; it pays one of
    // the answers the connection is owed. 0 sent, 1 that connection is closed (even when its slot serves a newer
    // one: the answer is dropped) or too long, 2 the send failed (the connection is then shut).
    int send(uint32_t linkId, const iovec* parts, int count, int total);

private:
    void accept(int listenFd);
    void read(int slot);
    void close(int slot);
    // The slot for a new connection: a free one, else the one to close for it; -1 when none may go yet.
    int slotForNew();

    Cdns_tcp_limits m_limits;
    Handler m_handler;
    void* m_ctx;
    int m_listen4 = -1;
    int m_listen6 = -1;
    Ckov_mutex m_mtx;                 // guards fd, peer and owed's decrements of every connection against the senders
    Cdns_tcp_conn* m_conns;           // DNS_TCP_CONNS of them, owned
    int m_pollAt[2 + DNS_TCP_CONNS];  // what each entry of the last pollFds is: -1 a listener, else a slot
};
