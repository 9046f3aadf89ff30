// Helpers shared by the log pipeline tests: a view that records what it is shown, a driven clock and file reading.
#pragma once

#include "log/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Records every line it is shown; the hook runs on the showing thread after a line is recorded.
class Ctest_log_view : public Cvesk_log_view
{
public:
    void displayLogInfo(const char* text) override
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mtx);  // m_lines, m_hook
            m_lines.emplace_back(text);
            hook = m_hook;
        }
        m_cv.notify_all();
        if (hook) {
            hook(text);
        }
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_lines;
    }
    void setHook(std::function<void(const std::string&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_hook = std::move(hook);
    }
    // Waits (at most 60 s, a bound on a hang, not a timing) until count lines were shown.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_lines.size() >= count; });
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::function<void(const std::string&)> m_hook;
};

// Epoch seconds of a local date and time.
inline int64_t test_local_epoch(int year, int month, int day, int hour, int minute, int second)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// Splits a file's content into its lines; *wellFormed is false unless every line, the last one included, ends
// with CR LF and no other CR or LF occurs.
inline std::vector<std::string> test_split_crlf(const std::string& content, bool* wellFormed)
{
    std::vector<std::string> lines;
    *wellFormed = true;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find("\r\n", pos);
        if (end == std::string::npos) {
            *wellFormed = false;
            lines.push_back(content.substr(pos));
            break;
        }
        std::string line = content.substr(pos, end - pos);
        if (line.find_first_of("\r\n") != std::string::npos) {
            *wellFormed = false;
        }
        lines.push_back(line);
        pos = end + 2;
    }
    return lines;
}

// The message part of a log line ("YYYY-MM-DD HH:MM:SS.mmm | <message>"), or "" when the line lacks that head.
inline std::string test_log_message(const std::string& line)
{
    const char* form = "dddd-dd-dd dd:dd:dd.ddd | ";
    if (line.size() < 26) {
        return std::string();
    }
    for (size_t i = 0; i < 26; ++i) {
        bool ok = form[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == form[i];
        if (!ok) {
            return std::string();
        }
    }
    return line.substr(26);
}
