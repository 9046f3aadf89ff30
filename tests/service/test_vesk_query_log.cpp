// The hand-over of answered questions' records: writers on several threads never wait for the reader, every record
// is either taken whole or counted as dropped, and nothing is written while the records are off.
#include "service/vesk_query_log.h"

#include "platform/dns/dns_wire_hdr.h"
#include "service/vesk_route.h"
#include "service/vesk_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

static void makeQuestion(int writer, int i, Cvesk_transport* t, Cdns_query* q)
{
    t->init();
    q->init();
    char client[32];
    std::snprintf(client, sizeof(client), "127.0.0.%d", writer + 1);
    t->peer.set(client, 5353);
    q->type = static_cast<uint16_t>(writer + 1);
    q->transId = static_cast<uint16_t>(i);
    std::snprintf(q->name, sizeof(q->name), "w%d-%d.example", writer, i);
}

TEST(QueryLog, WritersOnManyThreadsLoseNothingUncounted)
{
    int count = 0;
    uint64_t dropped = 0;
    veskQueryLogEnable(false);
    Cvesk_transport t;
    Cdns_query q;
    makeQuestion(0, 0, &t, &q);
    veskQueryNote(t, q, VESK_BY_LOCAL, 0, "192.0.2.1");  // off: not written
    veskQueryLogEnable(true);
    veskQueryTake(&count, &dropped);
    ASSERT_EQ(count, 0);

    constexpr int kWriters = 4;
    constexpr int kEach = 20000;
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &running] {
            Cvesk_transport tw;
            Cdns_query qw;
            for (int i = 0; i < kEach; ++i) {
                makeQuestion(w, i, &tw, &qw);
                veskQueryNote(tw, qw, VESK_BY_DOT, 0, "192.0.2.7", nullptr, 0, "127.0.0.1");
            }
            --running;
        });
    }
    uint64_t taken = 0;
    uint64_t lost = 0;
    bool whole = true;
    for (bool last = false; !last;) {
        last = running.load() == 0;  // one more take after the writers are done
        const Cvesk_query_rec* recs = veskQueryTake(&count, &dropped);
        taken += static_cast<uint64_t>(count);
        lost += dropped;
        for (int i = 0; i < count; ++i) {
            // Each record as its writer made it: the name, client and type of one question, never a mix.
            char expect[64];
            std::snprintf(expect, sizeof(expect), "w%d-%d.example", recs[i].type - 1, recs[i].id);
            char client[32];
            std::snprintf(client, sizeof(client), "127.0.0.%d", recs[i].type);
            whole = whole && std::strcmp(recs[i].name, expect) == 0 && std::strcmp(recs[i].client, client) == 0 &&
                    std::strcmp(recs[i].server, "127.0.0.1") == 0 && recs[i].hasAddr == 1;
        }
        std::this_thread::yield();
    }
    for (std::thread& th : writers) {
        th.join();
    }
    EXPECT_TRUE(whole);
    EXPECT_EQ(taken + lost, static_cast<uint64_t>(kWriters) * kEach);
    EXPECT_GT(taken, 0u);
}

TEST(QueryLog, AFullBufferDropsAndCountsAndARawAnswerGivesItsRcodeAndCount)
{
    veskQueryLogEnable(true);
    int count = 0;
    uint64_t dropped = 0;
    veskQueryTake(&count, &dropped);
    Cvesk_transport t;
    Cdns_query q;
    makeQuestion(1, 7, &t, &q);
    uint8_t raw[kDnsHdrSize] = {0x00, 0x07, 0x81, 0x83, 0, 1, 0, 2, 0, 0, 0, 0};  // NXDOMAIN, 2 answers
    Cvesk_route route;
    route.rule = true;
    std::snprintf(route.domain, sizeof(route.domain), "corp.example");
    for (int i = 0; i < VESK_QUERY_QUEUE + 10; ++i) {
        veskQueryNote(t, q, VESK_BY_RULE, 0, nullptr, raw, sizeof(raw), "10.8.0.1", &route);
    }
    const Cvesk_query_rec* recs = veskQueryTake(&count, &dropped);
    ASSERT_EQ(count, VESK_QUERY_QUEUE);
    EXPECT_EQ(dropped, 10u);
    EXPECT_EQ(recs[0].rcode, 3);
    EXPECT_EQ(recs[0].answers, 2);
    EXPECT_EQ(recs[0].hasAddr, 0);
    EXPECT_STREQ(recs[0].rule, "corp.example");
    veskQueryTake(&count, &dropped);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(dropped, 0u);
    veskQueryLogEnable(false);
}

// Writes n records named "<tag>-<i>" (id i) into the current buffer.
static void noteBatch(const char* tag, int n)
{
    Cvesk_transport t;
    Cdns_query q;
    makeQuestion(0, 0, &t, &q);
    for (int i = 0; i < n; ++i) {
        q.transId = static_cast<uint16_t>(i);
        std::snprintf(q.name, sizeof(q.name), "%s-%d.example", tag, i);
        veskQueryNote(t, q, VESK_BY_LOCAL, 0, "192.0.2.1");
    }
}

// How many of the taken records are not the batch noteBatch(tag, n) wrote.
static int wrongInTake(const char* tag, int n)
{
    int count = 0;
    uint64_t dropped = 0;
    const Cvesk_query_rec* recs = veskQueryTake(&count, &dropped);
    int wrong = count == n ? 0 : n;
    for (int i = 0; i < count && i < n; ++i) {
        char expect[64];
        std::snprintf(expect, sizeof(expect), "%s-%d.example", tag, i);
        wrong += recs[i].id == i && std::strcmp(recs[i].name, expect) == 0 && recs[i].hasAddr == 1 &&
                         std::strcmp(recs[i].addr, "192.0.2.1") == 0
                     ? 0
                     : 1;
    }
    return wrong;
}

TEST(QueryLog, ABurstsPagesGivenBackLeaveTheQuietTakeWholeAndTheNextBurstToo)
{
    veskQueryLogEnable(true);
    int count = 0;
    uint64_t dropped = 0;
    veskQueryTake(&count, &dropped);
    // Bursts fill both buffers; each quiet take after one gives back the pages past its own records, which the
    // reader must still find whole, and the next burst must find the given-back pages usable again.
    const std::pair<const char*, int> quiet[] = {{"q1", 1}, {"q64", 64}, {"q65", 65}, {"q300", 300}, {"q3", 3}};
    for (const auto& [tag, n] : quiet) {
        SCOPED_TRACE(tag);
        for (const char* burst : {"a", "b"}) {
            noteBatch(burst, VESK_QUERY_QUEUE);
            EXPECT_EQ(wrongInTake(burst, VESK_QUERY_QUEUE), 0);
        }
        for (int twice = 0; twice < 2; ++twice) {
            noteBatch(tag, n);
            EXPECT_EQ(wrongInTake(tag, n), 0);
        }
    }
    veskQueryLogEnable(false);
}
