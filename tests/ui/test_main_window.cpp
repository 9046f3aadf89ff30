// The main window: its menus, tool bar and log pane, the batched log with its 1024-line clear, the maintenance
// windows it opens, what its shows start, Exit, and the window geometry from the screen.
//
// The service starter is replaced by a counter: the real one binds port 53 and starts threads that never stop,
// which this program must not leave racing it. The real start-up runs in test_window_service_netns.
#include "common/test_dbs.h"
#include "common/test_home.h"
#include "log/log.h"
#include "ui/ui_comm.h"
#include "ui/ui_dot.h"
#include "ui/ui_help.h"
#include "ui/ui_host.h"
#include "ui/ui_main.h"
#include "ui/ui_queries.h"
#include "ui/ui_rule.h"
#include "ui_test_util.h"

#include "app/comm.h"
#include "db/db_dot.h"
#include "db/db_host.h"
#include "db/db_param.h"
#include "platform/base/kov_str.h"
#include "platform/upstream/dns_tls_client.h"
#include "service/vesk_query_log.h"
#include "service/vesk_signin.h"
#include "service/vesk_stats.h"
#include "service/vesk_task.h"
#include "service/vesk_tls_pool.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

static int g_starts = 0;
static void countStart()
{
    ++g_starts;
}

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quietOffscreenWarnings();
        test_make_home();
        QVERIFY(test_dbs_open() == 0);
        Cfrm_main::setServiceStarter(countStart);
    }
    void cleanupTestCase() { test_dbs_close(); }
    void cleanup() { stopModalWatches(); }

    void geometryFromTheScreen_data();
    void geometryFromTheScreen();
    void dialogWidthFromTheScreen();
    void windowMenusAndToolBar();
    void rightClickOpensNoMenu();
    void logPaneIsPlainFixedPitch();
    void logClearsAtMaxLines();
    void drawsAreSpacedOut();
    void logFloodFromAnotherThreadIsBatchedAndBounded();
    void logLineStaysOnePlainLine();
    void pauseHoldsThenCatchesUp();
    void pauseLongerThanThePaneSaysWhatItSkipped();
    void filterShowsMatchingLinesOldAndNew();
    void clearEmptiesThePane();
    void scrolledUpIsNotMoved();
    void idleWindowKeepsItsTimersQuiet();
    void followingPaneShowsWhatAWholeDrawShows();
    void statusBarSaysListeningState_data();
    void statusBarSaysListeningState();
    void statusBarCountsAndBindBox();
    void upstreamSummaryFromHealth();
    void startupProblemsShownInBarAndBox();
    void statusTextsReadWholeOnHalfAScreen();
    void defaultGeometryShowsTheFirstLinesAndAMillion();
    void geometryKeptBetweenStarts();
    void memoryOnlySaidEverywhereAndQuitAsks();
    void websiteShowsTheInstalledDocumentation();
    void aboutOpenFallsBackToThePath();
    void signinOfferedThenClickedThenEnded();
    void aboutShowsVersionAndFolders();
    void maintenanceWindowsCreatedOnceAndShownAgain();
    void everyShowCallsTheStarter();
    void exitEndsTheLoop();
    void closingTheMainWindowEndsTheProgram();
    void queryRowCommandsReachTheHostDialogAndTheLog();
};

void TestMainWindow::geometryFromTheScreen_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("avail");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("pos");
    QTest::newRow("800x600, panel of 27") << QSize(800, 600) << QSize(800, 573) << QSize(400, 300) << QPoint(200, 136);
    QTest::newRow("1366x768") << QSize(1366, 768) << QSize(1366, 768) << QSize(683, 384) << QPoint(341, 192);
    QTest::newRow("odd sides round up") << QSize(1365, 767) << QSize(1365, 767) << QSize(683, 384) << QPoint(341, 191);
}

void TestMainWindow::geometryFromTheScreen()
{
    QFETCH(QSize, screen);
    QFETCH(QSize, avail);
    QFETCH(QSize, size);
    QFETCH(QPoint, pos);
    QCOMPARE(VeskHalfSize(screen), size);
    QCOMPARE(VeskCenterPos(avail, size), pos);
}

void TestMainWindow::dialogWidthFromTheScreen()
{
    const std::pair<int, int> cases[] = {{1920, 768}, {2048, 614}, {1400, 560}, {1399, 839}, {800, 480}};
    for (const auto& [screen, width] : cases) {
        QCOMPARE(VeskDialogWidth(screen), width);
    }
    // The real dialog is as wide as its fields need, within the screen's share.
    Cdlg_host dlg(nullptr);
    dlg.init(nullptr, nullptr, nullptr);
    dlg.show();
    QVERIFY(dlg.width() <= VeskDialogWidth(WinDesktopWidth()));
    QCOMPARE(dlg.width(), dlg.sizeHint().width());
    dlg.hide();
}

