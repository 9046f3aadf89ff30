// DNS-over-TLS client against the scriptable loopback DoT server: answers, discarded answers, authentication,
// failures, connection reuse, wide types, concurrency and the client's life cycle.
#include "common/dot_recording_client.h"
#include "common/dot_test_server.h"
#include "platform/dns/dns_wire.h"
#include "platform/upstream/dns_tls_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

unsigned rd16(const std::vector<uint8_t>& raw, size_t at)
{
    return static_cast<unsigned>(raw[at] << 8 | raw[at + 1]);
}

class DotClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Cdns_tls_client::setExchangeTimeoutMs(4000);
        ASSERT_EQ(srv.start(), 0);
    }
    void TearDown() override { Cdns_tls_client::setExchangeTimeoutMs(4000); }

    // One question on a fresh client; the callback it got.
    Cgot ask(const char* name, uint16_t type = 1, const char* server = "127.0.0.1", uint16_t port = 0,
             uint8_t askFlags = 0)
    {
        Crecording_client c;
        EXPECT_EQ(c.query(server, port ? port : srv.port(), 0xbeef, name, type, 77, askFlags), 0);
        EXPECT_TRUE(c.wait());
        std::vector<Cgot> got = c.got();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Cgot() : got[0];
    }

    // Asks name until it is answered: after a failure the server backs off, and questions fail at once until
    // the probe one of them sets off is answered. true when an answer came within about 3 s.
    bool answeredAgain(const char* name)
    {
        for (int i = 0; i < 60; ++i) {
            if (ask(name).ok) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    Cdot_test_server srv;
};

TEST_F(DotClient, SingleAddressGivesTextTtlAndTheAnswerWithTheClientsId)
{
    Cdot_test_rule a;
    a.addrs = {"198.51.100.7"};
    a.ttl = 61;
    srv.setRule("one.test", a);
    Cdot_test_rule aaaa;
    aaaa.addrs = {"2001:db8::53"};
    aaaa.ttl = 3600;
    srv.setRule("six.test", aaaa);

    Cgot g = ask("One.Test");
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.rcode, 0);
    EXPECT_EQ(g.addr, "198.51.100.7");
    EXPECT_EQ(g.ttl, 61u);
    EXPECT_EQ(g.name, "One.Test");
    EXPECT_EQ(g.type, 1);
    EXPECT_EQ(g.tag, 77u);
    EXPECT_NE(g.thread, std::this_thread::get_id());
    ASSERT_GE(g.raw.size(), 12u);
    EXPECT_EQ(rd16(g.raw, 0), 0xbeefu);  // the client's id, not the upstream one
    EXPECT_EQ(rd16(g.raw, 6), 1u);       // the whole answer: one record

    // What went upstream: RD, one question, one OPT.
    Cdot_test_question q = srv.lastQuestion();
    EXPECT_EQ(q.name, "one.test");
    EXPECT_TRUE(q.rd);
    EXPECT_EQ(q.qdcount, 1);
    EXPECT_EQ(q.arcount, 1);
    EXPECT_EQ(q.qclass, 1);

    g = ask("six.test", 28);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.addr, "2001:db8::53");
    EXPECT_EQ(g.ttl, 3600u);
}

// Every question is padded to whole blocks, whatever its name's length, and asks for DNSSEC data and unchecked
// data exactly when the caller passes DO and CD on.
TEST_F(DotClient, QuestionsArePaddedAndCarryDoAndCdAsAsked)
{
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');  // 255 bytes in wire form
    const std::tuple<std::string, uint8_t> cases[] = {
        {"a.test", 0},          {"pad-to-exactly-the-block-edge.example.test", DNS_ASK_DO},
        {"x.test", DNS_ASK_CD}, {"Mixed.Case.Name.Test", DNS_ASK_DO | DNS_ASK_CD},
        {longest, DNS_ASK_DO},
    };
    for (const auto& [name, flags] : cases) {
        SCOPED_TRACE(name);
        Cgot g = ask(name.c_str(), 1, "127.0.0.1", 0, flags);
        EXPECT_TRUE(g.ok);
        const Cdot_test_question q = srv.lastQuestion();
        EXPECT_EQ(q.length % DNS_PAD_BLOCK, 0) << q.length;
        EXPECT_LE(q.length, DNS_QUESTION_MAX);
        EXPECT_TRUE(q.hasOpt);
        EXPECT_EQ(q.udpSize, DNS_OUR_UDP_SIZE);
        EXPECT_GE(q.padding, 0);  // present, and zeros
        EXPECT_EQ(q.dnssecOk, (flags & DNS_ASK_DO) != 0);
        EXPECT_EQ(q.cd, (flags & DNS_ASK_CD) != 0);
        EXPECT_TRUE(q.rd);
        EXPECT_TRUE(q.ad);
    }
    for (int len = 1; len <= 63; len++) {  // every name length lands on a block edge
        const std::string name = std::string(static_cast<size_t>(len), 'n') + ".test";
        EXPECT_TRUE(ask(name.c_str()).ok);
        EXPECT_EQ(srv.lastQuestion().length, DNS_PAD_BLOCK) << len;
    }
}

