// The service task without a network namespace: timers and dispatch, resolution order, the DoT node pool's
// tags and self-check, the TTL table and the throttle of the failure lines. One task runs for the whole program
// on a free loopback port, with the test clock.
#include "service/vesk_stats.h"
#include "service/vesk_task.h"
#include "service/vesk_tls_pool.h"
#include "service/vesk_udp_server.h"

#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "db/db_host.h"
#include "db/db_param.h"
#include "db/db_query.h"
#include "log/log.h"
#include "platform/base/kov_str.h"
#include "platform/base/kov_time.h"
#include "service/vesk_route.h"
#include "svc_test_util.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

// The service task with a record of every message it handled and what fsmNotFound gave for it.
class Cprobe_task : public Cvesk_task
{
public:
    explicit Cprobe_task(Ckov_task_mgr* mgr) : Cvesk_task(mgr, 0) {}

    // Not inlined: inlined into a test that passes a bare Cmsg, the compiler sees the timer cast on a path the
    // id check never takes and warns (array-bounds) under the sanitizer builds.
    __attribute__((noinline)) int fsmNotFound(Cmsg* msg) override
    {
        int rc = Cvesk_task::fsmNotFound(msg);
        uint32_t timerId = 0;
        if (msg->msgId == KOV_MSG_TIMEOUT) {
            timerId = static_cast<Csys_timout_msg*>(msg)->timerId;
        }
        {
            std::lock_guard<std::mutex> lock(mtx);
            handled.push_back({msg->msgId, timerId, rc});
        }
        cv.notify_all();
        return rc;
    }

    // Number of handled messages so far.
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return handled.size();
    }

    // Waits (real time, bounded) until a message matching (msgId, timerId) was handled after the first `from`.
    // Returns its result, or -1 when none came.
    int waitFor(size_t from, uint32_t msgId, uint32_t timerId, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mtx);
        int rc = -1;
        cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < handled.size(); ++i) {
                if (handled[i].msgId == msgId && (timerId == 0 || handled[i].timerId == timerId)) {
                    rc = handled[i].rc;
                    return true;
                }
            }
            return false;
        });
        return rc;
    }

    // Sends a message through the task's own queue and waits until it was handled: everything queued before it
    // has been handled then too.
    int roundTrip(uint32_t msgId, uint32_t timerId)
    {
        size_t from = count();
        Csys_timout_msg msg;
        msg.msgId = msgId;
        msg.length = sizeof(msg);
        msg.timerId = timerId;
        postMsg(&msg);
        return waitFor(from, msgId, timerId);
    }

private:
    struct Seen
    {
        uint32_t msgId;
        uint32_t timerId;
        int rc;
    };
    std::mutex mtx;  // guards handled
    std::condition_variable cv;
    std::vector<Seen> handled;
};

Ckov_task_mgr* mgr = nullptr;
Cprobe_task* task = nullptr;

// Started once: the task's thread and its timers run across all tests, reading the databases opened here.
class ServiceEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        test_make_home();
        KovTestClockEnable(true);
        ASSERT_EQ(test_dbs_open(), 0);
        mgr = new Ckov_task_mgr(nullptr);
        ASSERT_EQ(mgr->initMessagePool(200, 120, 600, 300, 3200, 120, 4000, 120), 0);
        task = new Cprobe_task(mgr);
        ASSERT_EQ(mgr->regTask(task), 0);
        ASSERT_EQ(mgr->Run(), 0);
        ASSERT_TRUE(mgr->waitAfterRun(10000));
        ASSERT_NE(task->getListener(), nullptr);
        ASSERT_EQ(task->getListener()->isWorking(), 1);
    }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new ServiceEnv);

// Runs the two-second procedure through the timer: moves the clock and waits until the lapse was handled.
void lapse2s(int64_t ms)
{
    size_t from = task->count();
    KovTestClockAdvanceMs(ms);
    ASSERT_EQ(task->waitFor(from, KOV_MSG_TIMEOUT, task->getTwoSecondsTimer()), 1);
}

TEST(ServiceTimers, TwoSecondCleanUpRunsAndReArms)
{
    uint32_t two = task->getTwoSecondsTimer();
    uint32_t one = task->getOneMinuteTimer();
    ASSERT_NE(two, 0u);
    ASSERT_NE(one, 0u);
    EXPECT_NE(two, one);
    // Each round: a mark set now is still there after 2 s and gone after the clean-up 4 s or more later, which
    // needs the timer to have been armed again after the previous round.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(cache_query_set("pending.test", 1), 0);
        lapse2s(2000);
        EXPECT_EQ(cache_query_has("pending.test", 1), 1);
        lapse2s(2500);
        EXPECT_EQ(cache_query_has("pending.test", 1), 0);
    }
    EXPECT_EQ(task->getTwoSecondsTimer(), two);  // re-armed, not re-created
}

// Moves the clock 2 s at a time until no lapse of the 2 s timer comes (at most `most` rounds). Returns the rounds.
int roundsUntilRest(int most)
{
    for (int round = 0; round < most; ++round) {
        size_t from = task->count();
        KovTestClockAdvanceMs(2000);
        if (task->waitFor(from, KOV_MSG_TIMEOUT, task->getTwoSecondsTimer(), 500) != 1) {
            return round;
        }
    }
    return most;
}

