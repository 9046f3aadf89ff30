// Pending questions: marks, their 4 s life on the test clock, and the clean-up that ends them.
#include "db/db_query.h"

#include "common/test_clock_dbs.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class PendingTable : public CachesOnTestClock
{
};

TEST_F(PendingTable, MarkLivesFourSecondsAndGoesAtTheNextCleanUp)
{
    ASSERT_EQ(cache_query_set("a.example", 1), 0);
    EXPECT_EQ(cache_query_has("a.example", 1), 1);
    KovTestClockAdvanceMs(2000);
    cache_query_clean();
    EXPECT_EQ(cache_query_has("a.example", 1), 1);
    KovTestClockAdvanceMs(1900);
    cache_query_clean();  // 3.9 s: still pending
    EXPECT_EQ(cache_query_has("a.example", 1), 1);
    KovTestClockAdvanceMs(100);
    EXPECT_EQ(cache_query_has("a.example", 1), 1);  // lapsed, but only a clean-up removes it
    cache_query_clean();
    EXPECT_EQ(cache_query_has("a.example", 1), 0);
}

TEST_F(PendingTable, MarksByNameAndType)
{
    ASSERT_EQ(cache_query_set("a.example", 1), 0);
    EXPECT_EQ(cache_query_set("a.example", 1), 1);  // already pending: the insert fails
    ASSERT_EQ(cache_query_set("a.example", 28), 0);
    EXPECT_EQ(cache_query_has("b.example", 1), 0);
    EXPECT_EQ(cache_query_del("a.example", 1), 0);
    EXPECT_EQ(cache_query_has("a.example", 1), 0);
    EXPECT_EQ(cache_query_has("a.example", 28), 1);
    EXPECT_EQ(cache_query_del("never.example", 1), 0);  // not pending: done, nothing changes
    EXPECT_EQ(cache_query_has("a.example", 28), 1);
    // Another letter case is the same question.
    EXPECT_EQ(cache_query_has("A.Example", 28), 1);
    EXPECT_EQ(cache_query_set("A.EXAMPLE", 28), 1);
    EXPECT_EQ(cache_query_del("a.EXAMPLE", 28), 0);
    EXPECT_EQ(cache_query_has("a.example", 28), 0);
}

// Names at and past the length of a DNS name's field: each keyed whole and without regard to case, so two that
// differ only in their last letter stay two questions, also where that letter lies past the field.
TEST_F(PendingTable, KeysNamesOfAnyLengthWhole)
{
    for (const size_t len : {254u, 255u, 256u, 300u}) {
        SCOPED_TRACE(len);
        const std::string name = std::string(len - 1, 'a') + "x";
        const std::string other = std::string(len - 1, 'a') + "y";
        std::string upper = name;
        upper[0] = 'A';
        ASSERT_EQ(cache_query_set(name.c_str(), 1), 0);
        EXPECT_EQ(cache_query_has(upper.c_str(), 1), 1);
        EXPECT_EQ(cache_query_has(other.c_str(), 1), 0);
        EXPECT_EQ(cache_query_del(upper.c_str(), 1), 0);
        EXPECT_EQ(cache_query_has(name.c_str(), 1), 0);
    }
}

TEST_F(PendingTable, BlankNameCountsAsPendingAndCannotBeDeleted)
{
    EXPECT_EQ(cache_query_has("", 1), 1);
    EXPECT_EQ(cache_query_has(" ", 1), 1);
    EXPECT_EQ(cache_query_del("", 1), 4);
}

TEST_F(PendingTable, WallClockStepsDoNotMoveTheClock)
{
    int64_t before = appDuration();
    KovTestClockSetWall(0);  // the wall clock stepped far back
    EXPECT_EQ(appDuration(), before);
    KovTestClockSetWall(4102444800);  // and far forward
    EXPECT_EQ(appDuration(), before);
    KovTestClockAdvanceMs(3000);
    EXPECT_EQ(appDuration(), before + 3);
}

TEST(PendingWithoutDatabase, FailsQuietly)
{
    EXPECT_EQ(cache_query_has("a.example", 1), 0);
    EXPECT_EQ(cache_query_set("a.example", 1), 1);
    EXPECT_EQ(cache_query_del("a.example", 1), 11);
    cache_query_clean();
}

}  // namespace
