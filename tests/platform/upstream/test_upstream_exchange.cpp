// DNS-over-TLS client with several servers: server health, back-off, failover within one question, hedging a
// silent server, and server texts of the form address#name.
#include "common/dot_recording_client.h"
#include "common/dot_test_server.h"
#include "platform/upstream/dns_tls_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A loopback TCP socket bound to a free port: closed (refuses connections) or listening without ever accepting
// (connections complete in the backlog; TLS never starts). Closed with the object.
class Cdead_port
{
public:
    explicit Cdead_port(const char* address, uint16_t port, bool listening)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            (listening && listen(m_fd, 64) != 0) || getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            return;
        }
        m_port = ntohs(sa.sin_port);
    }
    ~Cdead_port()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Cdead_port(const Cdead_port&) = delete;
    Cdead_port& operator=(const Cdead_port&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The snapshot entry of one server, or a blank one (state NOT_ASKED, port 0) when the engine has none.
Cdot_health healthOf(const std::string& server, uint16_t port)
{
    for (const Cdot_health& h : Cdns_tls_client::healthSnapshot()) {
        if (h.server == server && h.port == port) {
            return h;
        }
    }
    return Cdot_health();
}

unsigned rd16(const std::vector<uint8_t>& raw, size_t at)
{
    return raw.size() < at + 2 ? 0 : static_cast<unsigned>(raw[at] << 8 | raw[at + 1]);
}

int64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the health listener was told, as "server up" or "server down <reason>".
std::mutex g_eventsMtx;
std::vector<std::string> g_events;  // guarded by g_eventsMtx

void recordHealth(const char* server, bool answering, int reason, const char*)
{
    std::lock_guard<std::mutex> lock(g_eventsMtx);  // guards g_events
    g_events.push_back(std::string(server) + (answering ? " up" : " down " + std::to_string(reason)));
}

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> lock(g_eventsMtx);  // guards g_events
    return g_events;
}

Cdot_candidates candidates(const std::vector<std::string>& servers)
{
    Cdot_candidates c;
    for (const std::string& s : servers) {
        snprintf(c.server[c.count++], DNS_SERVER_SIZE, "%s", s.c_str());
    }
    return c;
}

class DotFailover : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Cdns_tls_client::setExchangeTimeoutMs(4000);
        Cdns_tls_client::setHealthListener(&recordHealth);
        {
            std::lock_guard<std::mutex> lock(g_eventsMtx);  // guards g_events
            g_events.clear();
        }
        ASSERT_EQ(good.start(), 0);
    }
    void TearDown() override
    {
        Cdns_tls_client::setExchangeTimeoutMs(4000);
        Cdns_tls_client::setHealthListener(nullptr);
        Cdns_tls_client::setServerList(nullptr);
    }

    Cgot ask(const char* name, const char* server, uint16_t port)
    {
        Crecording_client c;
        EXPECT_EQ(c.query(server, port, 0x1234, name, 1, 5), 0);
        EXPECT_TRUE(c.wait());
        return c.got().empty() ? Cgot() : c.first();
    }

    // One question to several servers on the good server's port; *ms is how long the answer took.
    Cgot askAll(const char* name, const std::vector<std::string>& servers, int64_t* ms = nullptr)
    {
        Crecording_client c;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.query(candidates(servers), good.port(), 0x1234, name, 1, 5), 0);
        EXPECT_TRUE(c.wait());
        if (ms != nullptr) {
            *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        }
        return c.got().empty() ? Cgot() : c.first();
    }

    // Another server on the good one's port, at another loopback address (its text: address#dot.test).
    std::unique_ptr<Cdot_test_server> serverAt(const char* address, Edot_test_cert cert = DOT_CERT_NAMED)
    {
        Cdot_test_server::Options o;
        o.address = address;
        o.port = good.port();
        o.cert = cert;
        auto s = std::make_unique<Cdot_test_server>(o);
        EXPECT_EQ(s->start(), 0);
        return s;
    }

    Cdot_health health(const std::string& server) { return healthOf(server, good.port()); }

    Cdot_test_server good;  // 127.0.0.1
};

