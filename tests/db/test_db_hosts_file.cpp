// Hosts files: what an import takes and skips, that a failing import changes neither database, and that an export
// reads back as the same table.
#include "db/db_hosts_file.h"

#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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
                                      "Skipped 6: loopback address.\n"
                                      "Skipped 1: reserved address.\n"
                                      "Skipped 1: multicast address.\n"
                                      "Skipped 1: link-local address.\n"
                                      "Skipped 1: line without a name.\n"
                                      "Skipped 1: not an IP address.\n"
                                      "Skipped 1: not a usable name.\n"
                                      "Skipped 1: localhost name.");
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
                                      "Skipped 8: control character or not UTF-8.\n"
                                      "Skipped 2: loopback address.\n"
                                      "Skipped 1: link-local address.\n"
                                      "Skipped 1: multicast address.");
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

}  // namespace