// Four rounds after the last write the 2 s rounds rest: neither a lapse nor a statement until a question; the
// one-minute round meanwhile runs their clean-up and wakes them when it finds a write since the last round.
TEST(ServiceTimers, IdleTwoSecondRoundsRestUntilAQuestionOrAWrite)
{
    size_t from = task->count();
    KovTestClockAdvanceMs(61000);  // the one-minute round now, so that none comes between the rounds below
    ASSERT_EQ(task->waitFor(from, KOV_MSG_TIMEOUT, task->getOneMinuteTimer()), 1);
    EXPECT_LE(roundsUntilRest(8), 5);
    const int64_t steps = cacheDB->workSteps();
    EXPECT_EQ(roundsUntilRest(2), 0);
    EXPECT_EQ(cacheDB->workSteps(), steps);

    // A question: the rounds run again, its mark (or any) going as in any round.
    Ckov_uaddr nowhere;
    nowhere.clear();  // no answer goes out
    task->recvDNSQuery(VESK_FROM_NONE, nowhere, 0, svc_make_query(0x7a01, "idle-question.test", 1));
    ASSERT_EQ(cache_query_set("idle-write.test", 1), 0);
    lapse2s(2000);
    lapse2s(2500);
    EXPECT_EQ(cache_query_has("idle-write.test", 1), 0);

    // Resting again, a write of another thread: the one-minute round takes the lapsed mark and wakes the rounds.
    EXPECT_LE(roundsUntilRest(8), 5);
    ASSERT_EQ(cache_query_set("idle-write.test", 1), 0);
    from = task->count();
    KovTestClockAdvanceMs(60000);
    ASSERT_EQ(task->waitFor(from, KOV_MSG_TIMEOUT, task->getOneMinuteTimer()), 1);
    EXPECT_EQ(cache_query_has("idle-write.test", 1), 0);
    lapse2s(2000);
}

TEST(ServiceTimers, OneMinuteCleanUpDropsRawAnswersAndReclaimsNodes)
{
    const uint8_t raw[12] = {0, 1, 0x81, 0x80};
    ASSERT_EQ(cache_dot_forward_set("raw.test", 1, raw, sizeof(raw)), 0);
    Cvesk_tls_node* stuck = task->getDotRes()->allocDoTNode();
    ASSERT_NE(stuck, nullptr);
    size_t from = task->count();
    KovTestClockAdvanceMs(61000);
    ASSERT_EQ(task->waitFor(from, KOV_MSG_TIMEOUT, task->getOneMinuteTimer()), 1);
    uint8_t buf[DNS_RAW_SIZE];
    int len = 0;
    EXPECT_EQ(cache_dot_forward_get("raw.test", 1, buf, &len), 8);
    int idle = 0;
    int busy = 0;
    task->getDotRes()->getCounts(&idle, &busy);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(idle, VESK_DOT_NODES);
}

TEST(ServiceTimers, UnknownTimerIdChangesNothing)
{
    uint32_t two = task->getTwoSecondsTimer();
    uint32_t one = task->getOneMinuteTimer();
    // With both timers disarmed, a lapsed mark stays until something runs the clean-up.
    // Stop, let a lapse already queued be handled (it arms its timer again), stop again.
    task->StopTimer(two);
    task->StopTimer(one);
    EXPECT_EQ(task->roundTrip(4242, 0), VESK_UNHANDLED);
    task->StopTimer(two);
    task->StopTimer(one);
    ASSERT_EQ(cache_query_set("unknown-timer.test", 1), 0);
    KovTestClockAdvanceMs(5000);
    for (uint32_t id : {0u, 987654u, two + one + 1000}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(task->roundTrip(KOV_MSG_TIMEOUT, id), VESK_HANDLED);
        EXPECT_EQ(cache_query_has("unknown-timer.test", 1), 1);
    }
    EXPECT_EQ(task->getTwoSecondsTimer(), two);
    EXPECT_EQ(task->getOneMinuteTimer(), one);
    // The lapse of the real id runs the procedure and arms the timer again; so does the one-minute id.
    EXPECT_EQ(task->roundTrip(KOV_MSG_TIMEOUT, two), VESK_HANDLED);
    EXPECT_EQ(cache_query_has("unknown-timer.test", 1), 0);
    EXPECT_EQ(task->roundTrip(KOV_MSG_TIMEOUT, one), VESK_HANDLED);
    ASSERT_EQ(cache_query_set("rearmed.test", 1), 0);
    lapse2s(4000);
    EXPECT_EQ(cache_query_has("rearmed.test", 1), 0);
}

TEST(ServiceDispatch, UnknownMessageIdGivesSeven)
{
    for (uint32_t id : {0u, 2u, 10000u, 10002u, 0xffffffffu}) {
        SCOPED_TRACE(id);
        Cmsg msg;
        msg.msgId = id;
        msg.length = sizeof(msg);
        EXPECT_EQ(task->fsmNotFound(&msg), VESK_UNHANDLED);
    }
    EXPECT_EQ(task->roundTrip(4242, 0), VESK_UNHANDLED);  // through the task's own queue as well
}

TEST(ServiceDispatch, TimerMessageTooShortIsIgnored)
{
    Cmsg msg;
    msg.msgId = KOV_MSG_TIMEOUT;
    msg.length = sizeof(msg);  // no timer id behind the header
    EXPECT_EQ(task->procSysTimeoutMsg(&msg), 0);
}

// ---------------------------------------------------------------- resolution order through the listener

class ServiceResolve : public ::testing::Test
{
protected:
    void SetUp() override { port = task->getListener()->getBoundPort(); }
    Csvc_answer askOnce(uint16_t id, const char* name, uint16_t type)
    {
        EXPECT_TRUE(client.ask(port, id, name, type));
        return svc_read_answer(client.receive(3000), id, name, type);
    }
    Csvc_udp_client client;
    uint16_t port = 0;
};

TEST_F(ServiceResolve, LocalHostBeatsCachesAndCachedTtlIsTheStoredOne)
{
    ASSERT_EQ(db_host_set("order.test", "192.0.2.50", ""), 0);
    ASSERT_EQ(cache_dot_result_set("order.test", 1, 0, "192.0.2.99", 3600), 0);
    Csvc_answer a = askOnce(0x1111, "order.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.50");
    EXPECT_EQ(a.ttl, 300u);

    ASSERT_EQ(cache_dot_result_set("parsed.test", 1, 0, "192.0.2.60", 300), 0);
    KovTestClockAdvanceMs(1000);  // stored TTL, not the time it has left
    a = askOnce(0x2222, "parsed.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.60");
    EXPECT_EQ(a.ttl, 300u);
    EXPECT_EQ(db_host_del("order.test", "192.0.2.50"), 0);
}

