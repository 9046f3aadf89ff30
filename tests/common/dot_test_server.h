// A scriptable DNS-over-TLS server for the tests, on loopback, with certificates made at start-up.
//
// Use:
//     #include "common/dot_test_server.h"
//     Cdot_test_server srv;                        // or Cdot_test_server srv(opts) with Cdot_test_server::Options
//     ASSERT_EQ(srv.start(), 0);                   // listens on opts.address (127.0.0.1), port opts.port (0: any)
//     srv.setRule("multi.test", rule);             // how to answer questions for one name (any type)
//     client.query("127.0.0.1", srv.port(), ...);
//     EXPECT_EQ(srv.handshakes(), 1u);
//
// Trust: every server of the process shares one throw-away CA, made on first use, whose certificate is written
// to a temp file (removed at exit); SSL_CERT_FILE is pointed at it before any server starts, so a
// client that loads OpenSSL's default trust store trusts DOT_CERT_GOOD. Create the first server (or call
// caFile()) before the first DoT client starts, on the test's main thread: the client reads the variable once.
//
// Certificates (Options::cert):
//     DOT_CERT_GOOD        from the trusted CA, IP SAN 127.0.0.1 and DNS SAN "localhost"
//     DOT_CERT_OTHER_CA    the same names, from another CA that nobody trusts
//     DOT_CERT_OTHER_ADDR  from the trusted CA, but for 127.0.0.2 and "other.invalid"
//     DOT_CERT_CN_ONLY     from the trusted CA, Common Name "localhost" and no subjectAltName at all
//     DOT_CERT_NAMED       from the trusted CA, for the DNS name "dot.test" only
//
// Answers (Cdot_test_rule, per name, compared without regard to case; names without a rule get the default:
// one A 192.0.2.1 for A, one AAAA 2001:db8::1 for AAAA, an empty NOERROR answer for every other type, TTL 300):
//     DOT_ANS_ANSWER          rcode `rcode`; the CNAME chain `cnames` (name -> cnames[0] -> cnames[1] ...),
//                             then one record per entry of `addrs` (A or AAAA by the text's form) owned by the
//                             last name of the chain, all with `ttl`. No addrs and no cnames: NODATA (or an
//                             NXDOMAIN/SERVFAIL answer with rcode 3/2).
//     DOT_ANS_SILENCE         reads the question and never answers
//     DOT_ANS_RESET           resets the TCP connection (RST) instead of answering
//     DOT_ANS_CLOSE           closes the connection cleanly (close_notify, FIN) instead of answering
//     DOT_ANS_GARBAGE         a framed message of 7 bytes that is no DNS message
//     DOT_ANS_WRONG_ID        the right answer with the transaction id plus one
//     DOT_ANS_WRONG_QUESTION  the right answer to the name with "x" in front
//     DOT_ANS_CUT             the right answer less its last byte, framed as it is: its last record is cut
// `delayMs` waits before answering (real time; answers on one connection stay in order, so a delayed answer
// holds back the answers behind it on that connection). `thenRight` sends the right answer after a
// GARBAGE/WRONG_ID/WRONG_QUESTION one.
//
// Counters (atomic, any thread): TCP connections accepted, TLS handshakes completed, of which resumed, and
// questions read. openConnections() counts those still open. questionsFor(name) counts one name; lastQuestion() is the
// last question read as it came, allQuestions() all of them. closeConnections() makes the server close every open
// connection at once (as a server's idle timeout does).
//
// Threads: one accept thread and one thread per connection, with non-blocking sockets and poll; the destructor
// stops and joins them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum Edot_test_cert : int
{
    DOT_CERT_GOOD = 0,
    DOT_CERT_OTHER_CA = 1,
    DOT_CERT_OTHER_ADDR = 2,
    DOT_CERT_CN_ONLY = 3,
    DOT_CERT_NAMED = 4,
};

enum Edot_test_answer : int
{
    DOT_ANS_ANSWER = 0,
    DOT_ANS_SILENCE = 1,
    DOT_ANS_RESET = 2,
    DOT_ANS_CLOSE = 3,
    DOT_ANS_GARBAGE = 4,
    DOT_ANS_WRONG_ID = 5,
    DOT_ANS_WRONG_QUESTION = 6,
    DOT_ANS_CUT = 7,
};

