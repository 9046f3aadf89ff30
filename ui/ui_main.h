// The main window: the live log pane, the File and Help menus, and the two maintenance windows it opens.
//
// Threads: everything runs on the GUI thread except displayLogInfo, which the log daemon calls. It only queues
// the line under m_logMtx and, when the queue was empty, emits sigServerLogInfo; the queued connection wakes the
// GUI thread, whose slot takes every line queued since and draws them in one go, at most once per MinDrawGapMs
// (a wake-up sooner than that by more than DrawGapSlackMs is put off to the end of the gap); the same wake takes the
// Queries tab's records. So a flood of lines costs the GUI thread a bounded
// share of its time, and the queue never holds more lines than the pane could ever show.
//
// The pane is held (lines wait in the queue, the oldest dropped past MaxLogLines) while the user has paused it or
// scrolled up to read; when it is let go it catches up and says how many lines it skipped. A filter shows only the
// lines holding its text, those that come later included. The status bar says once a second whether the service
// listens, how its DoT servers fare and what it has answered (every few seconds while nothing changes and no log
// line comes); the tray icon shows the same state.
//
// File and the tray's menu hold the switch "Use Brellum for this computer" (Cdns_switch: the system's resolver
// becomes Brellum, through the DNS setup helper run by pkexec) and "Start Brellum at login" (ui_autostart). Once
// the real service is started, Cpath_check tells in the status bar and the tray's tool-tip whether the computer's
// lookups reach it.
//
// Sign-in mode (service/vesk_signin.h): when the network wants a sign-in, the status bar says so with a button
// "Sign in to the network" and the tray shows a message; the click starts the mode (5 minutes at most) and offers
// the browser a plain http address for the network's page to catch; while it is on, the bar and the tray say so in
// red with the time left, and a button ends it.
#pragma once

#include "log/log.h"
#include "platform/base/kov_sync.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class Cdns_switch;
class Cfrm_dot;
class Cpath_check;
class Cfrm_rule;
struct Cdot_health;
class Cfrm_host;
class Cfrm_queries;
class Cfrm_stats;
struct Cvesk_query_rec;
class QAction;
class QLabel;
class QColor;
class QLineEdit;
class QMenu;
class QCloseEvent;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;

class Cfrm_main : public QMainWindow, public Cvesk_log_view
{
    Q_OBJECT
public:
    // The pane is cleared when a line arrives while it holds this many lines.
    static constexpr int MaxLogLines = 1024;
    // Least time between two draws of queued lines, in milliseconds (less DrawGapSlackMs, below).
    static constexpr int MinDrawGapMs = 100;
    // How much short of MinDrawGapMs a wake may come and still draw at once.
    static constexpr int DrawGapSlackMs = 10;

    explicit Cfrm_main(QMainWindow* parent);

    // Log daemon thread: hands one line (UTF-8, null allowed) over to the GUI thread without waiting for it.
    void displayLogInfo(const char* text) override;

    // What the first show starts: the DNS service. Tests put a stand-in here so no service thread runs beside them;
    // with a stand-in no path check runs either, as it would ask the machine's own resolver.
    static void setServiceStarter(void (*starter)());
    // Whether the desktop has a tray, as the window is built (tests say so on a platform without one).
    static void setTrayAvailable(bool available);
    // What every show does: starts the service (once) and, with the real service, the path check.
    void startService();
    // true when the window has a tray icon: a start with --tray then stays hidden.
    bool hasTray() const { return m_tray != nullptr; }
    Cpath_check* pathCheck() const { return m_pathCheck; }
    Cdns_switch* dnsSwitch() const { return m_dnsSwitch; }
    // What About's "Open" opens a folder with (null: the desktop's opener). Tests put a failing one here.
    static void setFolderOpener(bool (*opener)(const QString& folder));
    // Where Help looks for the documentation as if the program were there (blank: its own folder). Tests.
    static void setDocumentationDir(const QString& appDir);

    // Lines waiting for the pane (at most MaxLogLines).
    int pendingLogLines();
    // Reads the service's state and counters into the status bar and the tray icon (the status timer calls it
    // once a second); the first time it finds the port not bound it opens a box that says why and what to do.
    void refreshStatus();

