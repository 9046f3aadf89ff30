// A dead upstream for the failover workload: listens on ADDR:PORT over TCP and never accepts, so a client's connect
// completes in the kernel and then nothing ever comes back (no TLS handshake, no answer), as with a server that
// hangs; with UDP_PORT also a UDP socket there that is never read, so plain questions get no answer either.
// Usage: blackhole_listener ADDR PORT [UDP_PORT]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// A socket of type bound to addr:port (and listening for TCP); -1 on failure.
static int open_bound(int type, const char* addr, const char* port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(port));
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1 || bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4096) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s ADDR PORT [UDP_PORT]\n", argv[0]);
        return 2;
    }
    if (open_bound(SOCK_STREAM, argv[1], argv[2]) < 0 || (argc == 4 && open_bound(SOCK_DGRAM, argv[1], argv[3]) < 0)) {
        perror("blackhole_listener");
        return 1;
    }
    for (;;) {
        pause();  // ended by a signal from the bench
    }
}
