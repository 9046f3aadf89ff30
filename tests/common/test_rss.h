// The resident memory of this process, for the tests that check a bound holds memory flat.
#pragma once

#include <cstdio>

// VmRSS of /proc/self/status in KiB; -1 when it cannot be read.
inline long test_rss_kib()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return kib;
}
