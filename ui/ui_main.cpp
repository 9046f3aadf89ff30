// The main window: the live log pane, the File and Help menus, and the two maintenance windows it opens.
#include "ui/ui_main.h"

#include "app/comm.h"
#include "db/db_dot.h"
#include "db/db_param.h"
#include "desktop/desktop_nm_signin.h"
#include "platform/base/kov_str.h"
#include "platform/upstream/dns_tls_client.h"
#include "service/main.h"
#include "service/vesk_query_log.h"
#include "service/vesk_signin.h"
#include "service/vesk_stats.h"
#include "service/vesk_tls_pool.h"
#include "ui/ui_autostart.h"
#include "ui/ui_comm.h"
#include "ui/ui_dns_switch.h"
#include "ui/ui_dot.h"
#include "ui/ui_help.h"
#include "ui/ui_host.h"
#include "ui/ui_path_check.h"
#include "ui/ui_queries.h"
#include "ui/ui_rule.h"
#include "ui/ui_start.h"
#include "ui/ui_stats.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

static void (*g_serviceStarter)() = startDNSApp;  // GUI thread only
static int g_trayAvailable = -1;  // GUI thread only: -1 ask the desktop (once the application exists), else tests say
static bool (*g_folderOpener)(const QString&) = nullptr;  // null: the desktop's; GUI thread only
static QString* g_docDir = nullptr;                       // null: the program's folder; GUI thread only

static const char kVersionText[] = "V26.8";
static constexpr int kStatusEveryMs = 1000;
// While the bar has shown the same for kStatusIdleAfter ticks it is read every kStatusIdleMs, so an idle window
// seldom wakes; the next log line (a question, a server that fails, a sign-in page) brings the pace back.
static constexpr int kStatusIdleMs = 5000;
static constexpr int kStatusIdleAfter = 3;

void Cfrm_main::setServiceStarter(void (*starter)())
{
    g_serviceStarter = starter;
}

void Cfrm_main::setTrayAvailable(bool available)
{
    g_trayAvailable = available ? 1 : 0;
}

void Cfrm_main::setFolderOpener(bool (*opener)(const QString& folder))
{
    g_folderOpener = opener;
}

void Cfrm_main::setDocumentationDir(const QString& appDir)
{
    delete g_docDir;
    g_docDir = appDir.isEmpty() ? nullptr : new (std::nothrow) QString(appDir);
}

Cfrm_main::Cfrm_main(QMainWindow* parent) : QMainWindow(parent, Qt::WindowFlags())
{
    VeskInitResources();
    m_hostWin = nullptr;
    m_dotWin = nullptr;
    setContextMenuPolicy(Qt::NoContextMenu);
    setupUI();
    establishSignalAndSlots();
    if (!restoreGeometryKept()) {
        showWindowCenter();
    }
}

void Cfrm_main::setupUI()
{
    if (objectName().isEmpty()) {
        setObjectName("MainWindow");
    }
    // Not application-modal: that would block every other top-level window of the program, the tray icon's
    // among them, so its clicks and its menu would never arrive. The program's own dialogs are modal themselves.
    setWindowModality(Qt::NonModal);
    resize(VeskHalfSize(WinDesktopSize()));
    setupCaption();
    setupMenuBar();
    setupToolbar();
    setupLogWin();
    setupLogBar();
    setupQueryTabs();
    setupStatusBar();
    setupTray();
    resize(defaultSize());
}

void Cfrm_main::setupCaption()
{
    Ckov_tmp_str title;
    title.set("Brellum %s", kVersionText);
    setWindowTitle(QString::fromUtf8(title.c_str()));
}

void Cfrm_main::setupMenuBar()
{
    QMenu* menuFile = menuBar()->addMenu("&File");
    menuFile->setObjectName("menuFile");
    m_actLocalHost = new QAction(QIcon(":/images/local.png"), "Local host", menuFile);
    m_actLocalHost->setObjectName("actLocalHost");
    m_actLocalHost->setShortcut(QKeySequence("Ctrl+H"));
    menuFile->addAction(m_actLocalHost);
    m_actDoT = new QAction(QIcon(":/images/dot.png"), "Public DoT server", menuFile);
    m_actDoT->setObjectName("actDoT");
    m_actDoT->setShortcut(QKeySequence("Ctrl+D"));
    menuFile->addAction(m_actDoT);
    m_actRules = new QAction(QIcon(":/images/dns.png"), "Forwarding rules", menuFile);
    m_actRules->setObjectName("actRules");
    m_actRules->setShortcut(QKeySequence("Ctrl+R"));
    menuFile->addAction(m_actRules);
    menuFile->addSeparator();
    m_actUseBrellum = menuFile->addAction("Use Brellum for this computer");
    m_actUseBrellum->setObjectName("actUseBrellum");
    m_actUseBrellum->setCheckable(true);
    m_actStartAtLogin = menuFile->addAction("Start Brellum at login");
    m_actStartAtLogin->setObjectName("actStartAtLogin");
    m_actStartAtLogin->setCheckable(true);
    m_actStartAtLogin->setChecked(autostart_present());
    menuFile->addSeparator();
    m_actExit = menuFile->addAction("Exit");
    m_actExit->setObjectName("actExit");
    m_actExit->setShortcut(QKeySequence("Ctrl+Q"));

    QMenu* menuLog = menuBar()->addMenu("&Log");
    menuLog->setObjectName("menuLog");
    m_actPause = menuLog->addAction("Pause");
    m_actPause->setObjectName("actPause");
    m_actPause->setCheckable(true);
    m_actPause->setShortcut(QKeySequence("Ctrl+P"));
    m_actClear = menuLog->addAction("Clear");
    m_actClear->setObjectName("actClear");
    m_actClear->setShortcut(QKeySequence("Ctrl+L"));
    m_actFilter = menuLog->addAction("Filter");
    m_actFilter->setObjectName("actFilter");
    m_actFilter->setShortcut(QKeySequence("Ctrl+F"));

    QMenu* menuHelp = menuBar()->addMenu("&Help");
    menuHelp->setObjectName("menuHelp");
    m_actWebsite = menuHelp->addAction("Website");
    m_actWebsite->setObjectName("actWebsite");
    m_actAbout = menuHelp->addAction("About Brellum");
    m_actAbout->setObjectName("actAbout");
    m_actAbout->setShortcut(QKeySequence("F1"));
    m_actAboutQt = menuHelp->addAction("About Qt");
    m_actAboutQt->setObjectName("actAboutQt");
}

void Cfrm_main::setupToolbar()
{
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    QToolBar* bar = new QToolBar(this);
    bar->setObjectName("mainToolBar");
    addToolBar(bar);
    bar->setMovable(false);
    bar->addAction(m_actLocalHost);
    bar->addSeparator();
    bar->addAction(m_actDoT);
}

