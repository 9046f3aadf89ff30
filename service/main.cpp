// Starting the DNS service.
#include "main.h"

#include "vesk_app.h"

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
