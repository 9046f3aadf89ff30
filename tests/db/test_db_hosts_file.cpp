// Hosts files: what an import takes and skips, that a failing import changes neither database, and that an export
// reads back as the same table.
#include "db/db_hosts_file.h"

#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_host.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Rows = std::vector<std::string>;

const char* kRows = "select host, ipaddr, description from tbl_host order by host, ipaddr";

std::string fixture(const char* name)
{
    const char* dir = std::getenv("BRELLUM_TEST_DATA");
    return test_read_file(std::string(dir != nullptr ? dir : "tests/data") + "/" + name);
}

class HostsFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(test_dbs_open(), 0); }
    void TearDown() override { test_dbs_close(); }
};

// A file in the test's home holding text, by its path.
std::string write_file(const std::string& name, const std::string& text)
{
    static const std::string home = test_make_home();
    const std::string path = home + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// n hosts lines "10.x.y.z h<i>.import.lan", one entry each.
std::string many_hosts(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + " h" + std::to_string(i) + ".import.lan\n";
    }
    return text;
}

// Whether a thread other than the caller can take db's lock at this moment (it is released again at once).
bool free_for_others(Clocal_db* db)
{
    bool free = false;
    std::thread other([&] {
        sqlite3_mutex* m = sqlite3_db_mutex(db->handle());
        free = sqlite3_mutex_try(m) == SQLITE_OK;
        if (free) {
            sqlite3_mutex_leave(m);
        }
    });
    other.join();
    return free;
}

TEST_F(HostsFile, ImportTakesEachNameAndSaysWhatItSkipped)
{
    ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.21", "kept"), 0);
    const std::string text = fixture("hosts_import.txt");
    ASSERT_FALSE(text.empty()) << "no fixture: BRELLUM_TEST_DATA names tests/data";
    Chosts_import r;
    ASSERT_EQ(db_host_import(text, &r), 0);
    const Rows expected = {
        "Printer.Office|10.0.0.5|aliases differ only in case and final dot",
        "nas|192.168.1.20|the storage box",
        "nas.home.lan|192.168.1.20|the storage box",
        "nas.home.lan|192.168.1.21|kept",  // already there: left as it was
        "nas.home.lan|fd00::20|",
        "printer.office|10.0.0.5|aliases differ only in case and final dot",
        "xn--caf-dma.lan|10.0.0.7|",
    };
    EXPECT_EQ(test_db_rows(cacheDB, kRows, 3), expected);
    EXPECT_EQ(test_db_rows(localDB, kRows, 3), expected);
    EXPECT_EQ(r.added, 6);
    EXPECT_EQ(r.already, 2);  // one stored before, one named twice in the file
    EXPECT_EQ(r.skipped, 13);
    EXPECT_EQ(host_import_summary(r), "6 added, 2 already there, 13 skipped.\n"
                                      "Skipped 6: loopback address (lines 2, 3 and 4).\n"
                                      "Skipped 1: reserved address (line 5).\n"
                                      "Skipped 1: multicast address (line 6).\n"
                                      "Skipped 1: link-local address (line 12).\n"
                                      "Skipped 1: line without a name (line 13).\n"
                                      "Skipped 1: not an IP address (line 14).\n"
                                      "Skipped 1: not a usable name (line 15).\n"
                                      "Skipped 1: localhost name (line 16).");
    char addr[44] = {};
    ASSERT_EQ(cache_host_query("café.lan", addr), 8);  // the typed form is not what a question carries
    ASSERT_EQ(cache_host_query("xn--caf-dma.lan", addr), 0);
    EXPECT_STREQ(addr, "10.0.0.7");
}

