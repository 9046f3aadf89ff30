// Task manager, tasks, one-shot timers and the data-to-message pool.
#include "kov_task.h"

#include "kov_sync.h"
#include "kov_sys.h"
#include "kov_time.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <queue>
#include <thread>
#include <unordered_map>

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

// ---------------------------------------------------------------- timers

struct KovTimerService
{
    struct Timer
    {
        Ckov_task* task;
        const void* tag;
        uint64_t generation;
        bool armed;
    };
    struct Entry
    {
        int64_t deadline;
        uint32_t id;
        uint64_t generation;
        bool operator>(const Entry& other) const { return deadline > other.deadline; }
    };

    std::mutex mtx;
    std::condition_variable cv;
    std::unordered_map<uint32_t, Timer> timers;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    uint32_t nextId = 1;
    bool threadStarted = false;
    bool changed = false;

    static KovTimerService& instance()
    {
        static KovTimerService* service = new KovTimerService;  // lives until the process ends
        return *service;
    }

    static void onClockChange()
    {
        KovTimerService& s = instance();
        {
            std::lock_guard<std::mutex> lock(s.mtx);
            s.changed = true;
        }
        s.cv.notify_all();
    }

    KovTimerService() { KovTestClockOnChange(&KovTimerService::onClockChange); }

    uint32_t create(Ckov_task* task, const void* tag)
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (timers.size() >= 100000) {
            return 0;
        }
        uint32_t id;
        do {
            id = nextId++;
        } while (id == 0 || timers.count(id) != 0);
        timers.emplace(id, Timer{task, tag, 0, false});
        return id;
    }

    int arm(Ckov_task* task, uint32_t id, uint32_t seconds)
    {
        std::unique_lock<std::mutex> lock(mtx);
        auto it = timers.find(id);
        if (it == timers.end() || it->second.task != task) {
            return 1;
        }
        Timer& t = it->second;
        ++t.generation;
        t.armed = true;
        heap.push(Entry{KovMonoNowNs() + static_cast<int64_t>(seconds) * 1000000000LL, id, t.generation});
        if (!threadStarted) {
            threadStarted = true;
            std::thread(&KovTimerService::loop, this).detach();
        }
        changed = true;
        lock.unlock();
        cv.notify_all();
        return 0;
    }

    int disarm(Ckov_task* task, uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mtx);
        auto it = timers.find(id);
        if (it == timers.end() || it->second.task != task) {
            return 1;
        }
        ++it->second.generation;
        it->second.armed = false;  // its heap entry becomes stale
        return 0;
    }

    void removeTask(Ckov_task* task)
    {
        std::lock_guard<std::mutex> lock(mtx);
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->second.task == task) {
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Drops heap entries of timers disarmed, re-armed or removed.
    void dropStale()
    {
        while (!heap.empty()) {
            const Entry& e = heap.top();
            auto it = timers.find(e.id);
            if (it != timers.end() && it->second.armed && it->second.generation == e.generation) {
                return;
            }
            heap.pop();
        }
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(mtx);
        for (;;) {
            dropStale();
            if (heap.empty()) {
                cv.wait(lock, [this] { return changed; });
                changed = false;
                continue;
            }
            int64_t now = KovMonoNowNs();
            Entry e = heap.top();
            if (e.deadline <= now) {
                heap.pop();
                Timer& t = timers[e.id];
                t.armed = false;
                Csys_timout_msg msg;
                msg.msgId = KOV_MSG_TIMEOUT;
                msg.srcTask = 0;
                msg.dstTask = t.task->getNumber();
                msg.length = sizeof(Csys_timout_msg);
                msg.timerId = e.id;
                msg.tag = t.tag;
                // Posted under the lock so that the task cannot be destroyed (removeTask) meanwhile.
                if (t.task->postCopy(&msg, true) != 0) {
                    KovDebug("timer %u: lapse lost (task '%s')", e.id, t.task->getName());
                }
                continue;
            }
            changed = false;
            cv.wait_for(lock, std::chrono::nanoseconds(e.deadline - now), [this] { return changed; });
            changed = false;
        }
    }
};

// ---------------------------------------------------------------- task

struct Ckov_task::Queue
{
    mutable std::mutex mtx;
    std::condition_variable cv;
    std::deque<std::vector<unsigned char>> msgs;
    bool signalled = false;
    bool stop = false;
    std::atomic<uint64_t> posts{0};  // advanced under mtx with every change above, read by the spin without it
};

Ckov_task::Ckov_task(Ckov_task_mgr* manager, uint32_t number, const char* name)
    : Ckov_thread(manager), m_mgr(manager), m_number(number), m_queue(new Queue)
{
    KovCopyStr(m_name, name, static_cast<int>(sizeof(m_name)) - 1);
}

Ckov_task::~Ckov_task()
{
    KovTimerService::instance().removeTask(this);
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

uint32_t Ckov_task::CreateTimer(uint32_t a, uint32_t b, uint32_t c, const void* tag)
{
    (void)a;
    (void)b;
    (void)c;
    return KovTimerService::instance().create(this, tag);
}

int Ckov_task::StartTimer(uint32_t id, uint32_t seconds)
{
    return KovTimerService::instance().arm(this, id, seconds);
}

int Ckov_task::StopTimer(uint32_t id)
{
    return KovTimerService::instance().disarm(this, id);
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

    OnCreate();
    if (m_mgr != nullptr) {
        m_mgr->m_created.release();
    }
    std::vector<unsigned char> current;
    std::unique_lock<std::mutex> lock(m_queue->mtx);
    Ckov_idle_spin spin;
    auto due = [this] { return m_queue->stop || m_queue->signalled || !m_queue->msgs.empty(); };
    for (;;) {
        if (!due()) {
            // The next message, when they have been coming close together, is met awake.
            const uint64_t seen = m_queue->posts.load(std::memory_order_relaxed);
            lock.unlock();
            spin.wait([this, seen] { return m_queue->posts.load(std::memory_order_acquire) != seen; },
                      [this, &lock, &due] {
                          lock.lock();
                          m_queue->cv.wait(lock, due);
                      });
            if (!lock.owns_lock()) {
                lock.lock();
            }
        }
        if (m_queue->stop) {
            break;
        }
        if (m_queue->signalled) {
            m_queue->signalled = false;
            lock.unlock();
            signalProc();
            lock.lock();
            continue;
        }
        current.swap(m_queue->msgs.front());
        m_queue->msgs.pop_front();
        lock.unlock();
        deliver(reinterpret_cast<Cmsg*>(current.data()));
        lock.lock();
    }
}

// ---------------------------------------------------------------- data-to-message pool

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
