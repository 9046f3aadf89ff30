// Private network namespace for tests that run the real service on its fixed ports 53 and 853.
#pragma once

#include <gtest/gtest.h>

// Moves the calling process into a new network namespace with the loopback up. Must run before any thread is
// started (netns_main.cpp calls it first thing). 0 done; otherwise why in *why.
int test_enter_private_netns(const char** why);

// True once test_enter_private_netns succeeded in this process.
bool test_in_private_netns();

// Skips the current test with a clear message when no private namespace could be made.
#define BRELLUM_REQUIRE_NETNS()                                                                                        \
    do {                                                                                                               \
        if (!test_in_private_netns()) {                                                                                \
            GTEST_SKIP() << "needs root (CAP_SYS_ADMIN) to run in a private network namespace on ports 53/853";        \
        }                                                                                                              \
    } while (0)