void TestMainWindow::windowMenusAndToolBar()
{
    Cfrm_main win(nullptr);
    QCOMPARE(win.windowTitle(), QString("Brellum V26.8"));
    QCOMPARE(win.objectName(), QString("MainWindow"));
    QCOMPARE(win.windowModality(), Qt::NonModal);  // a modal main window would block the tray icon
    const QSize screen = QGuiApplication::screens().first()->geometry().size();
    QCOMPARE(win.size(), win.defaultSize());
    QVERIFY(win.width() >= VeskHalfSize(screen).width() && win.height() >= VeskHalfSize(screen).height());
    QCOMPARE(win.pos(), VeskCenterPos(QGuiApplication::screens().first()->availableGeometry().size(), win.size()));

    QStringList menus;
    for (QAction* a : win.menuBar()->actions()) {
        menus << a->text();
    }
    QCOMPARE(menus, QStringList({"&File", "&Log", "&Help"}));

    auto* local = win.findChild<QAction*>("actLocalHost");
    auto* dot = win.findChild<QAction*>("actDoT");
    auto* exitAct = win.findChild<QAction*>("actExit");
    auto* website = win.findChild<QAction*>("actWebsite");
    QVERIFY(local && dot && exitAct && website);
    QCOMPARE(local->text(), QString("Local host"));
    QCOMPARE(dot->text(), QString("Public DoT server"));
    QCOMPARE(exitAct->text(), QString("Exit"));
    QCOMPARE(website->text(), QString("Website"));
    QVERIFY(!local->icon().isNull());
    QVERIFY(!dot->icon().isNull());
    QVERIFY(exitAct->icon().isNull());

    auto* rules = win.findChild<QAction*>("actRules");
    QVERIFY(rules != nullptr);
    QCOMPARE(rules->text(), QString("Forwarding rules"));
    QList<QAction*> file = win.findChild<QMenu*>("menuFile")->actions();
    QCOMPARE(file.size(), 8);
    QCOMPARE(file.at(0), local);
    QCOMPARE(file.at(1), dot);
    QCOMPARE(file.at(2), rules);
    QVERIFY(file.at(3)->isSeparator());
    QCOMPARE(file.at(4), win.findChild<QAction*>("actUseBrellum"));
    QCOMPARE(file.at(5), win.findChild<QAction*>("actStartAtLogin"));
    QVERIFY(file.at(6)->isSeparator());
    QCOMPARE(file.at(7), exitAct);
    QStringList help;
    for (QAction* a : win.findChild<QMenu*>("menuHelp")->actions()) {
        help << a->text();
    }
    QCOMPARE(help, QStringList({"Website", "About Brellum", "About Qt"}));
    QStringList logMenu;
    for (QAction* a : win.findChild<QMenu*>("menuLog")->actions()) {
        logMenu << a->text();
    }
    QCOMPARE(logMenu, QStringList({"Pause", "Clear", "Filter"}));
    // The menus show their keys; Ctrl+Q quits.
    QCOMPARE(exitAct->shortcut(), QKeySequence("Ctrl+Q"));
    QCOMPARE(local->shortcut(), QKeySequence("Ctrl+H"));
    QCOMPARE(dot->shortcut(), QKeySequence("Ctrl+D"));
    QCOMPARE(win.findChild<QAction*>("actPause")->shortcut(), QKeySequence("Ctrl+P"));
    QCOMPARE(win.findChild<QAction*>("actFilter")->shortcut(), QKeySequence("Ctrl+F"));

    // The tool bar shares the menu's action objects.
    auto* bar = win.findChild<QToolBar*>("mainToolBar");
    QVERIFY(bar);
    QVERIFY(!bar->isMovable());
    QCOMPARE(win.toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    QList<QAction*> tools = bar->actions();
    QCOMPARE(tools.size(), 3);
    QCOMPARE(tools.at(0), local);
    QVERIFY(tools.at(1)->isSeparator());
    QCOMPARE(tools.at(2), dot);
}

void TestMainWindow::rightClickOpensNoMenu()
{
    Cfrm_main win(nullptr);
    win.show();
    QCOMPARE(win.contextMenuPolicy(), Qt::NoContextMenu);
    // A menu that did open would run in its own loop; this watch closes it and tells.
    bool opened = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&opened] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            opened = true;
            popup->close();
        }
    });
    watch.start(5);
    for (QWidget* target :
         {static_cast<QWidget*>(win.findChild<QToolBar*>("mainToolBar")), static_cast<QWidget*>(win.menuBar())}) {
        QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), target->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(target, &ev);
        QVERIFY(QApplication::activePopupWidget() == nullptr);
    }
    QVERIFY(!opened);
}

static QPlainTextEdit* paneOf(Cfrm_main& win)
{
    return win.findChild<QPlainTextEdit*>("logPane");
}

static QStringList paneLines(Cfrm_main& win)
{
    QStringList out;
    const QTextDocument* doc = paneOf(win)->document();
    if (doc->isEmpty()) {
        return out;
    }
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        out << b.text();
    }
    return out;
}

