// The log queue, outputLog, the hand-over to the view and the log daemon.
//
// Threads: any thread produces (outputLog, saveLogToBuf); the one daemon thread consumes (checkLogs). logMtx guards
// the queue alone and is held for one append or for taking the whole queue, never while formatting, writing or
// showing; no other lock is taken under it. The first entry after a drain ended arms the daemon's wake, after
// logMtx is given back: one wake per batch of entries, however many arrive before the daemon has taken them all.
// The wake is a one-shot timer kGatherMs ahead, so the lines of every question in that time are taken in one wake
// and written in one go: a wake costs more here than the work of a question's lines, so at a desktop's rate the
// daemon wakes about once per draw of the window instead of once per question. A batch that reaches kWakeLines
// wakes it at once, so a flood is drained in bounded batches; logWaitWritten wakes it at once too.
#include "log/log.h"

#include "log/log_file.h"
#include "log/log_format.h"
#include "platform/base/kov_buf.h"
#include "platform/base/kov_str.h"
#include "platform/base/kov_sync.h"
#include "platform/base/kov_time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kMessageSize = 4096;  // message bytes with the NUL
constexpr int kLineSize = 5120;     // line bytes with the NUL
constexpr long kGatherMs = 100;     // how long the first line of a batch waits for those behind it
constexpr int kWakeLines = 2048;    // a batch this long is taken at once

// The queue and its guards. They are built in place on first use and never destroyed: threads that still log or
// wait while the process exits must not find them torn down under them.
struct Clog_queue
{
    // The daemon's wake: a one-shot timer it reads (blocking), armed by the batch's first entry; without one (no
    // descriptor left at start) the semaphore, released at once.
    int wakeFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    Ckov_semaphore deamonSig;
    Ckov_mutex logMtx;  // guards logLink, which of the two lists it is, and wakeGiven
    Ckov_buf_link lists[2];
    Ckov_buf_link* logLink = &lists[0];  // where producers append; the daemon drains the other one
    bool wakeGiven = false;              // the wake was armed and the drain answering it has not ended

    // Wakes the daemon after the gathering time, or (now) at once.
    void wake(bool now)
    {
        itimerspec at{};
        at.it_value.tv_nsec = now ? 1L : kGatherMs * 1000000L;
        if (wakeFd < 0 || timerfd_settime(wakeFd, 0, &at, nullptr) != 0) {
            deamonSig.release();
        }
    }
    // Blocks until a wake.
    void waitWake()
    {
        uint64_t lapses = 0;
        while (wakeFd >= 0) {
            if (read(wakeFd, &lapses, sizeof lapses) == static_cast<ssize_t>(sizeof lapses)) {
                return;
            }
            if (errno != EINTR) {
                break;
            }
        }
        deamonSig.acquire();
    }
};

Clog_queue& log_queue()
{
    alignas(Clog_queue) static unsigned char store[sizeof(Clog_queue)];
    static Clog_queue* queue = new (store) Clog_queue();
    return *queue;
}

// Built during static initialisation, before any thread of the program exists.
[[maybe_unused]] const Clog_queue& g_queueAtStart = log_queue();

std::atomic<Cvesk_log_view*> g_view{nullptr};

void log_queue_line(const char* line, int size)
{
    Clog_queue& q = log_queue();
    q.logMtx.Take();           // logLink
    bool wake = !q.wakeGiven;  // later entries ride on this wake: its drain takes them too
    q.wakeGiven = true;
    q.logLink->saveToBuf(line, size);
    const bool full = q.logLink->count() == kWakeLines;  // once per batch: the count only grows until it is taken
    q.logMtx.Give();
    if (wake || full) {
        q.wake(full);
    }
}

// Takes every queued entry at once, oldest first: the list is the daemon's until its next call. Null when none;
// then, on the drain's last look, the next entry must wake the daemon again.
Ckov_buf_link* log_take_all(bool lastLook)
{
    Clog_queue& q = log_queue();
    q.logMtx.Take();  // logLink, wakeGiven
    Ckov_buf_link* taken = q.logLink;
    bool none = taken->count() == 0;
    if (none) {
        q.wakeGiven = q.wakeGiven && !lastLook;
    } else {
        q.logLink = taken == &q.lists[0] ? &q.lists[1] : &q.lists[0];  // empty: the previous take was drained
    }
    q.logMtx.Give();
    return none ? nullptr : taken;
}

