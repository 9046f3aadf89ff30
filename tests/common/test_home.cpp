// A throw-away home directory per test program.
#include "test_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string test_make_home()
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brellum-test-XXXXXX";
    char* dir = mkdtemp(&tmpl[0]);
    if (dir == nullptr) {
        return std::string();
    }
    setenv("HOME", dir, 1);
    return tmpl;
}

std::string test_read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