void Cfrm_main::setupLogWin()
{
    // The central area holds tabs, the log first; the tab bar shows once there is a second tab.
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("centralTabs");
    m_tabs->setDocumentMode(true);
    m_tabs->setTabBarAutoHide(true);
    auto* page = new QWidget(m_tabs);
    page->setObjectName("logPage");
    auto* rows = new QVBoxLayout(page);
    rows->setObjectName("logPageLayout");
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    // A plain-text pane lays out only the lines in sight (one line a block), where a rich one would shape every
    // line as it arrives: with a line per question that layout was most of the program's work per question.
    m_logWin = new QPlainTextEdit(page);
    m_logWin->setObjectName("logPane");
    m_logWin->setReadOnly(true);
    m_logWin->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The pane only ever grows at its end and is cleared; an undo history would grow without bound.
    m_logWin->setUndoRedoEnabled(false);
    QFont font("DejaVu Sans Mono");
    font.setFixedPitch(true);
    font.setPointSize(10);
    // Latin text in a fixed-pitch font has nothing to shape (no kerning, no ligatures): each line that comes into
    // sight is then laid out from the font's character map instead of through the shaper. Scripts that need shaping
    // still get it.
    font.setStyleStrategy(QFont::PreferNoShaping);
    m_logWin->setFont(font);
    const QFontMetrics metrics(font);
    m_logWin->setTabStopDistance(4 * metrics.horizontalAdvance(QLatin1Char(' ')));
    rows->addWidget(m_logWin, 1);

    // The pane's state in a line of its own, where it is seen while the pane is held.
    m_logNote = new QLabel(page);
    m_logNote->setObjectName("logNote");
    m_logNote->setContentsMargins(6, 2, 6, 2);
    m_logNote->hide();
    rows->addWidget(m_logNote);

    m_tabs->addTab(page, "Log");
    setCentralWidget(m_tabs);
    m_logWin->setFocus();
}

void Cfrm_main::setLogNote(const QString& text)
{
    m_logNote->setText(text);
    m_logNote->setVisible(!text.isEmpty());
}

void Cfrm_main::setupQueryTabs()
{
    m_queries = new Cfrm_queries(m_tabs);
    m_tabs->addTab(m_queries, "&Queries");
    m_stats = new Cfrm_stats(m_tabs);
    m_tabs->addTab(m_stats, "&Statistics");
    connect(m_queries, &Cfrm_queries::showInLog, this, &Cfrm_main::showQueryInLog);
    connect(m_queries, &Cfrm_queries::addAsLocalHost, this, &Cfrm_main::addQueryAsHost);
    // The filter box and Pause act on the Log and Queries tabs alike: their bar goes with whichever of the two
    // is shown.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        QToolBar* bar = findChild<QToolBar*>("logToolBar");
        QWidget* page = m_tabs->widget(index);
        if (bar == nullptr || (page != m_queries && page != m_logWin->parentWidget())) {
            return;
        }
        static_cast<QVBoxLayout*>(page->layout())->insertWidget(0, bar);
        bar->show();
    });
    // Alt+1, Alt+2, Alt+3: the tabs in order, wherever the focus is (the tables keep the arrow and page keys).
    for (int i = 0; i < m_tabs->count(); ++i) {
        auto* key = new QShortcut(QKeySequence(QString("Alt+%1").arg(i + 1)), this);
        connect(key, &QShortcut::activated, m_tabs, [this, i] { m_tabs->setCurrentIndex(i); });
    }
    // Runs only while questions come (see takeQueryRecords), so an idle window does not wake for it.
    m_queryTimer = new QTimer(this);
    m_queryTimer->setObjectName("queryTimer");
    m_queryTimer->setInterval(QueryTakeMs);
    connect(m_queryTimer, &QTimer::timeout, this, &Cfrm_main::takeQueryRecords);
    veskQueryLogEnable(true);
}

void Cfrm_main::takeQueryRecords()
{
    int count = 0;
    uint64_t dropped = 0;
    const Cvesk_query_rec* recs = veskQueryTake(&count, &dropped);
    m_queries->addDropped(dropped);
    m_stats->stats().addDropped(QDateTime::currentMSecsSinceEpoch(), dropped);
    if (recs == nullptr || count == 0) {
        if (dropped == 0) {
            m_queryTimer->stop();  // nothing came: the next log line, or the status tick, takes up again
        }
        return;
    }
    if (!m_queryTimer->isActive() || m_queryTimer->interval() != QueryTakeMs) {
        m_queryTimer->start(QueryTakeMs);  // more are likely to follow: take them every QueryTakeMs while they do
    }
    m_queries->model()->addRecords(recs, count);
    for (int i = 0; i < count; ++i) {
        m_stats->stats().add(recs[i]);
    }
}

void Cfrm_main::showQueryInLog(const Cvesk_query_rec& rec)
{
    m_tabs->setCurrentIndex(0);
    // The question's own line: "[id] 'client' query domain 'name'", the last one in the pane.
    const QString needle = QString::asprintf("[%04x] '", rec.id) + QString::fromUtf8(rec.client) + "' query domain '" +
                           QString::fromUtf8(rec.name) + "'";
    QTextCursor found =
        m_logWin->document()->find(needle, m_logWin->document()->characterCount(), QTextDocument::FindBackward);
    if (found.isNull()) {
        setLogNote("that question's line is no longer in the pane");
        return;
    }
    found.select(QTextCursor::LineUnderCursor);
    m_follow = false;  // the pane holds while the user reads the line
    m_logWin->setTextCursor(found);
    m_logWin->ensureCursorVisible();
}

void Cfrm_main::addQueryAsHost(const QString& name, const QString& addr)
{
    if (m_hostWin == nullptr) {
        m_hostWin = new (std::nothrow) Cfrm_host(this);
    }
    if (m_hostWin != nullptr) {
        m_hostWin->addFilled(name, addr);
    }
}

void Cfrm_main::establishSignalAndSlots()
{
    m_drawTimer = new QTimer(this);
    m_drawTimer->setObjectName("logDrawTimer");
    m_drawTimer->setSingleShot(true);
    connect(m_drawTimer, &QTimer::timeout, this, &Cfrm_main::drawQueuedLines);
    connect(this, &Cfrm_main::sigServerLogInfo, this, &Cfrm_main::slotShowLog);
    connect(m_actLocalHost, &QAction::triggered, this, &Cfrm_main::actShowLocalHosts);
    connect(m_actDoT, &QAction::triggered, this, &Cfrm_main::actShowDoTs);
    connect(m_actRules, &QAction::triggered, this, &Cfrm_main::actShowRules);
    connect(m_actExit, &QAction::triggered, this, &Cfrm_main::actExit);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Cfrm_main::keepGeometry);
    connect(m_actWebsite, &QAction::triggered, this, &Cfrm_main::actHelpWebsite);
    connect(m_actAbout, &QAction::triggered, this, &Cfrm_main::actHelpAbout);
    connect(m_actAboutQt, &QAction::triggered, qApp, &QApplication::aboutQt);
    m_dnsSwitch = new Cdns_switch(this);
    m_dnsSwitch->setObjectName("dnsSwitch");
    connect(m_actUseBrellum, &QAction::triggered, this, &Cfrm_main::actUseBrellum);
    connect(m_actStartAtLogin, &QAction::triggered, this, &Cfrm_main::actStartAtLogin);
    connect(m_dnsSwitch, &Cdns_switch::done, this, &Cfrm_main::dnsSwitchDone);
    connect(m_dnsSwitch, &Cdns_switch::stateKnown, m_actUseBrellum, &QAction::setChecked);
    m_dnsSwitch->query();
    connect(m_actPause, &QAction::toggled, this, &Cfrm_main::actPause);
    connect(m_actClear, &QAction::triggered, this, &Cfrm_main::actClear);
    connect(m_actFilter, &QAction::triggered, m_filterEdit, [this] {
        m_filterEdit->setFocus();
        m_filterEdit->selectAll();
    });
    connect(m_filterEdit, &QLineEdit::textChanged, this, &Cfrm_main::filterChanged);
    connect(m_logWin->verticalScrollBar(), &QScrollBar::valueChanged, this, &Cfrm_main::scrollMoved);
    connect(m_logWin->verticalScrollBar(), &QScrollBar::rangeChanged, this, &Cfrm_main::scrollRange);
    m_statusTimer = new QTimer(this);
    m_statusTimer->setObjectName("statusTimer");
    connect(m_statusTimer, &QTimer::timeout, this, &Cfrm_main::statusTick);
    m_statusTimer->start(kStatusEveryMs);
}