TEST_F(DotFailover, HealthCountsAnswersAndFailuresAndBacksOff)
{
    EXPECT_EQ(healthOf("127.0.0.1", good.port()).port, 0);  // never asked: not in the snapshot
    ASSERT_TRUE(ask("h1.test", "127.0.0.1", good.port()).ok);
    Cdot_health h = healthOf("127.0.0.1", good.port());
    EXPECT_EQ(h.state, DOT_HEALTH_ANSWERING);
    EXPECT_EQ(h.answers, 1u);
    EXPECT_EQ(h.failures, 0u);
    EXPECT_GE(h.srttMs, 0);
    EXPECT_GT(h.certNotAfter, nowMs() / 1000);  // the test certificates are valid for a while yet
    EXPECT_EQ(h.failingSince, 0);

    Cdead_port closed("127.0.0.1", 0, false);
    ASSERT_NE(closed.port(), 0);
    const int64_t before = nowMs();
    Cgot g = ask("h2.test", "127.0.0.1", closed.port());
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_CONNECT);
    h = healthOf("127.0.0.1", closed.port());
    EXPECT_EQ(h.state, DOT_HEALTH_BACKING_OFF);
    EXPECT_EQ(h.consecutiveFailures, 1u);
    EXPECT_EQ(h.failures, 1u);
    EXPECT_EQ(h.lastReason, DOT_FAIL_CONNECT);
    EXPECT_NE(std::string(h.lastDetail), "");
    EXPECT_GT(h.backoffLeftMs, 0);
    EXPECT_LE(h.backoffLeftMs, 1000);  // the first back-off is one second
    EXPECT_GE(h.failingSince, before - 1000);
    EXPECT_LE(h.failingSince, nowMs() + 1000);
    EXPECT_GE(h.backoffUntil, h.failingSince);
    EXPECT_EQ(h.lastErrorAt, h.failingSince);
}

TEST_F(DotFailover, ACertainFailureMovesTheQuestionToTheNextServerAtOnce)
{
    auto untrusted = serverAt("127.0.0.3", DOT_CERT_OTHER_CA);
    auto closing = serverAt("127.0.0.4");
    Cdot_test_rule reset;
    reset.kind = DOT_ANS_RESET;
    closing->setRule("move3.test", reset);
    struct Case
    {
        const char* name;
        const char* first;
        int reason;
    };
    const Case cases[] = {
        {"move1.test", "127.0.0.2#dot.test", DOT_FAIL_CONNECT},  // nothing listens there: refused
        {"move2.test", "127.0.0.3#dot.test", DOT_FAIL_CERT},
        {"move3.test", "127.0.0.4#dot.test", DOT_FAIL_CLOSED},
        {"move4.test", "dot.test#127.0.0.4", DOT_FAIL_CONNECT},  // no address to connect to
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        int64_t ms = 0;
        Cgot g = askAll(c.name, {c.first, "127.0.0.1"}, &ms);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.addr, "192.0.2.1");
        EXPECT_EQ(rd16(g.raw, 0), 0x1234u);
        EXPECT_LT(ms, 1400);  // not held until the first server's attempt limit
        EXPECT_EQ(good.questionsFor(c.name), 1);
        Cdot_health h = health(c.first);
        EXPECT_EQ(h.state, DOT_HEALTH_BACKING_OFF);
        EXPECT_EQ(h.lastReason, c.reason);
        EXPECT_EQ(h.failures, 1u);
    }
    EXPECT_EQ(untrusted->questions(), 0u);
    EXPECT_EQ(closing->questionsFor("move3.test"), 1);
    EXPECT_EQ(health("127.0.0.1").answers, 4u);

    // Every server failing for certain: the failure is the last one's, at once.
    int64_t ms = 0;
    Cgot g = askAll("move5.test", {"127.0.0.5#dot.test", "127.0.0.6#dot.test"}, &ms);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_CONNECT);
    EXPECT_EQ(g.server, "127.0.0.6#dot.test");
    EXPECT_LT(ms, 1400);
}