// Every byte of a line is seen: a NUL or control character in a name, an address or the comment skips the
// line's entries (a tab is a blank, a final CR the end of a CR LF line), and an IPv4 address written as IPv6
// is skipped as its IPv4 form is.
TEST_F(HostsFile, ImportSkipsControlCharactersAndMappedLocalAddresses)
{
    using namespace std::string_literals;
    const std::string text = "10.9.9.8 \0\xc3\xa9.lan\n"s         // would be stored as ".lan"
                             "10.9.9.9 caf\xc3\xa9\0junk.lan\n"s  // would be stored as "xn--caf-dma.lan"
                             "10.9.9.10\0junk nul-addr.lan\n"s    // inet_pton would read 10.9.9.10
                             "10.9.9.11 bell.lan # ring\x07\n"
                             "10.9.9.12 esc.lan # \x1b[2J\n"
                             "10.9.9.13 v\x0bt.lan c1\xc2\x85.lan\n"
                             "10.9.9.14 latin1.lan # caf\xe9\n"
                             "10.9.9.15 crlf.lan\r\n"
                             "10.9.9.16 tab.lan #\tkept\tcomment\r\n"
                             "::ffff:127.0.0.1 a.lan\n"
                             "::FFFF:7f00:1 b.lan\n"
                             "::ffff:169.254.1.1 c.lan\n"
                             "::ffff:224.0.0.251 d.lan\n"
                             "::ffff:10.0.0.1 mapped.lan\n"s;
    Chosts_import r;
    ASSERT_EQ(db_host_import(text, &r), 0);
    const Rows expected = {
        "crlf.lan|10.9.9.15|",
        "mapped.lan|::ffff:10.0.0.1|",
        "tab.lan|10.9.9.16|kept comment",
    };
    EXPECT_EQ(test_db_rows(cacheDB, kRows, 3), expected);
    EXPECT_EQ(test_db_rows(localDB, kRows, 3), expected);
    EXPECT_EQ(host_import_summary(r), "3 added, 0 already there, 12 skipped.\n"
                                      "Skipped 8: control character or not UTF-8 (lines 1, 2, 3, 4, 5, 6 and 7).\n"
                                      "Skipped 2: loopback address (lines 10 and 11).\n"
                                      "Skipped 1: link-local address (line 12).\n"
                                      "Skipped 1: multicast address (line 13).");
}

// The summary names the first 20 skipped lines (across reasons) and says which comments were cut to make a
// description; the stored description is cut on a character boundary.
TEST_F(HostsFile, SummaryNamesTheFirstSkippedLinesAndTheCutComments)
{
    std::string text;
    for (int i = 0; i < 18; ++i) {
        text += "127.0.0.1 a" + std::to_string(i) + ".lan\n";  // lines 1 to 18
    }
    const std::string e = "\xc3\xa9";
    std::string long62;
    for (int i = 0; i < 31; ++i) {
        long62 += e;
    }
    text += "10.0.0.1 cut.lan other.lan # xy" + long62 + "\n";  // line 19: 63 bytes would end inside a letter
    text += "224.0.0.1 m1.lan m2.lan\n";                        // 20: two names, one line
    text += "169.254.0.1 l.lan\n";                              // 21
    text += "127.0.0.2 late.lan late2.lan\n";                   // 22: past the first 20, counted once
    Chosts_import r;
    ASSERT_EQ(db_host_import(text, &r), 0);
    EXPECT_EQ(host_import_summary(r),
              "2 added, 0 already there, 23 skipped.\n"
              "Skipped 20: loopback address (lines 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 "
              "and 1 more).\n"
              "Skipped 2: multicast address (line 20).\n"
              "Skipped 1: link-local address (line 21).\n"
              "Only the first 20 skipped lines are named.\n"
              "The comment was cut to 63 bytes to make the description (line 19).");
    std::string stored;
    ASSERT_EQ(cache_host_find("cut.lan", "10.0.0.1", &stored), 0);
    EXPECT_EQ(stored, "xy" + long62.substr(0, 60));  // 62 bytes: the 31st letter does not fit whole
}

TEST_F(HostsFile, FailureHalfWayLeavesBothDatabasesAsTheyWere)
{
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.1", "router"), 0);
    const std::string text = "10.0.0.1 a.lan\n10.0.0.2 b.lan\n10.0.0.3 boom.lan\n10.0.0.4 d.lan\n";
    const Rows before = {"home.lan|192.168.1.1|router"};
    // Each database in turn refuses the third entry.
    const std::pair<Clocal_db*, int> cases[] = {{localDB, 1}, {cacheDB, 6}};
    for (const auto& [db, rc] : cases) {
        SCOPED_TRACE(rc);
        Cdb_query q(db);
        ASSERT_EQ(q.query("create temp trigger refuse_boom before insert on tbl_host when new.host='boom.lan' "
                          "begin select raise(abort, 'refused'); end"),
                  0);
        q.release();
        Chosts_import r;
        EXPECT_EQ(db_host_import(text, &r), rc);
        EXPECT_EQ(test_db_rows(cacheDB, kRows, 3), before);
        EXPECT_EQ(test_db_rows(localDB, kRows, 3), before);
        char addr[44] = {};
        EXPECT_EQ(cache_host_query("a.lan", addr), 8);
        ASSERT_EQ(q.query("drop trigger refuse_boom"), 0);
    }
    // Afterwards both take the same import whole.
    Chosts_import r;
    ASSERT_EQ(db_host_import(text, &r), 0);
    EXPECT_EQ(r.added, 4);
    EXPECT_EQ(test_db_rows(localDB, kRows, 3).size(), 5u);
    EXPECT_EQ(test_db_rows(cacheDB, kRows, 3).size(), 5u);
}

