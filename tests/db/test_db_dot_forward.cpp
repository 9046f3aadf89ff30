// Raw DoT answers: bytes kept whole up to 799, refused from 800, replaced by newer ones, fresh 60 s on the clock,
// then kept to stand in as stale answers (never a failure answer), and due for refreshing when asked in their
// last tenth.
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
    // The bytes kept to stand in as a stale answer, or empty with *rc set.
    static std::vector<unsigned char> stale(const char* name, int type, int* rc)
    {
        unsigned char buf[800];
        int len = -1;
        int past = -1;
        *rc = cache_dot_forward_get_stale(name, type, buf, &len, &past);
        return *rc == 0 ? std::vector<unsigned char>(buf, buf + len) : std::vector<unsigned char>{};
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
    KovTestClockAdvanceMs(39000);  // 59 s after the second
    EXPECT_EQ(get("a.example", 1, &rc), second);
    KovTestClockAdvanceMs(1000);  // lapsed: never fresh again, kept to stand in
    get("a.example", 1, &rc);
    EXPECT_EQ(rc, 8);
    cache_dot_forward_clean();
    EXPECT_EQ(stale("a.example", 1, &rc), second);
    EXPECT_EQ(rc, 0);
    KovTestClockAdvanceMs(86400LL * 1000);
    cache_dot_forward_clean();
    stale("a.example", 1, &rc);
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(test_db_rows(cacheDB, "select count(*) from tbl_dot_forward", 1), (std::vector<std::string>{"0"}));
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
        EXPECT_EQ(rc, 8);
        cache_dot_forward_clean();
        // A failure never stands in for an answer, and goes at the first clean-up after it lapsed.
        EXPECT_EQ(stale(name.c_str(), 1, &rc).empty(), lifetime != 60);
        EXPECT_EQ(rc, lifetime == 60 ? 0 : 8);
        bool refresh = true;
        EXPECT_EQ(test_db_rows(cacheDB, ("select count(*) from tbl_dot_forward where host='" + name + "'").c_str(), 1),
                  (std::vector<std::string>{lifetime == 60 ? "1" : "0"}));
        // Nor is a failure ever refreshed: asked twice in its last second, it is not due.
        ASSERT_EQ(cache_dot_forward_set(name.c_str(), 1, msg.data(), 40), 0);
        KovTestClockAdvanceMs(lifetime * 1000 - 1000);
        unsigned char buf[800];
        int len = 0;
        ASSERT_EQ(cache_dot_forward_get(name.c_str(), 1, buf, &len, &refresh), 0);
        ASSERT_EQ(cache_dot_forward_get(name.c_str(), 1, buf, &len, &refresh), 0);
        EXPECT_EQ(refresh, lifetime == 60);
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

TEST_F(ForwardCache, ANameInAnotherCaseIsTheSameRow)
{
    auto first = bytes(30, 3);
    auto second = bytes(40, 4);
    ASSERT_EQ(cache_dot_forward_set("Evil.W.Test", 16, first.data(), 30), 0);
    int rc = -1;
    EXPECT_EQ(get("evil.w.test", 16, &rc), first);
    ASSERT_EQ(cache_dot_forward_set("EVIL.w.test", 16, second.data(), 40), 0);
    EXPECT_EQ(get("eViL.W.TeSt", 16, &rc), second);
}

}  // namespace
