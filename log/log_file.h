// The day's log file, kept open from drain to drain of the log queue while its path still names it, and the cap
// on its size.
#pragma once

#include <cstdint>

class Ckov_file;

// A day's file stops growing at this many bytes (unless setLogFileCap says otherwise): a flood must not fill the
// disk. Further lines of that day reach the view only; the next day's file starts with how many were dropped.
constexpr int64_t kLogFileCapDefault = 64LL * 1024 * 1024;
// Sets the cap; 0 or less restores the default. Call it before the daemon starts (or between drains in tests).
void setLogFileCap(int64_t bytes);
int64_t logFileCap();

// The descriptor of the day's file the last drain wrote to, or -1 (none open, or the day's cap reached). For the
// crash handler's last write only: it reads the drain's state without a lock.
int logFileFdAtCrash();

// What admit says of a line.
enum Elog_admit : int
{
    LOG_ADMIT_WRITE = 0,   // it fits: write it
    LOG_ADMIT_DROP = 1,    // the file is at its cap: the line is dropped for the file
    LOG_ADMIT_CAPPED = 2,  // this line would pass the cap: write the cap's note instead, then drop
};

// Opens ~/.brellum/log/vesk_log_<date>.txt for appending (created when missing) with the date at construction,
// or takes the one the last drain opened when that path still names it (the date, the home, the file unchanged);
// the file stays open after the destructor. A file that cannot be opened is ignored: writes then fail quietly.
// Only the draining thread makes one, one at a time.
class Cvesk_log_file
{
public:
    Cvesk_log_file();
    virtual ~Cvesk_log_file();
    Cvesk_log_file(const Cvesk_log_file&) = delete;
    Cvesk_log_file& operator=(const Cvesk_log_file&) = delete;

    // Appends size bytes. 0 written; 1 not (file not open, or the write failed).
    int write(const void* data, int size);
    // Counts a line of size bytes (its line end included) against the day's cap.
    int admit(int size);
    // Lines dropped from the previous day's file at its cap (0 none), and that day's date; told once, by the
    // first file of a new day.
    uint64_t droppedBefore(const char** date) const;

private:
    Ckov_file* m_file = nullptr;  // the day's, not owned
    uint64_t m_droppedBefore = 0;
};