// Length of text[0, len) without a UTF-8 sequence that the cut at len broke off.
int log_utf8_whole(const char* text, int len)
{
    int start = len - 1;
    while (start > 0 && start > len - 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    if (start < 0) {
        return len;
    }
    unsigned char lead = static_cast<unsigned char>(text[start]);
    int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start + need > len ? start : len;
}

// Writes "<date time> | " at line and returns its length. The date-time text of the last whole second is kept
// per thread, so a flood of lines pays for the local-time conversion once a second and for the milliseconds only.
int log_put_head(char* line)
{
    struct Cwhen
    {
        int64_t second = INT64_MIN;
        char text[32] = {};
        int len = 0;
    };
    static thread_local Cwhen cache;
    Ckov_timestamp now = KovGetCurrTimestamp();
    int64_t second = now.wall_ns / 1000000000LL - (now.wall_ns % 1000000000LL < 0 ? 1 : 0);
    int ms = static_cast<int>((now.wall_ns - second * 1000000000LL) / 1000000LL);
    // Only the form "YYYY-MM-DD HH:MM:SS.mmm" is patched; any other form is made afresh each time.
    if (second != cache.second || cache.len != 23 || cache.text[19] != '.') {
        KovGetDateTimeStr(now, cache.text, sizeof cache.text);
        cache.len = KovStrNLen(cache.text, sizeof cache.text - 1);
        cache.second = second;
    } else {
        cache.text[20] = static_cast<char>('0' + ms / 100);
        cache.text[21] = static_cast<char>('0' + ms / 10 % 10);
        cache.text[22] = static_cast<char>('0' + ms % 10);
    }
    std::memcpy(line, cache.text, static_cast<size_t>(cache.len));
    line[cache.len] = ' ';  // the caller terminates the line behind its message
    line[cache.len + 1] = '|';
    line[cache.len + 2] = ' ';
    return cache.len + 3;
}

// "64 MiB", "3 KiB" or "1000 bytes": a cap as the user set it.
void log_size_text(int64_t bytes, char* out, size_t size)
{
    constexpr int64_t kKiB = 1024;
    constexpr int64_t kMiB = kKiB * kKiB;
    if (bytes % kMiB == 0) {
        std::snprintf(out, size, "%lld MiB", static_cast<long long>(bytes / kMiB));
    } else if (bytes % kKiB == 0) {
        std::snprintf(out, size, "%lld KiB", static_cast<long long>(bytes / kKiB));
    } else {
        std::snprintf(out, size, "%lld bytes", static_cast<long long>(bytes));
    }
}

// The lines of one drain gathered for one write; they are shown after they reached the file.
class Clog_batch
{
public:
    explicit Clog_batch(Cvesk_log_file& file) : m_file(file) {}
    ~Clog_batch() { flush(); }
    Clog_batch(const Clog_batch&) = delete;
    Clog_batch& operator=(const Clog_batch&) = delete;

    bool empty() const { return m_count == 0; }

    // Takes ownership of node, whose text is not blank. A line past the day's cap is shown, not written.
    void add(Ckov_buf_node* node)
    {
        int size = node->getBufSize();
        const int admit = m_file.admit(size + 2);
        if (m_count == kMaxNodes || m_len + size + 2 > kBytes || admit == LOG_ADMIT_CAPPED) {
            flush();
        }
        if (admit == LOG_ADMIT_CAPPED) {
            char cap[64] = {};
            log_size_text(logFileCap(), cap, sizeof cap);
            note("The log file has reached its cap of %s: further lines are dropped until the next day's file.", cap);
        }
        if (admit == LOG_ADMIT_WRITE && size + 2 > kBytes) {  // longer than the whole batch: written on its own
            m_file.write(node->getBuf(), size);
            m_file.write("\r\n", 2);
        } else if (admit == LOG_ADMIT_WRITE) {
            std::memcpy(m_bytes + m_len, node->getBuf(), static_cast<size_t>(size));
            m_bytes[m_len + size] = '\r';
            m_bytes[m_len + size + 1] = '\n';
            m_len += size + 2;
        }
        m_nodes[m_count++] = node;  // shown in any case
    }

    // Writes one line of the log file's own (not shown), after the lines before it.
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char message[256];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(message, sizeof message, format, ap);  // the notes are short: a cut would be harmless
        va_end(ap);
        char line[kLineSize];
        int len = log_put_head(line);
        len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%s\r\n", message);
        flush();
        m_file.write(line, len);
    }

    void flush()
    {
        if (m_len > 0) {
            m_file.write(m_bytes, m_len);  // a failure loses the lines for the file only
        }
        for (int i = 0; i < m_count; ++i) {
            displayLog(m_nodes[i]->getBuf());
            delete m_nodes[i];
        }
        m_len = 0;
        m_count = 0;
    }

private:
    static constexpr int kBytes = 64 * 1024;
    static constexpr int kMaxNodes = 512;
    Cvesk_log_file& m_file;
    char m_bytes[kBytes];
    int m_len = 0;
    Ckov_buf_node* m_nodes[kMaxNodes];
    int m_count = 0;
};