TEST_F(DotClient, AnswersWithoutOneAddressComeBlankAndWhole)
{
    struct Case
    {
        const char* name;
        uint16_t type;
        int rcode;
        std::vector<std::string> cnames;
        std::vector<std::string> addrs;
    };
    const Case cases[] = {
        {"multi.test", 1, 0, {}, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
        {"alias.test", 1, 0, {"mid.test", "end.test"}, {"192.0.2.9"}},  // CNAME chain to one address
        {"gone.test", 1, 3, {}, {}},                                    // NXDOMAIN
        {"broken.test", 1, 2, {}, {}},                                  // SERVFAIL
        {"empty.test", 1, 0, {}, {}},                                   // NODATA
        {"cross.test", 28, 0, {}, {"192.0.2.4"}},                       // an A record for an AAAA question
        {"caa.test", 257, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdot_test_rule r;
        r.rcode = c.rcode;
        r.cnames = c.cnames;
        r.addrs = c.addrs;
        srv.setRule(c.name, r);
        Cgot g = ask(c.name, c.type);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.rcode, c.rcode);
        EXPECT_EQ(g.addr, "");
        EXPECT_EQ(g.type, c.type);
        ASSERT_GE(g.raw.size(), 12u);
        EXPECT_EQ(rd16(g.raw, 0), 0xbeefu);
        EXPECT_EQ(g.raw[3] & 0x0f, c.rcode);
        EXPECT_EQ(rd16(g.raw, 6), c.cnames.size() + c.addrs.size());
        EXPECT_EQ(srv.lastQuestion().type, c.type);  // all 16 bits went upstream (CAA is 257)
    }
}

// An answer that does not belong to the question: a wrong id or a wrong question breaks the connection (the right
// answer behind it is never read), a cut answer fails its question, a frame too short for a message breaks it too.
// Each fails at once, not at the bound. Each case on a server of its own, as every failure makes a server back off.
TEST_F(DotClient, AnswersThatDoNotBelongFailTheQuestionAtOnce)
{
    struct Case
    {
        const char* name;
        Edot_test_answer kind;
        bool thenRight;
        int connectionsLeft;  // open on the server once the failure is in
    };
    const Case cases[] = {
        {"wrongid.test", DOT_ANS_WRONG_ID, false, 0},      {"wrongid2.test", DOT_ANS_WRONG_ID, true, 0},
        {"wrongq.test", DOT_ANS_WRONG_QUESTION, false, 0}, {"wrongq2.test", DOT_ANS_WRONG_QUESTION, true, 0},
        {"garbage.test", DOT_ANS_GARBAGE, false, 0},       {"cut.test", DOT_ANS_CUT, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdot_test_server own;
        ASSERT_EQ(own.start(), 0);
        Cdot_test_rule r;
        r.kind = c.kind;
        r.thenRight = c.thenRight;
        r.addrs = {"192.0.2.77"};
        own.setRule(c.name, r);
        auto t0 = std::chrono::steady_clock::now();
        Cgot g = ask(c.name, 1, "127.0.0.1", own.port());
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.reason, DOT_FAIL_BAD_ANSWER);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "waited for the bound";
        for (int i = 0; i < 200 && own.openConnections() != c.connectionsLeft; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(own.openConnections(), c.connectionsLeft);
    }
}

TEST(DotClientAuth, AServerThatFailsAuthenticationGetsNoQuestion)
{
    struct Case
    {
        Edot_test_cert cert;
        const char* server;
        bool ok;
    };
    const Case cases[] = {
        {DOT_CERT_OTHER_CA, "127.0.0.1", false},    // untrusted chain
        {DOT_CERT_OTHER_ADDR, "127.0.0.1", false},  // trusted, but for another address
        {DOT_CERT_OTHER_ADDR, "localhost", false},  // trusted, but for another name
        {DOT_CERT_CN_ONLY, "localhost", false},     // the name only in the Common Name: names live in the SAN
        {DOT_CERT_GOOD, "localhost", true},         // the name against the DNS names (and sent as SNI)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cert) + " " + c.server);
        Cdot_test_server::Options o;
        o.cert = c.cert;
        Cdot_test_server srv(o);
        ASSERT_EQ(srv.start(), 0);
        Crecording_client cl;
        ASSERT_EQ(cl.query(c.server, srv.port(), 1, "auth.test", 1), 0);
        ASSERT_TRUE(cl.wait());
        Cgot g = cl.first();
        EXPECT_EQ(g.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(g.reason, DOT_FAIL_CERT);
            EXPECT_EQ(g.server, c.server);
            EXPECT_EQ(srv.questions(), 0u);
        }
    }
}

TEST_F(DotClient, FailuresComeAsFailuresAtOnce)
{
    // A bound socket that does not listen refuses connections.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    Cgot g = ask("refused.test", 1, "127.0.0.1", ntohs(sa.sin_port));
    close(fd);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_CONNECT);

    // Something that is no TLS server: it accepts and answers in plain text.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sa.sin_port = 0;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::thread plain([lfd] {
        int cfd = accept(lfd, nullptr, nullptr);
        if (cfd >= 0) {
            const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            EXPECT_GT(write(cfd, reply, sizeof reply - 1), 0);
            close(cfd);
        }
    });
    g = ask("plain.test", 1, "127.0.0.1", ntohs(sa.sin_port));
    plain.join();
    close(lfd);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_TLS);

    Cdns_tls_client::setExchangeTimeoutMs(300);
    // A listener that never accepts: TCP connects (backlog), the handshake never ends.
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sa.sin_port = 0;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    g = ask("mute.test", 1, "127.0.0.1", ntohs(sa.sin_port));
    close(lfd);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_TIMEOUT);

    const std::pair<Edot_test_answer, int> cases[] = {
        {DOT_ANS_SILENCE, DOT_FAIL_TIMEOUT},
        {DOT_ANS_RESET, DOT_FAIL_CLOSED},
        {DOT_ANS_CLOSE, DOT_FAIL_CLOSED},
    };
    for (const auto& [kind, reason] : cases) {
        SCOPED_TRACE(kind);
        Cdot_test_rule r;
        r.kind = kind;
        srv.setRule("bad.test", r);
        g = ask("bad.test");
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.reason, reason);
        EXPECT_EQ(g.tag, 77u);
        // The server is still usable afterwards, once its probe is answered.
        EXPECT_TRUE(answeredAgain("fine.test"));
    }
}

