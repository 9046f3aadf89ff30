// Local host table: keyed writes in both databases, the reversed name, and the longest-suffix lookup with rotation.
#include "db/db_host.h"
#include "db/db_hosts_file.h"

#include "common/test_dbs.h"
#include "platform/dns/dns_types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace {

using Rows = std::vector<std::string>;

class HostTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(test_dbs_open(), 0);
        ASSERT_EQ(db_host_set("home.lan", "192.168.1.10", ""), 0);
        ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.20", ""), 0);
        ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.21", ""), 0);
    }
    void TearDown() override { test_dbs_close(); }

    // The address cache_host_query gives for name, or "8" when it finds nothing.
    static std::string lookup(const std::string& name)
    {
        char addr[44] = "untouched";
        int rc = cache_host_query(name.c_str(), addr);
        if (rc != 0) {
            EXPECT_STREQ(addr, "untouched");
            return std::to_string(rc);
        }
        return addr;
    }
};

TEST(ReverseHost, LowerCasesAndReverses)
{
    const std::tuple<const char*, const char*> cases[] = {
        {"NAS.Home.lan", "nal.emoh.san"},
        {"a", "a"},
        {"Ab", "ba"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        char buf[256] = {};
        strncpy(buf, in, 255);
        reverseHost(buf);
        EXPECT_STREQ(buf, out) << in;
    }
}

TEST_F(HostTable, AnswersOwnNameAndLongestCharacterSuffix)
{
    const std::set<std::string> nas = {"192.168.1.20", "192.168.1.21"};
    const std::tuple<const char*, const char*> cases[] = {
        {"home.lan", "192.168.1.10"},
        {"printer.home.lan", "192.168.1.10"},
        {"myhome.lan", "192.168.1.10"},  // a character suffix, not a label suffix
        {"HOME.Lan", "192.168.1.10"},
        {"lan", "8"},  // every entry is longer than the name
        {"home.lan.example", "8"},
        {"printer.office", "8"},
        {"", "8"},
        {"   ", "8"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(lookup(name), expected) << name;
    }
    for (const char* name : {"nas.home.lan", "NAS.Home.LAN", "tv.nas.home.lan"}) {
        EXPECT_EQ(nas.count(lookup(name)), 1u) << name;
    }
}

TEST_F(HostTable, LongestEntryWinsWhateverTheCounts)
{
    // Drive the counts of nas.home.lan far above home.lan's: the longer entry must still answer its names.
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(lookup("nas.home.lan"), "192.168.1.10");
    }
    EXPECT_NE(lookup("x.nas.home.lan"), "192.168.1.10");
    EXPECT_EQ(lookup("x.home.lan"), "192.168.1.10");
}

TEST_F(HostTable, AddressesOfOneNameTakeTurns)
{
    ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.22", ""), 0);
    for (int round = 0; round < 3; ++round) {
        std::set<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            seen.insert(lookup("nas.home.lan"));
        }
        EXPECT_EQ(seen, (std::set<std::string>{"192.168.1.20", "192.168.1.21", "192.168.1.22"})) << round;
    }
    // Names differing only in case share one reversed name and one rotation.
    ASSERT_EQ(db_host_set("NAS.home.lan", "192.168.1.23", ""), 0);
    std::map<std::string, int> counts;
    for (int i = 0; i < 7; ++i) {
        counts[lookup("nas.home.lan")]++;
    }
    // The new row starts at 0 and catches up with the others (3 each) first, then all take turns.
    EXPECT_EQ(counts, (std::map<std::string, int>{
                          {"192.168.1.20", 1}, {"192.168.1.21", 1}, {"192.168.1.22", 1}, {"192.168.1.23", 4}}));
    // A longer name that the entry answers as its suffix takes the same turns (all four rows now at 4).
    std::set<std::string> bySuffix;
    for (int i = 0; i < 4; ++i) {
        bySuffix.insert(lookup("tv.nas.home.lan"));
    }
    EXPECT_EQ(bySuffix, (std::set<std::string>{"192.168.1.20", "192.168.1.21", "192.168.1.22", "192.168.1.23"}));
}

