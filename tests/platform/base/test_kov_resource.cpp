// The resource pool with its allocation clock, object ids and threads.
#include "platform/base/kov_obj.h"
#include "platform/base/kov_resource.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {
// Runs a fixed-size pool through filling, handing out and taking back nodes, with the counts and
// states checked at each stage. Add passes nodes in up to the maximum, AllocNode gives out an idle
// one or null, and FreeById makes it idle again. Pool tests use a hand-moved clock, so the age of
// an allocation is exact. The last tests cover object ids made on several threads and the return
// codes of starting and joining a thread.
struct Node : Ckov_res_node
{
    explicit Node(Ckov_resource* pool) : Ckov_res_node(pool) {}
    int payload = 0;
};

// The test clock is switched through free functions and so outlives the fixture object; TearDown
// turns it off to keep it from reaching later tests.
class KovResource : public ::testing::Test
{
protected:
    void SetUp() override { KovTestClockEnable(true); }
    void TearDown() override { KovTestClockEnable(false); }
};
}  // namespace

TEST_F(KovResource, AllocUntilEmptyAndFree)
{
    Ckov_resource pool(3, nullptr);
    EXPECT_EQ(pool.GetMaxNum(), 3);
    EXPECT_EQ(pool.GetRealNum(), 0);
    EXPECT_EQ(pool.AllocNode(), nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pool.Add(new Node(&pool)), 0);
    }
    Node* extra = new Node(&pool);
    EXPECT_EQ(pool.Add(extra), 1);  // full
    // A node that Add refuses still belongs to the caller. The accepted ones are left to the pool
    // and must not be deleted here.
    delete extra;
    EXPECT_EQ(pool.Add(nullptr), 1);
    EXPECT_EQ(pool.GetRealNum(), 3);
    EXPECT_EQ(pool.GetIdleNum(), 3);

    std::set<Ckov_res_node*> taken;
    for (int i = 0; i < 3; ++i) {
        Ckov_res_node* n = pool.AllocNode();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->GetRes(), &pool);
        // State 1 is handed out, 0 is idle, and -1 answers an unknown id or an index out of range.
        EXPECT_EQ(pool.GetStateById(n->GetId()), 1);
        taken.insert(n);
    }
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(pool.AllocNode(), nullptr);
    EXPECT_EQ(pool.GetBusyNum(), 3);
    EXPECT_EQ(pool.GetIdleNum(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pool.GetStateByIndex(i), 1);
        EXPECT_NE(pool.GetByIndex(i), nullptr);
    }
    EXPECT_EQ(pool.GetStateByIndex(3), -1);
    EXPECT_EQ(pool.GetStateByIndex(-1), -1);
    EXPECT_EQ(pool.GetByIndex(3), nullptr);

    Ckov_res_node* one = *taken.begin();
    EXPECT_EQ(pool.FreeById(one->GetId()), 0);
    EXPECT_EQ(pool.GetStateById(one->GetId()), 0);
    EXPECT_EQ(pool.GetBusyNum(), 2);
    // With the other two nodes busy, the one just freed is the sole candidate, so the same pointer
    // must come back.
    EXPECT_EQ(pool.AllocNode(), one);
    EXPECT_EQ(pool.AllocNode(), nullptr);
}

TEST_F(KovResource, DoubleFreeTolerated)
{
    Ckov_resource pool(2, nullptr);
    pool.Add(new Node(&pool));
    pool.Add(new Node(&pool));
    Ckov_res_node* a = pool.AllocNode();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.FreeById(a->GetId()), 0);
    EXPECT_EQ(pool.FreeById(a->GetId()), 1);  // second release changes nothing
    // A release counted twice would show up here as a wrong busy or idle count, and below as one
    // node handed out twice.
    EXPECT_EQ(pool.GetBusyNum(), 0);
    EXPECT_EQ(pool.GetIdleNum(), 2);
    EXPECT_EQ(pool.FreeById(0xfffffff0u), 1);
    EXPECT_EQ(pool.GetStateById(0xfffffff0u), -1);
    // Both nodes still come out exactly once each.
    Ckov_res_node* x = pool.AllocNode();
    Ckov_res_node* y = pool.AllocNode();
    EXPECT_NE(x, nullptr);
    EXPECT_NE(y, nullptr);
    EXPECT_NE(x, y);
    EXPECT_EQ(pool.AllocNode(), nullptr);
}

TEST_F(KovResource, AllocDurationFollowsTestClock)
{
    Ckov_resource pool(1, nullptr);
    pool.Add(new Node(&pool));
    // GetByIndex looks at a node without allocating it, so the node is still idle.
    Ckov_res_node* n = pool.GetByIndex(0);
    EXPECT_EQ(n->GetAllocDuration(), 0);  // idle
    ASSERT_EQ(pool.AllocNode(), n);
    EXPECT_EQ(n->GetAllocDuration(), 0);
    KovTestClockAdvanceMs(9000);
    EXPECT_EQ(n->GetAllocDuration(), 9);
    // Durations are whole seconds rounded down: 9000 + 1500 = 10500 ms gives 10.
    KovTestClockAdvanceMs(1500);
    EXPECT_EQ(n->GetAllocDuration(), 10);
    KovTestClockSetWall(0);  // a wall-clock step does not count
    EXPECT_EQ(n->GetAllocDuration(), 10);
    pool.FreeById(n->GetId());
    EXPECT_EQ(n->GetAllocDuration(), 0);
    ASSERT_EQ(pool.AllocNode(), n);  // the clock restarts
    EXPECT_EQ(n->GetAllocDuration(), 0);
}

TEST(KovObj, IdsUniqueAcrossThreads)
{
    std::vector<std::vector<uint32_t>> ids(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < 1000; ++i) {
                Ckov_obj o;
                // No lock is needed: each thread appends to its own inner vector, and the outer
                // one is never resized while they run.
                ids[static_cast<size_t>(t)].push_back(o.GetId());
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    std::set<uint32_t> all;
    for (auto& v : ids) {
        for (uint32_t id : v) {
            EXPECT_NE(id, 0u);
            all.insert(id);
        }
    }
    // 4 threads times 1000 objects without a duplicate. Each object is gone before the next is
    // made, so ids are not reused after destruction either.
    EXPECT_EQ(all.size(), 4000u);
    Ckov_obj parent;
    Ckov_obj child(&parent);
    EXPECT_EQ(child.parent(), &parent);
    child.SetId(77);
    EXPECT_EQ(child.GetId(), 77u);
}

namespace {
struct Runner : Ckov_thread
{
    std::atomic<int> ran{0};
    void run() override { ran.fetch_add(1); }
};
}  // namespace

TEST(KovThread, StartJoin)
{
    Runner r;
    EXPECT_FALSE(r.isStarted());
    // Join returns 1 when there is nothing to join, before the start as well as after a finished
    // join.
    EXPECT_EQ(r.join(), 1);
    ASSERT_EQ(r.start(), 0);
    EXPECT_TRUE(r.isStarted());
    EXPECT_EQ(r.start(), 1);
    EXPECT_EQ(r.join(), 0);
    // The second start was refused, so run was entered once.
    EXPECT_EQ(r.ran.load(), 1);
    EXPECT_EQ(r.join(), 1);
}