TEST_F(DotClient, AKeptConnectionThatDiesBeforeTheAnswerIsTriedOnceMore)
{
    Cdot_test_rule r;
    r.kind = DOT_ANS_CLOSE;
    srv.setRule("close.test", r);
    Cgot g = ask("close.test");  // on a connection of its own: no second try
    EXPECT_EQ(g.reason, DOT_FAIL_CLOSED);
    EXPECT_EQ(srv.questionsFor("close.test"), 1);
    ASSERT_TRUE(answeredAgain("warm.test"));
    g = ask("close.test");  // on the kept connection: once more on a fresh one, then the failure
    EXPECT_EQ(g.reason, DOT_FAIL_CLOSED);
    EXPECT_EQ(srv.questionsFor("close.test"), 3);
}

TEST_F(DotClient, QuestionsPipelinedBehindAClosingOneAreAskedAgain)
{
    Cdot_test_rule r;
    r.kind = DOT_ANS_CLOSE;
    srv.setRule("close.test", r);
    // Eight questions share one connection; the server answers in order and closes it at the fifth.
    std::vector<std::unique_ptr<Crecording_client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Crecording_client>());
        std::string name = i == 4 ? "close.test" : "p" + std::to_string(i) + ".test";
        ASSERT_EQ(clients.back()->query("127.0.0.1", srv.port(), 1, name.c_str(), 1), 0);
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i]->wait());
        Cgot g = clients[i]->first();
        EXPECT_EQ(g.ok, i != 4);
        if (i == 4) {
            EXPECT_EQ(g.reason, DOT_FAIL_CLOSED);
        }
    }
    EXPECT_EQ(srv.questionsFor("close.test"), 2);  // asked once more, then given up
}

TEST_F(DotClient, AThousandSequentialQuestionsCostAFewHandshakes)
{
    Crecording_client c;
    for (int i = 0; i < 1000; ++i) {
        std::string name = "n" + std::to_string(i) + ".seq.test";
        ASSERT_EQ(c.query("127.0.0.1", srv.port(), static_cast<uint16_t>(i), name.c_str(), 1, static_cast<uint32_t>(i)),
                  0);
        ASSERT_TRUE(c.wait(static_cast<size_t>(i) + 1));
    }
    std::vector<Cgot> got = c.got();
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].ok) << i;
        ASSERT_EQ(got[i].tag, i);
        ASSERT_EQ(rd16(got[i].raw, 0), i);
    }
    EXPECT_EQ(srv.questions(), 1000u);
    EXPECT_LE(srv.handshakes(), 3u);
}