void TestMainWindow::logPaneIsPlainFixedPitch()
{
    Cfrm_main win(nullptr);
    QPlainTextEdit* pane = paneOf(win);
    QVERIFY(pane);
    // The central area is tabs, the log the first and the one shown.
    QCOMPARE(win.centralWidget(), static_cast<QWidget*>(win.centralTabs()));
    QCOMPARE(win.centralTabs()->widget(0), pane->parentWidget());
    QCOMPARE(win.centralTabs()->tabText(0), QString("Log"));
    QCOMPARE(win.centralTabs()->currentIndex(), 0);
    QVERIFY(pane->isReadOnly());
    QCOMPARE(pane->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(pane->font().family(), QString("DejaVu Sans Mono"));
    QVERIFY(pane->font().fixedPitch());
    QCOMPARE(pane->font().pointSize(), 10);
    QCOMPARE(pane->tabStopDistance(), qreal(4 * QFontMetrics(pane->font()).horizontalAdvance(' ')));
}

// The lines the pane shows after lines first..last-1 arrived one at a time at a pane holding `shown` lines,
// clearing whenever a line finds the pane full: the rule the batched drawing must reproduce.
static QStringList clearRule(QStringList shown, int first, int last)
{
    for (int i = first; i < last; ++i) {
        if (shown.size() >= Cfrm_main::MaxLogLines) {
            shown.clear();
        }
        shown << QString("line %1").arg(i);
    }
    return shown;
}

// Lets the window draw what is queued.
#define DRAWN(win) QTRY_COMPARE((win).pendingLogLines(), 0)

// What a row's commands do: "Add as local host…" opens the Add dialog filled in and stores what is accepted, the
// filter box and Pause reach the Queries tab, and "Show in log" finds the question's own line.
void TestMainWindow::queryRowCommandsReachTheHostDialogAndTheLog()
{
    Cfrm_main win(nullptr);
    Cfrm_queries* queries = win.queriesView();
    QString host;
    QString addr;
    auto ran = whenModal<Cdlg_host>([&](Cdlg_host* dlg) {
        host = dlg->findChild<QLineEdit*>("editHost")->text();
        addr = dlg->findChild<QLineEdit*>("editAddr")->text();
        dlg->accept();
    });
    emit queries->addAsLocalHost(QString::fromUtf8("bücher.lan"), "192.168.1.9");
    QVERIFY(*ran);
    QCOMPARE(host, QString::fromUtf8("bücher.lan"));
    QCOMPARE(addr, QString("192.168.1.9"));
    QCOMPARE(cache_host_find("xn--bcher-kva.lan", "192.168.1.9", nullptr), 0);

    Cvesk_query_rec rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.id = 0x1a2b;
    rec.type = 1;
    std::strcpy(rec.client, "127.0.0.1");
    std::strcpy(rec.name, "nas.home.lan");
    queries->model()->addRecords(&rec, 1);
    win.findChild<QLineEdit*>("logFilter")->setText("nothing");
    QCOMPARE(queries->model()->rowCount(), 0);
    win.findChild<QLineEdit*>("logFilter")->clear();
    win.findChild<QAction*>("actPause")->setChecked(true);
    queries->model()->addRecords(&rec, 1);
    QCOMPARE(queries->model()->rowCount(), 1);  // held with the pane
    win.findChild<QAction*>("actPause")->setChecked(false);
    QCOMPARE(queries->model()->rowCount(), 2);

    win.displayLogInfo("2026-12-21 10:00:00.000 | [1a2b] '127.0.0.1' query domain 'nas.home.lan'");
    win.displayLogInfo("2026-12-21 10:00:00.001 | [1a2b] local host: '192.168.1.20'");
    DRAWN(win);
    win.centralTabs()->setCurrentWidget(queries);
    emit queries->showInLog(rec);
    QCOMPARE(win.centralTabs()->currentIndex(), 0);
    QVERIFY2(paneOf(win)->textCursor().selectedText().endsWith("query domain 'nas.home.lan'"),
             qPrintable(paneOf(win)->textCursor().selectedText()));
}

void TestMainWindow::logClearsAtMaxLines()
{
    Cfrm_main win(nullptr);
    win.displayLogInfo("line 0");
    QCOMPARE(paneLines(win), QStringList({"line 0"}));  // the first line is drawn at once
    for (int i = 1; i < Cfrm_main::MaxLogLines; ++i) {
        win.displayLogInfo(QString("line %1").arg(i).toUtf8().constData());
    }
    DRAWN(win);
    QCOMPARE(paneLines(win).size(), 1024);
    QCOMPARE(paneLines(win).last(), QString("line 1023"));
    win.displayLogInfo("line 1024");
    DRAWN(win);
    QCOMPARE(paneLines(win), QStringList({"line 1024"}));
    win.displayLogInfo(nullptr);  // a null text is an empty line
    DRAWN(win);
    QCOMPARE(paneLines(win), QStringList({"line 1024", ""}));
}

void TestMainWindow::drawsAreSpacedOut()
{
    Cfrm_main win(nullptr);
    win.displayLogInfo("first");
    // Lines right after a draw wait for the gap to pass, then come in one batch.
    win.displayLogInfo("second");
    win.displayLogInfo("third");
    QCOMPARE(paneLines(win), QStringList({"first"}));
    QCOMPARE(win.pendingLogLines(), 2);
    DRAWN(win);
    QCOMPARE(paneLines(win), QStringList({"first", "second", "third"}));
}

void TestMainWindow::logFloodFromAnotherThreadIsBatchedAndBounded()
{
    Cfrm_main win(nullptr);
    QStringList expected;
    int next = 0;
    // Bursts of different sizes from a daemon-like thread while the GUI thread draws nothing, then one drain each.
    for (int burst : {5000, 200, 1023, 1, 1024, 3}) {
        std::thread producer([&win, next, burst]() {
            for (int i = next; i < next + burst; ++i) {
                win.displayLogInfo(QString("line %1").arg(i).toUtf8().constData());
            }
        });
        producer.join();
        // Never more waiting than the pane could show, however long the burst.
        QVERIFY(win.pendingLogLines() <= Cfrm_main::MaxLogLines);
        QCOMPARE(win.pendingLogLines(), qMin(burst, int(Cfrm_main::MaxLogLines)));
        QTRY_COMPARE(win.pendingLogLines(), 0);
        expected = clearRule(expected, next, next + burst);
        next += burst;
        QCOMPARE(paneLines(win), expected);
    }
}

void TestMainWindow::logLineStaysOnePlainLine()
{
    Cfrm_main win(nullptr);
    win.displayLogInfo("query <b>bold</b>.lan\nforged | line");
    DRAWN(win);
    QCOMPARE(paneLines(win), QStringList({"query <b>bold</b>.lan forged | line"}));
    QVERIFY(!paneOf(win)->document()->toHtml().contains("<b>bold"));  // shown as text, not read as markup

    // Every character the pane would take as a line end, on a pane that appends and on one that starts over.
    const struct
    {
        const char* brk;
        const char* blanks;
    } cases[] = {{"\r", " "},     {"\r\n", "  "},  {"\v", " "},     {"\f", " "},
                 {"\u2028", " "}, {"\u2029", " "}, {"\ufdd0", " "}, {"\ufdd1", " "}};
    for (const auto& c : cases) {
        for (bool full : {false, true}) {
            Cfrm_main w(nullptr);
            if (full) {
                for (int i = 0; i < Cfrm_main::MaxLogLines; ++i) {
                    w.displayLogInfo("x");
                }
                DRAWN(w);
            }
            w.displayLogInfo((std::string("a") + c.brk + "b | forged").c_str());
            DRAWN(w);
            QCOMPARE(paneLines(w), QStringList({QString("a") + c.blanks + "b | forged"}));
        }
    }
}

static void logLines(Cfrm_main& win, const char* prefix, int first, int last)
{
    for (int i = first; i < last; ++i) {
        win.displayLogInfo(QString("%1 %2").arg(prefix).arg(i).toUtf8().constData());
    }
}

void TestMainWindow::pauseHoldsThenCatchesUp()
{
    Cfrm_main win(nullptr);
    win.show();
    logLines(win, "line", 0, 3);
    DRAWN(win);
    QAction* pause = win.findChild<QAction*>("actPause");
    pause->trigger();
    QCOMPARE(pause->text(), QString("Resume"));
    logLines(win, "line", 3, 10);
    QTest::qWait(3 * Cfrm_main::MinDrawGapMs);
    QCOMPARE(paneLines(win), clearRule({}, 0, 3));  // the pane holds still
    QCOMPARE(win.pendingLogLines(), 7);
    win.refreshStatus();
    QCOMPARE(win.findChild<QLabel*>("logNote")->text(), QString("paused: 7 lines waiting"));
    pause->trigger();
    QCOMPARE(pause->text(), QString("Pause"));
    DRAWN(win);
    QCOMPARE(paneLines(win), clearRule({}, 0, 10));  // caught up, nothing lost
    QCOMPARE(win.findChild<QLabel*>("logNote")->text(), QString());
}

void TestMainWindow::pauseLongerThanThePaneSaysWhatItSkipped()
{
    Cfrm_main win(nullptr);
    win.show();
    QAction* pause = win.findChild<QAction*>("actPause");
    pause->trigger();
    logLines(win, "line", 0, 1500);
    QCOMPARE(win.pendingLogLines(), int(Cfrm_main::MaxLogLines));
    pause->trigger();
    DRAWN(win);
    const QStringList lines = paneLines(win);
    QCOMPARE(lines.size(), Cfrm_main::MaxLogLines + 1);
    QCOMPARE(lines.first(), QString("... 476 lines skipped while the pane was held ..."));
    QCOMPARE(lines.at(1), QString("line 476"));
    QCOMPARE(lines.last(), QString("line 1499"));
    // The next line finds the pane full and starts it over, as ever.
    win.displayLogInfo("line 1500");
    DRAWN(win);
    QCOMPARE(paneLines(win), QStringList({"line 1500"}));
}

// The messages of the pane's lines, without their date-time heads.
static QStringList paneMessages(Cfrm_main& win)
{
    QStringList out;
    for (const QString& line : paneLines(win)) {
        out << line.section(" | ", 1);
    }
    return out;
}

// Real log lines: through outputLog, the queue and a drain of the log daemon, to the window as the log's view.
void TestMainWindow::filterShowsMatchingLinesOldAndNew()
{
    Cfrm_main win(nullptr);
    win.show();
    setLogView(&win);
    Cvesk_deamon daemon(nullptr);  // never started: drained here
    outputLog("[%04x] '%s' query domain '%s'", 1, "127.0.0.1", "printer.office");
    outputLog("[%04x] '%s' query domain '%s'", 2, "127.0.0.1", "example.com");
    outputLog("[%04x] local host: '%s'", 1, "192.168.1.2");
    daemon.checkLogs();
    DRAWN(win);
    auto* filter = win.findChild<QLineEdit*>("logFilter");
    QVERIFY(filter);
    filter->setText("PRINTER");  // any letter case
    QCOMPARE(paneMessages(win), QStringList({"[0001] '127.0.0.1' query domain 'printer.office'"}));
    outputLog("[%04x] '%s' query domain '%s'", 3, "127.0.0.1", "printer.office");
    outputLog("[%04x] '%s' query domain '%s'", 4, "127.0.0.1", "other.lan");
    daemon.checkLogs();
    DRAWN(win);
    QCOMPARE(paneMessages(win), QStringList({"[0001] '127.0.0.1' query domain 'printer.office'",
                                             "[0003] '127.0.0.1' query domain 'printer.office'"}));
    filter->clear();  // every kept line comes back, in order
    QCOMPARE(paneMessages(win).size(), 5);
    QCOMPARE(paneMessages(win).last(), QString("[0004] '127.0.0.1' query domain 'other.lan'"));
    setLogView(nullptr);
    // Ctrl+F's action puts the focus in the box.
    win.activateWindow();
    win.findChild<QAction*>("actFilter")->trigger();
    QVERIFY(filter->hasFocus() || !QApplication::focusWidget());
}

void TestMainWindow::clearEmptiesThePane()
{
    Cfrm_main win(nullptr);
    win.show();
    logLines(win, "old", 0, 5);
    DRAWN(win);
    win.findChild<QAction*>("actClear")->trigger();
    QCOMPARE(paneLines(win), QStringList());
    // A filter set after the clear finds none of the cleared lines.
    win.findChild<QLineEdit*>("logFilter")->setText("old");
    QCOMPARE(paneLines(win), QStringList());
    win.findChild<QLineEdit*>("logFilter")->clear();
    win.displayLogInfo("new 0");
    DRAWN(win);
    QCOMPARE(paneLines(win), QStringList({"new 0"}));
}

void TestMainWindow::scrolledUpIsNotMoved()
{
    Cfrm_main win(nullptr);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    logLines(win, "line", 0, 300);
    DRAWN(win);
    QScrollBar* vbar = paneOf(win)->verticalScrollBar();
    QVERIFY(vbar->maximum() > 20);
    QCOMPARE(vbar->value(), vbar->maximum());  // a pane at its end follows
    vbar->setValue(10);                        // the user scrolls up to read
    const QStringList reading = paneLines(win);
    logLines(win, "line", 300, 2000);  // enough to start the pane over, were it drawn
    QTest::qWait(3 * Cfrm_main::MinDrawGapMs);
    QCOMPARE(vbar->value(), 10);
    QCOMPARE(paneLines(win), reading);
    win.refreshStatus();
    QCOMPARE(win.findChild<QLabel*>("logNote")->text(), QString("scrolled up: 1024 lines waiting"));
    vbar->setValue(vbar->maximum());  // back at the end: it follows again and catches up
    DRAWN(win);
    QCOMPARE(win.findChild<QLabel*>("logNote")->text(), QString("676 lines skipped while the pane was held"));
    QCOMPARE(paneLines(win).first(), QString("... 676 lines skipped while the pane was held ..."));
    QCOMPARE(paneLines(win).last(), QString("line 1999"));
    QTRY_COMPARE(vbar->value(), vbar->maximum());
}

// A draw of a few lines at the end moves the lines on the screen and draws only the new ones: what the window
// shows (its backing store) must be what drawing the pane whole gives, line for line, pane full or not.
void TestMainWindow::followingPaneShowsWhatAWholeDrawShows()
{
    Cfrm_main win(nullptr);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    QWidget* view = paneOf(win)->viewport();
    const auto shown = [&win, view] {
        QApplication::processEvents();
        const QPoint at = view->mapTo(&win, QPoint(0, 0));
        return win.screen()->grabWindow(win.winId(), at.x(), at.y(), view->width(), view->height()).toImage();
    };
    int next = 0;
    for (int lines : {1, 2, 3, 30, 1, 1, 2, 5, 1}) {  // the first ones before the pane is full
        logLines(win, "line", next, next + lines);
        next += lines;
        DRAWN(win);
        const QImage screen = shown();
        const QImage whole = view->grab().toImage().convertToFormat(screen.format());
        QCOMPARE(screen.size(), whole.size());
        QVERIFY2(screen == whole, qPrintable(QString("after line %1").arg(next - 1)));
        // And it has followed: the last line is in sight.
        const QRect last = paneOf(win)->cursorRect(QTextCursor(paneOf(win)->document()->lastBlock()));
        QVERIFY2(last.top() >= 0 && last.bottom() <= view->height(),
                 qPrintable(QString("after line %1").arg(next - 1)));
    }
    QCOMPARE(paneLines(win).last(), QString("line %1").arg(next - 1));
}

// With nothing happening the window's timers tick seldom or not at all; a log line or a record brings them back,
// so no record is left untaken and the bar follows again at once.
void TestMainWindow::idleWindowKeepsItsTimersQuiet()
{
    Cfrm_main win(nullptr);
    auto* take = win.findChild<QTimer*>("queryTimer");
    auto* status = win.findChild<QTimer*>("statusTimer");
    QVERIFY(take && status);
    QVERIFY(!take->isActive());
    const auto tick = [&win] { QVERIFY(QMetaObject::invokeMethod(&win, "statusTick")); };
    for (int i = 0; i < 5; ++i) {
        tick();
    }
    QVERIFY(status->isActive());
    QVERIFY(status->interval() > 1000);  // the bar has stayed the same: read at the idle pace

    win.displayLogInfo("2026-12-21 10:00:00.000 | [0001] '127.0.0.1' query domain 'nas.home.lan'");
    QVERIFY(take->isActive());
    QCOMPARE(status->interval(), 1000);
    win.takeQueryRecords();
    QVERIFY(!take->isActive());  // a take that finds nothing stops it

    // A record with no line after it (its line came first, or the pane is paused) is taken by the status tick.
    Cvesk_transport t{};
    Cdns_query q{};
    q.transId = 0x0002;
    q.type = 1;
    std::strcpy(q.name, "tv.home.lan");
    const int rows = win.queriesView()->model()->rowCount();
    veskQueryNote(t, q, VESK_BY_LOCAL, 0, "192.168.1.30");
    tick();
    QCOMPARE(win.queriesView()->model()->rowCount(), rows + 1);
    QVERIFY(take->isActive());  // more may follow
}

void TestMainWindow::statusBarSaysListeningState_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("red");
    QTest::newRow("listening") << 0 << true << "listening on 127.0.0.1 and ::1 port 53" << false;
    QTest::newRow("IPv4 only") << 0 << false << "listening on 127.0.0.1 port 53" << false;
    QTest::newRow("in use") << EADDRINUSE << false << "not listening: port 53 is in use by another program" << true;
    QTest::newRow("not allowed") << EACCES << false << "not allowed to use port 53" << true;
    QTest::newRow("other") << EADDRNOTAVAIL << false
                           << QString("not listening on port 53: ") + std::strerror(EADDRNOTAVAIL) << true;
}

