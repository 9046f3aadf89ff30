// Files, directories, data path, language, debug print, buffer list and the semaphore.
#include "common/test_home.h"
#include "platform/base/kov_buf.h"
#include "platform/base/kov_sync.h"
#include "platform/base/kov_sys.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Checks the system layer against real files, environment variables, stderr and threads. File
// tests work in a fresh home directory and read modes and contents back through the system, not
// through the class under test. Environment tests set the variables before each call, because the
// functions are expected to follow the current values. The later tests cover the buffer list, the
// semaphore and the idle spin, which polls briefly before a thread goes to sleep.
TEST(KovSys, AppDataPathIsHomeWithSlash)
{
    std::string home = test_make_home();
    ASSERT_FALSE(home.empty());
    Ckov_tmp_str path;
    KovGetAppDataPath(path);
    EXPECT_EQ(std::string(path.c_str()), home + "/");

    // A HOME that already ends in a slash must not give a doubled one.
    setenv("HOME", (home + "/").c_str(), 1);
    KovGetAppDataPath(path);
    EXPECT_EQ(std::string(path.c_str()), home + "/");

    setenv("HOME", "", 1);  // falls back to the password database
    EXPECT_EQ(KovGetAppDataPath(path), 0);
    EXPECT_GT(path.getStrLen(), 0);
    EXPECT_EQ(path.c_str()[path.getStrLen() - 1], '/');
    // The environment belongs to the whole process, so the emptied HOME must not stay behind for
    // later code.
    setenv("HOME", home.c_str(), 1);
}

TEST(KovSys, CreateDirMode0700)
{
    std::string home = test_make_home();
    std::string dir = home + "/.brellum";
    EXPECT_EQ(KovHasDir(dir.c_str()), 0);
    // With the umask at 0 the mode on disk is the one the function asked for. A umask of 077 would
    // turn even 0777 into 0700 and hide a wrong mode.
    mode_t old = umask(0);
    EXPECT_EQ(KovCreateDir(dir.c_str()), 0);
    umask(old);
    EXPECT_NE(KovHasDir(dir.c_str()), 0);
    struct stat st
    {
    };
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(KovCreateDir(dir.c_str()), 0);  // already there
    // One level is created at a time; missing parents make the call fail.
    EXPECT_EQ(KovCreateDir((home + "/no/such/parent").c_str()), 1);
    EXPECT_EQ(KovHasDir(nullptr), 0);
    EXPECT_EQ(KovCreateDir(nullptr), 1);

    std::string file = home + "/plain";
    Ckov_file f(file.c_str());
    ASSERT_EQ(f.open("ab"), 0);
    f.close();
    EXPECT_EQ(KovHasDir(file.c_str()), 0);
    // The name exists but is a plain file, so "already exists" alone must not be taken for
    // success.
    EXPECT_EQ(KovCreateDir(file.c_str()), 1);
}

TEST(KovSys, FileAppendCreates0600)
{
    std::string home = test_make_home();
    std::string path = home + "/vesk_log_x.txt";
    {
        // This object is never closed by hand: its destructor has to close the file at the end of
        // the block, and the ten bytes must be on disk when the content is read below.
        Ckov_file f(path.c_str(), nullptr);
        EXPECT_FALSE(f.isOpen());
        EXPECT_EQ(f.write("x", 1), 1);  // not open
        mode_t old = umask(0);
        ASSERT_EQ(f.open("ab"), 0);
        umask(old);
        EXPECT_TRUE(f.isOpen());
        EXPECT_EQ(f.write("line one\r\n", 10), 0);
        // Writing zero bytes succeeds, while a null pointer with a length is refused.
        EXPECT_EQ(f.write("", 0), 0);
        EXPECT_EQ(f.write(nullptr, 3), 1);
    }
    struct stat st
    {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        Ckov_file f(path.c_str());
        // Opened a second time in append mode, so the first line has to stay in front of the new
        // data.
        ASSERT_EQ(f.open("ab"), 0);
        std::string big(1 << 20, 'b');
        // One call must write the full 1 MiB; a write that stopped part way would show in the size
        // check below.
        EXPECT_EQ(f.write(big.data(), static_cast<int>(big.size())), 0);
        f.close();
        EXPECT_FALSE(f.isOpen());
    }
    std::string content = test_read_file(path);
    EXPECT_EQ(content.size(), 10u + (1u << 20));
    EXPECT_EQ(content.substr(0, 10), "line one\r\n");

    Ckov_file bad((home + "/no/such/dir/f").c_str());
    EXPECT_EQ(bad.open("ab"), 1);
    EXPECT_FALSE(bad.isOpen());
}

