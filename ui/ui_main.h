// The main window: the live log pane, the File and Help menus, and the two maintenance windows it opens.
//
// Threads: everything runs on the GUI thread except displayLogInfo, which the log daemon calls. It only queues
// the line under m_logMtx and, when the queue was empty, emits sigServerLogInfo; the queued connection wakes the
// GUI thread, whose slot takes every line queued since and draws them in one go, at most once per MinDrawGapMs
// (a wake-up sooner than that is put off to the end of the gap). So a flood of lines costs the GUI thread a bounded
// share of its time, and the queue never holds more lines than the pane could ever show.
#pragma once

#include "log/log.h"
#include "platform/base/kov_sync.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <deque>

class Cfrm_dot;
class Cfrm_host;
class QAction;
class QShowEvent;
class QTextEdit;
class QTimer;

class Cfrm_main : public QMainWindow, public Cvesk_log_view
{
    Q_OBJECT
public:
    // The pane is cleared when a line arrives while it holds this many lines.
    static constexpr int MaxLogLines = 1024;
    // Least time between two draws of queued lines, in milliseconds.
    static constexpr int MinDrawGapMs = 100;

    explicit Cfrm_main(QMainWindow* parent);

    // Log daemon thread: hands one line (UTF-8, null allowed) over to the GUI thread without waiting for it.
    void displayLogInfo(const char* text) override;

    // What the first show starts: the DNS service. Tests put a stand-in here so no service thread runs beside them.
    static void setServiceStarter(void (*starter)());

    // Lines waiting for the pane (at most MaxLogLines).
    int pendingLogLines();
    Cfrm_host* hostWindow() const { return m_hostWin; }
    Cfrm_dot* dotWindow() const { return m_dotWin; }

signals:
    void sigServerLogInfo(const QString& logInfo);

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    // Draws every queued line; logInfo is the first of them and is taken from the queue with the rest.
    void slotShowLog(const QString& logInfo);
    void actShowLocalHosts();
    void actShowDoTs();
    void actHelpWebsite();
    // Takes every queued line and draws it as the one-by-one appends with their clears would have.
    void drawQueuedLines();

private:
    void setupUI();
    void setupCaption();
    void setupMenuBar();
    void setupToolbar();
    void setupLogWin();
    void establishSignalAndSlots();
    void showWindowCenter();

    QAction* m_actLocalHost = nullptr;
    QAction* m_actDoT = nullptr;
    QAction* m_actExit = nullptr;
    QAction* m_actWebsite = nullptr;
    QTextEdit* m_logWin = nullptr;
    Cfrm_host* m_hostWin = nullptr;  // created on first use, then kept
    Cfrm_dot* m_dotWin = nullptr;    // created on first use, then kept

    Ckov_mutex m_logMtx;             // guards m_logQueue and m_logDropped
    std::deque<QString> m_logQueue;  // lines not drawn yet, oldest first, at most MaxLogLines
    uint64_t m_logDropped = 0;       // lines dropped from the queue's front since the last drain
    int m_paneLines = 0;             // lines in the pane since its last clear (GUI thread)
    QElapsedTimer m_sinceDraw;       // since the last draw (GUI thread)
    QTimer* m_drawTimer = nullptr;   // a put-off draw (GUI thread)
};
