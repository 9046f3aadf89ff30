// Start-up of the program (main's steps), the one main window and the website address.
#include "ui/ui_start.h"

#include "app/app_signal.h"
#include "app/comm.h"
#include "db/db.h"
#include "desktop/desktop_nm_dns.h"
#include "desktop/desktop_nm_signin.h"
#include "log/log.h"
#include "platform/base/kov_str.h"
#include "platform/sqlite/local_db_check.h"
#include "service/main.h"
#include "ui/ui_comm.h"
#include "ui/ui_instance.h"
#include "ui/ui_main.h"

#include <QApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QIcon>
#include <QTextCodec>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The product's web page, opened from Help, "Website". Kept in plain text: it is no secret.
static const char kWebsiteAddress[] = "https://brellum.example/";

Cfrm_main* mainWin = nullptr;
char url_website[128] = {};

void init_dec_strings()
{
    KovCopyStr(url_website, kWebsiteAddress, sizeof(url_website) - 1);
}

// "" when dir is a folder the program can write in, else why not.
static QString start_folder_problem(const char* dir)
{
    // Without the final "/", so a file of that name reads as a file, not as a missing folder.
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) {
        return QString("cannot be created: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return QString("is not a folder");
    }
    if (access(path.c_str(), W_OK | X_OK) != 0) {
        return QString("cannot be written: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    return QString();
}

QStringList start_check_data(bool* fileUsable)
{
    QStringList problems;
    *fileUsable = true;
    Ckov_tmp_str dataDir;
    getAppDataDir(dataDir);
    Ckov_tmp_str configDir;
    getConfigDir(configDir);
    Ckov_tmp_str logDir;
    getLogDir(logDir);
    for (const char* dir : {dataDir.c_str(), configDir.c_str(), logDir.c_str()}) {
        const QString why = start_folder_problem(dir);
        if (!why.isEmpty()) {
            problems << QString::fromUtf8(dir) + ": " + why;
        }
    }
    Ckov_tmp_str file;
    getConfigFile(file);
    char cause[256] = {};
    if (LocalDbCheckFile(file.c_str(), cause, sizeof cause) != 0) {
        *fileUsable = false;
        problems << QString::fromUtf8(file.c_str()) + ": " + QString::fromUtf8(cause) +
                        " (left as it is; the local hosts and DoT servers start empty and changes are not saved)";
    }
    for (const QString& p : problems) {
        std::fprintf(stderr, "brellum: %s\n", p.toLocal8Bit().constData());
    }
    return problems;
}

QStringList start_open_data()
{
    bool fileUsable = true;
    QStringList problems = start_check_data(&fileUsable);
    if (fileUsable) {
        init_db();
    } else {
        init_db_without_file();
    }
    return problems;
}

int Cvesk_start_trace::runLoop()
{
    return QApplication::exec();
}

// True when the platform shows nothing to anyone (the headless runs): a box there would wait for ever.
static bool start_has_no_display()
{
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

void Cvesk_start_trace::refuseStart(const QString& text)
{
    if (start_has_no_display()) {
        return;  // standard error has the text, and the program ends at once
    }
    VeskWarningBox("Brellum cannot start", text);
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
    app_set_last_words(logWriteQueuedAtCrash);  // the lines still waiting to be written go to the file first
    trace->stepDone(START_SIGNALS);

    QApplication::setApplicationName("Brellum");
    trace->stepDone(START_NAME);

    QApplication::setWindowIcon(QIcon(":images/dns.png"));
    trace->stepDone(START_ICON);

    QApplication::setQuitOnLastWindowClosed(true);
    trace->stepDone(START_QUIT_LAST);

    // The data and the log (the user's browsing history) go only to a place of the user's own; without one
    // nothing is written at all, not even the folders.
    Ckov_tmp_str why;
    if (comm_check_data_dirs(why) != 0) {
        std::fprintf(stderr, "brellum: %s\n", why.c_str());
        trace->refuseStart(QString::fromUtf8(why.c_str()));
        return 1;
    }

    // A second start shows the first copy's window instead of fighting it for the port.
    if (Cvesk_instance::askRunningToShow(2000)) {
        return 0;
    }

    init_dec_strings();
    trace->stepDone(START_STRINGS);

    const QStringList problems = start_open_data();
    trace->stepDone(START_DB);

    // mainWin is set before the show below starts the service, whose log daemon reads it.
    mainWin = new (std::nothrow) Cfrm_main(nullptr);
    setLogView(mainWin);
    Cvesk_instance instance(nullptr);
    if (mainWin != nullptr) {
        for (const QString& p : problems) {
            mainWin->addStartupProblem(p);
        }
        instance.listen(mainWin);
    }
    trace->stepDone(START_WINDOW);

    // --tray (the start at login): the service starts with the window hidden in the tray; without a tray there
    // would be no way to reach it, so the window shows.
    if (mainWin != nullptr) {
        if (QCoreApplication::arguments().contains("--tray") && mainWin->hasTray()) {
            mainWin->startService();
        } else {
            mainWin->show();
        }
    }
    // The domains of VPNs and of the local network, followed on the system bus for as long as the loop runs.
    Cdesktop_nm_dns nmDns(QDBusConnection::systemBus(), nullptr);
    nmDns.start();
    // Whether the network wants a sign-in, and its own servers for the mode, from the same bus.
    Cdesktop_nm_connectivity nmConnectivity(QDBusConnection::systemBus(), nullptr);
    nmConnectivity.start();
    Cfrm_main::setNetworkServers(&DesktopNetworkServers);
    trace->stepDone(START_SHOW);

    const int rc = trace->runLoop();
    stopDNSApp();  // its last log line says so
    trace->stepDone(START_LOOP);
    return rc;
}
