// Task manager, tasks, timers (with the test clock) and the data-to-message pool.
#include "platform/base/kov_task.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Ev
{
    uint32_t msgId;
    uint32_t value;
    uint32_t timerId;
    const void* tag;
    std::thread::id thread;
};

struct ValueMsg : Cmsg
{
    uint32_t value = 0;
    uint32_t producer = 0;
};

// Records everything it is handed; checks that no two handlers ever overlap.
class RecTask : public Ckov_task
{
public:
    RecTask(Ckov_task_mgr* mgr, uint32_t number, const char* name) : Ckov_task(mgr, number, name), pool(this) {}
    ~RecTask() override
    {
        requestStop();
        join();
    }

    Ckov_data2msg_pool pool;
    std::mutex mtx;  // guards the fields below
    std::vector<Ev> events;
    bool created = false;
    bool messageBeforeCreate = false;
    std::thread::id createThread;
    int createOrder = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    Ckov_semaphore got;  // released once per message
    std::atomic<int> handleDelayMs{0};
    std::atomic<int> signals{0};
    static std::atomic<int> createCounter;

    std::vector<Ev> snapshot()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return events;
    }
    bool waitCount(int n, int ms = 5000)
    {
        for (int i = 0; i < n; ++i) {
            if (!got.tryAcquireFor(ms)) {
                return false;
            }
        }
        return true;
    }

protected:
    int OnCreate() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(mtx);
        created = true;
        createThread = std::this_thread::get_id();
        createOrder = ++createCounter;
        return 0;
    }
    int fsmNotFound(Cmsg* msg) override
    {
        if (inside.fetch_add(1) != 0) {
            overlap = true;
        }
        if (Ckov_task::fsmNotFound(msg) != 0) {
            overlap = true;  // the base handles nothing
        }
        int delay = handleDelayMs.load();
        if (delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        Ev ev{msg->msgId, 0, 0, nullptr, std::this_thread::get_id()};
        if (msg->msgId == KOV_MSG_TIMEOUT) {
            auto* t = static_cast<Csys_timout_msg*>(msg);
            ev.timerId = t->timerId;
            ev.tag = t->tag;
            EXPECT_EQ(t->length, sizeof(Csys_timout_msg));
        } else if (msg->length >= sizeof(ValueMsg)) {
            ev.value = static_cast<ValueMsg*>(msg)->value + (static_cast<ValueMsg*>(msg)->producer << 24);
        }
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (!created) {
                messageBeforeCreate = true;
            }
            events.push_back(ev);
        }
        inside.fetch_sub(1);
        got.release();
        return msg->msgId == 10001 ? 1 : 7;
    }
    void signalProc() override
    {
        signals.fetch_add(1);
        pool.sendMessageToTask();
    }
};
std::atomic<int> RecTask::createCounter{0};

class Mgr : public Ckov_task_mgr
{
public:
    ~Mgr() override { stop(); }  // afterRun may be running still

    std::vector<RecTask*> watched;
    std::atomic<int> afterRunCalls{0};
    std::atomic<bool> allCreatedAtAfterRun{false};

protected:
    int afterRun() override
    {
        bool all = true;
        for (RecTask* t : watched) {
            std::lock_guard<std::mutex> lock(t->mtx);
            all = all && t->created;
        }
        allCreatedAtAfterRun = all;
        afterRunCalls.fetch_add(1);
        return 0;
    }
};

ValueMsg makeMsg(uint32_t id, uint32_t value, uint32_t producer = 0)
{
    ValueMsg m;
    m.msgId = id;
    m.length = sizeof(ValueMsg);
    m.value = value;
    m.producer = producer;
    return m;
}

}  // namespace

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
    for (int i = 0; i < 100 && task.signals.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(task.signals.load(), 1);
}

// ------------------------------------------------------------------ timers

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
    uint32_t id = other.CreateTimer(0, 0, 1, nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(task.StartTimer(id, 1), 1);
    EXPECT_EQ(task.StopTimer(id), 1);
    EXPECT_EQ(other.StartTimer(id, 5), 0);
    // `other` is destroyed with its timer armed: the lapse must not reach it.
}