TEST_F(ServiceResolve, RawCachedAnswerGetsTheNewId)
{
    // A stored answer to "raw-id.test" A with id 0x0101 and two addresses.
    uint8_t msg[512];
    int qlen = test_plain_question(0x0101, "raw-id.test", 1, msg, sizeof(msg));
    ASSERT_GT(qlen, 0);
    msg[2] |= 0x80;  // QR
    msg[3] = 0x80;   // RA
    msg[7] = 2;      // ANCOUNT
    std::vector<uint8_t> raw(msg, msg + qlen);
    for (uint8_t last : {1, 2}) {
        const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, last};
        raw.insert(raw.end(), rr, rr + sizeof(rr));
    }
    ASSERT_EQ(cache_dot_forward_set("raw-id.test", 1, raw.data(), static_cast<int>(raw.size())), 0);
    ASSERT_TRUE(client.ask(port, 0x7e57, "raw-id.test", 1));
    std::vector<uint8_t> got = client.receive(3000);
    ASSERT_EQ(got.size(), raw.size());
    EXPECT_EQ(got[0], 0x7e);
    EXPECT_EQ(got[1], 0x57);
    EXPECT_TRUE(std::equal(got.begin() + 2, got.end(), raw.begin() + 2));
}

// localhost is loopback and a name below invalid does not exist, whatever the local hosts hold; neither is ever
// marked pending for an upstream, and a check question leaves its token for the window.
TEST_F(ServiceResolve, SpecialNamesAreAnsweredHereBeforeTheLocalHosts)
{
    ASSERT_EQ(db_host_set("dev.localhost", "192.0.2.80", ""), 0);
    ASSERT_EQ(db_host_set("box.invalid", "192.0.2.81", ""), 0);
    veskStats.checkSeen.store(0);
    const std::tuple<const char*, uint16_t, int, const char*, int> cases[] = {
        {"localhost", DNS_TYPE_A, DNS_RCODE_NOERROR, "127.0.0.1", 1},
        {"LOCALHOST", DNS_TYPE_AAAA, DNS_RCODE_NOERROR, "::1", 1},
        {"dev.localhost", DNS_TYPE_A, DNS_RCODE_NOERROR, "127.0.0.1", 1},
        {"dev.localhost", DNS_TYPE_AAAA, DNS_RCODE_NOERROR, "::1", 1},
        {"dev.localhost", 15, DNS_RCODE_NOERROR, "", 0},  // MX: the name exists, with no record of that type
        {"box.invalid", DNS_TYPE_A, DNS_RCODE_NXDOMAIN, "", 0},
        {"foo.invalid", DNS_TYPE_AAAA, DNS_RCODE_NXDOMAIN, "", 0},
        {"00000000deadbeef.Brellum-Check.invalid", DNS_TYPE_A, DNS_RCODE_NXDOMAIN, "", 0},
    };
    uint16_t id = 0x6000;
    for (const auto& [name, type, rcode, addr, records] : cases) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(type));
        const Csvc_answer a = askOnce(++id, name, type);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, rcode);
        EXPECT_EQ(a.addr, addr);
        EXPECT_EQ(a.ancount, records);
        EXPECT_EQ(cache_query_has(name, type), 0);
    }
    EXPECT_EQ(veskStats.checkSeen.load(), 0xdeadbeefu);
    // Not a check question: a token of the wrong length, or below another name.
    for (const char* name : {"deadbeef.brellum-check.invalid", "00000000deadbeee.other.invalid"}) {
        EXPECT_EQ(askOnce(++id, name, DNS_TYPE_A).rcode, DNS_RCODE_NXDOMAIN);
    }
    EXPECT_EQ(veskStats.checkSeen.load(), 0xdeadbeefu);
    // The check domain a resolver in between passes on is answered the same way, and noted the same way.
    for (const char* name : {"x.brellum-check.home.arpa", "00000000cafef00d.BRELLUM-CHECK.home.arpa"}) {
        SCOPED_TRACE(name);
        const Csvc_answer a = askOnce(++id, name, DNS_TYPE_AAAA);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, DNS_RCODE_NXDOMAIN);
        EXPECT_EQ(cache_query_has(name, DNS_TYPE_AAAA), 0);
    }
    EXPECT_EQ(veskStats.checkSeen.load(), 0xcafef00du);
    EXPECT_EQ(db_host_del("dev.localhost", "192.0.2.80"), 0);
    EXPECT_EQ(db_host_del("box.invalid", "192.0.2.81"), 0);
}

// Reads one answer for (id, name, type) within ms; rcode -1 when none came.
int receiveRcode(Csvc_udp_client& client, uint16_t id, const char* name, uint16_t type, int ms = 3000)
{
    Csvc_answer a = svc_read_answer(client.receive(ms), id, name, type);
    return a.ok ? a.rcode : -1;
}

TEST(ServiceHandOff, AllNodesBusyGivesSevenAndServfailAndLeavesNoMark)
{
    Cvesk_tls_res* pool = task->getDotRes();
    std::vector<Cvesk_tls_node*> held;
    while (Cvesk_tls_node* node = pool->allocDoTNode()) {
        held.push_back(node);
    }
    ASSERT_EQ(held.size(), static_cast<size_t>(VESK_DOT_NODES));
    Csvc_udp_client client;
    Cvesk_transport t;
    t.init();
    t.from = VESK_FROM_LISTENER;
    t.peer.set("127.0.0.1", client.port);
    Cdns_query q = svc_make_query(0x4444, "exhausted.test", 1);
    EXPECT_EQ(task->queryDoT(t, q), VESK_NO_NODE);
    EXPECT_EQ(receiveRcode(client, 0x4444, "exhausted.test", 1), DNS_RCODE_SERVFAIL);
    EXPECT_EQ(cache_query_has("exhausted.test", 1), 0);
    EXPECT_EQ(task->queryDoT(t, q), VESK_NO_NODE);  // a repeat is tried again, not held back
    EXPECT_EQ(receiveRcode(client, 0x4444, "exhausted.test", 1), DNS_RCODE_SERVFAIL);
    Cdns_query blank = svc_make_query(0x4445, "blank.test", 1);
    blank.name[0] = 0;  // no wire name reads as blank (the root is "."), but a record may
    EXPECT_EQ(task->queryDoT(t, blank), VESK_PENDING);  // a blank name counts as pending: never sent, never answered
    EXPECT_TRUE(client.receive(200).empty());
    for (Cvesk_tls_node* node : held) {
        EXPECT_EQ(pool->freeDoTNode(node->GetId()), 0);
    }
}

