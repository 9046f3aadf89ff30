// Task manager and tasks: the threads that take their messages one at a time.
#include "kov_task.h"

#include "kov_sync.h"
#include "kov_sys.h"
#include "kov_time.h"
#include "kov_timer.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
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
    mutable std::mutex mtx;  // guards msgs, signalled, stop, timerChanged
    std::deque<std::vector<unsigned char>> msgs;
    bool signalled = false;
    bool stop = false;
    bool timerChanged = false;  // an earlier deadline was armed, or the test clock moved
    // Advanced under mtx with every change above: the task's thread spins on it without the lock and sleeps on
    // it as a futex. A condition variable's sleeper takes its mutex back marked contended, so its next unlock
    // made a futex call every wake-up, and its notify took the lock's turn from the sleeper.
    std::atomic<uint32_t> posts{0};
    std::atomic<bool> asleep{false};  // the task's thread is in its futex wait, or about to be

    // After a change (mtx given back): wakes the task's thread when it sleeps, with no system call otherwise.
    // posts was advanced before asleep is read, and the sleeper sets asleep before it reads posts: one of the
    // two sees the other's write.
    void wake()
    {
        if (asleep.load(std::memory_order_seq_cst)) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&posts), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    // On the task's thread: sleeps until posts moves off seen, or for leftNs (negative: no bound).
    void sleep(uint32_t seen, int64_t leftNs)
    {
        asleep.store(true, std::memory_order_seq_cst);
        if (posts.load(std::memory_order_seq_cst) == seen) {
            timespec left{};
            left.tv_sec = static_cast<time_t>(leftNs / 1000000000LL);
            left.tv_nsec = static_cast<long>(leftNs % 1000000000LL);
            // A change after the load above makes the call return at once (the word is not seen any more).
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&posts), FUTEX_WAIT_PRIVATE, seen,
                    leftNs < 0 ? nullptr : &left, nullptr, 0);
        }
        asleep.store(false, std::memory_order_relaxed);
    }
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
        m_queue->posts.fetch_add(1, std::memory_order_seq_cst);
    }
    m_queue->wake();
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
        m_queue->posts.fetch_add(1, std::memory_order_seq_cst);
    }
    m_queue->wake();
}

void Ckov_task::timerChanged()
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mtx);
        m_queue->timerChanged = true;
        m_queue->posts.fetch_add(1, std::memory_order_seq_cst);
    }
    m_queue->wake();
}

void Ckov_task::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mtx);
        m_queue->stop = true;
        m_queue->posts.fetch_add(1, std::memory_order_seq_cst);
    }
    m_queue->wake();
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
    auto due = [this] {  // under the lock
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
            const uint32_t seen = m_queue->posts.load(std::memory_order_relaxed);
            lock.unlock();
            spin.wait([this, seen] { return m_queue->posts.load(std::memory_order_acquire) != seen; },
                      [this, seen] {
                          const int64_t next = m_timerDue.load(std::memory_order_relaxed);
                          const int64_t left = next == INT64_MAX ? -1 : next - KovMonoNowNs();
                          if (left != 0 && (left > 0 || next == INT64_MAX)) {
                              m_queue->sleep(seen, left);
                          }
                      });
            lock.lock();  // a wake-up that finds nothing due comes back here through the loop's top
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