TEST_F(KovTimer, DestroyedTaskGetsNoLapse)
{
    {
        RecTask gone(&mgr, 10, "gone");
        gone.start();
        uint32_t id = gone.CreateTimer(0, 0, 1, nullptr);
        gone.StartTimer(id, 1);
    }
    KovTestClockAdvanceMs(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SUCCEED();
}

// ------------------------------------------------------------------ data-to-message pool

TEST(KovData2msgPool, OrderPerProducerFromSeveralThreads)
{
    Mgr mgr;
    mgr.initMessagePool(200, 120, 600, 300, 3200, 120, 4000, 120);
    RecTask task(&mgr, 1, "pool");
    mgr.regTask(&task);
    mgr.Run();
    constexpr int kProducers = 4;
    constexpr uint32_t kEach = 2000;
    std::vector<std::thread> producers;
    std::atomic<int> refused{0};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                ValueMsg m = makeMsg(10001, i, static_cast<uint32_t>(p));
                while (task.pool.poolMsg(&m, sizeof(m)) != 0) {
                    refused.fetch_add(1);  // full for a moment: retry
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    ASSERT_TRUE(task.waitCount(kProducers * static_cast<int>(kEach), 10000));
    std::vector<Ev> ev = task.snapshot();
    ASSERT_EQ(ev.size(), static_cast<size_t>(kProducers) * kEach);
    std::vector<uint32_t> next(kProducers, 0);
    for (const Ev& e : ev) {
        uint32_t p = e.value >> 24;
        uint32_t v = e.value & 0xffffff;
        ASSERT_LT(p, static_cast<uint32_t>(kProducers));
        EXPECT_EQ(v, next[p]) << "producer " << p;
        next[p] = v + 1;
    }
    EXPECT_FALSE(task.overlap.load());
    EXPECT_LE(task.signals.load(), kProducers * static_cast<int>(kEach));
    EXPECT_EQ(task.pool.pendingCount(), 0);
    EXPECT_EQ(task.pool.refusedCount(), static_cast<uint64_t>(refused.load()));
    task.pool.Print();
}

TEST(KovData2msgPool, Bound)
{
    Mgr mgr;
    ASSERT_EQ(mgr.initMessagePool(100, 3, 300, 2, 0, 0, 0, 0), 0);
    RecTask task(&mgr, 1, "bound");  // not started: records wait
    ValueMsg m = makeMsg(10001, 1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(task.pool.poolMsg(&m, sizeof(m)), 0);
    }
    EXPECT_EQ(task.pool.poolMsg(&m, sizeof(m)), 1);  // too many waiting
    EXPECT_EQ(task.pool.pendingCount(), 5);
    char big[400] = {};
    EXPECT_EQ(task.pool.poolMsg(big, sizeof(big)), 1);  // over the largest message
    EXPECT_EQ(task.pool.poolMsg(nullptr, 20), 1);
    EXPECT_EQ(task.pool.poolMsg(&m, 3), 1);  // shorter than a header
    EXPECT_EQ(task.pool.refusedCount(), 2u);
    // Delivered on the caller's thread when called directly; the pool is empty again afterwards.
    EXPECT_EQ(task.pool.sendMessageToTask(), 5);
    EXPECT_EQ(task.pool.sendMessageToTask(), 0);
    EXPECT_EQ(task.pool.pendingCount(), 0);
    EXPECT_EQ(task.pool.poolMsg(&m, sizeof(m)), 0);
}

TEST(KovData2msgPool, SignalsOnlyWhenBecomingNonEmpty)
{
    Mgr mgr;
    RecTask task(&mgr, 1, "sigs");  // not started: count signals through the flag only
    ValueMsg m = makeMsg(10001, 7);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(task.pool.poolMsg(&m, sizeof(m)), 0);
    }
    ASSERT_EQ(task.start(), 0);
    ASSERT_TRUE(task.waitCount(10));
    EXPECT_EQ(task.signals.load(), 1);
}

namespace {
// Pools more records from inside its handler and calls sendMessageToTask again there.
class ReentrantTask : public Ckov_task
{
public:
    explicit ReentrantTask(Ckov_task_mgr* mgr) : Ckov_task(mgr, 1, "reentrant"), pool(this) {}
    ~ReentrantTask() override
    {
        requestStop();
        join();
    }
    Ckov_data2msg_pool pool;
    std::mutex mtx;
    std::vector<uint32_t> seen;
    Ckov_semaphore got;

protected:
    int fsmNotFound(Cmsg* msg) override
    {
        uint32_t v = static_cast<ValueMsg*>(msg)->value;
        {
            std::lock_guard<std::mutex> lock(mtx);
            seen.push_back(v);
        }
        if (v < 5) {
            ValueMsg m = makeMsg(10001, v + 10);
            EXPECT_EQ(pool.poolMsg(&m, sizeof(m)), 0);
            EXPECT_EQ(pool.sendMessageToTask(), 0);  // nested: the outer call goes on
        }
        got.release();
        return 1;
    }
    void signalProc() override { pool.sendMessageToTask(); }
};
}  // namespace

TEST(KovData2msgPool, PoolingFromTheHandler)
{
    Mgr mgr;
    ReentrantTask task(&mgr);
    mgr.regTask(&task);
    mgr.Run();
    for (uint32_t v = 0; v < 5; ++v) {
        ValueMsg m = makeMsg(10001, v);
        ASSERT_EQ(task.pool.poolMsg(&m, sizeof(m)), 0);
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(task.got.tryAcquireFor(5000));
    }
    std::lock_guard<std::mutex> lock(task.mtx);
    ASSERT_EQ(task.seen.size(), 10u);
    // The first five may be split across signals, but records keep their pooling order.
    std::vector<uint32_t> all = task.seen;
    std::vector<uint32_t> originals;
    std::vector<uint32_t> echoes;
    for (uint32_t v : all) {
        (v < 10 ? originals : echoes).push_back(v);
    }
    EXPECT_EQ(originals, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(echoes, (std::vector<uint32_t>{10, 11, 12, 13, 14}));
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
