// The real service in a private network namespace on a network that wants a sign-in: the only DoT server is
// black-holed, and a plain DNS server on 10.9.0.1 (an address of this namespace, not loopback) stands for the
// network's own. Nothing goes to it before the click; after it the names are answered by it, its answers kept
// apart; the network fully connected ends the mode and the caches keep none of them; the mode ends by itself after
// 5 minutes (test clock). The connectivity is told as the NetworkManager reader tells it; the click is the slot's
// own call. One service per process, so the cases share it and run in this file's order.
#include "service/main.h"
#include "service/vesk_signin.h"

#include "common/dns_plain_test_server.h"
#include "common/dot_test_server.h"
#include "common/netns.h"
#include "common/test_dbs.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "netns_svc_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr const char* kNetworkDns = "10.9.0.1";

std::string home;
std::unique_ptr<Cdns_plain_test_server> networkDns;
int holeFd = -1;

class SigninEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!test_in_private_netns()) {
            return;
        }
        home = test_make_home();
        KovTestClockEnable(true);
        Cdot_test_server::caFile();
        // The network's own server needs an address that is not loopback: one more on lo of this namespace.
        ASSERT_EQ(std::system("ip addr add 10.9.0.1/32 dev lo"), 0);
        networkDns.reset(new Cdns_plain_test_server(kNetworkDns, 53));
        ASSERT_EQ(networkDns->start(), 0);
        holeFd = svc_open_black_hole("127.0.0.2");
        ASSERT_GE(holeFd, 0);
        init_db();
        for (const char* s : {"1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
            db_dot_del(s);
        }
        ASSERT_EQ(db_dot_set("127.0.0.2#localhost", "black hole"), 0);
        Cdns_tls_client::setExchangeTimeoutMs(1500);
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new SigninEnv);

int signinRows()
{
    const std::string r =
        test_db_rows(cacheDB, "select count(*) from tbl_dot_result where (rrtype & 524288) != 0", 1)[0];
    const std::string f =
        test_db_rows(cacheDB, "select count(*) from tbl_dot_forward where (rrtype & 524288) != 0", 1)[0];
    return std::stoi(r) + std::stoi(f);
}

TEST(SigninMode, NothingInClearBeforeTheClickThenTheNetworksServerUntilFullyConnected)
{
    BRELLUM_REQUIRE_NETNS();
    Csvc_udp_client client;
    Csvc_heard before = svc_ask_and_wait(client, 0x1001, "login.portal.test", 3000);
    EXPECT_EQ(before.rcode, DNS_RCODE_SERVFAIL);

    veskSignin().noteConnectivity(VESK_NM_CONNECTIVITY_PORTAL);
    EXPECT_EQ(veskSignin().state(), SIGNIN_WANTED);
    Csvc_heard offered = svc_ask_and_wait(client, 0x1002, "login.portal.test", 3000);
    EXPECT_EQ(offered.rcode, DNS_RCODE_SERVFAIL);
    EXPECT_EQ(networkDns->questions().size(), 0u);  // offered is not on: nothing in clear

    ASSERT_EQ(veskSignin().start({kNetworkDns}), 0);  // the click
    Cplain_test_rule page;
    page.addr = "10.9.0.80";
    networkDns->setRule("login.portal.test", page);
    Csvc_heard on = svc_ask_and_wait(client, 0x1003, "login.portal.test", 3000);
    EXPECT_EQ(on.rcode, 0);
    EXPECT_EQ(on.addr, "10.9.0.80");
    EXPECT_LE(on.ms, 1000);
    EXPECT_EQ(networkDns->questionsUnder("portal.test"), 1);
    EXPECT_TRUE(svc_wait_log(home, "[1003] 'login.portal.test' via the network's own DNS (sign-in) 10.9.0.1"));
    Csvc_heard again = svc_ask_and_wait(client, 0x1004, "login.portal.test", 1000);
    EXPECT_EQ(again.addr, "10.9.0.80");  // from the mode's own cache
    EXPECT_EQ(networkDns->questionsUnder("portal.test"), 1);
    EXPECT_GE(signinRows(), 1);

    veskSignin().noteConnectivity(VESK_NM_CONNECTIVITY_FULL);
    EXPECT_EQ(veskSignin().state(), SIGNIN_OFF);
    EXPECT_EQ(signinRows(), 0);
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    Csvc_heard after = svc_ask_and_wait(client, 0x1005, "login.portal.test", 3000);
    EXPECT_EQ(after.rcode, DNS_RCODE_SERVFAIL);  // neither cached nor a stale answer, and not asked in clear
    EXPECT_EQ(networkDns->questionsUnder("portal.test"), 1);
}

TEST(SigninMode, EndsByItselfAfterFiveMinutes)
{
    BRELLUM_REQUIRE_NETNS();
    Csvc_udp_client client;
    ASSERT_EQ(veskSignin().start({kNetworkDns}), 0);
    EXPECT_EQ(svc_ask_and_wait(client, 0x2001, "wifi.portal.test", 3000).addr, "192.0.2.53");
    EXPECT_GE(signinRows(), 1);
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    KovTestClockAdvanceMs((VESK_SIGNIN_SECONDS + 2) * 1000LL);  // the 2 s clean-up ends it, without anyone asking
    EXPECT_TRUE(svc_wait_until([] { return !veskSignin().on(); }));
    EXPECT_EQ(signinRows(), 0);
    EXPECT_TRUE(svc_wait_log(home, "sign-in mode ended (its 5 minutes are up)"));
    const int asked = networkDns->questionsUnder("portal.test");
    Csvc_heard after = svc_ask_and_wait(client, 0x2002, "wifi.portal.test", 3000);
    EXPECT_EQ(after.rcode, DNS_RCODE_SERVFAIL);
    EXPECT_EQ(networkDns->questionsUnder("portal.test"), asked);
}

}  // namespace
