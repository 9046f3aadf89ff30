// Plain DNS on the upstream engine: which answers are taken, random ids and ports, TC asked again over TCP, a
// silent server asked again, and failover and health shared with the DoT servers.
#include "common/dns_plain_test_server.h"
#include "common/dot_recording_client.h"
#include "platform/upstream/dns_tls_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each query in these tests is made with this one id, so a test can check both sides: the client
// must get it back in its answer, while the server must have been asked under a different one.
constexpr uint16_t kClientId = 0x1a2b;

Cdot_candidates plain(std::initializer_list<std::pair<const char*, uint16_t>> servers)
{
    Cdot_candidates c;
    for (const auto& [addr, port] : servers) {
        snprintf(c.server[c.count], DNS_SERVER_SIZE, "%s", addr);
        c.port[c.count] = port;
        c.transport[c.count] = UPSTREAM_PLAIN;
        snprintf(c.given[c.count], UPSTREAM_GIVEN_SIZE, "%s:%u", addr, port);
        ++c.count;
    }
    return c;
}

// A UDP port on 127.0.0.1 where nothing listens: a datagram sent there comes back as port unreachable.
uint16_t closedUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The braces leave the port at zero, so bind lets the kernel pick a free one; getsockname then
    // reads back which it was, in network byte order.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// Gives back a copy, since the snapshot ends with the call. An unknown text yields a
// value-initialised entry rather than an error, so a missing server only shows when the caller
// compares fields.
Cdot_health healthOfGiven(const std::string& given)
{
    for (const Cdot_health& h : Cdns_tls_client::healthSnapshot()) {
        if (given == h.given) {
            return h;
        }
    }
    return {};
}

class UpstreamPlain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The timeout is static, shared by the whole program, and the silent-server test shortens
        // it; setting it here gives each test the same 4 s whatever ran before.
        Cdns_tls_client::setExchangeTimeoutMs(4000);
        ASSERT_EQ(srv.start(), 0);
    }
    // GoogleTest builds a new fixture for each test, so rules and recorded questions start afresh
    // and the exact question counts below hold.
    Cdns_plain_test_server srv{"127.0.0.1"};
};

TEST_F(UpstreamPlain, TakesOnlyTheAnswerFromTheServerToItsQuestion)
{
    // Each forged answer comes first and carries another address: taking it would show.
    const std::pair<const char*, Eplain_test_answer> cases[] = {
        {"right.corp.test", PLAIN_ANS_ANSWER},
        {"wrong-id.corp.test", PLAIN_ANS_WRONG_ID},
        {"wrong-question.corp.test", PLAIN_ANS_WRONG_QUESTION},
        {"other-port.corp.test", PLAIN_ANS_OTHER_PORT},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        srv.setRule(name, {kind, "10.8.0.7"});
        // A new client for each case, so first() can only be the answer to this case's question.
        Crecording_client client;
        ASSERT_EQ(client.query(plain({{"127.0.0.1", srv.port()}}), 0, kClientId, name, DNS_TYPE_A), 0);
        ASSERT_TRUE(client.wait());
        Cgot g = client.first();
        EXPECT_TRUE(g.ok);
        EXPECT_EQ(g.addr, "10.8.0.7");
        ASSERT_GE(g.raw.size(), 2u);
        // The id is the first two bytes, high byte first: 0x1a << 8 | 0x2b gives 0x1a2b. The size
        // check above keeps the indexing in range.
        EXPECT_EQ(g.raw[0] << 8 | g.raw[1], kClientId);  // the client sees its own id
    }
    for (const Cplain_test_question& q : srv.questions()) {
        EXPECT_NE(q.id, kClientId) << q.name;
        EXPECT_FALSE(q.overTcp) << q.name;
        EXPECT_TRUE(q.hasOpt) << q.name;
        EXPECT_FALSE(q.padded) << q.name;  // in clear, padding hides nothing
    }
}

TEST_F(UpstreamPlain, EveryQuestionHasItsOwnRandomIdAndPort)
{
    constexpr int kQuestions = 8;
    for (int i = 0; i < kQuestions; ++i) {
        Crecording_client client;
        const std::string name = "n" + std::to_string(i) + ".corp.test";
        ASSERT_EQ(client.query(plain({{"127.0.0.1", srv.port()}}), 0, kClientId, name.c_str(), DNS_TYPE_A), 0);
        ASSERT_TRUE(client.wait());
    }
    // The sets drop duplicates, so eight questions with one repeated id leave seven entries and
    // still pass, while two repeats leave six and fail.
    std::set<uint16_t> ids;
    std::set<uint16_t> ports;
    for (const Cplain_test_question& q : srv.questions()) {
        ids.insert(q.id);
        ports.insert(q.srcPort);
    }
    // Random 16-bit draws: eight all alike but one would be a broken generator, not bad luck.
    EXPECT_GE(ids.size(), static_cast<size_t>(kQuestions - 1));
    EXPECT_GE(ports.size(), static_cast<size_t>(kQuestions - 1));
    EXPECT_EQ(ids.count(kClientId), 0u);
}

