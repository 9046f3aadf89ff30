// Sockets handed over by the launcher: checked once at start-up, then given to whoever binds their address.
#include "kov_listen_fds.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_FDS_START = 3;  // the first descriptor of the convention

struct Ckov_listen_fd
{
    int fd = -1;
    int family = 0;
    bool stream = false;
    uint16_t port = 0;
};

std::mutex g_mtx;  // guards g_fds
Ckov_listen_fd g_fds[KOV_LISTEN_FDS_MAX];

// A whole decimal number in [0, max]; -1 otherwise (absent, empty, signs, trailing text).
long parse_count(const char* text, long max)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return -1;
    }
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return errno == 0 && *end == 0 && v <= max ? v : -1;
}

int sock_int(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    return getsockopt(fd, level, name, &v, &len) == 0 && len == sizeof(v) ? v : -1;
}

// What fd is, when it is a socket we serve on: a UDP socket or a TCP listener on a loopback address and a port.
bool describe(int fd, Ckov_listen_fd* out)
{
    const int type = sock_int(fd, SOL_SOCKET, SO_TYPE);
    const int protocol = sock_int(fd, SOL_SOCKET, SO_PROTOCOL);
    const bool udp = type == SOCK_DGRAM && protocol == IPPROTO_UDP;
    const bool tcp = type == SOCK_STREAM && protocol == IPPROTO_TCP && sock_int(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
    if (!udp && !tcp) {
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return false;
    }
    uint16_t port = 0;
    if (ss.ss_family == AF_INET && len == sizeof(sockaddr_in)) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&ss);
        if (in4->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            return false;
        }
        port = ntohs(in4->sin_port);
    } else if (ss.ss_family == AF_INET6 && len == sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (std::memcmp(&in6->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) != 0) {
            return false;
        }
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    if (port == 0) {
        return false;
    }
    *out = {fd, ss.ss_family, tcp, port};
    return true;
}

}  // namespace

int KovAdoptListenFds()
{
    const long pid = parse_count(std::getenv("LISTEN_PID"), LONG_MAX);
    const long count = parse_count(std::getenv("LISTEN_FDS"), KOV_LISTEN_FDS_MAX);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (pid != static_cast<long>(getpid()) || count <= 0) {
        return 0;  // meant for another process (a parent's), or nothing handed over
    }
    std::lock_guard<std::mutex> lock(g_mtx);  // g_fds
    int kept = 0;
    for (int fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + count; fd++) {
        Ckov_listen_fd f;
        if (!describe(fd, &f)) {
            continue;
        }
        bool twice = false;
        for (int i = 0; i < kept; i++) {
            twice = twice || (g_fds[i].family == f.family && g_fds[i].stream == f.stream && g_fds[i].port == f.port);
        }
        const int flags = fcntl(fd, F_GETFL);
        if (twice || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            continue;
        }
        g_fds[kept++] = f;
    }
    return kept;
}

int KovTakeListenFd(int family, bool stream, uint16_t port)
{
    std::lock_guard<std::mutex> lock(g_mtx);  // g_fds
    for (Ckov_listen_fd& f : g_fds) {
        if (f.fd >= 0 && f.family == family && f.stream == stream && f.port == port) {
            const int fd = f.fd;
            f = Ckov_listen_fd();
            return fd;
        }
    }
    return -1;
}