TEST_F(DotFailover, ASilentServerGetsTheQuestionSentOnWithoutBeingGivenUp)
{
    // Accepts TCP (in the backlog) but never a TLS handshake: with no round trip known, the limit is 1.5 s.
    Cdead_port blackHole("127.0.0.7", good.port(), true);
    ASSERT_NE(blackHole.port(), 0);
    int64_t ms = 0;
    Cgot g = askAll("hedge1.test", {"127.0.0.7#dot.test", "127.0.0.1"}, &ms);
    ASSERT_TRUE(g.ok);
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, 3500);

    // Shakes hands but never answers: its limit follows the handshake's round trip (the 250 ms floor here).
    auto mute = serverAt("127.0.0.8");
    Cdot_test_rule silence;
    silence.kind = DOT_ANS_SILENCE;
    mute->setRule("hedge2.test", silence);
    g = askAll("hedge2.test", {"127.0.0.8#dot.test", "127.0.0.1"}, &ms);
    ASSERT_TRUE(g.ok);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 1400);
    EXPECT_EQ(mute->questionsFor("hedge2.test"), 1);
    // It answered nothing while the other did: it is skipped now.
    Cdot_health h = health("127.0.0.8#dot.test");
    EXPECT_EQ(h.state, DOT_HEALTH_BACKING_OFF);
    EXPECT_EQ(h.lastReason, DOT_FAIL_TIMEOUT);
    g = askAll("hedge3.test", {"127.0.0.8#dot.test", "127.0.0.1"}, &ms);
    ASSERT_TRUE(g.ok);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(mute->questionsFor("hedge3.test"), 0);

    // The first server keeps its chance: slow, it still answers before the black hole behind it.
    auto slow = serverAt("127.0.0.9");
    Cdot_test_rule late;
    late.delayMs = 700;
    late.addrs = {"198.51.100.4"};
    slow->setRule("hedge4.test", late);
    Cdead_port blackHole2("127.0.0.10", good.port(), true);
    g = askAll("hedge4.test", {"127.0.0.9#dot.test", "127.0.0.10#dot.test"}, &ms);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.addr, "198.51.100.4");
    EXPECT_GE(ms, 650);
}

TEST_F(DotFailover, ABackOffSkipsAServerUntilItsProbeAndOneAnswerResetsIt)
{
    auto flaky = serverAt("127.0.0.11");
    Cdot_test_rule reset;
    reset.kind = DOT_ANS_RESET;
    flaky->setRule("f1.test", reset);
    flaky->setRule("f3.test", reset);
    const std::vector<std::string> both = {"127.0.0.11#dot.test", "127.0.0.1"};
    ASSERT_TRUE(askAll("f1.test", both).ok);
    Cdot_health h = health(both[0]);
    EXPECT_EQ(h.state, DOT_HEALTH_BACKING_OFF);
    EXPECT_EQ(h.consecutiveFailures, 1u);

    ASSERT_TRUE(askAll("f2.test", both).ok);  // skipped during its back-off
    EXPECT_EQ(flaky->questionsFor("f2.test"), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(health(both[0]).backoffLeftMs + 50));
    EXPECT_EQ(health(both[0]).state, DOT_HEALTH_FAILING);
    ASSERT_TRUE(askAll("f3.test", both).ok);  // the probe, which fails again: the back-off doubles
    EXPECT_EQ(flaky->questionsFor("f3.test"), 1);
    h = health(both[0]);
    EXPECT_EQ(h.consecutiveFailures, 2u);
    EXPECT_GT(h.backoffLeftMs, 1000);
    EXPECT_LE(h.backoffLeftMs, 2000);

    std::this_thread::sleep_for(std::chrono::milliseconds(h.backoffLeftMs + 50));
    Cgot g = askAll("f4.test", both);  // the probe that is answered
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(flaky->questionsFor("f4.test"), 1);
    EXPECT_EQ(good.questionsFor("f4.test"), 0);
    h = health(both[0]);
    EXPECT_EQ(h.state, DOT_HEALTH_ANSWERING);
    EXPECT_EQ(h.consecutiveFailures, 0u);
    EXPECT_EQ(h.failures, 2u);
    EXPECT_EQ(h.answers, 1u);
    EXPECT_EQ(h.failingSince, 0);
    std::vector<std::string> told;
    for (const std::string& e : events()) {
        if (e.rfind(both[0], 0) == 0) {
            told.push_back(e);
        }
    }
    const std::vector<std::string> want = {both[0] + " down 5", both[0] + " down 5", both[0] + " up"};
    EXPECT_EQ(told, want);
}

