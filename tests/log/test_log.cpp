// The log pipeline driven one drain at a time: line form and cut, blank entries, order across producers, the
// file per date across midnight, empty wakes, an unwritable log directory, and the cap on a day's file.
#include "log/log.h"

#include "db/db_param.h"
#include "log/log_file.h"
#include "platform/base/kov_time.h"
#include "tests/common/test_dbs.h"
#include "tests/common/test_home.h"
#include "tests/log/log_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class LogPipeline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_home = test_make_home();
        ASSERT_FALSE(m_home.empty());
        // A fixed noon, so the day's file is known and no midnight passes by chance.
        KovTestClockSetWall(test_local_epoch(2031, 5, 17, 12, 0, 0));
        setLogView(&m_view);
    }
    void TearDown() override
    {
        m_daemon.checkLogs();  // nothing left for the next test
        setLogView(nullptr);
        KovTestClockEnable(false);
    }
    std::string logFile(const char* date) const { return m_home + "/.brellum/log/vesk_log_" + date + ".txt"; }
    // The messages of the day's file; fails the test unless every line has the head and ends with CR LF.
    std::vector<std::string> fileMessages(const char* date = "2031-05-17") const
    {
        bool wellFormed = false;
        std::vector<std::string> lines = test_split_crlf(test_read_file(logFile(date)), &wellFormed);
        EXPECT_TRUE(wellFormed) << logFile(date);
        std::vector<std::string> messages;
        for (const std::string& line : lines) {
            EXPECT_NE(test_log_message(line), "") << line;
            messages.push_back(test_log_message(line));
        }
        return messages;
    }
    std::vector<std::string> viewMessages()
    {
        std::vector<std::string> messages;
        for (const std::string& line : m_view.lines()) {
            messages.push_back(test_log_message(line));
        }
        return messages;
    }

    std::string m_home;
    Ctest_log_view m_view;
    Cvesk_deamon m_daemon{nullptr};  // never started: the tests drain with checkLogs
};

TEST_F(LogPipeline, LineIsDateTimeBarMessageEndedWithCrLf)
{
    outputLog("query %s type %d", "nas.home.lan", 28);
    m_daemon.checkLogs();
    std::string content = test_read_file(logFile("2031-05-17"));
    EXPECT_EQ(content.rfind("2031-05-17 12:00:", 0), 0u) << content;
    EXPECT_EQ(test_log_message(content), "query nas.home.lan type 28\r\n");
    ASSERT_EQ(m_view.lines().size(), 1u);
    EXPECT_EQ(m_view.lines()[0] + "\r\n", content);  // the view gets the line without its end
}

// outputLog and printf write one message for one format and arguments, for the conversions the log writes
// itself and for those it leaves to the C library. A macro keeps each format a literal that the compiler checks.
#define LOG_AND_EXPECT(...)                                                                                            \
    do {                                                                                                               \
        char text[256];                                                                                                \
        std::snprintf(text, sizeof text, __VA_ARGS__);                                                                 \
        want.push_back(text);                                                                                          \
        outputLog(__VA_ARGS__);                                                                                        \
    } while (0)

TEST_F(LogPipeline, MessagesReadAsPrintfWritesThem)
{
    std::vector<std::string> want;
    LOG_AND_EXPECT("[%04x] '%s' query domain '%s'", 0x1a, "127.0.0.1", "www.example.org");
    LOG_AND_EXPECT("[%04x] local host: '%s'", 0xbeef, "::1");
    LOG_AND_EXPECT("port %u of %u", 53u, 4294967295u);
    LOG_AND_EXPECT("%d %i %d %d", INT_MIN, -7, 0, INT_MAX);
    LOG_AND_EXPECT("[%5d] [%05d] [%3d] [%012d]", -42, -42, 123456, 123);
    LOG_AND_EXPECT("%x %X %08x %2x", 0xbeefu, 0xbeefu, 0u, 0xfffu);
    LOG_AND_EXPECT("%c%c [%3c] [%5s] [%2s]", 'o', 'k', 'x', "ab", "abcd");
    LOG_AND_EXPECT("100%% %s%%", "done");
    LOG_AND_EXPECT("left to the library: [%-5d] %.2s %lld %zu", 7, "abc", -5LL, size_t{9});
    m_daemon.checkLogs();
    EXPECT_EQ(fileMessages(), want);
}
#undef LOG_AND_EXPECT

TEST_F(LogPipeline, DateTimeTextFollowsTheClockAcrossSecondsAndMinutes)
{
    // Each line's head must lie between the clock's text just before and just after it was logged.
    const int64_t steps[] = {0, 5, 990, 3, 1000, 58990, 20, 3600000, 1};
    std::vector<std::pair<std::string, std::string>> bounds;
    char text[32];
    for (int64_t ms : steps) {
        KovTestClockAdvanceMs(ms);
        std::string before = KovGetDateTimeStr(KovGetCurrTimestamp(), text, sizeof text);
        outputLog("step");
        std::string after = KovGetDateTimeStr(KovGetCurrTimestamp(), text, sizeof text);
        bounds.emplace_back(before, after);
    }
    m_daemon.checkLogs();
    bool wellFormed = false;
    std::vector<std::string> lines = test_split_crlf(test_read_file(logFile("2031-05-17")), &wellFormed);
    ASSERT_EQ(lines.size(), std::size(steps));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        std::string head = lines[i].substr(0, 23);
        EXPECT_LE(bounds[i].first, head);
        EXPECT_LE(head, bounds[i].second);
    }
}

