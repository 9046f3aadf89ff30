// Forwarding rules through the real service in a private network namespace: a plain DNS server of our own on
// 127.0.0.5:53 answers corp.test, the test DoT server on 127.0.0.1:853 the rest. The cases share one service and
// run in this file's order; the last one removes the rule.
#include "log/log.h"
#include "service/main.h"
#include "service/vesk_app.h"
#include "service/vesk_route.h"
#include "service/vesk_stats.h"

#include "common/dns_plain_test_server.h"
#include "common/dot_test_server.h"
#include "common/netns.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_dot_result.h"
#include "db/db_host.h"
#include "db/db_rule.h"
#include "netns_svc_util.h"
#include "svc_test_util.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::string home;
std::unique_ptr<Cdot_test_server> dot;
std::unique_ptr<Cdns_plain_test_server> corp;

constexpr const char* kCorpAddr = "10.5.0.1";  // what the rule's server answers; the DoT server says 192.0.2.1

class RulesEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!test_in_private_netns()) {
            return;
        }
        home = test_make_home();
        Cdot_test_server::caFile();  // sets SSL_CERT_FILE before any DoT client reads it
        Cdot_test_server::Options opts;
        opts.port = 853;
        dot.reset(new Cdot_test_server(opts));
        ASSERT_EQ(dot->start(), 0);
        corp.reset(new Cdns_plain_test_server("127.0.0.5", 53));
        ASSERT_EQ(corp->start(), 0);
        init_db();
        for (const char* addr : {"1.1.1.1", "223.5.5.5", "223.6.6.6"}) {
            db_dot_del(addr);  // the first-start servers
        }
        ASSERT_EQ(db_dot_set("127.0.0.1", "test DoT"), 0);
        ASSERT_EQ(db_rule_set("corp.test", "127.0.0.5", "office"), 0);
        startDNSApp();
        ASSERT_NE(veskApp, nullptr);
        ASSERT_TRUE(veskApp->waitAfterRun(10000));
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new RulesEnv);

class Rules : public ::testing::Test
{
protected:
    Csvc_answer ask(uint16_t id, const char* name)
    {
        EXPECT_TRUE(client.ask(53, id, name, DNS_TYPE_A));
        return svc_read_answer(client.receive(3000), id, name, DNS_TYPE_A);
    }
    static int dotQuestionsUnder(const std::string& domain)
    {
        int n = 0;
        for (const Cdot_test_question& q : dot->allQuestions()) {
            const bool under = q.name == domain || (q.name.size() > domain.size() + 1 &&
                                                    q.name.compare(q.name.size() - domain.size() - 1, std::string::npos,
                                                                   "." + domain) == 0);
            n += under ? 1 : 0;
        }
        return n;
    }
    // The day's log file once the lines queued so far are in it (the daemon gathers lines before it writes).
    std::string log()
    {
        logWaitWritten(5000);
        return test_read_file(svc_log_path(home));
    }

    Csvc_udp_client client;
};

TEST_F(Rules, NamesUnderTheRuleGoToItsServerAndNoOtherNameDoes)
{
    BRELLUM_REQUIRE_NETNS();
    corp->setRule("a.corp.test", {PLAIN_ANS_ANSWER, kCorpAddr});
    ASSERT_EQ(db_host_set("printer.corp.test", "10.9.9.9", ""), 0);  // the local hosts still answer first
    const uint64_t ruleBefore = veskStats.rule.load();
    const std::tuple<uint16_t, const char*, const char*> cases[] = {
        {0x1a2b, "a.corp.test", kCorpAddr},        {0x1a2c, "A.Corp.Test", kCorpAddr},  // any letter case
        {0x1a2d, "notcorp.test", "192.0.2.1"},     {0x1a2e, "test", "192.0.2.1"},
        {0x1a2f, "printer.corp.test", "10.9.9.9"},
    };
    for (const auto& [id, name, addr] : cases) {
        SCOPED_TRACE(name);
        Csvc_answer a = ask(id, name);
        ASSERT_TRUE(a.ok) << log();
        EXPECT_EQ(a.addr, addr);
    }
    EXPECT_EQ(dotQuestionsUnder("corp.test"), 0);
    EXPECT_GE(dotQuestionsUnder("notcorp.test"), 1);
    const std::vector<Cplain_test_question> seen = corp->questions();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(corp->questionsUnder("corp.test"), static_cast<int>(seen.size()));
    EXPECT_EQ(corp->questionsUnder("printer.corp.test"), 0);
    for (const Cplain_test_question& q : seen) {
        EXPECT_NE(q.id, 0x1a2b);
        EXPECT_NE(q.id, 0x1a2c);
        EXPECT_NE(q.srcPort, client.port);
    }
    EXPECT_GE(veskStats.rule.load(), ruleBefore + 1);
    EXPECT_TRUE(svc_wait_log(home, "[1a2b] 'a.corp.test' -> rule 'corp.test' 127.0.0.5")) << log();
}

