// Task manager and tasks: the threads that take their messages one at a time.
#include "kov_task.h"

#include "kov_sync.h"
#include "kov_sys.h"
#include "kov_time.h"
#include "kov_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <vector>

// ---------------------------------------------------------------- task manager

Ckov_task_mgr::Ckov_task_mgr(Ckov_obj* parent) : Ckov_thread(parent) {}

Ckov_task_mgr::~Ckov_task_mgr()
{
    stop();
}

void Ckov_task_mgr::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMtx);
        m_stop = true;
    }
    m_stopCv.notify_all();
    join();  // no-op when never started or already joined
}

int Ckov_task_mgr::initMessagePool(int size1, int num1, int size2, int num2, int size3, int num3, int size4, int num4)
{
    if (m_running.load()) {
        return 1;
    }
    int sizes[4] = {size1, size2, size3, size4};
    int nums[4] = {num1, num2, num3, num4};
    int maxSize = 0;
    long long count = 0;
    for (int i = 0; i < 4; ++i) {
        if (sizes[i] < 0 || nums[i] < 0) {
            return 1;
        }
        if (nums[i] > 0 && sizes[i] > maxSize) {
            maxSize = sizes[i];
        }
        count += nums[i];
    }
    if (maxSize < static_cast<int>(sizeof(Csys_timout_msg)) || count <= 0) {
        return 1;
    }
    m_maxMsgSize = maxSize;
    m_maxMsgCount = count > 1000000 ? 1000000 : static_cast<int>(count);
    return 0;
}

int Ckov_task_mgr::regTask(Ckov_task* task)
{
    if (task == nullptr || m_running.load()) {
        return 1;
    }
    for (Ckov_task* t : m_tasks) {
        if (t == task) {
            return 1;
        }
    }
    m_tasks.push_back(task);
    return 0;
}

int Ckov_task_mgr::Run()
{
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true)) {
        return 1;
    }
    int rc = 0;
    size_t started = 0;
    for (Ckov_task* t : m_tasks) {
        if (t->start() == 0) {
            ++started;
        } else {
            KovDebug("Ckov_task_mgr: cannot start task '%s'", t->getName());
            rc = 1;
        }
    }
    m_expected = started;
    if (start() != 0) {
        KovDebug("Ckov_task_mgr: cannot start the manager thread");
        return 1;
    }
    return rc;
}

bool Ckov_task_mgr::waitAfterRun(int ms)
{
    if (!m_afterRunDone.tryAcquireFor(ms)) {
        return false;
    }
    m_afterRunDone.release();  // stays signalled for later waiters
    return true;
}

void Ckov_task_mgr::run()
{
    // Threads inherit their maker's name: each names itself, so a per-thread profile or top reads.
    pthread_setname_np(pthread_self(), "taskMgr");
    for (size_t i = 0; i < m_expected; ++i) {
        while (!m_created.tryAcquireFor(100)) {
            std::lock_guard<std::mutex> lock(m_stopMtx);
            if (m_stop) {
                return;
            }
        }
    }
    afterRun();
    m_afterRunDone.release();
    std::unique_lock<std::mutex> lock(m_stopMtx);
    m_stopCv.wait(lock, [this] { return m_stop; });
}

void Ckov_task_mgr::Display(const char* text)
{
    KovDebug("%s", text != nullptr ? text : "");
}

void Ckov_task_mgr::Print()
{
    KovDebug("task manager: %zu tasks, largest message %d bytes, %d messages per task", m_tasks.size(), m_maxMsgSize,
             m_maxMsgCount);
    for (Ckov_task* t : m_tasks) {
        KovDebug("  task %u '%s': %d queued", t->getNumber(), t->getName(), t->queuedCount());
    }
}

// ---------------------------------------------------------------- task

struct Ckov_task::Queue
{
    mutable std::mutex mtx;      // guards msgs, signalled, stop
    std::condition_variable cv;  // the task's thread waits on it when nothing is due
    std::deque<std::vector<unsigned char>> msgs;
    bool signalled = false;
    bool stop = false;
    bool timerChanged = false;       // an earlier deadline was armed, or the test clock moved
    std::atomic<uint64_t> posts{0};  // advanced under mtx with every change above, read by the spin without it
};

Ckov_task::Ckov_task(Ckov_task_mgr* manager, uint32_t number, const char* name)
    : Ckov_thread(manager), m_mgr(manager), m_number(number), m_queue(new Queue)
{
    KovCopyStr(m_name, name, static_cast<int>(sizeof(m_name)) - 1);
}

Ckov_task::~Ckov_task()
{
    KovTimerForgetTask(this);
    if (isStarted()) {
        requestStop();
        join();
    }
    delete m_queue;
}

