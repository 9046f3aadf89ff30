// The local database component: return codes, named parameters, column reads, private memory databases, the
// file's safety settings, statement reuse and use of one handle from several threads.
#include "platform/sqlite/local_db.h"

#include "common/test_home.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class LocalDb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db.isOpen());
        Cdb_query q(&db);
        ASSERT_EQ(q.query("create table t (k int primary key, s char(64) default '', b blob default NULL)"), 0);
    }

    // Inserts (k, s) and returns step's result.
    int insert(int64_t k, const char* s)
    {
        Cdb_query q(&db);
        if (q.prepare("insert into t (k, s) values (:k, :s)") != 0) {
            return -1;
        }
        q.bindInt(":k", k);
        q.bindStr(":s", s);
        return q.step();
    }

    Clocal_db db{":memory:"};
};

TEST_F(LocalDb, StepGivesRowThenDoneAndFailuresAreNeitherRowNorDone)
{
    EXPECT_EQ(insert(1, "one"), 0);
    int dup = insert(1, "again");  // primary key taken
    EXPECT_NE(dup, 0);
    EXPECT_NE(dup, kDbRow);

    Cdb_query q(&db);
    ASSERT_EQ(q.prepare("select k, s from t"), 0);
    EXPECT_EQ(q.step(), kDbRow);
    EXPECT_EQ(q.getRowIntVal(0), 1);
    EXPECT_STREQ(q.getRow(1), "one");
    EXPECT_EQ(q.step(), 0);

    EXPECT_NE(q.prepare("select nothing from nowhere"), 0);
    EXPECT_NE(q.step(), kDbRow);  // no statement after a failed prepare
    EXPECT_NE(q.step(), 0);
}

TEST_F(LocalDb, NullOrUnopenedHandleRefusesEverything)
{
    Cdb_query none(nullptr);
    EXPECT_NE(none.prepare("select 1"), 0);
    EXPECT_NE(none.query("create table x (a int)"), 0);
    Clocal_db bad("/nonexistent-dir/sub/x.dat");
    EXPECT_FALSE(bad.isOpen());
    Cdb_query q(&bad);
    EXPECT_NE(q.prepare("select 1"), 0);
    EXPECT_STREQ(q.getRow(0), "");
    EXPECT_EQ(q.getRowIntVal(0), 0);
}

TEST_F(LocalDb, NameUsedTwiceIsOneParameter)
{
    ASSERT_EQ(insert(1, "abc"), 0);
    ASSERT_EQ(insert(2, "abd"), 0);
    Cdb_query q(&db);
    ASSERT_EQ(q.prepare("select k from t where s<=:v and s=substr(:v, 1, length(s))"), 0);
    EXPECT_EQ(q.bindStr(":v", "abcdef"), 0);
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_EQ(q.getRowIntVal(0), 1);
    EXPECT_EQ(q.step(), 0);
    EXPECT_NE(q.bindStr(":missing", "x"), 0);
}

TEST_F(LocalDb, ValuesAreBoundNeverSpliced)
{
    ASSERT_EQ(insert(1, "x'); drop table t; --"), 0);
    Cdb_query q(&db);
    ASSERT_EQ(q.prepare("select s from t where k=:k"), 0);
    q.bindInt(":k", 1);
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_STREQ(q.getRow(0), "x'); drop table t; --");
}

TEST_F(LocalDb, ColumnReads)
{
    Cdb_query q(&db);
    ASSERT_EQ(q.prepare("insert into t (k, s, b) values (:k, NULL, :b)"), 0);
    const unsigned char bytes[5] = {1, 0, 2, 0, 3};  // NULs inside a blob stay
    q.bindInt(":k", INT64_C(0x100000001));           // beyond 32 bits
    q.bindBlob(":b", bytes, sizeof(bytes));
    ASSERT_EQ(q.step(), 0);

    ASSERT_EQ(q.prepare("select k, s, b from t"), 0);
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_EQ(q.getRowIntVal(0), INT64_C(0x100000001));
    EXPECT_STREQ(q.getRow(1), "");  // NULL reads as empty text
    unsigned char out[8] = {};
    EXPECT_EQ(q.getRowBlob(2, out, sizeof(out)), 5);
    EXPECT_EQ(memcmp(out, bytes, 5), 0);
    unsigned char small[3] = {};
    EXPECT_EQ(q.getRowBlob(2, small, sizeof(small)), 3);  // cut to the buffer
    EXPECT_LE(q.getRowBlob(1, out, sizeof(out)), 0);      // NULL: nothing
    EXPECT_LE(q.getRowBlob(2, nullptr, 8), 0);
}

