// The data-to-message pool: order per producer, bounds, signals, pooling from the handler.
#include "kov_task_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// Drives records through a task's pool and checks what its handler receives. Producers call
// poolMsg, a record entering an empty pool raises a signal, and sendMessageToTask then hands the
// waiting records to the task. Where a test leaves the task unstarted, records stay in the pool,
// so limits and signals can be checked without a race. Otherwise the task runs and the test waits
// for a known number of deliveries before it reads the results.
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
                // The same record is offered until it is accepted. Going on to the next i after a
                // refusal would leave a gap in this producer's sequence and fail the order check
                // below.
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
        // The top byte holds the producer and the low 24 bits its sequence number: 0x02000005 is
        // record 5 of producer 2. Order is checked per producer, since the threads interleave
        // freely.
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
    // Three places for messages up to 100 bytes and two up to 300. Small messages move on to the
    // larger places once their own are taken, so 3 + 2 = 5 fit.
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
    // Four calls above returned 1 but the counter stands at 2, so a return of 1 does not always
    // mean a counted refusal.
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
    // Started after all ten are pooled: a running task could empty the pool in between, and the
    // next record would rightly raise another signal.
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
        // The thread must end here, because pool, mtx and seen are destroyed before the base class
        // destructor runs.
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
        // Values 0 to 4 each pool one echo, 10 to 14, and echoes pool nothing, so the exchange
        // ends after ten messages.
        if (v < 5) {
            ValueMsg m = makeMsg(10001, v + 10);
            EXPECT_EQ(pool.poolMsg(&m, sizeof(m)), 0);
            EXPECT_EQ(pool.sendMessageToTask(), 0);  // nested: the outer call goes on
        }
        // Released after the push, so ten acquires in the test mean that seen holds all ten
        // values.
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
