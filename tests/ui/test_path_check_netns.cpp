// The proof that the computer's lookups pass through Brellum, with the real service on port 53 in a private network
// namespace and a private mount namespace whose /etc/resolv.conf is a file of the test's: naming 127.0.0.1 the
// status bar says "through", naming another address it says "bypass" in orange, each within seconds of the change
// (the check runs every 2 s here instead of every minute; the change of the file also starts one).
//
// The service threads never stop, so this program ends with _exit once the tests have run.
#include "common/netns.h"
#include "common/test_home.h"
#include "db/db.h"
#include "service/vesk_stats.h"
#include "ui/ui_main.h"
#include "ui/ui_path_check.h"
#include "ui/ui_start.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

static bool g_mountNs = false;

class TestPathCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resolverNamingUsIsThroughAndAnotherIsBypass();

private:
    // Rewrites the resolver file in place (the bind mount keeps its inode).
    void nameServer(const char* addr)
    {
        FILE* f = std::fopen(m_resolv.c_str(), "w");
        QVERIFY(f != nullptr);
        std::fprintf(f, "nameserver %s\noptions timeout:1 attempts:1\n", addr);
        std::fclose(f);
    }
    QString status() const { return m_win->findChild<QLabel*>("statusPath")->text(); }

    Cfrm_main* m_win = nullptr;
    std::string m_resolv;
};

void TestPathCheck::initTestCase()
{
    if (!test_in_private_netns() || !g_mountNs) {
        QSKIP("needs root (CAP_SYS_ADMIN) to run in private network and mount namespaces on port 53");
    }
    const std::string home = test_make_home();
    m_resolv = home + "/resolv.conf";
    nameServer("127.0.0.1");
    QCOMPARE(mount(m_resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    init_db();
    m_win = new Cfrm_main(nullptr);
    mainWin = m_win;
    m_win->show();  // starts the service and, as it is the real one, the path check
    QVERIFY(m_win->pathCheck() != nullptr);
    m_win->pathCheck()->setInterval(2000);
}

void TestPathCheck::resolverNamingUsIsThroughAndAnotherIsBypass()
{
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("this computer's lookups go through Brellum"), 20000);
    QVERIFY(m_win->findChild<QLabel*>("statusPath")->isVisible());
    QVERIFY(veskStats.checkSeen.load() != 0);

    nameServer("127.0.0.2");  // nothing listens there
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("this computer's lookups bypass Brellum (its resolver is 127.0.0.2)"),
                              20000);
    QVERIFY(m_win->findChild<QLabel*>("statusPath")->styleSheet().contains("#c06000"));
    QCOMPARE(m_win->pathCheck()->state(), int(PATH_BYPASS));

    nameServer("127.0.0.1");
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("this computer's lookups go through Brellum"), 20000);
    QVERIFY(m_win->findChild<QLabel*>("statusPath")->styleSheet().isEmpty());
}

int main(int argc, char** argv)
{
    const char* why = "";
    if (test_enter_private_netns(&why) != 0) {
        std::fprintf(stderr, "note: no private network namespace (%s); the tests are skipped\n", why);
    } else {
        // Before any thread: the bind mount over /etc/resolv.conf stays in this process.
        g_mountNs = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    QApplication app(argc, argv);
    TestPathCheck tests;
    const int rc = QTest::qExec(&tests, argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}

#include "test_path_check_netns.moc"
