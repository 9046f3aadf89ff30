// Forwarding rules: the stored forms, the longest match on label boundaries, the user's rules over automatic
// ones, the drop hook, and questions matched while the set is rebuilt.
#include "db/db_rule.h"

#include "common/test_dbs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Rows = std::vector<std::string>;

class RuleTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(test_dbs_open(), 0);
        dropped().clear();
        cache_rule_set_drop_hook(nullptr);
    }
    void TearDown() override
    {
        cache_rule_set_drop_hook(nullptr);
        test_dbs_close();
    }

    // "domain servers... [label]" of the rule that takes name, or the return code.
    static std::string match(const char* name)
    {
        Cdb_rule_match m = {};
        const int rc = cache_rule_match(name, &m);
        if (rc != 0) {
            return std::to_string(rc);
        }
        std::string text = m.domain;
        for (int i = 0; i < m.count; ++i) {
            text += std::string(" ") + m.servers[i];
        }
        return m.label[0] != 0 ? text + " [" + m.label + "]" : text;
    }

    static std::vector<std::string>& dropped()
    {
        static std::vector<std::string> domains;
        return domains;
    }
    static void onDrop(const char* domain) { dropped().push_back(domain); }
};

TEST_F(RuleTable, LongestRuleOnLabelBoundariesInAnyCase)
{
    ASSERT_EQ(db_rule_set("corp.example", "10.8.0.1", ""), 0);
    ASSERT_EQ(db_rule_set("lab.corp.example", "10.8.0.2", ""), 0);
    ASSERT_EQ(db_rule_set("lan", "192.168.1.1", ""), 0);
    ASSERT_EQ(db_rule_set("10.in-addr.arpa", "10.8.0.1", ""), 0);
    ASSERT_EQ(db_rule_set("168.192.in-addr.arpa", "192.168.1.1", ""), 0);
    const std::tuple<const char*, const char*> cases[] = {
        {"corp.example", "corp.example 10.8.0.1"},          // the domain itself
        {"a.b.corp.example", "corp.example 10.8.0.1"},      // any depth below it
        {"WIKI.Corp.EXAMPLE", "corp.example 10.8.0.1"},     // letter case
        {"wiki.corp.example.", "corp.example 10.8.0.1"},    // the final dot of an absolute name
        {"lab.corp.example", "lab.corp.example 10.8.0.2"},  // the longer rule wins
        {"x.lab.corp.example", "lab.corp.example 10.8.0.2"},
        {"xlab.corp.example", "corp.example 10.8.0.1"},  // not a label boundary of the longer rule
        {"notcorp.example", "8"},                        // nor of the shorter
        {"example", "8"},                                // a parent of a rule is not under it
        {"corp.example.net", "8"},                       // the rule in the middle of the name
        {"printer.lan", "lan 192.168.1.1"},
        {"lan.", "lan 192.168.1.1"},
        {"plan", "8"},
        {"5.4.3.10.in-addr.arpa", "10.in-addr.arpa 10.8.0.1"},  // reverse zones are rules like any other
        {"5.4.3.110.in-addr.arpa", "8"},
        {"1.1.168.192.IN-ADDR.ARPA.", "168.192.in-addr.arpa 192.168.1.1"},
        {"a\\.corp.example", "8"},  // one label "a.corp" under example: the escaped dot is no boundary
        {"x.a\\.lab.corp.example", "corp.example 10.8.0.1"},
        {"corp.example..", "8"},  // an empty last label is not the domain
        {".", "8"},
        {"", "4"},
        {"   ", "4"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(match(name), expected);
    }
    const std::string longName = std::string(300, 'a') + ".corp.example";
    EXPECT_EQ(match(longName.c_str()), "8");  // longer than any name: never cut into one under the rule
}

TEST_F(RuleTable, NoRulesMatchNothingAndEveryChangeIsSeenAtOnce)
{
    EXPECT_EQ(match("wiki.corp.example"), "8");
    ASSERT_EQ(db_rule_set("corp.example", "10.8.0.1", ""), 0);
    EXPECT_EQ(match("wiki.corp.example"), "corp.example 10.8.0.1");
    ASSERT_EQ(db_rule_del("corp.example", "10.8.0.1"), 0);
    EXPECT_EQ(match("wiki.corp.example"), "8");
    EXPECT_EQ(db_rule_del("corp.example", "10.8.0.1"), 0);  // a missing row is no failure
    EXPECT_EQ(db_rule_del("", "10.8.0.1"), 6);
}

TEST_F(RuleTable, StoredFormsMakeOneKeyPerRule)
{
    ASSERT_EQ(db_rule_set(" Corp.Example. ", "10.8.0.1:53", "first"), 0);
    ASSERT_EQ(db_rule_set("corp.example", "10.8.0.1", "second"), 0);  // the same rule: description replaced
    ASSERT_EQ(db_rule_set("bücher.example", "[FD00::0053]:5353", ""), 0);
    ASSERT_EQ(db_rule_set("corp.example", "TLS://10.8.0.9:853#NS.corp.example", ""), 0);
    const char* sql = "select domain, server, description from tbl_rule order by domain, server";
    const Rows expected{"corp.example|10.8.0.1|second", "corp.example|tls://10.8.0.9#NS.corp.example|",
                        "xn--bcher-kva.example|[fd00::53]:5353|"};
    EXPECT_EQ(test_db_rows(cacheDB, sql, 3), expected);
    EXPECT_EQ(test_db_rows(localDB, sql, 3), expected);
    std::string desc;
    EXPECT_EQ(cache_rule_find("corp.example", "10.8.0.1", &desc), 0);
    EXPECT_EQ(desc, "second");
    // Deleting by a typed spelling finds the stored row.
    ASSERT_EQ(db_rule_del("CORP.example", "10.8.0.1:53"), 0);
    EXPECT_EQ(cache_rule_find("corp.example", "10.8.0.1", nullptr), 8);
    EXPECT_EQ(test_db_rows(localDB, sql, 3).size(), 2u);

    const std::tuple<const char*, const char*> refused[] = {
        {"", "10.8.0.1"},           {"corp.example", ""},        {"10.0.0.1", "10.8.0.1"},
        {"a..example", "10.8.0.1"}, {"corp.example", "ns.corp"}, {"corp.example", "10.8.0.1#name"},
    };
    for (const auto& [domain, server] : refused) {
        SCOPED_TRACE(std::string(domain) + " " + server);
        EXPECT_EQ(db_rule_set(domain, server, ""), 4);
    }
    EXPECT_EQ(test_db_rows(cacheDB, sql, 3).size(), 2u);
}

TEST_F(RuleTable, ServersOfADomainTakeTurns)
{
    ASSERT_EQ(db_rule_set("corp.example", "10.8.0.1", ""), 0);
    ASSERT_EQ(db_rule_set("corp.example", "10.8.0.2", ""), 0);
    ASSERT_EQ(db_rule_set("corp.example", "10.8.0.3", ""), 0);
    std::set<std::string> firsts;
    for (int i = 0; i < 3; ++i) {
        Cdb_rule_match m = {};
        ASSERT_EQ(cache_rule_match("a.corp.example", &m), 0);
        ASSERT_EQ(m.count, 3);
        firsts.insert(m.servers[0]);
        EXPECT_EQ(std::set<std::string>(m.servers, m.servers + 3).size(), 3u);  // every server, each once
    }
    EXPECT_EQ(firsts.size(), 3u);
    for (int i = 4; i <= RULE_MAX_SERVERS + 2; ++i) {
        ASSERT_EQ(db_rule_set("corp.example", ("10.8.0." + std::to_string(i)).c_str(), ""), 0);
    }
    Cdb_rule_match m = {};
    ASSERT_EQ(cache_rule_match("a.corp.example", &m), 0);
    EXPECT_EQ(m.count, RULE_MAX_SERVERS);
}

TEST_F(RuleTable, AutomaticRulesYieldToTheUsersAndAreReplacedWhole)
{
    cache_rule_set_drop_hook(onDrop);
    const uint64_t gen = cache_rule_generation();
    cache_rule_set_auto({
        {"corp.example", "10.8.0.1", "", "VPN tun0"},
        {"lan", "192.168.1.1", "", "wlan0"},
        {"Corp.Example.", "10.8.0.2:53", "", "VPN tun0"},  // same domain and origin: a second server
        {"corp.example", "10.8.0.1", "", "VPN tun0"},      // a repeat
        {"corp.example", "10.9.0.1", "", "VPN tun1"},      // another origin claiming it: the first keeps it
        {"~.", "10.8.0.1", "", "VPN tun0"},                // not a domain
        {"bad", "not-an-address", "", "wlan0"},
    });
    EXPECT_GT(cache_rule_generation(), gen);
    EXPECT_EQ(match("a.corp.example").substr(0, 13), "corp.example ");
    Cdb_rule_match m = {};
    ASSERT_EQ(cache_rule_match("a.corp.example", &m), 0);
    EXPECT_EQ(m.count, 2);
    EXPECT_STREQ(m.label, "VPN tun0");
    EXPECT_EQ(match("printer.lan"), "lan 192.168.1.1 [wlan0]");
    EXPECT_EQ(match("bad"), "8");
    EXPECT_EQ(cache_rule_list().size(), 4u);  // three of corp.example (two origins), one of lan

    // The user's rule for the same domain takes it whole; the automatic one is listed still.
    ASSERT_EQ(db_rule_set("corp.example", "10.1.1.1", "mine"), 0);
    EXPECT_EQ(match("a.corp.example"), "corp.example 10.1.1.1");
    EXPECT_EQ(dropped(), Rows{"corp.example"});  // its servers changed: answers of the old ones must go
    EXPECT_EQ(cache_rule_list().size(), 5u);

    // The connection goes: its rules vanish at once, the user's stay, and the hook hears of each lost domain.
    dropped().clear();
    const uint64_t before = cache_rule_generation();
    cache_rule_set_auto({});
    EXPECT_GT(cache_rule_generation(), before);
    EXPECT_EQ(match("printer.lan"), "8");
    EXPECT_EQ(match("a.corp.example"), "corp.example 10.1.1.1");
    EXPECT_EQ(dropped(), Rows{"lan"});
    ASSERT_EQ(db_rule_del("corp.example", "10.1.1.1"), 0);
    EXPECT_EQ(match("a.corp.example"), "8");
    EXPECT_EQ(dropped(), (Rows{"lan", "corp.example"}));
    // A flood of records is cut at the bound.
    std::vector<Cdb_rule_row> flood;
    for (int i = 0; i < RULE_MAX_AUTO + 50; ++i) {
        flood.push_back({"d" + std::to_string(i) + ".vpn.example", "10.7.0.1", "", "VPN tun9"});
    }
    cache_rule_set_auto(flood);
    EXPECT_EQ(cache_rule_list().size(), static_cast<size_t>(RULE_MAX_AUTO));
    EXPECT_EQ(match("x.d0.vpn.example"), "d0.vpn.example 10.7.0.1 [VPN tun9]");
    EXPECT_EQ(match(("x.d" + std::to_string(RULE_MAX_AUTO) + ".vpn.example").c_str()), "8");
    cache_rule_set_auto({});
    dropped().clear();
    // A rebuild that changes nothing neither calls the hook nor moves the generation.
    const uint64_t still = cache_rule_generation();
    cache_rule_set_auto({});
    EXPECT_EQ(cache_rule_generation(), still);
    EXPECT_TRUE(dropped().empty());
}

// The service's threads match while the main thread replaces the set: every answer is one of the two sets,
// never a torn one (run under ThreadSanitizer too).
TEST_F(RuleTable, MatchesWhileTheSetIsReplaced)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                Cdb_rule_match m = {};
                const int rc = cache_rule_match("host.a.vpn.example", &m);
                if (rc == 0 && !((std::string(m.domain) == "vpn.example" && m.count == 1) ||
                                 (std::string(m.domain) == "a.vpn.example" && m.count == 2))) {
                    bad.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        if (i % 2 == 0) {
            cache_rule_set_auto({{"vpn.example", "10.7.0.1", "", "VPN tun0"}});
        } else {
            cache_rule_set_auto(
                {{"a.vpn.example", "10.7.0.2", "", "VPN tun0"}, {"a.vpn.example", "10.7.0.3", "", "VPN tun0"}});
        }
    }
    stop.store(true);
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