// ---------------------------------------------------------------- the node pool

class DotPool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pool = new Cvesk_tls_res(nullptr);       // a pool of its own: the task's self-check never touches it
        pool->setListener(task->getListener());  // answering through the task's listener
    }
    void TearDown() override { delete pool; }

    // A node carrying a UDP query from our client for (id, name, type), with its pending mark set.
    Cvesk_tls_node* carry(uint16_t id, const char* name, uint16_t type)
    {
        Cvesk_tls_node* node = pool->allocDoTNode();
        if (node == nullptr) {
            return nullptr;
        }
        node->transport.init();
        node->transport.from = VESK_FROM_LISTENER;
        node->transport.peer.set("127.0.0.1", client.port);
        node->query = svc_make_query(id, name, type);
        node->route = Cvesk_route();  // the DoT list, whatever the node carried before
        cache_query_set(name, type);
        return node;
    }
    int busy()
    {
        int idle = 0;
        int b = 0;
        pool->getCounts(&idle, &b);
        return b;
    }

    Cvesk_tls_res* pool = nullptr;
    Csvc_udp_client client;
};

TEST_F(DotPool, BuildsAllNodesAndTagsEachAllocation)
{
    EXPECT_EQ(pool->GetRealNum(), VESK_DOT_NODES);
    Cvesk_tls_node* node = pool->allocDoTNode();
    ASSERT_NE(node, nullptr);
    uint32_t first = node->currentTag();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(pool->freeDoTNode(node->GetId()), 0);
    EXPECT_EQ(pool->freeDoTNode(node->GetId()), 1);  // a second release changes nothing
    Cvesk_tls_node* again = pool->allocDoTNode();
    ASSERT_EQ(again, node);  // the node just returned is handed out next
    EXPECT_NE(again->currentTag(), first);
}

TEST_F(DotPool, ResultWithAStaleTagIsDropped)
{
    Cvesk_tls_node* node = carry(0x0a0a, "tag.test", 1);
    ASSERT_NE(node, nullptr);
    uint32_t tag = node->currentTag();
    node->onResult(tag + 1, 0, "192.0.2.7", 300, nullptr, 0);
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    EXPECT_EQ(cache_dot_result_get("tag.test", 1, addr, &ttl), 8);
    EXPECT_EQ(cache_query_has("tag.test", 1), 1);
    EXPECT_EQ(busy(), 1);
    EXPECT_TRUE(client.receive(200).empty());

    node->onResult(tag, 0, "192.0.2.7", 300, nullptr, 0);
    EXPECT_EQ(cache_dot_result_get("tag.test", 1, addr, &ttl), 0);
    EXPECT_STREQ(addr, "192.0.2.7");
    EXPECT_EQ(ttl, 300);
    EXPECT_EQ(cache_query_has("tag.test", 1), 0);
    EXPECT_EQ(busy(), 0);
    Csvc_answer a = svc_read_answer(client.receive(3000), 0x0a0a, "tag.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.7");
    EXPECT_EQ(a.ttl, 300u);

    // The same result again (the node is idle now) and after the node went to the next query: both dropped,
    // and the next query's node stays busy for its own result.
    node->onResult(tag, 0, "192.0.2.8", 300, nullptr, 0);
    Cvesk_tls_node* next = carry(0x0b0b, "next.test", 1);
    ASSERT_EQ(next, node);
    node->onResult(tag, 0, "192.0.2.9", 300, nullptr, 0);
    node->onFailure(tag, DOT_FAIL_TIMEOUT, "127.0.0.1", "late");
    EXPECT_EQ(busy(), 1);
    EXPECT_EQ(cache_dot_result_get("next.test", 1, addr, &ttl), 8);
    EXPECT_EQ(cache_query_has("next.test", 1), 1);
    EXPECT_TRUE(client.receive(200).empty());
    EXPECT_EQ(cache_dot_result_get("tag.test", 1, addr, &ttl), 0);
    EXPECT_STREQ(addr, "192.0.2.7");
    cache_query_del("next.test", 1);
}

TEST_F(DotPool, RawResultIsForwardedAndCachedRaw)
{
    Cvesk_tls_node* node = carry(0x0c0c, "rawres.test", 28);
    ASSERT_NE(node, nullptr);
    uint8_t msg[512];
    int len = test_plain_question(0x0c0c, "rawres.test", 28, msg, sizeof(msg));
    ASSERT_GT(len, 0);
    msg[2] |= 0x80;
    msg[3] = 0x83;  // RA, NXDOMAIN
    node->onResult(node->currentTag(), 3, "", 0, msg, len);
    std::vector<uint8_t> got = client.receive(3000);
    ASSERT_EQ(got.size(), static_cast<size_t>(len));
    EXPECT_EQ(got[3] & 0x0f, 3);
    uint8_t buf[DNS_RAW_SIZE];
    int stored = 0;
    ASSERT_EQ(cache_dot_forward_get("rawres.test", 28, buf, &stored), 0);
    EXPECT_EQ(stored, len);
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    EXPECT_EQ(cache_dot_result_get("rawres.test", 28, addr, &ttl), 8);
    EXPECT_EQ(cache_query_has("rawres.test", 28), 0);
    EXPECT_EQ(busy(), 0);
}

