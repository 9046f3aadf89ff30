// Helpers of the service tests that run the real service: the day's log file, a real DNS client, waiting.
#pragma once

#include "common/dns_test_msg.h"
#include "common/test_home.h"
#include "platform/base/kov_time.h"
#include "service/vesk_app.h"
#include "service/vesk_task.h"
#include "service/vesk_tls_pool.h"
#include "svc_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

// Nodes of the running service's DoT pool now busy.
inline int svc_busy_nodes()
{
    int idle = 0;
    int busy = 0;
    veskApp->getTask()->getDotRes()->getCounts(&idle, &busy);
    return busy;
}

// A TCP listener on addr port 853 that never accepts: the kernel completes each connect, and then nothing comes.
// Its descriptor, or -1.
inline int svc_open_black_hole(const char* addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(853);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1024) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// What one client heard: the rcode (-1 nothing), the one address, its TTL, after how long, and the bytes.
struct Csvc_heard
{
    int rcode = -1;
    std::string addr;
    uint32_t ttl = 0;
    int64_t ms = -1;
    std::vector<uint8_t> bytes;
};

// Sends the question (id, name, A) to port 53, plain or with an OPT when edns, and waits up to ms for its answer.
inline Csvc_heard svc_ask_and_wait(Csvc_udp_client& client, uint16_t id, const std::string& name, int ms,
                                   bool edns = false)
{
    Csvc_heard h;
    const auto t0 = std::chrono::steady_clock::now();
    auto since = [&t0] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    uint8_t q[512];
    const int n = edns ? test_edns_question(id, name.c_str(), 1, 1232, false, false, false, q, sizeof(q))
                       : test_plain_question(id, name.c_str(), 1, q, sizeof(q));
    if (n <= 0 || !client.send(53, std::vector<uint8_t>(q, q + n))) {
        return h;
    }
    for (;;) {
        const int left = ms - static_cast<int>(since());
        std::vector<uint8_t> got = left > 0 ? client.receive(left) : std::vector<uint8_t>{};
        if (got.empty()) {
            return h;
        }
        Csvc_answer a = svc_read_answer(got, id, name.c_str(), 1);
        if (a.ok) {
            h.rcode = a.rcode;
            h.addr = a.addr;
            h.ttl = a.ttl;
            h.ms = since();
            h.bytes = got;
            return h;
        }
    }
}