void TestMainWindow::statusBarSaysListeningState()
{
    QFETCH(int, err);
    QFETCH(bool, ipv6);
    QFETCH(QString, text);
    QFETCH(bool, red);
    veskNoteListen(53, err, ipv6);
    Cfrm_main win(nullptr);
    auto* label = win.findChild<QLabel*>("statusListen");
    QVERIFY(label);
    QCOMPARE(label->text(), text);
    QCOMPARE(label->styleSheet().contains("color"), red);
    veskStats.listenState.store(LISTEN_NOT_STARTED);
}

void TestMainWindow::statusBarCountsAndBindBox()
{
    Cfrm_main win(nullptr);
    auto* counts = win.findChild<QLabel*>("statusCounts");
    const auto before = [](std::atomic<uint64_t>& c) { c.store(0); };
    for (auto* c : {&veskStats.queries, &veskStats.local, &veskStats.cached, &veskStats.upstream, &veskStats.stale,
                    &veskStats.servfail, &veskStats.dropped, &veskStats.refreshed}) {
        before(*c);
    }
    win.refreshStatus();
    QCOMPARE(counts->text(),
             QString("queries 0: local hosts 0, cache 0, upstream 0, rule servers 0, SERVFAIL 0, dropped 0"));
    // The status timer reads the counters by itself.
    auto* kept = win.findChild<QLabel*>("statusStale");
    QVERIFY(kept->isHidden());  // nothing stale or refreshed yet: no row for it
    veskCount(veskStats.queries);
    veskCount(veskStats.local);
    veskCount(veskStats.stale);
    veskCount(veskStats.refreshed);
    veskCount(veskStats.refreshed);
    QTRY_COMPARE(counts->text(),
                 QString("queries 1: local hosts 1, cache 0, upstream 0, rule servers 0, SERVFAIL 0, dropped 0"));
    QCOMPARE(kept->text(), QString("stale answers 1, refreshed before they lapsed 2"));
    QVERIFY(!kept->isHidden());

    // A port it may not bind: one box (not a blocking one) says which and what to do, the bar says it in red.
    win.show();
    auto box = closeNextBox();
    veskNoteListen(53, EACCES, false);
    win.refreshStatus();
    QTRY_VERIFY(box->shown);
    QVERIFY(box->text.startsWith("not allowed to use port 53."));
    const QString launcher = QCoreApplication::applicationDirPath() + "/brellum-launch";
    QVERIFY2(box->text.contains("sudo setcap cap_net_bind_service=+ep " + launcher + "\n"), qPrintable(box->text));
    QVERIFY(box->text.contains("keeps running"));
    win.refreshStatus();  // only once
    QTest::qWait(50);
    for (QMessageBox* open : win.findChildren<QMessageBox*>()) {
        QVERIFY(!open->isVisible());
    }
    veskStats.listenState.store(LISTEN_NOT_STARTED);
}

