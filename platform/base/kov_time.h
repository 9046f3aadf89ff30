// Time, dates and durations. Durations count on CLOCK_BOOTTIME, so wall-clock steps and suspends cannot
// stretch or freeze them; texts shown to the user are local wall-clock time.
//
// A test clock can be switched on: it adds offsets to both clocks, which tests advance instead of sleeping.
// Timers (kov_timer.h) wake when the test clock moves.
#pragma once

#include <cstdint>

struct Ckov_timestamp
{
    int64_t mono_ns = 0;  // CLOCK_BOOTTIME plus the test offset
    int64_t wall_ns = 0;  // CLOCK_REALTIME plus the test offset, nanoseconds since the epoch
};

Ckov_timestamp KovGetCurrTimestamp();

// Monotonic nanoseconds now (the same clock as mono_ns).
int64_t KovMonoNowNs();
// Monotonic nanoseconds of real time (CLOCK_MONOTONIC), never moved by the test clock: for bounds on sockets and
// peers, which the network keeps in real time whatever a test does with the program's clock.
int64_t KovRealMonoNowNs();

// Whole seconds from earlier to later on the monotonic clock (negative when later is earlier).
int64_t KovDuration(const Ckov_timestamp& later, const Ckov_timestamp& earlier);

// "YYYY-MM-DD HH:MM:SS.mmm" local time of ts into buf (size >= 24). Returns buf.
char* KovGetDateTimeStr(const Ckov_timestamp& ts, char* buf, int size);

// "YYYY-MM-DD" local date now into buf (size >= 11). Returns buf.
char* KovGetCurrDateStr(char* buf, int size);

// Test clock. Enabling resets both offsets to 0. Advancing moves both clocks forward by ms and wakes timers.
// Setting the wall clock moves only the wall clock (to local time `epoch_seconds`), for date changes.
void KovTestClockEnable(bool on);
void KovTestClockAdvanceMs(int64_t ms);
void KovTestClockSetWall(int64_t epoch_seconds);

// Registers a callback run whenever the test clock moves (used by the timer service). Not for general use.
// Up to 8 callbacks are kept; registering one twice, or a null one, changes nothing. 0 registered, 1 no room.
int KovTestClockOnChange(void (*callback)());
// Removes a callback registered above.
void KovTestClockOffChange(void (*callback)());