TEST_F(HostsFile, ExportThenImportGivesTheSameTable)
{
    ASSERT_EQ(db_host_set("nas.home.lan", "192.168.1.20", "storage # box"), 0);
    ASSERT_EQ(db_host_set("nas.home.lan", "fd00::20", ""), 0);
    ASSERT_EQ(db_host_set("xn--caf-dma.lan", "10.0.0.7", "caf\xc3\xa9"), 0);
    const std::string text = cache_host_export();
    EXPECT_EQ(text.rfind("# ", 0), 0u);  // a header comment first
    EXPECT_NE(text.find("192.168.1.20\tnas.home.lan\t# storage # box\r\n"), std::string::npos) << text;
    const Rows stored = test_db_rows(cacheDB, kRows, 3);

    test_dbs_close();
    ASSERT_EQ(test_dbs_open(), 0);
    Chosts_import r;
    ASSERT_EQ(db_host_import(text, &r), 0);
    EXPECT_EQ(r.added, 3);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_EQ(test_db_rows(cacheDB, kRows, 3), stored);
    EXPECT_EQ(test_db_rows(localDB, kRows, 3), stored);
    // A second import of the same file adds nothing.
    ASSERT_EQ(db_host_import(text, &r), 0);
    EXPECT_EQ(r.added, 0);
    EXPECT_EQ(r.already, 3);
}

// A file past a bound is refused as a whole with what is wrong named, before anything is stored; one too large is
// refused from its size alone, without a byte of it being read.
TEST_F(HostsFile, FileBeyondItsBoundsIsRefusedBeforeAnythingIsStored)
{
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.1", "router"), 0);
    const Rows before = test_db_rows(cacheDB, kRows, 3);
    const std::string gig = write_file("sparse-1g", "");
    ASSERT_EQ(truncate(gig.c_str(), 1024LL * 1024 * 1024), 0);
    const std::string over = write_file("sparse-64m-and-1", "10.0.0.1 first.lan\n");
    ASSERT_EQ(truncate(over.c_str(), kHostsImportMaxBytes + 1), 0);
    const std::string lines = write_file("lines", "10.0.0.1 first.lan\n" + std::string(kHostsImportMaxLines, '\n'));
    const std::string fifo = write_file("fifo-dir", "") + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading must not wait for a writer
    const std::pair<std::string, const char*> cases[] = {
        {gig, "It is 1.0 GiB (1073741824 bytes): a hosts file to import may be at most 64.0 MiB (67108864 bytes)."},
        {over, "It is 64.0 MiB (67108865 bytes)"},
        {lines, "It has more than 1000000 lines"},
        {fifo, "It is not a regular file."},
        {write_file("dir-parent", "") + "-missing", "It cannot be read: No such file or directory."},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        Chosts_import_ctl ctl;
        Chosts_import r;
        std::string why;
        EXPECT_EQ(db_host_import_file(path, &r, &why, &ctl), 4);
        EXPECT_EQ(why.rfind(message, 0), 0u) << why;
        if (path == gig || path == over) {
            EXPECT_EQ(ctl.done.load(), 0);  // refused before reading
        }
        EXPECT_EQ(test_db_rows(cacheDB, kRows, 3), before);
        EXPECT_EQ(test_db_rows(localDB, kRows, 3), before);
    }
    // Exactly at the bound of lines is still a hosts file.
    Chosts_import r;
    std::string why;
    ASSERT_EQ(db_host_import_file(
                  write_file("lines-at-bound", "10.0.0.1 first.lan" + std::string(kHostsImportMaxLines - 1, '\n')), &r,
                  &why, nullptr),
              0)
        << why;
    EXPECT_EQ(r.added, 1);
}

