// main's start-up: every step in its order, each leaving what the next one needs, mainWin set before the window
// is shown, and the event loop's exit code returned. Runs without an application object of its own, since
// building it is one of the steps.
#include "common/test_home.h"
#include "db/db.h"
#include "log/log.h"
#include "ui/ui_main.h"
#include "ui/ui_start.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCodec>
#include <QTimer>

#include <csignal>
#include <vector>

// What the service starter saw when the window's first show called it.
static bool g_starterSawMainWin = false;
static bool g_starterSawVisible = false;
static int g_starts = 0;
static void watchStart()
{
    ++g_starts;
    g_starterSawMainWin = mainWin != nullptr;
    g_starterSawVisible = mainWin != nullptr && mainWin->isVisible();
}

static void (*disposition(int sig))(int)
{
    struct sigaction sa = {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

class Cstart_watch : public Cvesk_start_trace
{
public:
    std::vector<int> steps;
    QStringList faults;  // a step that found the state of an earlier one missing

    void expect(bool ok, const char* what)
    {
        if (!ok) {
            faults << what;
        }
    }

    void stepDone(int step) override
    {
        steps.push_back(step);
        switch (step) {
        case START_HIGH_DPI:
            expect(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling), "attribute set");
            expect(QCoreApplication::instance() == nullptr, "attribute before the application object");
            break;
        case START_APP:
            expect(qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr, "application object");
            break;
        case START_CODEC:
            expect(QTextCodec::codecForLocale()->name() == "UTF-8", "UTF-8 locale codec");
            expect(disposition(SIGPIPE) == SIG_DFL, "codec before the signals");
            break;
        case START_SIGNALS:
            expect(disposition(SIGPIPE) == SIG_IGN, "SIGPIPE ignored");
            expect(disposition(SIGINT) != SIG_DFL && disposition(SIGINT) != SIG_IGN, "SIGINT noted");
            expect(QApplication::applicationName() != "Brellum", "signals before the name");
            break;
        case START_NAME:
            expect(QApplication::applicationName() == "Brellum", "name");
            expect(QApplication::windowIcon().isNull(), "name before the icon");
            break;
        case START_ICON:
            expect(!QApplication::windowIcon().isNull(), "icon from the images");
            expect(QApplication::windowIcon().availableSizes().value(0) == QSize(288, 256), "icon is dns.png");
            break;
        case START_QUIT_LAST:
            expect(QApplication::quitOnLastWindowClosed(), "quit on last window");
            expect(url_website[0] == 0, "quit setting before the website text");
            break;
        case START_STRINGS:
            expect(QByteArray(url_website).startsWith("https://"), "website address");
            expect(cacheDB == nullptr, "website before the databases");
            break;
        case START_DB:
            expect(cacheDB != nullptr && cacheDB->isOpen() && localDB != nullptr && localDB->isOpen(), "databases");
            expect(mainWin == nullptr, "databases before the window");
            break;
        case START_WINDOW:
            expect(mainWin != nullptr, "window kept in mainWin");
            expect(mainWin != nullptr && !mainWin->isVisible(), "window built before it is shown");
            expect(g_starts == 0, "nothing started before the show");
            break;
        case START_SHOW:
            expect(mainWin != nullptr && mainWin->isVisible(), "window shown");
            expect(g_starts == 1, "the show started the service once");
            break;
        default:
            break;
        }
    }

    int runLoop() override
    {
        // The window is the log's view: a line handed to the log's view reaches its pane.
        displayLog("start-up check");
        QPlainTextEdit* pane = mainWin->findChild<QPlainTextEdit*>("logPane");
        viewRegistered =
            pane != nullptr && QTest::qWaitFor([pane] { return pane->toPlainText() == "start-up check"; }, 5000);
        // The user chooses File, Exit: the loop ends with its own exit code.
        QAction* exitAct = mainWin->findChild<QAction*>("actExit");
        QTimer::singleShot(0, exitAct, &QAction::trigger);
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        bound.start(5000);
        loopCode = QApplication::exec();
        return loopCode;
    }
    int loopCode = -1;
    bool viewRegistered = false;
};

class TestStart : public QObject
{
    Q_OBJECT

private slots:
    void stepsRunInOrder();
};

void TestStart::stepsRunInOrder()
{
    const std::string home = test_make_home();
    // Whatever the parent left us: the defaults, so the signal step can be seen.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    Cfrm_main::setServiceStarter(watchStart);
    Cstart_watch watch;
    char name[] = "brellum";
    char* argv[] = {name, nullptr};
    const int rc = vesk_main(1, argv, &watch);

    const std::vector<int> order = {START_HIGH_DPI,  START_APP,     START_CODEC, START_SIGNALS, START_NAME, START_ICON,
                                    START_QUIT_LAST, START_STRINGS, START_DB,    START_WINDOW,  START_SHOW, START_LOOP};
    QVERIFY(watch.steps == order);
    QVERIFY2(watch.faults.isEmpty(), qPrintable(watch.faults.join("; ")));
    QVERIFY(g_starterSawMainWin);  // the show handler found mainWin already set
    QVERIFY(g_starterSawVisible);
    QCOMPARE(watch.loopCode, 0);  // Exit, not the bound
    QCOMPARE(rc, watch.loopCode);
    QVERIFY(watch.viewRegistered);
    // The databases are the real ones below the home directory.
    QVERIFY(QFile::exists(QString::fromStdString(home) + "/.brellum/config/local.dat"));
}

QTEST_APPLESS_MAIN(TestStart)
#include "test_start.moc"
