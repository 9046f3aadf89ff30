// A scriptable plain DNS server for the tests (UDP and TCP on one loopback address and port), which records
// every question as it came: id, source port, transport, and whether it was padded.
//
// Use:
//     Cdns_plain_test_server srv("127.0.0.5");  // port 0: any free port, the same for UDP and TCP
//     ASSERT_EQ(srv.start(), 0);
//     srv.setRule("a.corp.test", {PLAIN_ANS_TRUNCATE, "10.0.0.7"});
//
// Answers, per name (any case; names without a rule get PLAIN_ANS_ANSWER with 192.0.2.53), one A record owned
// by the asked name with the rule's address, TTL 300, for any type:
//     PLAIN_ANS_ANSWER         the answer
//     PLAIN_ANS_SILENCE        nothing
//     PLAIN_ANS_WRONG_ID       first a forged answer (kForgedAddr) with the id plus one, then the answer
//     PLAIN_ANS_WRONG_QUESTION first a forged answer (kForgedAddr) to "x" + the name, then the answer
//     PLAIN_ANS_OTHER_PORT     first a forged answer (kForgedAddr), right in all but its source port, then the
//                              answer
//     PLAIN_ANS_TRUNCATE       over UDP an empty answer with TC set; over TCP the answer
//     PLAIN_ANS_DROP_FIRST     the first UDP question of the name goes unanswered, later ones are answered
//
// Threads: one thread serves both sockets and every TCP connection; the destructor stops and joins it. The
// recording is read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum Eplain_test_answer : int
{
    PLAIN_ANS_ANSWER = 0,
    PLAIN_ANS_SILENCE = 1,
    PLAIN_ANS_WRONG_ID = 2,
    PLAIN_ANS_WRONG_QUESTION = 3,
    PLAIN_ANS_OTHER_PORT = 4,
    PLAIN_ANS_TRUNCATE = 5,
    PLAIN_ANS_DROP_FIRST = 6,
};

struct Cplain_test_rule
{
    Eplain_test_answer kind = PLAIN_ANS_ANSWER;
    std::string addr = "192.0.2.53";
};

struct Cplain_test_question
{
    std::string name;  // lower case, no final dot
    uint16_t id = 0;
    uint16_t type = 0;
    uint16_t srcPort = 0;
    bool overTcp = false;
    bool hasOpt = false;
    bool padded = false;  // the OPT carried any option (a Padding one among them)
};

class Cdns_plain_test_server
{
public:
    static constexpr const char* kForgedAddr = "198.51.100.66";

    explicit Cdns_plain_test_server(const char* address = "127.0.0.1", uint16_t port = 0);
    ~Cdns_plain_test_server();
    Cdns_plain_test_server(const Cdns_plain_test_server&) = delete;
    Cdns_plain_test_server& operator=(const Cdns_plain_test_server&) = delete;

    // Binds UDP and TCP and starts the thread. 0 done, 2 cannot bind or listen.
    int start();
    uint16_t port() const { return m_port; }

    void setRule(const std::string& name, const Cplain_test_rule& rule);
    std::vector<Cplain_test_question> questions() const;
    // Questions for names at or under domain (lower case).
    int questionsUnder(const std::string& domain) const;

private:
    void loop();
    // The answer bytes to one question read (empty: none); forged first when the rule says so.
    void answerUdp(const uint8_t* msg, int len, const void* from, unsigned fromLen);
    std::vector<uint8_t> answerTcp(const uint8_t* msg, int len);
    bool record(const uint8_t* msg, int len, uint16_t srcPort, bool overTcp, std::string* name, Cplain_test_rule* rule,
                bool* first);

    std::string m_address;
    uint16_t m_port = 0;
    int m_udp = -1;
    int m_forger = -1;  // another UDP socket, for answers from the wrong port
    int m_listen = -1;
    int m_stopFd = -1;
    std::thread m_thread;

    mutable std::mutex m_mtx;  // guards the rules and the recording
    std::map<std::string, Cplain_test_rule> m_rules;
    std::map<std::string, int> m_seen;  // UDP questions per name
    std::vector<Cplain_test_question> m_all;
};