TEST(DotClientReuse, AConnectionTheServerClosedIsReplacedAndTheSessionResumed)
{
    for (bool tls12 : {false, true}) {
        SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
        Cdot_test_server::Options o;
        o.tls12Only = tls12;
        Cdot_test_server srv(o);
        ASSERT_EQ(srv.start(), 0);
        Crecording_client c;
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(c.query("127.0.0.1", srv.port(), 9, "again.test", 1), 0);
            ASSERT_TRUE(c.wait(static_cast<size_t>(round) + 1));
            EXPECT_TRUE(c.got().back().ok);
            srv.closeConnections();  // as a server's idle timeout does, before or after the client sees it
        }
        EXPECT_EQ(srv.handshakes(), 3u);
        EXPECT_EQ(srv.resumed(), 2u);
    }
}

TEST_F(DotClient, AnIdleConnectionIsClosedAndTheNextOneResumes)
{
    Cdns_tls_client::setIdleCloseMs(100);
    ASSERT_TRUE(ask("idle.test").ok);
    // Waits (bounded) for the client to close the idle connection; the server sees it go.
    for (int i = 0; i < 2000 && srv.openConnections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Cdns_tls_client::setIdleCloseMs(15000);
    EXPECT_EQ(srv.openConnections(), 0);
    ASSERT_TRUE(ask("idle.test").ok);
    EXPECT_EQ(srv.handshakes(), 2u);
    EXPECT_EQ(srv.resumed(), 1u);
}

TEST_F(DotClient, ConcurrentClientsGetTheirOwnAnswers)
{
    constexpr int kClients = 50;
    for (int i = 0; i < kClients; ++i) {
        Cdot_test_rule r;
        r.addrs = {"10.0.0." + std::to_string(i)};
        srv.setRule("c" + std::to_string(i) + ".test", r);
    }
    std::vector<std::unique_ptr<Crecording_client>> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Crecording_client>());
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kClients; ++i) {
            std::string name = "c" + std::to_string(i) + ".test";
            ASSERT_EQ(clients[i]->query("127.0.0.1", srv.port(), static_cast<uint16_t>(i), name.c_str(), 1,
                                        static_cast<uint32_t>(1000 * round + i)),
                      0);
        }
        for (int i = 0; i < kClients; ++i) {
            ASSERT_TRUE(clients[i]->wait(static_cast<size_t>(round) + 1));
            Cgot g = clients[i]->got().back();
            ASSERT_TRUE(g.ok) << i;
            EXPECT_EQ(g.tag, static_cast<uint32_t>(1000 * round + i));
            EXPECT_EQ(g.addr, "10.0.0." + std::to_string(i));
            EXPECT_EQ(rd16(g.raw, 0), static_cast<unsigned>(i));
        }
    }
    EXPECT_LE(srv.handshakes(), 16u);  // pipelined over a few connections, not one each
}

TEST_F(DotClient, EveryStartedExchangeEndsInExactlyOneCallback)
{
    Cdns_tls_client::setExchangeTimeoutMs(300);
    const std::pair<const char*, Edot_test_answer> kinds[] = {
        {"reset.test", DOT_ANS_RESET},  {"silent.test", DOT_ANS_SILENCE}, {"garbage.test", DOT_ANS_GARBAGE},
        {"close.test", DOT_ANS_CLOSE},  {"wrong.test", DOT_ANS_WRONG_ID}, {"good.test", DOT_ANS_ANSWER},
        {"good2.test", DOT_ANS_ANSWER},
    };
    for (const auto& [name, kind] : kinds) {
        Cdot_test_rule r;
        r.kind = kind;
        r.addrs = {"192.0.2.55"};
        srv.setRule(name, r);
    }
    constexpr int kClients = 40;
    constexpr int kRounds = 4;
    std::vector<std::unique_ptr<Crecording_client>> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Crecording_client>());
    }
    // Resets and closes hit connections that other clients' questions share.
    for (int round = 0; round <= kRounds; ++round) {
        if (round == kRounds) {
            // The faults made the server back off: once the probes still out have ended, one answered
            // question brings it back for the last round.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            ASSERT_TRUE(answeredAgain("good2.test"));
        }
        for (int i = 0; i < kClients; ++i) {
            const char* name = round == kRounds ? "good.test" : kinds[(i + round) % 7].first;
            ASSERT_EQ(clients[i]->query("127.0.0.1", srv.port(), 7, name, 1, static_cast<uint32_t>(round)), 0);
        }
        for (int i = 0; i < kClients; ++i) {
            ASSERT_TRUE(clients[i]->wait(static_cast<size_t>(round) + 1));
        }
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        std::vector<Cgot> got = clients[i]->got();
        ASSERT_EQ(got.size(), static_cast<size_t>(kRounds) + 1);
        for (int round = 0; round <= kRounds; ++round) {
            EXPECT_EQ(got[round].tag, static_cast<uint32_t>(round));
            if (got[round].ok) {
                EXPECT_EQ(got[round].addr, "192.0.2.55");
            }
        }
        EXPECT_TRUE(got[kRounds].ok);
    }
}

