// The data directories on a first run: what is created, with which mode, and what is only named.
#include "app/comm.h"

#include "tests/common/test_home.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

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

}  // namespace
