// The one-copy guard finds a place for its socket whatever the folders are like: the runtime folder, a folder of
// the user's own below the temporary folder when the runtime path is too long for a socket address, and an
// abstract name when neither fits or is safe. Wherever it is, a second start hears the first, and never a socket
// that another user holds.
#include "common/test_home.h"
#include "ui/ui_instance.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t OTHER_UID = 54321;

// A folder below base (made when missing), nested until its path is at least len bytes long; made 0700 like a
// runtime folder.
std::string deep_dir(const std::string& base, size_t len)
{
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        return "";
    }
    std::string dir = base;
    while (dir.size() < len) {
        dir += "/nested-folder-name";
        if (mkdir(dir.c_str(), 0700) != 0) {
            return "";
        }
    }
    return dir;
}

// askRunningToShow on another thread while this one runs the event loop the listener answers on.
bool ask_from_other_thread()
{
    std::atomic<int> result{-1};
    std::thread asker([&result] { result = Cvesk_instance::askRunningToShow(2000) ? 1 : 0; });
    const bool done = QTest::qWaitFor([&result] { return result.load() >= 0; }, 5000);
    asker.join();  // its waits are bounded
    return done && result.load() == 1;
}

}  // namespace

class TestInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyFolderLayoutHasAPlaceThatAnswers();
    void anotherUsersAbstractSocketIsNeitherTrustedNorReplaced();

private:
    std::string m_home;
};

void TestInstance::initTestCase()
{
    m_home = test_make_home();
}

void TestInstance::everyFolderLayoutHasAPlaceThatAnswers()
{
    const std::string shortRuntime = m_home + "/run";
    QVERIFY(mkdir(shortRuntime.c_str(), 0700) == 0);
    const std::string deepRuntime = deep_dir(m_home + "/run", 120);
    QVERIFY(!deepRuntime.empty());
    const std::string shortTmp = m_home + "/tmp";
    QVERIFY(mkdir(shortTmp.c_str(), 0700) == 0);
    const std::string deepTmp = deep_dir(shortTmp, 110);
    QVERIFY(!deepTmp.empty());
    const std::string takenTmp = m_home + "/taken";  // its brellum-<uid> folder is open to everyone
    QVERIFY(mkdir(takenTmp.c_str(), 0700) == 0);
    const std::string taken = takenTmp + "/brellum-" + std::to_string(geteuid());
    QVERIFY(mkdir(taken.c_str(), 0700) == 0 && chmod(taken.c_str(), 0777) == 0);

    struct Case
    {
        const char* what;
        std::string runtime;  // "" unset
        std::string tmp;
        std::string expectedDir;  // "" the abstract name
    };
    const Case cases[] = {
        {"runtime folder", shortRuntime, shortTmp, shortRuntime},
        {"runtime path too long", deepRuntime, shortTmp, shortTmp + "/brellum-" + std::to_string(geteuid())},
        {"runtime and temporary paths too long", deepRuntime, deepTmp, ""},
        {"no runtime folder, temporary one taken", "", takenTmp, ""},
    };
    for (const Case& c : cases) {
        if (c.runtime.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
        }
        setenv("TMPDIR", c.tmp.c_str(), 1);
        const Cvesk_instance_place at = Cvesk_instance::place();
        if (c.expectedDir.empty()) {
            QVERIFY2(at.path.isEmpty(), c.what);
            QVERIFY2(at.abstractName.startsWith("brellum-" + QByteArray::number(geteuid()) + "-"), c.what);
        } else {
            QVERIFY2(at.path.startsWith(QString::fromStdString(c.expectedDir) + "/brellum-"), qPrintable(at.path));
            QVERIFY2(at.path.size() < static_cast<int>(sizeof(sockaddr_un::sun_path)), c.what);
        }
        QVERIFY2(!Cvesk_instance::askRunningToShow(500), c.what);  // nobody listens yet
        auto* first = new Cvesk_instance(nullptr);
        QVERIFY2(first->listen(nullptr), c.what);
        QSignalSpy raised(first, &Cvesk_instance::raised);
        QVERIFY2(ask_from_other_thread(), c.what);
        QCOMPARE(raised.count(), 1);
        delete first;
        QVERIFY2(!Cvesk_instance::askRunningToShow(500), c.what);  // gone with it
    }
    unsetenv("TMPDIR");
}

// Anyone may bind an abstract name first. A second start does not take that socket's word for a running copy,
// and the first start does not think it listens.
void TestInstance::anotherUsersAbstractSocketIsNeitherTrustedNorReplaced()
{
    if (geteuid() != 0) {
        QSKIP("needs root to hold a socket as another user");
    }
    unsetenv("XDG_RUNTIME_DIR");
    const std::string deepTmp = deep_dir(m_home + "/squat", 110);
    QVERIFY(!deepTmp.empty());
    setenv("TMPDIR", deepTmp.c_str(), 1);
    const Cvesk_instance_place at = Cvesk_instance::place();
    QVERIFY(at.path.isEmpty());
    int ready[2];
    QVERIFY(pipe(ready) == 0);
    const pid_t squatter = fork();
    if (squatter == 0) {
        // Binds the name as another user and answers every connection as a running copy would.
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, at.abstractName.constData(), static_cast<size_t>(at.abstractName.size()));
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + at.abstractName.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (setuid(OTHER_UID) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
            _exit(1);
        }
        ssize_t w = write(ready[1], "r", 1);
        (void)w;
        for (int i = 0; i < 8; i++) {
            const int c = accept(fd, nullptr, nullptr);
            char buf[64];
            ssize_t r = read(c, buf, sizeof buf);
            (void)r;
            w = write(c, "shown\n", 6);
            (void)w;
            close(c);
        }
        _exit(0);
    }
    char r = 0;
    QVERIFY(read(ready[0], &r, 1) == 1);
    QVERIFY(!Cvesk_instance::askRunningToShow(500));
    Cvesk_instance first(nullptr);
    QVERIFY(!first.listen(nullptr));
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    unsetenv("TMPDIR");
}

QTEST_MAIN(TestInstance)
#include "test_instance.moc"
