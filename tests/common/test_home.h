// A throw-away home directory per test program, so ~/.brellum never touches the user's own.
#pragma once

#include <string>

// Creates a fresh directory under $TMPDIR (or /tmp), points $HOME at it and returns its path (no final "/").
// It is removed when the process that made it exits (set BRELLUM_KEEP_TEST_HOME to keep it for a look).
std::string test_make_home();
// Reads a whole file into a string; "" when it cannot be read.
std::string test_read_file(const std::string& path);
