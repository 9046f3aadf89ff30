// Counting semaphore, and the scheduling of the threads that hand over to each other.
#include "kov_sync.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>

void KovNoWakePreempt()
{
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // without it the thread is only dearer
}

void Ckov_semaphore::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        ++m_count;
    }
    m_cv.notify_one();
}

void Ckov_semaphore::acquire()
{
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cv.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

bool Ckov_semaphore::tryAcquireFor(int ms)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return m_count > 0; })) {
        return false;
    }
    --m_count;
    return true;
}
