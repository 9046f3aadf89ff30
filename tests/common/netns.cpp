// Private network namespace for tests that run the real service on its fixed ports.
#include "netns.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Detaches from the current network namespace, then raises the loopback in the new one through
// interface ioctls. The flag is set only after both steps succeed, so a namespace without a
// working loopback still counts as none.
static bool g_inNetns = false;

int test_enter_private_netns(const char** why)
{
    static const char* none = "";
    if (why == nullptr) {
        why = &none;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = strerror(errno);
        return 1;
    }
    // Opened after unshare, so the ioctls below act on the new namespace's own lo, which starts
    // down.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        *why = "no socket in the new namespace";
        return 1;
    }
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first because SIOCSIFFLAGS replaces the whole set.
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    if (rc != 0) {
        *why = "cannot bring the loopback up";
        return 1;
    }
    g_inNetns = true;
    return 0;
}

bool test_in_private_netns()
{
    return g_inNetns;
}
