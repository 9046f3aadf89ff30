// Sign-in mode without a network: the offer, the click, the four ways it ends (each dropping the answers learnt in
// it and nothing else), the 5-minute bound on the test clock, and the network's servers read from resolv.conf.
#include "service/vesk_signin.h"

#include "common/test_clock_dbs.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "platform/base/kov_time.h"
#include "service/vesk_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Signin : public CachesOnTestClock
{
protected:
    void SetUp() override
    {
        CachesOnTestClock::SetUp();
        veskSignin().reset();
    }
    void TearDown() override
    {
        veskSignin().reset();
        CachesOnTestClock::TearDown();
    }
    // One parsed and one raw answer learnt in the mode, and one of each from the DoT list.
    static void storeBoth()
    {
        const unsigned char raw[] = {0, 1, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(cache_dot_result_set("portal.test", 1 | VESK_KEY_SIGNIN, 0, "10.0.0.80", 300), 0);
        ASSERT_EQ(cache_dot_forward_set("portal.test", 28 | VESK_KEY_SIGNIN, raw, sizeof(raw)), 0);
        ASSERT_EQ(cache_dot_result_set("kept.test", 1, 0, "192.0.2.80", 300), 0);
        ASSERT_EQ(cache_dot_forward_set("kept.test", 28, raw, sizeof(raw)), 0);
    }
    static std::vector<std::string> rows()
    {
        std::vector<std::string> r = test_db_rows(cacheDB, "select host, rrtype from tbl_dot_result", 2);
        for (const std::string& f : test_db_rows(cacheDB, "select host, rrtype from tbl_dot_forward", 2)) {
            r.push_back(f);
        }
        return r;
    }
};

TEST_F(Signin, OfferedByThePortalOnOnlyByTheClickWithTheNetworksOwnServers)
{
    Cvesk_signin& s = veskSignin();
    Cdot_candidates c;
    EXPECT_EQ(s.state(), SIGNIN_OFF);
    s.noteConnectivity(3);  // limited: not a portal
    EXPECT_EQ(s.state(), SIGNIN_OFF);
    s.noteConnectivity(VESK_NM_CONNECTIVITY_PORTAL);
    EXPECT_EQ(s.state(), SIGNIN_WANTED);
    EXPECT_FALSE(s.on());  // offered, and nothing goes in clear
    EXPECT_FALSE(s.candidates(&c));
    EXPECT_EQ(s.start({"127.0.0.53", "::1", "not an address", "0.0.0.0"}), 1);  // never loopback
    EXPECT_EQ(s.state(), SIGNIN_WANTED);
    EXPECT_EQ(s.start({"127.0.0.53", "10.0.0.1", "fe80::1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}), 0);
    EXPECT_EQ(s.state(), SIGNIN_ON);
    EXPECT_TRUE(s.on());
    EXPECT_EQ(s.secondsLeft(), VESK_SIGNIN_SECONDS);
    ASSERT_TRUE(s.candidates(&c));
    ASSERT_EQ(c.count, VESK_SIGNIN_MAX_SERVERS);
    EXPECT_STREQ(c.server[0], "10.0.0.1");
    EXPECT_STREQ(c.server[1], "fe80::1");
    EXPECT_EQ(c.port[0], 53);
    EXPECT_EQ(c.transport[0], UPSTREAM_PLAIN);
    EXPECT_STREQ(c.given[0], "10.0.0.1 (sign-in)");   // its health is never taken for a DoT server's
    s.noteConnectivity(VESK_NM_CONNECTIVITY_PORTAL);  // the portal still there: the mode goes on
    EXPECT_EQ(s.state(), SIGNIN_ON);
}

// However the mode ends, the answers learnt in it go and the others stay; the time bound is 5 minutes.
TEST_F(Signin, EveryEndDropsTheAnswersLearntInItAndNothingElse)
{
    const char* const ends[] = {"full", "dot", "user", "time"};
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        ASSERT_EQ(test_dbs_open(), 0);
        Cvesk_signin& s = veskSignin();
        ASSERT_EQ(s.start({"10.0.0.1"}), 0);
        storeBoth();
        const std::string e = end;
        if (e == "full") {
            s.noteConnectivity(VESK_NM_CONNECTIVITY_FULL);
        } else if (e == "dot") {
            s.noteDotAnswered();
        } else if (e == "user") {
            s.end("ended by the user");
        } else {
            KovTestClockAdvanceMs((VESK_SIGNIN_SECONDS - 1) * 1000LL);
            EXPECT_EQ(s.state(), SIGNIN_ON);
            EXPECT_EQ(s.secondsLeft(), 1);
            EXPECT_EQ(rows().size(), 4u);
            KovTestClockAdvanceMs(1000);
        }
        EXPECT_EQ(s.state(), SIGNIN_OFF);
        EXPECT_FALSE(s.on());
        EXPECT_EQ(s.secondsLeft(), 0);
        EXPECT_EQ(rows(), (std::vector<std::string>{"kept.test|1", "kept.test|28"}));
    }
}

TEST(SigninServers, ResolvConfNameServersButNeverThisComputer)
{
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"nameserver 192.168.1.1\n", {"192.168.1.1"}},
        {"# by NetworkManager\nsearch lan\nnameserver 10.0.0.1\noptions edns0\nnameserver 2001:db8::53\n",
         {"10.0.0.1", "2001:db8::53"}},
        {"nameserver 127.0.0.53\nnameserver ::1\nnameserver 127.0.0.1\n", {}},  // stubs: this computer
        {"nameserver 10.0.0.1\nnameserver 10.0.0.1\n", {"10.0.0.1"}},
        {"nameserver 10.0.0.1.5\nnameserver dns.example\nnameserver\n  nameserver 10.0.0.9 # comment\n", {"10.0.0.9"}},
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\nnameserver 10.0.0.5\n",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
        {"", {}},
    };
    for (const auto& [text, servers] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(veskResolvConfServers(text), servers);
    }
}

}  // namespace