TEST_F(DotPool, FailureReturnsTheNodeAndTheMarkAtOnceWithServfailAndCachesNothing)
{
    Cvesk_tls_node* node = carry(0x0d0d, "Fail.Test", 1);
    ASSERT_NE(node, nullptr);
    node->query.hasOpt = 1;  // the SERVFAIL carries OPT as the question did
    node->onFailure(node->currentTag(), DOT_FAIL_CONNECT, "127.0.0.1", "connection refused");
    EXPECT_EQ(busy(), 0);
    EXPECT_EQ(cache_query_has("Fail.Test", 1), 0);
    std::vector<uint8_t> got = client.receive(3000);
    Csvc_answer a = svc_read_answer(got, 0x0d0d, "Fail.Test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.rcode, DNS_RCODE_SERVFAIL);
    EXPECT_EQ(a.ancount, 0);
    EXPECT_TRUE(got[2] & 0x01);  // RD copied
    ASSERT_GE(got.size(), 12u + 15u);
    EXPECT_EQ(std::string(got.begin() + 13, got.begin() + 17), "Fail");  // the question as asked
    EXPECT_EQ(got[11], 1);                                               // ARCOUNT: the OPT record
    uint8_t raw[DNS_RAW_SIZE];
    int len = 0;
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    EXPECT_EQ(cache_dot_forward_get("Fail.Test", 1, raw, &len), 8);
    EXPECT_EQ(cache_dot_result_get("Fail.Test", 1, addr, &ttl), 8);
}

// The lines the log hands to its view, as the window gets them.
struct Ckept_log : Cvesk_log_view
{
    std::vector<std::string> lines;
    void displayLogInfo(const char* text) override { lines.emplace_back(text); }
    // How many lines end with tail, after one drain of the queue.
    long count(const std::string& tail)
    {
        Cvesk_deamon(nullptr).checkLogs();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        });
    }
};

// A repeat waits on the node carrying its question and gets the same outcome, with its own id and case, and the
// log says so under its id as it does for the first.
TEST_F(DotPool, RepeatsWaitOnTheCarrierAndGetItsAnswerOrServfail)
{
    Ckept_log log;
    setLogView(&log);
    Csvc_udp_client other;
    auto waiterOf = [](Csvc_udp_client& c, uint16_t id, const char* name, uint16_t type) {
        Cvesk_waiter w;
        w.transport.init();
        w.transport.from = VESK_FROM_LISTENER;
        w.transport.peer.set("127.0.0.1", c.port);
        w.query = svc_make_query(id, name, type);
        return w;
    };
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        const char* name = fail ? "wait-fail.test" : "wait.test";
        Cvesk_tls_node* node = carry(0x1001, name, 1);
        ASSERT_NE(node, nullptr);
        Cvesk_waiter w = waiterOf(other, 0x2002, name, 1);
        EXPECT_EQ(pool->addWaiter(w.transport, w.query), 0);
        EXPECT_EQ(pool->addWaiter(w.transport, w.query), 0);  // the same client again: one answer
        Cvesk_waiter v6 = waiterOf(other, 0x2003, name, 28);
        EXPECT_EQ(pool->addWaiter(v6.transport, v6.query), 8);  // another type is another question
        if (fail) {
            node->onFailure(node->currentTag(), DOT_FAIL_TIMEOUT, "127.0.0.1", "-");
        } else {
            node->onResult(node->currentTag(), 0, "192.0.2.70", 300, nullptr, 0);
        }
        const int rcode = fail ? DNS_RCODE_SERVFAIL : DNS_RCODE_NOERROR;
        EXPECT_EQ(receiveRcode(client, 0x1001, name, 1), rcode);
        EXPECT_EQ(receiveRcode(other, 0x2002, name, 1), rcode);
        EXPECT_TRUE(other.receive(200).empty());              // not twice
        EXPECT_EQ(pool->addWaiter(w.transport, w.query), 8);  // the exchange has ended
        EXPECT_EQ(cache_query_has(name, 1), 0);
        const char* said = fail ? "] no DoT answer: SERVFAIL." : "] DoT result: '192.0.2.70'";
        EXPECT_EQ(log.count(std::string("[1001") + said), 1);
        EXPECT_EQ(log.count(std::string("[2002") + said), 1);
        log.lines.clear();
    }
    setLogView(nullptr);
}

TEST_F(DotPool, WaitersAreBoundedAndAReclaimedNodeAnswersThemAllWithServfail)
{
    Cvesk_tls_node* node = carry(0x3000, "Many.Test", 1);
    ASSERT_NE(node, nullptr);
    std::vector<std::unique_ptr<Csvc_udp_client>> clients;
    for (int i = 0; i < VESK_MAX_WAITERS + 1; ++i) {
        clients.emplace_back(new Csvc_udp_client);
        Cvesk_transport t;
        t.init();
        t.from = VESK_FROM_LISTENER;
        t.peer.set("127.0.0.1", clients.back()->port);
        Cdns_query q = svc_make_query(static_cast<uint16_t>(0x3001 + i), "Many.Test", 1);
        EXPECT_EQ(pool->addWaiter(t, q), i < VESK_MAX_WAITERS ? 0 : 2) << i;
    }
    KovTestClockAdvanceMs(10000);
    EXPECT_EQ(pool->selfChecking(), 1);
    EXPECT_EQ(cache_query_has("Many.Test", 1), 0);
    EXPECT_EQ(receiveRcode(client, 0x3000, "Many.Test", 1), DNS_RCODE_SERVFAIL);
    for (int i = 0; i < VESK_MAX_WAITERS + 1; ++i) {
        const int expected = i < VESK_MAX_WAITERS ? DNS_RCODE_SERVFAIL : -1;
        EXPECT_EQ(receiveRcode(*clients[i], static_cast<uint16_t>(0x3001 + i), "Many.Test", 1,
                               i < VESK_MAX_WAITERS ? 3000 : 200),
                  expected)
            << i;
    }
}

