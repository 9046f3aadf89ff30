// Start-up of the program (main's steps), the one main window and the website address.
#pragma once

#include <QStringList>

class Cfrm_main;

// The one main window: null until main has built it, then set once and never cleared.
extern Cfrm_main* mainWin;
// The website address as text, filled by init_dec_strings.
extern char url_website[128];
void init_dec_strings();

// main's steps, in their order.
enum Evesk_start_step : int
{
    START_HIGH_DPI = 1,  // Qt::AA_EnableHighDpiScaling, before the application object
    START_APP,           // QApplication
    START_CODEC,         // UTF-8 as the locale's codec
    START_SIGNALS,       // process signal dispositions
    START_NAME,          // application name
    START_ICON,          // window icon
    START_QUIT_LAST,     // quit when the last window closes
    START_STRINGS,       // init_dec_strings
    START_DB,            // init_db
    START_WINDOW,        // Cfrm_main built and kept in mainWin (and registered as the log's view)
    START_SHOW,          // the main window shown (with --tray and a tray: the service started, the window hidden)
    START_LOOP,          // the event loop returned
};

// Watches the steps of vesk_main; the default runs the event loop and watches nothing.
class Cvesk_start_trace
{
public:
    virtual ~Cvesk_start_trace() = default;
    // Called right after each step.
    virtual void stepDone(int step) { (void)step; }
    // Runs the event loop and gives its exit code.
    virtual int runLoop();
    // Tells the user why the program does not start (the text is on standard error already): a dialog, or
    // nothing without a display (the offscreen and minimal platforms), where a dialog would never be answered.
    virtual void refuseStart(const QString& text);
};

// Everything main does, in order; returns the event loop's exit code. trace may be null. The one option, --tray,
// starts hidden in the tray where the desktop has one. A start while another
// copy of the user's runs brings that one's window to the front and returns 0 at once. Without a data folder of
// the user's own (see comm_check_data_dirs) it says why and returns 1 before anything is written.
int vesk_main(int argc, char** argv, Cvesk_start_trace* trace);

// Looks at the data before the databases open: the data, config and log folders must be writable folders, and
// local.dat, when present, a sound database. Each problem ("<path>: <cause>") is also written to standard error.
// *fileUsable: local.dat may be opened (it is left alone otherwise, never overwritten or repaired).
QStringList start_check_data(bool* fileUsable);
// start_check_data, then the databases: init_db, or without the file when it is unusable.
QStringList start_open_data();
