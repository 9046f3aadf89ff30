// Task manager and tasks: order, one handler at a time, bounds, signals.
#include "kov_task_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

TEST(KovTask, MessagesInOrderOneAtATimeOnTaskThread)
{
    Mgr mgr;
    ASSERT_EQ(mgr.initMessagePool(200, 120, 600, 300, 3200, 120, 4000, 120), 0);
    EXPECT_EQ(mgr.maxMsgSize(), 4000);
    EXPECT_EQ(mgr.maxMsgCount(), 660);
    RecTask task(&mgr, 1, "taskVESK");
    mgr.watched.push_back(&task);
    ASSERT_EQ(mgr.regTask(&task), 0);
    EXPECT_EQ(mgr.regTask(&task), 1);
    // Messages posted before the task runs wait for OnCreate.
    task.handleDelayMs = 1;
    for (uint32_t i = 0; i < 20; ++i) {
        ValueMsg m = makeMsg(10001, i);
        ASSERT_EQ(task.postMsg(&m), 0);
    }
    ASSERT_EQ(mgr.Run(), 0);
    EXPECT_EQ(mgr.Run(), 1);
    for (uint32_t i = 20; i < 200; ++i) {
        ValueMsg m = makeMsg(10001, i);
        ASSERT_EQ(task.postMsg(&m), 0);
    }
    ASSERT_TRUE(task.waitCount(200));
    ASSERT_TRUE(mgr.waitAfterRun(5000));
    EXPECT_TRUE(mgr.waitAfterRun(0));  // stays done
    EXPECT_EQ(mgr.afterRunCalls.load(), 1);
    EXPECT_TRUE(mgr.allCreatedAtAfterRun.load());

    std::vector<Ev> ev = task.snapshot();
    ASSERT_EQ(ev.size(), 200u);
    std::thread::id tid;
    {
        std::lock_guard<std::mutex> lock(task.mtx);
        EXPECT_FALSE(task.messageBeforeCreate);
        tid = task.createThread;
    }
    EXPECT_NE(tid, std::this_thread::get_id());
    for (uint32_t i = 0; i < 200; ++i) {
        EXPECT_EQ(ev[i].value, i);
        EXPECT_EQ(ev[i].thread, tid);
    }
    EXPECT_FALSE(task.overlap.load());
    EXPECT_EQ(task.getNumber(), 1u);
    EXPECT_STREQ(task.getName(), "taskVESK");
    EXPECT_EQ(task.getManager(), &mgr);
    mgr.Print();
    task.requestStop();
    task.join();
}

TEST(KovTask, AfterRunFollowsEveryOnCreate)
{
    RecTask::createCounter = 0;
    Mgr mgr;
    mgr.initMessagePool(200, 10, 600, 10, 3200, 10, 4000, 10);
    std::vector<std::unique_ptr<RecTask>> tasks;
    for (uint32_t i = 0; i < 4; ++i) {
        tasks.emplace_back(new RecTask(&mgr, i + 1, "t"));
        mgr.watched.push_back(tasks.back().get());
        ASSERT_EQ(mgr.regTask(tasks.back().get()), 0);
    }
    ASSERT_EQ(mgr.Run(), 0);
    ASSERT_TRUE(mgr.waitAfterRun(5000));
    EXPECT_TRUE(mgr.allCreatedAtAfterRun.load());
    EXPECT_EQ(mgr.afterRunCalls.load(), 1);
    EXPECT_EQ(RecTask::createCounter.load(), 4);
    EXPECT_EQ(mgr.regTask(tasks[0].get()), 1);  // no registration once running
}

TEST(KovTask, UnknownIdsReachFsmNotFound)
{
    Mgr mgr;
    RecTask task(&mgr, 2, "unknown");
    mgr.regTask(&task);
    mgr.Run();
    for (uint32_t id : {0u, 2u, 77u, 0xffffffffu}) {
        ValueMsg m = makeMsg(id, id);
        ASSERT_EQ(task.postMsg(&m), 0);
    }
    ASSERT_TRUE(task.waitCount(4));
    std::vector<Ev> ev = task.snapshot();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].msgId, 0u);
    EXPECT_EQ(ev[1].msgId, 2u);
    EXPECT_EQ(ev[2].msgId, 77u);
    EXPECT_EQ(ev[3].msgId, 0xffffffffu);
}

