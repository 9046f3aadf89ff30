// The switch "Use Brellum for this computer" and "Start Brellum at login": the helper run with its one argument and
// its result followed by the mark, the start at login that the switch turns on, the autostart entry that comes
// and goes with its action and is written safely, the explanation a build without the package gives, and the
// resolver the path check names.
// A stand-in helper (a shell script of the test's) takes the place of the installed one and of pkexec.
#include "common/test_dbs.h"
#include "common/test_home.h"
#include "ui/ui_autostart.h"
#include "ui/ui_dns_switch.h"
#include "ui/ui_main.h"
#include "ui/ui_path_check.h"
#include "ui_test_util.h"

#include <QAction>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

static void noStart() {}

class TestSystemDns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quietOffscreenWarnings();
        m_home = QString::fromStdString(test_make_home());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home + "/config"));
        // Only the test's own desktop entries, never an installed copy's.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home + "/data"));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_home + "/data-dirs"));
        QVERIFY(test_dbs_open() == 0);
        Cfrm_main::setServiceStarter(noStart);
        m_helper = m_home + "/helper.sh";
        // Notes its arguments, says the message file's text and ends with the status file's number.
        QFile f(m_helper);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString("#!/bin/sh\necho \"$@\" >>'%1/calls'\ncat '%1/message' 2>/dev/null\nexit $(cat '%1/rc')\n")
                    .arg(m_home)
                    .toUtf8());
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        Cdns_switch::setCommand({}, m_helper);
    }
    void cleanupTestCase() { test_dbs_close(); }
    void cleanup()
    {
        stopModalWatches();
        autostart_remove();
        QFile::remove(m_home + "/calls");
        QFile::remove(m_home + "/message");
    }

    void startAtLoginComesAndGoesWithItsAction();
    void entryIsWrittenSafely();
    void switchFollowsTheHelperAndTurnsOnStartAtLogin();
    void switchRefusedOrDismissed_data();
    void switchRefusedOrDismissed();
    void withoutTheHelperItSaysHowToInstallThePackage();
    void resolverTextNamesTheFirstServer();

private:
    void helperWill(int rc, const QString& message = QString())
    {
        QFile f(m_home + "/rc");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::number(rc));
        f.close();
        if (!message.isEmpty()) {
            QFile m(m_home + "/message");
            QVERIFY(m.open(QIODevice::WriteOnly | QIODevice::Truncate));
            m.write(message.toUtf8());
        }
    }
    QString calls() const { return QString::fromStdString(test_read_file((m_home + "/calls").toStdString())); }
    QString entryPath() const { return m_home + "/config/autostart/brellum.desktop"; }
    // Clicks the switch and waits until the helper's run has ended.
    void clickSwitch(Cfrm_main& win)
    {
        QAction* act = win.findChild<QAction*>("actUseBrellum");
        QSignalSpy ended(win.dnsSwitch(), &Cdns_switch::done);
        act->trigger();
        QVERIFY(ended.wait(5000));
    }

    QString m_home;
    QString m_helper;
};

