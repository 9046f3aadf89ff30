// One-shot timers driven by the test clock.
#include "kov_task_test_util.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
class KovTimer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KovTestClockEnable(true);
        mgr.initMessagePool(200, 120, 600, 300, 3200, 120, 4000, 120);
        mgr.regTask(&task);
        ASSERT_EQ(mgr.Run(), 0);
        ASSERT_TRUE(mgr.waitAfterRun(5000));
    }
    void TearDown() override
    {
        task.requestStop();
        task.join();
        KovTestClockEnable(false);
    }
    Mgr mgr;
    RecTask task{&mgr, 1, "timers"};
};
}  // namespace

TEST_F(KovTimer, FiresOnceAfterAdvance)
{
    static const char tag = 1;
    uint32_t id = task.CreateTimer(0, 0, 1, &tag);
    ASSERT_NE(id, 0u);
    task.setTimer(10);
    ASSERT_EQ(task.StartTimer(id, 60), 0);
    EXPECT_FALSE(task.got.tryAcquireFor(100));  // not yet
    KovTestClockAdvanceMs(59000);
    EXPECT_FALSE(task.got.tryAcquireFor(100));
    KovTestClockAdvanceMs(1000);
    ASSERT_TRUE(task.got.tryAcquireFor(5000));
    std::vector<Ev> ev = task.snapshot();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].msgId, KOV_MSG_TIMEOUT);
    EXPECT_EQ(ev[0].timerId, id);
    EXPECT_EQ(ev[0].tag, &tag);
    KovTestClockAdvanceMs(600000);  // one-shot: no second lapse
    EXPECT_FALSE(task.got.tryAcquireFor(200));
}

