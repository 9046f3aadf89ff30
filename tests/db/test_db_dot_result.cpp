// Parsed DoT results: store, replace, fresh until the TTL, then kept to stand in as stale answers for the set
// time, the count of asks that makes a row due for refreshing, and the rows that count as misses.
#include "db/db_dot_result.h"

#include "common/test_clock_dbs.h"
#include "db/db.h"
#include "db/db_dot_forward.h"
#include "db/db_param.h"
#include "db/db_query.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <tuple>

namespace {

class ResultCache : public CachesOnTestClock
{
protected:
    // "address/ttl" for a hit, else the code.
    static std::string get(const char* name, int type)
    {
        char addr[44] = "untouched";
        int ttl = -7;
        int rc = cache_dot_result_get(name, type, addr, &ttl);
        if (rc != 0) {
            EXPECT_STREQ(addr, "untouched");
            EXPECT_EQ(ttl, -7);
            return std::to_string(rc);
        }
        return std::string(addr) + "/" + std::to_string(ttl);
    }

    // "address/past" for a stale hit, else the code.
    static std::string stale(const char* name, int type)
    {
        char addr[44] = {};
        int past = -1;
        int rc = cache_dot_result_get_stale(name, type, addr, &past);
        return rc != 0 ? std::to_string(rc) : std::string(addr) + "/" + std::to_string(past);
    }
};

TEST_F(ResultCache, LapsedRowIsNeverFreshAndStandsInForADayAtMost)
{
    ASSERT_EQ(cache_dot_result_set("a.example", 1, 0, "192.0.2.1", 60), 0);
    EXPECT_EQ(get("a.example", 1), "192.0.2.1/60");
    KovTestClockAdvanceMs(59000);
    EXPECT_EQ(get("a.example", 1), "192.0.2.1/60");
    EXPECT_EQ(stale("a.example", 1), "192.0.2.1/0");  // fresh rows stand in too
    KovTestClockAdvanceMs(1000);
    EXPECT_EQ(get("a.example", 1), "8");  // lapsed at its second: a question goes upstream
    cache_dot_result_clean();
    EXPECT_EQ(stale("a.example", 1), "192.0.2.1/0");
    KovTestClockAdvanceMs(3600 * 1000);
    cache_dot_result_clean();
    EXPECT_EQ(stale("a.example", 1), "192.0.2.1/3600");
    EXPECT_EQ(get("a.example", 1), "8");
    KovTestClockAdvanceMs((86400 - 3600 - 1) * 1000LL);
    EXPECT_EQ(stale("a.example", 1), "192.0.2.1/86399");
    KovTestClockAdvanceMs(1000);
    EXPECT_EQ(stale("a.example", 1), "8");  // a day past its time: never served
    cache_dot_result_clean();
    EXPECT_EQ(test_db_rows(cacheDB, "select count(*) from tbl_dot_result", 1), (std::vector<std::string>{"0"}));
    EXPECT_EQ(stale("", 1), "4");
}

// How long lapsed rows are kept, by the setting: missing a day, 0 or below none, above a day a day.
TEST_F(ResultCache, StaleWindowFollowsTheSetting)
{
    const std::tuple<const char*, int, int> cases[] = {
        // setting ("" none), kept seconds, seconds a row lapsed 60 s ago is still there after a clean-up
        {"", 86400, 1}, {"0", 0, 0}, {"-5", 0, 0}, {"120", 120, 1}, {"999999", 86400, 1},
    };
    for (const auto& [setting, window, kept] : cases) {
        SCOPED_TRACE(setting);
        ASSERT_EQ(test_dbs_open(), 0);
        if (setting[0] != 0) {
            ASSERT_EQ(db_param_set(PARAM_ID_STALE_SECONDS, setting), 0);
        }
        EXPECT_EQ(cache_stale_seconds(), window);
        ASSERT_EQ(cache_dot_result_set("w.example", 1, 0, "192.0.2.9", 60), 0);
        KovTestClockAdvanceMs(60000);
        cache_dot_result_clean();
        EXPECT_EQ(stale("w.example", 1), kept ? "192.0.2.9/0" : "8");
        EXPECT_EQ(test_db_rows(cacheDB, "select count(*) from tbl_dot_result", 1),
                  (std::vector<std::string>{std::to_string(kept)}));
        if (window == 120) {
            KovTestClockAdvanceMs(119000);
            EXPECT_EQ(stale("w.example", 1), "192.0.2.9/119");
            KovTestClockAdvanceMs(1000);
            EXPECT_EQ(stale("w.example", 1), "8");
        }
    }
}

// A row is due for refreshing once it was asked twice and less than a tenth of its time is left; a newer store
// starts the count again.
TEST_F(ResultCache, RefreshIsDueForARowAskedTwiceInItsLastTenth)
{
    auto due = [](const char* name) {
        char addr[44] = {};
        int ttl = 0;
        bool refresh = true;
        EXPECT_EQ(cache_dot_result_get(name, 1, addr, &ttl, &refresh), 0);
        return refresh;
    };
    ASSERT_EQ(cache_dot_result_set("r.example", 1, 0, "192.0.2.1", 300), 0);
    ASSERT_EQ(cache_dot_result_set("once.example", 1, 0, "192.0.2.2", 300), 0);
    EXPECT_FALSE(due("r.example"));  // first ask, early
    KovTestClockAdvanceMs(270000);   // 30 s left: not under a tenth
    EXPECT_FALSE(due("once.example"));
    KovTestClockAdvanceMs(1000);    // 29 s left
    EXPECT_TRUE(due("r.example"));  // the second ask, in the last tenth
    EXPECT_TRUE(due("r.example"));  // and every later one while it lasts
    EXPECT_TRUE(due("once.example"));
    ASSERT_EQ(cache_dot_result_set("r.example", 1, 0, "192.0.2.3", 300), 0);
    KovTestClockAdvanceMs(280000);
    EXPECT_FALSE(due("r.example"));  // the new row's first ask
    EXPECT_TRUE(due("r.example"));
}

TEST_F(ResultCache, NewerStoreReplacesAndRestartsTheLifetime)
{
    ASSERT_EQ(cache_dot_result_set("a.example", 1, 0, "192.0.2.1", 60), 0);
    KovTestClockAdvanceMs(30000);
    ASSERT_EQ(cache_dot_result_set("a.example", 1, 0, "192.0.2.2", 300), 0);
    EXPECT_EQ(test_db_rows(cacheDB, "select ipaddr, dnsttl from tbl_dot_result", 2),
              (std::vector<std::string>{"192.0.2.2|300"}));
    KovTestClockAdvanceMs(40000);  // past the first store's 60 s
    EXPECT_EQ(get("a.example", 1), "192.0.2.2/300");
    KovTestClockAdvanceMs(259000);
    EXPECT_EQ(get("a.example", 1), "192.0.2.2/300");
    KovTestClockAdvanceMs(1000);  // 300 s after the second store
    EXPECT_EQ(get("a.example", 1), "8");
}

// Over its bound the cache drops the rows nearest to lapsing, down to nine tenths of the bound; within it, none.
TEST_F(ResultCache, TrimKeepsTheRowsThatLapseLast)
{
    for (int i = 0; i < 12; ++i) {
        std::string name = "n" + std::to_string(i) + ".example";
        ASSERT_EQ(cache_dot_result_set(name.c_str(), 1, 0, "192.0.2.1", 60), 0);
        KovTestClockAdvanceMs(1000);  // each later store lapses a second later
    }
    EXPECT_EQ(cache_dot_result_trim(12), 0);
    EXPECT_EQ(cache_dot_result_trim(10), 3);  // 12 rows, bound 10: down to 9
    EXPECT_EQ(get("n2.example", 1), "8");
    EXPECT_EQ(get("n3.example", 1), "192.0.2.1/60");
    EXPECT_EQ(get("n11.example", 1), "192.0.2.1/60");
    EXPECT_EQ(test_db_rows(cacheDB, "select count(*) from tbl_dot_result", 1), (std::vector<std::string>{"9"}));
}

TEST_F(ResultCache, TypesAreIndependentRowsAndUnusableRowsAreMisses)
{
    ASSERT_EQ(cache_dot_result_set("a.example", 1, 0, "192.0.2.1", 60), 0);
    ASSERT_EQ(cache_dot_result_set("a.example", 28, 0, "2001:db8::1", 3600), 0);
    EXPECT_EQ(get("a.example", 1), "192.0.2.1/60");
    EXPECT_EQ(get("a.example", 28), "2001:db8::1/3600");
    EXPECT_EQ(get("a.example", 5), "8");

    ASSERT_EQ(cache_dot_result_set("blank.example", 1, 0, "", 60), 0);
    EXPECT_EQ(get("blank.example", 1), "5");
    ASSERT_EQ(cache_dot_result_set("zero.example", 1, 0, "192.0.2.3", 0), 0);
    EXPECT_EQ(get("zero.example", 1), "5");
    EXPECT_EQ(cache_dot_result_set(" ", 1, 0, "192.0.2.3", 60), 4);
    EXPECT_EQ(get("", 1), "4");

    ASSERT_EQ(cache_dot_result_set("huge.example", 1, 0, "192.0.2.4", INT_MAX), 0);
    KovTestClockAdvanceMs(5000);
    cache_dot_result_clean();
    EXPECT_EQ(get("huge.example", 1), "192.0.2.4/" + std::to_string(INT_MAX));

    std::string longAddr(60, '1');
    ASSERT_EQ(cache_dot_result_set("long.example", 1, 0, longAddr.c_str(), 60), 0);
    EXPECT_EQ(get("long.example", 1), longAddr.substr(0, 43) + "/60");
}

// Names compare without regard to letter case: another case is the same row, found, replaced and trimmed as one.
TEST_F(ResultCache, ANameInAnotherCaseIsTheSameRow)
{
    ASSERT_EQ(cache_dot_result_set("Evil.W.Test", 1, 0, "192.0.2.7", 60), 0);
    EXPECT_EQ(get("evil.w.test", 1), "192.0.2.7/60");
    ASSERT_EQ(cache_dot_result_set("EVIL.w.test", 1, 0, "192.0.2.8", 300), 0);
    EXPECT_EQ(get("eViL.W.TeSt", 1), "192.0.2.8/300");
}

// A rule's answers go from both caches at and below its domain on a label boundary, in any case, and only those
// learnt under its key; LIKE's wildcards in a domain match nothing more.
TEST_F(ResultCache, DropUnderTakesAKeysRowsAtAndBelowTheDomainFromBothCaches)
{
    const int bit = 0x40000;
    const unsigned char raw[16] = {0x12, 0x34, 0x81, 0x80};
    for (const char* name : {"corp.example", "Wiki.Corp.Example", "xcorp.example", "corp.example.org"}) {
        ASSERT_EQ(cache_dot_result_set(name, 1 | bit, 0, "192.0.2.9", 300), 0);
        ASSERT_EQ(cache_dot_forward_set(name, 1 | bit, raw, sizeof raw), 0);
    }
    ASSERT_EQ(cache_dot_result_set("wiki.corp.example", 1, 0, "192.0.2.10", 300), 0);
    auto rawKept = [&](const char* name) {
        unsigned char buf[800];
        int len = 0;
        return cache_dot_forward_get(name, 1 | bit, buf, &len) == 0;
    };

    EXPECT_EQ(cache_answers_drop_under("c_rp.example", bit), 0);
    EXPECT_EQ(cache_answers_drop_under("%", bit), 0);
    EXPECT_EQ(get("corp.example", 1 | bit), "192.0.2.9/300");
    EXPECT_TRUE(rawKept("wiki.corp.example"));

    EXPECT_EQ(cache_answers_drop_under("corp.example", bit), 0);
    for (const char* gone : {"corp.example", "wiki.corp.example"}) {
        EXPECT_EQ(get(gone, 1 | bit), "8") << gone;
        EXPECT_FALSE(rawKept(gone)) << gone;
    }
    for (const char* kept : {"xcorp.example", "corp.example.org"}) {
        EXPECT_EQ(get(kept, 1 | bit), "192.0.2.9/300") << kept;
        EXPECT_TRUE(rawKept(kept)) << kept;
    }
    EXPECT_EQ(get("wiki.corp.example", 1), "192.0.2.10/300");

    EXPECT_EQ(cache_answers_drop_keyed(bit), 0);
    EXPECT_EQ(get("xcorp.example", 1 | bit), "8");
    EXPECT_FALSE(rawKept("corp.example.org"));
    EXPECT_EQ(get("wiki.corp.example", 1), "192.0.2.10/300");
}

}  // namespace
