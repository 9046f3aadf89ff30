// The real service in a private network namespace when its only DoT server goes away: names it had answered are
// answered from their lapsed rows (stale answers), within the client's wait, until the setting or a day says no;
// the server's late answer refreshes the row; and a name asked twice near the end of its time is asked again in
// the background while its clients are answered at once. The test clock moves the caches' time; the DoT engine
// and the clients keep real time. One service per process, so the cases share it and run in this file's order.
#include "service/main.h"
#include "service/vesk_app.h"
#include "service/vesk_stats.h"
#include "service/vesk_task.h"
#include "service/vesk_tls_pool.h"

#include "common/dns_test_msg.h"
#include "common/dot_test_server.h"
#include "common/netns.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_param.h"
#include "netns_svc_util.h"
#include "svc_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kGood = "127.0.0.1";                // the test server, its certificate for 127.0.0.1
constexpr const char* kRefusing = "127.0.0.3#localhost";  // nothing listens there: every exchange fails at once
constexpr const char* kHole = "127.0.0.2#localhost";      // takes connections, never says a word

std::string home;
std::unique_ptr<Cdot_test_server> dot;
int holeFd = -1;

// Only this server in the list.
void useServer(const char* server)
{
    for (const char* s : {kGood, kRefusing, kHole, "1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
        db_dot_del(s);
    }
    ASSERT_EQ(db_dot_set(server, "test"), 0);
}

class StaleEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!test_in_private_netns()) {
            return;
        }
        home = test_make_home();
        KovTestClockEnable(true);
        Cdot_test_server::caFile();  // sets SSL_CERT_FILE before any DoT client reads it
        Cdot_test_server::Options opts;
        opts.port = 853;
        dot.reset(new Cdot_test_server(opts));
        ASSERT_EQ(dot->start(), 0);
        holeFd = svc_open_black_hole("127.0.0.2");
        ASSERT_GE(holeFd, 0);
        init_db();
        useServer(kGood);
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new StaleEnv);

bool logHas(const std::string& text, int ms = 8000)
{
    return svc_wait_log(home, text, ms);
}

// The seconds past its time of the first stale answer with addr the log holds; -1 when there is none.
int stalePastSeconds(const std::string& addr)
{
    const std::string text = test_read_file(svc_log_path(home));
    const std::string tail = " s past its time: '" + addr + "'";
    const std::string head = "] stale answer, ";
    for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
        const size_t from = text.rfind(head, at);
        if (from != std::string::npos && from + head.size() < at) {
            const std::string n = text.substr(from + head.size(), at - from - head.size());
            if (n.find_first_not_of("0123456789") == std::string::npos) {
                return std::stoi(n);
            }
        }
    }
    return -1;
}

// True when msg ends with Extended DNS Error Stale Answer, the option a stale answer's OPT ends with.
bool endsWithStaleEde(const std::vector<uint8_t>& msg)
{
    const uint8_t ede[] = {0, 15, 0, 2, 0, DNS_EDE_STALE_ANSWER};
    return msg.size() > sizeof(ede) && std::equal(ede, ede + sizeof(ede), msg.end() - sizeof(ede));
}

// Learns name from the good server (TTL 60 kept), then takes the server away as given (kRefusing or kHole) and
// lets the row lapse on the caches' clock.
void learnThenLoseTheServer(Csvc_udp_client& client, uint16_t id, const std::string& name, const char* addr,
                            const char* instead)
{
    useServer(kGood);
    Cdot_test_rule rule;
    rule.addrs = {addr};
    rule.ttl = 60;
    dot->setRule(name, rule);
    Csvc_heard first = svc_ask_and_wait(client, id, name, 3000);
    ASSERT_EQ(first.rcode, 0);
    ASSERT_EQ(first.addr, addr);
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    useServer(instead);
    KovTestClockAdvanceMs(61000);  // no exchange in flight: the self-check finds nothing to take back
}

// The server refusing connections (every exchange fails for certain) or black-holed (no answer ever): the lapsed
// row answers within 2 s, TTL 30, EDE Stale Answer for an EDNS client, instead of SERVFAIL.
TEST(Stale, ServerGoneGivesTheOldAnswerWithTtl30WithinTwoSeconds)
{
    BRELLUM_REQUIRE_NETNS();
    Csvc_udp_client client;
    const uint64_t staleBefore = veskStats.stale.load();
    for (const char* instead : {kRefusing, kHole}) {
        SCOPED_TRACE(instead);
        const std::string name = std::string(instead == kHole ? "hole" : "refused") + ".stale.test";
        learnThenLoseTheServer(client, 0x1000, name, "192.0.2.50", instead);
        for (bool edns : {false, true}) {
            SCOPED_TRACE(edns);
            Csvc_heard h = svc_ask_and_wait(client, edns ? 0x1102 : 0x1101, name, 3000, edns);
            EXPECT_EQ(h.rcode, 0);
            EXPECT_EQ(h.addr, "192.0.2.50");
            EXPECT_EQ(h.ttl, 30u);
            EXPECT_LE(h.ms, 2000);
            EXPECT_EQ(endsWithStaleEde(h.bytes), edns);
        }
        ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    }
    // Counted from the row's end, 61 s after it was learnt: a second or so, more when a slow build let the caches'
    // whole-second clock turn meanwhile; never the 61 s since it was stored.
    EXPECT_TRUE(svc_wait_until([] { return stalePastSeconds("192.0.2.50") > 0; }));
    EXPECT_LE(stalePastSeconds("192.0.2.50"), 10);
    EXPECT_GE(veskStats.stale.load() - staleBefore, 4u);
}

