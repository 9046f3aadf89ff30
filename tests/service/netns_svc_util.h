// Helpers of the service tests that run the real service: the day's log file, a real DNS client, waiting.
#pragma once

#include "common/test_home.h"
#include "platform/base/kov_time.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The day's log file below home.
inline std::string svc_log_path(const std::string& home)
{
    char date[16] = {};
    KovGetCurrDateStr(date, sizeof(date));
    return home + "/.brellum/log/vesk_log_" + date + ".txt";
}

// Polls (real time, bounded) until cond holds. true when it did.
inline bool svc_wait_until(const std::function<bool()>& cond, int ms = 8000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until the day's log file holds text. true when it does.
inline bool svc_wait_log(const std::string& home, const std::string& text, int ms = 8000)
{
    return svc_wait_until([&] { return test_read_file(svc_log_path(home)).find(text) != std::string::npos; }, ms);
}

// One record of an answer as dig prints it with +noall +answer: name, TTL, type and data.
struct Csvc_dig_rr
{
    std::string name;
    unsigned ttl = 0;
    std::string type;
    std::string data;
};

// Asks 127.0.0.1:53 with dig (one try, 3 s). The answer section's records; empty when no answer came.
inline std::vector<Csvc_dig_rr> svc_dig(const std::string& name, const std::string& type)
{
    std::string cmd = "dig @127.0.0.1 -p 53 +tries=1 +time=3 +noall +answer '" + name + "' " + type + " 2>/dev/null";
    std::vector<Csvc_dig_rr> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char line[1024];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        char rname[512] = {};
        unsigned ttl = 0;
        char cls[16] = {};
        char rtype[16] = {};
        char data[512] = {};
        if (std::sscanf(line, "%511s %u %15s %15s %511[^\n]", rname, &ttl, cls, rtype, data) == 5) {
            out.push_back({rname, ttl, rtype, data});
        }
    }
    pclose(p);
    return out;
}
