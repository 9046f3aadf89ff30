// Task manager, tasks and their one-shot timers.
//
// A task is a thread that calls OnCreate once and then hands its messages to fsmNotFound one at a time, so a
// task's handlers never run concurrently with each other. Messages are copied on posting. A task's timers are
// waited for by its own thread, on the monotonic clock of kov_time.h (test clock included); a lapse is message id 1
// (Csys_timout_msg) carrying the timer id, queued to the task that created the timer (kov_timer.cpp).
// Records made on other threads reach a task through Ckov_data2msg_pool (kov_msg_pool.h).
#pragma once

#include "kov_obj.h"
#include "kov_sync.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct Cmsg
{
    uint32_t msgId = 0;
    uint32_t srcTask = 0;  // number of the sending task (0: none)
    uint32_t dstTask = 0;  // number of the receiving task
    uint32_t length = 0;   // whole message size in bytes, header included
};

constexpr uint32_t KOV_MSG_TIMEOUT = 1;

struct Csys_timout_msg : Cmsg
{
    uint32_t timerId = 0;
    const void* tag = nullptr;  // the tag given to CreateTimer
};

class Ckov_task;

class Ckov_task_mgr : public Ckov_thread
{
public:
    explicit Ckov_task_mgr(Ckov_obj* parent = nullptr);
    ~Ckov_task_mgr() override;

    // Four (buffer size, count) pairs: the largest message a task accepts is the largest size given, and the
    // number of messages waiting for one task is bounded by the sum of the counts. 0 on success.
    int initMessagePool(int size1, int num1, int size2, int num2, int size3, int num3, int size4, int num4);
    // Adds a task (not owned). 0 on success.
    int regTask(Ckov_task* task);
    // Starts the manager thread and every registered task, and returns at once. The manager thread waits until
    // every task's OnCreate has returned and then calls afterRun once. 0 on success.
    int Run();
    // Blocks until afterRun has returned (tests). true when it did within ms milliseconds.
    bool waitAfterRun(int ms);
    // Ends the manager thread and waits for it (tests; the destructor does it too). A class derived from the
    // manager calls it first in its own destructor when afterRun may still be running.
    void stop();

    virtual void Display(const char* text);
    virtual void Print();

    int maxMsgSize() const { return m_maxMsgSize; }
    int maxMsgCount() const { return m_maxMsgCount; }

protected:
    virtual int afterRun() { return 0; }
    void run() override;

private:
    std::vector<Ckov_task*> m_tasks;
    int m_maxMsgSize = 4096;
    int m_maxMsgCount = 4096;
    Ckov_semaphore m_created;  // released once by each task after its OnCreate
    Ckov_semaphore m_afterRunDone;
    std::atomic<bool> m_running{false};
    size_t m_expected = 0;  // tasks started by Run, each releasing m_created once
    std::mutex m_stopMtx;   // guards m_stop; the manager thread idles on m_stopCv
    std::condition_variable m_stopCv;
    bool m_stop = false;
    friend class Ckov_task;
};

class Ckov_task : public Ckov_thread
{
public:
    Ckov_task(Ckov_task_mgr* manager, uint32_t number, const char* name);
    ~Ckov_task() override;

    uint32_t getNumber() const { return m_number; }
    const char* getName() const { return m_name; }
    Ckov_task_mgr* getManager() const { return m_mgr; }

    // Copies a message (msg->length bytes, at most the pool's largest size) into this task's queue, from any
    // thread. 0 queued; 1 too large or the queue is full.
    int postMsg(const Cmsg* msg);
    // Makes the task call signalProc on its own thread soon, from any thread (repeated signals may merge).
    void signal();

    // Timers. CreateTimer gives a non-zero id (0 on failure); the first three arguments are accepted and unused.
    // StartTimer arms a one-shot lapse `seconds` from now (re-arming replaces the previous deadline); StopTimer
    // disarms. Both return 0, or 1 for an unknown id. Safe from any thread.
    uint32_t CreateTimer(uint32_t a, uint32_t b, uint32_t c, const void* tag);
    int StartTimer(uint32_t id, uint32_t seconds);
    int StopTimer(uint32_t id);
    // Granularity hint in units of 100 ms; kept for the caller's sake, the task sleeps until its next lapse.
    void setTimer(int units) { m_timerUnits = units; }

    // Asks the task's thread to end after the message at hand (tests only); join() then waits for it.
    void requestStop();
    // Messages waiting in the queue now (diagnostics, tests).
    int queuedCount() const;

protected:
    virtual int OnCreate() { return 0; }
    // Called for every message. The base version handles none and returns 0.
    virtual int fsmNotFound(Cmsg* msg);
    virtual void signalProc() {}
    virtual void Print();
    virtual void selfChecking() {}
    virtual void midnightChecking() {}
    void run() override;

private:
    friend class Ckov_data2msg_pool;
    friend struct KovTimerService;
    // Queues a copy; force ignores the count bound (timer lapses must never be lost).
    int postCopy(const Cmsg* msg, bool force);
    // Delivers one message on the task's thread (what the queue and the data-to-message pool both use).
    int deliver(Cmsg* msg) { return fsmNotFound(msg); }
    // The timers' table changed what the task sleeps until: it looks again (any thread, under the table's lock).
    void timerChanged();

    Ckov_task_mgr* m_mgr;
    uint32_t m_number;
    char m_name[32];
    int m_timerUnits = 10;
    // The earliest deadline armed for this task (KovMonoNowNs), INT64_MAX none; written under the timers' lock,
    // read by the task's thread without it. It may be a deadline disarmed since: the task then wakes once in vain.
    std::atomic<int64_t> m_timerDue{INT64_MAX};
    struct Queue;
    Queue* m_queue;  // owned
};