TEST(KovTask, PostBoundsAndCopies)
{
    Mgr mgr;
    ASSERT_EQ(mgr.initMessagePool(64, 2, 128, 2, 0, 0, 0, 0), 0);
    EXPECT_EQ(mgr.maxMsgSize(), 128);
    EXPECT_EQ(mgr.maxMsgCount(), 4);
    RecTask task(&mgr, 3, "bounds");  // not started: the queue fills
    ValueMsg m = makeMsg(5, 1);
    EXPECT_EQ(task.postMsg(nullptr), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(task.postMsg(&m), 0);
    }
    EXPECT_EQ(task.postMsg(&m), 1);  // full
    EXPECT_EQ(task.queuedCount(), 4);
    struct Big : Cmsg
    {
        char data[200];
    } big;
    big.msgId = 5;
    big.length = sizeof(Big);
    RecTask other(&mgr, 4, "big");
    EXPECT_EQ(other.postMsg(&big), 1);  // too large
    Cmsg tiny;
    tiny.length = 2;
    EXPECT_EQ(other.postMsg(&tiny), 1);  // shorter than a header
    // The message is a copy: changing the original after posting changes nothing.
    ValueMsg c = makeMsg(6, 41);
    ASSERT_EQ(other.postMsg(&c), 0);
    c.value = 99;
    ASSERT_EQ(other.start(), 0);
    ASSERT_TRUE(other.waitCount(1));
    EXPECT_EQ(other.snapshot()[0].value, 41u);
}

TEST(KovTask, SignalRunsSignalProcOnTaskThread)
{
    RecTask task(nullptr, 5, "sig");
    ASSERT_EQ(task.start(), 0);
    task.signal();
    ASSERT_TRUE(task.signalled.tryAcquireFor(5000));
    EXPECT_FALSE(task.signalOffThread.load());
    std::lock_guard<std::mutex> lock(task.mtx);
    EXPECT_TRUE(task.created);  // after OnCreate, like every message
}

// Messages that come close together find the task spinning: each is still taken, in order, and a stop asked
// while it spins ends the thread.
TEST(KovTask, BackToBackMessagesAndAStopWhileSpinning)
{
    Mgr mgr;
    ASSERT_EQ(mgr.initMessagePool(200, 120, 600, 300, 3200, 120, 4000, 120), 0);
    RecTask task(&mgr, 1, "taskVESK");
    ASSERT_EQ(mgr.regTask(&task), 0);
    ASSERT_EQ(mgr.Run(), 0);
    for (uint32_t i = 0; i < 100; ++i) {
        ValueMsg m = makeMsg(10001, i);
        ASSERT_EQ(task.postMsg(&m), 0);
        ASSERT_TRUE(task.waitCount(1)) << i;
    }
    task.requestStop();
    task.join();
    std::vector<Ev> ev = task.snapshot();
    ASSERT_EQ(ev.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(ev[i].value, i);
    }
}

// Each post, through the queue or the data-to-message pool, is taken at once wherever it finds the task: busy,
// spinning, on its way to sleep or asleep (a lost wake-up leaves the task asleep with the message queued and no
// deadline armed to wake it, so the wait below runs out).
TEST(KovTask, EveryPostWakesTheTaskWhereverItIsInItsWait)
{
    Mgr mgr;
    ASSERT_EQ(mgr.initMessagePool(200, 120, 600, 300, 3200, 120, 4000, 120), 0);
    RecTask task(&mgr, 1, "taskVESK");
    ASSERT_EQ(mgr.regTask(&task), 0);
    ASSERT_EQ(mgr.Run(), 0);
    for (uint32_t i = 0; i < 600; ++i) {
        ValueMsg m = makeMsg(10001, i);
        ASSERT_EQ(i % 2 == 0 ? task.postMsg(&m) : task.pool.poolMsg(&m, sizeof(m)), 0);
        ASSERT_TRUE(task.waitCount(1, 2000)) << i;
        // From no gap to gaps past the spin window, so the posts meet the task in every state of its wait.
        std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 61));
    }
    EXPECT_FALSE(task.overlap.load());
    task.requestStop();
    task.join();
}