TEST_F(LocalDb, MemoryDatabasesArePrivateToTheirHandle)
{
    ASSERT_EQ(insert(1, "one"), 0);
    Clocal_db other(":memory:");
    Cdb_query q(&other);
    EXPECT_NE(q.prepare("select * from t"), 0);
}

TEST_F(LocalDb, ReusedStatementStartsFresh)
{
    ASSERT_EQ(insert(1, "one"), 0);
    ASSERT_EQ(insert(2, "two"), 0);
    const char* sql = "select s from t where k>=:k order by k";
    {
        Cdb_query q(&db);
        ASSERT_EQ(q.prepare(sql), 0);
        q.bindInt(":k", 1);
        ASSERT_EQ(q.step(), kDbRow);  // left in the middle of its rows
    }
    // A write on the same handle after a statement was abandoned mid-rows is committed and seen.
    ASSERT_EQ(insert(3, "three"), 0);
    Cdb_query q(&db);
    ASSERT_EQ(q.prepare(sql), 0);
    EXPECT_EQ(q.step(), 0);  // the binding of the earlier use is gone: NULL matches nothing
    ASSERT_EQ(q.prepare(sql), 0);
    q.bindInt(":k", 2);
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_STREQ(q.getRow(0), "two");
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_STREQ(q.getRow(0), "three");
    EXPECT_EQ(q.step(), 0);

    // A schema change under a kept statement is picked up.
    Cdb_query ddl(&db);
    ASSERT_EQ(ddl.query("alter table t add column extra int default 7"), 0);
    ASSERT_EQ(q.prepare(sql), 0);
    q.bindInt(":k", 3);
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_STREQ(q.getRow(0), "three");
    EXPECT_GT(db.workSteps(), 0);
}

// A fixed text given by its handle is reused the same way, per database handle: one handle's statement never runs
// on another's database, and a text that does not compile fails each time.
TEST_F(LocalDb, FixedTextsAreReusedPerHandle)
{
    static const Clocal_db_sql count("select count(*), max(s) from t where k>=:k");
    static const Clocal_db_sql broken("select nothing from nowhere");
    Clocal_db other(":memory:");
    ASSERT_EQ(Cdb_query(&other).query("create table t (k int primary key, s char(64) default '')"), 0);
    ASSERT_EQ(insert(1, "one"), 0);
    ASSERT_EQ(insert(2, "two"), 0);
    for (int round = 0; round < 3; ++round) {
        for (Clocal_db* handle : {&db, &other}) {
            Cdb_query q(handle);
            ASSERT_EQ(q.prepare(count), 0);
            ASSERT_EQ(q.step(), kDbRow);
            EXPECT_EQ(q.getRowIntVal(0), 0) << "the binding of the last use is gone";
            ASSERT_EQ(q.prepare(count), 0);
            q.bindInt(":k", 2);
            ASSERT_EQ(q.step(), kDbRow);
            EXPECT_EQ(q.getRowIntVal(0), handle == &db ? 1 : 0) << round;
            EXPECT_STREQ(q.getRow(1), handle == &db ? "two" : "");
            EXPECT_NE(q.prepare(broken), 0);
            EXPECT_NE(q.step(), kDbRow);
        }
    }
    EXPECT_NE(Cdb_query(nullptr).prepare(count), 0);
}

// A prepared query holds the handle until it is released: a second query on the same handle in the same thread
// still runs (the hold is recursive), and another thread's statement waits for the release.
TEST_F(LocalDb, PreparedQueryHoldsTheHandleForOtherThreadsOnly)
{
    ASSERT_EQ(insert(1, "one"), 0);
    Cdb_query reader(&db);
    ASSERT_EQ(reader.prepare("select s from t order by k"), 0);
    ASSERT_EQ(reader.step(), kDbRow);
    ASSERT_EQ(insert(2, "two"), 0);  // same thread, reader still mid-rows
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        started = true;
        insert(3, "three");
        done = true;
    });
    while (!started.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // ample for one insert that is not held off
    EXPECT_FALSE(done.load());
    EXPECT_STREQ(reader.getRow(0), "one");
    reader.release();
    other.join();
    EXPECT_TRUE(done.load());
    Cdb_query q(&db);
    ASSERT_EQ(q.prepare("select count(*) from t"), 0);
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_EQ(q.getRowIntVal(0), 3);
}

