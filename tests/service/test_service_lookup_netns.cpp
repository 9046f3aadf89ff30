// The real service in a private network namespace with a server known only by a name that no hosts file has, so
// its address is asked over DoT of the other server, given by address, which shakes hands and then answers
// nothing. Bursts of new questions are timed so that their deadlines and hedge times fall in the turn the lookup times
// out, cycle after cycle: every client hears SERVFAIL and the service lives on.
#include "service/main.h"
#include "service/vesk_app.h"

#include "common/dot_test_server.h"
#include "common/netns.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "netns_svc_util.h"
#include "platform/upstream/dns_tls_client.h"
#include "svc_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Cclock = std::chrono::steady_clock;

constexpr const char* kSilent = "127.0.0.2#localhost";  // shakes hands, then never answers the test's names

// Lives as long as the service; destroyed at exit, which joins its connection threads.
std::unique_ptr<Cdot_test_server> silent;

// The silent server says nothing to name.
void silence(const std::string& name)
{
    Cdot_test_rule r;
    r.kind = DOT_ANS_SILENCE;
    silent->setRule(name, r);
}

class LookupEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!test_in_private_netns()) {
            return;
        }
        test_make_home();
        Cdot_test_server::caFile();  // sets SSL_CERT_FILE before any DoT client reads it
        Cdot_test_server::Options opts;
        opts.address = "127.0.0.2";
        opts.port = 853;
        silent.reset(new Cdot_test_server(opts));
        ASSERT_EQ(silent->start(), 0);
        init_db();
        for (const char* addr : {"1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
            db_dot_del(addr);  // the first-start servers
        }
        ASSERT_EQ(db_dot_set(kSilent, "test"), 0);
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new LookupEnv);

// Each cycle a new server name, so its lookup starts afresh, and a burst of questions at once. With the question
// bound at the attempt limit of a server never measured (1.5 s), their deadlines fall with the lookup's; with a
// longer bound, a second burst follows so that its hedge times fall on the lookup's deadline.
TEST(Lookup, QuestionsWaitingOnALookupThatTimesOutAllHearServfailCycleAfterCycle)
{
    BRELLUM_REQUIRE_NETNS();
    constexpr int kCycles = 20;
    constexpr int kHedgeMs = 1500;
    constexpr int kFirstBurst = 100;
    constexpr int kSecondBurst = 40;
    Csvc_udp_client client;
    std::string previous;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::string named = "dot" + std::to_string(cycle) + ".lookup.test";
        if (!previous.empty()) {
            db_dot_del(previous.c_str());
        }
        ASSERT_EQ(db_dot_set(named.c_str(), "test"), 0);
        previous = named;
        silence(named);
        const bool hedged = cycle % 2 == 1;
        const int timeoutMs = hedged ? kHedgeMs + 500 : kHedgeMs;
        Cdns_tls_client::setExchangeTimeoutMs(timeoutMs);
        Cdns_tls_client::networkChanged();  // ends the silent server's back-off, so the lookup goes to it again
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        std::map<uint16_t, std::string> asked;
        auto burst = [&](int first, int n) {
            for (int i = first; i < first + n; ++i) {
                auto id = static_cast<uint16_t>(cycle * 256 + i);
                asked[id] = "c" + std::to_string(cycle) + "q" + std::to_string(i) + ".test";
                silence(asked[id]);
                ASSERT_TRUE(client.ask(53, id, asked[id].c_str(), 1));
            }
        };
        burst(0, kFirstBurst);
        if (hedged) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs - kHedgeMs));
            burst(kFirstBurst, kSecondBurst);
        }

        std::map<uint16_t, int> heard;
        auto end = Cclock::now() + std::chrono::milliseconds(timeoutMs + 3000);
        while (heard.size() < asked.size() && Cclock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Cclock::now()).count();
            std::vector<uint8_t> got = client.receive(static_cast<int>(left > 0 ? left : 1));
            if (got.size() < 12) {
                continue;
            }
            auto id = static_cast<uint16_t>(got[0] << 8 | got[1]);
            auto it = asked.find(id);
            if (it == asked.end()) {
                continue;
            }
            Csvc_answer a = svc_read_answer(got, id, it->second.c_str(), 1);
            if (a.ok) {
                heard[id] = a.rcode;
            }
        }
        ASSERT_EQ(heard.size(), asked.size()) << "clients that heard nothing";
        for (const auto& [id, rcode] : heard) {
            EXPECT_EQ(rcode, DNS_RCODE_SERVFAIL) << asked[id];
        }
    }
    Cdns_tls_client::setExchangeTimeoutMs(4000);
}

}  // namespace