TEST_F(UpstreamPlain, TruncatedAnswerIsAskedAgainOverTcp)
{
    srv.setRule("big.corp.test", {PLAIN_ANS_TRUNCATE, "10.8.0.9"});
    // The counter is static and may already hold counts from earlier tests, so only its growth is
    // compared.
    const uint64_t before = Cdns_tls_client::truncatedCount();
    Crecording_client client;
    ASSERT_EQ(client.query(plain({{"127.0.0.1", srv.port()}}), 0, kClientId, "big.corp.test", DNS_TYPE_A), 0);
    ASSERT_TRUE(client.wait());
    EXPECT_TRUE(client.first().ok);
    EXPECT_EQ(client.first().addr, "10.8.0.9");
    std::vector<Cplain_test_question> qs = srv.questions();
    // Must stop the test on a mismatch, as both entries are indexed next: the UDP question first,
    // then the TCP one.
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_FALSE(qs[0].overTcp);
    EXPECT_TRUE(qs[1].overTcp);
    EXPECT_NE(qs[1].id, kClientId);
    EXPECT_EQ(Cdns_tls_client::truncatedCount(), before + 1);
}

TEST_F(UpstreamPlain, LostDatagramIsSentAgain)
{
    srv.setRule("lossy.corp.test", {PLAIN_ANS_DROP_FIRST, "10.8.0.10"});
    Crecording_client client;
    ASSERT_EQ(client.query(plain({{"127.0.0.1", srv.port()}}), 0, kClientId, "lossy.corp.test", DNS_TYPE_A), 0);
    ASSERT_TRUE(client.wait());
    EXPECT_TRUE(client.first().ok);
    EXPECT_EQ(client.first().addr, "10.8.0.10");
    // The dropped datagram counts too: one lost, one answered, and no third.
    EXPECT_EQ(srv.questions().size(), 2u);
}

TEST_F(UpstreamPlain, RefusedServerFailsOverAndShowsInHealth)
{
    const uint16_t dead = closedUdpPort();
    Crecording_client client;
    ASSERT_EQ(
        client.query(plain({{"127.0.0.1", dead}, {"127.0.0.1", srv.port()}}), 0, kClientId, "fo.corp.test", DNS_TYPE_A),
        0);
    ASSERT_TRUE(client.wait());
    EXPECT_TRUE(client.first().ok);
    // No rule is set for this name, so this is the address the test server gives by itself.
    EXPECT_EQ(client.first().addr, "192.0.2.53");
    const std::string deadGiven = "127.0.0.1:" + std::to_string(dead);
    const std::string liveGiven = "127.0.0.1:" + std::to_string(srv.port());
    EXPECT_EQ(client.first().server, liveGiven);  // named by its given text
    Cdot_health d = healthOfGiven(deadGiven);
    EXPECT_EQ(d.transport, UPSTREAM_PLAIN);
    EXPECT_EQ(d.port, dead);
    // The port unreachable reply is reported as a failed connection, not as a timeout.
    EXPECT_EQ(d.lastReason, DOT_FAIL_CONNECT);
    EXPECT_EQ(d.state, DOT_HEALTH_BACKING_OFF);
    Cdot_health l = healthOfGiven(liveGiven);
    EXPECT_EQ(l.state, DOT_HEALTH_ANSWERING);
    EXPECT_EQ(l.answers, 1u);
}

TEST_F(UpstreamPlain, SilentServerFailsAtTheBoundAndNamesAreRefused)
{
    // Comes after SetUp, so it replaces the 4 s for this test.
    Cdns_tls_client::setExchangeTimeoutMs(1500);
    srv.setRule("quiet.corp.test", {PLAIN_ANS_SILENCE, ""});
    Crecording_client client;
    ASSERT_EQ(client.query(plain({{"127.0.0.1", srv.port()}}), 0, kClientId, "quiet.corp.test", DNS_TYPE_A), 0);
    ASSERT_TRUE(client.wait());
    EXPECT_FALSE(client.first().ok);
    EXPECT_EQ(client.first().reason, DOT_FAIL_TIMEOUT);
    // A lower bound, because how many repeats fit into 1.5 s depends on the resend timing.
    EXPECT_GE(srv.questions().size(), 2u);  // sent again while it stayed silent
    // A plain server named by a host name would need a lookup in clear: refused before anything starts.
    Crecording_client other;
    Cdot_candidates named = plain({{"dns.corp.test", 53}});
    // The refusal is the return value of query itself, so there is no answer to wait for. The port
    // here is valid, which leaves the host name as the cause; the next line turns this round, with
    // a literal address and port 0.
    EXPECT_EQ(other.query(named, 0, kClientId, "a.corp.test", DNS_TYPE_A), 4);
    EXPECT_EQ(other.query(plain({{"127.0.0.1", 0}}), 0, kClientId, "a.corp.test", DNS_TYPE_A), 4);  // no port
}

}  // namespace
