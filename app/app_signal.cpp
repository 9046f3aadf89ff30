// Process signal dispositions and the crash report.
#include "app/app_signal.h"

void app_install_signal_handlers()
{
}
