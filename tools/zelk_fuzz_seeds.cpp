// Writes the seed inputs of every fuzz target, built from the library itself (images of
// compiled matchers, sample patterns, crafted records): zelk_fuzz_seeds OUTDIR [TARGET...]
// leaves OUTDIR/<target>/<seed> files, replacing what an earlier run left there.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.h"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTDIR [TARGET...]\n", argv[0]);
        return 2;
    }
    fuzz_start();
    int written = 0;
    for (const FuzzTargetEntry &t : fuzz_targets()) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; ++i)
            wanted = wanted || std::strcmp(argv[i], t.name) == 0;
        if (!wanted)
            continue;
        FuzzSeeds seeds;
        t.seeds(seeds);
        const fs::path dir = fs::path(argv[1]) / t.name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto &[name, bytes] : seeds.files) {
            std::ofstream out(dir / name, std::ios::binary);
            out.write(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                std::fprintf(stderr, "%s: cannot write %s\n", argv[0], (dir / name).c_str());
                return 1;
            }
            ++written;
        }
        if (seeds.files.empty()) {
            std::fprintf(stderr, "%s: target %s has no seeds\n", argv[0], t.name);
            return 1;
        }
    }
    std::printf("%d seed inputs written to %s\n", written, argv[1]);
    return 0;
}