TEST_F(LocalDb, OneHandleFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRows = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRows; ++i) {
                int64_t k = t * 100000 + i;
                std::string s = "v" + std::to_string(k);
                if (insert(k, s.c_str()) != 0) {
                    wrong++;
                }
                Cdb_query q(&db);
                if (q.prepare("select s from t where k=:k") != 0) {
                    wrong++;
                    continue;
                }
                q.bindInt(":k", k);
                if (q.step() != kDbRow || s != q.getRow(0)) {
                    wrong++;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    Cdb_query q(&db);
    ASSERT_EQ(q.prepare("select count(*) from t"), 0);
    ASSERT_EQ(q.step(), kDbRow);
    EXPECT_EQ(q.getRowIntVal(0), kThreads * kRows);
}

// Reads one integer of a statement without parameters, -1 when it gives no row.
static int64_t intOf(Clocal_db* db, const char* sql)
{
    Cdb_query q(db);
    if (q.prepare(sql) != 0 || q.step() != kDbRow) {
        return -1;
    }
    return q.getRowIntVal(0);
}

TEST_F(LocalDb, FreedPagesGoBackWhileTheRowsLeftAndTheLifelongTransactionStay)
{
    const std::vector<unsigned char> blob(1000, 0x5a);
    for (int k = 0; k < 3000; ++k) {
        Cdb_query q(&db);
        ASSERT_EQ(q.prepare("insert into t (k, s, b) values (:k, 'row', :b)"), 0);
        q.bindInt(":k", k);
        q.bindBlob(":b", blob.data(), static_cast<int>(blob.size()));
        ASSERT_EQ(q.step(), kDbDone);
    }
    const int64_t pages = intOf(&db, "pragma page_count");
    EXPECT_EQ(db.releaseFreePages(8), 0);  // nothing deleted yet
    {
        Cdb_query q(&db);
        ASSERT_EQ(q.prepare("delete from t where k % 10 != 0"), 0);
        ASSERT_EQ(q.step(), kDbDone);
    }
    const int64_t freed = db.releaseFreePages(8);
    EXPECT_GT(freed, pages / 2);
    EXPECT_EQ(intOf(&db, "pragma freelist_count"), 8);
    EXPECT_EQ(intOf(&db, "pragma page_count"), pages - freed);
    EXPECT_EQ(db.releaseFreePages(8), 0);
    // The rows left are whole and the handle is still inside its one transaction.
    EXPECT_EQ(intOf(&db, "select count(*) from t where length(b) = 1000 and s = 'row' and k % 10 = 0"), 300);
    EXPECT_EQ(intOf(&db, "select sum(k) from t"), 300 * 2990 / 2);
    EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0);
    ASSERT_EQ(insert(5, "after"), 0);
    EXPECT_EQ(intOf(&db, "select count(*) from t"), 301);
}

