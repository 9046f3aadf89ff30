// Process signal dispositions and the crash report.
//
// The handlers use async-signal-safe calls only: a crash can strike inside malloc, stdio or the time-zone code,
// and a handler that took their locks would hang instead of ending the process. Everything that needs those is
// prepared when the handlers are installed: the log directory's path, a table of local dates, the unwinder and a
// pipe that turns the frames into text.
#include "app/app_signal.h"

#include "app/comm.h"
#include "platform/base/kov_str.h"
#include "platform/base/kov_sys.h"
#include "platform/base/kov_time.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxFrames = 100;
constexpr int kDays = 800;  // local dates known exactly from the installation on; later ones are reckoned

char g_appDir[Ckov_tmp_str::Capacity];  // ~/.brellum/
char g_logDir[Ckov_tmp_str::Capacity];  // ~/.brellum/log/
int64_t g_dayStart[kDays + 1];          // local midnight of the day of installation + i, seconds since the epoch
int32_t g_dayYmd[kDays];                // that day as year * 10000 + month * 100 + day
long g_gmtOffset = 0;                   // seconds east of UTC at installation, for dates past the table
int g_symPipe[2] = {-1, -1};            // backtrace_symbols_fd writes, app_dump reads back

char g_report[64 * 1024];   // the report of one crash
char g_symbols[64 * 1024];  // the frames' text as the pipe gives it
char g_dumpPath[Ckov_tmp_str::Capacity + 32];
char g_altStack[64 * 1024];  // the installing thread's handlers run here, so a stack overflow still gets a report
std::atomic<bool> g_dumping{false};
std::atomic<void (*)()> g_lastWords{nullptr};

void sig_last_words()
{
    if (void (*lastWords)() = g_lastWords.load()) {
        lastWords();
    }
}

// Bounded text in caller storage, with nothing but plain loops: usable in a signal handler.
class Csig_text
{
public:
    Csig_text(char* buf, int size) : m_buf(buf), m_size(size) { m_buf[0] = 0; }

    void put(const char* text, int len)
    {
        for (int i = 0; i < len && m_len < m_size - 1; ++i) {
            m_buf[m_len++] = text[i];
        }
        m_buf[m_len] = 0;
    }
    void put(const char* text)
    {
        int len = 0;
        while (text[len] != 0) {
            ++len;
        }
        put(text, len);
    }
    // Decimal, at least width digits.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): width is always a literal digit count
    void putInt(long value, int width = 1)
    {
        char digits[24];
        int n = 0;
        unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 22);
        while (n < width && n < 22) {
            digits[n++] = '0';
        }
        if (value < 0) {
            digits[n++] = '-';
        }
        while (n > 0) {
            char c = digits[--n];
            put(&c, 1);
        }
    }
    const char* c_str() const { return m_buf; }
    int len() const { return m_len; }
    int room() const { return m_size - 1 - m_len; }

private:
    char* m_buf;
    int m_size;
    int m_len = 0;
};

void sig_write_all(int fd, const char* data, int len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        len -= static_cast<int>(n);
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), as year * 10000 + month * 100 + day.
int32_t sig_civil_from_days(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return static_cast<int32_t>(y * 10000 + m * 100 + d);
}