    // Where the sign-in mode finds the network's own DNS servers, and how it opens an address in the browser:
    // the files that name them and the desktop's browser, unless set (the NetworkManager reader, tests).
    using Fnetwork_servers = std::vector<std::string> (*)();
    using Fopen_address = void (*)(const QString& address);
    static void setNetworkServers(Fnetwork_servers f);
    static void setOpenAddress(Fopen_address f);
    // The plain http address offered to the browser at the click, for the network's sign-in page to catch.
    static void setSigninAddress(const QString& address);
    static QString signinAddress();

public slots:
    // The button "Sign in to the network": starts sign-in mode with the network's own servers and opens the
    // address in the browser. Nothing happens when the servers are not known (the log says why).
    void actSignin();
    // The button "End sign-in mode".
    void actEndSignin();

public:
    // A problem found at start-up with the data (file and cause): the status bar says so, and after the first
    // show one box lists them all.
    void addStartupProblem(const QString& text);
    // Raises the window for a second start of the program.
    void bringToFront();
    // The status bar's text for the listener's state, and the tray's state word: tests read them.
    static QString listenText(int state, int port, int err, bool ipv6);
    // How the listed DoT servers fare.
    enum Eupstream : int
    {
        UPSTREAM_NOT_ASKED = 0,  // none asked yet
        UPSTREAM_ALL = 1,        // every server asked is answering
        UPSTREAM_SOME = 2,       // some are, some are not
        UPSTREAM_NONE = 3,       // servers were asked and none is answering, or none is listed
    };
    // The status bar's text for the health of the listed servers, and *state: "n of m DoT servers answering,
    // median round trip x ms", "No DoT server answering" (no median: nothing answers), "DoT servers not asked
    // yet", or "No DoT server listed".
    static QString upstreamText(const std::vector<Cdot_health>& health, int* state);
    // The colour of that text: red for none answering, amber for some; invalid (the bar's own) otherwise.
    static QColor upstreamColor(int state);
    // The tray's tool-tip and mark from the listener's state, the servers' (Eupstream) and whether the data is in
    // memory only.
    static void trayState(int listen, int upstream, bool memoryOnly, QString* tip, QColor* mark);
    // A count as the status bar shows it: with the locale's thousands separators (English ones in the C locale).
    static QString countText(uint64_t count);
    // The size the window opens at without a kept one: half the screen, widened until the log's first lines and
    // the counts of a long run (a million of each) are read whole, never beyond the available area.
    QSize defaultSize() const;
    // Keeps the window's place and size (and the open tab) in tbl_param for the next start; done on quitting.
    void keepGeometry();
    // Takes them back from tbl_param; false when none is kept or it no longer fits the screen.
    bool restoreGeometryKept();
    // Asks before quitting while rows would be lost (data in memory only); true to quit.
    bool confirmQuit();
    QTabWidget* centralTabs() const { return m_tabs; }
    Cfrm_host* hostWindow() const { return m_hostWin; }
    Cfrm_queries* queriesView() const { return m_queries; }
    Cfrm_stats* statsView() const { return m_stats; }
    // Takes the records of the questions answered since the last call into the Queries and Statistics views. Each
    // batch of log lines takes them in its wake; the query timer takes those written after it, QueryLateMs after
    // the last batch, and while its takes find records (no lines bring takes: the pane is held) every QueryTakeMs,
    // until a take finds nothing; while it is stopped, the status tick calls it once a second.
    void takeQueryRecords();
    // How often the timer takes records while its takes find some, in milliseconds.
    static constexpr int QueryTakeMs = 200;
    // How long after the last batch of log lines the timer takes the records written after it: longer than the
    // time between batches at a desktop's pace, so while questions come it does not wake the window by itself.
    static constexpr int QueryLateMs = 1000;
    Cfrm_dot* dotWindow() const { return m_dotWin; }
    Cfrm_rule* ruleWindow() const { return m_ruleWin; }

signals:
    void sigServerLogInfo(const QString& logInfo);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    // Draws every queued line; logInfo is the first of them and is taken from the queue with the rest.
    void slotShowLog(const QString& logInfo);
    void actShowLocalHosts();
    void actShowDoTs();
    void actShowRules();
    void actHelpWebsite();
    void actHelpAbout();
    // The switch was clicked to checked: the helper is asked to make it so; the mark follows its result.
    void actUseBrellum(bool checked);
    void actStartAtLogin(bool checked);
    void dnsSwitchDone(bool on, int rc, const QString& text);
    void pathChanged();
    void actExit();
    void actPause(bool paused);
    void actClear();
    void filterChanged(const QString& text);
    // The pane's scroll bar moved: back at the bottom, a held pane catches up.
    void scrollMoved(int value);
    void scrollRange(int min, int max);
    // Takes every queued line and draws it as the one-by-one appends with their clears would have.
    void drawQueuedLines();
    // The status timer: takes waiting query records, refreshes the bar, and slows down while the bar stays the same.
    void statusTick();

private:
    void setupUI();
    void setupCaption();
    void setupMenuBar();
    void setupToolbar();
    void setupLogWin();
    void setupQueryTabs();
    // The log line of rec's question, found in the pane and selected on the Log tab.
    void showQueryInLog(const Cvesk_query_rec& rec);
    void addQueryAsHost(const QString& name, const QString& addr);
    void establishSignalAndSlots();
    void showWindowCenter();
    void setupLogBar();
    void setupStatusBar();
    void setupTray();
    // The note under the pane (held lines, lines skipped); the line is hidden while there is none.
    void setLogNote(const QString& text);
    void showStartupProblems();
    // Writes or removes the autostart entry; the action's mark follows what is on disk. false with a box on failure.
    bool setStartAtLogin(bool on);
    // True while new lines must not reach the pane: paused, or scrolled up.
    bool paneHeld() const;
    bool passesFilter(const QString& line) const;
    // Sets the pane whole to the recent lines that pass the filter (at most MaxLogLines).
    void redrawFromRecent();