// The row watch sees each change of the watched table's rows, whatever statement (or trigger) makes it, with the
// column before and after; other tables' rows pass unseen, an update said to leave the column is passed over
// but not what its triggers do, and a rollback is told as such.
TEST_F(LocalDb, RowWatchSeesEveryChangeOfItsTableOnly)
{
    std::vector<std::string> seen;
    auto note = [](void* ctx, Edb_row_change change, int64_t rowid, const char* before, const char* after,
                   int columns) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(
            std::string("IUDR").substr(change, 1) + std::to_string(rowid) + ":" + (before ? before : "-") + ">" +
            (after ? after : "-") + "/" + std::to_string(columns));
    };
    ASSERT_TRUE(db.watchRows("t", 1, note, &seen));
    EXPECT_TRUE(db.watches(note, &seen));
    EXPECT_FALSE(db.watches(note, nullptr));
    Cdb_query q(&db);
    ASSERT_EQ(q.query("create table other (k int primary key, s text)"), 0);
    ASSERT_EQ(q.query("create temp trigger copy after insert on other begin insert into t (k, s) values (new.k, "
                      "new.s); end"),
              0);
    ASSERT_EQ(insert(1, "one"), 0);
    ASSERT_NE(insert(1, "dup"), 0);  // refused before any row changes
    ASSERT_EQ(q.query("update t set s='uno' where k=1"), 0);
    ASSERT_EQ(q.query("update t set b=x'00' where k=1"), 0);  // another column: the same text both sides
    ASSERT_EQ(q.query("insert into other (k, s) values (2, 'two')"), 0);
    ASSERT_EQ(q.query("update t set s=NULL where k=2"), 0);
    static const Clocal_db_sql leaves("update t set b=x'01' where k=:k", true);
    ASSERT_EQ(q.prepare(leaves), 0);
    q.bindInt(":k", 1);
    ASSERT_EQ(q.step(), kDbDone);  // passed over
    ASSERT_EQ(q.query("create temp trigger rename after update of b on t begin update t set s='renamed' where "
                      "k=new.k; end"),
              0);
    ASSERT_EQ(q.prepare(leaves), 0);
    q.bindInt(":k", 1);
    ASSERT_EQ(q.step(), kDbDone);            // its own change passed over, its trigger's seen
    ASSERT_EQ(q.query("delete from t"), 0);  // every row, one by one
    EXPECT_EQ(seen, (std::vector<std::string>{"I1:->one/3", "U1:one>uno/3", "U1:uno>uno/3", "I2:->two/3", "U2:two>-/3",
                                              "U1:uno>renamed/3", "D1:renamed>-/3", "D2:->-/3"}));
    seen.clear();
    ASSERT_EQ(q.query("rollback"), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"R0:->-/0"}));
    q.query("begin");
    ASSERT_TRUE(db.watchRows("t", 1, nullptr, nullptr));
    EXPECT_FALSE(db.watches(note, &seen));
}

TEST(LocalDbFile, CreatedPrivateWithJournalAndFullSync)
{
    std::string home = test_make_home();
    ASSERT_FALSE(home.empty());
    std::string path = home + "/x.dat";
    {
        Clocal_db file(path.c_str());
        ASSERT_TRUE(file.isOpen());
        Cdb_query q(&file);
        ASSERT_EQ(q.query("create table t (a int)"), 0);
        ASSERT_EQ(q.prepare("pragma synchronous"), 0);
        ASSERT_EQ(q.step(), kDbRow);
        EXPECT_GE(q.getRowIntVal(0), 2);  // FULL (2) or stronger
        ASSERT_EQ(q.prepare("pragma journal_mode"), 0);
        ASSERT_EQ(q.step(), kDbRow);
        EXPECT_STREQ(q.getRow(0), "delete");
    }
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        Clocal_db again(path.c_str());  // reopened, the table is there
        Cdb_query q(&again);
        EXPECT_EQ(q.prepare("select a from t"), 0);
    }
}

TEST(LocalDbFile, KeepsItsFreePagesAndItsOwnTransactions)
{
    const std::string home = test_make_home();
    ASSERT_FALSE(home.empty());
    const std::string path = home + "/free.dat";
    Clocal_db file(path.c_str());
    ASSERT_TRUE(file.isOpen());
    Cdb_query q(&file);
    ASSERT_EQ(q.query("create table t (a int, b blob)"), 0);
    ASSERT_EQ(q.query("with recursive c(x) as (select 1 union all select x + 1 from c where x < 200) "
                      "insert into t select x, zeroblob(4000) from c"),
              0);
    ASSERT_EQ(q.query("delete from t"), 0);
    q.release();
    const int64_t free = intOf(&file, "pragma freelist_count");
    EXPECT_GT(free, 8);
    EXPECT_EQ(file.releaseFreePages(8), 0);
    EXPECT_EQ(intOf(&file, "pragma freelist_count"), free);
    EXPECT_NE(sqlite3_get_autocommit(file.handle()), 0);  // each statement its own transaction, as before
}

// The database file is never reached through a link, nor opened when it is someone else's.
TEST(LocalDbFile, ALinkOrAnotherUsersFileIsNotOpened)
{
    const std::string home = test_make_home();
    const std::string target = home + "/target.dat";
    {
        Clocal_db made(target.c_str());
        ASSERT_TRUE(made.isOpen());
    }
    const std::string link = home + "/local.dat";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Clocal_db viaLink(link.c_str());
    EXPECT_FALSE(viaLink.isOpen());
    if (geteuid() == 0) {  // only root can give a file away
        ASSERT_EQ(chown(target.c_str(), 54321, 0), 0);
        Clocal_db theirs(target.c_str());
        EXPECT_FALSE(theirs.isOpen());
    }
}

}  // namespace