// A file is opened only as a regular file of the user's own: never through a link in its place (whose target
// stays as it was), never someone else's file.
TEST(KovSys, FileOpensOnlyTheUsersOwnRegularFile)
{
    const std::string home = test_make_home();
    const std::string target = home + "/target";
    {
        Ckov_file made(target.c_str());
        ASSERT_EQ(made.open("ab"), 0);
    }
    ASSERT_EQ(symlink(target.c_str(), (home + "/link").c_str()), 0);
    // Opening a FIFO for writing normally blocks until a reader appears. There is none here, so
    // the open has to come back with a refusal instead of hanging.
    ASSERT_EQ(mkfifo((home + "/fifo").c_str(), 0600), 0);
    struct Case
    {
        const char* name;
        int rc;
    };
    for (const Case& c : {Case{"target", 0}, Case{"link", 1}, Case{"fifo", 1}}) {
        SCOPED_TRACE(c.name);
        Ckov_file f((home + "/" + c.name).c_str());
        EXPECT_EQ(f.open("ab"), c.rc);
        // After a refused open the object holds no file, so the write fails with the same code 1.
        EXPECT_EQ(f.write("x", 1), c.rc);
    }
    struct stat st
    {
    };
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);  // only the write through its own name
    if (geteuid() == 0) {      // only root can give a file away
        ASSERT_EQ(chown(target.c_str(), 54321, 0), 0);
        // Root may open any file as far as permissions go, so this refusal has to come from a
        // comparison of the owner.
        Ckov_file theirs(target.c_str());
        EXPECT_EQ(theirs.open("ab"), 1);
    }
}

TEST(KovSys, LanguageTable)
{
    // The variables rank LC_ALL, LC_MESSAGES, LANG, and the first non-empty one decides alone:
    // "en_GB.UTF-8" in LC_ALL gives LANG_OTHER even with Chinese values in the other two. The
    // match is on a lower-case "zh" at the start.
    struct Case
    {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        int expect;
    } cases[] = {
        {nullptr, nullptr, nullptr, LANG_OTHER},
        {nullptr, nullptr, "zh_CN.UTF-8", LANG_CHINESE},
        {nullptr, nullptr, "en_US.UTF-8", LANG_OTHER},
        {nullptr, "zh_TW.UTF-8", "en_US.UTF-8", LANG_CHINESE},
        {"en_GB.UTF-8", "zh_TW.UTF-8", "zh_CN", LANG_OTHER},
        {"zh", nullptr, "en_US", LANG_CHINESE},
        {"", "", "zh_HK", LANG_CHINESE},  // empty values are passed over
        {"C", nullptr, "zh_CN", LANG_OTHER},
        {nullptr, nullptr, "ZH_cn", LANG_OTHER},
        {nullptr, nullptr, "z", LANG_OTHER},
    };
    for (const Case& c : cases) {
        auto put = [](const char* name, const char* value) {
            // Null removes the variable, while "" leaves it set but empty; the table needs both
            // cases.
            if (value == nullptr) {
                unsetenv(name);
            } else {
                setenv(name, value, 1);
            }
        };
        put("LC_ALL", c.lcAll);
        put("LC_MESSAGES", c.lcMessages);
        put("LANG", c.lang);
        // Preset to an odd value so that a call that writes nothing to lang is noticed.
        Elang_opt lang = static_cast<Elang_opt>(7);
        KovGetCurrLanguage(&lang);
        EXPECT_EQ(lang, c.expect) << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
                                  << (c.lang ? c.lang : "-");
    }
    KovGetCurrLanguage(nullptr);
}