void TestMainWindow::upstreamSummaryFromHealth()
{
    // 192.0.2.1 to .3 are listed; 198.51.100.9 was asked once and has since been deleted.
    for (const char* addr : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        QCOMPARE(db_dot_set(addr, ""), 0);
    }
    auto server = [](const char* addr, int state, int rtt) {
        Cdot_health h;
        KovCopyStr(h.server, addr, static_cast<int>(sizeof(h.server)) - 1);
        h.port = VESK_DOT_PORT;
        h.state = state;
        h.srttMs = rtt;
        return h;
    };
    const char* a1 = "192.0.2.1";
    const char* a2 = "192.0.2.2";
    const char* a3 = "192.0.2.3";
    const QColor red(0xc0, 0x00, 0x00);
    const QColor amber(0xa0, 0x60, 0x00);
    const struct
    {
        std::vector<Cdot_health> health;
        const char* text;
        int state;
        QColor color;  // invalid: the bar's own
        const char* tip;
    } cases[] = {
        // Not asked: the listed ones not yet asked.
        {{},
         "DoT servers not asked yet",
         Cfrm_main::UPSTREAM_NOT_ASKED,
         QColor(),
         "Brellum: listening, DoT servers not asked yet"},
        {{server(a1, DOT_HEALTH_NOT_ASKED, -1)},
         "DoT servers not asked yet",
         Cfrm_main::UPSTREAM_NOT_ASKED,
         QColor(),
         "Brellum: listening, DoT servers not asked yet"},
        // All answering.
        {{server(a1, DOT_HEALTH_ANSWERING, -1)},
         "1 of 1 DoT servers answering",
         Cfrm_main::UPSTREAM_ALL,
         QColor(),
         "Brellum: answering"},
        {{server(a1, DOT_HEALTH_ANSWERING, 20), server("198.51.100.9", DOT_HEALTH_FAILING, 90)},
         "1 of 1 DoT servers answering, median round trip 20 ms",
         Cfrm_main::UPSTREAM_ALL,
         QColor(),
         "Brellum: answering"},
        // Some: the median of those answering only.
        {{server(a1, DOT_HEALTH_ANSWERING, 30), server(a2, DOT_HEALTH_FAILING, 90),
          server(a3, DOT_HEALTH_ANSWERING, 10)},
         "2 of 3 DoT servers answering, median round trip 20 ms",
         Cfrm_main::UPSTREAM_SOME,
         amber,
         "Brellum: some DoT servers are failing"},
        {{server(a1, DOT_HEALTH_ANSWERING, 20), server(a2, DOT_HEALTH_BACKING_OFF, 41),
          server(a3, DOT_HEALTH_NOT_ASKED, -1)},
         "1 of 2 DoT servers answering, median round trip 20 ms",
         Cfrm_main::UPSTREAM_SOME,
         amber,
         "Brellum: some DoT servers are failing"},
        // None: no median, red, the tray red too.
        {{server(a1, DOT_HEALTH_FAILING, 1), server(a2, DOT_HEALTH_BACKING_OFF, 1)},
         "No DoT server answering",
         Cfrm_main::UPSTREAM_NONE,
         red,
         "Brellum: no DoT server answering"},
    };
    for (const auto& c : cases) {
        int state = -1;
        QCOMPARE(Cfrm_main::upstreamText(c.health, &state), QString(c.text));
        QCOMPARE(state, c.state);
        QCOMPARE(Cfrm_main::upstreamColor(state), c.color);
        QString tip;
        QColor mark;
        Cfrm_main::trayState(LISTEN_OK, state, false, &tip, &mark);
        QCOMPARE(tip, QString(c.tip));
        // The tray's mark: red exactly when the bar's text is red.
        QCOMPARE(mark.red() > 0xa0 && mark.green() < 0x40, c.color == red);
    }
    // Not listening outweighs everything; the memory-only state is never all well.
    QString tip;
    QColor mark;
    Cfrm_main::trayState(LISTEN_IN_USE, Cfrm_main::UPSTREAM_ALL, false, &tip, &mark);
    QCOMPARE(tip, QString("Brellum: not listening"));
    QCOMPARE(mark, QColor(0xc0, 0x20, 0x20));
    Cfrm_main::trayState(LISTEN_NOT_STARTED, Cfrm_main::UPSTREAM_NOT_ASKED, false, &tip, &mark);
    QCOMPARE(tip, QString("Brellum: starting"));
    Cfrm_main::trayState(LISTEN_OK, Cfrm_main::UPSTREAM_ALL, true, &tip, &mark);
    QCOMPARE(tip, QString("Brellum: answering; data in memory only, changes are lost on quitting"));
    QCOMPARE(mark, QColor(0xe0, 0x90, 0x10));

    // The bar itself, from the real health snapshot: before any server is asked.
    Cfrm_main win(nullptr);
    win.refreshStatus();
    auto* upstream = win.findChild<QLabel*>("statusUpstream");
    QCOMPARE(upstream->text(), QString("DoT servers not asked yet"));
    QVERIFY(upstream->isVisibleTo(&win));
    for (const char* addr : {a1, a2, a3}) {
        QCOMPARE(db_dot_del(addr), 0);
    }
    // None listed: nothing can go upstream, said in red, not as "not asked yet".
    int none = -1;
    QCOMPARE(Cfrm_main::upstreamText({}, &none), QString("No DoT server listed"));
    QCOMPARE(none, int(Cfrm_main::UPSTREAM_NONE));
}

