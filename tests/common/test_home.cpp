// A throw-away home directory per test program, removed when the program that made it exits.
#include "test_home.h"

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

struct Chomes
{
    pid_t owner = 0;  // forked children inherit the list but must not remove their parent's directories
    std::vector<std::string> dirs;
};

Chomes& homes()
{
    static Chomes* h = new Chomes;  // never destroyed: the atexit handler below still reads it
    return *h;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

void remove_homes()
{
    if (homes().owner != getpid()) {
        return;
    }
    for (const std::string& dir : homes().dirs) {
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace

std::string test_make_home()
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brellum-test-XXXXXX";
    char* dir = mkdtemp(&tmpl[0]);
    if (dir == nullptr) {
        return std::string();
    }
    setenv("HOME", dir, 1);
    if (getenv("BRELLUM_KEEP_TEST_HOME") == nullptr) {
        if (homes().owner != getpid()) {
            homes().owner = getpid();
            homes().dirs.clear();
            atexit(remove_homes);
        }
        homes().dirs.push_back(tmpl);
    }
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