TEST(KovSys, DebugWritesOneLineToStderr)
{
    ::testing::internal::CaptureStderr();
    KovDebug("Received signal(%d).", 2);
    // Text this long must still end in a newline, or the next message would run on in the same
    // line.
    KovDebug("%s", std::string(5000, 'd').c_str());
    std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(out.size(), 21u);
    // 19 characters, the newline and the first "d" make 21, which shows that nothing stands
    // between the two messages.
    EXPECT_EQ(out.substr(0, 21), "Received signal(2).\nd");
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(KovSys, DebugDetailIsWrittenOnlyWhileAskedFor)
{
    const char* was = std::getenv("BRELLUM_DEBUG");
    // Copied before the loop, since setenv and unsetenv can invalidate the pointer that getenv
    // returned.
    const std::string saved = was != nullptr ? was : "";
    struct Case
    {
        const char* value;  // nullptr: unset
        bool written;
    };
    // An empty value counts as not asked for. The rows run in one process, so the variable must be
    // read again on each call and not remembered from the first.
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"1", true}}) {
        if (c.value == nullptr) {
            unsetenv("BRELLUM_DEBUG");
        } else {
            setenv("BRELLUM_DEBUG", c.value, 1);
        }
        ::testing::internal::CaptureStderr();
        KovDebugDetail("prepare to query DoT server '%s'", "9.9.9.9");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written ? "prepare to query DoT server '9.9.9.9'\n" : "")
            << (c.value != nullptr ? c.value : "unset");
    }
    // A variable that was unset is unset again, not left as an empty string.
    if (was != nullptr) {
        setenv("BRELLUM_DEBUG", saved.c_str(), 1);
    } else {
        unsetenv("BRELLUM_DEBUG");
    }
}

TEST(KovBufLink, Fifo)
{
    Ckov_buf_link link;
    EXPECT_EQ(link.getBuf(), nullptr);
    for (int i = 0; i < 100; ++i) {
        std::string s = "line " + std::to_string(i);
        // The string dies at the end of each round, so the list has to keep its own copy of the
        // bytes.
        ASSERT_EQ(link.saveToBuf(s.data(), static_cast<int>(s.size())), 0);
    }
    EXPECT_EQ(link.count(), 100);
    for (int i = 0; i < 100; ++i) {
        Ckov_buf_node* node = link.getBuf();
        ASSERT_NE(node, nullptr);
        std::string s = "line " + std::to_string(i);
        EXPECT_STREQ(node->getBuf(), s.c_str());  // NUL-terminated copy
        EXPECT_EQ(node->getBufSize(), static_cast<int>(s.size()));
        // getBuf takes the node off the list and passes it to the caller, who must delete it.
        delete node;
    }
    EXPECT_EQ(link.getBuf(), nullptr);
    EXPECT_EQ(link.count(), 0);
    // An empty record is still a record: it comes back as a node of size 0, whereas null means
    // that the list is empty.
    ASSERT_EQ(link.saveToBuf("", 0), 0);
    Ckov_buf_node* empty = link.getBuf();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getBufSize(), 0);
    EXPECT_STREQ(empty->getBuf(), "");
    delete empty;
    EXPECT_EQ(link.saveToBuf(nullptr, 4), 1);
    EXPECT_EQ(link.saveToBuf("a", -1), 1);
    link.saveToBuf("left", 4);  // freed by the destructor
}

TEST(KovSemaphore, Counting)
{
    Ckov_semaphore sem;
    // The count starts at 0, and a timeout of 0 tests it without waiting.
    EXPECT_FALSE(sem.tryAcquireFor(0));
    sem.release();
    sem.release();
    sem.release();
    EXPECT_TRUE(sem.tryAcquireFor(0));
    // Three releases allow three takes, timed or not; the fourth at the end finds nothing and runs
    // into its timeout.
    sem.acquire();
    EXPECT_TRUE(sem.tryAcquireFor(10));
    EXPECT_FALSE(sem.tryAcquireFor(20));
}

TEST(KovSemaphore, AcrossThreads)
{
    Ckov_semaphore sem;
    std::atomic<int> consumed{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i) {
        consumers.emplace_back([&] {
            // Four consumers take 250 each, exactly the 1000 released below. A lost release would
            // leave one blocked and its join would never return.
            for (int k = 0; k < 250; ++k) {
                sem.acquire();
                consumed.fetch_add(1);
            }
        });
    }
    std::thread producer([&] {
        for (int k = 0; k < 1000; ++k) {
            sem.release();
        }
    });
    producer.join();
    for (std::thread& t : consumers) {
        t.join();
    }
    EXPECT_EQ(consumed.load(), 1000);
    EXPECT_FALSE(sem.tryAcquireFor(0));
}

