// The log daemon thread: lines queued before it starts come at its first drain in order, and while it runs every
// line from several producers reaches the file and the view, each producer's in its order.
#include "log/log.h"

#include "platform/base/kov_time.h"
#include "tests/common/test_home.h"
#include "tests/log/log_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Never destroyed: the daemon thread runs until the process ends and may still be leaving the view then.
Ctest_log_view& g_view = *new Ctest_log_view;

std::vector<std::string> file_messages(const std::string& path)
{
    bool wellFormed = false;
    std::vector<std::string> messages;
    for (const std::string& line : test_split_crlf(test_read_file(path), &wellFormed)) {
        messages.push_back(test_log_message(line));
    }
    EXPECT_TRUE(wellFormed);
    return messages;
}

TEST(LogDaemon, QueuedBeforeStartThenFloodedWhileRunning)
{
    std::string home = test_make_home();
    ASSERT_FALSE(home.empty());
    KovTestClockSetWall(test_local_epoch(2031, 5, 17, 12, 0, 0));
    const std::string path = home + "/.brellum/log/vesk_log_2031-05-17.txt";
    setLogView(&g_view);

    constexpr int kEarly = 50;
    for (int n = 0; n < kEarly; ++n) {
        outputLog("early %d", n);
    }
    auto* daemon = new Cvesk_deamon(nullptr);  // lives as long as its thread, until the process ends
    ASSERT_EQ(daemon->start(), 0);
    ASSERT_TRUE(g_view.waitFor(kEarly));
    std::vector<std::string> messages = file_messages(path);
    ASSERT_EQ(messages.size(), static_cast<size_t>(kEarly));
    for (int n = 0; n < kEarly; ++n) {
        EXPECT_EQ(messages[n], "early " + std::to_string(n));
    }

    // Bursts from several threads while the daemon drains: no line may be left waiting for a wake.
    constexpr int kThreads = 4;
    constexpr int kLines = 2500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            for (int n = 0; n < kLines; ++n) {
                outputLog("producer %d line %d", t, n);
            }
        });
    }
    for (std::thread& p : producers) {
        p.join();
    }
    outputLog("last");
    const size_t total = kEarly + kThreads * kLines + 1;
    ASSERT_TRUE(g_view.waitFor(total)) << g_view.lines().size() << " of " << total;

    messages = file_messages(path);
    ASSERT_EQ(messages.size(), total);
    EXPECT_EQ(messages.back(), "last");
    std::vector<std::string> shown;
    for (const std::string& line : g_view.lines()) {
        shown.push_back(test_log_message(line));
    }
    EXPECT_EQ(shown, messages);
    int next[kThreads] = {};
    for (size_t i = kEarly; i + 1 < messages.size(); ++i) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(messages[i].c_str(), "producer %d line %d", &t, &n), 2) << messages[i];
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(n, next[t]) << "producer " << t << " out of order";
        ++next[t];
    }
}

}  // namespace
