// The tasks' one-shot timers: kept in one table, waited for by each task's own thread.
#include "kov_timer.h"

#include "kov_sys.h"
#include "kov_task.h"
#include "kov_time.h"

#include <cstdint>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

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
    using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>;

    std::mutex mtx;  // guards every field below; taken before a task's queue lock, never after it
    std::unordered_map<uint32_t, Timer> timers;
    std::unordered_map<Ckov_task*, Heap> heaps;  // the armed deadlines of each task with timers
    uint32_t nextId = 1;

    static KovTimerService& instance()
    {
        static KovTimerService* service = new KovTimerService;  // lives until the process ends
        return *service;
    }

    // The test clock moved: every task with timers looks at its deadlines again.
    static void onClockChange()
    {
        KovTimerService& s = instance();
        std::lock_guard<std::mutex> lock(s.mtx);
        for (auto& h : s.heaps) {
            h.first->timerChanged();
        }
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
        std::lock_guard<std::mutex> lock(mtx);
        auto it = timers.find(id);
        if (it == timers.end() || it->second.task != task) {
            return 1;
        }
        Timer& t = it->second;
        ++t.generation;
        t.armed = true;
        const int64_t deadline = KovMonoNowNs() + static_cast<int64_t>(seconds) * 1000000000LL;
        heaps[task].push(Entry{deadline, id, t.generation});
        // A task asleep until a later deadline (or none) must look again; an earlier one it wakes for anyway.
        if (deadline < task->m_timerDue.load(std::memory_order_relaxed)) {
            task->m_timerDue.store(deadline, std::memory_order_relaxed);
            task->timerChanged();
        }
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
        it->second.armed = false;  // its heap entry becomes stale; the task may wake once for it, in vain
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
        heaps.erase(task);
        task->m_timerDue.store(INT64_MAX, std::memory_order_relaxed);
    }

    // Drops the heap's entries of timers disarmed, re-armed or removed.
    void dropStale(Heap& heap)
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

    // On the task's own thread: queues a lapse for each of its timers due by now, and keeps its next deadline.
    void postDue(Ckov_task* task)
    {
        std::lock_guard<std::mutex> lock(mtx);
        auto h = heaps.find(task);
        if (h == heaps.end()) {
            task->m_timerDue.store(INT64_MAX, std::memory_order_relaxed);
            return;
        }
        Heap& heap = h->second;
        const int64_t now = KovMonoNowNs();
        for (dropStale(heap); !heap.empty() && heap.top().deadline <= now; dropStale(heap)) {
            Entry e = heap.top();
            heap.pop();
            Timer& t = timers[e.id];
            t.armed = false;
            Csys_timout_msg msg;
            msg.msgId = KOV_MSG_TIMEOUT;
            msg.srcTask = 0;
            msg.dstTask = task->getNumber();
            msg.length = sizeof(Csys_timout_msg);
            msg.timerId = e.id;
            msg.tag = t.tag;
            if (task->postCopy(&msg, true) != 0) {
                KovDebug("timer %u: lapse lost (task '%s')", e.id, task->getName());
            }
        }
        task->m_timerDue.store(heap.empty() ? INT64_MAX : heap.top().deadline, std::memory_order_relaxed);
    }
};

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

void KovTimerForgetTask(Ckov_task* task)
{
    KovTimerService::instance().removeTask(task);
}

void KovTimerPostDue(Ckov_task* task)
{
    KovTimerService::instance().postDue(task);
}
