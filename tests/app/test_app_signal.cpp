// The process signal handlers, each in a child process: notices that keep the program running, the exit on
// SIGTSTP, SIGPIPE ignored, and the crash report appended to the day's dump file.
#include "app/app_signal.h"
#include "log/log.h"

#include "platform/base/kov_time.h"
#include "tests/common/test_home.h"
#include "tests/log/log_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Cchild_result
{
    bool ended = false;  // false: it hung and was killed
    int status = 0;      // as waitpid gives it
    std::string err;     // what it wrote to standard error
};

// Runs body in a child whose HOME is home and whose standard error comes back here; waits at most 30 s.
// The body ends the child itself; returning from it ends the child with status 99.
Cchild_result run_child(const std::string& home, const std::function<void()>& body)
{
    Cchild_result result;
    int err[2];
    if (pipe(err) != 0) {
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        setenv("HOME", home.c_str(), 1);
        body();
        _exit(99);
    }
    close(err[1]);
    if (pid < 0) {
        close(err[0]);
        return result;
    }
    // The pipe ends when the child does; a child that hangs is killed at the bound.
    bool open = true;
    while (open) {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = read(err[0], buf, sizeof buf);
        if (n > 0) {
            result.err.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            open = false;
        }
    }
    close(err[0]);
    result.ended = !open;
    waitpid(pid, &result.status, 0);
    return result;
}

bool exited_with(const Cchild_result& r, int code)
{
    return r.ended && WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

class Signals : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_home = test_make_home();
        ASSERT_FALSE(m_home.empty());
    }
    // The dump files in the log directory.
    std::vector<std::string> dumpFiles() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir((m_home + "/.brellum/log").c_str());
        if (dir == nullptr) {
            return names;
        }
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.rfind("dump_", 0) == 0) {
                names.push_back(name);
            }
        }
        closedir(dir);
        return names;
    }
    std::string m_home;
};

TEST_F(Signals, NoticesKeepTheProgramRunning)
{
    for (int sig : {SIGINT, SIGHUP, SIGURG, SIGXCPU, SIGXFSZ}) {
        SCOPED_TRACE(sig);
        Cchild_result r = run_child(m_home, [sig] {
            app_install_signal_handlers();
            raise(sig);
            raise(sig);  // the handler stays installed
            poll(nullptr, 0, 1);
            _exit(42);
        });
        EXPECT_TRUE(exited_with(r, 42)) << r.status;
        std::string notice = "Received signal(" + std::to_string(sig) + ").\n";
        EXPECT_EQ(r.err, notice + notice);
    }
}

TEST_F(Signals, TerminalStopEndsTheProcessWithStatusZero)
{
    Cchild_result r = run_child(m_home, [] {
        app_install_signal_handlers();
        raise(SIGTSTP);
        poll(nullptr, 0, 1000);
        _exit(42);
    });
    EXPECT_TRUE(exited_with(r, 0)) << r.status;
    EXPECT_EQ(r.err, "Received signal(20) to exit.\n");
    EXPECT_TRUE(dumpFiles().empty());
}

TEST_F(Signals, WriteToAClosedPipeReturnsEpipe)
{
    Cchild_result r = run_child(m_home, [] {
        app_install_signal_handlers();
        int p[2];
        if (pipe(p) != 0) {
            _exit(2);
        }
        close(p[0]);
        ssize_t n = write(p[1], "x", 1);
        _exit(n < 0 && errno == EPIPE ? 0 : 1);
    });
    EXPECT_TRUE(exited_with(r, 0)) << r.status;
}

// One crash report: "Received signal(N)! " CR LF, "Backtrace information (K): " CR LF, then K frame lines, each
// ended with CR LF. Returns the bytes it spans in text from pos, 0 when it is not such a report.
size_t report_length(int sig, const std::string& text, size_t pos)
{
    std::string head = "Received signal(" + std::to_string(sig) + ")! \r\n";
    if (text.compare(pos, head.size(), head) != 0) {
        return 0;
    }
    size_t at = pos + head.size();
    int frames = 0;
    if (std::sscanf(text.c_str() + at, "Backtrace information (%d): \r\n", &frames) != 1 || frames < 1) {
        return 0;
    }
    std::string count = "Backtrace information (" + std::to_string(frames) + "): \r\n";
    if (text.compare(at, count.size(), count) != 0) {
        return 0;
    }
    at += count.size();
    for (int i = 0; i < frames; ++i) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos || end == at ||
            text.substr(at, end - at).find_first_of("\r\n") != std::string::npos) {
            return 0;
        }
        at = end + 2;
    }
    return at - pos;
}

