// The day's log file.
#include "log/log_file.h"

#include "app/comm.h"
#include "platform/base/kov_sys.h"
#include "platform/base/kov_time.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

std::atomic<int64_t> g_cap{kLogFileCapDefault};

// The day the last file was opened for, its size and what its cap dropped. Only the one draining thread uses it.
struct Clog_day
{
    std::string path;  // the day's file: a new path is a new day (or, in tests, a new home)
    char date[16] = {};
    int64_t size = 0;
    bool capped = false;
    uint64_t dropped = 0;
    char prevDate[16] = {};  // the day whose dropped lines the new day's first file tells
    // The file kept open between drains (owned), and which file it is: while the path still names that very file
    // (an inode held open is never reused), a drain writes to it without opening, closing or making folders.
    Ckov_file* file = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Built in place on first use and never destroyed, like the log queue: the log daemon never stops and may drain
// while the process exits, after the destructors of ordinary statics have run.
Clog_day& log_day()
{
    alignas(Clog_day) static unsigned char store[sizeof(Clog_day)];
    static Clog_day* day = new (store) Clog_day();
    return *day;
}

}  // namespace

void setLogFileCap(int64_t bytes)
{
    g_cap.store(bytes > 0 ? bytes : kLogFileCapDefault, std::memory_order_relaxed);
}

int64_t logFileCap()
{
    return g_cap.load(std::memory_order_relaxed);
}

// The day's file kept open names the file at path now: not removed, renamed or replaced (a link in its place
// included, which lstat sees as itself). One system call.
static bool log_file_still_at(const Clog_day& day, const char* path)
{
    struct stat st = {};
    return day.file != nullptr && day.file->isOpen() && day.path == path && lstat(path, &st) == 0 &&
           st.st_dev == day.dev && st.st_ino == day.ino;
}

int logFileFdAtCrash()
{
    const Clog_day& day = log_day();
    return day.file != nullptr && !day.capped ? day.file->getFd() : -1;
}

Cvesk_log_file::Cvesk_log_file()
{
    char date[16] = {};
    KovGetCurrDateStr(date, sizeof date);
    Clog_day& day = log_day();
    Ckov_tmp_str named;  // as getLogDir names it, without looking at the folders
    if (KovGetAppDataPath(named) == 0 && named.c_str()[0] == '/') {
        named.appendStr(kCommAppDirName);
        named.appendStr(kCommLogDirName);
        named.append("vesk_log_%s.txt", date);
        if (log_file_still_at(day, named.c_str())) {
            m_file = day.file;
            return;
        }
    }
    Ckov_tmp_str path;
    getLogDir(path);  // creates the log directory on the first drain, and again when it went
    path.append("vesk_log_%s.txt", date);
    if (day.path != path.c_str()) {
        // A new day (or the first drain): its file may hold lines of an earlier run of the program.
        m_droppedBefore = day.dropped;
        std::memcpy(day.prevDate, day.date, sizeof day.prevDate);
        std::memcpy(day.date, date, sizeof day.date);
        day.path = path.c_str();
        struct stat st = {};
        day.size = stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        day.capped = day.size >= logFileCap();  // its note was written by the run that reached the cap
        day.dropped = 0;
    }
    delete day.file;  // closes the file of an earlier day, home, or one gone from its path
    day.file = new (std::nothrow) Ckov_file(path.c_str(), nullptr);
    day.dev = 0;
    day.ino = 0;
    struct stat st = {};
    // A failure only loses the lines for the file (the view still gets them); the next drain tries again.
    if (day.file != nullptr && day.file->open("ab") == 0 && fstat(day.file->getFd(), &st) == 0) {
        day.dev = st.st_dev;
        day.ino = st.st_ino;
    }
    m_file = day.file;
}

int Cvesk_log_file::admit(int size)
{
    Clog_day& day = log_day();
    if (day.capped) {
        ++day.dropped;
        return LOG_ADMIT_DROP;
    }
    if (day.size + size > logFileCap()) {
        day.capped = true;
        ++day.dropped;
        return LOG_ADMIT_CAPPED;
    }
    day.size += size;
    return LOG_ADMIT_WRITE;
}

uint64_t Cvesk_log_file::droppedBefore(const char** date) const
{
    *date = log_day().prevDate;
    return m_droppedBefore;
}

Cvesk_log_file::~Cvesk_log_file() = default;  // the file stays open for the next drain

int Cvesk_log_file::write(const void* data, int size)
{
    if (m_file == nullptr) {
        return 1;
    }
    return m_file->write(data, size);
}
