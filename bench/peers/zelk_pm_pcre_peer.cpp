// PCRE as a peer of the matcher benchmark, in a process of its own on the system's shared
// libpcre. It loops over every pattern for each 4 KiB block, as a caller without a
// multi-pattern matcher would.
// Usage: zelk_pm_pcre_peer <corpus file> <patterns file, one a line> <bytes>
// Prints: "<MB/s> <compile us> <matches> <jit>".
#include <pcre.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Times PCRE as a plain list of separate patterns. All patterns are compiled and studied into one
// vector, then the leading bytes of the corpus are scanned block by block with each pattern in
// turn. Compiling and scanning are timed apart, and one line of figures goes to stdout. Exit code
// 2 means bad arguments or empty input, 3 a pattern that PCRE rejects.
int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s corpus patterns bytes\n", argv[0]);
        return 2;
    }
    std::ifstream cf(argv[1], std::ios::binary);
    std::string corpus((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
    std::ifstream pf(argv[2]);
    std::vector<std::string> patterns;
    for (std::string line; std::getline(pf, line);)
        patterns.push_back(line);
    size_t bytes = std::strtoull(argv[3], nullptr, 10);
    if (corpus.empty() || patterns.empty() || bytes == 0)
        return 2;
    if (bytes > corpus.size())
        bytes = corpus.size();
    int jit_available = 0;
    pcre_config(PCRE_CONFIG_JIT, &jit_available);
    // One JIT stack, growing from 32 KiB to at most 16 MiB, serves all patterns, because no two
    // pcre_exec calls here overlap.
    pcre_jit_stack *stack = pcre_jit_stack_alloc(32 * 1024, 16 * 1024 * 1024);
    struct compiled {
        pcre *re;
        pcre_extra *extra;
    };
    std::vector<compiled> res;
    int jit = 0;
    auto c0 = std::chrono::steady_clock::now();
    for (const std::string &p : patterns) {
        const char *error = nullptr;
        int offset = 0;
        pcre *re = pcre_compile(p.c_str(), 0, &error, &offset, nullptr);
        // A rate over fewer patterns would not compare with the full set, so one rejected pattern
        // ends the run.
        if (!re)
            return 3;
        pcre_extra *extra = pcre_study(re, jit_available ? PCRE_STUDY_JIT_COMPILE : 0, &error);
        if (extra) {
            pcre_fullinfo(re, extra, PCRE_INFO_JIT, &jit);
            if (jit && stack)
                pcre_assign_jit_stack(extra, nullptr, stack);
        }
        res.push_back({re, extra});
    }
    double compile_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - c0).count();
    const size_t block = 4096;
    long matches = 0;
    int ovector[30];
    auto t0 = std::chrono::steady_clock::now();
    // The block is the whole subject, so a match across a 4096-byte boundary is not found. With
    // bytes at 10000 the blocks start at 0 and 4096.
    for (size_t at = 0; at + block <= bytes; at += block) {
        for (const compiled &c : res) {
            int start = 0;
            while (start < static_cast<int>(block)) {
                int rc = pcre_exec(c.re, c.extra, corpus.data() + at, static_cast<int>(block),
                                   start, 0, ovector, 30);
                if (rc <= 0)
                    break;
                ++matches;
                // An empty match has equal offsets, and restarting there would find it again for
                // ever: [5,5] restarts at 6, while [5,9] restarts at 9.
                start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
            }
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.2f %.0f %ld %d\n", bytes / s / (1024.0 * 1024.0), compile_us, matches, jit);
    for (compiled &c : res) {
        pcre_free_study(c.extra);
        pcre_free(c.re);
    }
    if (stack)
        pcre_jit_stack_free(stack);
    return 0;
}