TEST_F(Signals, FatalSignalsAppendAReportToTheDaysDumpFile)
{
    const int fatal[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGSEGV};  // the second SIGSEGV appends once more
    char before[16] = {};
    KovGetCurrDateStr(before, sizeof before);
    for (int sig : fatal) {
        SCOPED_TRACE(sig);
        Cchild_result r = run_child(m_home, [sig] {
            app_install_signal_handlers();
            raise(sig);
            _exit(42);
        });
        EXPECT_TRUE(exited_with(r, 0)) << r.status;
    }
    char after[16] = {};
    KovGetCurrDateStr(after, sizeof after);

    std::vector<std::string> files = dumpFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0] == std::string("dump_") + before + ".txt" || files[0] == std::string("dump_") + after + ".txt")
        << files[0];
    std::string text = test_read_file(m_home + "/.brellum/log/" + files[0]);
    size_t pos = 0;
    for (int sig : fatal) {
        SCOPED_TRACE(sig);
        size_t len = report_length(sig, text, pos);
        ASSERT_GT(len, 0u) << text.substr(pos);
        pos += len;
    }
    EXPECT_EQ(pos, text.size());  // the reports follow one another with nothing between or after
}

// The lines still waiting for the log daemon when the process ends from a handler are appended to the day's log
// file after those already written, in their order; blank ones leave no trace.
TEST_F(Signals, QueuedLogLinesReachTheLogFileAtTheEnd)
{
    for (int sig : {SIGSEGV, SIGTSTP, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string home = test_make_home();
        ASSERT_FALSE(home.empty());
        Cchild_result r = run_child(home, [sig] {
            app_install_signal_handlers();
            app_set_last_words(logWriteQueuedAtCrash);
            Cvesk_deamon daemon(nullptr);  // never started: one drain opens the day's file
            outputLog("written %d", 1);
            daemon.checkLogs();
            outputLog("queued %d", 2);
            saveLogToBuf("   ");
            outputLog("queued %d", 3);
            raise(sig);
            _exit(42);
        });
        if (sig == SIGTERM) {
            EXPECT_TRUE(r.ended && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << r.status;
        } else {
            EXPECT_TRUE(exited_with(r, 0)) << r.status;
        }
        char date[16] = {};
        KovGetCurrDateStr(date, sizeof date);
        bool wellFormed = false;
        std::vector<std::string> messages;
        for (const std::string& line :
             test_split_crlf(test_read_file(home + "/.brellum/log/vesk_log_" + date + ".txt"), &wellFormed)) {
            messages.push_back(test_log_message(line));
        }
        EXPECT_TRUE(wellFormed);
        EXPECT_EQ(messages, (std::vector<std::string>{"written 1", "queued 2", "queued 3"}));
    }
}

// Recurses until the stack runs out; the volatile depth keeps the compiler from seeing the end or folding it.
int overflow_stack(volatile int* depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(*depth);
    *depth = *depth + 1;
    if (*depth > 0) {
        return overflow_stack(depth) + frame[0];
    }
    return frame[0];
}

TEST_F(Signals, RealFaultsAreReported)
{
    const struct
    {
        const char* name;
        void (*fault)();
    } cases[] = {
        {"store into the first page",
         [] {
             volatile uintptr_t where = 8;  // hidden from the optimiser, which would otherwise warn of the store
             // NOLINTNEXTLINE(performance-no-int-to-ptr): the bad address is the point
             *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(where)) = 1;
         }},
        {"stack overflow",  // the report is written on the alternate stack
         [] {
             volatile int depth = 0;
             overflow_stack(&depth);
         }},
    };
    int reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cchild_result r = run_child(m_home, [&c] {
            app_install_signal_handlers();
            c.fault();
            _exit(42);
        });
        EXPECT_TRUE(exited_with(r, 0)) << r.status;
        ++reports;
        std::vector<std::string> files = dumpFiles();
        ASSERT_EQ(files.size(), 1u);
        std::string text = test_read_file(m_home + "/.brellum/log/" + files[0]);
        size_t pos = 0;
        for (int i = 0; i < reports; ++i) {
            size_t len = report_length(SIGSEGV, text, pos);
            ASSERT_GT(len, 0u) << text.substr(pos);
            pos += len;
        }
        EXPECT_EQ(pos, text.size());
    }
}

TEST_F(Signals, WithoutFrameTextTheReportSaysSo)
{
    Cchild_result r = run_child(m_home, [] {
        // No descriptor can be made while the handlers are installed, so there is nothing to turn frames into text.
        rlimit was{};
        getrlimit(RLIMIT_NOFILE, &was);
        int lowest = dup(STDIN_FILENO);
        close(lowest);
        rlimit none = was;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &none);
        app_install_signal_handlers();
        setrlimit(RLIMIT_NOFILE, &was);  // the report's file can be opened again
        raise(SIGSEGV);
        _exit(42);
    });
    EXPECT_TRUE(exited_with(r, 0)) << r.status;
    std::vector<std::string> files = dumpFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test_read_file(m_home + "/.brellum/log/" + files[0]),
              "Received signal(11)! \r\nNo backtrace symbols\r\n");
}

}  // namespace