TEST_F(HostTable, EachFamilyTakesItsOwnTurnsOnADualStackName)
{
    ASSERT_EQ(db_host_set("dual.home.lan", "192.168.1.70", ""), 0);
    ASSERT_EQ(db_host_set("dual.home.lan", "fd00::70", ""), 0);
    auto ask = [](const char* name, uint16_t type) {
        char addr[44] = {};
        EXPECT_EQ(cache_host_query(name, type, addr), 0) << name;
        return std::string(addr);
    };
    // Mixed questions must not steal turns from each other.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ask("dual.home.lan", DNS_TYPE_A), "192.168.1.70") << i;
        EXPECT_EQ(ask("www.dual.home.lan", DNS_TYPE_AAAA), "fd00::70") << i;
    }
    // Other types rotate over both families, as before.
    std::set<std::string> other;
    for (int i = 0; i < 2; ++i) {
        other.insert(ask("dual.home.lan", 15));
    }
    EXPECT_EQ(other, (std::set<std::string>{"192.168.1.70", "fd00::70"}));

    // Two addresses of one family take turns within it, whatever the other family's count.
    ASSERT_EQ(db_host_set("two.home.lan", "10.0.0.1", ""), 0);
    ASSERT_EQ(db_host_set("two.home.lan", "10.0.0.2", ""), 0);
    ASSERT_EQ(db_host_set("two.home.lan", "fd00::2", ""), 0);
    std::map<std::string, int> v4;
    for (int i = 0; i < 6; ++i) {
        v4[ask("two.home.lan", DNS_TYPE_A)]++;
    }
    EXPECT_EQ(v4, (std::map<std::string, int>{{"10.0.0.1", 3}, {"10.0.0.2", 3}}));
    EXPECT_EQ(ask("two.home.lan", DNS_TYPE_AAAA), "fd00::2");

    // No address of the family asked: the entry still answers, with what it has (the answer then holds none).
    EXPECT_EQ(lookup("nas.home.lan").substr(0, 11), "192.168.1.2");
    EXPECT_EQ(ask("nas.home.lan", DNS_TYPE_AAAA).substr(0, 11), "192.168.1.2");
}

TEST_F(HostTable, OneCharacterAndOverlongNames)
{
    ASSERT_EQ(db_host_set("x", "10.0.0.1", ""), 0);
    EXPECT_EQ(lookup("x"), "10.0.0.1");
    EXPECT_EQ(lookup("X"), "10.0.0.1");
    EXPECT_EQ(lookup("box"), "10.0.0.1");

    // A name longer than 255 characters counts by its first 255, for entries and queries alike.
    std::string first255 = std::string(251, 'a') + ".lan";
    ASSERT_EQ(first255.size(), 255u);
    ASSERT_EQ(db_host_set((first255 + ".tail").c_str(), "10.0.0.2", ""), 0);
    EXPECT_EQ(lookup(first255), "10.0.0.2");
    EXPECT_EQ(lookup(first255 + ".other-tail"), "10.0.0.2");
    EXPECT_EQ(lookup(std::string(251, 'a') + ".la"), "8");
}

TEST_F(HostTable, KeyedWritesKeepOneRowInBothDatabases)
{
    lookup("home.lan");  // count 1
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.10", "router"), 0);
    EXPECT_EQ(test_db_rows(cacheDB,
                           "select host, ipaddr, description, revhost, queryCnt from tbl_host where "
                           "ipaddr='192.168.1.10'",
                           5),
              (Rows{"home.lan|192.168.1.10|router|nal.emoh|1"}));
    EXPECT_EQ(test_db_rows(localDB, "select host, ipaddr, description from tbl_host where ipaddr='192.168.1.10'", 3),
              (Rows{"home.lan|192.168.1.10|router"}));

    EXPECT_EQ(db_host_set("", "1.2.3.4", ""), 4);
    EXPECT_EQ(db_host_set("a.lan", " ", ""), 4);
    EXPECT_EQ(db_host_del("", "1.2.3.4"), 6);
    EXPECT_EQ(db_host_del("none.lan", "1.2.3.4"), 0);  // nothing to delete is no failure

    ASSERT_EQ(db_host_del("home.lan", "192.168.1.10"), 0);
    EXPECT_EQ(lookup("printer.home.lan"), "8");
    EXPECT_EQ(test_db_rows(localDB, "select host from tbl_host order by ipaddr", 1),
              (Rows{"nas.home.lan", "nas.home.lan"}));
}