TEST_F(LogPipeline, MessageIsCutTo4095BytesWithoutBreakingACharacter)
{
    const std::string e = "\xc3\xa9";  // é, two bytes
    const struct
    {
        std::string message;
        std::string expected;
    } cases[] = {
        {std::string(5000, 'x'), std::string(4095, 'x')},          // cut after the 4095th byte
        {std::string(4095, 'y'), std::string(4095, 'y')},          // exactly fits
        {std::string(4093, 'z') + e, std::string(4093, 'z') + e},  // ends at 4095 with a whole character
        {std::string(4094, 'w') + e, std::string(4094, 'w')},      // the cut would split it: left out
        {std::string(4092, 'v') + "\xe2\x82\xac", std::string(4092, 'v') + "\xe2\x82\xac"},  // €, 3 bytes, fits
        {std::string(4093, 'u') + "\xe2\x82\xac", std::string(4093, 'u')},                   // € broken at the cut
        {"two\r\nlines\nin one", "two  lines in one"},  // no entry can forge a second line
    };
    for (const auto& c : cases) {
        outputLog("%s", c.message.c_str());
    }
    outputLog("before%cafter", 0);  // a NUL from the format ends the entry
    m_daemon.checkLogs();
    std::vector<std::string> messages = fileMessages();
    ASSERT_EQ(messages.size(), std::size(cases) + 1);
    EXPECT_EQ(messages.back(), "before");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].size(), cases[i].expected.size());
        EXPECT_EQ(messages[i], cases[i].expected);
    }
}

TEST_F(LogPipeline, BlankEntriesAreDropped)
{
    saveLogToBuf("   ");
    outputLog("first");
    saveLogToBuf("");
    saveLogToBuf(" \t ");
    saveLogToBuf("2031-05-17 12:00:00.000 | queued directly");
    outputLog("last");
    m_daemon.checkLogs();
    const std::vector<std::string> expected = {"first", "queued directly", "last"};
    EXPECT_EQ(fileMessages(), expected);
    EXPECT_EQ(viewMessages(), expected);
}

TEST_F(LogPipeline, ProducersKeepTheirOrderAndNoLineIsLost)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t, &running] {
            for (int n = 0; n < kLines; ++n) {
                outputLog("producer %d line %d", t, n);
            }
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0) {  // drain while they write, as the daemon does
        m_daemon.checkLogs();
    }
    for (std::thread& p : producers) {
        p.join();
    }
    m_daemon.checkLogs();

    std::vector<std::string> messages = fileMessages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(viewMessages(), messages);  // the view sees the file's order
    int next[kThreads] = {};
    for (const std::string& m : messages) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(m.c_str(), "producer %d line %d", &t, &n), 2) << m;
        ASSERT_TRUE(t >= 0 && t < kThreads) << m;
        ASSERT_EQ(n, next[t]) << "producer " << t << " out of order";
        ++next[t];
    }
}

TEST_F(LogPipeline, DrainAcrossMidnightStaysInTheEarlierDatesFile)
{
    KovTestClockSetWall(test_local_epoch(2031, 5, 17, 23, 59, 59));
    KovTestClockAdvanceMs(900);  // 23:59:59.9
    outputLog("before midnight");
    // While the drain shows its first line the date changes and another line comes in: the same drain takes it.
    m_view.setHook([](const std::string& line) {
        if (test_log_message(line) == "before midnight") {
            KovTestClockAdvanceMs(200);
            outputLog("after midnight");
        }
    });
    m_daemon.checkLogs();
    m_view.setHook(nullptr);

    bool wellFormed = false;
    std::vector<std::string> lines = test_split_crlf(test_read_file(logFile("2031-05-17")), &wellFormed);
    EXPECT_TRUE(wellFormed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("2031-05-17 23:59:59.9", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], lines[1].substr(0, 26) + "after midnight");
    EXPECT_EQ(lines[1].rfind("2031-05-18 00:00:00.1", 0), 0u) << lines[1];
    struct stat st
    {
    };
    EXPECT_NE(stat(logFile("2031-05-18").c_str(), &st), 0);  // not opened by that drain

    outputLog("next day");
    m_daemon.checkLogs();
    EXPECT_EQ(fileMessages("2031-05-18"), std::vector<std::string>{"next day"});
    EXPECT_EQ(fileMessages("2031-05-17").size(), 2u);
}