// One drain: the file named for the date now (opened, and so created, even when the queue holds nothing), then
// every entry queued until the queue is found empty, also those queued while this drain writes and shows; the
// next entry after that needs a wake again. Returns the number of entries taken.
int log_drain()
{
    Cvesk_log_file file;
    Clog_batch batch(file);
    const char* before = nullptr;
    if (uint64_t dropped = file.droppedBefore(&before)) {
        batch.note("%llu lines were dropped from the log file of %s after it reached its cap.",
                   static_cast<unsigned long long>(dropped), before);
    }
    int count = 0;
    for (;;) {
        Ckov_buf_link* taken = log_take_all(batch.empty());
        if (taken == nullptr) {
            if (batch.empty()) {
                return count;
            }
            batch.flush();  // showing may have queued more: look again
            continue;
        }
        while (Ckov_buf_node* node = taken->getBuf()) {  // no producer reaches this list now: no lock
            if (KovStrIsBlank(node->getBuf())) {
                delete node;  // blank entries leave no trace
                continue;
            }
            batch.add(node);
            ++count;
        }
    }
}

}  // namespace

void outputLog(const char* format, ...)
{
    char line[kLineSize];
    int head = log_put_head(line);

    // The message is formatted straight behind the head: cut to 4095 bytes, and the line to 5119.
    int room = kLineSize - head;
    if (room > kMessageSize) {
        room = kMessageSize;
    }
    int len = 0;
    if (format != nullptr && room > 1) {
        va_list ap;
        va_start(ap, format);
        len = log_format(line + head, room, format, ap);
        va_end(ap);
        if (len < 0) {
            len = 0;
        } else if (len > room - 1) {
            len = log_utf8_whole(line + head, room - 1);  // no broken character at the cut
        }
    }
    // A NUL written by the format (%c with 0) ends the entry, as it ends the text for every reader of it.
    if (const void* nul = std::memchr(line + head, 0, static_cast<size_t>(len))) {
        len = static_cast<int>(static_cast<const char*>(nul) - (line + head));
    }
    // One entry is one line of the file: a line end inside a message would forge a second entry.
    for (char* p = line + head; p < line + head + len; ++p) {
        if (*p == '\r' || *p == '\n') {
            *p = ' ';
        }
    }
    line[head + len] = 0;
    log_queue_line(line, head + len);
}

void saveLogToBuf(const char* line)
{
    if (line == nullptr) {
        return;
    }
    log_queue_line(line, KovStrNLen(line, 2147483647));
}

bool logWaitWritten(int timeoutMs)
{
    Clog_queue& q = log_queue();
    for (int waited = 0;; waited += 5) {
        q.logMtx.Take();  // wakeGiven stays set until the drain that took the last lines has ended
        const bool idle = !q.wakeGiven && q.logLink->count() == 0;
        q.logMtx.Give();
        if (idle) {
            return true;
        }
        if (waited == 0) {
            q.wake(true);  // the lines are not left to gather: someone waits for them
        }
        if (waited >= timeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void logWriteQueuedAtCrash()
{
    static char bytes[64 * 1024];
    Clog_queue& q = log_queue();
    const int fd = logFileFdAtCrash();
    if (fd < 0 || !q.logMtx.TryTake()) {
        return;
    }
    int len = 0;
    const auto flush = [&len, fd] {
        for (int done = 0; done < len;) {
            const ssize_t n = write(fd, bytes + done, static_cast<size_t>(len - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // the rest is lost: the process ends
            }
            done += static_cast<int>(n);
        }
        len = 0;
    };
    const auto put = [&len, &flush](const char* data, int size) {
        while (size > 0) {
            const int part = std::min(size, static_cast<int>(sizeof bytes) - len);
            std::memcpy(bytes + len, data, static_cast<size_t>(part));
            len += part;
            data += part;
            size -= part;
            if (len == static_cast<int>(sizeof bytes)) {
                flush();
            }
        }
    };
    for (const Ckov_buf_node* node = q.logLink->first(); node != nullptr; node = node->next()) {
        if (!KovStrIsBlank(node->getBuf())) {
            put(node->getBuf(), node->getBufSize());
            put("\r\n", 2);
        }
    }
    flush();
    q.logMtx.Give();
}

void setLogView(Cvesk_log_view* view)
{
    g_view.store(view, std::memory_order_release);
}

void displayLog(const char* line)
{
    Cvesk_log_view* view = g_view.load(std::memory_order_acquire);
    if (view != nullptr) {
        view->displayLogInfo(line);
    }
}

Cvesk_deamon::Cvesk_deamon(Ckov_obj* app) : Ckov_thread(app) {}

void Cvesk_deamon::checkLogs()
{
    log_drain();
}

void Cvesk_deamon::run()
{
    pthread_setname_np(pthread_self(), "logDaemon");
    Clog_queue& q = log_queue();
    for (;;) {
        q.waitWake();
        log_drain();
    }
}
