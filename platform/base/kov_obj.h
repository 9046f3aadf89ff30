// Root object with a parent link and an id, and the thread object built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

class Ckov_obj
{
public:
    explicit Ckov_obj(Ckov_obj* parent = nullptr);
    virtual ~Ckov_obj() = default;
    Ckov_obj(const Ckov_obj&) = delete;
    Ckov_obj& operator=(const Ckov_obj&) = delete;

    // Process-unique id given at construction (never 0) unless set otherwise with SetId.
    uint32_t GetId() const { return m_id; }
    void SetId(uint32_t id) { m_id = id; }
    Ckov_obj* parent() const { return m_parent; }

private:
    Ckov_obj* m_parent;
    uint32_t m_id;
};

// A thread whose body is the virtual run. Threads are detached unless join is used; the program's own
// threads live until the process ends.
class Ckov_thread : public Ckov_obj
{
public:
    explicit Ckov_thread(Ckov_obj* parent = nullptr);
    ~Ckov_thread() override;

    // Starts run on a new thread. 0 on success, 1 when already started or the thread cannot be made.
    int start();
    // Waits for run to return (tests only). 0 when joined.
    int join();
    bool isStarted() const { return m_started.load(); }

protected:
    virtual void run() = 0;

private:
    static void* entry(void* self);
    pthread_t m_thread{};
    std::atomic<bool> m_started{false};
    bool m_joined = false;
};
