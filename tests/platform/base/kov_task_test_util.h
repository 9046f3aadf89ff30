// Test helpers for tasks, timers and the data-to-message pool: a task that records what it is handed and a
// manager that checks every OnCreate came before afterRun.
#pragma once

#include "platform/base/kov_msg_pool.h"
#include "platform/base/kov_sync.h"
#include "platform/base/kov_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Records what a task is handed so that a test can check it from another thread. A message that
// reaches RecTask::fsmNotFound is stored as an event under mtx, and then got is released, so a
// test calls waitCount first and snapshot after it. Signals take a separate path through
// signalProc, which calls on the pool to send its messages to the task. Mgr reads the created flag
// of its watched tasks in afterRun.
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
    // The thread must end here, while the overrides and members it uses still exist; the base
    // destructor would run too late.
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
    Ckov_semaphore signalled;                  // released once per signalProc
    std::atomic<bool> signalOffThread{false};  // a signalProc ran on another thread than OnCreate
    static inline std::atomic<int> createCounter{0};

    std::vector<Ev> snapshot()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return events;
    }
    // Uses up one release of got per message, so a later call counts only further messages. The
    // limit ms applies to each wait, not to the sum, and a timeout does not give back releases
    // already taken.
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
        // The delay widens the window in which a message or afterRun coming too early would find
        // created still false.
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
            // Packs both numbers into one: producer 2 with value 5 gives 0x02000005. They stay
            // separable only while value is below 2^24 and producer below 256.
            ev.value = static_cast<ValueMsg*>(msg)->value + (static_cast<ValueMsg*>(msg)->producer << 24);
        }
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (!created) {
                messageBeforeCreate = true;
            }
            events.push_back(ev);
        }
        // Lowered before got is released, so a woken test finds the event stored and this handler
        // counted out.
        inside.fetch_sub(1);
        got.release();
        return msg->msgId == 10001 ? 1 : 7;
    }
    void signalProc() override
    {
        {
            std::lock_guard<std::mutex> lock(mtx);
            // Before OnCreate the stored id matches no running thread, so a signal that early sets
            // the flag too.
            if (createThread != std::this_thread::get_id()) {
                signalOffThread = true;
            }
        }
        signals.fetch_add(1);
        signalled.release();
        pool.sendMessageToTask();
    }
};

class Mgr : public Ckov_task_mgr
{
public:
    ~Mgr() override { stop(); }  // afterRun may be running still

    // Not owned, and read by afterRun without a lock: fill it before the manager runs.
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
        // Stored before the call count rises, so whoever sees the count sees this result; with no
        // watched tasks it is true.
        allCreatedAtAfterRun = all;
        afterRunCalls.fetch_add(1);
        return 0;
    }
};

inline ValueMsg makeMsg(uint32_t id, uint32_t value, uint32_t producer = 0)
{
    ValueMsg m;
    m.msgId = id;
    m.length = sizeof(ValueMsg);
    m.value = value;
    m.producer = producer;
    return m;
}