void TestMainWindow::startupProblemsShownInBarAndBox()
{
    Cfrm_main win(nullptr);
    win.addStartupProblem("/x/local.dat: file is not a database");
    win.addStartupProblem("/x/log/: not a folder");
    auto* data = win.findChild<QLabel*>("statusData");
    QCOMPARE(data->text(), QString("/x/local.dat: file is not a database (and 1 more start-up problems)"));
    auto box = closeNextBox();
    win.show();
    QTRY_VERIFY(box->shown);
    QVERIFY(box->text.contains("/x/local.dat: file is not a database\n/x/log/: not a folder"));
    QVERIFY(box->text.contains("No file was changed"));
}

// Half of a 1920 x 1080 screen, the counts of a long run, three servers answering, a problem naming a deep path and
// the longest note of the log bar: each is read whole, none cut off at the window's edge or in a tool bar's overflow.
void TestMainWindow::statusTextsReadWholeOnHalfAScreen()
{
    veskNoteListen(53, 0, true);
    veskStats.queries.store(123456);
    veskStats.local.store(45678);
    veskStats.cached.store(45678);
    veskStats.upstream.store(32000);
    veskStats.stale.store(1234);
    veskStats.servfail.store(98);
    veskStats.dropped.store(2);
    veskStats.refreshed.store(4567);
    Cfrm_main win(nullptr);
    win.addStartupProblem("/home/someone/.brellum/config/local.dat: is not a sound database: file is not a database "
                          "(left as it is; the local hosts and DoT servers start empty and changes are not saved)");
    win.refreshStatus();
    auto* upstream = win.findChild<QLabel*>("statusUpstream");
    upstream->setText("3 of 3 DoT servers answering, median round trip 1234 ms");
    upstream->show();
    win.findChild<QAction*>("actPause")->trigger();
    win.resize(960, 540);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    QApplication::processEvents();
    for (const char* name : {"statusListen", "statusUpstream", "statusCounts", "statusStale", "logNote"}) {
        auto* label = win.findChild<QLabel*>(name);
        QVERIFY2(label->isVisible(), name);
        QVERIFY2(label->width() >= label->sizeHint().width(), name);
        QVERIFY2(label->mapTo(&win, QPoint(label->width(), 0)).x() <= win.width(), name);
    }
    auto* data = win.findChild<QLabel*>("statusData");
    QVERIFY(data->isVisible());
    QVERIFY(data->mapTo(&win, QPoint(data->width(), 0)).x() <= win.width());
    QVERIFY(data->height() >= data->heightForWidth(data->width()));
    for (auto* c : {&veskStats.queries, &veskStats.local, &veskStats.cached, &veskStats.upstream, &veskStats.stale,
                    &veskStats.servfail, &veskStats.dropped, &veskStats.refreshed}) {
        c->store(0);
    }
    veskStats.listenState.store(LISTEN_NOT_STARTED);
}