    QAction* m_actLocalHost = nullptr;
    QAction* m_actDoT = nullptr;
    QAction* m_actUseBrellum = nullptr;
    QAction* m_actStartAtLogin = nullptr;
    QAction* m_actRules = nullptr;
    QAction* m_actExit = nullptr;
    QAction* m_actWebsite = nullptr;
    QAction* m_actAbout = nullptr;
    QAction* m_actAboutQt = nullptr;
    QAction* m_actPause = nullptr;
    QAction* m_actClear = nullptr;
    QAction* m_actFilter = nullptr;
    QLineEdit* m_filterEdit = nullptr;
    QTabWidget* m_tabs = nullptr;           // the central area: the log is the first tab
    QLabel* m_logNote = nullptr;            // held lines, lines skipped: a line of its own under the pane
    QLabel* m_statListen = nullptr;         // listening or why not
    QLabel* m_statUpstream = nullptr;       // the DoT servers
    QLabel* m_statCounts = nullptr;         // what the service answered since start
    QLabel* m_statStale = nullptr;          // stale answers and names refreshed before they lapsed; hidden while none
    QLabel* m_statData = nullptr;           // start-up problems with the data
    QLabel* m_statPath = nullptr;           // whether the computer's lookups come through
    QLabel* m_statMemory = nullptr;         // the data is in memory only
    QLabel* m_statSignin = nullptr;         // the network wants a sign-in, or sign-in mode's time left
    QPushButton* m_btnSignin = nullptr;     // "Sign in to the network"
    QPushButton* m_btnEndSignin = nullptr;  // "End sign-in mode"
    int m_signinShown = 0;                  // the sign-in state last shown (Evesk_signin_state)
    QTimer* m_statusTimer = nullptr;
    QString m_statusShown;              // what the bar and the tray showed at the last tick
    int m_statusSame = 0;               // ticks since that last changed
    QSystemTrayIcon* m_tray = nullptr;  // null where the desktop has no tray
    QMenu* m_trayMenu = nullptr;
    Cdns_switch* m_dnsSwitch = nullptr;
    Cpath_check* m_pathCheck = nullptr;  // made by the first start of the real service
    QString m_filter;
    std::deque<QString> m_recent;  // the latest lines drawn or filtered away, at most MaxLogLines (GUI thread)
    QStringList m_problems;
    bool m_bindBoxShown = false;
    bool m_problemsShown = false;
    bool m_held = false;     // a draw was put off because the pane was held
    bool m_follow = true;    // the view stays at the end: the user has not scrolled up
    bool m_drawing = false;  // the pane's own change of its text is under way
    QPlainTextEdit* m_logWin = nullptr;
    Cfrm_queries* m_queries = nullptr;  // the Queries tab
    Cfrm_stats* m_stats = nullptr;      // the Statistics tab
    QTimer* m_queryTimer = nullptr;     // takes the service's query records (GUI thread)
    Cfrm_host* m_hostWin = nullptr;     // created on first use, then kept
    Cfrm_dot* m_dotWin = nullptr;       // created on first use, then kept
    Cfrm_rule* m_ruleWin = nullptr;     // created on first use, then kept

    Ckov_mutex m_logMtx;             // guards m_logQueue and m_logDropped
    std::deque<QString> m_logQueue;  // lines not drawn yet, oldest first, at most MaxLogLines
    uint64_t m_logDropped = 0;       // lines dropped from the queue's front since the last drain
    int m_paneLines = 0;             // lines in the pane since its last clear (GUI thread)
    QElapsedTimer m_sinceDraw;       // since the last draw (GUI thread)
    QTimer* m_drawTimer = nullptr;   // a put-off draw (GUI thread)
};
