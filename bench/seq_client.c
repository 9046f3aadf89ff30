// One client asking one name at a time: sends a query, waits for its answer (or the timeout), then sends the next,
// and prints the median and the 99th percentile of the answer times.
// Usage: seq_client ADDR PORT COUNT TIMEOUT_MS MAX_SECONDS (-u PREFIX ZONE | -f FILE -)
//   stops early, counting only what was sent, once MAX_SECONDS have passed
//   -u: unique names PREFIX-<i>.ZONE, each asked once (every one misses the caches)
//   -f: names taken in turn from FILE, one per line (the first word of the line)
// Environment: SEQ_GAP_US, a pause in microseconds after each answer (default none), as a quiet desktop asks;
//   SEQ_DUMP, a file to which each answer's "<sent at, CLOCK_MONOTONIC us> <answer time us> <name>" is appended,
//   to line slow answers up with what the server did at that moment (with SEQ_PAIR, the first server's answers);
//   SEQ_PAIR, a second server's address (same port): the names are then asked of both, in blocks of SEQ_BLOCK
//   names (default 100) to one server and then the same block to the other, the two taking the first turn in turn.
//   Each server still gets its questions back to back, and the two meet the same stretches of the machine's load.
// Output, one line: "sent N answered N lost N median_us X p99_us Y failed N" (failed: answers with an rcode other
// than NOERROR, SERVFAIL say, counted among the answered); with SEQ_PAIR a second one for the second server,
// beginning with "pair".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAXQ 512

static int64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Writes a query for name (type A, RD set) into buf (MAXQ bytes); returns its length, 0 when the name is unusable.
static size_t make_query(const char* name, uint16_t id, unsigned char* buf)
{
    size_t p = 12;
    memset(buf, 0, 12);
    buf[0] = (unsigned char)(id >> 8);
    buf[1] = (unsigned char)id;
    buf[2] = 0x01;
    buf[5] = 1;
    const char* s = name;
    while (*s) {
        const char* dot = strchr(s, '.');
        size_t len = dot ? (size_t)(dot - s) : strlen(s);
        if (len == 0 && dot) {  // a trailing or doubled dot
            s = dot + 1;
            continue;
        }
        if (len > 63 || p + 1 + len + 5 > MAXQ) {
            return 0;
        }
        buf[p++] = (unsigned char)len;
        memcpy(buf + p, s, len);
        p += len;
        s = dot ? dot + 1 : s + len;
    }
    buf[p++] = 0;
    buf[p++] = 0;
    buf[p++] = 1;  // A
    buf[p++] = 0;
    buf[p++] = 1;  // IN
    return p;
}