// On the test screen (800 x 600) half is 400 wide: the window grows to the first log lines and the counts of a long
// run, within the screen.
void TestMainWindow::defaultGeometryShowsTheFirstLinesAndAMillion()
{
    for (auto* c : {&veskStats.queries, &veskStats.local, &veskStats.cached, &veskStats.upstream, &veskStats.rule,
                    &veskStats.servfail, &veskStats.dropped}) {
        c->store(1000000);
    }
    Cfrm_main win(nullptr);
    QVERIFY(win.width() <= WinAvailableSize().width());
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    Ckov_tmp_str dir;
    getAppDataDir(dir);
    win.displayLogInfo("2026-12-21 18:45:05.123 | Local DNS server is running at port 53.");
    win.displayLogInfo(
        QString("2026-12-21 18:45:05.123 | All data are stored in '%1'.").arg(dir.c_str()).toUtf8().constData());
    QTRY_COMPARE(paneLines(win).size(), 2);
    QApplication::processEvents();
    // Whole: nothing to scroll sideways.
    QCOMPARE(paneOf(win)->horizontalScrollBar()->maximum(), 0);
    win.refreshStatus();
    QApplication::processEvents();
    auto* counts = win.findChild<QLabel*>("statusCounts");
    QCOMPARE(counts->text(), QString("queries 1,000,000: local hosts 1,000,000, cache 1,000,000, upstream 1,000,000, "
                                     "rule servers 1,000,000, SERVFAIL 1,000,000, dropped 1,000,000"));
    // As wide as the screen lets it be; what does not fit on one line wraps, whole, inside the window.
    const int oneLine = counts->fontMetrics().horizontalAdvance(counts->text());
    QVERIFY(win.width() >= qMin(oneLine, WinAvailableSize().width() - 24));
    QVERIFY(counts->mapTo(&win, QPoint(counts->width(), 0)).x() <= win.width());
    QVERIFY(counts->height() >= counts->heightForWidth(counts->width()));
    for (auto* c : {&veskStats.queries, &veskStats.local, &veskStats.cached, &veskStats.upstream, &veskStats.rule,
                    &veskStats.servfail, &veskStats.dropped}) {
        c->store(0);
    }
}

void TestMainWindow::geometryKeptBetweenStarts()
{
    QRect kept;
    {
        Cfrm_main win(nullptr);
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        win.setGeometry(QRect(30, 40, win.width() - 20, win.height() - 10));
        kept = win.geometry();
        win.keepGeometry();
    }
    char text[64] = {};
    QCOMPARE(db_param_get(PARAM_ID_MAIN_GEOMETRY, text), 0);
    {
        Cfrm_main again(nullptr);
        QCOMPARE(again.geometry(), kept);
    }
    // A place that is off the screen now (a monitor unplugged) is not taken back; nor is a spoilt text.
    for (const char* bad : {"5000,4000,600,400,0,0", "30,40,x,400,0,0", "30,40"}) {
        QCOMPARE(db_param_set(PARAM_ID_MAIN_GEOMETRY, bad), 0);
        Cfrm_main win(nullptr);
        QCOMPARE(win.size(), win.defaultSize());
    }
    QCOMPARE(db_param_set(PARAM_ID_MAIN_GEOMETRY, ""), 0);
}

void TestMainWindow::memoryOnlySaidEverywhereAndQuitAsks()
{
    // As after a start with an unusable local.dat; the file's handle comes back however the test ends.
    struct Cput_back
    {
        Clocal_db* file = localDB;
        ~Cput_back() { localDB = file; }
    } putBack;
    localDB = nullptr;
    {
        Cfrm_main win(nullptr);
        win.refreshStatus();
        QVERIFY(win.findChild<QLabel*>("statusMemory")->isVisibleTo(&win));
        win.findChild<QAction*>("actLocalHost")->trigger();
        QVERIFY(win.hostWindow()->windowTitle().contains("in memory only"));
        win.hostWindow()->hide();

        // Nothing typed yet: Quit goes without a question.
        QVERIFY(win.confirmQuit());
        QCOMPARE(db_host_set("nas.home.lan", "192.168.1.5", ""), 0);
        auto seen = answerNextBox(QMessageBox::No);
        QVERIFY(!win.confirmQuit());
        QVERIFY(seen->shown);
        QVERIFY2(seen->text.contains("one row of the local hosts and DoT servers is") && seen->text.contains("lost"),
                 qPrintable(seen->text));
        seen = answerNextBox(QMessageBox::Yes);
        QVERIFY(win.confirmQuit());
        // Closing the window asks the same; No keeps it open.
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        seen = answerNextBox(QMessageBox::No);
        win.close();
        QVERIFY(seen->shown);
        QVERIFY(win.isVisible());
        QCOMPARE(db_host_del("nas.home.lan", "192.168.1.5"), 0);
    }
    localDB = putBack.file;
    Cfrm_main win(nullptr);
    win.refreshStatus();
    QVERIFY(!win.findChild<QLabel*>("statusMemory")->isVisibleTo(&win));
}

void TestMainWindow::websiteShowsTheInstalledDocumentation()
{
    // A program run from a folder of the source tree (its build folder) finds the source's README.
    const QString appDir = QString::fromLocal8Bit(qgetenv("BRELLUM_TEST_DATA")) + "/../../build";
    const QString path = VeskDocumentationPath(appDir);
    QVERIFY2(path.endsWith("/README.md"), qPrintable(VeskDocumentationCandidates(appDir).join(", ")));
    Cfrm_main::setDocumentationDir(appDir);
    Cfrm_main win(nullptr);
    win.show();
    win.findChild<QAction*>("actWebsite")->trigger();
    QDialog* doc = nullptr;
    QTRY_VERIFY((doc = win.findChild<QDialog*>("docWindow")) != nullptr);
    auto* browser = doc->findChild<QTextBrowser*>("docBrowser");
    QVERIFY(browser->toPlainText().contains("A desktop DNS forwarder for Linux"));
    QVERIFY(!browser->toPlainText().contains("](docs/"));  // rendered, not the markdown text
    doc->close();
    // Nowhere to be found: a box says where it is, nothing opens.
    Cfrm_main::setDocumentationDir("/nonexistent/bin");
    if (VeskDocumentationPath("/nonexistent/bin").isEmpty()) {
        auto seen = closeNextBox();
        win.findChild<QAction*>("actWebsite")->trigger();
        QTRY_VERIFY(seen->shown);
        QVERIFY(seen->text.contains("README.md"));
    }
    Cfrm_main::setDocumentationDir(QString());
}

static bool noLauncher(const QString& folder)
{
    Q_UNUSED(folder);
    return false;
}

void TestMainWindow::aboutOpenFallsBackToThePath()
{
    Cfrm_main::setFolderOpener(noLauncher);
    Cfrm_main win(nullptr);
    win.show();
    win.findChild<QAction*>("actAbout")->trigger();
    QDialog* about = nullptr;
    QTRY_VERIFY((about = win.findChild<QDialog*>("aboutDialog")) != nullptr);
    about->findChild<QPushButton*>("aboutOpenLog")->click();
    QDialog* box = nullptr;
    QTRY_VERIFY((box = about->findChild<QDialog*>("folderBox")) != nullptr);
    const QString shown = box->findChild<QLineEdit*>("folderPath")->text();
    QVERIFY(shown.endsWith("/.brellum/log/"));
    box->findChild<QPushButton*>("folderCopy")->click();
    QCOMPARE(QApplication::clipboard()->text(), shown);
    box->close();
    about->close();
    Cfrm_main::setFolderOpener(nullptr);
}

