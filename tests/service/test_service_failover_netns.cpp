// The real service in a private network namespace with bad upstreams: one server refusing, one black-holed, one
// good; the only server down for a while, black-holed or slow. Every client hears within its wait: an answer,
// or SERVFAIL when none can come. One service per process, so the cases share it and run in this file's order.
#include "service/main.h"
#include "service/vesk_app.h"
#include "service/vesk_task.h"
#include "service/vesk_tls_pool.h"

#include "common/dot_test_server.h"
#include "common/netns.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "netns_svc_util.h"
#include "svc_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Cclock = std::chrono::steady_clock;

constexpr const char* kGood = "127.0.0.1";                // the test server, its certificate for 127.0.0.1
constexpr const char* kRefusing = "127.0.0.3#localhost";  // nothing listens there
constexpr const char* kHole = "127.0.0.2#localhost";      // takes connections, never says a word
constexpr const char* kSecond = "127.0.0.4#localhost";    // a second good test server

std::string home;
std::unique_ptr<Cdot_test_server> dot;
std::unique_ptr<Cdot_test_server> dot2;
int holeFd = -1;

bool runGood()
{
    dot.reset();
    Cdot_test_server::Options opts;
    opts.port = 853;
    dot.reset(new Cdot_test_server(opts));
    return dot->start() == 0;
}

// Only these servers in the list, in this order of rows.
void useServers(std::initializer_list<const char*> servers)
{
    for (const char* s : {kGood, kRefusing, kHole, kSecond, "1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
        db_dot_del(s);
    }
    for (const char* s : servers) {
        ASSERT_EQ(db_dot_set(s, "test"), 0);
    }
    // A server an earlier case made fail is still backing off when the list is rebuilt within one engine turn
    // (it never left the list the engine saw), and would fail this case's first question at once.
    Cdns_tls_client::networkChanged();
}

class FailoverEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!test_in_private_netns()) {
            return;
        }
        home = test_make_home();
        Cdot_test_server::caFile();  // sets SSL_CERT_FILE before any DoT client reads it
        ASSERT_TRUE(runGood());
        Cdot_test_server::Options second;
        second.address = "127.0.0.4";
        second.port = 853;
        dot2 = std::make_unique<Cdot_test_server>(second);
        ASSERT_EQ(dot2->start(), 0);
        holeFd = svc_open_black_hole("127.0.0.2");
        ASSERT_GE(holeFd, 0);
        init_db();
        useServers({kGood});
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new FailoverEnv);

int64_t msSince(Cclock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Cclock::now() - t0).count();
}

int64_t percentile99(std::vector<int64_t> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    size_t k = (v.size() * 99 + 99) / 100 - 1;
    return v[std::min(k, v.size() - 1)];
}

// Three servers, one refusing, one black-holed, one good; new names in a steady stream, each client waiting 2 s on
// its first try: nearly all are answered in that time.
TEST(Failover, OneGoodServerOfThreeAnswersNearlyEveryFirstTry)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kRefusing, kHole, kGood});
    constexpr int kNames = 240;
    constexpr int kGapMs = 70;  // about 17 s in all
    Csvc_udp_client client;
    std::map<uint16_t, Cclock::time_point> sentAt;
    std::map<uint16_t, int64_t> answeredMs;
    auto collect = [&](int ms) {
        auto end = Cclock::now() + std::chrono::milliseconds(ms);
        for (int64_t left = ms; left > 0; left = -msSince(end)) {
            std::vector<uint8_t> got = client.receive(static_cast<int>(left));
            if (got.size() < 12) {
                continue;
            }
            uint16_t id = static_cast<uint16_t>(got[0] << 8 | got[1]);
            auto it = sentAt.find(id);
            const std::string name = "fo" + std::to_string(id - 0x1000) + ".test";
            Csvc_answer a = svc_read_answer(got, id, name.c_str(), 1);
            if (it != sentAt.end() && a.ok && a.rcode == 0 && a.addr == "192.0.2.1" && !answeredMs.count(id)) {
                answeredMs[id] = msSince(it->second);
            }
        }
    };
    for (int i = 0; i < kNames; ++i) {
        uint16_t id = static_cast<uint16_t>(0x1000 + i);
        const std::string name = "fo" + std::to_string(i) + ".test";
        sentAt[id] = Cclock::now();
        ASSERT_TRUE(client.ask(53, id, name.c_str(), 1));
        collect(kGapMs);
    }
    collect(2500);
    int firstTry = 0;
    std::vector<int64_t> times;
    std::vector<int64_t> late;  // after the first seconds
    for (const auto& [id, ms] : answeredMs) {
        if (ms <= 2000) {
            ++firstTry;
            times.push_back(ms);
            if (id - 0x1000 >= 40) {
                late.push_back(ms);
            }
        }
    }
    const auto slow = std::count_if(times.begin(), times.end(), [](int64_t ms) { return ms > 1000; });
    EXPECT_GE(firstTry * 1000, kNames * 995) << firstTry << " of " << kNames << " answered within 2 s";
    // A question that met the black hole first waits out its attempt limit (1.5 s at most) before the next server
    // answers: a little more than 1.5 s, never the client's whole wait.
    EXPECT_LE(percentile99(times), 1700) << slow << " answers took over 1 s";
    // Once the bad servers have failed, their back-offs keep questions off them.
    EXPECT_LE(percentile99(late), 600) << slow << " answers took over 1 s";
}