void Cfrm_main::statusTick()
{
    // A record whose log line came before it was written, or one held behind a paused pane, waits at most for
    // this tick.
    if (!m_queryTimer->isActive()) {
        takeQueryRecords();
    }
    refreshStatus();
    QString shown;
    for (const QLabel* label : {m_statListen, m_statUpstream, m_statCounts, m_statStale, m_statSignin, m_logNote}) {
        shown += label->text() + QLatin1Char('\n');
    }
    if (m_tray != nullptr) {
        shown += m_tray->toolTip();
    }
    if (shown != m_statusShown) {
        m_statusShown = shown;
        m_statusSame = 0;
        if (m_statusTimer->interval() != kStatusEveryMs) {
            m_statusTimer->start(kStatusEveryMs);
        }
    } else if (++m_statusSame >= kStatusIdleAfter && m_statusTimer->interval() != kStatusIdleMs) {
        m_statusTimer->start(kStatusIdleMs);
    }
}

void Cfrm_main::setupLogBar()
{
    // Above the pane, in the log's own tab: the filter and the commands that act on the pane.
    QWidget* page = m_logWin->parentWidget();
    QToolBar* bar = new QToolBar(page);
    bar->setObjectName("logToolBar");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_filterEdit = new QLineEdit(bar);
    m_filterEdit->setObjectName("logFilter");
    m_filterEdit->setPlaceholderText("Filter (Ctrl+F): only lines holding this text");
    m_filterEdit->setClearButtonEnabled(true);
    m_filterEdit->setMinimumWidth(fontMetrics().horizontalAdvance(m_filterEdit->placeholderText()) + 40);
    bar->addWidget(m_filterEdit);
    bar->addAction(m_actPause);
    bar->addAction(m_actClear);
    static_cast<QVBoxLayout*>(page->layout())->insertWidget(0, bar);
}

// The counters of the status bar's second row, after "queries N:", in order. A new counter is one more line here.
struct Cmain_counter
{
    const char* label;
    const std::atomic<uint64_t>* count;
};
static const Cmain_counter kMainCounters[] = {
    {"local hosts", &veskStats.local}, {"cache", &veskStats.cached},      {"upstream", &veskStats.upstream},
    {"rule servers", &veskStats.rule}, {"SERVFAIL", &veskStats.servfail}, {"dropped", &veskStats.dropped},
};

// The counts row; each count is read once (relaxed: a count is a figure for the eye, not a synchronisation).
static QString main_counts_text(uint64_t (*read)(const std::atomic<uint64_t>&))
{
    QStringList parts;
    for (const Cmain_counter& c : kMainCounters) {
        parts << QString("%1 %2").arg(QLatin1String(c.label), Cfrm_main::countText(read(*c.count)));
    }
    return QString("queries %1: %2").arg(Cfrm_main::countText(read(veskStats.queries)), parts.join(", "));
}

QString Cfrm_main::countText(uint64_t count)
{
    QLocale locale;
    if (locale.language() == QLocale::C) {
        locale = QLocale(QLocale::English);  // the C locale groups no digits, and a million should read as one
    }
    return locale.toString(static_cast<qulonglong>(count));
}

void Cfrm_main::setupStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName("statusBar");
    bar->setSizeGripEnabled(false);
    m_statListen = new QLabel(bar);
    m_statListen->setObjectName("statusListen");
    m_statUpstream = new QLabel(bar);
    m_statUpstream->setObjectName("statusUpstream");
    m_statCounts = new QLabel(bar);
    m_statCounts->setObjectName("statusCounts");
    m_statStale = new QLabel(bar);
    m_statStale->setObjectName("statusStale");
    m_statStale->hide();
    // The window opens wide enough for a long run's counts where the screen allows; on a narrower one they wrap
    // between two counts rather than lose their end.
    m_statCounts->setWordWrap(true);
    m_statMemory = new QLabel(bar);
    m_statMemory->setObjectName("statusMemory");
    m_statMemory->setStyleSheet("color: #c00000;");
    m_statMemory->setText("Data in memory only: local.dat could not be used, so changes are lost on quitting");
    m_statMemory->hide();
    m_statData = new QLabel(bar);
    m_statData->setObjectName("statusData");
    m_statData->setStyleSheet("color: #b00000;");
    m_statData->setWordWrap(true);
    m_statData->hide();
    m_statPath = new QLabel(bar);
    m_statPath->setObjectName("statusPath");
    m_statPath->hide();
    m_statSignin = new QLabel(bar);
    m_statSignin->setObjectName("statusSignin");
    m_btnSignin = new QPushButton("Sign in to the network", bar);
    m_btnSignin->setObjectName("btnSignin");
    m_btnEndSignin = new QPushButton("End sign-in mode", bar);
    m_btnEndSignin->setObjectName("btnEndSignin");
    connect(m_btnSignin, &QPushButton::clicked, this, &Cfrm_main::actSignin);
    connect(m_btnEndSignin, &QPushButton::clicked, this, &Cfrm_main::actEndSignin);
    for (QWidget* w : {static_cast<QWidget*>(m_statSignin), static_cast<QWidget*>(m_btnSignin),
                       static_cast<QWidget*>(m_btnEndSignin)}) {
        w->hide();
    }
    // Rows, not one line: the counts of a long run and a problem naming a file are each about as wide as a window
    // on half a screen, and one line too long for the window cut them off unread.
    auto* panel = new QWidget(bar);
    panel->setObjectName("statusPanel");
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    auto* top = new QHBoxLayout;
    top->setSpacing(fontMetrics().horizontalAdvance("  "));
    top->addWidget(m_statListen);
    top->addWidget(m_statUpstream);
    top->addStretch(1);
    rows->addLayout(top);
    auto* signin = new QHBoxLayout;
    signin->setSpacing(fontMetrics().horizontalAdvance("  "));
    signin->addWidget(m_statSignin);
    signin->addWidget(m_btnSignin);
    signin->addWidget(m_btnEndSignin);
    signin->addStretch(1);
    rows->addLayout(signin);
    rows->addWidget(m_statPath);
    rows->addWidget(m_statCounts);
    rows->addWidget(m_statStale);
    rows->addWidget(m_statMemory);
    rows->addWidget(m_statData);
    bar->addWidget(panel, 1);
    refreshStatus();
}

