// Start-up with data it cannot use: a local.dat of random bytes, cut short, a folder, unreadable, and a log folder
// that is a file. Each gives its message (also on standard error), the file is left byte for byte as it was, the
// program starts on in memory, and the window's status bar says so.
#include "common/test_home.h"
#include "db/db.h"
#include "db/db_host.h"
#include "ui/ui_main.h"
#include "ui/ui_start.h"
#include "ui_test_util.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class TestStartData : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quietOffscreenWarnings(); }
    void cleanup()
    {
        stopModalWatches();
        close_db();
    }
    void badDataIsSaidAndLeftAlone_data();
    void badDataIsSaidAndLeftAlone();
    void soundFileOpensWithoutAWord();
    void unreadableFileIsSaid();
};

// What a case leaves below a fresh home before start-up.
enum Ecase : int
{
    CASE_RANDOM,
    CASE_TRUNCATED,
    CASE_FOLDER,
    CASE_LOG_IS_FILE,
};

static QString configFile(const QString& home)
{
    return home + "/.brellum/config/local.dat";
}

// A real local.dat with enough hosts to fill several pages, closed again.
static void makeSoundFile()
{
    init_db();
    for (int i = 0; i < 400; ++i) {
        db_host_set(QString("host%1.lan").arg(i).toUtf8().constData(), "192.168.1.1", "a host of the test");
    }
    close_db();
}

void TestStartData::badDataIsSaidAndLeftAlone_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");   // below the home
    QTest::addColumn<QString>("cause");  // what the message says of it
    QTest::addColumn<bool>("fileUsable");
    QTest::newRow("random bytes") << int(CASE_RANDOM) << "/.brellum/config/local.dat"
                                  << "file is not a database" << false;
    QTest::newRow("cut in half") << int(CASE_TRUNCATED) << "/.brellum/config/local.dat"
                                 << "database disk image is malformed" << false;
    QTest::newRow("a folder") << int(CASE_FOLDER) << "/.brellum/config/local.dat"
                              << "is a folder, not a database file" << false;
    QTest::newRow("log folder is a file") << int(CASE_LOG_IS_FILE) << "/.brellum/log/"
                                          << "is not a folder" << true;
}

void TestStartData::badDataIsSaidAndLeftAlone()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(QString, cause);
    QFETCH(bool, fileUsable);
    const QString home = QString::fromStdString(test_make_home());
    QVERIFY(QDir().mkpath(home + "/.brellum/config"));
    const QString file = configFile(home);
    QByteArray bytes;
    switch (kind) {
    case CASE_RANDOM:
        for (int i = 0; i < 8192; ++i) {
            bytes += char((i * 7919 + 13) % 251);
        }
        break;
    case CASE_TRUNCATED: {
        makeSoundFile();
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
        QVERIFY(bytes.size() > 4 * 4096);
        bytes.truncate(bytes.size() / 2);
        break;
    }
    case CASE_FOLDER:
        QVERIFY(QDir().mkpath(file));
        break;
    case CASE_LOG_IS_FILE: {
        QFile log(home + "/.brellum/log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("not a folder");
        break;
    }
    }
    if (!bytes.isEmpty()) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    const QStringList problems = start_open_data();
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.first().startsWith(home + path + ": "), qPrintable(problems.first()));
    QVERIFY2(problems.first().contains(cause), qPrintable(problems.first()));
    // The program runs on: the in-memory data always, the file only when it is sound.
    QVERIFY(cacheDB != nullptr && cacheDB->isOpen());
    QCOMPARE(localDB != nullptr, fileUsable);
    if (!fileUsable) {
        QCOMPARE(db_host_set("new.lan", "10.0.0.1", ""), db_host_set("new.lan", "10.0.0.1", ""));  // no crash
    }
    close_db();
    // Not one byte changed, nothing created beside it.
    if (!bytes.isEmpty()) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == bytes);
        QVERIFY(!QFile::exists(file + "-journal"));
    }
    if (kind == CASE_FOLDER) {
        QVERIFY(QFileInfo(file).isDir());
    }

    // The window's status bar names it; the box after the first show lists it.
    Cfrm_main win(nullptr);
    for (const QString& p : problems) {
        win.addStartupProblem(p);
    }
    QCOMPARE(win.findChild<QLabel*>("statusData")->text(), problems.first());
}

void TestStartData::soundFileOpensWithoutAWord()
{
    const QString home = QString::fromStdString(test_make_home());
    makeSoundFile();
    const QStringList problems = start_open_data();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
    QVERIFY(localDB != nullptr && localDB->isOpen());
}

// Root reads every file, so the check runs as another user in a child process.
void TestStartData::unreadableFileIsSaid()
{
    const QString home = QString::fromStdString(test_make_home());
    makeSoundFile();
    const QString file = configFile(home);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    QVERIFY(chmod(QFile::encodeName(file).constData(), 0) == 0);
    if (geteuid() != 0) {
        const QStringList problems = start_open_data();
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains("local.dat: cannot be read: Permission denied"), qPrintable(problems[0]));
    } else {
        // The folders must let the other user reach the file to find it unreadable.
        for (const QString& dir : {home, home + "/.brellum", home + "/.brellum/config"}) {
            QVERIFY(chmod(QFile::encodeName(dir).constData(), 0711) == 0);
        }
        int out[2];
        QVERIFY(pipe(out) == 0);
        const pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(2);
            }
            bool usable = true;
            const QStringList problems = start_check_data(&usable);
            const QByteArray text = problems.join("\n").toUtf8();
            const ssize_t n = write(out[1], text.constData(), static_cast<size_t>(text.size()));
            _exit(n == text.size() && !usable ? 0 : 1);
        }
        close(out[1]);
        QByteArray got;
        char buf[512];
        ssize_t n = 0;
        while ((n = read(out[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<int>(n));
        }
        close(out[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, got.constData());
        QVERIFY2(got.contains("local.dat: cannot be read: Permission denied"), got.constData());
    }
    QVERIFY(chmod(QFile::encodeName(file).constData(), 0600) == 0);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll() == bytes);
}

QTEST_MAIN(TestStartData)
#include "test_start_data.moc"