TEST_F(KovTimer, ReArmAndStop)
{
    uint32_t id = task.CreateTimer(0, 0, 1, nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(task.StartTimer(id, 10), 0);
    KovTestClockAdvanceMs(5000);
    ASSERT_EQ(task.StartTimer(id, 10), 0);  // re-arming replaces the deadline
    KovTestClockAdvanceMs(6000);
    EXPECT_FALSE(task.got.tryAcquireFor(200));
    KovTestClockAdvanceMs(4000);
    ASSERT_TRUE(task.got.tryAcquireFor(5000));
    EXPECT_FALSE(task.got.tryAcquireFor(100));

    // Re-armed after its lapse, it fires again.
    ASSERT_EQ(task.StartTimer(id, 2), 0);
    KovTestClockAdvanceMs(2000);
    ASSERT_TRUE(task.got.tryAcquireFor(5000));

    // Stopped, it does not fire.
    ASSERT_EQ(task.StartTimer(id, 2), 0);
    ASSERT_EQ(task.StopTimer(id), 0);
    KovTestClockAdvanceMs(10000);
    EXPECT_FALSE(task.got.tryAcquireFor(200));
    EXPECT_EQ(task.StopTimer(id), 0);  // stopping a stopped timer is fine
    EXPECT_EQ(task.snapshot().size(), 2u);

    EXPECT_EQ(task.StartTimer(0, 1), 1);
    EXPECT_EQ(task.StartTimer(0xfffffff0u, 1), 1);
    EXPECT_EQ(task.StopTimer(0xfffffff0u), 1);
}

TEST_F(KovTimer, TwoIndependentTimers)
{
    static const char one = 1;
    static const char two = 2;
    uint32_t minute = task.CreateTimer(0, 0, 1, &one);
    uint32_t twoSec = task.CreateTimer(0, 0, 1, &two);
    ASSERT_NE(minute, 0u);
    ASSERT_NE(twoSec, 0u);
    ASSERT_NE(minute, twoSec);
    ASSERT_EQ(task.StartTimer(minute, 60), 0);
    ASSERT_EQ(task.StartTimer(twoSec, 2), 0);
    // Each step moves the clock by two seconds and waits for the two-second lapse, which is re-armed from
    // here as the task's handler would; the one-minute timer lapses once on the way, at about 60 s.
    int twoSecLapses = 0;
    int minuteLapses = 0;
    int minuteStep = -1;
    size_t seen = 0;
    for (int step = 1; step <= 30; ++step) {
        KovTestClockAdvanceMs(2000);
        bool gotTwoSec = false;
        while (!gotTwoSec) {
            ASSERT_TRUE(task.got.tryAcquireFor(5000)) << step;
            std::vector<Ev> ev = task.snapshot();
            for (size_t extra = seen + 1; extra < ev.size(); ++extra) {
                ASSERT_TRUE(task.got.tryAcquireFor(5000));  // one release per message
            }
            for (; seen < ev.size(); ++seen) {
                ASSERT_EQ(ev[seen].msgId, KOV_MSG_TIMEOUT);
                if (ev[seen].timerId == minute) {
                    EXPECT_EQ(ev[seen].tag, &one);
                    ++minuteLapses;
                    minuteStep = step;
                } else {
                    ASSERT_EQ(ev[seen].timerId, twoSec);
                    EXPECT_EQ(ev[seen].tag, &two);
                    ++twoSecLapses;
                    gotTwoSec = true;
                }
            }
        }
        ASSERT_EQ(task.StartTimer(twoSec, 2), 0);
    }
    if (minuteLapses == 0) {  // it may come just after the last two-second lapse
        ASSERT_TRUE(task.got.tryAcquireFor(5000));
        std::vector<Ev> ev = task.snapshot();
        ASSERT_EQ(ev.size(), seen + 1);
        EXPECT_EQ(ev.back().timerId, minute);
        ++minuteLapses;
        minuteStep = 30;
    }
    EXPECT_EQ(minuteLapses, 1);
    EXPECT_GE(minuteStep, 28);  // not before about a minute (real time elapsed adds a little)
    EXPECT_EQ(twoSecLapses, 30);
    // Stopping one leaves the other running.
    task.StartTimer(minute, 60);
    task.StopTimer(twoSec);
    KovTestClockAdvanceMs(60000);
    ASSERT_TRUE(task.got.tryAcquireFor(5000));
    EXPECT_FALSE(task.got.tryAcquireFor(200));
    EXPECT_EQ(task.snapshot().back().timerId, minute);
}

TEST_F(KovTimer, RealTimeLapse)
{
    uint32_t id = task.CreateTimer(0, 0, 1, nullptr);
    ASSERT_EQ(task.StartTimer(id, 1), 0);
    ASSERT_TRUE(task.got.tryAcquireFor(5000));  // lapses by itself on the real clock
    EXPECT_EQ(task.snapshot().back().timerId, id);
}

TEST_F(KovTimer, TimerOfOtherTaskRefused)
{
    RecTask other(&mgr, 9, "other");
    ASSERT_EQ(other.start(), 0);
    uint32_t id = other.CreateTimer(0, 0, 1, nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(task.StartTimer(id, 1), 1);
    ASSERT_EQ(other.StartTimer(id, 5), 0);
    EXPECT_EQ(task.StopTimer(id), 1);  // refused, so it stays armed
    KovTestClockAdvanceMs(5000);
    ASSERT_TRUE(other.got.tryAcquireFor(5000));
    EXPECT_EQ(other.snapshot()[0].timerId, id);
    EXPECT_FALSE(task.got.tryAcquireFor(100));  // the lapse reaches only the timer's own task
    EXPECT_TRUE(task.snapshot().empty());
}

TEST_F(KovTimer, DestroyedTaskGetsNoLapse)
{
    {
        RecTask gone(&mgr, 10, "gone");
        ASSERT_EQ(gone.start(), 0);
        uint32_t goneId = gone.CreateTimer(0, 0, 1, nullptr);
        ASSERT_EQ(gone.StartTimer(goneId, 1), 0);
    }
    // The timer thread takes deadlines in order, so once this later lapse has come it has passed the destroyed
    // task's deadline: a lapse posted there would write into freed memory, which AddressSanitizer reports.
    uint32_t id = task.CreateTimer(0, 0, 1, nullptr);
    ASSERT_EQ(task.StartTimer(id, 2), 0);
    KovTestClockAdvanceMs(5000);
    ASSERT_TRUE(task.got.tryAcquireFor(5000));
    EXPECT_EQ(task.snapshot().back().timerId, id);
    EXPECT_FALSE(task.got.tryAcquireFor(100));
}