TEST_F(LogPipeline, EmptyWakeCreatesTheDaysFileEmptyAndKeepsContent)
{
    struct stat st
    {
    };
    ASSERT_NE(stat(logFile("2031-05-17").c_str(), &st), 0);
    m_daemon.checkLogs();
    ASSERT_EQ(stat(logFile("2031-05-17").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the query log is private

    outputLog("kept");
    m_daemon.checkLogs();
    m_daemon.checkLogs();  // a later empty wake appends nothing and truncates nothing
    EXPECT_EQ(fileMessages(), std::vector<std::string>{"kept"});
}

TEST_F(LogPipeline, TheDaysFileTakenAwayBetweenDrainsIsMadeAgainForTheNextLines)
{
    // The file stays open from drain to drain: lines must never go on into a file no path names any more.
    const std::string dir = m_home + "/.brellum/log";
    const std::string file = logFile("2031-05-17");
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"removed", [&] { ASSERT_EQ(std::remove(file.c_str()), 0); }},
        {"renamed away", [&] { ASSERT_EQ(std::rename(file.c_str(), (dir + "/old.txt").c_str()), 0); }},
        {"replaced by another file",
         [&] {
             ASSERT_EQ(std::rename(file.c_str(), (dir + "/old.txt").c_str()), 0);
             std::ofstream(file) << "";
         }},
        {"folder removed",
         [&] {
             ASSERT_EQ(std::remove(file.c_str()), 0);
             std::remove((dir + "/old.txt").c_str());
             ASSERT_EQ(rmdir(dir.c_str()), 0);
         }},
    };
    for (const auto& [what, takeAway] : cases) {
        SCOPED_TRACE(what);
        outputLog("before");
        m_daemon.checkLogs();
        ASSERT_EQ(fileMessages(), std::vector<std::string>{"before"});
        takeAway();
        outputLog("after");
        m_daemon.checkLogs();
        EXPECT_EQ(fileMessages(), std::vector<std::string>{"after"});
        ASSERT_EQ(std::remove(file.c_str()), 0);  // the next case starts without a file
    }
}

TEST_F(LogPipeline, UnwritableLogDirectoryStillShowsEveryLine)
{
    // A file where the log directory should be: no log file can be made, whoever runs the test.
    ASSERT_EQ(mkdir((m_home + "/.brellum").c_str(), 0700), 0);
    std::ofstream(m_home + "/.brellum/log") << "not a directory";
    outputLog("one");
    outputLog("two");
    m_daemon.checkLogs();
    EXPECT_EQ(viewMessages(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(test_read_file(m_home + "/.brellum/log"), "not a directory");
}

TEST_F(LogPipeline, LinesGoToTheFileOnlyWithoutAView)
{
    setLogView(nullptr);
    outputLog("unseen");
    m_daemon.checkLogs();
    setLogView(&m_view);
    EXPECT_TRUE(m_view.lines().empty());
    EXPECT_EQ(fileMessages(), std::vector<std::string>{"unseen"});
}

}  // namespace

TEST_F(LogPipeline, DaysFileStopsAtTheCapAndTheNextDayTellsHowManyWereDropped)
{
    ASSERT_EQ(test_dbs_open(), 0);
    // The cap as the service reads it at start: from the parameter.
    ASSERT_EQ(db_param_set_int(PARAM_ID_LOG_FILE_CAP, 1000), 0);
    setLogFileCap(db_param_get_int(PARAM_ID_LOG_FILE_CAP));
    EXPECT_EQ(logFileCap(), 1000);
    const std::string pad(40, 'x');
    for (int i = 0; i < 40; ++i) {
        outputLog("line %02d %s", i, pad.c_str());  // 76 bytes with the head and CR LF: 13 fit in 1000
    }
    m_daemon.checkLogs();
    std::vector<std::string> messages = fileMessages();
    ASSERT_EQ(messages.size(), 14u);
    EXPECT_EQ(messages[12], "line 12 " + pad);
    EXPECT_EQ(messages[13],
              "The log file has reached its cap of 1000 bytes: further lines are dropped until the next day's file.");
    const std::string capped = test_read_file(logFile("2031-05-17"));
    EXPECT_LE(capped.size(), 1000u + 26 + messages[13].size() + 2);
    EXPECT_TRUE(m_view.waitFor(40));  // the window still gets every line

    for (int i = 40; i < 45; ++i) {
        outputLog("line %02d %s", i, pad.c_str());
    }
    m_daemon.checkLogs();
    EXPECT_EQ(test_read_file(logFile("2031-05-17")), capped);  // not one byte more that day

    KovTestClockSetWall(test_local_epoch(2031, 5, 18, 0, 0, 1));
    outputLog("a new day");
    m_daemon.checkLogs();
    EXPECT_EQ(fileMessages("2031-05-18"),
              std::vector<std::string>(
                  {"32 lines were dropped from the log file of 2031-05-17 after it reached its cap.", "a new day"}));
    // The default without the parameter.
    setLogFileCap(0);
    EXPECT_EQ(logFileCap(), kLogFileCapDefault);
    EXPECT_EQ(kLogFileCapDefault, 64 * 1024 * 1024);
    test_dbs_close();
}