// The local date now, as KovGetCurrDateStr gives it, without the time-zone code.
void sig_put_date(Csig_text& out)
{
    int64_t wall = KovGetCurrTimestamp().wall_ns;  // clock_gettime and atomic loads only
    int64_t now = wall / 1000000000LL - (wall % 1000000000LL < 0 ? 1 : 0);
    int32_t ymd = 0;
    if (now >= g_dayStart[0] && now < g_dayStart[kDays]) {
        int lo = 0;
        int hi = kDays - 1;
        while (lo < hi) {  // the last day starting at or before now
            int mid = (lo + hi + 1) / 2;
            if (g_dayStart[mid] <= now) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        ymd = g_dayYmd[lo];
    } else {
        int64_t local = now + g_gmtOffset;
        ymd = sig_civil_from_days(local / 86400 - (local % 86400 < 0 ? 1 : 0));
    }
    out.putInt(ymd / 10000, 4);
    out.put("-");
    out.putInt(ymd / 100 % 100, 2);
    out.put("-");
    out.putInt(ymd % 100, 2);
}

void sig_note(int sig, const char* tail)
{
    char buf[64];
    Csig_text text(buf, sizeof buf);
    text.put("Received signal(");
    text.putInt(sig);
    text.put(tail);
    sig_write_all(STDERR_FILENO, text.c_str(), text.len());  // the diagnostic print's channel
}

// Noted on the diagnostic print; the program keeps running.
void app_signal_notify(int sig)
{
    int saved = errno;
    sig_note(sig, ").\n");
    errno = saved;
}

// Noted, then the process ends with status 0. _exit, not exit: the exit handlers would tear down objects that
// the service threads are still using, and stdio may be locked by the code the signal interrupted.
void app_signal_process(int sig)
{
    sig_note(sig, ") to exit.\n");
    sig_last_words();
    _exit(0);
}

// A stop asked of the program (a session's end, a service manager): what the last words keep is kept, then the
// signal ends the process as it would have, so whoever sent it sees the same end.
void app_signal_terminate(int sig)
{
    sig_last_words();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Appends the frames' text to out, each line ended with CR LF; the number of frames, 0 when no text came.
int sig_put_frames(Csig_text& out)
{
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    if (count <= 0 || g_symPipe[0] < 0) {
        return 0;
    }
    while (read(g_symPipe[0], g_symbols, sizeof g_symbols) > 0) {  // left over from nothing, but be sure
    }
    backtrace_symbols_fd(frames, count, g_symPipe[1]);
    int got = 0;
    for (;;) {
        ssize_t n = read(g_symPipe[0], g_symbols + got, sizeof g_symbols - static_cast<size_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<int>(n);
        if (got == static_cast<int>(sizeof g_symbols)) {
            break;
        }
    }
    if (got == 0) {
        return 0;
    }
    out.put("Backtrace information (");
    out.putInt(count);
    out.put("): \r\n");
    int start = 0;
    for (int i = 0; i <= got; ++i) {
        if (i == got || g_symbols[i] == '\n') {
            if (i > start) {
                out.put(g_symbols + start, i - start);
                out.put("\r\n");
            }
            start = i + 1;
        }
    }
    return count;
}

// Appends a crash report to the day's dump file and ends the process with status 0.
void app_dump(int sig)
{
    if (g_dumping.exchange(true)) {
        for (;;) {  // another thread is writing its report and will end the process
            pause();
        }
    }
    Csig_text out(g_report, sizeof g_report);
    out.put("Received signal(");
    out.putInt(sig);
    out.put(")! \r\n");
    if (sig_put_frames(out) == 0) {
        out.put("No backtrace symbols\r\n");
    }

    if (g_logDir[0] == '/') {
        mkdir(g_appDir, 0700);  // the directories as getLogDir makes them; EEXIST is the usual answer
        mkdir(g_logDir, 0700);
        Csig_text path(g_dumpPath, sizeof g_dumpPath);
        path.put(g_logDir);
        path.put("dump_");
        sig_put_date(path);
        path.put(".txt");
        // Never through a link, nor into a file of someone else's.
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd >= 0 && KovFileIsOwn(fd) == 0) {  // a report that cannot be written is given up
            sig_write_all(fd, out.c_str(), out.len());
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    sig_last_words();
    _exit(0);
}

void sig_prepare_dates()
{
    tzset();
    time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    g_gmtOffset = today.tm_gmtoff;
    for (int i = 0; i <= kDays; ++i) {
        tm day{};
        day.tm_year = today.tm_year;
        day.tm_mon = today.tm_mon;
        day.tm_mday = today.tm_mday + i;
        day.tm_isdst = -1;
        g_dayStart[i] = static_cast<int64_t>(mktime(&day));
        if (i < kDays) {
            g_dayYmd[i] = (day.tm_year + 1900) * 10000 + (day.tm_mon + 1) * 100 + day.tm_mday;
        }
    }
}

void sig_prepare()
{
    Ckov_tmp_str dir;
    if (KovGetAppDataPath(dir) == 0) {  // without a home there is no report: never one in another place
        dir.appendStr(kCommAppDirName);
        KovCopyStr(g_appDir, dir.c_str(), static_cast<int>(sizeof g_appDir) - 1);
        dir.appendStr(kCommLogDirName);
        KovCopyStr(g_logDir, dir.c_str(), static_cast<int>(sizeof g_logDir) - 1);
    } else {
        g_appDir[0] = 0;
        g_logDir[0] = 0;
    }
    sig_prepare_dates();

    void* warm[2];
    backtrace(warm, 2);  // the first call loads the unwinder, which allocates
    if (g_symPipe[0] < 0 && pipe2(g_symPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_symPipe[0] = g_symPipe[1] = -1;
    }

    stack_t alt{};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof g_altStack;
    sigaltstack(&alt, nullptr);
}

void sig_install_fatal(int sig)
{
    struct sigaction act
    {
    };
    act.sa_handler = app_dump;
    act.sa_flags = SA_RESTART | SA_ONSTACK;  // as signal() installs it, on the alternate stack where there is one
    sigemptyset(&act.sa_mask);
    for (int other : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) {
        sigaddset(&act.sa_mask, other);
    }
    sigaction(sig, &act, nullptr);
}

}  // namespace

void app_install_signal_handlers()
{
    sig_prepare();
    signal(SIGSYS, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, app_signal_notify);
    signal(SIGURG, app_signal_notify);
    signal(SIGXCPU, app_signal_notify);
    signal(SIGXFSZ, app_signal_notify);
    signal(SIGINT, app_signal_notify);
    signal(SIGTSTP, app_signal_process);
    signal(SIGTERM, app_signal_terminate);
    sig_install_fatal(SIGSEGV);
    sig_install_fatal(SIGBUS);
    sig_install_fatal(SIGABRT);
    sig_install_fatal(SIGFPE);
}

void app_set_last_words(void (*lastWords)())
{
    g_lastWords.store(lastWords);
}
