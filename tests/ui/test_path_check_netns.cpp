// The proof that the computer's lookups pass through Brellum, with the real service on port 53 in a private network
// namespace and a private mount namespace whose /etc/resolv.conf is a file of the test's: naming 127.0.0.1 the
// status bar says "through", naming another address it says "bypass" in orange, each within seconds of the change
// (the check runs every 2 s here instead of every minute; the change of the file also starts one). Behind a stub
// that answers invalid names itself, as systemd-resolved's does, the second check name goes through.
//
// The service threads never stop, so this program ends with _exit once the tests have run.
#include "common/netns.h"
#include "common/test_home.h"
#include "db/db.h"
#include "platform/dns/dns_wire.h"
#include "service/vesk_stats.h"
#include "ui/ui_main.h"
#include "ui/ui_path_check.h"
#include "ui/ui_start.h"

#include <QApplication>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

static bool g_mountNs = false;

static sockaddr_in loopback(const char* addr, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A stand-in for systemd-resolved's stub on 127.0.0.53:53: it answers names below invalid NXDOMAIN itself, as
// resolved does, and passes every other question to 127.0.0.1:53, relaying the answer.
class Cresolved_stub
{
public:
    Cresolved_stub()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback("127.0.0.53", 53);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) {
            m_thread = std::thread([this] { run(); });
        }
    }
    ~Cresolved_stub()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_fd);
    }
    bool running() const { return m_thread.joinable(); }
    std::atomic<int> answeredInvalid{0};
    std::atomic<int> passedOn{0};

private:
    void run()
    {
        while (!m_stop) {
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            uint8_t buf[1500];
            sockaddr_in peer = {};
            socklen_t len = sizeof(peer);
            const ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
            Cdns_query q;
            if (n <= 0 || DnsParseQuery(buf, static_cast<int>(n), &q) != DNS_PARSE_OK) {
                continue;
            }
            uint8_t out[1500];
            ssize_t outLen = -1;
            if (DnsSpecialName(q) == DNS_SPECIAL_INVALID) {
                ++answeredInvalid;
                outLen = DnsBuildError(q, DNS_RCODE_NXDOMAIN, out, sizeof(out));
            } else {
                ++passedOn;
                const int up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const sockaddr_in to = loopback("127.0.0.1", 53);
                pollfd w = {up, POLLIN, 0};
                if (sendto(up, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
                        n &&
                    poll(&w, 1, 2000) == 1) {
                    outLen = recv(up, out, sizeof(out), 0);
                }
                close(up);
            }
            if (outLen > 0) {
                sendto(m_fd, out, static_cast<size_t>(outLen), 0, reinterpret_cast<sockaddr*>(&peer), len);
            }
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class TestPathCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resolverNamingUsIsThroughAndAnotherIsBypass();
    void behindAStubThatAnswersInvalidItselfTheSecondNameGoesThrough();
    void aChangeOfTheFileIsCheckedWithoutWaitingForTheMinute();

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
    QString tip() const { return m_win->findChild<QSystemTrayIcon*>("trayIcon")->toolTip(); }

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
    Cfrm_main::setTrayAvailable(true);  // the offscreen platform has none; the icon's tool-tip is still kept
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
    QVERIFY2(tip().endsWith("\nthis computer's lookups bypass Brellum (its resolver is 127.0.0.2)"), qPrintable(tip()));

    nameServer("127.0.0.1");
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("this computer's lookups go through Brellum"), 20000);
    QVERIFY(m_win->findChild<QLabel*>("statusPath")->styleSheet().isEmpty());
    QVERIFY2(tip().endsWith("\nthis computer's lookups go through Brellum"), qPrintable(tip()));
}

void TestPathCheck::behindAStubThatAnswersInvalidItselfTheSecondNameGoesThrough()
{
    nameServer("127.0.0.2");
    QTRY_VERIFY_WITH_TIMEOUT(status().contains("bypass"), 20000);
    Cresolved_stub stub;
    QVERIFY(stub.running());
    nameServer("127.0.0.53");
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("this computer's lookups go through Brellum"), 20000);
    QVERIFY(stub.answeredInvalid > 0);  // the first name never reached the listener
    QVERIFY(stub.passedOn > 0);
}

void TestPathCheck::aChangeOfTheFileIsCheckedWithoutWaitingForTheMinute()
{
    nameServer("127.0.0.1");
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("this computer's lookups go through Brellum"), 20000);
    m_win->pathCheck()->setInterval(Cpath_check::EveryMs);
    nameServer("127.0.0.3");
    // Well within the minute: the watch on the file started the check.
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("this computer's lookups bypass Brellum (its resolver is 127.0.0.3)"),
                              Cpath_check::EveryMs / 4);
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
