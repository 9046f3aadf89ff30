// Root object ids and threads.
#include "kov_obj.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_nextId{1};

uint32_t newId()
{
    // Relaxed order is enough: the atomic add alone makes the ids differ, and no other data is
    // published through the counter.
    uint32_t id = g_nextId.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) {  // after a wrap
        id = g_nextId.fetch_add(1, std::memory_order_relaxed);
    }
    return id;
}
}  // namespace

Ckov_obj::Ckov_obj(Ckov_obj* parent) : m_parent(parent), m_id(newId()) {}

Ckov_thread::Ckov_thread(Ckov_obj* parent) : Ckov_obj(parent) {}

Ckov_thread::~Ckov_thread()
{
    // After a join the handle is spent and must not be detached as well.
    if (m_started.load() && !m_joined) {
        pthread_detach(m_thread);
    }
}

void* Ckov_thread::entry(void* self)
{
    static_cast<Ckov_thread*>(self)->run();
    return nullptr;
}

int Ckov_thread::start()
{
    bool expected = false;
    // The exchange lets one of several concurrent callers through; the others get 1.
    if (!m_started.compare_exchange_strong(expected, true)) {
        return 1;
    }
    if (pthread_create(&m_thread, nullptr, &Ckov_thread::entry, this) != 0) {
        // Cleared again so that a later start can retry.
        m_started.store(false);
        return 1;
    }
    return 0;
}

int Ckov_thread::join()
{
    if (!m_started.load() || m_joined) {
        return 1;
    }
    // Called from within run, the thread would wait for itself.
    if (pthread_equal(m_thread, pthread_self())) {
        return 1;
    }
    if (pthread_join(m_thread, nullptr) != 0) {
        return 1;
    }
    m_joined = true;
    return 0;
}
