// The real service in a private network namespace when some questions cannot be answered: a flood of new names
// under a zone the server never answers, a flood that meets a server that never answers at all, and more clients
// on one question than may wait on it. Other questions keep being answered in their normal time, and every client
// hears an answer or SERVFAIL, never nothing. One service per process, so the cases run in this file's order.
#include "service/main.h"
#include "service/vesk_app.h"
#include "service/vesk_tls_pool.h"

#include "common/dot_test_server.h"
#include "common/netns.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "netns_svc_util.h"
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
#include <vector>

namespace {

using Cclock = std::chrono::steady_clock;

constexpr const char* kGood = "127.0.0.1";            // the test server, its certificate for 127.0.0.1
constexpr const char* kHole = "127.0.0.2#localhost";  // takes connections, never says a word

std::unique_ptr<Cdot_test_server> dot;
int holeFd = -1;

void useServers(std::initializer_list<const char*> servers)
{
    for (const char* s : {kGood, kHole, "1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
        db_dot_del(s);
    }
    for (const char* s : servers) {
        ASSERT_EQ(db_dot_set(s, "test"), 0);
    }
}

class FairnessEnv : public ::testing::Environment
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
        opts.port = 853;
        dot = std::make_unique<Cdot_test_server>(opts);
        ASSERT_EQ(dot->start(), 0);
        holeFd = svc_open_black_hole("127.0.0.2");
        ASSERT_GE(holeFd, 0);
        init_db();
        useServers({kGood});
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new FairnessEnv);

int64_t msSince(Cclock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Cclock::now() - t0).count();
}

// Questions of one client socket by id, and what each heard: the rcode and after how many ms.
struct Casked
{
    std::string name;
    Cclock::time_point at;
    int rcode = -1;
    int64_t ms = -1;
};

// Reads the answers that come within ms into asked, until each question has one.
void collect(Csvc_udp_client& client, std::map<uint16_t, Casked>& asked, int ms)
{
    auto end = Cclock::now() + std::chrono::milliseconds(ms);
    auto open = [&asked] {
        for (const auto& [id, a] : asked) {
            if (a.rcode < 0) {
                return true;
            }
        }
        return false;
    };
    for (int64_t left = ms; left > 0 && open(); left = -msSince(end)) {
        std::vector<uint8_t> got = client.receive(static_cast<int>(left));
        if (got.size() < 12) {
            continue;
        }
        auto id = static_cast<uint16_t>(got[0] << 8 | got[1]);
        auto it = asked.find(id);
        if (it == asked.end() || it->second.rcode >= 0) {
            continue;
        }
        Csvc_answer a = svc_read_answer(got, id, it->second.name.c_str(), 1);
        if (a.ok) {
            it->second.rcode = a.rcode;
            it->second.ms = msSince(it->second.at);
        }
    }
}

void ask(Csvc_udp_client& client, std::map<uint16_t, Casked>& asked, uint16_t id, const std::string& name)
{
    asked[id].name = name;
    asked[id].at = Cclock::now();
    ASSERT_TRUE(client.ask(53, id, name.c_str(), 1));
}

// More clients on one question than may wait on it: each hears the answer or SERVFAIL.
TEST(Fairness, FortyClientsOnOneNameAllHearAnAnswerOrServfail)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kGood});
    Cdot_test_rule slow;
    slow.addrs = {"192.0.2.40"};
    slow.delayMs = 500;
    dot->setRule("forty.test", slow);
    constexpr int kClients = 40;
    std::vector<std::unique_ptr<Csvc_udp_client>> clients;
    std::vector<std::map<uint16_t, Casked>> asked(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Csvc_udp_client>());
        ask(*clients.back(), asked[static_cast<size_t>(i)], static_cast<uint16_t>(0x100 + i), "forty.test");
    }
    int answered = 0;
    int servfail = 0;
    for (int i = 0; i < kClients; ++i) {
        auto& mine = asked[static_cast<size_t>(i)];
        collect(*clients[static_cast<size_t>(i)], mine, i == 0 ? 3000 : 200);
        const Casked& a = mine.begin()->second;
        answered += a.rcode == 0 ? 1 : 0;
        servfail += a.rcode == DNS_RCODE_SERVFAIL ? 1 : 0;
    }
    EXPECT_EQ(answered + servfail, kClients) << answered << " answered, " << servfail << " SERVFAIL";
    EXPECT_EQ(answered, 1 + VESK_MAX_WAITERS);
    EXPECT_EQ(dot->questionsFor("forty.test"), 1);
}

