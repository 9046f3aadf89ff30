// The sockets a launcher hands over: only UDP sockets and TCP listeners on the loopback addresses, only when
// LISTEN_PID names this process, each taken by the bind of its own address and port once. Each case runs in a
// child process, since it puts sockets on descriptors 3 and up and changes the environment.
#include "platform/base/kov_listen_fds.h"
#include "platform/base/kov_net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket bound to ip port 0 (listening when listens); its port in *port.
int bound_socket(int family, int type, const char* ip, bool listens, uint16_t* port)
{
    const int fd = socket(family, type, 0);
    Ckov_uaddr at;
    at.set(ip, 0);
    if (fd < 0 || bind(fd, at.sockAddr(), at.sockLen()) != 0 || (listens && listen(fd, 4) != 0)) {
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    Ckov_uaddr got;
    got.set(reinterpret_cast<sockaddr*>(&ss), len);
    *port = got.getPort();
    return fd;
}

// Moves fd to descriptor at. false when it cannot.
bool place(int fd, int at)
{
    if (fd < 0 || dup2(fd, at) != at) {
        return false;
    }
    if (fd != at) {
        close(fd);
    }
    return true;
}

bool fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    return false;
}

// The handed-over set: 3 UDP on 127.0.0.1, 4 a TCP listener on ::1, then what must be left alone: 5 a TCP socket
// that does not listen, 6 UDP on the wildcard address, 7 a pipe. LISTEN_PID as pid (0: this process).
bool hand_over(long pid, const char* count, uint16_t* udp4, uint16_t* tcp6)
{
    uint16_t other = 0;
    int pipeFds[2];
    if (!place(bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1", false, udp4), 3) ||
        !place(bound_socket(AF_INET6, SOCK_STREAM, "::1", true, tcp6), 4) ||
        !place(bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1", false, &other), 5) ||
        !place(bound_socket(AF_INET, SOCK_DGRAM, "0.0.0.0", false, &other), 6) || pipe(pipeFds) != 0 ||
        !place(pipeFds[0], 7)) {
        return fail("set-up");
    }
    setenv("LISTEN_PID", std::to_string(pid != 0 ? pid : static_cast<long>(getpid())).c_str(), 1);
    setenv("LISTEN_FDS", count, 1);
    setenv("LISTEN_FDNAMES", "udp4:tcp6:x:y:z", 1);
    return true;
}

bool env_cleared()
{
    return std::getenv("LISTEN_PID") == nullptr && std::getenv("LISTEN_FDS") == nullptr &&
           std::getenv("LISTEN_FDNAMES") == nullptr;
}

// The sockets of this process kept and given to the binds of their own address only, once each.
bool adopts_loopback_sockets_only()
{
    uint16_t udp4 = 0;
    uint16_t tcp6 = 0;
    if (!hand_over(0, "5", &udp4, &tcp6)) {
        return false;
    }
    if (KovAdoptListenFds() != 2) {
        return fail("two kept");
    }
    if (!env_cleared()) {
        return fail("environment cleared");
    }
    if ((fcntl(3, F_GETFD) & FD_CLOEXEC) == 0 || (fcntl(3, F_GETFL) & O_NONBLOCK) == 0) {
        return fail("close-on-exec and non-blocking");
    }
    if (KovTakeListenFd(AF_INET, true, udp4) != -1 || KovTakeListenFd(AF_INET6, false, tcp6) != -1 ||
        KovTakeListenFd(AF_INET6, true, udp4) != -1) {
        return fail("only the same family, kind and port");
    }
    uint16_t bound = 0;
    if (KovOpenLoopback(AF_INET, false, udp4, 4096, 4096, &bound) != 3 || bound != udp4) {
        return fail("the UDP bind takes descriptor 3");
    }
    if (KovOpenLoopback(AF_INET6, true, tcp6, 0, 0, &bound) != 4 || bound != tcp6) {
        return fail("the TCP bind takes descriptor 4");
    }
    if (KovTakeListenFd(AF_INET, false, udp4) != -1) {
        return fail("given out once");
    }
    return fcntl(5, F_GETFD) >= 0 && fcntl(7, F_GETFD) >= 0 ? true : fail("the others left open");
}

// Meant for another process, or a count that is no plain number: nothing kept, the variables gone all the same.
bool refuses(long pid, const char* count)
{
    uint16_t udp4 = 0;
    uint16_t tcp6 = 0;
    if (!hand_over(pid, count, &udp4, &tcp6)) {
        return false;
    }
    if (KovAdoptListenFds() != 0 || !env_cleared()) {
        return fail("nothing kept, environment cleared");
    }
    uint16_t bound = 0;
    const int fd = KovOpenLoopback(AF_INET, false, 0, 0, 0, &bound);  // a bind of its own
    return fd > 7 && KovTakeListenFd(AF_INET, false, udp4) == -1 ? true : fail("binds itself");
}

}  // namespace

TEST(ListenFds, KeepsLoopbackSocketsOfThisProcessOnly)
{
    EXPECT_EXIT(_exit(adopts_loopback_sockets_only() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    const std::tuple<const char*, long, const char*> refused[] = {
        {"another process", 1, "5"},
        {"count with trailing text", 0, "2x"},
        {"negative count", 0, "-1"},
        {"count beyond the bound", 0, "99"},
    };
    for (const auto& [what, pid, count] : refused) {
        SCOPED_TRACE(what);
        EXPECT_EXIT(_exit(refuses(pid, count) ? 0 : 1), ::testing::ExitedWithCode(0), "");
    }
}
