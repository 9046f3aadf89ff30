// Fixture for the cache tables: both databases in memory and the test clock on, aligned to a whole second.
#pragma once

#include "common/test_dbs.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

class CachesOnTestClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(test_dbs_open(), 0);
        KovTestClockEnable(true);
        test_dbs_align_to_second();
    }
    void TearDown() override
    {
        test_dbs_close();
        KovTestClockEnable(false);
    }
};
