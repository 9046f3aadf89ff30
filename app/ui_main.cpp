// Entry point of the program: the steps of start-up live in ui/ui_start, so tests can watch their order.
#include "platform/base/kov_listen_fds.h"
#include "ui/ui_start.h"

int main(int argc, char** argv)
{
    // Before any thread exists: the port-53 sockets the launcher (brellum-launch) bound for us, if it ran us.
    KovAdoptListenFds();
    return vesk_main(argc, argv, nullptr);
}
