// The DFA's scan speed against RE2 (and PCRE, run apart) on the shared corpus, for search
// DFAs of 10, 100 and 1,000 words; and the time and peak memory of minimising 5,000 states.
#include <benchmark/benchmark.h>
#include <atomic>
#include <malloc.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pattern/zelk_dfa_internal.h"
#include "support/bench_support.h"
#include "support/dfa_builders.h"
#include "zelk_pm.h"

namespace {

const size_t kWordCounts[] = {10, 100, 1000};

struct scan_case {
    size_t words;
    std::vector<std::string> literals; // each word with '#' appended
    zelk_dfa *dfa = nullptr;
    std::unique_ptr<RE2> re2;
    std::string expression;
};

// The corpus with one match planted at its very end, so every engine reads every byte.
const std::string &text(const std::string &planted) {
    static std::string t;
    if (t.empty()) {
        t = zbench::corpus();
        if (t.find('#') != std::string::npos) {
            std::fprintf(stderr, "the corpus holds '#'\n");
            std::exit(1);
        }
        t += " " + planted;
    }
    return t;
}

scan_case make_case(size_t count) {
    scan_case c;
    c.words = count;
    std::vector<DfaLiteral> lits;
    bool common_first = true;
    for (const std::string &w : zbench::literal_set(count, 8, 7)) {
        c.literals.push_back(w + "#");
        lits.push_back({w + "#", (uint32_t)lits.size()});
        if (!c.expression.empty())
            c.expression += "|";
        c.expression += RE2::QuoteMeta(w) + "#";
        common_first = common_first && w[0] == c.literals[0][0];
    }
    if (common_first) {
        std::fprintf(stderr, "%zu words share a first letter: RE2 would not run its DFA loop\n",
                     count);
        std::exit(1);
    }
    c.expression = "(?:" + c.expression + ")";
    c.dfa = build_literal_dfa(lits);
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_max_mem(int64_t(1) << 30);
    opt.set_log_errors(false);
    c.re2 = std::make_unique<RE2>(c.expression, opt);
    if (!c.dfa || !c.re2->ok()) {
        std::fprintf(stderr, "cannot build the %zu-word engines\n", count);
        std::exit(1);
    }
    return c;
}

void scan_zelk(benchmark::State &state, const scan_case &c, const std::string &t) {
    for (auto _ : state) {
        zelk_queue *q = nullptr;
        int rc = zelk_dfa_exec(c.dfa, (const uint8_t *)t.data(), (uint32_t)t.size(), nullptr, 0, &q,
                               0, nullptr, 0);
        if (rc != 0 || !q || zelk_queue_size(q) != 1)
            state.SkipWithError("the planted match was not found");
        zelk_queue_cleanup(q);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void scan_zelk_scatter(benchmark::State &state, const scan_case &c, zelk_vbuf *vbuf) {
    for (auto _ : state) {
        zelk_queue *q = nullptr;
        int rc = zelk_dfa_exec(c.dfa, nullptr, 0, vbuf, 0, &q, 0, nullptr, 0);
        if (rc != 0 || !q || zelk_queue_size(q) != 1)
            state.SkipWithError("the planted match was not found");
        zelk_queue_cleanup(q);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(zelk_vbuf_size(vbuf)));
}

void scan_re2(benchmark::State &state, const scan_case &c, const std::string &t) {
    for (auto _ : state)
        if (!RE2::PartialMatch(t, *c.re2))
            state.SkipWithError("the planted match was not found");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// Peak heap over a call. The shared memory helper reads what is held now, and the kernel's
// resident high-water mark lags behind short-lived blocks, so this bench counts the heap
// itself: every malloc and free of the process goes through the counters below.
std::atomic<int64_t> g_heap{0}, g_heap_peak{0};

void heap_add(void *p) {
    if (!p)
        return;
    int64_t now = g_heap.fetch_add((int64_t)malloc_usable_size(p), std::memory_order_relaxed) +
                  (int64_t)malloc_usable_size(p);
    int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
        ;
}
void heap_sub(void *p) {
    if (p)
        g_heap.fetch_sub((int64_t)malloc_usable_size(p), std::memory_order_relaxed);
}

template <class Fn>
int64_t peak_growth(Fn fn) {
    int64_t before = g_heap.load();
    g_heap_peak.store(before);
    fn();
    return g_heap_peak.load() - before;
}

struct minimize_case {
    const char *name;
    zelk_dfa *dfa;
    int64_t peak = 0, result_bytes = 0;
    uint32_t result_states = 0;
};

void run_minimize(benchmark::State &state, minimize_case &c) {
    for (auto _ : state) {
        zelk_dfa *min = zelk_dfa_minimize(c.dfa);
        if (!min)
            state.SkipWithError("minimisation failed");
        zelk_dfa_destroy(min);
    }
}

// Runs the PCRE peer over the same text and expressions; MB/s per expression, 0 when absent.
std::vector<double> pcre_figures(const std::string &t, const std::vector<scan_case> &cases) {
    std::vector<double> out(cases.size(), 0);
    std::string corpus_path = "/tmp/zelk_dfa_bench_corpus." + std::to_string(getpid());
    std::string expr_path = "/tmp/zelk_dfa_bench_expr." + std::to_string(getpid());
    std::ofstream(corpus_path, std::ios::binary) << t;
    {
        std::ofstream e(expr_path);
        for (const scan_case &c : cases)
            e << c.expression << "\n";
    }
    std::string cmd = std::string(ZELK_DFA_PCRE_PEER) + " " + corpus_path + " " + expr_path + " 3";
    if (FILE *p = popen(cmd.c_str(), "r")) {
        size_t i = 0;
        double mbs = 0;
        int matched = 0, jit = 0;
        while (std::fscanf(p, "%zu %lf %d %d", &i, &mbs, &matched, &jit) == 4)
            if (i < out.size())
                out[i] = matched ? mbs : 0;
        pclose(p);
    }
    std::remove(corpus_path.c_str());
    std::remove(expr_path.c_str());
    return out;
}

std::string row(const char *engine, size_t words) {
    return std::string("scan/") + engine + "/" + std::to_string(words);
}

// Every row reports in milliseconds.
double mbs(const std::map<std::string, double> &t, const std::string &name, size_t bytes) {
    auto it = t.find(name);
    return it == t.end() ? 0 : bytes / (it->second * 1e-3) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<scan_case> cases;
    for (size_t n : kWordCounts)
        cases.push_back(make_case(n));
    const std::string &t = text(cases.back().literals.front());
    if (cases.back().dfa->num_blocks < 2) {
        std::fprintf(stderr, "the 1,000-word DFA fits one block\n");
        return 1;
    }
    zelk_vbuf *vbuf = zelk_vbuf_create((uint32_t)t.size() + 1, 0);
    for (size_t at = 0; at < t.size(); at += 4096)
        zelk_vbuf_add_buffer_ex(vbuf, t.data() + at,
                                (uint32_t)std::min<size_t>(4096, t.size() - at), nullptr, 0);

    for (const scan_case &c : cases) {
        const scan_case *cp = &c;
        benchmark::RegisterBenchmark(row("zelk", c.words).c_str(), [cp, &t](benchmark::State &s) {
            scan_zelk(s, *cp, t);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            row("zelk_scatter4k", c.words).c_str(),
            [cp, vbuf](benchmark::State &s) { scan_zelk_scatter(s, *cp, vbuf); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(row("re2", c.words).c_str(), [cp, &t](benchmark::State &s) {
            scan_re2(s, *cp, t);
        })->Unit(benchmark::kMillisecond);
    }

    // Every byte of every state drawn apart: no two bytes share a column, the hardest input.
    RandomDfaSpec spec;
    spec.seed = 5;
    spec.states = 5000;
    spec.byte_groups = 256;
    zelk_dfa *random5000 = build_random_dfa(spec);
    spec.states = 2500;
    zelk_dfa *base2500 = build_random_dfa(spec);
    zelk_dfa *doubled = build_doubled_dfa(base2500, 5);
    minimize_case mins[] = {{"minimize/random5000", random5000}, {"minimize/doubled2500", doubled}};
    for (minimize_case &m : mins) {
        zelk_dfa *result = nullptr;
        int64_t before = zbench::memory_now().matcher_bytes;
        m.peak = peak_growth([&] { result = zelk_dfa_minimize(m.dfa); });
        m.result_bytes = zbench::memory_now().matcher_bytes - before;
        m.result_states = zelk_dfa_get_num_of_states(result);
        zelk_dfa_destroy(result);
        minimize_case *mp = &m;
        benchmark::RegisterBenchmark(m.name, [mp](benchmark::State &s) {
            run_minimize(s, *mp);
        })->Unit(benchmark::kMillisecond);
    }

    std::map<std::string, double> times = zbench::run_benchmarks(argc, argv);
    std::vector<double> pcre = pcre_figures(t, cases);

    std::printf("\nScan of %zu bytes, flags 0 (MB/s; target zelk >= RE2 / 1.5)\n", t.size());
    std::printf("%-7s %7s %9s %9s %9s %11s %11s %13s\n", "words", "blocks", "zelk", "RE2", "PCRE",
                "zelk/RE2", "zelk/PCRE", "scatter/flat");
    for (size_t i = 0; i < cases.size(); i++) {
        const scan_case &c = cases[i];
        double z = mbs(times, row("zelk", c.words), t.size());
        double zs = mbs(times, row("zelk_scatter4k", c.words), t.size());
        double r = mbs(times, row("re2", c.words), t.size());
        std::printf("%-7zu %7u %9.1f %9.1f %9.1f %10.2fx %10.2fx %12.2fx   %s\n", c.words,
                    (unsigned)c.dfa->num_blocks, z, r, pcre[i], r ? z / r : 0,
                    pcre[i] ? z / pcre[i] : 0, z ? zs / z : 0,
                    r && z >= r / 1.5 ? "meets" : "MISSES");
    }
    std::printf("\nMinimisation (target under 100 ms and 16 MB; a pair matrix's cells alone: "
                "50 MB)\n");
    for (const minimize_case &m : mins) {
        auto it = times.find(m.name);
        double ms = it == times.end() ? 0 : it->second;
        std::printf("%-22s %5u -> %5u states %8.1f ms  peak %6.1f MB (result %4.1f MB)   %s\n",
                    m.name, zelk_dfa_get_num_of_states(m.dfa), m.result_states, ms,
                    m.peak / 1048576.0, m.result_bytes / 1048576.0,
                    ms > 0 && ms < 100 && m.peak < 16 * 1048576 ? "meets" : "MISSES");
    }
    for (scan_case &c : cases)
        zelk_dfa_destroy(c.dfa);
    for (zelk_dfa *d : {random5000, base2500, doubled})
        zelk_dfa_destroy(d);
    zelk_vbuf_destroy(vbuf);
    return 0;
}

// The process's heap, counted (see peak_growth); sanitizer builds keep their own allocator.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    heap_add(p);
    return p;
}
void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    heap_add(p);
    return p;
}
void *realloc(void *old, size_t n) {
    heap_sub(old);
    void *p = __libc_realloc(old, n);
    heap_add(p ? p : (n ? old : nullptr));
    return p;
}
void free(void *p) {
    heap_sub(p);
    __libc_free(p);
}
void *memalign(size_t alignment, size_t n) {
    void *p = __libc_memalign(alignment, n);
    heap_add(p);
    return p;
}
void *aligned_alloc(size_t alignment, size_t n) {
    return memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    void *p = memalign(alignment, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}
#endif
