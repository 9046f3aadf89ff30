// Start-up on the real file: first start per language, later starts, table versions, the copy into memory, and
// a file that survives its writer being killed in the middle of a burst.
#include "db/db.h"

#include "common/test_dbs.h"
#include "common/test_home.h"
#include "db/db_dot.h"
#include "db/db_host.h"
#include "db/db_param.h"
#include "db/db_rule.h"
#include "db/db_sys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

namespace {

using Rows = std::vector<std::string>;

class StartUp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = test_make_home();
        ASSERT_FALSE(home.empty());
        setenv("LC_ALL", "en_US.UTF-8", 1);
    }
    void TearDown() override
    {
        test_dbs_close();
        unsetenv("LC_ALL");
    }

    void restart()
    {
        close_db();
        init_db();
    }

    static std::string next()
    {
        char buf[56] = {};
        return cache_dot_get(buf) == 0 ? std::string(buf) : "8";
    }

    std::string home;
};

TEST_F(StartUp, FirstStartCreatesEverythingPerLanguage)
{
    const std::tuple<const char*, Rows> cases[] = {
        {"zh_CN.UTF-8", Rows{"223.5.5.5|AliDNS DoT", "223.6.6.6|AliDNS DoT"}},
        {"en_US.UTF-8", Rows{"1.1.1.1|Cloudflare DoT"}},
        {"C", Rows{"1.1.1.1|Cloudflare DoT"}},
    };
    for (const auto& [locale, servers] : cases) {
        SCOPED_TRACE(locale);
        home = test_make_home();
        setenv("LC_ALL", locale, 1);
        init_db();
        std::string file = home + "/.brellum/config/local.dat";
        struct stat st = {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(test_db_rows(localDB, "select table_id, version from tbl_ver order by rowid", 2),
                  (Rows{"1|1", "2|1", "3|1", "4|1", "5|1"}));
        const char* dots = "select servAddr, description from tbl_dot order by servAddr";
        EXPECT_EQ(test_db_rows(localDB, dots, 2), servers);
        EXPECT_EQ(test_db_rows(cacheDB, dots, 2), servers);
        EXPECT_TRUE(test_db_rows(localDB, "select host from tbl_host", 1).empty());
        EXPECT_TRUE(test_db_rows(localDB, "select id from tbl_param", 1).empty());
        std::set<std::string> handed;
        for (size_t i = 0; i < servers.size(); ++i) {
            handed.insert(next());
        }
        std::set<std::string> expected;
        for (const auto& row : servers) {
            expected.insert(row.substr(0, row.find('|')));
        }
        EXPECT_EQ(handed, expected);
        close_db();
        EXPECT_EQ(localDB, nullptr);
        EXPECT_EQ(cacheDB, nullptr);
    }
}

TEST_F(StartUp, LaterStartsKeepTheUsersTablesAndCopyThemIntoMemory)
{
    init_db();
    ASSERT_EQ(db_dot_del("1.1.1.1"), 0);
    ASSERT_EQ(db_host_set("NAS.Home.lan", "192.168.1.20", "nas"), 0);
    ASSERT_EQ(db_param_set(static_cast<Etbl_param_id>(3), "kept"), 0);
    char addr[44] = {};
    ASSERT_EQ(cache_host_query("nas.home.lan", addr), 0);  // count 1, lost at exit
    ASSERT_EQ(db_rule_set("Corp.Example.", "10.8.0.1:53", "office"), 0);
    ASSERT_EQ(db_rule_set("corp.example", "tls://[fd00::53]:853#ns.corp.example", ""), 0);
    // A row written into the file by hand: taken to the stored forms in memory; an unusable one stays out.
    ASSERT_EQ(ldb_rule_set(localDB, "LAB.Example", " 10.9.0.1 ", "by hand"), 0);
    ASSERT_EQ(ldb_rule_set(localDB, "bad..example", "10.9.0.2", ""), 0);
    cache_rule_set_auto({{"vpn.example", "10.7.0.1", "", "VPN tun0"}});  // memory only: not in the rows below

    restart();
    const char* rules = "select domain, server, description from tbl_rule order by domain, server";
    EXPECT_EQ(test_db_rows(cacheDB, rules, 3),
              (Rows{"corp.example|10.8.0.1|office", "corp.example|tls://fd00::53#ns.corp.example|",
                    "lab.example|10.9.0.1|by hand"}));
    Cdb_rule_match m = {};
    ASSERT_EQ(cache_rule_match("wiki.corp.example", &m), 0);
    EXPECT_EQ(m.count, 2);
    EXPECT_EQ(cache_rule_match("a.lab.example", &m), 0);
    EXPECT_STREQ(m.servers[0], "10.9.0.1");
    EXPECT_EQ(test_db_rows(localDB, "select table_id, version from tbl_ver order by rowid", 2),
              (Rows{"1|1", "2|1", "3|1", "4|1", "5|1"}));
    EXPECT_TRUE(test_db_rows(localDB, "select servAddr from tbl_dot", 1).empty());  // not seeded again
    EXPECT_TRUE(test_db_rows(cacheDB, "select servAddr from tbl_dot", 1).empty());
    EXPECT_EQ(next(), "8");
    EXPECT_EQ(test_db_rows(cacheDB, "select host, ipaddr, description, revhost, queryCnt from tbl_host", 5),
              (Rows{"NAS.Home.lan|192.168.1.20|nas|nal.emoh.san|0"}));
    EXPECT_EQ(cache_host_query("tv.nas.home.lan", addr), 0);
    EXPECT_STREQ(addr, "192.168.1.20");
    char param[64] = {};
    ASSERT_EQ(db_param_get(static_cast<Etbl_param_id>(3), param), 0);
    EXPECT_STREQ(param, "kept");
}

TEST_F(StartUp, VersionZeroSeedsAgainAndNegativeOnlyBecomesOne)
{
    init_db();
    ASSERT_EQ(db_dot_set("1.1.1.1", "renamed"), 0);
    ASSERT_EQ(db_dot_set("9.9.9.9", "mine"), 0);
    ASSERT_EQ(local_ver_set(TBL_ID_DOT, 0), 0);
    restart();
    // The first-start server gets its description back; the user's own stays.
    EXPECT_EQ(test_db_rows(localDB, "select servAddr, description from tbl_dot order by servAddr", 2),
              (Rows{"1.1.1.1|Cloudflare DoT", "9.9.9.9|mine"}));
    EXPECT_EQ(local_ver_get_version(TBL_ID_DOT), 1);

    ASSERT_EQ(db_dot_del("1.1.1.1"), 0);
    ASSERT_EQ(local_ver_set(TBL_ID_DOT, -3), 0);
    ASSERT_EQ(local_ver_set(TBL_ID_HOST, -1), 0);
    restart();
    EXPECT_EQ(test_db_rows(localDB, "select servAddr from tbl_dot", 1), (Rows{"9.9.9.9"}));
    EXPECT_EQ(test_db_rows(localDB, "select table_id, version from tbl_ver order by rowid", 2),
              (Rows{"1|1", "2|1", "3|1", "4|1", "5|1"}));
}

TEST_F(StartUp, UnusableFileStillStartsWithEmptyTables)
{
    // The config directory is a file: local.dat cannot be made there.
    std::string brellum = home + "/.brellum";
    ASSERT_EQ(mkdir(brellum.c_str(), 0700), 0);
    FILE* f = fopen((brellum + "/config").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    init_db();
    EXPECT_EQ(local_ver_get_version(TBL_ID_DOT), 0);
    EXPECT_EQ(local_ver_set(TBL_ID_DOT, 1), -1);
    EXPECT_EQ(next(), "8");
    // Memory works on its own; the file half fails unreported.
    EXPECT_EQ(db_host_set("a.lan", "10.0.0.1", ""), 0);
    char addr[44] = {};
    EXPECT_EQ(cache_host_query("a.lan", addr), 0);
}

// A child writes rows to the file one keyed write at a time and reports each finished write through a pipe; it
// is killed mid-burst. The file must then be sound and hold every reported write.
TEST_F(StartUp, FileSurvivesItsWriterKilledMidBurst)
{
    init_db();
    close_db();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        init_local_db();
        for (int i = 0; i < 100000; ++i) {
            std::string host = "h" + std::to_string(i) + ".lan";
            if (ldb_host_set(localDB, host.c_str(), "10.0.0.1", "written") != 0) {
                _exit(2);
            }
            if (write(fds[1], &i, sizeof(i)) != static_cast<ssize_t>(sizeof(i))) {
                _exit(3);
            }
        }
        _exit(0);
    }
    close(fds[1]);
    int acked = -1;
    int got = 0;
    while (got < 40 && read(fds[0], &acked, sizeof(acked)) == static_cast<ssize_t>(sizeof(acked))) {
        ++got;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    int more = 0;
    while (read(fds[0], &more, sizeof(more)) == static_cast<ssize_t>(sizeof(more))) {
        acked = more;  // written before the kill, read after it
    }
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
    ASSERT_GE(acked, 39);

    init_local_db();
    EXPECT_EQ(test_db_rows(localDB, "pragma integrity_check", 1), (Rows{"ok"}));
    Rows rows = test_db_rows(localDB, "select host, description from tbl_host", 2);
    std::set<std::string> present(rows.begin(), rows.end());
    for (int i = 0; i <= acked; ++i) {
        std::string row = "h" + std::to_string(i) + ".lan|written";
        EXPECT_EQ(present.count(row), 1u) << row;
    }
    EXPECT_LE(rows.size(), static_cast<size_t>(acked) + 2);  // at most the one in flight beyond the reports
}

}  // namespace