QSize Cfrm_main::defaultSize() const
{
    const QSize half = VeskHalfSize(WinDesktopSize());
    // The lines every start writes first, with a deep home folder, and the upstream line a user meets first.
    Ckov_tmp_str dir;
    getAppDataDir(dir);
    const QString stamp = "2026-12-21 15:55:25.403 | ";
    const QString lines[] = {
        stamp + "All data are stored in '" + QString::fromUtf8(dir.c_str()) + "'.",
        stamp + "DoT server '1.1.1.1' is not answering: unreachable (Network is unreachable).",
    };
    const QFontMetrics pane(m_logWin->font());
    int width = 0;
    for (const QString& line : lines) {
        width = qMax(width, pane.horizontalAdvance(line));
    }
    // The document's margin on both sides, the frame, a vertical scroll bar and a little air.
    const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_logWin);
    width += 2 * static_cast<int>(m_logWin->document()->documentMargin()) + 2 * m_logWin->frameWidth() + extent + 8;
    const QFontMetrics bar(m_statCounts->font());
    width = qMax(width, bar.horizontalAdvance(main_counts_text([](const std::atomic<uint64_t>&) {
        return uint64_t(1000000);
    })) + 24);
    width = qMax(width, bar.horizontalAdvance(m_statMemory->text()) + 24);
    QSize size(qMax(half.width(), width), qMax(half.height(), sizeHint().height()));
    const QSize avail = WinAvailableSize();
    if (avail.isValid() && !avail.isEmpty()) {
        size = size.boundedTo(avail);
    }
    return size;
}

// The tray icon's picture for a state: the program's icon with a coloured mark in its corner.
static QIcon main_state_icon(const QColor& mark)
{
    QPixmap pix = QPixmap(":images/dns.png").scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&pix);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(mark);
    painter.drawEllipse(QRectF(36, 36, 26, 26));
    painter.end();
    return QIcon(pix);
}

void Cfrm_main::setupTray()
{
    if (g_trayAvailable == 0 || (g_trayAvailable < 0 && !QSystemTrayIcon::isSystemTrayAvailable())) {
        return;  // the desktop has no tray: the window alone shows the state
    }
    m_tray = new QSystemTrayIcon(this);
    m_tray->setObjectName("trayIcon");
    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName("trayMenu");
    QAction* show = m_trayMenu->addAction("Show");
    show->setObjectName("trayShow");
    connect(show, &QAction::triggered, this, &Cfrm_main::bringToFront);
    m_trayMenu->addAction(m_actLocalHost);
    m_trayMenu->addAction(m_actDoT);
    m_trayMenu->addAction(m_actRules);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_actUseBrellum);
    m_trayMenu->addAction(m_actStartAtLogin);
    m_trayMenu->addSeparator();
    QAction* quit = m_trayMenu->addAction("Quit");
    quit->setObjectName("trayQuit");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    quit->setShortcutContext(Qt::WidgetShortcut);  // shown for the eye; the window's own Exit takes the keys
    connect(quit, &QAction::triggered, this, &Cfrm_main::actExit);
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why != QSystemTrayIcon::Trigger) {
            return;
        }
        if (isVisible() && !isMinimized()) {
            hide();
        } else {
            bringToFront();
        }
    });
    m_tray->setIcon(main_state_icon(QColor(0x70, 0x80, 0x90)));
    m_tray->show();
    refreshStatus();
}

QString Cfrm_main::listenText(int state, int port, int err, bool ipv6)
{
    switch (state) {
    case LISTEN_OK:
        return ipv6 ? QString("listening on 127.0.0.1 and ::1 port %1").arg(port)
                    : QString("listening on 127.0.0.1 port %1").arg(port);
    case LISTEN_IN_USE:
        return QString("not listening: port %1 is in use by another program").arg(port);
    case LISTEN_NOT_ALLOWED:
        return QString("not allowed to use port %1").arg(port);
    case LISTEN_FAILED:
        return QString("not listening on port %1: %2").arg(port).arg(QString::fromLocal8Bit(std::strerror(err)));
    default:
        return QString("not listening yet");
    }
}

// The servers in the DoT list as the user keeps it (0 also when the table cannot be read).
static int main_listed_servers()
{
    Cdb_query q(cacheDB);
    if (cacheDB == nullptr || q.prepare("select count(*) from tbl_dot") != 0 || q.step() != kDbRow) {
        return 0;
    }
    return static_cast<int>(q.getRowIntVal(0));
}

QString Cfrm_main::upstreamText(const std::vector<Cdot_health>& health, int* state)
{
    *state = UPSTREAM_NOT_ASKED;
    int asked = 0;
    int answering = 0;
    std::vector<int> rtts;
    for (const Cdot_health& h : health) {
        // The engine remembers every server it has asked; one the user has since deleted is no longer theirs. A
        // forwarding rule's server (it has a given text) is not one of the DoT list.
        if (h.state == DOT_HEALTH_NOT_ASKED || h.port != VESK_DOT_PORT || h.given[0] != 0 ||
            cache_dot_find(h.server, nullptr) != 0) {
            continue;
        }
        ++asked;
        if (h.state == DOT_HEALTH_ANSWERING) {
            ++answering;
            if (h.srttMs >= 0) {
                rtts.push_back(h.srttMs);  // a failing server's old round trip says nothing of now
            }
        }
    }
    if (asked == 0) {
        if (main_listed_servers() == 0) {
            // Nothing to ask: every question that needs upstream fails until a server is added.
            *state = UPSTREAM_NONE;
            return QString("No DoT server listed");
        }
        return QString("DoT servers not asked yet");
    }
    if (answering == 0) {
        *state = UPSTREAM_NONE;
        return QString("No DoT server answering");
    }
    *state = answering < asked ? UPSTREAM_SOME : UPSTREAM_ALL;
    QString text = QString("%1 of %2 DoT servers answering").arg(answering).arg(asked);
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        const size_t mid = rtts.size() / 2;
        const int median = rtts.size() % 2 == 1 ? rtts[mid] : (rtts[mid - 1] + rtts[mid] + 1) / 2;
        text += QString(", median round trip %1 ms").arg(median);
    }
    return text;
}

QColor Cfrm_main::upstreamColor(int state)
{
    switch (state) {
    case UPSTREAM_NONE:
        return QColor(0xc0, 0x00, 0x00);
    case UPSTREAM_SOME:
        return QColor(0xa0, 0x60, 0x00);
    default:
        return QColor();
    }
}