// A burst of new names of one zone, more than the zone's share, to a server that answers each of them: every one
// is answered, none is held to the share (it is for names nobody answers). The first answer is held back a little,
// so the whole burst is on its way before any answer frees a node.
TEST(Fairness, ABurstOfOneZonesNamesToAServerThatAnswersThemIsAllAnswered)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kGood});
    constexpr int kNames = VESK_ZONE_SHARE + 40;
    Cdot_test_rule held;
    held.addrs = {"192.0.2.41"};
    held.delayMs = 20;
    dot->setRule("b0.burst.test", held);
    Csvc_udp_client client;
    std::map<uint16_t, Casked> asked;
    for (int i = 0; i < kNames; ++i) {
        ask(client, asked, static_cast<uint16_t>(0x4000 + i), "b" + std::to_string(i) + ".burst.test");
    }
    collect(client, asked, 5000);
    int answered = 0;
    int servfail = 0;
    for (const auto& [id, a] : asked) {
        answered += a.rcode == 0 ? 1 : 0;
        servfail += a.rcode == DNS_RCODE_SERVFAIL ? 1 : 0;
    }
    EXPECT_EQ(answered, kNames) << servfail << " SERVFAIL";
}

// A server that never answers may hold no more than its share of the pool: the questions beyond it start at the
// server that answers, and are answered at once instead of after the silent one's attempt limit.
TEST(Fairness, AServerThatNeverAnswersHoldsNoMoreThanItsShareOfThePool)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kHole, kGood});
    constexpr int kNames = 300;
    Csvc_udp_client client;
    std::map<uint16_t, Casked> asked;
    for (int i = 0; i < kNames; ++i) {
        ask(client, asked, static_cast<uint16_t>(0x1000 + i), "share" + std::to_string(i) + ".test");
        collect(client, asked, 2);  // a steady stream, so that the answering server frees its nodes as it goes
    }
    collect(client, asked, 5000);
    // Those that start at the silent server wait for its attempt limit (1.5 s: its connections never get made)
    // before the other one is asked; the others are answered in milliseconds.
    int soon = 0;
    for (const auto& [id, a] : asked) {
        EXPECT_GE(a.rcode, 0) << a.name << " heard nothing";
        soon += a.rcode == 0 && a.ms < 1000 ? 1 : 0;
    }
    EXPECT_GE(soon, kNames - VESK_SERVER_SHARE) << "answered before the silent server's attempt limit";
}

// A flood of new names under one zone that the server never answers, and meanwhile names it answers: those are
// answered in their normal time, and each name of the flood hears SERVFAIL (at once past the zone's share, at the
// question's bound within it).
TEST(Fairness, AFloodOfNamesNobodyAnswersLeavesNodesForTheOthers)
{
    BRELLUM_REQUIRE_NETNS();
    useServers({kGood});
    constexpr int kFlood = 300;
    Cdot_test_rule silence;
    silence.kind = DOT_ANS_SILENCE;
    Csvc_udp_client flooder;
    std::map<uint16_t, Casked> flood;
    for (int i = 0; i < kFlood; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dead.test";
        dot->setRule(name, silence);
        ask(flooder, flood, static_cast<uint16_t>(0x2000 + i), name);
        collect(flooder, flood, 1);  // paced, so that no datagram is lost on a loaded machine
    }
    Csvc_udp_client client;
    std::map<uint16_t, Casked> good;
    for (int i = 0; i < 20; ++i) {
        ask(client, good, static_cast<uint16_t>(0x3000 + i), "g" + std::to_string(i) + ".good.test");
        collect(client, good, 50);
    }
    collect(client, good, 1000);
    for (const auto& [id, a] : good) {
        EXPECT_EQ(a.rcode, 0) << a.name;
        // An answer from loopback takes milliseconds; the bound leaves room for a loaded machine.
        EXPECT_LE(a.ms, 1000) << a.name;
    }
    collect(flooder, flood, 5000);
    int servfail = 0;
    for (const auto& [id, a] : flood) {
        servfail += a.rcode == DNS_RCODE_SERVFAIL ? 1 : 0;
    }
    EXPECT_EQ(servfail, kFlood);
}

}  // namespace
