// Test main for the _netns suites: enters a private network namespace before any thread exists.
#include "netns.h"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const char* why = "";
    if (test_enter_private_netns(&why) != 0) {
        std::fprintf(stderr, "note: no private network namespace (%s); the tests that need one are skipped\n", why);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