void TestSystemDns::startAtLoginComesAndGoesWithItsAction()
{
    helperWill(3);
    Cfrm_main win(nullptr);
    QAction* act = win.findChild<QAction*>("actStartAtLogin");
    QVERIFY(act != nullptr && act->isCheckable());
    QCOMPARE(act->text(), QString("Start Brellum at login"));
    QVERIFY(!act->isChecked());
    act->trigger();
    QVERIFY(act->isChecked());
    const QString entry = QString::fromStdString(test_read_file(entryPath().toStdString()));
    QVERIFY2(entry.startsWith("[Desktop Entry]\nType=Application\n"), qPrintable(entry));
    QVERIFY2(entry.contains(QRegExp("\nExec=[^\n]+ --tray\n")), qPrintable(entry));
    // The folders made for it are the user's alone.
    struct stat st = {};
    QCOMPARE(stat(QFile::encodeName(m_home + "/config/autostart").constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    // A new window reads the state from the disk.
    {
        Cfrm_main again(nullptr);
        QVERIFY(again.findChild<QAction*>("actStartAtLogin")->isChecked());
    }
    act->trigger();
    QVERIFY(!act->isChecked());
    QVERIFY(!QFile::exists(entryPath()));
    // Without an installed desktop entry it starts this very program, or the launcher beside it (which binds port
    // 53 for it) when there is one; with an entry, what that entry starts.
    QVERIFY(autostart_exec().endsWith(QCoreApplication::applicationFilePath() + " --tray"));
    QFile launcher(QCoreApplication::applicationDirPath() + "/brellum-launch");
    QVERIFY(!launcher.exists() && launcher.open(QIODevice::WriteOnly));
    launcher.close();
    QVERIFY(launcher.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString viaLauncher = autostart_exec();
    QVERIFY(launcher.remove());
    QVERIFY2(viaLauncher.endsWith(launcher.fileName() + " --tray"), qPrintable(viaLauncher));
    QVERIFY(QDir().mkpath(m_home + "/data-dirs/applications"));
    QFile installed(m_home + "/data-dirs/applications/brellum.desktop");
    QVERIFY(installed.open(QIODevice::WriteOnly));
    installed.write("[Desktop Entry]\nType=Application\nName=Brellum\nExec=/usr/bin/brellum %U\n"
                    "[Desktop Action other]\nExec=/usr/bin/other\n");
    installed.close();
    QCOMPARE(autostart_exec(), QString("/usr/bin/brellum --tray"));
    QVERIFY(installed.remove());
}

void TestSystemDns::entryIsWrittenSafely()
{
    helperWill(3);
    const QString dir = m_home + "/config/autostart";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // A link in the entry's place is replaced, never written through.
    const QString victim = m_home + "/victim";
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly));
    v.write("untouched");
    v.close();
    QVERIFY(QFile::link(victim, entryPath()));
    QVERIFY(!autostart_present());  // a link is not the entry
    Cfrm_main win(nullptr);
    QAction* act = win.findChild<QAction*>("actStartAtLogin");
    QVERIFY(!act->isChecked());
    act->trigger();
    QVERIFY(act->isChecked());
    QVERIFY(!QFileInfo(entryPath()).isSymLink());
    QCOMPARE(QString::fromStdString(test_read_file(victim.toStdString())), QString("untouched"));
    // Removing takes a link away, not what it points at.
    QVERIFY(QFile::remove(entryPath()));
    QVERIFY(QFile::link(victim, entryPath()));
    QCOMPARE(autostart_remove(), int(AUTOSTART_OK));
    QVERIFY(QFile::exists(victim));
    QVERIFY(!QFileInfo(entryPath()).isSymLink());

    // A folder others may write in is refused with a box; nothing is written.
    QCOMPARE(chmod(QFile::encodeName(dir).constData(), 0777), 0);
    auto seen = closeNextBox();
    act->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(seen->shown, 5000);
    QVERIFY2(seen->text.contains("not a folder of yours alone"), qPrintable(seen->text));
    QVERIFY(!act->isChecked());
    QVERIFY(!QFile::exists(entryPath()));
    QCOMPARE(chmod(QFile::encodeName(dir).constData(), 0700), 0);
}

void TestSystemDns::switchFollowsTheHelperAndTurnsOnStartAtLogin()
{
    helperWill(3);  // status: off
    Cfrm_main win(nullptr);
    QAction* use = win.findChild<QAction*>("actUseBrellum");
    QAction* login = win.findChild<QAction*>("actStartAtLogin");
    QVERIFY(use != nullptr && use->isCheckable());
    QCOMPARE(use->text(), QString("Use Brellum for this computer"));
    QTRY_COMPARE_WITH_TIMEOUT(calls(), QString("status\n"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!win.dnsSwitch()->busy(), 5000);
    QVERIFY(!use->isChecked());

    helperWill(0);
    clickSwitch(win);
    QCOMPARE(calls(), QString("status\nenable\n"));
    QVERIFY(use->isChecked());
    QVERIFY(login->isChecked());  // on also starts Brellum at login
    QVERIFY(QFile::exists(entryPath()));

    clickSwitch(win);
    QCOMPARE(calls(), QString("status\nenable\ndisable\n"));
    QVERIFY(!use->isChecked());
    QVERIFY(login->isChecked());  // off leaves start at login as it was
    QVERIFY(QFile::exists(entryPath()));

    // A window that finds the setup on says so.
    helperWill(0);
    Cfrm_main again(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(again.findChild<QAction*>("actUseBrellum")->isChecked(), 5000);
}

void TestSystemDns::switchRefusedOrDismissed_data()
{
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("box");
    QTest::newRow("refused") << 2 << "brellum-dns-setup: no change: /etc/resolv.conf is a link to elsewhere" << true;
    QTest::newRow("failed") << 1 << "brellum-dns-setup: cannot write /etc/resolv.conf" << true;
    QTest::newRow("dismissed") << 126 << "" << false;
}

void TestSystemDns::switchRefusedOrDismissed()
{
    QFETCH(int, rc);
    QFETCH(QString, message);
    QFETCH(bool, box);
    helperWill(3);
    Cfrm_main win(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!win.dnsSwitch()->busy(), 5000);
    helperWill(rc, message);
    auto seen = closeNextBox();
    clickSwitch(win);
    if (box) {
        QTRY_VERIFY_WITH_TIMEOUT(seen->shown, 5000);
        QVERIFY2(seen->text.contains(message), qPrintable(seen->text));
    } else {
        QTest::qWait(100);
        QVERIFY(!seen->shown);
    }
    QVERIFY(!win.findChild<QAction*>("actUseBrellum")->isChecked());
    QVERIFY(win.findChild<QAction*>("actUseBrellum")->isEnabled());
    QVERIFY(!QFile::exists(entryPath()));
}

void TestSystemDns::withoutTheHelperItSaysHowToInstallThePackage()
{
    Cdns_switch::setCommand({}, m_home + "/no-such-helper");
    Cfrm_main win(nullptr);
    auto seen = closeNextBox();
    win.findChild<QAction*>("actUseBrellum")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(seen->shown, 5000);
    QVERIFY2(seen->text.contains("tools/package.sh") && seen->text.contains("sudo apt install"),
             qPrintable(seen->text));
    QVERIFY(!win.findChild<QAction*>("actUseBrellum")->isChecked());
    QVERIFY(calls().isEmpty());
    Cdns_switch::setCommand({}, m_helper);
}

void TestSystemDns::resolverTextNamesTheFirstServer()
{
    const std::string file = (m_home + "/resolv.text").toStdString();
    const std::pair<const char*, QString> cases[] = {
        {"# a comment\nsearch lan\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n", "192.168.1.1"},
        {"nameserver   127.0.0.53\noptions edns0\n", "127.0.0.53, systemd-resolved"},
        {"search lan\n", "none named in " + QString::fromStdString(file)},
    };
    for (const auto& [text, expected] : cases) {
        FILE* f = std::fopen(file.c_str(), "w");
        QVERIFY(f != nullptr);
        std::fputs(text, f);
        std::fclose(f);
        QCOMPARE(Cpath_check::systemResolver(QString::fromStdString(file)), expected);
    }
    QVERIFY(Cpath_check::systemResolver("/nonexistent/resolv.conf").startsWith("unknown"));
}

QTEST_MAIN(TestSystemDns)
#include "test_system_dns.moc"
