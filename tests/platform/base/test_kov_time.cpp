// Dates, times, durations and the test clock.
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Checks date and time texts, whole-second durations and the adjustable test clock. The fixture
// fixes the zone to UTC, because the expected texts are calendar times, and turns the test clock
// on before each test and off after it. Texts come from wall_ns and durations from mono_ns, so a
// test that builds its own timestamps fills only the field it needs.
class KovTime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set again before each test, which also undoes the zone DateTimeIsLocal leaves behind;
        // tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        KovTestClockEnable(true);
    }
    void TearDown() override { KovTestClockEnable(false); }
};
}  // namespace

TEST_F(KovTime, DateTimeTextFormat)
{
    Ckov_timestamp ts;
    ts.wall_ns = 1700000000LL * 1000000000LL + 123456789LL;  // 2023-11-14 22:13:20.123 UTC
    char buf[32];
    EXPECT_STREQ(KovGetDateTimeStr(ts, buf, sizeof(buf)), "2023-11-14 22:13:20.123");
    ts.wall_ns = 0;
    EXPECT_STREQ(KovGetDateTimeStr(ts, buf, sizeof(buf)), "1970-01-01 00:00:00.000");
    // Milliseconds are cut, not rounded: rounding 999999999 ns up would carry into 22:13:21.000.
    ts.wall_ns = 1700000000LL * 1000000000LL + 999999999LL;
    EXPECT_STREQ(KovGetDateTimeStr(ts, buf, sizeof(buf)), "2023-11-14 22:13:20.999");
    // Eleven bytes hold ten characters and the terminator, so the text ends right after the date.
    char small[11];
    EXPECT_STREQ(KovGetDateTimeStr(ts, small, sizeof(small)), "2023-11-14");
}

TEST_F(KovTime, DateTimeIsLocal)
{
    setenv("TZ", "Asia/Shanghai", 1);  // UTC+8 without daylight saving
    tzset();
    Ckov_timestamp ts;
    ts.wall_ns = 1700000000LL * 1000000000LL;
    char buf[32];
    KovGetDateTimeStr(ts, buf, sizeof(buf));
    // Without zone data the C library falls back to UTC, so the unshifted text skips the test
    // instead of failing it.
    if (std::strcmp(buf, "2023-11-14 22:13:20.000") == 0) {
        GTEST_SKIP() << "no time zone data";
    }
    EXPECT_STREQ(buf, "2023-11-15 06:13:20.000");
}

TEST_F(KovTime, CurrentDateAndWallClockSet)
{
    char buf[16];
    KovTestClockSetWall(1700000000LL);
    EXPECT_STREQ(KovGetCurrDateStr(buf, sizeof(buf)), "2023-11-14");
    KovTestClockSetWall(1700006400LL);  // 2023-11-15 00:00:00 UTC
    EXPECT_STREQ(KovGetCurrDateStr(buf, sizeof(buf)), "2023-11-15");
    // Back one second across midnight: the date must follow the clock down too, not stay at the
    // day returned last.
    KovTestClockSetWall(1700006399LL);
    EXPECT_STREQ(KovGetCurrDateStr(buf, sizeof(buf)), "2023-11-14");

    Ckov_timestamp now = KovGetCurrTimestamp();
    // The clock may run on after being set, hence the tolerance of two seconds.
    EXPECT_NEAR(static_cast<double>(now.wall_ns / 1000000000LL), 1700006399.0, 2.0);
    KovTestClockEnable(true);
    KovGetCurrDateStr(buf, sizeof(buf));
    ASSERT_EQ(std::strlen(buf), 10u);
    for (int i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            EXPECT_EQ(buf[i], '-');
        } else {
            EXPECT_TRUE(buf[i] >= '0' && buf[i] <= '9') << buf;
        }
    }
}

TEST_F(KovTime, TestClockAdvancesDurations)
{
    Ckov_timestamp start = KovGetCurrTimestamp();
    int64_t mono = KovMonoNowNs();
    int64_t real = KovRealMonoNowNs();
    KovTestClockAdvanceMs(60000);
    Ckov_timestamp later = KovGetCurrTimestamp();
    EXPECT_LT(KovRealMonoNowNs() - real, 30000LL * 1000000LL);  // real time is not moved by the test clock
    EXPECT_EQ(KovDuration(later, start), 60);
    EXPECT_EQ(KovDuration(start, later), -60);
    EXPECT_GE(KovMonoNowNs() - mono, 60000LL * 1000000LL);
    EXPECT_GE(later.wall_ns - start.wall_ns, 60000LL * 1000000LL);
    // Whole seconds, cut down: 60.5 s is 60. Real time runs on beside the test clock, so the steps leave it half
    // a second rather than a millisecond.
    KovTestClockAdvanceMs(500);
    EXPECT_EQ(KovDuration(KovGetCurrTimestamp(), start), 60);
    KovTestClockAdvanceMs(500);
    EXPECT_EQ(KovDuration(KovGetCurrTimestamp(), start), 61);
}

TEST_F(KovTime, WallClockStepLeavesDurations)
{
    Ckov_timestamp start = KovGetCurrTimestamp();
    // Only wall_ns jumps here; the duration stays 0 because mono_ns is untouched.
    KovTestClockSetWall(start.wall_ns / 1000000000LL + 86400 * 3);  // three days ahead
    Ckov_timestamp later = KovGetCurrTimestamp();
    EXPECT_EQ(KovDuration(later, start), 0);
    EXPECT_GT(later.wall_ns - start.wall_ns, 86400LL * 2 * 1000000000LL);
    KovTestClockSetWall(start.wall_ns / 1000000000LL - 86400);  // a day back
    EXPECT_EQ(KovDuration(KovGetCurrTimestamp(), start), 0);
}

TEST_F(KovTime, DurationOfRealTime)
{
    Ckov_timestamp a{};
    Ckov_timestamp b{};
    a.mono_ns = 5'000'000'000LL;
    b.mono_ns = 7'999'999'999LL;
    // The difference is 2.999999999 s, and the fraction is dropped.
    EXPECT_EQ(KovDuration(b, a), 2);
    EXPECT_EQ(KovDuration(a, a), 0);
}

namespace {
// Never reset, so the test compares against a count taken beforehand.
int g_changes = 0;
void countChange()
{
    ++g_changes;
}
}  // namespace

TEST_F(KovTime, ChangeHookRuns)
{
    EXPECT_EQ(KovTestClockOnChange(&countChange), 0);
    EXPECT_EQ(KovTestClockOnChange(&countChange), 0);  // once only
    EXPECT_EQ(KovTestClockOnChange(nullptr), 0);
    int before = g_changes;
    KovTestClockAdvanceMs(10);
    KovTestClockSetWall(1700000000LL);
    // One advance and one wall set give 2; a hook registered twice would have given 4.
    EXPECT_EQ(g_changes - before, 2);
    KovTestClockOffChange(&countChange);
    KovTestClockAdvanceMs(10);
    EXPECT_EQ(g_changes - before, 2);
}