TEST_F(DotClient, OneExchangeAtATimeAndBadInputStartsNothing)
{
    Cdot_test_rule slow;
    slow.delayMs = 300;
    slow.addrs = {"192.0.2.8"};
    srv.setRule("slow.test", slow);
    Crecording_client c;
    ASSERT_EQ(c.query("127.0.0.1", srv.port(), 1, "slow.test", 1, 1), 0);
    EXPECT_NE(c.query("127.0.0.1", srv.port(), 2, "other.test", 1, 2), 0);  // busy
    ASSERT_TRUE(c.wait());
    const std::string longServer(56, '1');
    const std::string longLabel(64, 'a');
    EXPECT_NE(c.query("", srv.port(), 3, "x.test", 1), 0);
    EXPECT_NE(c.query(nullptr, srv.port(), 3, "x.test", 1), 0);
    EXPECT_NE(c.query(longServer.c_str(), srv.port(), 3, "x.test", 1), 0);
    EXPECT_NE(c.query("127.0.0.1", 0, 3, "x.test", 1), 0);
    EXPECT_NE(c.query("127.0.0.1", srv.port(), 3, nullptr, 1), 0);
    EXPECT_NE(c.query("127.0.0.1", srv.port(), 3, (longLabel + ".test").c_str(), 1), 0);
    // Exactly one callback, for the exchange that started; then the client takes the next one.
    ASSERT_EQ(c.query("127.0.0.1", srv.port(), 4, "after.test", 1, 4), 0);
    ASSERT_TRUE(c.wait(2));
    std::vector<Cgot> got = c.got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tag, 1u);
    EXPECT_EQ(got[0].addr, "192.0.2.8");
    EXPECT_EQ(got[1].tag, 4u);
}

// A client that asks its next question from inside its callback, as the service does when it frees a node
// and the task hands the node a new query at once.
class Cchain_client : public Crecording_client
{
public:
    uint16_t port = 0;
    int left = 0;

protected:
    void record(Cgot& g) override
    {
        if (left > 0) {
            --left;
            EXPECT_EQ(
                query("127.0.0.1", port, static_cast<uint16_t>(left), "chain.test", 1, static_cast<uint32_t>(left)), 0);
        }
        Crecording_client::record(g);
    }
};

TEST_F(DotClient, TheNextQueryMayStartInsideTheCallback)
{
    Cchain_client c;
    c.port = srv.port();
    c.left = 5;
    ASSERT_EQ(c.query("127.0.0.1", srv.port(), 100, "chain.test", 1, 100), 0);
    ASSERT_TRUE(c.wait(6));
    std::vector<Cgot> got = c.got();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].tag, 100u);  // each callback sees its own exchange's tag
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].ok);
        EXPECT_EQ(got[i].tag, 5 - i);
    }
}

TEST_F(DotClient, AClientDestroyedMidExchangeGetsNoCallback)
{
    Cdot_test_rule silent;
    silent.kind = DOT_ANS_SILENCE;
    srv.setRule("never.test", silent);
    Cdot_test_rule late;
    late.delayMs = 50;
    late.addrs = {"192.0.2.50"};
    srv.setRule("late.test", late);
    Cdot_test_rule later = late;
    later.delayMs = 200;
    srv.setRule("later.test", later);
    Cdns_tls_client::setExchangeTimeoutMs(1000);
    for (int i = 0; i < 20; ++i) {
        // Recording clients: a callback into one already destroyed would touch freed members (ASan).
        auto c = std::make_unique<Crecording_client>();
        ASSERT_EQ(c->query("127.0.0.1", srv.port(), 1, i % 2 ? "never.test" : "late.test", 1), 0);
    }
    // By the time this answer comes, the late answers have come too; the engine goes on serving others.
    Cgot g = ask("later.test");
    EXPECT_TRUE(g.ok);
}

}  // namespace
