// The service application.
#include "vesk_app.h"

#include "app/comm.h"
#include "db/db.h"
#include "db/db_param.h"
#include "log/log.h"
#include "log/log_file.h"
#include "platform/base/kov_str.h"
#include "vesk_task.h"
#include "vesk_udp_server.h"

#include <new>

// Constructing the application prepares the message pool and the log cap, starts the log daemon
// and registers the service task, all before startDNSApp calls Run.
Cvesk_app* veskApp = nullptr;

Cvesk_app::Cvesk_app() : Ckov_task_mgr(nullptr)
{
    // veskApp is still null in here, since startDNSApp assigns it only once the constructor
    // returns; the daemon and the task get this instead.
    init();
}

Cvesk_app::~Cvesk_app()
{
    close_db();
}

void Cvesk_app::init()
{
    initMsgPool();
    setLogFileCap(db_param_get_int(PARAM_ID_LOG_FILE_CAP));  // not above 0 (or missing): the default
    deamon = new (std::nothrow) Cvesk_deamon(this);
    if (deamon != nullptr) {
        deamon->start();
    }
    task = new (std::nothrow) Cvesk_task(this);
    // On a failed allocation task stays null, so users of getTask must check it.
    if (task != nullptr) {
        regTask(task);
    }
}

void Cvesk_app::initMsgPool()
{
    // Four classes of message buffers: (size in bytes, count).
    initMessagePool(200, 120, 600, 300, 3200, 120, 4000, 120);
}

int Cvesk_app::afterRun()
{
    Cvesk_udp_server* listener = task != nullptr ? task->getListener() : nullptr;
    // Without a working listener only the data directory is logged.
    if (listener != nullptr && listener->isWorking() == 1) {
        outputLog("Local DNS server is running at port %u.", static_cast<unsigned>(listener->getBoundPort()));
    }
    Ckov_tmp_str dir;
    getAppDataDir(dir);
    outputLog("All data are stored in '%s'.", dir.c_str());
    return 0;
}
