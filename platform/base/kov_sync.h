// Mutex, counting semaphore, and the short spin before a thread sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <sched.h>

// Tells the CPU that the thread is spinning on a value another thread will change.
inline void KovCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class Ckov_mutex
{
public:
    void Take() { m_mtx.lock(); }
    void Give() { m_mtx.unlock(); }
    // Takes it only when free; true when taken.
    bool TryTake() { return m_mtx.try_lock(); }

private:
    std::mutex m_mtx;
};

// acquire blocks until a release that no earlier acquire has consumed.
class Ckov_semaphore
{
public:
    void release();
    void acquire();
    // As acquire, but gives up after ms milliseconds of real time. Returns true when one was consumed.
    bool tryAcquireFor(int ms);

private:
    std::mutex m_mtx;  // guards m_count
    std::condition_variable m_cv;
    uint64_t m_count = 0;
};

// Makes the calling thread, when another of ours wakes it, wait for the waker's CPU instead of preempting the
// waker there (SCHED_BATCH; best effort). The wakers hand over and go to sleep at once: a preemption costs each
// hand-over two switches more, paid by both threads on a cold cache. The scheduler still gives a woken thread an
// idle CPU where there is one; only with every CPU busy may it wait for the next tick (a few ms).
void KovNoWakePreempt();

// Calls ready() until it returns true or budgetNs has passed; true when ready() did. Never calls it for a budget
// of 0 or less. Between rounds of polling it yields the CPU: the scheduler often queues a thread this one has just
// woken on this very CPU, where it would otherwise wait for the whole spin to end before it runs.
template <class F> bool KovSpinFor(int64_t budgetNs, F ready)
{
    if (budgetNs <= 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(budgetNs);
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) {
                return true;
            }
            KovCpuRelax();
        }
        if (std::chrono::steady_clock::now() >= end) {
            return ready();
        }
        sched_yield();
    }
}

// Spinning a little before sleeping. A thread that sleeps on these machines takes tens of microseconds to run again
// once woken (its CPU has gone idle), more than the steps of one question take, and a miss passes through four
// such waits. Ckov_idle_spin keeps a thread polling for a short window after its work, but only while the last two
// waits it saw were both shorter than the window: a thread whose work comes seldom sleeps at once (one quick
// answer to a lone question is not enough to start it), so the spin costs CPU only while work keeps arriving
// faster than the window, and at most one window after that ends.
class Ckov_idle_spin
{
public:
    static constexpr int64_t kWindowNs = 600000;
    // For a thread whose work is a hand-over from another local thread or a client on loopback (the listener, a
    // task): polling through a gap costs the whole gap in CPU, so it pays only for gaps shorter than what a sleep
    // and a wake-up cost; at a steady rate of a few thousand questions a second both threads then sleep between
    // questions instead of spinning through every gap.
    static constexpr int64_t kHandOverWindowNs = 20000;

    explicit Ckov_idle_spin(int64_t windowNs = kWindowNs) : m_window(windowNs) {}

    // Before the thread would sleep: how long to poll first, 0 for not at all.
    int64_t budget() const { return m_lastWait < m_window && m_prevWait < m_window ? m_window : 0; }
    // Waits for work the way the window allows: calls ready() (true when work is there) for the budget, then
    // sleep() (which blocks until work comes) unless ready() said so; then records the wait.
    template <class Ready, class Sleep> void wait(Ready ready, Sleep sleep)
    {
        const auto from = std::chrono::steady_clock::now();
        if (!KovSpinFor(budget(), ready)) {
            sleep();
        }
        woke(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
    }
    // Once work has arrived: how long the thread waited for it, polling and sleeping together.
    void woke(int64_t waitedNs)
    {
        m_prevWait = m_lastWait;
        m_lastWait = waitedNs;
    }

private:
    int64_t m_window;
    int64_t m_lastWait = INT64_MAX;  // none seen yet counts as long
    int64_t m_prevWait = INT64_MAX;
};