// Cancel between batches takes back every row the import stored, in both databases, and leaves the rows that
// were there before (one of them also in the file) as they were. While the import runs, other threads get the
// in-memory database between batches and already find the rows of the batches stored, while the file stays
// held for the import alone.
TEST_F(HostsFile, CancelBetweenBatchesLeavesBothDatabasesAsTheyWere)
{
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.1", "router"), 0);
    ASSERT_EQ(db_host_set("h3.import.lan", "10.0.0.3", "mine"), 0);
    const Rows before = test_db_rows(cacheDB, kRows, 3);
    const int n = static_cast<int>(kHostsImportBatchRows) * 3 + 10;
    const std::string path = write_file("cancelled", many_hosts(n));
    Chosts_import_ctl ctl;
    std::vector<size_t> batches;
    bool between = true;
    ctl.afterBatch = [&](size_t stored) {
        batches.push_back(stored);
        between = between && free_for_others(cacheDB) && !free_for_others(localDB);
        char addr[44] = {};
        std::thread lookup(
            [&] { EXPECT_EQ(cache_host_query(("h" + std::to_string(stored - 1) + ".import.lan").c_str(), addr), 0); });
        lookup.join();
        if (batches.size() == 2) {
            ctl.cancel = true;
        }
    };
    Chosts_import r;
    std::string why;
    EXPECT_EQ(db_host_import_file(path, &r, &why, &ctl), kHostsImportCancelled) << why;
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_TRUE(between) << "a batch kept the in-memory database, or the file was let go";
    EXPECT_LE(batches[0], kHostsImportBatchRows);
    EXPECT_EQ(ctl.phase.load(), Chosts_import_ctl::PHASE_UNDO);
    EXPECT_EQ(test_db_rows(cacheDB, kRows, 3), before);
    EXPECT_EQ(test_db_rows(localDB, kRows, 3), before);
    EXPECT_EQ(r.added, 0);

    // Not cancelled, the same file is stored whole.
    Chosts_import_ctl go;
    ASSERT_EQ(db_host_import_file(path, &r, &why, &go), 0) << why;
    EXPECT_EQ(r.added, n - 1);
    EXPECT_EQ(r.already, 1);
    EXPECT_EQ(test_db_rows(localDB, kRows, 3).size(), before.size() + static_cast<size_t>(n) - 1);
    EXPECT_EQ(test_db_rows(cacheDB, kRows, 3), test_db_rows(localDB, kRows, 3));
}

// A long list imports while another thread asks a local name every 10 ms: every question is answered (from the
// rows there before), and questions are answered while the import is storing, between its batches. The worst
// wait is printed for the record; speed itself is judged in bench/, not here.
TEST_F(HostsFile, LookupsGoOnWhileALongListImports)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int n = 30000;  // the sanitizers' builds are several times slower: fewer rows, as many batches
#else
    const int n = 200000;
#endif
    // The file database on a real file, with its journal, as the program has it.
    delete localDB;
    localDB = new Clocal_db(write_file("local.dat", "").c_str());
    ASSERT_TRUE(localDB->isOpen());
    ldb_host_init_v1();
    ASSERT_EQ(db_host_set("home.lan", "192.168.1.1", ""), 0);
    const std::string path = write_file("long-list", many_hosts(n));
    Chosts_import_ctl ctl;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> answeredWhileStoring{0};
    std::atomic<int64_t> worstUs{0};
    std::thread client([&] {
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            char addr[44] = {};
            const bool storing = ctl.phase == Chosts_import_ctl::PHASE_STORE;
            if (cache_host_query("nas.home.lan", addr) == 0 && std::string(addr) == "192.168.1.1") {
                answered++;
                if (storing && ctl.phase == Chosts_import_ctl::PHASE_STORE && ctl.done > 0) {
                    answeredWhileStoring++;
                }
            }
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            worstUs = std::max(worstUs.load(), us);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    Chosts_import r;
    std::string why;
    const int rc = db_host_import_file(path, &r, &why, &ctl);
    done = true;
    client.join();
    ASSERT_EQ(rc, 0) << why;
    EXPECT_EQ(r.added, n);
    EXPECT_EQ(test_db_rows(localDB, "select count(*) from tbl_host", 1), Rows{std::to_string(n + 1)});
    EXPECT_GT(answeredWhileStoring.load(), 0) << "no question was answered while the import stored";
    std::cout << n << " lines imported; " << answered << " questions answered, " << answeredWhileStoring
              << " while storing; worst wait " << worstUs / 1000.0 << " ms\n";
    RecordProperty("worst_wait_us", std::to_string(worstUs.load()));
}

}  // namespace
