// The data directories on a first run: what is created, with which mode, and what is only named; and the checks
// that keep the data in a place of the user's own.
#include "app/comm.h"

#include "tests/common/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(DataDirs, FirstRunCreatesPrivateDirectoriesButNotTheDatabase)
{
    std::string home = test_make_home();
    ASSERT_FALSE(home.empty());

    Ckov_tmp_str file;
    getConfigFile(file);
    EXPECT_EQ(std::string(file.c_str()), home + "/.brellum/config/local.dat");
    struct stat st
    {
    };
    for (const char* dir : {"/.brellum", "/.brellum/config"}) {
        SCOPED_TRACE(dir);
        ASSERT_EQ(stat((home + dir).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_NE(stat(file.c_str(), &st), 0);  // the database is made by whoever opens it
    EXPECT_NE(stat((home + "/.brellum/log").c_str(), &st), 0);

    Ckov_tmp_str log;
    getLogDir(log);
    EXPECT_EQ(std::string(log.c_str()), home + "/.brellum/log/");
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Ckov_tmp_str config;
    getConfigDir(config);  // again: already there, same answer
    EXPECT_EQ(std::string(config.c_str()), home + "/.brellum/config/");
    Ckov_tmp_str app;
    getAppDataDir(app);
    EXPECT_EQ(std::string(app.c_str()), home + "/.brellum/");
}

constexpr uid_t OTHER_UID = 54321;  // a user with no entry in the password database

// Entries of dir, not counting "." and "..".
int entries(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(d)) {
        n += std::string(e->d_name) != "." && std::string(e->d_name) != ".." ? 1 : 0;
    }
    closedir(d);
    return n;
}

// Each case lays out ~/.brellum (elsewhere is a private folder outside the home) and names the folder the check
// must refuse with its cause, or none.
TEST(DataDirs, OnlyFoldersOfTheUsersOwnAreAccepted)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders to another user (chown)";
    }
    struct Case
    {
        const char* what;
        std::function<void(const std::string& app, const std::string& elsewhere)> make;
        const char* refused;  // below the home; nullptr: accepted
        const char* cause;
    };
    auto dir = [](const std::string& path, mode_t mode, uid_t owner = 0) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
    };
    const Case cases[] = {
        {"first run", [](const std::string&, const std::string&) {}, nullptr, nullptr},
        {"own folders",
         [&](const std::string& app, const std::string&) {
             dir(app, 0700);
             dir(app + "/log", 0755);
         },
         nullptr, nullptr},
        {"link into the user's own files",
         [&](const std::string& app, const std::string& elsewhere) {
             dir(elsewhere + "/mine", 0700);
             ASSERT_EQ(symlink((elsewhere + "/mine").c_str(), app.c_str()), 0);
         },
         nullptr, nullptr},
        {"link to another user's folder",
         [&](const std::string& app, const std::string& elsewhere) {
             dir(elsewhere + "/theirs", 0700, OTHER_UID);
             ASSERT_EQ(symlink((elsewhere + "/theirs").c_str(), app.c_str()), 0);
         },
         "/.brellum/", "belongs to another user (uid 54321)"},
        {"another owner", [&](const std::string& app, const std::string&) { dir(app, 0700, OTHER_UID); }, "/.brellum/",
         "belongs to another user (uid 54321)"},
        {"group-writable", [&](const std::string& app, const std::string&) { dir(app, 0770); }, "/.brellum/",
         "can be written by other users (mode 770)"},
        {"log folder writable by others",
         [&](const std::string& app, const std::string&) {
             dir(app, 0700);
             dir(app + "/log", 0703);
         },
         "/.brellum/log/", "can be written by other users (mode 703)"},
        {"config folder of another user",
         [&](const std::string& app, const std::string&) {
             dir(app, 0700);
             dir(app + "/config", 0700, OTHER_UID);
         },
         "/.brellum/config/", "belongs to another user"},
        {"a file in its place",
         [](const std::string& app, const std::string&) {
             ASSERT_EQ(close(open(app.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         },
         "/.brellum/", "is not a folder"},
    };
    const std::string elsewhere = test_make_home();  // made first: the last one made is HOME
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = test_make_home();
        c.make(home + "/.brellum", elsewhere);
        Ckov_tmp_str why;
        const int rc = comm_check_data_dirs(why);
        if (c.refused == nullptr) {
            EXPECT_EQ(rc, 0) << why.c_str();
            continue;
        }
        EXPECT_EQ(rc, 1);
        const std::string text = why.c_str();
        EXPECT_EQ(text.rfind(home + c.refused + " ", 0), 0u) << text;  // opens with the folder it refuses
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    }
}

// Without HOME and without an entry in the password database there is no place for the data: the check says so,
// and the folder functions create nothing anywhere (never in the working folder, never below /tmp).
TEST(DataDirs, NoHomeIsRefusedAndNothingIsMade)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user without a password entry";
    }
    ASSERT_EQ(getpwuid(OTHER_UID), nullptr) << "uid " << OTHER_UID << " has a password entry here";
    const std::string cwd = test_make_home();
    ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);  // so that a write relative to it would succeed and show
    struct stat st
    {
    };
    const bool tmpHadOne = stat("/tmp/.brellum", &st) == 0;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("HOME");
        if (chdir(cwd.c_str()) != 0 || setuid(OTHER_UID) != 0) {
            _exit(2);
        }
        Ckov_tmp_str why;
        if (comm_check_data_dirs(why) != 1 || std::string(why.c_str()).find("no home folder") == std::string::npos) {
            _exit(3);
        }
        Ckov_tmp_str config;
        getConfigFile(config);
        Ckov_tmp_str log;
        getLogDir(log);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(entries(cwd), 0);
    if (!tmpHadOne) {
        EXPECT_NE(stat("/tmp/.brellum", &st), 0);
    }
}

}  // namespace
