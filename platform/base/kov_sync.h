// Mutex and counting semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class Ckov_mutex
{
public:
    void Take() { m_mtx.lock(); }
    void Give() { m_mtx.unlock(); }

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