TEST_F(DotFailover, AProbeOfASilentServerCostsItsQuestionLittleAndIsDecidedByItsOwnOutcome)
{
    Cdead_port blackHole("127.0.0.16", good.port(), true);
    const std::vector<std::string> both = {"127.0.0.16#dot.test", "127.0.0.1"};
    int64_t ms = 0;
    ASSERT_TRUE(askAll("p1.test", both, &ms).ok);  // the first time: the full limit
    EXPECT_GE(ms, 1400);
    Cdot_health h = health(both[0]);
    ASSERT_EQ(h.state, DOT_HEALTH_BACKING_OFF);
    std::this_thread::sleep_for(std::chrono::milliseconds(h.backoffLeftMs + 50));

    ASSERT_TRUE(askAll("p2.test", both, &ms).ok);  // the probe: the next server after the floor
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 1000);
    h = health(both[0]);
    EXPECT_EQ(h.state, DOT_HEALTH_FAILING);  // not decided yet: its connection may still come up
    EXPECT_EQ(h.consecutiveFailures, 1u);
    // Its connection's handshake bound (4 s from the first question) decides it: the back-off doubles.
    for (int i = 0; i < 800 && health(both[0]).consecutiveFailures < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    h = health(both[0]);
    EXPECT_EQ(h.consecutiveFailures, 2u);
    EXPECT_EQ(h.lastReason, DOT_FAIL_TIMEOUT);
    EXPECT_GT(h.backoffLeftMs, 1000);
}

