// DoT servers: keyed writes in both databases and the server list handed out in turn.
#include "db/db_dot.h"

#include "common/test_dbs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rows = std::vector<std::string>;

// Checks the DoT server list through its public calls: writes go in by address, and selections
// come back one at a time or as an ordered run. Each test starts with both databases opened and
// ends with them closed. Expected selections are worked out from the row order of the in-memory
// table, so a test reads that order after its writes and before it compares. The last test stands
// apart from the fixture and checks only how the locale decides the language area.
class DotTable : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(test_dbs_open(), 0); }
    void TearDown() override { test_dbs_close(); }

    // The next selection, or "8" when there is none (the buffer must then be untouched).
    static std::string next()
    {
        // The marker text shows whether a failed call wrote to the buffer.
        char buf[56] = "untouched";
        int rc = cache_dot_get(buf);
        if (rc != 0) {
            EXPECT_STREQ(buf, "untouched");
            return std::to_string(rc);
        }
        return buf;
    }

    // The list order is the database's; the tests take it from the in-memory table.
    static Rows listOrder() { return test_db_rows(cacheDB, "select servAddr from tbl_dot", 1); }
};

TEST_F(DotTable, EmptyListGivesNothing)
{
    EXPECT_EQ(next(), "8");
    EXPECT_EQ(next(), "8");
}

TEST_F(DotTable, OneServerEveryTime)
{
    ASSERT_EQ(db_dot_set("9.9.9.9", "Quad"), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(next(), "9.9.9.9");
    }
}

TEST_F(DotTable, ServersTakeTurnsAndAnyChangeRestartsAtTheFirst)
{
    ASSERT_EQ(db_dot_set("10.0.0.1", "S1"), 0);
    ASSERT_EQ(db_dot_set("10.0.0.2", "S2"), 0);
    ASSERT_EQ(db_dot_set("10.0.0.3", "S3"), 0);
    Rows order = listOrder();
    ASSERT_EQ(order.size(), 3u);
    // Five calls over three servers give positions 0, 1, 2, 0, 1. Stopping mid-round matters:
    // without a restart the next selection would be position 2, not 0.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(next(), order[i % 3]) << i;
    }
    ASSERT_EQ(db_dot_set("10.0.0.2", "S2 renamed"), 0);  // changes a description only
    EXPECT_EQ(next(), listOrder()[0]);
    EXPECT_EQ(next(), listOrder()[1]);
    // Two selections were taken since the last restart, so getting position 0 next proves that
    // this call rebuilt the list.
    ASSERT_EQ(db_dot_del("10.0.0.9"), 0);  // deleting a missing server is no failure, and rebuilds too
    EXPECT_EQ(next(), listOrder()[0]);
    ASSERT_EQ(db_dot_del("10.0.0.1"), 0);
    order = listOrder();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(next(), order[0]);
    EXPECT_EQ(next(), order[1]);
    EXPECT_EQ(next(), order[0]);
}

TEST_F(DotTable, AQuestionsServersStartWhereTheRotationIsAndGoOnInListOrder)
{
    char got[8][56];
    // Starts at -1 so that the 0 expected below must have been written by the failing call.
    int n = -1;
    EXPECT_EQ(cache_dot_get_order(got, 8, &n), 8);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(db_dot_set("10.0.0.1", "S1"), 0);
    ASSERT_EQ(db_dot_set("10.0.0.2", "S2"), 0);
    ASSERT_EQ(db_dot_set("10.0.0.3", "S3"), 0);
    Rows order = listOrder();
    // A call moves the rotation by one server, however many it returns: round 1 gives positions 1,
    // 2, 0. Four rounds leave it at 4 % 3 = 1, where the single selection below picks up.
    for (size_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(cache_dot_get_order(got, 8, &n), 0);
        ASSERT_EQ(n, 3);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i], order[(round + i) % 3]);
        }
    }
    // It shares the rotation with single selections, and cuts the list to what fits.
    EXPECT_EQ(next(), order[1]);
    // The rotation now stands at 2, so a limit of two yields positions 2 and 0, wrapping past the
    // end.
    ASSERT_EQ(cache_dot_get_order(got, 2, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[0], order[2]);
    EXPECT_EQ(got[1], order[0]);
}

