// Feeds every file of the directories given as arguments to the fuzz target once (the seed replay that runs
// under CTest in every build, libFuzzer or not). A file named *.hex is an annotated hex case of tests/data and is
// fed as the bytes it describes; any other file as it is.
#include "common/test_hex.h"

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Replays every file of dir; returns the number fed, or -1 when dir cannot be read.
int replay_dir(const char* dirPath)
{
    DIR* dir = opendir(dirPath);
    if (dir == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", dirPath);
        return -1;
    }
    int count = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string name = e->d_name;
        const std::string path = std::string(dirPath) + "/" + name;
        std::vector<uint8_t> bytes;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".hex") == 0) {
            if (!test_read_hex(path, &bytes)) {
                continue;
            }
        } else {
            FILE* f = std::fopen(path.c_str(), "rb");
            if (f == nullptr) {
                continue;
            }
            uint8_t buf[4096];
            size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
                bytes.insert(bytes.end(), buf, buf + n);
            }
            std::fclose(f);
        }
        // An exact-size copy, so that a read past the end is seen by AddressSanitizer.
        std::vector<uint8_t> exact(bytes);
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
        count++;
    }
    closedir(dir);
    std::printf("%d inputs replayed from %s\n", count, dirPath);
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEED_DIR...\n", argv[0]);
        return 2;
    }
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        const int count = replay_dir(argv[i]);
        if (count < 0) {
            return 2;
        }
        total += count;
    }
    return total > 0 ? 0 : 1;
}
