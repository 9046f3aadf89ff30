// The user-visible log: any thread formats a line with outputLog; the log daemon thread appends it to the day's
// file ~/.brellum/log/vesk_log_<date>.txt (CR LF endings) and hands it to the registered view (the main window).
#pragma once

#include "platform/base/kov_obj.h"

// Formats "<date time> | <message>" (message cut to 4095 bytes) and queues it. Never waits but for one append.
void outputLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Queues one finished line and wakes the daemon.
void saveLogToBuf(const char* line);
// Waits until the daemon has written every line queued so far, at most timeoutMs; true when it has.
bool logWaitWritten(int timeoutMs);
// For a crash or signal handler just before the process ends: appends the lines still waiting in the queue to the
// day's file the daemon last wrote (those a drain has taken but not written yet are lost). Async-signal-safe as far
// as it goes: it takes no lock that is held (a queue busy at the crash is left alone) and allocates nothing.
void logWriteQueuedAtCrash();

// What shows the log lines; called on the log daemon thread, so an implementation must only hand the text over
// to its own thread.
class Cvesk_log_view
{
public:
    virtual ~Cvesk_log_view() = default;
    virtual void displayLogInfo(const char* text) = 0;
};
// Registers the view (the main window, once, before the daemon starts); null unregisters.
void setLogView(Cvesk_log_view* view);
// Hands a line to the view when one is registered.
void displayLog(const char* line);

// The log daemon thread: waits for lines and drains the queue.
class Cvesk_deamon : public Ckov_thread
{
public:
    explicit Cvesk_deamon(Ckov_obj* app);
    // One drain of the queue into the day's file and the view.
    void checkLogs();

protected:
    void run() override;
};
