// The in-memory database under the service's load: the main thread writes hosts and servers while other threads
// look names up and store and read cache rows, all on cacheDB at once.
#include "common/test_dbs.h"
#include "db/db.h"
#include "db/db_dot.h"
#include "db/db_dot_forward.h"
#include "db/db_dot_result.h"
#include "db/db_host.h"
#include "db/db_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kNewHosts = 400;

std::string newHost(int i)
{
    return "new" + std::to_string(i) + ".example";
}

std::string newAddr(int i)
{
    return "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

class Concurrent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(test_dbs_open(), 0);
        ASSERT_EQ(db_host_set("home.lan", "192.168.1.10", ""), 0);
        ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.20", ""), 0);
        ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.21", ""), 0);
        ASSERT_EQ(db_dot_set("10.0.0.1", ""), 0);
    }
    void TearDown() override { test_dbs_close(); }

    // Keeps the first few faults for the report.
    void fault(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mtx);  // guards seen
        if (seen.size() < 10) {
            seen.push_back(what);
        }
        faults++;
    }

    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::mutex mtx;
    std::vector<std::string> seen;
    std::atomic<int> lookups{0};
};

TEST_F(Concurrent, LookupsAndCacheStoresWhileTheTableGrows)
{
    std::vector<std::thread> threads;
    // Lookups, as the service thread makes them: every answer must be one the table held for that name.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([this, t] {
            for (int round = 0; round < 100000 && !done.load(); ++round) {
                char addr[44] = {};
                // Unrelated names, some sorting below every entry: never answered by a row still being added.
                for (const char* name : {"www.unrelated.org", "aaa", "0.a"}) {
                    if (cache_host_query(name, addr) != 8) {
                        fault(std::string(name) + " answered " + addr);
                    }
                }
                if (cache_host_query("printer.home.lan", addr) != 0 || std::string(addr) != "192.168.1.10") {
                    fault(std::string("printer.home.lan gave ") + addr);
                }
                if (cache_host_query("nas.home.lan", addr) != 0 ||
                    (std::string(addr) != "192.168.1.20" && std::string(addr) != "192.168.1.21")) {
                    fault(std::string("nas.home.lan gave ") + addr);
                }
                int k = (round * 7 + t) % kNewHosts;
                addr[0] = 0;
                int rc = cache_host_query(("x." + newHost(k)).c_str(), addr);
                if (rc == 0 ? std::string(addr) != newAddr(k) : rc != 8) {
                    fault(newHost(k) + " gave " + std::to_string(rc) + " " + addr);
                }
                lookups++;
            }
        });
    }
    // Cache stores and reads, as the DoT client threads and the service thread make them.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([this, t] {
            unsigned char raw[64];
            for (int i = 0; i < 64; ++i) {
                raw[i] = static_cast<unsigned char>(i + t);
            }
            for (int round = 0; round < 100000 && !done.load(); ++round) {
                std::string name = "q" + std::to_string(t) + "-" + std::to_string(round % 50) + ".example";
                cache_query_set(name.c_str(), 1);
                if (cache_query_has(name.c_str(), 1) != 1) {
                    fault("not pending: " + name);
                }
                cache_dot_result_set(name.c_str(), 1, 0, "192.0.2.7", 60);
                char addr[44] = {};
                int ttl = 0;
                int got = cache_dot_result_get(name.c_str(), 1, addr, &ttl);
                if (got != 0 || std::string(addr) != "192.0.2.7") {
                    fault("no result: " + name + " " + std::to_string(got));
                }
                if (cache_dot_forward_set(name.c_str(), 28, raw, sizeof(raw)) != 0) {
                    fault("raw not stored: " + name);
                }
                unsigned char back[800];
                int len = 0;
                got = cache_dot_forward_get(name.c_str(), 28, back, &len);
                if (got != 0 || len != 64 || back[0] != raw[0]) {
                    fault("raw not read: " + name + " " + std::to_string(got));
                }
                cache_query_del(name.c_str(), 1);
                char server[56] = {};
                if (cache_dot_get(server) == 0 && std::string(server) != "10.0.0.1" &&
                    std::string(server) != "10.0.0.2") {
                    fault(std::string("server ") + server);
                }
                if (round % 10 == 0) {
                    cache_query_clean();
                    cache_dot_result_clean();
                    cache_dot_forward_clean();
                }
            }
        });
    }
    // The main thread's edits, once the lookups are going (on a loaded machine the threads may start late, and the
    // edits would be over before the first lookup).
    for (int i = 0; i < 5000 && lookups.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < kNewHosts; ++i) {
        ASSERT_EQ(db_host_set(newHost(i).c_str(), newAddr(i).c_str(), "added"), 0);
        if (i % 20 == 0) {
            ASSERT_EQ(i % 40 == 0 ? db_dot_set("10.0.0.2", "") : db_dot_del("10.0.0.2"), 0);
        }
    }
    done = true;
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(faults.load(), 0) << ::testing::PrintToString(seen);
    EXPECT_GT(lookups.load(), 0);
    char addr[44] = {};
    for (int i = 0; i < kNewHosts; ++i) {
        ASSERT_EQ(cache_host_query(newHost(i).c_str(), addr), 0);
        ASSERT_EQ(std::string(addr), newAddr(i));
    }
}

}  // namespace
