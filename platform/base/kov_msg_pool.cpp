// The data-to-message pool: records from other threads, delivered to a task as messages on its own thread.
#include "kov_msg_pool.h"

#include "kov_sys.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

struct Ckov_data2msg_pool::Store
{
    struct Record
    {
        size_t offset;
        size_t size;
    };
    static constexpr size_t Align = alignof(std::max_align_t);

    mutable std::mutex mtx;  // guards bytes, records, refused
    std::vector<unsigned char> bytes;
    std::vector<Record> records;
    uint64_t refused = 0;

    std::mutex deliverMtx;                     // one delivery at a time; guards the spare vectors
    std::atomic<std::thread::id> deliverer{};  // the thread inside sendMessageToTask
    std::vector<unsigned char> spareBytes;
    std::vector<Record> spareRecords;
};

Ckov_data2msg_pool::Ckov_data2msg_pool(Ckov_task* task) : Ckov_obj(task), m_task(task), m_store(new Store) {}

Ckov_data2msg_pool::~Ckov_data2msg_pool()
{
    delete m_store;
}

int Ckov_data2msg_pool::poolMsg(const void* record, int size)
{
    if (m_task == nullptr || record == nullptr || size < static_cast<int>(sizeof(Cmsg))) {
        return 1;
    }
    Ckov_task_mgr* mgr = m_task->getManager();
    int maxSize = mgr != nullptr ? mgr->maxMsgSize() : 4096;
    size_t maxCount = mgr != nullptr ? static_cast<size_t>(mgr->maxMsgCount()) : 4096u;
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_store->mtx);
        if (size > maxSize || m_store->records.size() >= maxCount) {
            ++m_store->refused;
            return 1;
        }
        size_t offset = (m_store->bytes.size() + Store::Align - 1) / Store::Align * Store::Align;
        m_store->bytes.resize(offset + static_cast<size_t>(size));
        std::memcpy(m_store->bytes.data() + offset, record, static_cast<size_t>(size));
        wasEmpty = m_store->records.empty();
        m_store->records.push_back(Store::Record{offset, static_cast<size_t>(size)});
    }
    if (wasEmpty) {
        m_task->signal();
    }
    return 0;
}

int Ckov_data2msg_pool::sendMessageToTask()
{
    if (m_task == nullptr) {
        return 0;
    }
    if (m_store->deliverer.load() == std::this_thread::get_id()) {
        // Called again from a handler: the outer call delivers in order; records pooled meanwhile have
        // signalled the task, so they come with the next signalProc.
        return 0;
    }
    std::lock_guard<std::mutex> deliverLock(m_store->deliverMtx);
    m_store->deliverer.store(std::this_thread::get_id());
    struct ClearDeliverer
    {
        std::atomic<std::thread::id>& who;
        ~ClearDeliverer() { who.store(std::thread::id()); }
    } clearDeliverer{m_store->deliverer};
    std::vector<unsigned char>& bytes = m_store->spareBytes;
    std::vector<Store::Record>& records = m_store->spareRecords;
    bytes.clear();
    records.clear();
    {
        std::lock_guard<std::mutex> lock(m_store->mtx);
        bytes.swap(m_store->bytes);
        records.swap(m_store->records);
    }
    // The vector's storage comes from operator new, aligned for any type, and every record starts on an
    // aligned offset, so each record can be read as a message in place.
    for (const Store::Record& r : records) {
        m_task->deliver(reinterpret_cast<Cmsg*>(bytes.data() + r.offset));
    }
    int delivered = static_cast<int>(records.size());
    // Hand the (now empty) storage back to the producers' side when that side holds less.
    bytes.clear();
    records.clear();
    {
        std::lock_guard<std::mutex> lock(m_store->mtx);
        if (m_store->records.empty() && m_store->bytes.capacity() < bytes.capacity()) {
            bytes.swap(m_store->bytes);
            records.swap(m_store->records);
        }
    }
    return delivered;
}

int Ckov_data2msg_pool::pendingCount() const
{
    std::lock_guard<std::mutex> lock(m_store->mtx);
    return static_cast<int>(m_store->records.size());
}

uint64_t Ckov_data2msg_pool::refusedCount() const
{
    std::lock_guard<std::mutex> lock(m_store->mtx);
    return m_store->refused;
}

void Ckov_data2msg_pool::Print()
{
    KovDebug("data2msg pool of task '%s': %d waiting, %llu refused", m_task != nullptr ? m_task->getName() : "",
             pendingCount(), static_cast<unsigned long long>(refusedCount()));
}