TEST(KovIdleSpin, SpinsOnlyAfterTwoShortWaits)
{
    // The budget is the full window of 5000 when the last two waits were both shorter than it,
    // otherwise 0. The limit is strict: 4999 counts as short, 5000 does not.
    const struct
    {
        int64_t first, second;
        int64_t budget;
    } cases[] = {
        // work coming close together
        {1000, 1000, 5000},
        {4999, 0, 5000},
        // a lone question after a quiet spell, and its quick answer
        {60000000000, 1000, 0},
        // a wait as long as the window ends the spinning
        {1000, 5000, 0},
        {1000, 60000000000, 0},
    };
    Ckov_idle_spin spin(5000);
    EXPECT_EQ(spin.budget(), 0);  // nothing seen yet: a quiet thread sleeps at once
    // One short wait is not enough; it takes two in a row.
    spin.woke(1000);
    EXPECT_EQ(spin.budget(), 0);
    for (const auto& c : cases) {
        Ckov_idle_spin s(5000);
        s.woke(c.first);
        s.woke(c.second);
        EXPECT_EQ(s.budget(), c.budget) << c.first << " then " << c.second;
    }
}

TEST(KovIdleSpin, SpinEndsWhenReadyOrWhenTheBudgetIsSpent)
{
    int calls = 0;
    // A budget of 0 returns false without asking the condition even once.
    EXPECT_FALSE(KovSpinFor(0, [&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
    // This condition never holds, so the spin ends when its 200000 ns, 0.2 ms, are used up.
    EXPECT_FALSE(KovSpinFor(200000, [&] { return ++calls < 0; }));
    EXPECT_GT(calls, 0);

    std::atomic<bool> flag{false};
    std::thread setter([&] { flag.store(true); });
    EXPECT_TRUE(KovSpinFor(10000000000, [&] { return flag.load(); }));  // returns long before the 10 s
    setter.join();
}

// A thread waiting for the spinning thread's CPU gets it within a few rounds of polling, not when the spin or the
// scheduler's slice ends: both threads are held on one CPU, and the other one ends the spin.
TEST(KovIdleSpin, SpinLetsAThreadWaitingForItsCpuRun)
{
    cpu_set_t saved;
    CPU_ZERO(&saved);
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof saved, &saved) != 0) {
        GTEST_SKIP() << "CPU affinity is not available here";
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Set before the other thread is made, because on Linux a new thread inherits the mask. It
    // therefore starts on this CPU and can run only when the spinning thread gives it up.
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        GTEST_SKIP() << "this thread cannot be held on one CPU here";
    }
    std::atomic<bool> flag{false};
    std::thread other([&] {
        // The flag is raised only from the shared CPU. If the thread cannot be held there, the
        // spin uses up its 2 s and the assertion below says so.
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            flag.store(true);
        }
    });
    long calls = 0;
    const bool ready = KovSpinFor(2000000000, [&] {
        ++calls;
        return flag.load();
    });
    // Join and restore come before the assertion, which returns on failure: destroying an unjoined
    // thread ends the program, and later tests would stay tied to one CPU.
    other.join();
    sched_setaffinity(0, sizeof saved, &saved);
    ASSERT_TRUE(ready) << "the other thread could not be held on the same CPU";
    // Without giving the CPU up, the spin polls for the scheduler's whole slice first: hundreds of thousands of calls.
    EXPECT_LT(calls, 20000);
}

TEST(KovIdleSpin, WaitSleepsOnlyWhenThePollFindsNothing)
{
    // The window is 50 ms, far longer than a sleep callback that returns at once, so both sleeps
    // count as short waits. That gives the third call a budget, and it polls first.
    Ckov_idle_spin spin(50000000);
    int sleeps = 0;
    spin.wait([] { return true; }, [&] { ++sleeps; });  // nothing seen yet: no poll, straight to sleep
    EXPECT_EQ(sleeps, 1);
    spin.wait([] { return true; }, [&] { ++sleeps; });  // two short waits recorded now
    EXPECT_EQ(sleeps, 2);
    spin.wait([] { return true; }, [&] { ++sleeps; });  // the poll finds work at once
    EXPECT_EQ(sleeps, 2);
}