struct Cdot_test_rule
{
    Edot_test_answer kind = DOT_ANS_ANSWER;
    int rcode = 0;
    std::vector<std::string> cnames;  // chain targets, in order
    std::vector<std::string> addrs;   // IPv4 or IPv6 literals
    uint32_t ttl = 300;
    int delayMs = 0;
    bool thenRight = false;
    // EDNS of the answer (only to a question with OPT, which is always answered with an OPT of payload 4096, DO
    // echoed, and padding to a multiple of 468 bytes as a padding server does):
    int ede = -1;              // an Extended DNS Error option with this info code and the text "test reason"
    uint8_t extRcode = 0;      // the upper 8 bits of the rcode, in the OPT
    bool ad = false;           // AD in the header
    bool signedAddrs = false;  // to a question with DO, an RRSIG record after each address record
};

// The last question the server read, as it came on the wire.
struct Cdot_test_question
{
    std::string name;  // lower case, no final dot
    uint16_t id = 0;
    uint16_t type = 0;
    uint16_t qclass = 0;
    bool rd = false;
    uint16_t qdcount = 0;
    uint16_t arcount = 0;  // non-zero when an OPT (or any additional record) came with it
    int length = 0;        // of the whole message
    bool cd = false;
    bool ad = false;
    bool hasOpt = false;
    uint16_t udpSize = 0;
    bool dnssecOk = false;
    int padding = -1;  // bytes of the Padding option, all zero; -1 none (or not zeros)
};

class Cdot_test_server
{
public:
    struct Options
    {
        uint16_t port = 0;                  // 0: any free port
        const char* address = "127.0.0.1";  // any loopback address: servers may share a port on different ones
        Edot_test_cert cert = DOT_CERT_GOOD;
        bool tls12Only = false;  // offer TLS 1.2 only (session ids and tickets of 1.2)
    };

    Cdot_test_server();
    explicit Cdot_test_server(const Options& opts);
    ~Cdot_test_server();
    Cdot_test_server(const Cdot_test_server&) = delete;
    Cdot_test_server& operator=(const Cdot_test_server&) = delete;

    // Makes the certificate, binds the address and starts the accept thread. 0 done; 1 no certificate or TLS
    // context; 2 cannot bind or listen.
    int start();
    uint16_t port() const { return m_port; }

    void setRule(const std::string& name, const Cdot_test_rule& rule);
    void clearRules();

    uint64_t connections() const { return m_connections.load(); }
    uint64_t handshakes() const { return m_handshakes.load(); }
    uint64_t resumed() const { return m_resumed.load(); }
    uint64_t questions() const { return m_questions.load(); }
    int questionsFor(const std::string& name) const;
    // Connections open now (accepted and not yet closed by either side).
    int openConnections() const;
    Cdot_test_question lastQuestion() const;
    // Every question read since the start, in order.
    std::vector<Cdot_test_question> allQuestions() const;
    // The server name the client sent in its last handshake ("" none).
    std::string lastSni() const;

    void closeConnections();

    // Path of the trusted CA's certificate (PEM); makes the CA and sets SSL_CERT_FILE on first use.
    static const char* caFile();

private:
    struct Cconn;
    void acceptLoop();
    void serve(Cconn* conn);
    int answer(Cconn* conn, const uint8_t* msg, int len);

    Options m_opts;
    void* m_ctx = nullptr;  // SSL_CTX
    int m_listenFd = -1;
    int m_stopFd = -1;  // eventfd: readable once the server stops
    uint16_t m_port = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mtx;  // guards everything below
    std::map<std::string, Cdot_test_rule> m_rules;
    std::map<std::string, int> m_perName;
    Cdot_test_question m_last;
    std::vector<Cdot_test_question> m_all;
    std::string m_sni;
    std::vector<Cconn*> m_conns;
    std::vector<std::thread> m_threads;

    std::atomic<uint64_t> m_connections{0};
    std::atomic<uint64_t> m_handshakes{0};
    std::atomic<uint64_t> m_resumed{0};
    std::atomic<uint64_t> m_questions{0};
};
