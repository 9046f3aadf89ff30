// Start-up against what it cannot change, inside a private network namespace (root only): port 53 held by another
// program gives the status bar's red text and one box saying which and what to do; a second start of the program
// brings the first one's window to the front and ends with 0; a normal stop leaves its last log line.
//
// The service threads never stop, so this program ends with _exit once the tests have run.
#include "common/netns.h"
#include "common/test_home.h"
#include "db/db.h"
#include "log/log.h"
#include "service/main.h"
#include "ui/ui_host.h"
#include "ui/ui_main.h"
#include "ui/ui_start.h"
#include "ui_test_util.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class TestStartNetns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void portInUseSaysSoAndRunsOn();
    void secondStartRaisesTheFirstAndEnds();
    void normalStopLeavesItsLastLine();

private:
    QString logText() const { return logTextOf(m_home); }
    // Every day's log file below home, in the order of their dates.
    static QString logTextOf(const QString& home)
    {
        QString all;
        for (const QFileInfo& f :
             QDir(home + "/.brellum/log").entryInfoList({"vesk_log_*.txt"}, QDir::Files, QDir::Name)) {
            QFile file(f.filePath());
            if (file.open(QIODevice::ReadOnly)) {
                all += QString::fromUtf8(file.readAll());
            }
        }
        return all;
    }
    QString m_home;
    int m_holder = -1;  // the socket that holds 127.0.0.1:53
    Cfrm_main* m_win = nullptr;
};

void TestStartNetns::initTestCase()
{
    if (!test_in_private_netns()) {
        QSKIP("needs root (CAP_SYS_ADMIN) to run in a private network namespace on port 53");
    }
    quietOffscreenWarnings();
    m_home = QString::fromStdString(test_make_home());
    // Another program on the port.
    m_holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(bind(m_holder, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0);
}

void TestStartNetns::portInUseSaysSoAndRunsOn()
{
    init_db();
    m_win = new Cfrm_main(nullptr);
    mainWin = m_win;
    setLogView(m_win);
    auto box = closeNextBox();
    m_win->show();  // the real service starts and cannot bind
    QTRY_VERIFY_WITH_TIMEOUT(box->shown, 10000);
    QVERIFY2(box->text.startsWith("not listening: port 53 is in use by another program."), qPrintable(box->text));
    QVERIFY(box->text.contains("sudo ss -lunp 'sport = :53'"));
    QVERIFY(box->text.contains("keeps running"));
    auto* listen = m_win->findChild<QLabel*>("statusListen");
    QCOMPARE(listen->text(), QString("not listening: port 53 is in use by another program"));
    QVERIFY(listen->styleSheet().contains("color"));
    // The log line stays, and the maintenance windows still open.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("Fail to bind local port"), 10000);
    m_win->findChild<QAction*>("actLocalHost")->trigger();
    QVERIFY(m_win->hostWindow() != nullptr && m_win->hostWindow()->isVisible());
    m_win->hostWindow()->close();
}

// Also when the runtime folder lies too deep for a socket address (the guard then uses a place of its own): the
// second start hands over and ends within 2 s.
void TestStartNetns::secondStartRaisesTheFirstAndEnds()
{
    const QString program = qEnvironmentVariable("BRELLUM_BUILD_DIR") + "/brellum";
    if (!QFile::exists(program)) {
        QSKIP("the program is not built");
    }
    for (const bool deep : {false, true}) {
        const char* what = deep ? "runtime folder too deep" : "runtime folder";
        QTemporaryDir homeDir;  // not test_make_home: this process's own home stays where its service writes
        QVERIFY(homeDir.isValid());
        const QString home = homeDir.path();
        QTemporaryDir runtimeBase;
        QVERIFY(runtimeBase.isValid());
        QString runtime = runtimeBase.path();
        while (deep && runtime.size() < 120) {
            runtime += "/a-runtime-folder-deeper-than-a-socket-address-holds";
        }
        QVERIFY(QDir().mkpath(runtime));
        for (QString dir = runtime; dir.startsWith(runtimeBase.path()); dir = QFileInfo(dir).path()) {
            QVERIFY(
                QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        auto dayLog = [home] { return logTextOf(home); };

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(program, QStringList());
        QVERIFY2(first.waitForStarted(10000), what);
        QTRY_VERIFY_WITH_TIMEOUT(dayLog().contains("All data are stored in"), 20000);
        if (!deep) {
            QTRY_VERIFY_WITH_TIMEOUT(!QDir(runtime).entryList({"brellum-*.sock"}, QDir::System).isEmpty(), 10000);
        }

        QProcess second;
        second.setProcessEnvironment(env);
        QElapsedTimer took;
        took.start();
        second.start(program, QStringList());
        QVERIFY2(second.waitForFinished(20000), what);
        QVERIFY2(took.elapsed() < 2000, qPrintable(QString("%1: %2 ms").arg(what).arg(took.elapsed())));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(dayLog().contains("A second start of Brellum brought this window to the front."),
                                 10000);
        QCOMPARE(first.state(), QProcess::Running);
        // The second copy never opened the data: one start-up line only.
        QCOMPARE(dayLog().count("All data are stored in"), 1);

        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }
}

void TestStartNetns::normalStopLeavesItsLastLine()
{
    QVERIFY(m_win != nullptr);
    stopDNSApp();
    const QStringList lines = logText().split("\r\n", Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().endsWith(" | Local DNS server stopped."), qPrintable(lines.last()));
}

int main(int argc, char** argv)
{
    const char* why = "";
    if (test_enter_private_netns(&why) != 0) {
        std::fprintf(stderr, "note: no private network namespace (%s); the tests are skipped\n", why);
    }
    QApplication app(argc, argv);
    TestStartNetns tests;
    const int rc = QTest::qExec(&tests, argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}

#include "test_start_netns.moc"
