// UDP DNS server: one receiving thread on 127.0.0.1 and ::1 (never the wildcard address). Well-formed queries
// go to the virtual recvDNSQuery on that thread; malformed ones are answered with FORMERR, NOTIMP or REFUSED
// or dropped, by the server itself. The sends may be called from any thread.
//
// The same port is also served over TCP on the same addresses (RFC 7766), so that a client whose answer came
// truncated can ask again: such queries carry overTcp and the connection's linkId, and their answers go back on
// that connection only.
#pragma once

#include "../base/kov_net.h"
#include "dns_types.h"

#include <atomic>
#include <cstdint>
#include <thread>

struct Cdns_send_batch;
struct Cdns_tcp_limits;
struct Cdns_sender;
struct iovec;

class Cdns_tcp_server;

class Cdns_udp_server : public Ckov_udp_server
{
public:
    explicit Cdns_udp_server(Ckov_obj* parent = nullptr);
    ~Cdns_udp_server() override;  // closes the sockets; the thread must have been stopped and joined first

    // Binds 127.0.0.1 and ::1 on port (0: any free port, the same for both where possible). 0 when at least
    // the IPv4 loopback is bound. A bind that failed may be tried again, by one thread, before start.
    int bindDNSPort(uint16_t port);
    // 1 while bound; any thread (once it says 1, the bound port and sockets are there to read).
    int isWorking() const;
    // 1 while ::1 is bound too.
    int isWorking6() const { return m_fd6 >= 0 ? 1 : 0; }
    // The port bound on 127.0.0.1 (tests bind 0).
    uint16_t getBoundPort() const;

    // Sends return 0 when the datagram went out, 1 when no socket of the peer's family is bound (or the peer has
    // no port), 2 when sendto failed, 4 for unusable input (no bytes, shorter than a header, over 800 bytes).
    // Answers query with one address (see DnsBuildAnswer), cut to TC when longer than the client accepts.
    int sendDNSResult(const Ckov_uaddr& peer, const Cdns_query& query, const char* addr, uint32_t ttl);
    // Sends a stored message of length bytes (from an 800-byte buffer) as it is, or as TC when too long.
    int sendDNSResult(const Ckov_uaddr& peer, const Cdns_query& query, const uint8_t* raw, int length);
    // Sends bytes received from a DoT server as they are, or as TC when too long for the client. Both raw sends
    // put the client's id and its question's letter case into the copy that goes out.
    int fowardDNSResult(const Ckov_uaddr& peer, const Cdns_query& query, const uint8_t* data, uint16_t length);
    // Answers query with SERVFAIL (see DnsBuildServfail): no upstream answer will come for it.
    int sendServfail(const Ckov_uaddr& peer, const Cdns_query& query);
    // Answers query with this rcode and no records (see DnsBuildError).
    int sendRcode(const Ckov_uaddr& peer, const Cdns_query& query, int rcode);

    // Between holdAnswers and flushAnswers the UDP answers sent by the calling thread are gathered and go out
    // together, a system call per batch instead of one per datagram; a held answer counts as sent (0). Answers
    // from other threads and over TCP go out at once. One thread holds at a time.
    void holdAnswers();
    void flushAnswers();

    // Shorter TCP limits (tests), after bindDNSPort and before start.
    void setTcpLimits(const Cdns_tcp_limits& limits);

    // Ends the receiving thread (tests); join() afterwards.
    void stop();

protected:
    // Called on the receiving thread for every well-formed query.
    virtual void recvDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query);
    // Called on the receiving thread after a query was answered REFUSED because its name's text does not fit
    // the name field (nameTooLong), so that the refusal can be told; the name is blank.
    virtual void refusedDNSQuery(const Ckov_uaddr& peer, const Cdns_query& query);
    void run() override;

private:
    // Sends the parts of one message to peer: a datagram, or a length-framed message on the query's TCP
    // connection. Return codes as the public sends.
    int sendOut(const Ckov_uaddr& peer, const Cdns_query& query, const iovec* parts, int count, int total);
    // Keeps one datagram for the holder's batch; false when it must go out on its own (too long for the batch).
    bool holdDatagram(int fd, const Ckov_uaddr& peer, const iovec* parts, int count, int total);
    // Sends the held datagrams: hands them to the sending thread, or sends them itself.
    void sendHeld();
    // The sending thread, started by the first holdAnswers; stopped by the destructor.
    void startSender();
    void stopSender();
    int sendRaw(const Ckov_uaddr& peer, const Cdns_query& query, const uint8_t* data, int length);
    // Parses one received message: a query goes to recvDNSQuery, a faulty one gets its error answer or none.
    // linkId: the TCP connection it came on, 0 for UDP. false when nothing was or will be sent for it.
    bool answerMessage(const Ckov_uaddr& peer, const uint8_t* data, int len, bool cut, uint32_t linkId);
    // The TCP side's handler: one whole message of a connection, on the receiving thread.
    static bool tcpMessage(void* self, const Ckov_uaddr& peer, uint32_t linkId, const uint8_t* msg, int len);
    int m_fd4 = -1;
    int m_fd6 = -1;
    int m_wakeFd = -1;                        // eventfd that stop() signals
    Cdns_tcp_server* m_tcp = nullptr;         // owned; exists while its IPv4 listener does
    Cdns_send_batch* m_heldStore = nullptr;   // owned: the first batch; it may pass to the sender and back
    Cdns_send_batch* m_held = nullptr;        // the batch being filled; touched only by the holding thread
    Cdns_sender* m_sender = nullptr;          // owned; set and used by the holding thread, ended by the destructor
    std::atomic<std::thread::id> m_holder{};  // the thread between holdAnswers and flushAnswers, or none
    uint16_t m_port = 0;
    std::atomic<bool> m_bound{false};  // set once bindDNSPort has stored the sockets and the port
    std::atomic<bool> m_stop{false};
};