static QStringList g_opened;
static void recordOpen(const QString& address)
{
    g_opened << address;
}
static std::vector<std::string> noServers()
{
    return {};
}
static std::vector<std::string> theNetworksServer()
{
    return {"10.9.0.1"};
}

// The offer in the bar, the button that starts the mode and opens a plain http address, the red time left, and
// the button that ends it. Without a known server of the network the click changes nothing and opens nothing.
void TestMainWindow::signinOfferedThenClickedThenEnded()
{
    veskSignin().reset();
    Cfrm_main::setOpenAddress(recordOpen);
    g_opened.clear();
    Cfrm_main win(nullptr);
    auto* text = win.findChild<QLabel*>("statusSignin");
    auto* signIn = win.findChild<QPushButton*>("btnSignin");
    auto* endIt = win.findChild<QPushButton*>("btnEndSignin");
    QVERIFY(text && signIn && endIt);
    win.show();
    win.refreshStatus();
    QVERIFY(!text->isVisible() && !signIn->isVisible() && !endIt->isVisible());

    veskSignin().noteConnectivity(VESK_NM_CONNECTIVITY_PORTAL);
    win.refreshStatus();
    QCOMPARE(text->text(), QString("This network wants you to sign in"));
    QVERIFY(signIn->isVisible());
    QCOMPARE(signIn->text(), QString("Sign in to the network"));
    QVERIFY(!endIt->isVisible());

    Cfrm_main::setNetworkServers(noServers);
    QTest::mouseClick(signIn, Qt::LeftButton);
    QCOMPARE(veskSignin().state(), int(SIGNIN_WANTED));
    QVERIFY(g_opened.isEmpty());

    Cfrm_main::setNetworkServers(theNetworksServer);
    QTest::mouseClick(signIn, Qt::LeftButton);
    QCOMPARE(veskSignin().state(), int(SIGNIN_ON));
    QCOMPARE(g_opened, QStringList{"http://example.com/"});
    QVERIFY(text->text().startsWith("Sign-in mode, 5:00 left"));
    QVERIFY(text->styleSheet().contains("#c00000"));
    QVERIFY(!signIn->isVisible());
    QVERIFY(endIt->isVisible());

    QTest::mouseClick(endIt, Qt::LeftButton);
    QCOMPARE(veskSignin().state(), int(SIGNIN_OFF));
    QVERIFY(!text->isVisible() && !endIt->isVisible());
    Cfrm_main::setNetworkServers(nullptr);
    Cfrm_main::setOpenAddress(nullptr);
}

void TestMainWindow::aboutShowsVersionAndFolders()
{
    Cfrm_main win(nullptr);
    win.show();
    QString version;
    QString dataDir;
    QString logDir;
    auto ran = whenModal<QDialog>([&](QDialog* dlg) {
        version = dlg->findChild<QLabel*>("aboutVersion")->text();
        dataDir = dlg->findChild<QLabel*>("aboutDataDir")->text();
        logDir = dlg->findChild<QLabel*>("aboutLogDir")->text();
        QVERIFY(dlg->findChild<QPushButton*>("aboutOpenData") != nullptr);
        dlg->reject();
    });
    win.findChild<QAction*>("actAbout")->trigger();
    QTRY_VERIFY(*ran);
    QVERIFY(version.contains("Brellum V26.8"));
    QVERIFY(dataDir.endsWith("/.brellum/config/"));
    QVERIFY(logDir.endsWith("/.brellum/log/"));
}

void TestMainWindow::maintenanceWindowsCreatedOnceAndShownAgain()
{
    Cfrm_main win(nullptr);
    win.show();
    QVERIFY(win.hostWindow() == nullptr && win.dotWindow() == nullptr);
    struct Ccase
    {
        const char* action;
        std::function<QWidget*()> get;
        const char* title;
    };
    const Ccase cases[] = {
        {"actLocalHost", [&win] { return static_cast<QWidget*>(win.hostWindow()); }, "Local host"},
        {"actDoT", [&win] { return static_cast<QWidget*>(win.dotWindow()); }, "Public DoT server"},
        {"actRules", [&win] { return static_cast<QWidget*>(win.ruleWindow()); }, "Forwarding rules"}};
    for (const Ccase& c : cases) {
        QAction* act = win.findChild<QAction*>(c.action);
        act->trigger();
        QWidget* first = c.get();
        QVERIFY(first != nullptr);
        QVERIFY(first->isVisible());
        QCOMPARE(first->parentWidget(), static_cast<QWidget*>(&win));
        QCOMPARE(first->windowTitle(), QString(c.title));
        // Beside or offset from the main window, never over its log exactly.
        QVERIFY(first->frameGeometry().topLeft() != win.frameGeometry().topLeft());
        QVERIFY(QGuiApplication::screens().first()->availableGeometry().contains(first->frameGeometry().topLeft()));
        act->trigger();  // already shown: nothing new
        QCOMPARE(c.get(), first);
        first->close();  // closing only hides
        QVERIFY(!first->isVisible());
        act->trigger();
        QCOMPARE(c.get(), first);
        QVERIFY(first->isVisible());
    }
    QCOMPARE(win.findChildren<Cfrm_list*>().size(), 3);
}

void TestMainWindow::everyShowCallsTheStarter()
{
    Cfrm_main win(nullptr);
    g_starts = 0;
    win.show();
    QCOMPARE(g_starts, 1);
    win.hide();
    win.show();
    // The show handling hands every show to the starter, which starts the service only once
    // (test_window_service_netns shows that the real one starts nothing new).
    QCOMPARE(g_starts, 2);
}

void TestMainWindow::exitEndsTheLoop()
{
    Cfrm_main win(nullptr);
    win.show();
    QTimer::singleShot(0, win.findChild<QAction*>("actExit"), &QAction::trigger);
    QTimer bound;  // a dead Exit fails the test instead of hanging it
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    bound.start(5000);
    QCOMPARE(QApplication::exec(), 0);
}

void TestMainWindow::closingTheMainWindowEndsTheProgram()
{
    Cfrm_main win(nullptr);
    win.show();
    win.findChild<QAction*>("actLocalHost")->trigger();
    QVERIFY(win.hostWindow()->isVisible());
    QTimer::singleShot(0, &win, &QWidget::close);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    bound.start(5000);
    QCOMPARE(QApplication::exec(), 0);
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