TEST_F(DotPool, NotUdpOrNoPortCachesParsedButSendsNothing)
{
    Cvesk_tls_node* node = carry(0x0e0e, "noport.test", 1);
    ASSERT_NE(node, nullptr);
    node->transport.from = VESK_FROM_NONE;
    node->onResult(node->currentTag(), 0, "192.0.2.12", 30, nullptr, 0);
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    EXPECT_EQ(cache_dot_result_get("noport.test", 1, addr, &ttl), 0);
    EXPECT_EQ(ttl, 60);
    EXPECT_TRUE(client.receive(200).empty());
    EXPECT_EQ(busy(), 0);
}

TEST_F(DotPool, SelfCheckFreesOnlyNodesBusyTenSecondsOrMore)
{
    Cvesk_tls_node* a = pool->allocDoTNode();
    Cvesk_tls_node* b = pool->allocDoTNode();
    KovTestClockAdvanceMs(5000);
    Cvesk_tls_node* c = pool->allocDoTNode();
    ASSERT_TRUE(a && b && c);
    KovTestClockAdvanceMs(4000);
    EXPECT_EQ(pool->selfChecking(), 0);  // 9 s is not yet 10
    KovTestClockAdvanceMs(1000);
    EXPECT_EQ(pool->selfChecking(), 2);
    EXPECT_EQ(pool->GetStateById(a->GetId()), 0);
    EXPECT_EQ(pool->GetStateById(b->GetId()), 0);
    EXPECT_EQ(pool->GetStateById(c->GetId()), 1);
    EXPECT_EQ(pool->selfChecking(), 0);
    KovTestClockAdvanceMs(5000);
    EXPECT_EQ(pool->selfChecking(), 1);
    EXPECT_EQ(busy(), 0);
    EXPECT_EQ(pool->selfChecking(), 0);  // nothing busy
}

TEST_F(DotPool, QueryWithoutServerReturnsTheNodeAtOnceWithServfail)
{
    // The test databases start with an empty server list.
    for (int i = 0; i < 2 * VESK_DOT_NODES; ++i) {
        Cvesk_tls_node* node = carry(static_cast<uint16_t>(i), "noserver.test", 1);
        ASSERT_NE(node, nullptr) << i;
        EXPECT_EQ(node->queryDoT(node->query.transId, node->query.name, 1), VESK_NO_SERVER);
        EXPECT_EQ(cache_query_has("noserver.test", 1), 0);
        EXPECT_EQ(receiveRcode(client, static_cast<uint16_t>(i), "noserver.test", 1), DNS_RCODE_SERVFAIL);
    }
    Cvesk_tls_node* node = carry(1, "", 1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->queryDoT(1, "", 1), VESK_BLANK_NAME);
    EXPECT_EQ(busy(), 0);
}

// ---------------------------------------------------------------- stale answers and refreshes

// True when msg ends with our OPT's Extended DNS Error Stale Answer (the last option we add).
bool endsWithStaleEde(const std::vector<uint8_t>& msg)
{
    const uint8_t ede[] = {0, 15, 0, 2, 0, DNS_EDE_STALE_ANSWER};
    return msg.size() > sizeof(ede) && std::equal(ede, ede + sizeof(ede), msg.end() - sizeof(ede));
}

// A stored upstream answer to (name, A) with two addresses of TTL 60, as the raw cache keeps it.
std::vector<uint8_t> twoAddressAnswer(const char* name)
{
    uint8_t msg[512];
    int qlen = test_plain_question(0x0101, name, 1, msg, sizeof(msg));
    msg[2] |= 0x80;
    msg[3] = 0x80;
    msg[7] = 2;
    std::vector<uint8_t> raw(msg, msg + qlen);
    for (uint8_t last : {1, 2}) {
        const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, last};
        raw.insert(raw.end(), rr, rr + sizeof(rr));
    }
    return raw;
}

// A question no upstream answer will come for gets the kept lapsed answer with TTL 30 (and EDE Stale Answer
// when it has EDNS) instead of SERVFAIL; never for CD, never with stale answers off, never a day past its time.
TEST_F(DotPool, FailureGivesTheKeptLapsedAnswerInsteadOfServfail)
{
    Ckept_log log;
    setLogView(&log);
    struct Case
    {
        const char* what;
        const char* setting;
        int64_t pastMs;
        bool raw;
        bool cd;
        bool edns;
        int rcode;
        int rule = 0;  // 1 a rule's question with its row, 2 the same after the rule went away
    };
    const Case cases[] = {
        {"parsed row", "86400", 5000, false, false, false, DNS_RCODE_NOERROR},
        {"a rule's row", "86400", 5000, false, false, false, DNS_RCODE_NOERROR, 1},
        {"a rule's row, the rule gone", "86400", 5000, false, false, false, DNS_RCODE_SERVFAIL, 2},
        {"parsed row, EDNS client", "86400", 5000, false, false, true, DNS_RCODE_NOERROR},
        {"raw row", "86400", 5000, true, false, false, DNS_RCODE_NOERROR},
        {"CD question", "86400", 5000, false, true, true, DNS_RCODE_SERVFAIL},
        {"stale answers off", "0", 5000, false, false, false, DNS_RCODE_SERVFAIL},
        {"a day past its time", "86400", 86400 * 1000LL, false, false, false, DNS_RCODE_SERVFAIL},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db_param_set(PARAM_ID_STALE_SECONDS, c.setting), 0);
        const std::string name = "stale" + std::to_string(n++) + ".test";
        const std::vector<uint8_t> raw = twoAddressAnswer(name.c_str());
        if (c.raw) {
            ASSERT_EQ(cache_dot_forward_set(name.c_str(), 1, raw.data(), static_cast<int>(raw.size())), 0);
        } else {
            ASSERT_EQ(cache_dot_result_set(name.c_str(), 1 | (c.rule != 0 ? VESK_KEY_RULE : 0), 0, "192.0.2.40", 60),
                      0);
        }
        KovTestClockAdvanceMs(60000 + c.pastMs);
        if (c.rule == 2) {
            veskRuleDropped(name.c_str());
        }
        const uint64_t staleBefore = veskStats.stale.load();
        const uint16_t id = static_cast<uint16_t>(0x5000 + n);
        Cvesk_tls_node* node = carry(id, name.c_str(), 1);
        ASSERT_NE(node, nullptr);
        node->query.cd = c.cd;
        node->query.hasOpt = c.edns;
        if (c.rule != 0) {
            node->route.rule = true;
            KovCopyStr(node->route.domain, name.c_str(), DNS_NAME_SIZE - 1);
        }
        node->onFailure(node->currentTag(), DOT_FAIL_CONNECT, "127.0.0.1", "connection refused");
        const std::vector<uint8_t> got = client.receive(3000);
        Csvc_answer a = svc_read_answer(got, id, name.c_str(), 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.rcode, c.rcode);
        EXPECT_EQ(endsWithStaleEde(got), c.edns && c.rcode == 0);
        EXPECT_EQ(veskStats.stale.load() - staleBefore, c.rcode == 0 ? 1u : 0u);
        if (c.rcode != 0) {
            continue;
        }
        if (c.raw) {
            ASSERT_EQ(got.size(), raw.size());  // no OPT for a client without one
            EXPECT_EQ(a.ancount, 2);
            for (size_t at : {raw.size() - 32 + 6, raw.size() - 16 + 6}) {
                EXPECT_EQ(std::vector<uint8_t>(got.begin() + at, got.begin() + at + 4),
                          (std::vector<uint8_t>{0, 0, 0, 30}));
            }
            EXPECT_EQ(log.count("] stale answer, 5 s past its time."), 1);
        } else {
            EXPECT_EQ(a.addr, "192.0.2.40");
            EXPECT_EQ(a.ttl, 30u);
            EXPECT_EQ(got[11], c.edns ? 1 : 0);
            EXPECT_EQ(log.count("] stale answer, 5 s past its time: '192.0.2.40'"), 1);
        }
        log.lines.clear();
    }
    ASSERT_EQ(db_param_set(PARAM_ID_STALE_SECONDS, "86400"), 0);
    setLogView(nullptr);
}

