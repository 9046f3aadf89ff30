// Feeds every file of the directory given as the first argument to the fuzz target once (the seed replay
// that runs under CTest in every build, libFuzzer or not).
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEED_DIR\n", argv[0]);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (dir == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    int count = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string(argv[1]) + "/" + e->d_name;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            continue;
        }
        std::vector<uint8_t> bytes;
        uint8_t buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
        }
        std::fclose(f);
        // An exact-size copy, so that a read past the end is seen by AddressSanitizer.
        std::vector<uint8_t> exact(bytes);
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
        count++;
    }
    closedir(dir);
    std::printf("%d inputs replayed from %s\n", count, argv[1]);
    return count > 0 ? 0 : 1;
}