void Cfrm_main::trayState(int listen, int upstream, bool memoryOnly, QString* tip, QColor* mark)
{
    const QColor red(0xc0, 0x20, 0x20);
    const QColor amber(0xe0, 0x90, 0x10);
    const QColor green(0x30, 0xa0, 0x40);
    const QColor grey(0x70, 0x80, 0x90);
    QString word;
    if (listen != LISTEN_OK) {
        word = listen == LISTEN_NOT_STARTED ? QString("starting") : QString("not listening");
        *mark = listen == LISTEN_NOT_STARTED ? grey : red;
    } else if (upstream == UPSTREAM_NONE) {
        word = "no DoT server answering";
        *mark = red;
    } else if (upstream == UPSTREAM_SOME) {
        word = "some DoT servers are failing";
        *mark = amber;
    } else if (upstream == UPSTREAM_NOT_ASKED) {
        word = "listening, DoT servers not asked yet";
        *mark = grey;
    } else {
        word = "answering";
        *mark = green;
    }
    if (memoryOnly) {
        // Nothing typed is kept: never shown as all well.
        word += "; data in memory only, changes are lost on quitting";
        if (*mark == green || *mark == grey) {
            *mark = amber;
        }
    }
    *tip = "Brellum: " + word;
}

void Cfrm_main::refreshStatus()
{
    if (m_statListen == nullptr) {
        return;
    }
    const Cvesk_stats& st = veskStats;
    const int state = st.listenState.load(std::memory_order_acquire);
    const int port = st.listenPort.load(std::memory_order_relaxed);
    const bool listening = state == LISTEN_OK;
    m_statListen->setText(listenText(state, port, st.listenErrno.load(std::memory_order_relaxed),
                                     st.listenIPv6.load(std::memory_order_relaxed)));
    m_statListen->setStyleSheet(listening || state == LISTEN_NOT_STARTED ? QString() : QString("color: #c00000;"));

    int upstream = UPSTREAM_NOT_ASKED;
    m_statUpstream->setText(upstreamText(Cdns_tls_client::healthSnapshot(), &upstream));
    const QColor color = upstreamColor(upstream);
    m_statUpstream->setStyleSheet(color.isValid() ? QString("color: %1;").arg(color.name()) : QString());

    m_statCounts->setText(
        main_counts_text([](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }));
    // Answers that stood in for an upstream that could not answer, and names asked again before they lapsed: a
    // row of their own once there is any.
    const uint64_t stale = st.stale.load(std::memory_order_relaxed);
    const uint64_t refreshed = st.refreshed.load(std::memory_order_relaxed);
    m_statStale->setText(QString("stale answers %1, refreshed before they lapsed %2").arg(stale).arg(refreshed));
    m_statStale->setVisible(stale > 0 || refreshed > 0);
    const bool memoryOnly = VeskMemoryOnly();
    m_statMemory->setVisible(memoryOnly);

    const int signin = veskSignin().state();
    const int left = veskSignin().secondsLeft();
    const QString leftText = QString("%1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QChar('0'));
    m_statSignin->setText(signin == SIGNIN_ON
                              ? "Sign-in mode, " + leftText + ": questions go in plain DNS to the network's own servers"
                              : QString("This network wants you to sign in"));
    m_statSignin->setStyleSheet(signin == SIGNIN_ON ? QString("color: #c00000;") : QString("color: #a06000;"));
    m_statSignin->setVisible(signin != SIGNIN_OFF);
    m_btnSignin->setVisible(signin == SIGNIN_WANTED);
    m_btnEndSignin->setVisible(signin == SIGNIN_ON);
    if (signin == SIGNIN_WANTED && m_signinShown != SIGNIN_WANTED && m_tray != nullptr) {
        m_tray->showMessage("Brellum", "This network wants you to sign in", QSystemTrayIcon::Warning, 15000);
    }
    m_signinShown = signin;

    if (m_logNote != nullptr) {
        const int waiting = m_held ? pendingLogLines() : 0;
        if (waiting > 0) {
            setLogNote(
                QString("%1: %2 lines waiting").arg(m_actPause->isChecked() ? "paused" : "scrolled up").arg(waiting));
        } else if (m_actPause->isChecked()) {
            setLogNote("paused");
        }
    }

    if (m_tray != nullptr) {
        QString tip;
        QColor mark;
        trayState(state, upstream, memoryOnly, &tip, &mark);
        // Sign-in mode says itself first: questions go in clear while it lasts.
        if (signin == SIGNIN_ON) {
            tip = "Brellum: sign-in mode, " + leftText + "; " + tip.mid(9);
            mark = QColor(0xc0, 0x20, 0x20);
        } else if (signin == SIGNIN_WANTED) {
            tip = "Brellum: this network wants you to sign in; " + tip.mid(9);
        }
        if (m_pathCheck != nullptr && !m_pathCheck->text().isEmpty()) {
            tip += "\n" + m_pathCheck->text();
        }
        if (m_tray->toolTip() != tip) {
            m_tray->setToolTip(tip);
            m_tray->setIcon(main_state_icon(mark));
        }
    }

    if (!listening && state != LISTEN_NOT_STARTED && !m_bindBoxShown && isVisible()) {
        m_bindBoxShown = true;
        QString text = listenText(state, port, st.listenErrno.load(std::memory_order_relaxed), false) + ".\n\n";
        if (state == LISTEN_IN_USE) {
            text += "Find the program that holds it: sudo ss -lunp 'sport = :53'\n"
                    "then stop it (sudo systemctl disable --now NAME). Brellum tries the port again every 10 "
                    "seconds and starts answering once it is free.";
        } else {
            // The right goes to the launcher beside the program, never to the program itself.
            const QString launcher = QCoreApplication::applicationDirPath() + "/brellum-launch";
            text += "Give Brellum's launcher the right to bind it: sudo setcap cap_net_bind_service=+ep " + launcher +
                    "\nthen start Brellum with " + launcher + ".";
        }
        text += "\n\nBrellum keeps running, so you can still edit the local hosts and DoT servers.";
        auto* box =
            new QMessageBox(QMessageBox::Warning, "Brellum: port 53", text, QMessageBox::Ok, this, VeskDialogFlags());
        box->setObjectName("bindBox");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();  // does not block: the status keeps refreshing behind it
    }
}

namespace {

Cfrm_main::Fnetwork_servers g_networkServers = &veskNetworkServersFromFiles;

void openInBrowser(const QString& address)
{
    QDesktopServices::openUrl(QUrl(address));
}

Cfrm_main::Fopen_address g_openAddress = &openInBrowser;
// A plain http address of a site kept for examples (RFC 2606): the network's page catches the request, whatever
// the address, and no real site is asked; NetworkManager's own check address replaces it where it is known.
QString g_signinAddress = "http://example.com/";

}  // namespace

void Cfrm_main::setNetworkServers(Fnetwork_servers f)
{
    g_networkServers = f != nullptr ? f : &veskNetworkServersFromFiles;
}

void Cfrm_main::setOpenAddress(Fopen_address f)
{
    g_openAddress = f != nullptr ? f : &openInBrowser;
}

void Cfrm_main::setSigninAddress(const QString& address)
{
    // Only a plain http address: https cannot be caught by the network's page, and nothing else is a page.
    g_signinAddress = address.startsWith("http://") ? address : QString("http://example.com/");
}

QString Cfrm_main::signinAddress()
{
    return g_signinAddress;
}

void Cfrm_main::actSignin()
{
    if (veskSignin().start(g_networkServers()) == 0) {
        const QString nm = DesktopSigninAddress();
        g_openAddress(nm.isEmpty() ? g_signinAddress : nm);
    }
    refreshStatus();
}

void Cfrm_main::actEndSignin()
{
    veskSignin().end("ended by the user");
    refreshStatus();
}

void Cfrm_main::addStartupProblem(const QString& text)
{
    m_problems << text;
    m_statData->setText(
        m_problems.size() == 1
            ? m_problems.first()
            : QString("%1 (and %2 more start-up problems)").arg(m_problems.first()).arg(m_problems.size() - 1));
    m_statData->show();
}

void Cfrm_main::showStartupProblems()
{
    if (m_problems.isEmpty() || m_problemsShown) {
        return;
    }
    m_problemsShown = true;
    QString text = "Brellum could not use all of its data:\n\n" + m_problems.join("\n") +
                   "\n\nNo file was changed or repaired. Brellum runs on with what it could load.";
    auto* box = new QMessageBox(QMessageBox::Warning, "Brellum: data", text, QMessageBox::Ok, this, VeskDialogFlags());
    box->setObjectName("dataBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void Cfrm_main::bringToFront()
{
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void Cfrm_main::actHelpAbout()
{
    auto* dlg = new QDialog(this, VeskDialogFlags());
    dlg->setObjectName("aboutDialog");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle("About Brellum");
    auto* grid = new QGridLayout;
    auto* title = new QLabel(QString("<b>Brellum %1</b><br>A desktop DNS forwarder: local hosts, a cache, and DNS "
                                     "over TLS to the servers you choose.")
                                 .arg(kVersionText),
                             dlg);
    title->setObjectName("aboutVersion");
    grid->addWidget(title, 0, 0, 1, 3);
    Ckov_tmp_str dataDir;
    getConfigDir(dataDir);
    Ckov_tmp_str logDir;
    getLogDir(logDir);
    const std::pair<const char*, QString> folders[] = {{"Data folder", QString::fromUtf8(dataDir.c_str())},
                                                       {"Log folder", QString::fromUtf8(logDir.c_str())}};
    int row = 1;
    for (const auto& [label, path] : folders) {
        grid->addWidget(new QLabel(QString(label) + ":", dlg), row, 0);
        auto* where = new QLabel(path, dlg);
        where->setObjectName(row == 1 ? "aboutDataDir" : "aboutLogDir");
        where->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(where, row, 1);
        auto* open = new QPushButton("Open", dlg);
        open->setObjectName(row == 1 ? "aboutOpenData" : "aboutOpenLog");
        const QString dir = path;
        connect(open, &QPushButton::clicked, dlg, [dlg, dir] { VeskOpenFolder(dlg, dir, g_folderOpener); });
        grid->addWidget(open, row, 2);
        ++row;
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dlg);
    buttons->setObjectName("buttonBox");
    QPushButton* qt = buttons->addButton("About Qt", QDialogButtonBox::HelpRole);
    connect(qt, &QPushButton::clicked, qApp, &QApplication::aboutQt);
    connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
    grid->addWidget(buttons, row, 0, 1, 3);
    dlg->setLayout(grid);
    dlg->open();
}

bool Cfrm_main::paneHeld() const
{
    return m_actPause->isChecked() || !m_follow;
}

bool Cfrm_main::passesFilter(const QString& line) const
{
    return m_filter.isEmpty() || line.contains(m_filter, Qt::CaseInsensitive);
}

void Cfrm_main::actPause(bool paused)
{
    m_actPause->setText(paused ? "Resume" : "Pause");
    m_queries->model()->setPaused(paused);
    if (!paused) {
        setLogNote(QString());
        drawQueuedLines();
    } else {
        setLogNote("paused");
    }
}

void Cfrm_main::actClear()
{
    m_recent.clear();
    m_logWin->clear();
    m_paneLines = 0;
    setLogNote(QString());
}

void Cfrm_main::filterChanged(const QString& text)
{
    m_filter = text;
    redrawFromRecent();
    m_queries->model()->setFilter(text);
}

void Cfrm_main::redrawFromRecent()
{
    QString all;
    int lines = 0;
    for (const QString& line : m_recent) {
        if (!passesFilter(line)) {
            continue;
        }
        if (lines > 0) {
            all += QLatin1Char('\n');
        }
        all += line;
        ++lines;
    }
    QWidget* view = m_logWin->viewport();
    view->setUpdatesEnabled(false);  // see drawQueuedLines
    m_drawing = true;
    m_logWin->setPlainText(all);
    m_drawing = false;
    m_paneLines = lines;
    m_follow = true;
    QScrollBar* vbar = m_logWin->verticalScrollBar();
    vbar->setValue(vbar->maximum());
    view->setUpdatesEnabled(true);
}

// Only the user moves the value below the end: the pane's own draws are fenced off by m_drawing, and a range that
// grows as the text is laid out moves the end, not the value (scrollRange keeps a following pane at the end).
void Cfrm_main::scrollMoved(int value)
{
    if (m_drawing) {
        return;
    }
    m_follow = value >= m_logWin->verticalScrollBar()->maximum();
    if (m_follow && m_held) {
        slotShowLog(QString());
    }
}

void Cfrm_main::scrollRange(int min, int max)
{
    Q_UNUSED(min);
    if (m_follow) {
        m_logWin->verticalScrollBar()->setValue(max);
    }
}

void Cfrm_main::showWindowCenter()
{
    move(VeskCenterPos(WinAvailableSize(), size()));
}

void Cfrm_main::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    startService();
    QTimer::singleShot(0, this, &Cfrm_main::showStartupProblems);
}

void Cfrm_main::startService()
{
    // On every show; the service starts only on the first call.
    if (g_serviceStarter != nullptr) {
        g_serviceStarter();
    }
    if (m_pathCheck == nullptr && g_serviceStarter == startDNSApp) {
        m_pathCheck = new Cpath_check(this);
        m_pathCheck->setObjectName("pathCheck");
        connect(m_pathCheck, &Cpath_check::changed, this, &Cfrm_main::pathChanged);
        // The listener binds on its own thread: the first check waits a moment for it.
        QTimer::singleShot(Cpath_check::AfterChangeMs, m_pathCheck, &Cpath_check::checkNow);
    }
}

void Cfrm_main::pathChanged()
{
    const QString text = m_pathCheck->text();
    m_statPath->setText(text);
    m_statPath->setVisible(!text.isEmpty());
    m_statPath->setStyleSheet(m_pathCheck->state() == PATH_BYPASS ? QString("color: #c06000;") : QString());
    refreshStatus();  // the tray's tool-tip
}

void Cfrm_main::actUseBrellum(bool checked)
{
    m_actUseBrellum->setChecked(!checked);  // the mark follows the helper's result, not the click
    if (!Cdns_switch::helperInstalled()) {
        VeskWarningBox("Brellum: use for this computer", Cdns_switch::notInstalledText());
        return;
    }
    if (m_dnsSwitch->set(checked)) {
        m_actUseBrellum->setEnabled(false);
    }
}

void Cfrm_main::dnsSwitchDone(bool on, int rc, const QString& text)
{
    m_actUseBrellum->setEnabled(true);
    if (rc == DNS_SWITCH_DONE) {
        m_actUseBrellum->setChecked(on);
        // The computer now asks Brellum for every name: without it after the next login it would have none.
        if (on && !m_actStartAtLogin->isChecked()) {
            setStartAtLogin(true);
        }
        if (m_pathCheck != nullptr) {
            m_pathCheck->checkNow();
        }
        return;
    }
    if (rc == DNS_SWITCH_DISMISSED) {
        return;  // the user said no to the password prompt
    }
    QString why = text.isEmpty() ? QString("The DNS setup helper ended with status %1.").arg(rc) : text;
    if (rc == DNS_SWITCH_REFUSED) {
        why += "\n\nNothing was changed. See \"Making the computer use it\" in the README for doing it by hand.";
    }
    VeskWarningBox("Brellum: use for this computer", why);
}

void Cfrm_main::actStartAtLogin(bool checked)
{
    setStartAtLogin(checked);
}

bool Cfrm_main::setStartAtLogin(bool on)
{
    const int rc = on ? autostart_write(autostart_exec()) : autostart_remove();
    const int err = errno;
    m_actStartAtLogin->setChecked(autostart_present());
    if (rc == AUTOSTART_OK) {
        return true;
    }
    const QString dir = autostart_dir();
    const QString why = rc == AUTOSTART_NO_HOME ? QString("There is no home folder to keep it in.")
                        : rc == AUTOSTART_BAD_FOLDER
                            ? QString("%1 is not a folder of yours alone.").arg(dir)
                            : QString("%1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(err)));
    VeskWarningBox("Brellum: start at login", QString(on ? "Brellum could not set itself to start at login. %1"
                                                         : "Brellum could not stop starting at login. %1")
                                                  .arg(why));
    return false;
}

// One log entry is one pane line: line breaks inside a text (a hostile query name, say) become blanks, so no
// entry can pose as several.
static QString main_one_line(const char* text)
{
    QString line = QString::fromUtf8(text);
    for (QChar& c : line) {
        const ushort u = c.unicode();
        // U+FDD0 and U+FDD1 are the text document's frame marks, which it also takes as block ends.
        if (u == '\n' || u == '\r' || u == 0x0b || u == 0x0c || u == 0x2028 || u == 0x2029 || u == 0xfdd0 ||
            u == 0xfdd1) {
            c = QLatin1Char(' ');
        }
    }
    return line;
}

void Cfrm_main::displayLogInfo(const char* text)
{
    QString line = main_one_line(text);
    QString first;
    m_logMtx.Take();  // guards m_logQueue and m_logDropped
    const bool wasEmpty = m_logQueue.empty();
    m_logQueue.push_back(std::move(line));
    if (m_logQueue.size() > static_cast<size_t>(MaxLogLines)) {
        // More lines than the pane can ever show are waiting: the oldest would be cleared away unseen anyway.
        m_logQueue.pop_front();
        ++m_logDropped;
    }
    if (wasEmpty) {
        first = m_logQueue.front();
    }
    m_logMtx.Give();
    // Only the line that found the queue empty wakes the GUI thread; the lines after it ride along in its batch.
    if (wasEmpty) {
        emit sigServerLogInfo(first);
    }
}

int Cfrm_main::pendingLogLines()
{
    m_logMtx.Take();  // guards m_logQueue
    const int n = static_cast<int>(m_logQueue.size());
    m_logMtx.Give();
    return n;
}

void Cfrm_main::slotShowLog(const QString& logInfo)
{
    Q_UNUSED(logInfo);  // it is the first line of the queue, drawn with the others
    // The records of the questions whose lines came are taken in this same wake. The take timer then runs from the
    // last batch of lines on, so while batches keep coming it never wakes the window by itself; after the last, it
    // takes the records written after their lines, until a take finds nothing. The status bar is read every second
    // again.
    takeQueryRecords();
    m_queryTimer->start(QueryLateMs);
    if (m_statusTimer->interval() != kStatusEveryMs) {
        m_statusSame = 0;
        m_statusTimer->start(kStatusEveryMs);
    }
    if (m_drawTimer->isActive()) {
        return;  // a draw is already due
    }
    const qint64 since = m_sinceDraw.isValid() ? m_sinceDraw.elapsed() : qint64(MinDrawGapMs);
    // A batch of the log daemon's coming a hair short of the gap is drawn now: putting it off would cost a wake.
    if (since < MinDrawGapMs - DrawGapSlackMs) {
        // The queue stays non-empty until then, so no further wake-up comes: the timer draws what gathers.
        m_drawTimer->start(static_cast<int>(MinDrawGapMs - since));
        return;
    }
    drawQueuedLines();
}

void Cfrm_main::drawQueuedLines()
{
    m_sinceDraw.start();
    if (paneHeld()) {
        // The lines wait in the queue; letting the pane go (resume, or scrolling back down) draws them.
        m_held = true;
        return;
    }
    const bool wasHeld = m_held;
    m_held = false;
    if (wasHeld) {
        setLogNote(QString());  // no longer waiting; a restart below says what it skipped
    }
    std::deque<QString> batch;
    uint64_t dropped = 0;
    m_logMtx.Take();  // guards m_logQueue and m_logDropped
    batch.swap(m_logQueue);
    dropped = m_logDropped;
    m_logDropped = 0;
    m_logMtx.Give();
    if (batch.empty()) {
        return;
    }
    for (const QString& line : batch) {
        m_recent.push_back(line);
    }
    while (m_recent.size() > static_cast<size_t>(MaxLogLines)) {
        m_recent.pop_front();
    }
    if (!m_filter.isEmpty()) {
        std::deque<QString> kept;
        for (QString& line : batch) {
            if (passesFilter(line)) {
                kept.push_back(std::move(line));
            }
        }
        batch.swap(kept);
        dropped = 0;  // unseen lines may or may not have matched: only what is shown counts toward a clear
        if (batch.empty()) {
            return;
        }
    }
    if (wasHeld && dropped > 0) {
        // The pane starts over with a line that says what it could not keep while it was held.
        setLogNote(QString("%1 lines skipped while the pane was held").arg(dropped));
        batch.push_front(QString("... %1 lines skipped while the pane was held ...").arg(dropped));
    }
    const bool restart = wasHeld && dropped > 0;

    // The same pane as appending the lines one by one, clearing whenever a line arrives at a full pane: of all the
    // lines since the last clear (those shown, those dropped unseen, this batch) the pane keeps the last
    // ((total - 1) mod MaxLogLines) + 1, and those always lie within the batch.
    const uint64_t total = static_cast<uint64_t>(m_paneLines) + dropped + batch.size();
    bool clear = restart;  // a restart keeps the whole batch: at most MaxLogLines lines and the note
    size_t skip = 0;
    if (!restart && total > static_cast<uint64_t>(MaxLogLines)) {
        // Never more than the batch: the pane holds at most MaxLogLines, and lines are dropped only from a full queue.
        const uint64_t keep = std::min<uint64_t>((total - 1) % MaxLogLines + 1, batch.size());
        clear = true;
        skip = batch.size() - static_cast<size_t>(keep);
    }

    // A few lines at the end of a pane in sight: the lines above move up on the screen as they are and only the
    // new ones are drawn. The layout's own signals would have the whole viewport drawn on every change, so they
    // are held over the insertion and its new size is passed on after.
    QWidget* view = m_logWin->viewport();
    QTextDocument* doc = m_logWin->document();
    const int inSight = view->height() / qMax(1, m_logWin->fontMetrics().lineSpacing());
    const bool fewLines = !clear && view->isVisible() && static_cast<int>(batch.size() - skip) < inSight;
    // Otherwise the viewport's updates stay off until the pane is at its end again: a pane in sight measures a move
    // of its top by laying out every line it passes, where with updates off it only takes the new top, and the
    // lines in sight are laid out as the viewport is drawn whole after.
    if (!fewLines) {
        view->setUpdatesEnabled(false);
    }
    int firstNew = 0;  // the block of the first line drawn
    m_drawing = true;
    if (clear) {
        // The pane starts over: it is set whole, one line per block as the appends would make them (a line holds no
        // line break), which costs a third of inserting the lines one by one. So goes every draw of a flood.
        QString all;
        for (size_t i = skip; i < batch.size(); ++i) {
            if (i > skip) {
                all += QLatin1Char('\n');
            }
            all += batch[i];
        }
        m_logWin->setPlainText(all);  // plain text: a log line is never read as markup
        m_paneLines = static_cast<int>(batch.size() - skip);
    } else {
        firstNew = m_paneLines > 0 ? doc->blockCount() : 0;
        QAbstractTextDocumentLayout* layout = doc->documentLayout();
        {
            const QSignalBlocker held(fewLines ? layout : nullptr);
            QTextCursor cursor(doc);
            cursor.movePosition(QTextCursor::End);
            // One insertion of the lines joined by line breaks makes the same blocks as a block and a text per line
            // (a line holds no line break), at a fraction of the cursor's work per call. Plain text: a log line is
            // never read as markup.
            QString text;
            for (size_t i = skip; i < batch.size(); ++i) {
                if (m_paneLines > 0) {
                    text += QLatin1Char('\n');
                }
                text += batch[i];
                ++m_paneLines;
            }
            cursor.insertText(text);
        }
        if (fewLines) {
            // The new lines are laid out first (they are about to be drawn anyway), so the width passed on is
            // already theirs and the scroll bars are set once.
            for (QTextBlock b = doc->findBlockByNumber(firstNew); b.isValid(); b = b.next()) {
                layout->blockBoundingRect(b);
            }
            emit layout->documentSizeChanged(layout->documentSize());
        }
    }
    m_drawing = false;
    QScrollBar* vbar = m_logWin->verticalScrollBar();
    vbar->setValue(vbar->maximum());  // only a pane that follows is drawn
    if (fewLines) {
        // The move to the end scrolled the old lines up and bared the strip below them; a pane not yet full did
        // not move. Either way the new lines are drawn from their top to the viewport's end.
        const int top = qMax(0, m_logWin->cursorRect(QTextCursor(doc->findBlockByNumber(firstNew))).top());
        view->update(QRect(0, top, view->width(), view->height() - top));
    } else {
        view->setUpdatesEnabled(true);
    }
}

void Cfrm_main::actShowLocalHosts()
{
    if (m_hostWin == nullptr) {
        m_hostWin = new (std::nothrow) Cfrm_host(this);
    }
    if (m_hostWin != nullptr) {
        m_hostWin->show();
    }
}

void Cfrm_main::actShowDoTs()
{
    if (m_dotWin == nullptr) {
        m_dotWin = new (std::nothrow) Cfrm_dot(this);
    }
    if (m_dotWin != nullptr) {
        m_dotWin->show();
    }
}

void Cfrm_main::actShowRules()
{
    if (m_ruleWin == nullptr) {
        m_ruleWin = new (std::nothrow) Cfrm_rule(this);
    }
    if (m_ruleWin != nullptr) {
        m_ruleWin->show();
    }
}

void Cfrm_main::actHelpWebsite()
{
    // The documentation that came with the program: it needs no network, and it describes this version.
    VeskShowDocumentation(this, g_docDir != nullptr ? *g_docDir : QCoreApplication::applicationDirPath());
}

void Cfrm_main::actExit()
{
    if (confirmQuit()) {
        QCoreApplication::quit();
    }
}

bool Cfrm_main::confirmQuit()
{
    const int rows = VeskUnsavedRows();
    if (rows == 0) {
        return true;
    }
    const QString what = rows == 1 ? QString("one row of the local hosts and DoT servers is")
                                   : QString("%1 rows of the local hosts and DoT servers are").arg(rows);
    return VeskConfirmBox("Quit Brellum",
                          QString("local.dat could not be used, so %1 kept in memory only and lost when Brellum "
                                  "quits.\n\nExport the local hosts first to keep them. Quit anyway?")
                              .arg(what),
                          this);
}

void Cfrm_main::closeEvent(QCloseEvent* event)
{
    if (!confirmQuit()) {
        event->ignore();
        return;
    }
    keepGeometry();
    QMainWindow::closeEvent(event);
}

void Cfrm_main::keepGeometry()
{
    if (cacheDB == nullptr) {
        return;
    }
    const QRect r = normalGeometry();
    if (!r.isValid()) {
        return;
    }
    const QString text = QString("%1,%2,%3,%4,%5,%6")
                             .arg(r.x())
                             .arg(r.y())
                             .arg(r.width())
                             .arg(r.height())
                             .arg(isMaximized() ? 1 : 0)
                             .arg(m_tabs->currentIndex());
    char old[DB_PARAM_SIZE] = {};
    if (db_param_get(PARAM_ID_MAIN_GEOMETRY, old) == 0 && text == QLatin1String(old)) {
        return;
    }
    db_param_set(PARAM_ID_MAIN_GEOMETRY, text.toLatin1().constData());
}

bool Cfrm_main::restoreGeometryKept()
{
    char kept[DB_PARAM_SIZE] = {};
    if (cacheDB == nullptr || db_param_get(PARAM_ID_MAIN_GEOMETRY, kept) != 0) {
        return false;
    }
    const QStringList parts = QString::fromLatin1(kept).split(',');
    if (parts.size() < 4) {
        return false;
    }
    int v[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < parts.size() && i < 6; ++i) {
        bool ok = false;
        v[i] = parts.at(i).toInt(&ok);
        if (!ok) {
            return false;
        }
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return false;
    }
    // A screen that has since become smaller, or gone: a place off it is not taken back, a size is cut to it.
    const QRect avail = screen->availableGeometry();
    const QSize size = QSize(v[2], v[3]).expandedTo(minimumSizeHint()).boundedTo(avail.size());
    const QRect r(QPoint(v[0], v[1]), size);
    if (!avail.intersects(r) || !avail.contains(r.topLeft() + QPoint(48, 16))) {
        return false;
    }
    setGeometry(r);
    if (v[5] >= 0 && v[5] < m_tabs->count()) {
        m_tabs->setCurrentIndex(v[5]);
    }
    if (v[4] == 1) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    return true;
}
