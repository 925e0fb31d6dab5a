// One candidate's confirmation by the PCRE engine on the core's path (context set-up and
// zelk_tier2_exec on row 1, a no-op on_match), against the same compiled expression called
// directly on the same private PCRE copy: pcre_dfa_exec (shortest, one reused workspace) or
// pcre_exec at the same recursion limit. The ratio is the engine's own cost; the target is
// judged on alternating batches of the two sides (see interleaved_ns).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pcre.h"
#include "pm/zelk_pm_engines.h"
#include "support/bench_support.h"
#include "zelk_pm.h"

namespace {

// Times twelve rows, three expressions by two window sizes by two PCRE modes, once through the
// engine and once through PCRE directly. main compiles the expressions, builds the rows and
// registers two benchmarks for each; these hold pointers into the row vector, so it must not
// reallocate. For equal indices engine_call and direct_caller::call scan the same window. The
// engine's mode travels through the global zelk_pm_pcre_use_dfa_exec, which the timing functions
// set before their loops and put back to 1 afterwards. The table joins the library's times by
// benchmark name and then measures each row again in alternating batches.
struct pattern_case {
    const char *name;
    const char *text;
    uint32_t flags;
    // Text the expression matches: in user=alice_b&pass the \w{3,16} takes the 7 bytes of alice_b.
    // It must fit in the smallest window, because windows() writes it over the middle.
    const char *plant;
};
const pattern_case kPatterns[] = {
    {"user_pass", "user=\\w{3,16}&pass", 0, "user=alice_b&pass"},
    {"phone", "\\d{3}-\\d{4}", 0, "555-0142"},
    {"method", "(get|post|head)\\s+/", ZELK_PM_PATT_CASELESS, "POST  /"},
};
// Lengths in bytes. main finds a row again by the length of its windows, so the values must
// differ.
const uint32_t kWindows[] = {64, 1500};
// Index 0 belongs to dfa = 1 and index 1 to dfa = 0. main compares these pointers, not the text,
// so the order matters.
const char *const kSettings[] = {"dfa", "backtrack"};
constexpr int kWindowCount = 64;

// Windows cut from the shared corpus at fixed places; every other one gets the match
// planted in its middle.
std::vector<std::string> windows(uint32_t size, const char *plant) {
    const std::string &text = zbench::corpus();
    std::mt19937 rng(42);
    // Both bounds are inclusive: the last possible start leaves exactly size bytes. The corpus
    // must be at least size bytes long, as the subtraction is unsigned.
    std::uniform_int_distribution<size_t> at(0, text.size() - size);
    std::vector<std::string> out;
    for (int i = 0; i < kWindowCount; ++i) {
        std::string w = text.substr(at(rng), size);
        if (i % 2 == 0) {
            size_t n = std::strlen(plant);
            // Replaces n bytes by n bytes, so the window keeps its length. With size 64 and the 17
            // bytes of user=alice_b&pass the start is 32 - 8 = 24.
            w.replace(size / 2 - n / 2, n, plant);
        }
        out.push_back(w);
    }
    return out;
}

int no_op_match(zelk_pm_exec_opq *, uint32_t, uint8_t *, int) {
    return 0;
}

struct row {
    const pattern_case *pattern;
    // Not owned by the row: the four rows of one pattern share the handle.
    zelk_pcre_handle *h;
    std::vector<std::string> wins;
    int dfa;
};

// One confirmation of window i, as the core makes it.
int engine_call(const row &r, size_t i) {
    const std::string &w = r.wins[i % r.wins.size()];
    zelk_tier2_s t2{ZELK_TIER2_PCRE, r.h};
    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(w.data())};
    uint32_t lens[1] = {static_cast<uint32_t>(w.size())};
    // Built anew on the stack for each call, so its set-up is part of the measured time.
    zelk_pm_exec_opq ctx;
    zelk_pm_set_exec_opq(&ctx, no_op_match, nullptr, nullptr, 1, bufs, lens, 1, 0, nullptr, nullptr,
                         0, 0, nullptr, 0, nullptr);
    return zelk_tier2_exec(&t2, bufs, lens, 1, nullptr, 0, nullptr, 0, &ctx);
}

// The same expression called directly: one workspace for every call, the same limit.
struct direct_caller {
    const row &r;
    // Allocated once, outside the timed loops. Its length in ints must equal the 128000 given to
    // pcre_dfa_exec.
    std::vector<int> workspace = std::vector<int>(128000);
    pcre_extra bt_extra;
    // Works on a copy, so the limit set here does not reach the extra block that the engine side
    // uses through the same handle.
    explicit direct_caller(const row &r_) : r(r_), bt_extra(*r_.h->extra) {
        // PCRE ignores match_limit_recursion unless this bit is set.
        bt_extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        bt_extra.match_limit_recursion = zelk_pcre_recursion_limit;
    }
    int call(size_t i) {
        const std::string &w = r.wins[i % r.wins.size()];
        // Room for one offset pair. pcre_exec therefore returns 0 instead of a count when the
        // method pattern matches, since its group does not fit; that is still a match.
        int ov[3];
        return r.dfa ? pcre_dfa_exec(r.h->re, r.h->extra, w.data(), static_cast<int>(w.size()), 0,
                                     PCRE_DFA_SHORTEST, ov, 3, workspace.data(), 128000)
                     : pcre_exec(r.h->re, &bt_extra, w.data(), static_cast<int>(w.size()), 0, 0, ov,
                                 3);
    }
};