// An exchange still without an answer after the wait gives its clients the kept answer; repeats get it at once
// and it is given once; the exchange's late answer refreshes the row without a second answer to them. With
// nothing kept the clients wait for the outcome.
TEST_F(DotPool, LateExchangeGivesTheStaleAnswerOnceAndItsResultRefreshesTheRow)
{
    Ckept_log log;
    setLogView(&log);
    Csvc_udp_client other;
    Csvc_udp_client third;
    auto transportOf = [](Csvc_udp_client& c) {
        Cvesk_transport t;
        t.init();
        t.from = VESK_FROM_LISTENER;
        t.peer.set("127.0.0.1", c.port);
        return t;
    };
    const int64_t wait = VESK_STALE_AFTER_MS * 1000000LL;

    Cvesk_tls_node* bare = carry(0x6100, "nothing-kept.test", 1);
    ASSERT_NE(bare, nullptr);
    bare->markStarted();
    EXPECT_EQ(pool->answerLateClients(KovRealMonoNowNs() + wait), -1);
    EXPECT_TRUE(client.receive(200).empty());

    ASSERT_EQ(cache_dot_result_set("late.test", 1, 0, "192.0.2.41", 60), 0);
    KovTestClockAdvanceMs(61000);
    Cvesk_tls_node* node = carry(0x6001, "late.test", 1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(pool->answerLateClients(KovRealMonoNowNs() + wait), -1);  // not started: not looked at
    node->markStarted();
    EXPECT_EQ(pool->addWaiter(transportOf(other), svc_make_query(0x6002, "LATE.test", 1)), VESK_OK);
    const int64_t now = KovRealMonoNowNs();
    const int64_t left = pool->answerLateClients(now);
    EXPECT_GT(left, wait - 1000000000LL);
    EXPECT_LE(left, wait);
    EXPECT_TRUE(client.receive(100).empty());
    EXPECT_EQ(pool->answerLateClients(now + wait), -1);
    for (auto [c, id, name] :
         {std::make_tuple(&client, 0x6001, "late.test"), std::make_tuple(&other, 0x6002, "LATE.test")}) {
        Csvc_answer a = svc_read_answer(c->receive(3000), static_cast<uint16_t>(id), name, 1);
        ASSERT_TRUE(a.ok) << name;
        EXPECT_EQ(a.addr, "192.0.2.41");
        EXPECT_EQ(a.ttl, 30u);
    }
    EXPECT_EQ(pool->answerLateClients(now + 2 * wait), -1);  // once per exchange
    const Cvesk_transport t3 = transportOf(third);
    const Cdns_query q3 = svc_make_query(0x6003, "late.test", 1);
    EXPECT_EQ(pool->addWaiter(t3, q3), VESK_ANSWER_STALE);
    EXPECT_EQ(pool->addWaiter(t3, q3, Cvesk_route(), true), VESK_OK);  // had the kept answer gone: it waits after all

    node->onResult(node->currentTag(), 0, "192.0.2.42", 300, nullptr, 0);
    Csvc_answer a = svc_read_answer(third.receive(3000), 0x6003, "late.test", 1);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addr, "192.0.2.42");
    EXPECT_TRUE(client.receive(200).empty());  // told once
    EXPECT_TRUE(other.receive(0).empty());
    char addr[DNS_ADDR_SIZE] = {};
    int ttl = 0;
    EXPECT_EQ(cache_dot_result_get("late.test", 1, addr, &ttl), 0);
    EXPECT_STREQ(addr, "192.0.2.42");
    EXPECT_EQ(log.count("[6001] DoT result after the stale answer, kept: '192.0.2.42'"), 1);
    EXPECT_EQ(busy(), 1);

    bare->onFailure(bare->currentTag(), DOT_FAIL_TIMEOUT, "127.0.0.1", "-");
    EXPECT_EQ(receiveRcode(client, 0x6100, "nothing-kept.test", 1), DNS_RCODE_SERVFAIL);
    setLogView(nullptr);
}

