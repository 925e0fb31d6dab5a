// The DFA's scan speed against RE2 (and PCRE, run apart) on the shared corpus, for search
// DFAs of 10, 100 and 1,000 words and for REM-compiled expressions; and the time and peak
// memory of minimising 5,000 states.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pattern/zelk_dfa_internal.h"
#include "pm/zelk_pm_engines.h"
#include "support/bench_support.h"
#include "support/dfa_builders.h"
#include "zelk_apps.h"
#include "zelk_pm.h"
#include "zelk_rem.h"

namespace {

// Measures scan speed and minimisation, then prints tables that judge the figures against fixed
// targets. main builds the engines and texts first, registers a benchmark for each pairing of
// engine and case, and runs them together; PCRE follows in a separate process. Each scan text has
// its match planted at the end, so a scan that stops at its first match still crosses the whole
// corpus. The benchmark lambdas hold pointers to the cases and references to the texts, so these
// must stay in place until the runs are over. Row names link registration to the tables: a row
// that failed or was filtered out reads as 0.
const size_t kWordCounts[] = {10, 100, 1000};

// The same words in the forms the engines need. The dfa is a raw pointer that main destroys at its
// end; re2 frees itself and makes the struct movable but not copyable.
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
    // The first call fixes the text; later calls return it whatever they pass.
    if (t.empty()) {
        t = zbench::corpus();
        // '#' closes each literal, so a corpus without one cannot hold a match before the planted
        // text.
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
    // The same seed and minimum length for each count make the smaller sets prefixes of the
    // larger, so one planted literal matches in all three cases.
    for (const std::string &w : zbench::literal_set(count, 8, 7)) {
        c.literals.push_back(w + "#");
        // The id is the size before the push, so it equals the word's index.
        lits.push_back({w + "#", (uint32_t)lits.size()});
        if (!c.expression.empty())
            c.expression += "|";
        c.expression += RE2::QuoteMeta(w) + "#";
        // Stays true while all words so far begin like the first one. A single different initial
        // clears it for good.
        common_first = common_first && w[0] == c.literals[0][0];
    }
    if (common_first) {
        std::fprintf(stderr, "%zu words share a first letter: RE2 would not run its DFA loop\n",
                     count);
        std::exit(1);
    }
    c.expression = "(?:" + c.expression + ")";
    c.dfa = sm_literal_dfa(lits);
    RE2::Options opt;
    // Latin-1 makes RE2 treat each byte as one character, as a byte-driven DFA does, with no UTF-8
    // decoding.
    opt.set_encoding(RE2::Options::EncodingLatin1);
    // 1 GiB leaves RE2 ample room for the DFA states it builds while scanning; on a small budget
    // it would have to drop and rebuild them.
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
        // A run marked with an error is dropped by the reporter behind run_benchmarks, so a wrong
        // result shows up as 0 MB/s and not as a fast row.
        if (rc != 0 || !q || zelk_queue_size(q) != 1)
            state.SkipWithError("the planted match was not found");
        // Freed inside the timed loop, so the cost of handing back the match queue is part of the
        // figure.
        zelk_queue_cleanup(q);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void scan_zelk_scatter(benchmark::State &state, const scan_case &c, zelk_vbuf *vbuf) {
    for (auto _ : state) {
        zelk_queue *q = nullptr;
        // The flat buffer is null with length 0; the input comes from vbuf, which holds the same
        // text in pieces.
        int rc = zelk_dfa_exec(c.dfa, nullptr, 0, vbuf, 0, &q, 0, nullptr, 0);
        if (rc != 0 || !q || zelk_queue_size(q) != 1)
            state.SkipWithError("the planted match was not found");
        zelk_queue_cleanup(q);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(zelk_vbuf_size(vbuf)));
}

void scan_re2(benchmark::State &state, const scan_case &c, const std::string &t) {
    // No captures are asked for, so RE2 just has to say whether a match exists.
    for (auto _ : state)
        if (!RE2::PartialMatch(t, *c.re2))
            state.SkipWithError("the planted match was not found");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

struct minimize_case {
    const char *name;
    zelk_dfa *dfa;
    // main fills these from one separate call before the benchmarks run; run_minimize leaves them
    // alone.
    int64_t peak = 0, result_bytes = 0;
    uint32_t result_states = 0;
};

// Times the building and the freeing of the result together. The input DFA is reused in each
// iteration.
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
    // The zeros stand for expressions with no answer, and all of them remain when the peer cannot
    // be started.
    std::vector<double> out(cases.size(), 0);
    // The process id keeps two benchmark runs at the same time from sharing files.
    std::string corpus_path = "/tmp/zelk_dfa_bench_corpus." + std::to_string(getpid());
    std::string expr_path = "/tmp/zelk_dfa_bench_expr." + std::to_string(getpid());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // peer opens it. The braces below do the same for the expressions.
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
        // Reading stops at the first line without four fields. The index comes from the peer's
        // output, hence the check against the size of out.
        while (std::fscanf(p, "%zu %lf %d %d", &i, &mbs, &matched, &jit) == 4)
            if (i < out.size())
                out[i] = matched ? mbs : 0;
        pclose(p);
    }
    std::remove(corpus_path.c_str());
    std::remove(expr_path.c_str());
    return out;
}

// REM-compiled DFAs, run through the REM row's exec over the flat buffer: expressions whose
// first byte is not one fixed literal (RE2 would skip ahead with memchr, the first tier's
// job), each matched only by the text planted at the end of the corpus.
const char *const kRemExprs[] = {
    "(GET|POST|HEAD) /admin",
    "(wget|curl) http://[a-z0-9.]+/",
    "[a-z]{3,8}\\.onion",
    "[0-9]{3}-[0-9]{2}-[0-9]{4}",
    "[a-z0-9._]+@[a-z0-9]+\\.(com|net|org)",
    "(Apache|nginx|IIS)/[0-9]+\\.[0-9]+",
    "(ncat|socat) [0-9.]+ [0-9]+",
    "(xp_cmdshell|sp_oacreate)",
    "(BEGIN|END) (RSA|DSA) PRIVATE",
    "[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}",
};
const char kRemPlanted[] = " GET /admin curl http://x.y/ abc.onion 123-45-6789 a@b.com "
                           "nginx/1.2 socat 1.2.3.4 80 xp_cmdshell BEGIN RSA PRIVATE 10.0.0.1";

struct rem_case {
    std::string expr;
    zelk_dfa *dfa = nullptr;
    std::unique_ptr<RE2> re2;
};

// Compiles through the same table row that scan_rem executes. The pattern string is released here,
// the DFA belongs to the caller, and a failure is seen as null, since err does not leave the
// function.
zelk_dfa *rem_compile(const char *e) {
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pmglob_string *s = zelk_pmglob_string_create(e, (uint32_t)strlen(e), -1, 0);
    zelk_tier2_compile_params p{};
    p.pattern = s;
    p.err = &err;
    auto *dfa = static_cast<zelk_dfa *>(zelk_tier2_table[ZELK_TIER2_REM].compile(&p));
    zelk_pmglob_string_destroy(s);
    return dfa;
}

void scan_rem(benchmark::State &state, const rem_case &c, const std::string &t) {
    // The exec entry takes arrays of buffers and lengths; here they have one element, the whole
    // text.
    const uint8_t *bufs[1] = {(const uint8_t *)t.data()};
    uint32_t lens[1] = {(uint32_t)t.size()};
    for (auto _ : state) {
        zelk_queue *q = nullptr;
        int rc =
            zelk_tier2_table[ZELK_TIER2_REM].exec(c.dfa, bufs, lens, 1, nullptr, 0, &q, 0, nullptr);
        if (rc != 0 || !q || zelk_queue_size(q) != 1)
            state.SkipWithError("the planted match was not found");
        zelk_queue_cleanup(q);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void scan_rem_re2(benchmark::State &state, const rem_case &c, const std::string &t) {
    for (auto _ : state)
        if (!RE2::PartialMatch(t, *c.re2))
            state.SkipWithError("the planted match was not found");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// Used for registering and for looking up, so the two names cannot drift apart: row("re2", 100)
// gives "scan/re2/100".
std::string row(const char *engine, size_t words) {
    return std::string("scan/") + engine + "/" + std::to_string(words);
}

// Every row reports in milliseconds.
double mbs(const std::map<std::string, double> &t, const std::string &name, size_t bytes) {
    auto it = t.find(name);
    // Milliseconds become seconds first: 16 MiB in 8 ms is 16 / 0.008 = 2000 MB/s.
    return it == t.end() ? 0 : bytes / (it->second * 1e-3) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<scan_case> cases;
    for (size_t n : kWordCounts)
        cases.push_back(make_case(n));
    const std::string &t = text(cases.back().literals.front());
    // num_blocks is also printed in the table. A DFA in a single block would leave scanning across
    // blocks unmeasured.
    if (cases.back().dfa->num_blocks < 2) {
        std::fprintf(stderr, "the 1,000-word DFA fits one block\n");
        return 1;
    }
    zelk_vbuf *vbuf = zelk_vbuf_create((uint32_t)t.size() + 1, 0);
    // The corpus fills exactly 4096 pieces of 4096 bytes, so the blank and the planted literal
    // make up a short last piece.
    for (size_t at = 0; at < t.size(); at += 4096)
        zelk_vbuf_add_buffer_ex(vbuf, t.data() + at,
                                (uint32_t)std::min<size_t>(4096, t.size() - at), nullptr, 0);

    for (const scan_case &c : cases) {
        // Copied into the lambdas as a pointer to the vector's element; cases must not grow from
        // here on, or the pointer would dangle.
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

    zelk_apps_callbacks host{};
    if (zelk_apps_init(&host) != 0) {
        std::fprintf(stderr, "zelk_apps_init failed\n");
        return 1;
    }
    // A copy of its own, so that the text planted for these expressions does not reach the word
    // scans.
    std::string rem_text = zbench::corpus();
    std::vector<rem_case> rems;
    {
        RE2::Options opt;
        opt.set_encoding(RE2::Options::EncodingLatin1);
        opt.set_max_mem(int64_t(1) << 30);
        opt.set_log_errors(false);
        for (const char *e : kRemExprs) {
            rem_case c;
            c.expr = e;
            c.dfa = rem_compile(e);
            c.re2 = std::make_unique<RE2>(e, opt);
            // Tested before the planting: an expression that already matched the corpus would let
            // RE2 stop early and spoil the comparison.
            if (!c.dfa || !c.re2->ok() || RE2::PartialMatch(rem_text, *c.re2)) {
                std::fprintf(stderr, "%s: not compiled, or matches the corpus itself\n", e);
                return 1;
            }
            rems.push_back(std::move(c));
        }
    }
    // Comes after the checks above and before the runs; the lambdas refer to this string and see
    // its final content.
    rem_text += kRemPlanted;
    for (size_t i = 0; i < rems.size(); i++) {
        const rem_case *cp = &rems[i];
        benchmark::RegisterBenchmark(
            ("scan/rem/" + std::to_string(i)).c_str(),
            [cp, &rem_text](benchmark::State &s) { scan_rem(s, *cp, rem_text); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            ("scan/rem_re2/" + std::to_string(i)).c_str(),
            [cp, &rem_text](benchmark::State &s) { scan_rem_re2(s, *cp, rem_text); })
            ->Unit(benchmark::kMillisecond);
    }

    // Every byte of every state drawn apart: no two bytes share a column, the hardest input.
    RandomDfaSpec spec;
    spec.seed = 5;
    spec.states = 5000;
    spec.byte_groups = 256;
    zelk_dfa *random5000 = build_random_dfa(spec);
    // Just the state count changes; seed and byte groups carry over from the first spec.
    spec.states = 2500;
    zelk_dfa *base2500 = build_random_dfa(spec);
    zelk_dfa *doubled = build_doubled_dfa(base2500, 5);
    minimize_case mins[] = {{"minimize/random5000", random5000}, {"minimize/doubled2500", doubled}};
    for (minimize_case &m : mins) {
        zelk_dfa *result = nullptr;
        // Taken while no result exists. The difference below is read before result is destroyed,
        // so it is what the minimised DFA itself holds.
        int64_t before = zbench::memory_now().matcher_bytes;
        // Measured apart from the timed runs, because following the peak adds work to each
        // allocation.
        m.peak = zbench::measure_heap([&] { result = zelk_dfa_minimize(m.dfa); }).peak;
        m.result_bytes = zbench::memory_now().matcher_bytes - before;
        m.result_states = zelk_dfa_get_num_of_states(result);
        zelk_dfa_destroy(result);
        minimize_case *mp = &m;
        benchmark::RegisterBenchmark(m.name, [mp](benchmark::State &s) {
            run_minimize(s, *mp);
        })->Unit(benchmark::kMillisecond);
    }

    std::map<std::string, double> times = zbench::run_benchmarks(argc, argv);
    // Runs after the timed benchmarks, so the peer does not compete with them for the machine.
    std::vector<double> pcre = pcre_figures(t, cases);

    std::printf("\nScan of %zu bytes, flags 0 (MB/s; target zelk >= RE2 / 1.5)\n", t.size());
    std::printf("%-7s %7s %9s %9s %9s %11s %11s %13s\n", "words", "blocks", "zelk", "RE2", "PCRE",
                "zelk/RE2", "zelk/PCRE", "scatter/flat");
    for (size_t i = 0; i < cases.size(); i++) {
        const scan_case &c = cases[i];
        double z = mbs(times, row("zelk", c.words), t.size());
        double zs = mbs(times, row("zelk_scatter4k", c.words), t.size());
        double r = mbs(times, row("re2", c.words), t.size());
        // A ratio prints as 0 when its divisor is 0. The verdict needs a figure from RE2: at 3000
        // MB/s for RE2, zelk meets the target from 2000 up. PCRE is shown but does not count.
        std::printf("%-7zu %7u %9.1f %9.1f %9.1f %10.2fx %10.2fx %12.2fx   %s\n", c.words,
                    (unsigned)c.dfa->num_blocks, z, r, pcre[i], r ? z / r : 0,
                    pcre[i] ? z / pcre[i] : 0, z ? zs / z : 0,
                    r && z >= r / 1.5 ? "meets" : "MISSES");
    }
    std::printf("\nREM-compiled DFAs over %zu bytes, flags 0 (MB/s; target REM >= RE2 / 1.5)\n",
                rem_text.size());
    for (size_t i = 0; i < rems.size(); i++) {
        double z = mbs(times, "scan/rem/" + std::to_string(i), rem_text.size());
        double r = mbs(times, "scan/rem_re2/" + std::to_string(i), rem_text.size());
        std::printf("  %-48s REM %8.1f  RE2 %8.1f  %6.2fx  %s\n", rems[i].expr.c_str(), z, r,
                    r ? z / r : 0, r && z >= r / 1.5 ? "meets" : "MISSES");
        // This was the last use of the DFA; its RE2 twin goes when rems is destroyed.
        zelk_dfa_destroy(rems[i].dfa);
    }
    std::printf("\nMinimisation (target under 100 ms and 16 MB; a pair matrix's cells alone: "
                "50 MB)\n");
    for (const minimize_case &m : mins) {
        auto it = times.find(m.name);
        double ms = it == times.end() ? 0 : it->second;
        // A time of 0 means the row did not run, so it counts as a miss and not as under 100 ms.
        // Time and peak must both stay below their limits.
        std::printf("%-22s %5u -> %5u states %8.1f ms  peak %6.1f MB (result %4.1f MB)   %s\n",
                    m.name, zelk_dfa_get_num_of_states(m.dfa), m.result_states, ms,
                    m.peak / 1048576.0, m.result_bytes / 1048576.0,
                    ms > 0 && ms < 100 && m.peak < 16 * 1048576 ? "meets" : "MISSES");
    }
    for (scan_case &c : cases)
        zelk_dfa_destroy(c.dfa);
    // base2500 was not timed itself, but it is still a DFA of its own and needs its own destroy
    // beside the doubled one.
    for (zelk_dfa *d : {random5000, base2500, doubled})
        zelk_dfa_destroy(d);
    zelk_vbuf_destroy(vbuf);
    zelk_apps_fini();
    return 0;
}
