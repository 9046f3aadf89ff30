// The process-wide timer thread behind the tasks' one-shot timers.
#include "kov_timer.h"

#include "kov_sys.h"
#include "kov_task.h"
#include "kov_time.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <queue>
#include <thread>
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

    std::mutex mtx;              // guards every field below; held while a lapse is posted
    std::condition_variable cv;  // the timer thread waits on it for an earlier deadline, a change, or the test clock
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
        pthread_setname_np(pthread_self(), "kovTimer");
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