// Every server backing off: the question fails at once and goes on only as the probe of the server whose
// back-off ends first; while that probe is out, the next question is not even sent.
TEST_F(DotFailover, WhenEveryServerIsBackingOffTheQuestionFailsAtOnceAndProbesTheOneWhoseBackOffEndsFirst)
{
    auto a = serverAt("127.0.0.12", DOT_CERT_OTHER_CA);
    auto b = serverAt("127.0.0.13", DOT_CERT_OTHER_CA);
    EXPECT_FALSE(askAll("all1.test", {"127.0.0.12#dot.test"}).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(askAll("all2.test", {"127.0.0.13#dot.test"}).ok);
    Cgot g = askAll("all3.test", {"127.0.0.13#dot.test", "127.0.0.12#dot.test"});
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_CERT);
    EXPECT_EQ(g.server, "127.0.0.12#dot.test");
    for (int i = 0; i < 200 && a->connections() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(a->connections(), 2u);  // the probe
    EXPECT_EQ(b->connections(), 1u);
}

TEST_F(DotFailover, AddressHashNameAndNamesFromTheHostsFile)
{
    auto named = serverAt("127.0.0.14");
    char path[] = "/tmp/brellum-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char hosts[] = "# test hosts\n127.0.0.9 other.test\n::1 six.test\n127.0.0.14\tfirst.test  Dot.Test # x\n";
    ASSERT_EQ(write(fd, hosts, sizeof hosts - 1), static_cast<ssize_t>(sizeof hosts - 1));
    close(fd);
    Cdns_tls_client::setHostsFile(path);
    Cdot_test_rule nx;
    nx.rcode = 3;
    named->setRule("missing.test", nx);  // the lookup over DoT (of 127.0.0.14#dot.test) finds nothing either
    struct Case
    {
        const char* server;
        int reason;  // 0 answered
    };
    const Case cases[] = {
        {"127.0.0.14#dot.test", 0},
        {"dot.test", 0},                // from the hosts file, by an alias, in another case
        {"127.0.0.14", DOT_FAIL_CERT},  // the certificate is for the name only
        {"127.0.0.14#other.test", DOT_FAIL_CERT},
        {"dot.test#127.0.0.14", DOT_FAIL_CONNECT},
        {"#dot.test", DOT_FAIL_CONNECT},
        {"missing.test", DOT_FAIL_CONNECT},  // not in the hosts file: no resolver is asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        Cgot g = ask("named.test", c.server, good.port());
        EXPECT_EQ(g.ok, c.reason == 0);
        EXPECT_EQ(g.reason, c.reason);
        if (c.reason == 0) {
            EXPECT_EQ(named->lastSni(), "dot.test");
        }
    }
    Cdns_tls_client::setHostsFile(nullptr);
    unlink(path);
    EXPECT_EQ(named->questionsFor("named.test"), 2);
}

TEST_F(DotFailover, ANameNotInTheHostsFileIsAskedOverDotOfAServerGivenByAddress)
{
    auto named = serverAt("127.0.0.19");
    Cdot_test_rule where;
    where.addrs = {"127.0.0.19"};
    good.setRule("dot.test", where);
    char path[] = "/tmp/brellum-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Cdns_tls_client::setHostsFile(path);
    ASSERT_TRUE(ask("warm.test", "127.0.0.1", good.port()).ok);
    Cgot g = ask("via.test", "dot.test", good.port());
    Cdns_tls_client::setHostsFile(nullptr);
    unlink(path);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(named->questionsFor("via.test"), 1);
    EXPECT_EQ(named->lastSni(), "dot.test");
    EXPECT_EQ(good.questionsFor("dot.test"), 1);
    EXPECT_EQ(good.lastQuestion().type, 1);
    EXPECT_EQ(good.questionsFor("via.test"), 0);
}

// A server deleted from the list looks up no other server's name and drops out of the health snapshot; back in
// the list, it starts afresh and looks names up again.
TEST_F(DotFailover, AServerOutOfTheListLooksUpNoNameAndItsHealthIsForgotten)
{
    char path[] = "/tmp/brellum-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Cdns_tls_client::setHostsFile(path);
    ASSERT_TRUE(ask("listed.test", "127.0.0.1", good.port()).ok);
    ASSERT_EQ(health("127.0.0.1").answers, 1u);

    std::vector<std::string> list = {"lost.test"};
    Cdns_tls_client::setServerList(&list);
    for (int i = 0; i < 200 && health("127.0.0.1").port != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(health("127.0.0.1").port, 0) << "a deleted server is still in the snapshot";
    Cgot g = ask("q1.test", "lost.test", good.port());
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.reason, DOT_FAIL_CONNECT);
    EXPECT_EQ(good.questionsFor("lost.test"), 0) << "a deleted server was asked for a name";

    list = {"127.0.0.1", "found.test"};
    Cdns_tls_client::setServerList(&list);
    for (int i = 0; i < 200 && health("127.0.0.1").port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Cdot_health h = health("127.0.0.1");
    EXPECT_EQ(h.port, good.port());
    EXPECT_EQ(h.state, DOT_HEALTH_NOT_ASKED);
    EXPECT_EQ(h.answers, 0u);
    EXPECT_EQ(h.srttMs, -1);
    ask("q2.test", "found.test", good.port());  // the certificate is not for that name: only the lookup matters
    EXPECT_EQ(good.questionsFor("found.test"), 1);
    Cdns_tls_client::setHostsFile(nullptr);
    unlink(path);
}

TEST_F(DotFailover, ANetworkChangeDropsKeptConnectionsAndEndsBackOffs)
{
    ASSERT_TRUE(ask("net1.test", "127.0.0.1", good.port()).ok);
    EXPECT_EQ(good.openConnections(), 1);
    EXPECT_FALSE(askAll("net2.test", {"127.0.0.15#dot.test"}).ok);
    EXPECT_EQ(health("127.0.0.15#dot.test").state, DOT_HEALTH_BACKING_OFF);
    Cdns_tls_client::networkChanged();
    for (int i = 0; i < 400 && good.openConnections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(good.openConnections(), 0);
    Cdot_health h = health("127.0.0.15#dot.test");
    EXPECT_EQ(h.state, DOT_HEALTH_FAILING);  // still failing, but asked again by the next question
    EXPECT_EQ(h.backoffLeftMs, 0);
    ASSERT_TRUE(ask("net3.test", "127.0.0.1", good.port()).ok);
}

// A suspend clock 10 s ahead of CLOCK_BOOTTIME once asleep is set: as if the system had slept that long.
std::atomic<bool> g_asleep{false};
int64_t sleptClock()
{
    timespec b{};
    clock_gettime(CLOCK_BOOTTIME, &b);
    return static_cast<int64_t>(b.tv_sec) * 1000000000LL + b.tv_nsec + (g_asleep.load() ? 10000000000LL : 0);
}

TEST_F(DotFailover, AResumeFromSleepDropsKeptConnectionsAndEndsBackOffs)
{
    Cdns_tls_client::setSuspendClock(&sleptClock);
    ASSERT_TRUE(ask("wake1.test", "127.0.0.1", good.port()).ok);
    EXPECT_FALSE(askAll("wake2.test", {"127.0.0.20#dot.test"}).ok);
    EXPECT_EQ(good.openConnections(), 1);
    g_asleep.store(true);
    ASSERT_TRUE(ask("wake3.test", "127.0.0.1", good.port()).ok);  // wakes the engine, which sees the sleep first
    Cdns_tls_client::setSuspendClock(nullptr);
    EXPECT_EQ(good.handshakes(), 2u);  // the kept connection was dropped before the question came to it
    Cdot_health h = health("127.0.0.20#dot.test");
    EXPECT_EQ(h.state, DOT_HEALTH_FAILING);
    EXPECT_EQ(h.backoffLeftMs, 0);
}

}  // namespace