TEST_F(HostTable, RowWithoutReversedNameNeverAnswers)
{
    // The state between the insert of a new row and the setting of its reversed name, or after that setting
    // failed: an empty revhost would be a suffix of every name.
    ASSERT_EQ(ldb_host_set(cacheDB, "new.example", "10.9.9.9", ""), 0);
    EXPECT_EQ(lookup("unrelated.org"), "8");
    EXPECT_EQ(lookup("new.example"), "8");
    EXPECT_EQ(lookup("printer.home.lan"), "192.168.1.10");
    ASSERT_EQ(cdb_host_update_revhost("new.example", "10.9.9.9"), 0);
    EXPECT_EQ(lookup("new.example"), "10.9.9.9");
}

// A name no row can answer is told so without a statement (the database's steps do not move); every way of
// writing the in-memory table makes a new row answer at once, and a row deleted stops answering.
TEST_F(HostTable, NamesNoRowAnswersRunNoStatementWhoeverWritesTheTable)
{
    auto skipped = [](const std::string& name) {
        const int64_t before = cacheDB->workSteps();
        const std::string rc = lookup(name);
        return rc == "8" && cacheDB->workSteps() == before;
    };
    auto sql = [](const char* text) {
        Cdb_query q(cacheDB);
        return q.prepare(text) == 0 && q.step() == kDbDone;
    };
    const std::tuple<const char*, std::function<bool()>, const char*> writers[] = {
        {"the window's write", [] { return db_host_set("new.example", "10.9.0.1", "") == 0; }, "10.9.0.1"},
        {"the import's add", [] { return cdb_host_add("new.example", "10.9.0.1", "") == 0; }, "10.9.0.1"},
        {"a keyed write, then its reversed name",
         [] {
             return ldb_host_set(cacheDB, "New.Example", "10.9.0.1", "") == 0 &&
                    cdb_host_update_revhost("New.Example", "10.9.0.1") == 0;
         },
         "10.9.0.1"},
        {"a hosts file",
         [] {
             Chosts_import r;
             return db_host_import("10.9.0.1 new.example\n", &r) == 0;
         },
         "10.9.0.1"},
        {"the start-up copy from the file",
         [] {
             if (ldb_host_set(localDB, "new.example", "10.9.0.1", "") != 0) {
                 return false;
             }
             cache_host_load_all_data();
             return true;
         },
         "10.9.0.1"},
        {"plain SQL, an insert",
         [&] { return sql("insert into tbl_host (host, ipaddr, revhost) values ('x', '10.9.0.2', 'elpmaxe.wen')"); },
         "10.9.0.2"},
        {"plain SQL, a row's reversed name rewritten",
         [&] { return sql("update tbl_host set revhost='elpmaxe' where ipaddr='192.168.1.10'"); }, "192.168.1.10"},
    };
    for (const auto& [what, write, address] : writers) {
        ASSERT_EQ(test_dbs_open(), 0);
        ASSERT_EQ(db_host_set("home.lan", "192.168.1.10", ""), 0);
        EXPECT_TRUE(skipped("www.new.example")) << what;
        EXPECT_EQ(lookup("printer.home.lan"), "192.168.1.10") << what;
        ASSERT_TRUE(write()) << what;
        EXPECT_EQ(lookup("www.new.example"), address) << what;
    }

    ASSERT_EQ(test_dbs_open(), 0);
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.10", ""), 0);
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.11", ""), 0);
    ASSERT_EQ(db_host_del("home.lan", "192.168.1.10"), 0);
    EXPECT_EQ(lookup("printer.home.lan"), "192.168.1.11") << "one of its rows is left";
    ASSERT_EQ(db_host_del("home.lan", "192.168.1.11"), 0);
    EXPECT_TRUE(skipped("printer.home.lan"));
    ASSERT_TRUE(sql("insert into tbl_host (host, ipaddr, revhost) values ('home.lan', '192.168.1.12', 'nal.emoh')"));
    ASSERT_TRUE(sql("delete from tbl_host"));
    EXPECT_TRUE(skipped("printer.home.lan")) << "a delete of the whole table";
}

