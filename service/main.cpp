// Starting the DNS service.
#include "main.h"

#include "log/log.h"
#include "vesk_app.h"
#include "vesk_task.h"
#include "vesk_udp_server.h"

#include <new>

void startDNSApp()
{
    if (veskApp != nullptr) {
        return;  // started before: the window is shown again
    }
    veskApp = new (std::nothrow) Cvesk_app();
    if (veskApp == nullptr) {
        return;
    }
    veskApp->Run();
}

void stopDNSApp()
{
    if (veskApp == nullptr) {
        return;
    }
    Cvesk_udp_server* listener = veskApp->getTask() != nullptr ? veskApp->getTask()->getListener() : nullptr;
    if (listener != nullptr) {
        listener->stop();  // its thread ends; the rest ends with the process
    }
    outputLog("Local DNS server stopped.");
    logWaitWritten(2000);
}