TEST(Stale, SettingZeroGivesServfail)
{
    BRELLUM_REQUIRE_NETNS();
    Csvc_udp_client client;
    ASSERT_EQ(db_param_set(PARAM_ID_STALE_SECONDS, "0"), 0);
    learnThenLoseTheServer(client, 0x2000, "off.stale.test", "192.0.2.51", kRefusing);
    Csvc_heard h = svc_ask_and_wait(client, 0x2001, "off.stale.test", 3000);
    ASSERT_EQ(db_param_set(PARAM_ID_STALE_SECONDS, "86400"), 0);
    EXPECT_EQ(h.rcode, DNS_RCODE_SERVFAIL);
}

// The server answers again, but late: the client has the stale answer at the wait's end, and the late answer
// refreshes the row, which the next client gets fresh.
TEST(Stale, ServerBackLateRefreshesTheRow)
{
    BRELLUM_REQUIRE_NETNS();
    Csvc_udp_client client;
    learnThenLoseTheServer(client, 0x3000, "back.stale.test", "192.0.2.52", kRefusing);
    useServer(kGood);
    Cdot_test_rule slow;
    slow.addrs = {"192.0.2.53"};
    slow.ttl = 60;
    slow.delayMs = 2500;
    dot->setRule("back.stale.test", slow);
    Csvc_heard h = svc_ask_and_wait(client, 0x3001, "back.stale.test", 2500);
    EXPECT_EQ(h.rcode, 0);
    EXPECT_EQ(h.addr, "192.0.2.52");
    EXPECT_EQ(h.ttl, 30u);
    EXPECT_GE(h.ms, VESK_STALE_AFTER_MS - 100);
    EXPECT_LE(h.ms, 2000);
    EXPECT_TRUE(client.receive(1500).empty());  // the late answer goes to the caches only
    ASSERT_TRUE(logHas("[3001] DoT result after the stale answer, kept: '192.0.2.53'"));
    Csvc_heard fresh = svc_ask_and_wait(client, 0x3002, "back.stale.test", 1000);
    EXPECT_EQ(fresh.addr, "192.0.2.53");
    EXPECT_EQ(fresh.ttl, 60u);
    EXPECT_LE(fresh.ms, 500);
    EXPECT_EQ(dot->questionsFor("back.stale.test"), 2);
}

// A name asked twice near the end of its time is asked upstream once, in the background: its clients are answered
// from the cache at once although the server now takes a second, and the next asker gets the new answer. A name
// asked only once more is left to lapse.
TEST(Prefetch, NameAskedTwiceNearItsEndIsAskedOnceInTheBackground)
{
    BRELLUM_REQUIRE_NETNS();
    Csvc_udp_client client;
    useServer(kGood);
    Cdot_test_rule rule;
    rule.addrs = {"192.0.2.60"};
    rule.ttl = 60;
    dot->setRule("pre.test", rule);
    dot->setRule("once.test", rule);
    ASSERT_EQ(svc_ask_and_wait(client, 0x4001, "pre.test", 3000).addr, "192.0.2.60");
    ASSERT_EQ(svc_ask_and_wait(client, 0x4002, "once.test", 3000).addr, "192.0.2.60");
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    rule.addrs = {"192.0.2.61"};
    rule.delayMs = 1000;
    dot->setRule("pre.test", rule);
    dot->setRule("once.test", rule);
    KovTestClockAdvanceMs(55000);  // 5 s left of 60: under a tenth
    const uint64_t refreshed = veskStats.refreshed.load();
    for (uint16_t id : {0x4003, 0x4004, 0x4007}) {  // the third finds the refresh on its way
        Csvc_heard h = svc_ask_and_wait(client, id, "pre.test", 1000);
        EXPECT_EQ(h.addr, "192.0.2.60");
        EXPECT_LE(h.ms, 300);  // never waits for the refresh
    }
    Csvc_heard once = svc_ask_and_wait(client, 0x4005, "once.test", 1000);
    EXPECT_EQ(once.addr, "192.0.2.60");
    ASSERT_TRUE(logHas("] refreshed before it lapsed: '192.0.2.61'"));
    EXPECT_EQ(veskStats.refreshed.load() - refreshed, 1u);
    Csvc_heard after = svc_ask_and_wait(client, 0x4006, "pre.test", 1000);
    EXPECT_EQ(after.addr, "192.0.2.61");
    EXPECT_LE(after.ms, 300);
    EXPECT_EQ(dot->questionsFor("pre.test"), 2);
    EXPECT_EQ(dot->questionsFor("once.test"), 1);
}

// Last: moves the caches' clock a day on. A row a day past its time is never served: SERVFAIL. The clock moved
// here runs on in real time as well, and the caches count whole seconds, so the asks stay 30 s clear of the day's
// end on either side: a second's margin is used up by a slow build between the learning and the ask. The exact
// second is checked by the caches' own tests.
TEST(StaleLast, ADayPastItsTimeGivesServfail)
{
    BRELLUM_REQUIRE_NETNS();
    Csvc_udp_client client;
    learnThenLoseTheServer(client, 0x5000, "day.stale.test", "192.0.2.54", kRefusing);
    KovTestClockAdvanceMs((86400 - 31) * 1000LL);  // lapsed 1 s ago, now 86370 s
    Csvc_heard h = svc_ask_and_wait(client, 0x5001, "day.stale.test", 3000);
    EXPECT_EQ(h.rcode, 0);  // half a minute short of a day: still answered
    EXPECT_EQ(h.ttl, 30u);
    ASSERT_TRUE(svc_wait_until([] { return svc_busy_nodes() == 0; }));
    KovTestClockAdvanceMs(60000);
    h = svc_ask_and_wait(client, 0x5002, "day.stale.test", 3000);
    EXPECT_EQ(h.rcode, DNS_RCODE_SERVFAIL);
}

}  // namespace