void engine_side(benchmark::State &state, const row &r) {
    zelk_pm_pcre_use_dfa_exec = r.dfa;
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(engine_call(r, i++));
    zelk_pm_pcre_use_dfa_exec = 1;
}

void direct_side(benchmark::State &state, const row &r) {
    direct_caller d(r);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(d.call(i++));
}

// The two sides in alternating batches, the fastest batch of each: on a shared machine this
// keeps another process's load from landing on one side only.
std::pair<double, double> interleaved_ns(const row &r) {
    // 512 calls are eight passes over the 64 windows, so each batch does the same mix of planted
    // and unplanted text.
    constexpr int kRounds = 30, kBatch = 512;
    zelk_pm_pcre_use_dfa_exec = r.dfa;
    direct_caller d(r);
    double best[2] = {1e30, 1e30};
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i)
                benchmark::DoNotOptimize(side == 0 ? engine_call(r, i) : d.call(i));
            std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
            best[side] = std::min(best[side], took.count() / kBatch);
        }
    }
    zelk_pm_pcre_use_dfa_exec = 1;
    return {best[0], best[1]};
}

// Used for registering and for looking up results, so both get the same key, such as
// engine/phone/64/dfa.
std::string name_of(const char *side, const pattern_case &p, uint32_t win, const char *setting) {
    return std::string(side) + "/" + p.name + "/" + std::to_string(win) + "/" + setting;
}

} // namespace

int main(int argc, char **argv) {
    if (zelk_pcre_init() != 0) {
        std::fprintf(stderr, "PCRE engine init failed\n");
        return 1;
    }
    std::vector<row> rows;
    // Room for all 3 * 2 * 2 = 12 rows. The lambdas below keep &rows.back(), which a reallocation
    // would leave dangling.
    rows.reserve(std::size(kPatterns) * std::size(kWindows) * 2);
    for (const pattern_case &p : kPatterns) {
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_pmglob_string *s = zelk_pmglob_string_create(
            p.text, static_cast<uint32_t>(std::strlen(p.text)), 1, p.flags);
        zelk_tier2_compile_params params{};
        params.pattern = s;
        params.patt_flags = p.flags;
        params.err = &err;
        auto *h = static_cast<zelk_pcre_handle *>(zelk_pcre_compile(&params));
        zelk_pmglob_string_destroy(s);
        if (!h) {
            std::fprintf(stderr, "%s does not compile: %s\n", p.text, err.message);
            return 1;
        }
        for (uint32_t win : kWindows) {
            for (int dfa = 1; dfa >= 0; --dfa) {
                rows.push_back(row{&p, h, windows(win, p.plant), dfa});
                const row *r = &rows.back();
                const char *setting = kSettings[dfa ? 0 : 1];
                benchmark::RegisterBenchmark(name_of("engine", p, win, setting).c_str(),
                                             [r](benchmark::State &st) { engine_side(st, *r); })
                    ->Unit(benchmark::kNanosecond);
                benchmark::RegisterBenchmark(name_of("direct", p, win, setting).c_str(),
                                             [r](benchmark::State &st) { direct_side(st, *r); })
                    ->Unit(benchmark::kNanosecond);
            }
        }
    }
    std::map<std::string, double> t = zbench::run_benchmarks(argc, argv);

    std::printf("\n%-10s %-6s %-10s %10s %10s %8s | %12s %12s %8s  %s\n", "pattern", "window",
                "setting", "engine ns", "direct ns", "ratio", "interleaved:", "direct ns", "ratio",
                "target <= 1.2 (interleaved)");
    for (const pattern_case &p : kPatterns) {
        for (uint32_t win : kWindows) {
            for (const char *setting : kSettings) {
                auto e = t.find(name_of("engine", p, win, setting));
                auto d = t.find(name_of("direct", p, win, setting));
                // A row is skipped when either side has no result, as when a benchmark filter left
                // it out.
                if (e == t.end() || d == t.end())
                    continue;
                const row *r = nullptr;
                for (const row &candidate : rows)
                    if (candidate.pattern == &p && candidate.wins[0].size() == win &&
                        candidate.dfa == (setting == kSettings[0]))
                        r = &candidate;
                auto [ie, id] = interleaved_ns(*r);
                // The verdict uses this ratio; the one from the separate benchmark runs is only
                // printed.
                double ratio = ie / id;
                std::printf("%-10s %-6u %-10s %10.1f %10.1f %7.2fx | %12.1f %12.1f %7.2fx  %s\n",
                            p.name, win, setting, e->second, d->second, e->second / d->second, ie,
                            id, ratio, ratio <= 1.2 ? "met" : "NOT met");
            }
        }
    }
    return 0;
}