// A hit's count waits in memory a short while and reaches queryCnt with the others: at the write asked for, at
// the next lookup once the while is over, before the table's other functions, and when too many rows wait. Hits
// of a row that goes never reach the row that takes its rowid.
TEST_F(HostTable, HitCountsReachTheTable)
{
    auto counts = [] {
        return test_db_rows(cacheDB, "select host, sum(queryCnt) from tbl_host group by host order by host", 2);
    };
    for (int i = 0; i < 3; ++i) {
        lookup("printer.home.lan");
    }
    lookup("nas.home.lan");
    cache_host_write_hits();
    EXPECT_EQ(counts(), (Rows{"home.lan|3", "nas.home.lan|1"}));

    lookup("home.lan");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    lookup("nas.home.lan");  // writes the one before; its own waits
    EXPECT_EQ(counts(), (Rows{"home.lan|4", "nas.home.lan|1"}));
    std::string description;
    ASSERT_EQ(cache_host_find("nas.home.lan", "192.168.1.21", &description), 0);
    EXPECT_EQ(counts(), (Rows{"home.lan|4", "nas.home.lan|2"}));

    // A row deleted by plain SQL with hits waiting, and a new one under its rowid.
    lookup("home.lan");
    const Rows rowid = test_db_rows(cacheDB, "select rowid from tbl_host where ipaddr='192.168.1.10'", 1);
    ASSERT_EQ(rowid.size(), 1u);
    Cdb_query q(cacheDB);
    ASSERT_EQ(q.prepare("delete from tbl_host where ipaddr='192.168.1.10'"), 0);
    ASSERT_EQ(q.step(), kDbDone);
    ASSERT_EQ(q.prepare(("insert into tbl_host (rowid, host, ipaddr, revhost) values (" + rowid[0] +
                         ", 'home.lan', '192.168.1.19', 'nal.emoh')")
                            .c_str()),
              0);
    ASSERT_EQ(q.step(), kDbDone);
    q.release();
    cache_host_write_hits();
    EXPECT_EQ(counts(), (Rows{"home.lan|0", "nas.home.lan|2"}));

    // More rows waiting than are kept: the first ones are written.
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(db_host_set(("h" + std::to_string(i) + ".lan").c_str(), "10.0.0.1", ""), 0);
    }
    for (int i = 0; i < 70; ++i) {
        lookup("h" + std::to_string(i) + ".lan");
    }
    const Rows written =
        test_db_rows(cacheDB, "select count(*) from tbl_host where queryCnt=1 and ipaddr='10.0.0.1'", 1);
    EXPECT_EQ(written, (Rows{"64"}));
    cache_host_write_hits();
    EXPECT_EQ(test_db_rows(cacheDB, "select sum(queryCnt) from tbl_host where ipaddr='10.0.0.1'", 1), (Rows{"70"}));
}

TEST(HostLookup, BlankNameAndMissingDatabaseFindNothing)
{
    char addr[44] = "untouched";
    EXPECT_EQ(cache_host_query("home.lan", addr), 8);  // no database open
    EXPECT_STREQ(addr, "untouched");
}

// The work of a lookup, counted in the database's own steps, stays the same from a few rows to many: the index
// on revhost bounds it, for hits and misses alike.
TEST(HostLookup, WorkDoesNotGrowWithTheTable)
{
    auto work_at = [](int entries) {
        EXPECT_EQ(test_dbs_open(), 0);
        for (int i = 0; i < entries; ++i) {
            std::string host = "host" + std::to_string(i) + ".lan";
            EXPECT_EQ(db_host_set(host.c_str(), "10.1.1.1", ""), 0);
        }
        const char* names[] = {"host7.lan", "tv.host7.lan", "x.lan", "zzz.lan", "www.example.com", "lan"};
        char addr[44];
        int64_t before = cacheDB->workSteps();
        for (const char* name : names) {
            cache_host_query(name, addr);
        }
        int64_t work = cacheDB->workSteps() - before;
        test_dbs_close();
        return work;
    };
    int64_t small = work_at(10);
    int64_t large = work_at(5000);
    EXPECT_LT(large, small * 2) << "10 rows: " << small << " steps, 5000 rows: " << large;
}

}  // namespace
