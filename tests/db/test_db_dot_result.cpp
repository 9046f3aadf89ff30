// Parsed DoT results: store, replace, serve until cleaned, and the rows that count as misses.
#include "db/db_dot_result.h"

#include "common/test_clock_dbs.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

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
};

TEST_F(ResultCache, ServedUntilTheCleanUpAfterItsTtl)
{
    ASSERT_EQ(cache_dot_result_set("a.example", 1, 0, "192.0.2.1", 60), 0);
    EXPECT_EQ(get("a.example", 1), "192.0.2.1/60");
    KovTestClockAdvanceMs(59000);
    cache_dot_result_clean();
    EXPECT_EQ(get("a.example", 1), "192.0.2.1/60");
    KovTestClockAdvanceMs(1500);
    EXPECT_EQ(get("a.example", 1), "192.0.2.1/60");  // lapsed, still served: the get does not look at the time
    cache_dot_result_clean();
    EXPECT_EQ(get("a.example", 1), "8");
}

TEST_F(ResultCache, NewerStoreReplacesAndRestartsTheLifetime)
{
    ASSERT_EQ(cache_dot_result_set("a.example", 1, 0, "192.0.2.1", 60), 0);
    KovTestClockAdvanceMs(30000);
    ASSERT_EQ(cache_dot_result_set("a.example", 1, 0, "192.0.2.2", 300), 0);
    EXPECT_EQ(test_db_rows(cacheDB, "select ipaddr, dnsttl from tbl_dot_result", 2),
              (std::vector<std::string>{"192.0.2.2|300"}));
    KovTestClockAdvanceMs(40000);  // past the first store's 60 s
    cache_dot_result_clean();
    EXPECT_EQ(get("a.example", 1), "192.0.2.2/300");
    KovTestClockAdvanceMs(260000);  // 300 s after the second store
    cache_dot_result_clean();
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

}  // namespace
