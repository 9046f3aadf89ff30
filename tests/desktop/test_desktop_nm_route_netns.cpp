// A VPN reported by a mocked NetworkManager (on a private bus) through the real service in a private network
// namespace: while the VPN's entry is there, its domain is asked of its name server (a plain DNS server of our own
// on 127.0.0.5:53) and answered from the cache after that; once the entry goes, the domain goes back to the DoT
// server (127.0.0.1:853) and the answers the VPN's server gave are gone from the cache.
#include "desktop/desktop_nm_dns.h"

#include "common/dns_plain_test_server.h"
#include "common/dot_test_server.h"
#include "common/netns.h"
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_dot_result.h"
#include "db/db_rule.h"
#include "desktop/nm_mock_bus.h"
#include "service/main.h"
#include "service/netns_svc_util.h"
#include "service/svc_test_util.h"
#include "service/vesk_app.h"
#include "service/vesk_route.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr int kRouteWithinMs = 1000;          // a connection's rules follow it within a second
constexpr const char* kVpnAddr = "10.5.0.1";  // what the VPN's server answers; the DoT server says 192.0.2.1
const char* const kVpn =
    R"([{"nameservers": ["127.0.0.5"], "domains": ["corp.test"], "interface": "tun0", "priority": 50, "vpn": true}])";

std::string home;
std::unique_ptr<Cdot_test_server> dot;
std::unique_ptr<Cdns_plain_test_server> vpnServer;
QCoreApplication* app = nullptr;

class RouteEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!test_in_private_netns() || !nm_mock::available()) {
            return;
        }
        static int argc = 1;
        static char name[] = "test_desktop_nm_route_netns";
        static char* argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        home = test_make_home();
        Cdot_test_server::caFile();  // sets SSL_CERT_FILE before any DoT client reads it
        Cdot_test_server::Options opts;
        opts.port = 853;
        dot.reset(new Cdot_test_server(opts));
        ASSERT_EQ(dot->start(), 0);
        vpnServer.reset(new Cdns_plain_test_server("127.0.0.5", 53));
        ASSERT_EQ(vpnServer->start(), 0);
        init_db();
        for (const char* addr : {"1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
            db_dot_del(addr);  // the first-start servers
        }
        ASSERT_EQ(db_dot_set("127.0.0.1", "test DoT"), 0);
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new RouteEnv);

TEST(NmRoute, AVpnsDomainGoesToItsServerWhileItIsConnectedAndItsAnswersGoWithIt)
{
    BRELLUM_REQUIRE_NETNS();
    if (app == nullptr) {
        GTEST_SKIP() << "python3-dbusmock is not installed (tools/deps.sh installs it)";
    }
    nm_mock::Cbus mock;
    ASSERT_TRUE(mock.startBus());
    ASSERT_TRUE(mock.startMock());
    Cdesktop_nm_dns reader(mock.connection(), nullptr);
    reader.start();
    ASSERT_TRUE(nm_mock::waitFor(nm_mock::kStartMs, [&] { return reader.present(); }));
    vpnServer->setRule("wiki.corp.test", {PLAIN_ANS_ANSWER, kVpnAddr});
    Csvc_udp_client client;
    auto ask = [&](uint16_t id) {
        EXPECT_TRUE(client.ask(53, id, "wiki.corp.test", DNS_TYPE_A));
        return svc_read_answer(client.receive(3000), id, "wiki.corp.test", DNS_TYPE_A).addr;
    };
    const auto log = [] { return test_read_file(svc_log_path(home)); };

    ASSERT_TRUE(mock.setConfiguration(kVpn));
    QElapsedTimer since;
    since.start();
    Cdb_rule_match m = {};
    EXPECT_TRUE(nm_mock::waitFor(kRouteWithinMs, [&] { return cache_rule_match("wiki.corp.test", &m) == 0; }))
        << since.elapsed() << " ms";
    EXPECT_EQ(ask(0x5a01), kVpnAddr) << log();
    EXPECT_TRUE(svc_wait_log(home, "[5a01] 'wiki.corp.test' -> rule 'corp.test' (VPN tun0) 127.0.0.5")) << log();
    EXPECT_EQ(ask(0x5a02), kVpnAddr);  // from the cache
    EXPECT_EQ(vpnServer->questionsUnder("corp.test"), 1);
    EXPECT_EQ(dot->questionsFor("wiki.corp.test"), 0);
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    ASSERT_EQ(cache_dot_result_get("wiki.corp.test", DNS_TYPE_A | VESK_KEY_RULE, addr, &ttl), 0);

    // The VPN disconnects: the domain is the DoT server's again, and nothing the VPN's server said is answered.
    ASSERT_TRUE(mock.setConfiguration("[]"));
    since.start();
    EXPECT_TRUE(nm_mock::waitFor(kRouteWithinMs, [&] { return cache_rule_match("wiki.corp.test", &m) == 8; }))
        << since.elapsed() << " ms";
    EXPECT_EQ(cache_dot_result_get("wiki.corp.test", DNS_TYPE_A | VESK_KEY_RULE, addr, &ttl), 8);
    EXPECT_EQ(ask(0x5a03), "192.0.2.1") << log();
    EXPECT_EQ(dot->questionsFor("wiki.corp.test"), 1);
    EXPECT_EQ(vpnServer->questionsUnder("corp.test"), 1);
}

}  // namespace
