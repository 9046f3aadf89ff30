// The bench's ceiling: a one-thread UDP responder that answers every query with one fixed A record and does nothing
// else, to show what the load tool and loopback can carry on this machine.
// Usage: ceiling_responder ADDR PORT
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BATCH 64
#define BUF 1500

// Builds the answer to the query q of n bytes into out (BUF bytes); returns its length, or 0 to drop the datagram.
// Everything after the question (EDNS and the like) is dropped; every read stays within n.
static size_t make_answer(const unsigned char* q, size_t n, unsigned char* out)
{
    if (n < 12 || (q[2] & 0x80) != 0) {  // too short for a header, or already an answer
        return 0;
    }
    if (q[4] != 0 || q[5] != 1) {  // exactly one question
        return 0;
    }
    size_t p = 12;
    for (;;) {
        if (p >= n) {
            return 0;
        }
        unsigned len = q[p];
        if (len == 0) {
            p++;
            break;
        }
        if (len > 63) {  // no compression in a question
            return 0;
        }
        p += 1 + len;
    }
    if (p + 4 > n) {
        return 0;
    }
    p += 4;  // type and class
    static const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 192, 0, 2, 1};
    if (p + sizeof rr > BUF) {
        return 0;
    }
    memcpy(out, q, p);
    out[2] = (unsigned char)(0x80 | (q[2] & 0x79));  // QR, keep opcode and RD
    out[3] = 0x80;                                   // RA, rcode 0
    out[6] = 0;
    out[7] = 1;
    out[8] = out[9] = out[10] = out[11] = 0;
    memcpy(out + p, rr, sizeof rr);
    return p + sizeof rr;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDR PORT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    int bufsz = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        perror("bind");
        return 1;
    }

    static unsigned char in[BATCH][BUF], out[BATCH][BUF];
    static struct sockaddr_in peers[BATCH];
    struct mmsghdr rmsg[BATCH], smsg[BATCH];
    struct iovec riov[BATCH], siov[BATCH];
    for (;;) {
        memset(rmsg, 0, sizeof rmsg);
        for (int i = 0; i < BATCH; i++) {
            riov[i].iov_base = in[i];
            riov[i].iov_len = BUF;
            rmsg[i].msg_hdr.msg_iov = &riov[i];
            rmsg[i].msg_hdr.msg_iovlen = 1;
            rmsg[i].msg_hdr.msg_name = &peers[i];
            rmsg[i].msg_hdr.msg_namelen = sizeof peers[i];
        }
        // Blocks for the first datagram, then takes whatever else is already queued.
        int got = recvmmsg(fd, rmsg, BATCH, MSG_WAITFORONE, NULL);
        if (got <= 0) {
            continue;
        }
        int k = 0;
        memset(smsg, 0, sizeof smsg);
        for (int i = 0; i < got; i++) {
            size_t len = make_answer(in[i], rmsg[i].msg_len, out[k]);
            if (len == 0) {
                continue;
            }
            siov[k].iov_base = out[k];
            siov[k].iov_len = len;
            smsg[k].msg_hdr.msg_iov = &siov[k];
            smsg[k].msg_hdr.msg_iovlen = 1;
            smsg[k].msg_hdr.msg_name = &peers[i];
            smsg[k].msg_hdr.msg_namelen = rmsg[i].msg_hdr.msg_namelen;
            k++;
        }
        for (int sent = 0; sent < k;) {
            int r = sendmmsg(fd, smsg + sent, (unsigned)(k - sent), 0);
            if (r <= 0) {
                break;  // a full send buffer drops the rest, as a loaded server would
            }
            sent += r;
        }
    }
}