TEST_F(DotTable, KeyedWriteKeepsOneRowInBoth)
{
    ASSERT_EQ(db_dot_set("1.1.1.1", "old"), 0);
    ASSERT_EQ(db_dot_set("1.1.1.1", "new"), 0);
    EXPECT_EQ(test_db_rows(cacheDB, "select servAddr, description from tbl_dot", 2), (Rows{"1.1.1.1|new"}));
    EXPECT_EQ(test_db_rows(localDB, "select servAddr, description from tbl_dot", 2), (Rows{"1.1.1.1|new"}));
    ASSERT_EQ(db_dot_del("1.1.1.1"), 0);
    EXPECT_TRUE(test_db_rows(cacheDB, "select servAddr from tbl_dot", 1).empty());
    EXPECT_TRUE(test_db_rows(localDB, "select servAddr from tbl_dot", 1).empty());
    EXPECT_EQ(next(), "8");
}

TEST_F(DotTable, BlankAddressIsStoredButNeverSelected)
{
    ASSERT_EQ(db_dot_set("   ", "blank"), 0);
    EXPECT_EQ(test_db_rows(cacheDB, "select servAddr from tbl_dot", 1), (Rows{"   "}));
    EXPECT_EQ(test_db_rows(localDB, "select servAddr from tbl_dot", 1), (Rows{"   "}));
    EXPECT_EQ(next(), "8");
    ASSERT_EQ(db_dot_set("10.0.0.1", ""), 0);
    // Asked twice because a blank row that took a turn would show up in one of the two selections.
    EXPECT_EQ(next(), "10.0.0.1");
    EXPECT_EQ(next(), "10.0.0.1");
    EXPECT_EQ(db_dot_del("   "), 6);  // a blank address cannot be deleted
    EXPECT_EQ(db_dot_del(""), 6);
}

TEST_F(DotTable, LongAddressIsHandedOutCutTo55)
{
    std::string longAddr = "dot." + std::string(80, 'a') + ".example";
    ASSERT_EQ(db_dot_set(longAddr.c_str(), ""), 0);
    // The address has 92 characters. A cut copy fills 55 bytes plus the terminator at index 55, so
    // index 56 is the first guard byte and must keep its X.
    char buf[56 + 8];
    memset(buf, 'X', sizeof(buf));
    ASSERT_EQ(cache_dot_get(buf), 0);
    EXPECT_EQ(std::string(buf), longAddr.substr(0, 55));
    EXPECT_EQ(buf[56], 'X');
    EXPECT_EQ(test_db_rows(cacheDB, "select servAddr from tbl_dot", 1), (Rows{longAddr}));  // stored whole
}

TEST_F(DotTable, MemoryRefusingLeavesFileAndListAlone)
{
    ASSERT_EQ(db_dot_set("10.0.0.1", ""), 0);
    Cdb_query drop(cacheDB);
    // With the in-memory table gone, both writes below fail there. The file must then show neither
    // the added server nor the deletion.
    ASSERT_EQ(drop.query("drop table tbl_dot"), 0);
    EXPECT_EQ(db_dot_set("10.0.0.2", ""), 6);
    EXPECT_EQ(db_dot_del("10.0.0.1"), 6);
    EXPECT_EQ(test_db_rows(localDB, "select servAddr from tbl_dot", 1), (Rows{"10.0.0.1"}));
    // The selection still works without the table, so it comes from the list built at the earlier
    // write.
    EXPECT_EQ(next(), "10.0.0.1");
}

TEST(DotLanguage, ChineseLocaleIsChineseArea)
{
    const std::tuple<const char*, bool> cases[] = {
        {"zh_CN.UTF-8", true}, {"zh_TW", true}, {"en_US.UTF-8", false}, {"C", false}, {"de_DE", false}};
    for (const auto& [locale, chinese] : cases) {
        // LC_ALL overrides the other locale variables, so the outcome doesn't depend on the
        // machine's own settings.
        setenv("LC_ALL", locale, 1);
        EXPECT_EQ(isChineseArea(), chinese) << locale;
    }
    // Keeps the last case's locale from reaching later tests in the same process.
    unsetenv("LC_ALL");
}

}  // namespace
