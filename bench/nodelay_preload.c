// Preload for the bench's upstream: sets TCP_NODELAY on every accepted socket.
// The upstream as shipped leaves Nagle on for accepted DoT connections, so the first answer on a fresh TLS 1.3
// connection waits for the client's delayed ACK (about 40 ms). That stall belongs to the upstream, not to the
// forwarder being measured, so the bench removes it here.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

typedef int (*accept_fn)(int, struct sockaddr*, socklen_t*);
typedef int (*accept4_fn)(int, struct sockaddr*, socklen_t*, int);

// Non-TCP sockets refuse the option; that is harmless and ignored.
static void set_nodelay(int fd)
{
    if (fd >= 0) {
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

int accept(int fd, struct sockaddr* addr, socklen_t* len)
{
    static accept_fn real;
    if (!real) {
        real = (accept_fn)dlsym(RTLD_NEXT, "accept");
    }
    if (!real) {
        return -1;
    }
    int c = real(fd, addr, len);
    set_nodelay(c);
    return c;
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags)
{
    static accept4_fn real;
    if (!real) {
        real = (accept4_fn)dlsym(RTLD_NEXT, "accept4");
    }
    if (!real) {
        return -1;
    }
    int c = real(fd, addr, len, flags);
    set_nodelay(c);
    return c;
}