static int cmp64(const void* a, const void* b)
{
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

struct server
{
    int fd;
    int64_t* lat;
    long sent, answered, lost, failed;
};

// Connects a UDP socket to addr:port; -1 on failure.
static int open_server(const char* addr, const char* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(port));
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        fprintf(stderr, "bad server address %s\n", addr);
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the query q (qlen bytes) and waits for its answer; records the answer time or counts it lost.
static void ask(struct server* sv, const unsigned char* q, size_t qlen, int timeout_ms, FILE* dump, const char* name)
{
    unsigned char r[4096];
    sv->sent++;
    int64_t t0 = now_us();
    if (send(sv->fd, q, qlen, 0) != (ssize_t)qlen) {
        sv->lost++;
        return;
    }
    int64_t deadline = t0 + (int64_t)timeout_ms * 1000;
    for (;;) {
        int64_t left = deadline - now_us();
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {sv->fd, POLLIN, 0};
        int pr = poll(&pfd, 1, (int)((left + 999) / 1000));
        if (pr < 0 && errno == EINTR) {
            continue;
        }
        if (pr <= 0) {
            break;
        }
        ssize_t n = recv(sv->fd, r, sizeof r, 0);
        // An answer counts when its id and its question match ours; late answers to earlier queries are skipped.
        if (n >= (ssize_t)qlen && r[0] == q[0] && r[1] == q[1] && (r[2] & 0x80) &&
            memcmp(r + 12, q + 12, qlen - 12) == 0) {
            int64_t took = now_us() - t0;
            sv->lat[sv->answered++] = took;
            if ((r[3] & 0x0f) != 0) {
                sv->failed++;
            }
            if (dump) {
                fprintf(dump, "%lld %lld %s\n", (long long)t0, (long long)took, name);
            }
            return;
        }
    }
    sv->lost++;
}

static void report(const char* label, struct server* sv)
{
    int64_t med = 0, p99 = 0;
    long answered = sv->answered;
    if (answered > 0) {
        qsort(sv->lat, (size_t)answered, sizeof *sv->lat, cmp64);
        med = sv->lat[answered / 2];
        long k = (answered * 99 + 99) / 100 - 1;  // nearest-rank percentile
        p99 = sv->lat[k < 0 ? 0 : (k >= answered ? answered - 1 : k)];
    }
    printf("%ssent %ld answered %ld lost %ld median_us %lld p99_us %lld failed %ld\n", label, sv->sent, answered,
           sv->lost, (long long)med, (long long)p99, sv->failed);
}

int main(int argc, char** argv)
{
    if (argc != 9) {
        fprintf(stderr, "usage: %s ADDR PORT COUNT TIMEOUT_MS MAX_SECONDS (-u PREFIX ZONE | -f FILE -)\n", argv[0]);
        return 2;
    }
    long count = atol(argv[3]);
    int timeout_ms = atoi(argv[4]);
    int max_seconds = atoi(argv[5]);
    int unique = strcmp(argv[6], "-u") == 0;
    if (count <= 0 || count > 10000000 || timeout_ms <= 0 || max_seconds <= 0 ||
        (!unique && strcmp(argv[6], "-f") != 0)) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    char** names = NULL;
    long nnames = 0;
    if (!unique) {
        FILE* f = fopen(argv[7], "r");
        if (!f) {
            perror(argv[7]);
            return 1;
        }
        char line[300];
        long cap = 0;
        while (fgets(line, sizeof line, f)) {
            char* w = strtok(line, " \t\r\n");
            if (!w) {
                continue;
            }
            if (nnames == cap) {
                cap = cap ? cap * 2 : 1024;
                char** grown = realloc(names, (size_t)cap * sizeof *names);
                if (!grown) {
                    return 1;
                }
                names = grown;
            }
            names[nnames] = strdup(w);
            if (!names[nnames]) {
                return 1;
            }
            nnames++;
        }
        fclose(f);
        if (nnames == 0) {
            fprintf(stderr, "no names in %s\n", argv[7]);
            return 1;
        }
    }

    const char* pair_env = getenv("SEQ_PAIR");
    int pair = pair_env != NULL && *pair_env;
    struct server sv[2];
    memset(sv, 0, sizeof sv);
    for (int k = 0; k < 1 + pair; k++) {
        sv[k].fd = open_server(k == 0 ? argv[1] : pair_env, argv[2]);
        sv[k].lat = calloc((size_t)count, sizeof *sv[k].lat);
        if (sv[k].fd < 0 || !sv[k].lat) {
            return 1;
        }
    }
    unsigned char q[MAXQ];
    char name[300];
    srand((unsigned)now_us());
    uint16_t id = (uint16_t)rand();
    int64_t stop_at = now_us() + (int64_t)max_seconds * 1000000;
    const char* gap_env = getenv("SEQ_GAP_US");
    long gap_us = gap_env ? atol(gap_env) : 0;
    const char* dump_env = getenv("SEQ_DUMP");
    FILE* dump = dump_env && *dump_env ? fopen(dump_env, "a") : NULL;
    const char* block_env = getenv("SEQ_BLOCK");
    long block = pair ? (block_env ? atol(block_env) : 100) : count;
    if (block <= 0) {
        block = 1;
    }
    for (long first = 0; first < count && now_us() < stop_at; first += block) {
        long end = first + block < count ? first + block : count;
        for (int turn = 0; turn < 1 + pair; turn++) {
            int k = pair ? (int)((first / block + turn) % 2) : 0;
            for (long i = first; i < end && now_us() < stop_at; i++) {
                // The same names for both servers of a pair: each has its own caches and the upstream answers any name.
                if (unique) {
                    snprintf(name, sizeof name, "%s-%ld.%s", argv[7], i, argv[8]);
                } else {
                    snprintf(name, sizeof name, "%s", names[i % nnames]);
                }
                id++;
                size_t qlen = make_query(name, id, q);
                if (qlen == 0) {
                    fprintf(stderr, "unusable name %s\n", name);
                    return 1;
                }
                ask(&sv[k], q, qlen, timeout_ms, k == 0 ? dump : NULL, name);
                if (gap_us > 0) {
                    struct timespec gap = {gap_us / 1000000, (gap_us % 1000000) * 1000};
                    nanosleep(&gap, NULL);
                }
            }
        }
    }
    if (dump) {
        fclose(dump);
    }
    report("", &sv[0]);
    if (pair) {
        report("pair ", &sv[1]);
    }
    return 0;
}