// The only server black-holed: the client hears SERVFAIL when the question's time is up, never silence.
TEST(Failover, OnlyServerBlackHoledGivesServfailAtTheBound)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kHole});
    Cdns_tls_client::setExchangeTimeoutMs(1500);
    Csvc_udp_client client;
    Csvc_heard h = svc_ask_and_wait(client, 0x2001, "hole.test", 5000);
    Cdns_tls_client::setExchangeTimeoutMs(4000);
    EXPECT_EQ(h.rcode, DNS_RCODE_SERVFAIL);
    EXPECT_GE(h.ms, 1000);
    EXPECT_LE(h.ms, 3500);
}

// The only server answers after 3 s: the client's first try (2 s) times out, its retry waits on the same question
// upstream and gets the answer.
TEST(Failover, SlowOnlyServerAnswersTheClientsRetry)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kGood});
    Cdot_test_rule slow;
    slow.addrs = {"192.0.2.33"};
    slow.delayMs = 3000;
    dot->setRule("slow.test", slow);
    Csvc_udp_client client;
    Csvc_heard first = svc_ask_and_wait(client, 0x3001, "slow.test", 2000);
    EXPECT_EQ(first.rcode, -1) << "answered after " << first.ms << " ms";
    Csvc_heard retry = svc_ask_and_wait(client, 0x3002, "slow.test", 3000);
    EXPECT_EQ(retry.rcode, 0);
    EXPECT_EQ(retry.addr, "192.0.2.33");
    EXPECT_EQ(dot->questionsFor("slow.test"), 1);
    dot->closeConnections();
}

// The only server refuses connections for a while: every question meanwhile hears SERVFAIL at once. Once it is
// back, a question that finds it backing off still hears SERVFAIL at once but sends the probe, and the questions
// after the probe's answer are answered.
TEST(Failover, OnlyServerDownGivesServfailAtOnceAndBackIsAnsweredSoon)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kGood});
    dot.reset();
    Csvc_udp_client client;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "down" + std::to_string(i) + ".test";
        Csvc_heard h = svc_ask_and_wait(client, static_cast<uint16_t>(0x4000 + i), name, 2000);
        EXPECT_EQ(h.rcode, DNS_RCODE_SERVFAIL) << name;
        EXPECT_LE(h.ms, 1500) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(runGood());
    auto t0 = Cclock::now();
    Csvc_heard back;
    for (int i = 0; i < 30 && back.rcode != 0; ++i) {
        const std::string name = "back" + std::to_string(i) + ".test";
        back = svc_ask_and_wait(client, static_cast<uint16_t>(0x4100 + i), name, 2000);
        EXPECT_TRUE(back.rcode == 0 || (back.rcode == DNS_RCODE_SERVFAIL && back.ms <= 1000)) << name;
        if (back.rcode != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(back.rcode, 0);
    EXPECT_EQ(back.addr, "192.0.2.1");
    EXPECT_LE(msSince(t0), 1500);
}

// How long this machine takes right now to answer a question the service answers itself: the slowest of a few.
// The bounds below are 100 ms past a question's arrival, plus twice this, so a loaded machine (the sanitizer
// runs beside each other) does not fail them while a wait on any upstream timer still does.
int64_t localAnswerMs(Csvc_udp_client& client)
{
    int64_t slowest = 0;
    for (int i = 0; i < 3; ++i) {
        Csvc_heard h = svc_ask_and_wait(client, static_cast<uint16_t>(0x6f00 + i), "localhost", 2000);
        slowest = std::max(slowest, h.ms < 0 ? 2000 : h.ms);
    }
    return slowest;
}

// The only server silent: once it has failed, each new question hears SERVFAIL at once, not after a wait on it.
TEST(Failover, AfterTheOnlyServersFirstFailureEachNewQuestionHearsServfailAtOnce)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kHole});
    Cdns_tls_client::setExchangeTimeoutMs(1500);
    Csvc_udp_client client;
    Csvc_heard first = svc_ask_and_wait(client, 0x6001, "silent0.test", 4000);
    EXPECT_EQ(first.rcode, DNS_RCODE_SERVFAIL);
    const int64_t bound = 100 + 2 * localAnswerMs(client);
    for (int i = 1; i <= 20; ++i) {
        const std::string name = "silent" + std::to_string(i) + ".test";
        Csvc_heard h = svc_ask_and_wait(client, static_cast<uint16_t>(0x6001 + i), name, 3000);
        EXPECT_EQ(h.rcode, DNS_RCODE_SERVFAIL) << name;
        EXPECT_LE(h.ms, bound) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Cdns_tls_client::setExchangeTimeoutMs(4000);
}