int Ckov_task::postCopy(const Cmsg* msg, bool force)
{
    if (msg == nullptr) {
        return 1;
    }
    uint32_t length = msg->length;
    uint32_t maxSize = m_mgr != nullptr ? static_cast<uint32_t>(m_mgr->maxMsgSize()) : 4096u;
    uint32_t maxCount = m_mgr != nullptr ? static_cast<uint32_t>(m_mgr->maxMsgCount()) : 4096u;
    if (length < sizeof(Cmsg) || (length > maxSize && !force)) {
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_queue->mtx);
        if (m_queue->stop || (m_queue->msgs.size() >= maxCount && !force)) {
            return 1;
        }
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(msg);
        m_queue->msgs.emplace_back(bytes, bytes + length);
        m_queue->posts.fetch_add(1, std::memory_order_release);
    }
    m_queue->cv.notify_one();
    return 0;
}

int Ckov_task::postMsg(const Cmsg* msg)
{
    return postCopy(msg, false);
}

void Ckov_task::signal()
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mtx);
        m_queue->signalled = true;
        m_queue->posts.fetch_add(1, std::memory_order_release);
    }
    m_queue->cv.notify_one();
}

void Ckov_task::timerChanged()
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mtx);
        m_queue->timerChanged = true;
        m_queue->posts.fetch_add(1, std::memory_order_release);
    }
    m_queue->cv.notify_one();
}

void Ckov_task::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mtx);
        m_queue->stop = true;
        m_queue->posts.fetch_add(1, std::memory_order_release);
    }
    m_queue->cv.notify_one();
}

int Ckov_task::queuedCount() const
{
    std::lock_guard<std::mutex> lock(m_queue->mtx);
    return static_cast<int>(m_queue->msgs.size());
}

int Ckov_task::fsmNotFound(Cmsg* msg)
{
    (void)msg;
    return 0;
}

void Ckov_task::Print()
{
    KovDebug("task %u '%s': %d queued", m_number, m_name, queuedCount());
}

void Ckov_task::run()
{
    char threadName[16];
    KovCopyStr(threadName, m_name, 15);
    pthread_setname_np(pthread_self(), threadName);
    KovNoWakePreempt();  // woken by the listener's hand-over, which sleeps again at once

    OnCreate();
    if (m_mgr != nullptr) {
        m_mgr->m_created.release();
    }
    std::vector<unsigned char> current;
    std::unique_lock<std::mutex> lock(m_queue->mtx);
    Ckov_idle_spin spin(Ckov_idle_spin::kHandOverWindowNs);
    auto due = [this] {
        return m_queue->stop || m_queue->signalled || !m_queue->msgs.empty() || m_queue->timerChanged;
    };
    for (;;) {
        // A lapse due is queued behind the messages waiting now, as the messages come between.
        const int64_t timerDue = m_timerDue.load(std::memory_order_relaxed);
        if (timerDue != INT64_MAX && timerDue <= KovMonoNowNs()) {
            lock.unlock();
            KovTimerPostDue(this);  // takes the timers' lock, then this queue's
            lock.lock();
        }
        if (!due()) {
            // The next message, when they have been coming close together, is met awake; otherwise the thread
            // sleeps until one comes or its next deadline.
            const uint64_t seen = m_queue->posts.load(std::memory_order_relaxed);
            lock.unlock();
            spin.wait([this, seen] { return m_queue->posts.load(std::memory_order_acquire) != seen; },
                      [this, &lock, &due] {
                          lock.lock();
                          const int64_t next = m_timerDue.load(std::memory_order_relaxed);
                          if (next == INT64_MAX) {
                              m_queue->cv.wait(lock, due);
                          } else if (!due()) {
                              const int64_t left = next - KovMonoNowNs();
                              if (left > 0) {
                                  m_queue->cv.wait_for(lock, std::chrono::nanoseconds(left), due);
                              }
                          }
                      });
            if (!lock.owns_lock()) {
                lock.lock();
            }
        }
        if (m_queue->stop) {
            break;
        }
        if (m_queue->timerChanged) {
            m_queue->timerChanged = false;  // the loop's top looks at the deadlines again
            continue;
        }
        if (m_queue->signalled) {
            m_queue->signalled = false;
            lock.unlock();
            signalProc();
            lock.lock();
            continue;
        }
        if (m_queue->msgs.empty()) {
            continue;  // woken for a deadline
        }
        current.swap(m_queue->msgs.front());
        m_queue->msgs.pop_front();
        lock.unlock();
        deliver(reinterpret_cast<Cmsg*>(current.data()));
        lock.lock();
    }
}