TEST_F(Rules, ForgedAnswersAreNotTakenAndATruncatedOneIsFetchedOverTcp)
{
    BRELLUM_REQUIRE_NETNS();
    const std::tuple<uint16_t, const char*, Eplain_test_answer> cases[] = {
        {0x2b01, "wrong-id.corp.test", PLAIN_ANS_WRONG_ID},
        {0x2b02, "wrong-question.corp.test", PLAIN_ANS_WRONG_QUESTION},
        {0x2b03, "big.corp.test", PLAIN_ANS_TRUNCATE},
    };
    for (const auto& [id, name, kind] : cases) {
        SCOPED_TRACE(name);
        corp->setRule(name, {kind, kCorpAddr});
        Csvc_answer a = ask(id, name);
        ASSERT_TRUE(a.ok) << log();
        EXPECT_EQ(a.addr, kCorpAddr);  // never Cdns_plain_test_server::kForgedAddr
    }
    bool overTcp = false;
    for (const Cplain_test_question& q : corp->questions()) {
        overTcp = overTcp || (q.name == "big.corp.test" && q.overTcp);
    }
    EXPECT_TRUE(overTcp);
}

// A rule's server may be a DoT one; either kind shows in the health snapshot under its text as stored.
TEST_F(Rules, ADotRuleServerAndThePlainOneShowInHealthByTheirStoredText)
{
    BRELLUM_REQUIRE_NETNS();
    ASSERT_EQ(db_rule_set("secure.test", "tls://127.0.0.1", ""), 0);
    Csvc_answer a = ask(0x4d01, "x.secure.test");
    ASSERT_TRUE(a.ok) << log();
    EXPECT_EQ(a.addr, "192.0.2.1");
    EXPECT_EQ(dot->questionsFor("x.secure.test"), 1);
    EXPECT_EQ(corp->questionsUnder("secure.test"), 0);
    EXPECT_TRUE(svc_wait_log(home, "[4d01] 'x.secure.test' -> rule 'secure.test' tls://127.0.0.1")) << log();
    const std::tuple<const char*, uint8_t, uint16_t> servers[] = {
        {"tls://127.0.0.1", UPSTREAM_TLS, 853},
        {"127.0.0.5", UPSTREAM_PLAIN, 53},
    };
    const std::vector<Cdot_health> health = Cdns_tls_client::healthSnapshot();
    for (const auto& [given, transport, port] : servers) {
        SCOPED_TRACE(given);
        const Cdot_health* h = nullptr;
        for (const Cdot_health& e : health) {
            h = std::string(e.given) == given ? &e : h;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->transport, transport);
        EXPECT_EQ(h->port, port);
        EXPECT_EQ(h->state, DOT_HEALTH_ANSWERING);
        EXPECT_GE(h->answers, 1u);
    }
    ASSERT_EQ(db_rule_del("secure.test", "tls://127.0.0.1"), 0);
}

TEST_F(Rules, RuleAnswersAreCachedApartAndGoWithTheirRule)
{
    BRELLUM_REQUIRE_NETNS();
    corp->setRule("c.corp.test", {PLAIN_ANS_ANSWER, kCorpAddr});
    ASSERT_EQ(ask(0x3c01, "c.corp.test").addr, kCorpAddr);
    ASSERT_EQ(ask(0x3c02, "c.corp.test").addr, kCorpAddr);
    EXPECT_TRUE(svc_wait_log(home, "[3c02] cached result: '10.5.0.1'")) << log();
    EXPECT_EQ(corp->questionsUnder("c.corp.test"), 1);
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    EXPECT_EQ(cache_dot_result_get("c.corp.test", DNS_TYPE_A, addr, &ttl), 8);  // not under the DoT key
    ASSERT_EQ(cache_dot_result_get("c.corp.test", DNS_TYPE_A | VESK_KEY_RULE, addr, &ttl), 0);

    // The rule goes: so does its cached answer, and the name goes back to the DoT list.
    ASSERT_EQ(db_rule_del("corp.test", "127.0.0.5"), 0);
    EXPECT_EQ(cache_dot_result_get("c.corp.test", DNS_TYPE_A | VESK_KEY_RULE, addr, &ttl), 8);
    EXPECT_EQ(ask(0x3c03, "c.corp.test").addr, "192.0.2.1");
    EXPECT_EQ(dotQuestionsUnder("c.corp.test"), 1);
    EXPECT_EQ(corp->questionsUnder("c.corp.test"), 1);
}

}  // namespace