// Background refreshes: one per question (a carried question gets none), VESK_MAX_REFRESHING at once; the answer
// is kept for the caches though nobody waits, and a failed one leaves its mark to hold the next hits back.
TEST_F(DotPool, RefreshesAreOnePerQuestionBoundedAndKeptForTheCaches)
{
    std::vector<Cvesk_tls_node*> out;
    for (int i = 0; i < VESK_MAX_REFRESHING; ++i) {
        const std::string name = "r" + std::to_string(i) + ".test";
        const Cdns_query q = svc_make_query(static_cast<uint16_t>(i), name.c_str(), 1);
        Cvesk_tls_node* node = pool->allocRefreshNode(q);
        ASSERT_NE(node, nullptr) << i;
        node->transport.init();
        node->query = q;
        out.push_back(node);
    }
    EXPECT_EQ(pool->allocRefreshNode(svc_make_query(1, "R0.test", 1)), nullptr);  // on its way already
    EXPECT_EQ(pool->allocRefreshNode(svc_make_query(1, "more.test", 1)), nullptr);
    Cvesk_tls_node* plain = carry(0x7000, "more.test", 1);  // clients' questions are not bounded by it
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(pool->allocRefreshNode(svc_make_query(1, "more.test", 1)), nullptr);
    EXPECT_EQ(pool->freeDoTNode(plain->GetId()), 0);
    cache_query_del("more.test", 1);

    const uint64_t refreshed = veskStats.refreshed.load();
    const std::vector<uint8_t> raw = twoAddressAnswer("r0.test");
    out[0]->onResult(out[0]->currentTag(), 0, "", 0, raw.data(), static_cast<int>(raw.size()));
    uint8_t buf[DNS_RAW_SIZE];
    int len = 0;
    EXPECT_EQ(cache_dot_forward_get("r0.test", 1, buf, &len), 0);
    EXPECT_EQ(veskStats.refreshed.load() - refreshed, 1u);
    EXPECT_TRUE(client.receive(200).empty());
    // A refresh answered SERVFAIL leaves the good row as it was.
    std::vector<uint8_t> failed = twoAddressAnswer("r0.test");
    failed[3] = 0x82;
    ASSERT_TRUE(pool->allocRefreshNode(svc_make_query(1, "r0.test", 1)) == out[0]);
    out[0]->query = svc_make_query(1, "r0.test", 1);
    out[0]->onResult(out[0]->currentTag(), DNS_RCODE_SERVFAIL, "", 0, failed.data(), static_cast<int>(failed.size()));
    ASSERT_EQ(cache_dot_forward_get("r0.test", 1, buf, &len), 0);
    EXPECT_EQ(buf[3] & 0x0f, 0);
    EXPECT_EQ(veskStats.refreshed.load() - refreshed, 1u);
    cache_query_set("r1.test", 1);
    out[1]->onFailure(out[1]->currentTag(), DOT_FAIL_TIMEOUT, "127.0.0.1", "-");
    EXPECT_EQ(cache_query_has("r1.test", 1), 1);
    EXPECT_TRUE(client.receive(200).empty());
    EXPECT_EQ(busy(), VESK_MAX_REFRESHING - 2);
    for (const char* name : {"more.test", "most.test"}) {
        Cvesk_tls_node* node = pool->allocRefreshNode(svc_make_query(1, name, 1));
        ASSERT_NE(node, nullptr) << name;
        node->query = svc_make_query(1, name, 1);
    }
    EXPECT_EQ(pool->allocRefreshNode(svc_make_query(1, "yet.test", 1)), nullptr);
    cache_query_del("r1.test", 1);
}

// ---------------------------------------------------------------- tables

TEST(DotTtl, ChosenTtlTable)
{
    const std::tuple<int, uint32_t, int> cases[] = {
        {0, 0, 60},    {0, 1, 60},     {0, 60, 60},      {0, 61, 300},
        {0, 300, 300}, {0, 301, 3600}, {0, 86400, 3600}, {0, 0xffffffffu, 3600},
        {3, 0, 60},    {2, 300, 5},    {5, 86400, 5},    {1, 300, 60},
    };
    for (const auto& [rcode, ttl, chosen] : cases) {
        SCOPED_TRACE(testing::Message() << rcode << "/" << ttl);
        EXPECT_EQ(veskChooseTTL(rcode, ttl), chosen);
    }
}

TEST(DotFailLines, OneLinePerServerAndReasonAMinuteWithTheHeldBackCount)
{
    Cvesk_fail_throttle t;
    uint32_t held = 99;
    const int64_t s = 1000000000LL;
    EXPECT_TRUE(t.note("192.0.2.1", DOT_FAIL_CONNECT, 0, &held));
    EXPECT_EQ(held, 0u);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_FALSE(t.note("192.0.2.1", DOT_FAIL_CONNECT, i * s, &held));
    }
    EXPECT_TRUE(t.note("192.0.2.1", DOT_FAIL_TIMEOUT, 6 * s, &held));  // another reason
    EXPECT_TRUE(t.note("192.0.2.2", DOT_FAIL_CONNECT, 6 * s, &held));  // another server
    EXPECT_FALSE(t.note("192.0.2.1", DOT_FAIL_CONNECT, 59 * s, &held));
    EXPECT_TRUE(t.note("192.0.2.1", DOT_FAIL_CONNECT, 60 * s, &held));
    EXPECT_EQ(held, 6u);
    EXPECT_FALSE(t.note("192.0.2.1", DOT_FAIL_CONNECT, 61 * s, &held));
    t.forget("192.0.2.1");  // it answered again: its next failure is news
    EXPECT_TRUE(t.note("192.0.2.1", DOT_FAIL_CONNECT, 62 * s, &held));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(t.note("192.0.2.2", DOT_FAIL_CONNECT, 62 * s, &held));  // others are kept
    // More servers than entries: the oldest gives way and nothing is lost but its count.
    for (int i = 0; i < 40; ++i) {
        std::string srv = "198.51.100." + std::to_string(i);
        EXPECT_TRUE(t.note(srv.c_str(), DOT_FAIL_CERT, 100 * s, &held)) << i;
    }
}

}  // namespace
