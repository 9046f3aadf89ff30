// Time, dates, durations and the test clock.
#include "kov_time.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::atomic<bool> g_testOn{false};
std::atomic<int64_t> g_monoOffset{0};
std::atomic<int64_t> g_wallOffset{0};
constexpr int kHooks = 8;
std::atomic<void (*)()> g_onChange[kHooks];

int64_t readClock(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void notifyChange()
{
    for (auto& slot : g_onChange) {
        void (*cb)() = slot.load(std::memory_order_acquire);
        if (cb != nullptr) {
            cb();
        }
    }
}

}  // namespace

int64_t KovMonoNowNs()
{
    return readClock(CLOCK_BOOTTIME) + g_monoOffset.load(std::memory_order_acquire);
}

int64_t KovRealMonoNowNs()
{
    return readClock(CLOCK_MONOTONIC);
}

Ckov_timestamp KovGetCurrTimestamp()
{
    Ckov_timestamp ts;
    ts.mono_ns = KovMonoNowNs();
    ts.wall_ns = readClock(CLOCK_REALTIME) + g_wallOffset.load(std::memory_order_acquire);
    return ts;
}

int64_t KovDuration(const Ckov_timestamp& later, const Ckov_timestamp& earlier)
{
    return (later.mono_ns - earlier.mono_ns) / 1000000000LL;
}

// Local calendar time of a wall-clock reading in nanoseconds, and (when remNs is given) the nanoseconds within its
// second, also for readings before the epoch. false when the C library cannot convert it.
static bool kov_local_tm(int64_t wall_ns, tm* local, int64_t* remNs = nullptr)
{
    int64_t secs = wall_ns / 1000000000LL;
    int64_t rem = wall_ns % 1000000000LL;
    if (rem < 0) {
        rem += 1000000000LL;
        secs -= 1;
    }
    if (remNs != nullptr) {
        *remNs = rem;
    }
    time_t t = static_cast<time_t>(secs);
    return localtime_r(&t, local) != nullptr;
}

char* KovGetDateTimeStr(const Ckov_timestamp& ts, char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return buf;
    }
    tm local{};
    int64_t rem = 0;
    if (!kov_local_tm(ts.wall_ns, &local, &rem)) {
        buf[0] = 0;
        return buf;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(rem / 1000000));
    return buf;
}

char* KovGetCurrDateStr(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return buf;
    }
    // Every offset from UTC is whole seconds, so within one second of the wall clock, and under the same time
    // zone (tzset sets these), the date stays: a thread asking again in the same second (the log daemon, on every
    // drain) skips the conversion and the formatting.
    thread_local int64_t lastSecond = INT64_MIN;
    thread_local long lastZone = 0;
    thread_local const char* lastName = nullptr;
    thread_local char last[40] = {};
    const int64_t wall = KovGetCurrTimestamp().wall_ns;
    const int64_t second = wall / 1000000000LL - (wall % 1000000000LL < 0 ? 1 : 0);
    if (second != lastSecond || ::timezone != lastZone || ::tzname[0] != lastName) {
        tm local{};
        if (!kov_local_tm(wall, &local)) {
            lastSecond = INT64_MIN;
            buf[0] = 0;
            return buf;
        }
        std::snprintf(last, sizeof last, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        lastSecond = second;
        lastZone = ::timezone;
        lastName = ::tzname[0];
    }
    size_t n = std::strlen(last);
    if (n > static_cast<size_t>(size) - 1) {
        n = static_cast<size_t>(size) - 1;
    }
    std::memcpy(buf, last, n);
    buf[n] = 0;
    return buf;
}

void KovTestClockEnable(bool on)
{
    g_testOn.store(on);
    g_monoOffset.store(0);
    g_wallOffset.store(0);
    notifyChange();
}

void KovTestClockAdvanceMs(int64_t ms)
{
    g_testOn.store(true);
    g_monoOffset.fetch_add(ms * 1000000LL);
    g_wallOffset.fetch_add(ms * 1000000LL);
    notifyChange();
}

void KovTestClockSetWall(int64_t epoch_seconds)
{
    g_testOn.store(true);
    g_wallOffset.store(epoch_seconds * 1000000000LL - readClock(CLOCK_REALTIME));
    notifyChange();
}

int KovTestClockOnChange(void (*callback)())
{
    if (callback == nullptr) {
        return 0;
    }
    for (auto& slot : g_onChange) {
        if (slot.load() == callback) {
            return 0;
        }
    }
    for (auto& slot : g_onChange) {
        void (*expected)() = nullptr;
        if (slot.compare_exchange_strong(expected, callback)) {
            return 0;
        }
    }
    return 1;
}

void KovTestClockOffChange(void (*callback)())
{
    if (callback == nullptr) {
        return;
    }
    for (auto& slot : g_onChange) {
        void (*expected)() = callback;
        slot.compare_exchange_strong(expected, nullptr);
    }
}
