// Start-up of the program (main's steps), the one main window and the website address.
#include "ui/ui_start.h"

#include "app/app_signal.h"
#include "db/db.h"
#include "log/log.h"
#include "platform/base/kov_str.h"
#include "ui/ui_comm.h"
#include "ui/ui_main.h"

#include <QApplication>
#include <QIcon>
#include <QTextCodec>

#include <new>

// The product's web page, opened from Help, "Website". Kept in plain text: it is no secret.
static const char kWebsiteAddress[] = "https://brellum.example/";

Cfrm_main* mainWin = nullptr;
char url_website[128] = {};

void init_dec_strings()
{
    KovCopyStr(url_website, kWebsiteAddress, sizeof(url_website) - 1);
}

int Cvesk_start_trace::runLoop()
{
    return QApplication::exec();
}

int vesk_main(int argc, char** argv, Cvesk_start_trace* trace)
{
    Cvesk_start_trace plain;
    if (trace == nullptr) {
        trace = &plain;
    }
    VeskInitResources();

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    trace->stepDone(START_HIGH_DPI);

    QApplication app(argc, argv);  // argc outlives it: it is this function's own parameter
    trace->stepDone(START_APP);

    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::setCodecForLocale(codec);
    trace->stepDone(START_CODEC);

    // From here a crash while the databases open or the window is built already leaves a report.
    app_install_signal_handlers();
    trace->stepDone(START_SIGNALS);

    QApplication::setApplicationName("Brellum");
    trace->stepDone(START_NAME);

    QApplication::setWindowIcon(QIcon(":images/dns.png"));
    trace->stepDone(START_ICON);

    QApplication::setQuitOnLastWindowClosed(true);
    trace->stepDone(START_QUIT_LAST);

    init_dec_strings();
    trace->stepDone(START_STRINGS);

    init_db();
    trace->stepDone(START_DB);

    // mainWin is set before the show below starts the service, whose log daemon reads it.
    mainWin = new (std::nothrow) Cfrm_main(nullptr);
    setLogView(mainWin);
    trace->stepDone(START_WINDOW);

    if (mainWin != nullptr) {
        mainWin->show();
    }
    trace->stepDone(START_SHOW);

    const int rc = trace->runLoop();
    trace->stepDone(START_LOOP);
    return rc;
}
