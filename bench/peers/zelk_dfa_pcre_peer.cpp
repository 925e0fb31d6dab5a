// PCRE as a peer of the DFA scan benchmark. It runs in a process of its own, linked with the
// system's shared libpcre, so that the library's private static copy never meets it.
// Usage: zelk_dfa_pcre_peer <corpus file> <expressions file, one a line> <runs>
// Prints per expression: "<index> <MB/s> <matched> <jit>".
#include <pcre.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s corpus expressions runs\n", argv[0]);
        return 2;
    }
    std::ifstream cf(argv[1], std::ios::binary);
    std::string corpus((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
    std::ifstream ef(argv[2]);
    std::vector<std::string> expressions;
    for (std::string line; std::getline(ef, line);)
        expressions.push_back(line);
    int runs = std::atoi(argv[3]);
    if (corpus.empty() || expressions.empty() || runs <= 0)
        return 2;
    int jit_available = 0;
    pcre_config(PCRE_CONFIG_JIT, &jit_available);
    pcre_jit_stack *stack = pcre_jit_stack_alloc(32 * 1024, 16 * 1024 * 1024);
    for (size_t i = 0; i < expressions.size(); i++) {
        const char *error = nullptr;
        int offset = 0;
        pcre *re = pcre_compile(expressions[i].c_str(), 0, &error, &offset, nullptr);
        if (!re) {
            std::printf("%zu 0 0 0\n", i);
            continue;
        }
        pcre_extra *extra = pcre_study(re, jit_available ? PCRE_STUDY_JIT_COMPILE : 0, &error);
        int jit = 0;
        if (extra) {
            pcre_fullinfo(re, extra, PCRE_INFO_JIT, &jit);
            if (jit && stack)
                pcre_assign_jit_stack(extra, nullptr, stack);
        }
        int ovector[30];
        int matched = 0;
        double best = 0;
        for (int r = 0; r < runs; r++) {
            auto t0 = std::chrono::steady_clock::now();
            int rc = pcre_exec(re, extra, corpus.data(), (int)corpus.size(), 0, 0, ovector, 30);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            matched = rc > 0;
            double mbs = corpus.size() / s / (1024.0 * 1024.0);
            if (mbs > best)
                best = mbs;
        }
        std::printf("%zu %.1f %d %d\n", i, best, matched, jit);
        std::fflush(stdout);
        pcre_free_study(extra);
        pcre_free(re);
    }
    if (stack)
        pcre_jit_stack_free(stack);
    return 0;
}
