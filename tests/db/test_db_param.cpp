// Parameters: keyed writes into both databases, bounded reads, missing ids.
#include "db/db_param.h"

#include "common/test_dbs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rows = std::vector<std::string>;

// Each test runs with both databases freshly opened and closed again afterwards. Writes go through
// db_param_set, then the tests compare what the read calls return with the rows plain SQL finds in
// cacheDB and localDB.
class ParamTable : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    void SetUp() override { ASSERT_EQ(test_dbs_open(), 0); }
    void TearDown() override { test_dbs_close(); }
};

const Etbl_param_id kId = static_cast<Etbl_param_id>(7);
const Etbl_param_id kMissing = static_cast<Etbl_param_id>(8);

TEST_F(ParamTable, SecondWriteLeavesOneRowWithItsTextInBoth)
{
    ASSERT_EQ(db_param_set(kId, "first"), 0);
    ASSERT_EQ(db_param_set(kId, "second"), 0);
    EXPECT_EQ(test_db_rows(cacheDB, "select id, param from tbl_param", 2), (Rows{"7|second"}));
    EXPECT_EQ(test_db_rows(localDB, "select id, param from tbl_param", 2), (Rows{"7|second"}));
    char buf[64] = {};
    ASSERT_EQ(db_param_get(kId, buf), 0);
    EXPECT_STREQ(buf, "second");
}

TEST_F(ParamTable, ReadIsCutAt63AndMissingIdLeavesBufferAlone)
{
    std::string longText(100, 'p');
    ASSERT_EQ(db_param_set(kId, longText.c_str()), 0);
    // Eight guard bytes follow the 64 the read may fill: 100 characters become 63 plus a
    // terminator at index 63, so index 64 must keep its 'X'.
    char buf[64 + 8];
    memset(buf, 'X', sizeof(buf));
    ASSERT_EQ(db_param_get(kId, buf), 0);
    EXPECT_EQ(std::string(buf), std::string(63, 'p'));
    EXPECT_EQ(buf[64], 'X');  // nothing written past the 64 bytes

    char untouched[64] = "before";
    // This 8 is the return code for a missing row; that kMissing is also 8 is coincidence.
    EXPECT_EQ(db_param_get(kMissing, untouched), 8);
    EXPECT_STREQ(untouched, "before");
    // A missing id reads as 0, just as a stored 0 would.
    EXPECT_EQ(db_param_get_int(kMissing), 0);
}

TEST_F(ParamTable, IntegersRoundTripAsText)
{
    ASSERT_EQ(db_param_set_int(kId, -12345), 0);
    EXPECT_EQ(db_param_get_int(kId), -12345);
    EXPECT_EQ(test_db_rows(localDB, "select param from tbl_param", 1), (Rows{"-12345"}));
}

TEST_F(ParamTable, MemoryRefusingLeavesTheFileAlone)
{
    // Only cacheDB loses its table, so an empty localDB afterwards shows that the failed cache
    // write stopped the file write.
    Cdb_query drop(cacheDB);
    ASSERT_EQ(drop.query("drop table tbl_param"), 0);
    EXPECT_EQ(db_param_set(kId, "x"), 6);
    EXPECT_TRUE(test_db_rows(localDB, "select id from tbl_param", 1).empty());
    char buf[64] = "before";
    EXPECT_EQ(db_param_get(kId, buf), 6);  // the read cannot prepare
    EXPECT_STREQ(buf, "before");
}

}  // namespace
