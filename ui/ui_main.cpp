// The main window: the live log pane, the File and Help menus, and the two maintenance windows it opens.
#include "ui/ui_main.h"

#include "platform/base/kov_str.h"
#include "service/main.h"
#include "ui/ui_comm.h"
#include "ui/ui_dot.h"
#include "ui/ui_host.h"
#include "ui/ui_start.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <algorithm>
#include <new>
#include <utility>

static void (*g_serviceStarter)() = startDNSApp;  // GUI thread only

void Cfrm_main::setServiceStarter(void (*starter)())
{
    g_serviceStarter = starter;
}

Cfrm_main::Cfrm_main(QMainWindow* parent) : QMainWindow(parent, Qt::WindowFlags())
{
    VeskInitResources();
    m_hostWin = nullptr;
    m_dotWin = nullptr;
    setContextMenuPolicy(Qt::NoContextMenu);
    setupUI();
    establishSignalAndSlots();
    showWindowCenter();
}

void Cfrm_main::setupUI()
{
    if (objectName().isEmpty()) {
        setObjectName("MainWindow");
    }
    setWindowModality(Qt::ApplicationModal);
    resize(VeskHalfSize(WinDesktopSize()));
    setupCaption();
    setupMenuBar();
    setupToolbar();
    setupLogWin();
}

void Cfrm_main::setupCaption()
{
    Ckov_tmp_str title;
    title.set("Brellum %s", "V26.8");
    setWindowTitle(QString::fromUtf8(title.c_str()));
}

void Cfrm_main::setupMenuBar()
{
    QMenu* menuFile = menuBar()->addMenu("&File");
    menuFile->setObjectName("menuFile");
    m_actLocalHost = new QAction(QIcon(":/images/local.png"), "Local host", menuFile);
    m_actLocalHost->setObjectName("actLocalHost");
    menuFile->addAction(m_actLocalHost);
    m_actDoT = new QAction(QIcon(":/images/dot.png"), "Public DoT server", menuFile);
    m_actDoT->setObjectName("actDoT");
    menuFile->addAction(m_actDoT);
    menuFile->addSeparator();
    m_actExit = menuFile->addAction("Exit");
    m_actExit->setObjectName("actExit");

    QMenu* menuHelp = menuBar()->addMenu("&Help");
    menuHelp->setObjectName("menuHelp");
    m_actWebsite = menuHelp->addAction("Website");
    m_actWebsite->setObjectName("actWebsite");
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
    m_logWin = new QTextEdit(this);
    m_logWin->setObjectName("logPane");
    m_logWin->setReadOnly(true);
    m_logWin->setLineWrapMode(QTextEdit::NoWrap);
    // The pane only ever grows at its end and is cleared; an undo history would grow without bound.
    m_logWin->setUndoRedoEnabled(false);
    QFont font("DejaVu Sans Mono");
    font.setFixedPitch(true);
    font.setPointSize(10);
    m_logWin->setFont(font);
    const QFontMetrics metrics(font);
    m_logWin->setTabStopDistance(4 * metrics.horizontalAdvance(QLatin1Char(' ')));
    setCentralWidget(m_logWin);
    m_logWin->setFocus();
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
    connect(m_actExit, &QAction::triggered, qApp, &QCoreApplication::quit);
    connect(m_actWebsite, &QAction::triggered, this, &Cfrm_main::actHelpWebsite);
}

void Cfrm_main::showWindowCenter()
{
    move(VeskCenterPos(WinAvailableSize(), size()));
}

void Cfrm_main::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // On every show; the service starts only on the first call.
    if (g_serviceStarter != nullptr) {
        g_serviceStarter();
    }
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
    if (m_drawTimer->isActive()) {
        return;  // a draw is already due
    }
    const qint64 since = m_sinceDraw.isValid() ? m_sinceDraw.elapsed() : qint64(MinDrawGapMs);
    if (since < MinDrawGapMs) {
        // The queue stays non-empty until then, so no further wake-up comes: the timer draws what gathers.
        m_drawTimer->start(static_cast<int>(MinDrawGapMs - since));
        return;
    }
    drawQueuedLines();
}

void Cfrm_main::drawQueuedLines()
{
    m_sinceDraw.start();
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

    // The same pane as appending the lines one by one, clearing whenever a line arrives at a full pane: of all the
    // lines since the last clear (those shown, those dropped unseen, this batch) the pane keeps the last
    // ((total - 1) mod MaxLogLines) + 1, and those always lie within the batch.
    const uint64_t total = static_cast<uint64_t>(m_paneLines) + dropped + batch.size();
    bool clear = false;
    size_t skip = 0;
    if (total > static_cast<uint64_t>(MaxLogLines)) {
        // Never more than the batch: the pane holds at most MaxLogLines, and lines are dropped only from a full queue.
        const uint64_t keep = std::min<uint64_t>((total - 1) % MaxLogLines + 1, batch.size());
        clear = true;
        skip = batch.size() - static_cast<size_t>(keep);
    }

    QScrollBar* vbar = m_logWin->verticalScrollBar();
    const bool atBottom = vbar->value() >= vbar->maximum();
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
        QTextCursor cursor(m_logWin->document());
        cursor.movePosition(QTextCursor::End);
        cursor.beginEditBlock();
        for (size_t i = skip; i < batch.size(); ++i) {
            if (m_paneLines > 0) {
                cursor.insertBlock();
            }
            // Plain text: a log line is never read as markup.
            cursor.insertText(batch[i]);
            ++m_paneLines;
        }
        cursor.endEditBlock();
    }
    if (atBottom) {
        vbar->setValue(vbar->maximum());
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

void Cfrm_main::actHelpWebsite()
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(url_website), QUrl::TolerantMode));
}
