// DNS-over-TLS client with several servers: server health, back-off, failover within one question, hedging a
// silent server, and server texts of the form address#name.
#include "common/dot_recording_client.h"
#include "common/dot_test_server.h"
#include "platform/dns/dns_tls_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A loopback TCP socket bound to a free port: closed (refuses connections) or listening without ever accepting
// (connections complete in the backlog; TLS never starts). Closed with the object.
class Cdead_port
{
public:
    explicit Cdead_port(bool listening)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

int64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class DotFailover : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Cdns_tls_client::setExchangeTimeoutMs(4000);
        ASSERT_EQ(good.start(), 0);
    }
    void TearDown() override { Cdns_tls_client::setExchangeTimeoutMs(4000); }

    Cgot ask(const char* name, const char* server, uint16_t port)
    {
        Crecording_client c;
        EXPECT_EQ(c.query(server, port, 0x1234, name, 1, 5), 0);
        EXPECT_TRUE(c.wait());
        return c.got().empty() ? Cgot() : c.first();
    }

    Cdot_test_server good;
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

    Cdead_port closed(false);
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

}  // namespace
