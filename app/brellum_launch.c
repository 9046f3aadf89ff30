// brellum-launch: the one file that holds cap_net_bind_service. It binds 127.0.0.1:53 and [::1]:53 for UDP and
// TCP, gives up every capability for good, and executes the program, whose path is fixed when this file is built
// (BRELLUM_PROGRAM), with the bound sockets as descriptors 3 and up (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES). The
// program's window toolkit loads whatever plugins its user names, so the program itself must never hold the
// capability.
//
// It reads no file, links nothing but the C library, and takes no option or variable that could point it at
// another program: the arguments go to the program as they are, and so does the environment (the C library
// drops its loader variables, LD_PRELOAD and the like, from any program with a file capability).
// A socket that cannot be bound is left out; the program then tries to bind it itself and says why it could not.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef BRELLUM_PROGRAM
#error "BRELLUM_PROGRAM: the path of the program to execute, fixed at build time"
#endif

enum
{
    DNS_PORT = 53,
    LISTEN_FDS_START = 3,  // the first descriptor of the convention
    SOCKETS = 4,
    MOVED_FDS_FROM = 64,  // where the sockets wait while descriptors 3 and up are being filled
    TCP_BACKLOG = 64,
};

struct launch_socket
{
    const char* name;  // in LISTEN_FDNAMES, and in messages
    int family;
    int type;
};

static const struct launch_socket kSockets[SOCKETS] = {
    {"udp4", AF_INET, SOCK_DGRAM},
    {"udp6", AF_INET6, SOCK_DGRAM},
    {"tcp4", AF_INET, SOCK_STREAM},
    {"tcp6", AF_INET6, SOCK_STREAM},
};

// A socket bound to the loopback address of s's family on port 53 (a TCP one listening), close-on-exec; -1 when
// it cannot be made, with errno set.
static int launch_bind(const struct launch_socket* s)
{
    const int fd = socket(s->family, s->type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    if (s->type == SOCK_STREAM) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));  // old connections may linger in TIME_WAIT
    }
    int rc = 0;
    if (s->family == AF_INET) {
        struct sockaddr_in in4 = {0};
        in4.sin_family = AF_INET;
        in4.sin_port = htons(DNS_PORT);
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, (const struct sockaddr*)&in4, sizeof(in4));
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));  // ::1 only
        struct sockaddr_in6 in6 = {0};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(DNS_PORT);
        in6.sin6_addr = in6addr_loopback;
        rc = bind(fd, (const struct sockaddr*)&in6, sizeof(in6));
    }
    if (rc != 0 || (s->type == SOCK_STREAM && listen(fd, TCP_BACKLOG) != 0)) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Empties the ambient, permitted, effective and inheritable sets, then reads them back. 0 when no capability is
// left: a process without a permitted capability cannot take one back (the ambient set is always within the
// permitted one), and the program's file carries none, so executing it gives none either.
static int launch_drop_capabilities(void)
{
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // EINVAL on kernels without ambient sets
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {{0}};
    if (syscall(SYS_capset, &hdr, data) != 0) {
        return 1;
    }
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; i++) {
        data[i].permitted = data[i].effective = data[i].inheritable = ~0u;  // capget must overwrite them
    }
    if (syscall(SYS_capget, &hdr, data) != 0) {
        return 1;
    }
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; i++) {
        if (data[i].permitted != 0 || data[i].effective != 0 || data[i].inheritable != 0) {
            return 1;
        }
    }
    return 0;
}

// 0 when the program is a regular file that only its owner can change, and that owner is root or the user who
// runs this; otherwise someone else could put code there for our sockets.
static int launch_check_program(void)
{
    struct stat st;
    if (lstat(BRELLUM_PROGRAM, &st) != 0) {
        fprintf(stderr, "brellum-launch: %s: %s\n", BRELLUM_PROGRAM, strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != getuid())) {
        fprintf(stderr, "brellum-launch: %s is not a file of root's or yours that only its owner can change\n",
                BRELLUM_PROGRAM);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    char* alone[] = {(char*)BRELLUM_PROGRAM, NULL};
    char** args = argc > 0 ? argv : alone;
    if (launch_check_program() != 0) {
        return 1;
    }
    int fds[SOCKETS];
    const struct launch_socket* kept[SOCKETS];
    int count = 0;
    for (int i = 0; i < SOCKETS; i++) {
        const int fd = launch_bind(&kSockets[i]);
        if (fd < 0) {
            fprintf(stderr, "brellum-launch: %s port %d not bound (%s); the program tries itself\n", kSockets[i].name,
                    DNS_PORT, strerror(errno));
            continue;
        }
        // Out of the way of descriptors 3 and up, which may hold one of the others meanwhile.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, MOVED_FDS_FROM);
        close(fd);
        if (moved < 0) {
            continue;
        }
        fds[count] = moved;
        kept[count] = &kSockets[i];
        count++;
    }
    if (launch_drop_capabilities() != 0) {
        fprintf(stderr, "brellum-launch: cannot give up its capabilities; not starting the program\n");
        return 1;
    }

    char names[SOCKETS * 8] = "";
    size_t used = 0;
    for (int i = 0; i < count; i++) {
        const int at = LISTEN_FDS_START + i;
        if (dup2(fds[i], at) != at) {  // the copy is inherited: dup2 leaves close-on-exec off
            fprintf(stderr, "brellum-launch: %s\n", strerror(errno));
            return 1;
        }
        close(fds[i]);
        const int n = snprintf(names + used, sizeof(names) - used, "%s%s", i > 0 ? ":" : "", kept[i]->name);
        used += n > 0 ? (size_t)n : 0;
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (count > 0) {
        char text[24];
        snprintf(text, sizeof(text), "%ld", (long)getpid());  // the program keeps this process's id
        setenv("LISTEN_PID", text, 1);
        snprintf(text, sizeof(text), "%d", count);
        setenv("LISTEN_FDS", text, 1);
        setenv("LISTEN_FDNAMES", names, 1);
    }
    args[0] = (char*)BRELLUM_PROGRAM;
    execv(BRELLUM_PROGRAM, args);
    fprintf(stderr, "brellum-launch: %s: %s\n", BRELLUM_PROGRAM, strerror(errno));
    return 127;
}
