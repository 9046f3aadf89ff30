// Raw DoT answers: bytes kept whole up to 799, refused from 800, replaced by newer ones, 60 s on the clock.
#include "db/db_dot_forward.h"

#include "common/test_clock_dbs.h"
#include "platform/base/kov_time.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class ForwardCache : public CachesOnTestClock
{
protected:
    static std::vector<unsigned char> bytes(int n, unsigned char seed)
    {
        std::vector<unsigned char> v(n);
        for (int i = 0; i < n; ++i) {
            v[i] = static_cast<unsigned char>(seed + i * 7);  // NULs included
        }
        return v;
    }

    // The stored bytes, or empty with *rc set.
    static std::vector<unsigned char> get(const char* name, int type, int* rc)
    {
        unsigned char buf[800];
        int len = -1;
        *rc = cache_dot_forward_get(name, type, buf, &len);
        if (*rc != 0) {
            EXPECT_EQ(len, -1);
            return {};
        }
        return std::vector<unsigned char>(buf, buf + len);
    }
};

TEST_F(ForwardCache, Keeps799BytesWholeAndRefuses800)
{
    auto big = bytes(799, 3);
    ASSERT_EQ(cache_dot_forward_set("a.example", 1, big.data(), 799), 0);
    int rc = -1;
    EXPECT_EQ(get("a.example", 1, &rc), big);
    EXPECT_EQ(rc, 0);

    auto tooBig = bytes(800, 5);
    EXPECT_EQ(cache_dot_forward_set("b.example", 1, tooBig.data(), 800), 4);
    get("b.example", 1, &rc);
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(cache_dot_forward_set("b.example", 1, nullptr, 10), 4);
    EXPECT_EQ(cache_dot_forward_set("b.example", 1, tooBig.data(), 0), 4);
    EXPECT_EQ(cache_dot_forward_set("b.example", 1, tooBig.data(), -1), 4);
    EXPECT_EQ(cache_dot_forward_set("", 1, tooBig.data(), 10), 4);
    get(" ", 1, &rc);
    EXPECT_EQ(rc, 4);
}

TEST_F(ForwardCache, NewerStoreReplacesAndLivesSixtySeconds)
{
    auto first = bytes(100, 1);
    auto second = bytes(40, 9);
    ASSERT_EQ(cache_dot_forward_set("a.example", 1, first.data(), 100), 0);
    KovTestClockAdvanceMs(50000);
    ASSERT_EQ(cache_dot_forward_set("a.example", 1, second.data(), 40), 0);
    EXPECT_EQ(test_db_rows(cacheDB, "select count(*) from tbl_dot_forward", 1), (std::vector<std::string>{"1"}));
    KovTestClockAdvanceMs(20000);  // 70 s after the first store
    cache_dot_forward_clean();
    int rc = -1;
    EXPECT_EQ(get("a.example", 1, &rc), second);
    KovTestClockAdvanceMs(41000);  // 61 s after the second: lapsed, served until the clean-up
    EXPECT_EQ(get("a.example", 1, &rc), second);
    cache_dot_forward_clean();
    get("a.example", 1, &rc);
    EXPECT_EQ(rc, 8);
}

TEST_F(ForwardCache, ServfailAndRefusedLiveFiveSecondsOtherRcodesSixty)
{
    const std::pair<int, int64_t> cases[] = {
        {2, CACHE_DOT_FORWARD_FAIL_SECONDS},  // SERVFAIL
        {5, CACHE_DOT_FORWARD_FAIL_SECONDS},  // REFUSED
        {3, 60},                              // NXDOMAIN
        {0, 60},                              // NOERROR, e.g. NODATA
    };
    for (const auto& [rcode, lifetime] : cases) {
        SCOPED_TRACE(rcode);
        auto msg = bytes(40, 0);
        msg[2] = 0x81;
        msg[3] = static_cast<unsigned char>(0x80 | rcode);
        const std::string name = "rc" + std::to_string(rcode) + ".example";
        ASSERT_EQ(cache_dot_forward_set(name.c_str(), 1, msg.data(), 40), 0);
        int rc = -1;
        KovTestClockAdvanceMs(lifetime * 1000 - 1000);
        EXPECT_EQ(get(name.c_str(), 1, &rc), msg);
        KovTestClockAdvanceMs(1000);
        get(name.c_str(), 1, &rc);
        // A lapsed failure is a miss at once; the others are served until the clean-up.
        EXPECT_EQ(rc, lifetime == 60 ? 0 : 8);
        cache_dot_forward_clean();
        get(name.c_str(), 1, &rc);
        EXPECT_EQ(rc, 8);
    }
}

TEST_F(ForwardCache, TrimKeepsTheRowsThatLapseLast)
{
    std::vector<unsigned char> data = bytes(40, 3);
    for (int i = 0; i < 4; ++i) {
        std::string name = "n" + std::to_string(i) + ".example";
        ASSERT_EQ(cache_dot_forward_set(name.c_str(), 1, data.data(), 40), 0);
        KovTestClockAdvanceMs(1000);
    }
    EXPECT_EQ(cache_dot_forward_trim(3), 2);  // 4 rows, bound 3: down to 2
    int rc = -1;
    EXPECT_TRUE(get("n1.example", 1, &rc).empty());
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(get("n2.example", 1, &rc), data);
    EXPECT_EQ(get("n3.example", 1, &rc), data);
}

TEST_F(ForwardCache, TypesAreIndependentRowsAndEmptyDataIsAMiss)
{
    auto a = bytes(30, 1);
    auto aaaa = bytes(50, 2);
    ASSERT_EQ(cache_dot_forward_set("a.example", 1, a.data(), 30), 0);
    ASSERT_EQ(cache_dot_forward_set("a.example", 28, aaaa.data(), 50), 0);
    int rc = -1;
    EXPECT_EQ(get("a.example", 1, &rc), a);
    EXPECT_EQ(get("a.example", 28, &rc), aaaa);

    Cdb_query q(cacheDB);
    ASSERT_EQ(q.prepare("insert into tbl_dot_forward (host, rrtype) values ('empty.example', 1)"), 0);
    ASSERT_EQ(q.step(), 0);
    get("empty.example", 1, &rc);
    EXPECT_EQ(rc, 5);
}

}  // namespace