// An answer that does not belong (cut inside its record, a wrong id, a wrong question): with a second server it
// answers at once, with one server SERVFAIL comes at once.
TEST(Failover, AnAnswerThatDoesNotBelongMovesOnAtOnce)
{
    BRELLUM_REQUIRE_NETNS();
    const std::pair<const char*, Edot_test_answer> kinds[] = {
        {"cut", DOT_ANS_CUT}, {"wrongid", DOT_ANS_WRONG_ID}, {"wrongq", DOT_ANS_WRONG_QUESTION}};
    Csvc_udp_client client;
    const int64_t bound = 100 + 2 * localAnswerMs(client);
    uint16_t id = 0x6100;
    for (bool two : {true, false}) {
        if (two) {
            useServers({kGood, kSecond});
        } else {
            useServers({kGood});
        }
        for (const auto& [kind, answer] : kinds) {
            // The rotation starts every other question at the second server: of a few names, one meets the bad
            // answer (and after it the first server backs off, which the reset ends for the next kind).
            Cdns_tls_client::networkChanged();
            int asked = 0;
            for (int n = 0; n < 6 && asked == 0; ++n) {
                const std::string name = std::string(kind) + (two ? "2-" : "1-") + std::to_string(n) + ".test";
                SCOPED_TRACE(name);
                Cdot_test_rule r;
                r.kind = answer;
                r.addrs = {"192.0.2.61"};
                dot->setRule(name, r);
                Csvc_heard h = svc_ask_and_wait(client, id++, name, 3000);
                EXPECT_LE(h.ms, bound);
                EXPECT_EQ(h.rcode, two ? 0 : DNS_RCODE_SERVFAIL);
                if (two) {
                    EXPECT_EQ(h.addr, "192.0.2.1");  // the second server's
                }
                asked += dot->questionsFor(name);
            }
            EXPECT_GE(asked, 1) << kind << ": the bad answer was never met";
        }
    }
}

// A repeat of a cached name in other letters is answered from the cache, in the client's own letters.
TEST(Failover, ARepeatInAnotherCaseIsAnsweredFromTheCache)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kGood});
    Cdns_tls_client::networkChanged();
    Csvc_udp_client client;
    Csvc_heard h = svc_ask_and_wait(client, 0x6201, "evil.w.test", 3000);
    ASSERT_EQ(h.rcode, 0);
    ASSERT_TRUE(client.ask(53, 0x6202, "EVIL.w.Test", 1));
    std::vector<uint8_t> got = client.receive(3000);
    Csvc_answer a = svc_read_answer(got, 0x6202, "EVIL.w.Test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.1");
    const uint8_t asked[] = {4, 'E', 'V', 'I', 'L', 1, 'w', 4, 'T', 'e', 's', 't', 0};
    EXPECT_NE(std::search(got.begin(), got.end(), std::begin(asked), std::end(asked)), got.end());
    EXPECT_EQ(dot->questionsFor("evil.w.test"), 1);
}

}  // namespace
