// A start without a data folder of the user's own: the reason on standard error and in a dialog (none without a
// display), exit status 1, and nothing written anywhere. Each case runs main's steps in a child process, as a start
// of the program would, or the program itself.
#include "common/test_home.h"
#include "ui/ui_start.h"

#include <QTest>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t OTHER_UID = 54321;  // a user with no entry in the password database

// The text of the dialog, written to a pipe for the parent; the loop must never be reached.
class Crefusal_watch : public Cvesk_start_trace
{
public:
    int fd = -1;
    void refuseStart(const QString& text) override
    {
        const QByteArray utf8 = text.toUtf8();
        ssize_t n = write(fd, utf8.constData(), static_cast<size_t>(utf8.size()));
        (void)n;
    }
    int runLoop() override { return 42; }
};

std::set<std::string>* g_seen = nullptr;
int note_path(const char* path, const struct stat*, int, struct FTW*)
{
    g_seen->insert(path);
    return 0;
}

// Every path below dir, links not followed.
std::set<std::string> tree(const std::string& dir)
{
    std::set<std::string> seen;
    g_seen = &seen;
    nftw(dir.c_str(), note_path, 16, FTW_PHYS);
    return seen;
}

// Runs vesk_main in a child prepared by setup; gives its exit status (-1: it did not exit), the dialog's text and
// what it wrote to standard error.
int run_start(const std::function<bool()>& setup, std::string* dialog, std::string* errors)
{
    const std::string errPath = test_make_home() + "/stderr";  // outside the folders that are watched
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (err < 0 || dup2(err, 2) < 0) {
            _exit(91);
        }
        if (!setup()) {
            _exit(90);
        }
        Crefusal_watch watch;
        watch.fd = fds[1];
        char name[] = "brellum";
        char* argv[] = {name, nullptr};
        _exit(vesk_main(1, argv, &watch));
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        dialog->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    *errors = test_read_file(errPath);
    return WEXITSTATUS(status);
}

bool make_dir(const std::string& path, mode_t mode, uid_t owner)
{
    return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0 && chown(path.c_str(), owner, 0) == 0;
}

}  // namespace

class TestStartRefused : public QObject
{
    Q_OBJECT

private slots:
    void foldersOfOthersAreRefused();
    void noHomeIsRefused();
    void headlessRefusalEndsAtOnce();
};

// ~/.brellum as a link to another user's folder, owned by another user, or writable by the group.
void TestStartRefused::foldersOfOthersAreRefused()
{
    if (geteuid() != 0) {
        QSKIP("needs root to give folders to another user (chown)");
    }
    struct Case
    {
        const char* what;
        std::function<bool(const std::string& app, const std::string& theirs)> make;
        const char* cause;
    };
    const Case cases[] = {
        {"link to another user's folder",
         [](const std::string& app, const std::string& theirs) { return symlink(theirs.c_str(), app.c_str()) == 0; },
         "belongs to another user"},
        {"another owner", [](const std::string& app, const std::string&) { return make_dir(app, 0700, OTHER_UID); },
         "belongs to another user"},
        {"group-writable", [](const std::string& app, const std::string&) { return make_dir(app, 0770, 0); },
         "can be written by other users"},
    };
    const std::string elsewhere = test_make_home();
    const std::string theirs = elsewhere + "/theirs";
    QVERIFY(make_dir(theirs, 0700, OTHER_UID));
    for (const Case& c : cases) {
        const std::string home = test_make_home();
        const std::string app = home + "/.brellum";
        QVERIFY2(c.make(app, theirs), c.what);
        const std::set<std::string> before = tree(home);
        std::string dialog;
        std::string errors;
        const int rc = run_start([&home] { return setenv("HOME", home.c_str(), 1) == 0; }, &dialog, &errors);
        QVERIFY2(rc == 1, c.what);
        QVERIFY2(dialog.rfind(app + "/ ", 0) == 0, (std::string(c.what) + ": " + dialog).c_str());
        QVERIFY2(dialog.find(c.cause) != std::string::npos, dialog.c_str());
        QVERIFY2(errors.find("brellum: " + dialog + "\n") != std::string::npos, errors.c_str());
        QVERIFY2(tree(home) == before, c.what);      // nothing written below the home
        QVERIFY2(tree(theirs).size() == 1, c.what);  // nor into the other user's folder
    }
}

// No HOME and no password entry: no fallback to /tmp or to the working folder.
void TestStartRefused::noHomeIsRefused()
{
    if (geteuid() != 0) {
        QSKIP("needs root to run as a user without a password entry");
    }
    QVERIFY(getpwuid(OTHER_UID) == nullptr);
    const std::string cwd = test_make_home();
    QVERIFY(chmod(cwd.c_str(), 0777) == 0);  // a write relative to it would succeed and show
    struct stat st = {};
    const bool tmpHadOne = stat("/tmp/.brellum", &st) == 0;
    std::string dialog;
    std::string errors;
    const int rc = run_start(
        [&cwd] {
            unsetenv("HOME");
            return chdir(cwd.c_str()) == 0 && setuid(OTHER_UID) == 0;
        },
        &dialog, &errors);
    QCOMPARE(rc, 1);
    QVERIFY2(dialog.find("There is no home folder") != std::string::npos, dialog.c_str());
    QVERIFY2(errors.find("brellum: " + dialog + "\n") != std::string::npos, errors.c_str());
    QVERIFY(tree(cwd).size() == 1);
    if (!tmpHadOne) {
        QVERIFY(stat("/tmp/.brellum", &st) != 0);
    }
}

// The program itself without a display: the reason on standard error and status 1 within 2 s, no box waiting
// for a click that cannot come.
void TestStartRefused::headlessRefusalEndsAtOnce()
{
    const std::string program =
        std::string(std::getenv("BRELLUM_BUILD_DIR") ? std::getenv("BRELLUM_BUILD_DIR") : "") + "/brellum";
    if (access(program.c_str(), X_OK) != 0) {
        QSKIP("the program is not built");
    }
    for (const char* platform : {"offscreen", "minimal"}) {
        const std::string home = test_make_home();
        QVERIFY(mkdir((home + "/.brellum").c_str(), 0770) == 0 && chmod((home + "/.brellum").c_str(), 0770) == 0);
        const std::string errPath = home + "/stderr";
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (err < 0 || dup2(err, 2) < 0 || setenv("HOME", home.c_str(), 1) != 0 ||
                setenv("QT_QPA_PLATFORM", platform, 1) != 0) {
                _exit(91);
            }
            execl(program.c_str(), "brellum", static_cast<char*>(nullptr));
            _exit(92);
        }
        QVERIFY(pid > 0);
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
            usleep(10 * 1000);
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        QVERIFY2(done == pid, platform);  // it ended by itself
        QVERIFY2(took < 2000, qPrintable(QString("%1: %2 ms").arg(platform).arg(took)));
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 1);
        const std::string errors = test_read_file(errPath);
        QVERIFY2(errors.find("brellum: " + home + "/.brellum/ can be written by other users") != std::string::npos,
                 errors.c_str());
    }
}

QTEST_APPLESS_MAIN(TestStartRefused)
#include "test_start_refused.moc"
