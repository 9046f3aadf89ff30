// Where a question goes: a rule's servers turned into the engine's candidates, and a rule's cached answers
// dropped with it, on label boundaries and only under the rule key.
#include "service/vesk_route.h"
#include "service/vesk_task.h"

#include "common/test_dbs.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "db/db_input.h"
#include "db/db_rule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class VeskRoute : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(test_dbs_open(), 0); }
    void TearDown() override { test_dbs_close(); }
};

TEST_F(VeskRoute, RuleServersBecomeCandidatesInTheirOrder)
{
    Cdb_rule_match m{};
    std::strcpy(m.domain, "corp.example");
    const char* stored[] = {
        "10.8.0.1",                                                               // plain, port 53
        "[fd00::53]:5353",                                                        // plain IPv6 with its port
        "tls://192.0.2.9#dns.corp.example",                                       // DoT, certificate for the name
        "tls://192.0.2.10",                                                       // DoT, certificate for the address
        "not a server",                                                           // left out
        "tls://192.0.2.11#a-name-of-fifty-five-characters-or-more.corp.example",  // longer than the engine's text
    };
    m.count = 0;
    for (const char* s : stored) {
        std::strcpy(m.servers[m.count++], s);
    }
    Cdb_rule_server parsed{};
    ASSERT_EQ(db_rule_server_parse(m.servers[5], &parsed), 0);  // a good form, too long only for the engine
    Cdot_candidates c;
    veskRuleCandidates(m, &c);
    const std::tuple<const char*, uint16_t, uint8_t, const char*> want[] = {
        {"10.8.0.1", 53, UPSTREAM_PLAIN, "10.8.0.1"},
        {"fd00::53", 5353, UPSTREAM_PLAIN, "[fd00::53]:5353"},
        {"192.0.2.9#dns.corp.example", 853, UPSTREAM_TLS, "tls://192.0.2.9#dns.corp.example"},
        {"192.0.2.10", 853, UPSTREAM_TLS, "tls://192.0.2.10"},
    };
    // The unusable text and the name too long for the engine (never cut: a cut name would authenticate another
    // server) are left out.
    ASSERT_EQ(c.count, 4);
    for (int i = 0; i < c.count; ++i) {
        const auto& [server, port, transport, given] = want[i];
        SCOPED_TRACE(given);
        EXPECT_STREQ(c.server[i], server);
        EXPECT_EQ(c.port[i], port);
        EXPECT_EQ(c.transport[i], transport);
        EXPECT_STREQ(c.given[i], given);
    }
}

TEST_F(VeskRoute, RuleAnswersGoWithTheirRuleAndNothingElse)
{
    const uint8_t raw[] = {0, 1, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
    const int rule = VESK_KEY_RULE;
    // (name, type key): which rows are stored before the rule corp.example goes, and whether each stays.
    const std::tuple<const char*, int, bool> rows[] = {
        {"corp.example", 1 | rule, false},
        {"Wiki.Corp.Example", 1 | rule, false},  // any letter case
        {"a.b.corp.example", 28 | rule, false},
        {"notcorp.example", 1 | rule, true},  // not on a label boundary
        {"corp.example.org", 1 | rule, true},
        {"wiki.corp.example", 1, true},  // a DoT answer of the same name: not the rule's
    };
    for (const auto& [name, key, stays] : rows) {
        ASSERT_EQ(cache_dot_result_set(name, key, 0, "10.8.1.1", 300), 0);
        ASSERT_EQ(cache_dot_forward_set(name, key, raw, sizeof raw), 0);
    }
    veskRuleDropped("corp.example");
    for (const auto& [name, key, stays] : rows) {
        SCOPED_TRACE(name);
        char addr[DNS_ADDR_SIZE] = {};
        int ttl = 0;
        uint8_t buf[DNS_RAW_SIZE];
        int len = 0;
        EXPECT_EQ(cache_dot_result_get(name, key, addr, &ttl) == 0, stays);
        EXPECT_EQ(cache_dot_forward_get(name, key, buf, &len) == 0, stays);
    }
}

TEST_F(VeskRoute, TheRouteFollowsTheRulesAndKeysItsQuestionsApart)
{
    ASSERT_EQ(db_rule_set("corp.example", "10.8.0.1", ""), 0);
    Cdb_rule_match m;
    Cvesk_route r;
    ASSERT_TRUE(veskFindRoute("Wiki.Corp.Example", &m, &r));
    EXPECT_TRUE(r.rule);
    EXPECT_STREQ(r.domain, "corp.example");
    EXPECT_TRUE(veskRuleStillHolds("wiki.corp.example", "corp.example"));
    Cdns_query q;
    q.init();
    q.type = 1;
    EXPECT_EQ(veskRouteKey(q, r), 1 | VESK_KEY_RULE);
    EXPECT_FALSE(veskFindRoute("notcorp.example", &m, &r));
    EXPECT_FALSE(r.rule);
    EXPECT_EQ(veskRouteKey(q, r), 1);
    ASSERT_EQ(db_rule_del("corp.example", "10.8.0.1"), 0);
    EXPECT_FALSE(veskRuleStillHolds("wiki.corp.example", "corp.example"));
}

}  // namespace
