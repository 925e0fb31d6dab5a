// REM compilation against Hyperscan's hs_compile over 100 signature-like expressions (each
// alone, summed, and by stage: NFA, subset construction, minimisation). The scans of
// REM-compiled DFAs are rows of zelk_dfa_bench, beside the DFA's other scans and RE2.
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pm/zelk_pm_engines.h"
#include "support/bench_support.h"
#include "zelk_apps.h"
#include "zelk_dfa.h"
#include "zelk_nfa.h"
#include "zelk_rem.h"

namespace {

struct expr {
    std::string text;
    bool caseless;
};

// Each kept line is a flag field, a tab and the expression: a line starting with i, then a tab and
// abc, gives the text abc, caseless. Empty lines, lines starting with # and lines without a tab
// are skipped. Any count other than 100 ends the process, because the report's headings state 100.
std::vector<expr> load_exprs() {
    std::ifstream in(ZELK_REM_EXPRS);
    std::vector<expr> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        out.push_back({line.substr(tab + 1), line[0] == 'i'});
    }
    if (out.size() != 100) {
        std::fprintf(stderr, "%s: %zu expressions instead of 100\n", ZELK_REM_EXPRS, out.size());
        std::exit(1);
    }
    return out;
}

uint32_t patt_flags(const expr &e) {
    return e.caseless ? ZELK_PM_PATT_CASELESS : 0;
}

// Compiles one expression the whole way, from pattern string to DFA, and hands the DFA to the
// caller, who destroys it. The pattern string lives just for the call. A failed compile shows as
// null and its error is dropped, so code that needs the error type calls zelk_rem_compile itself.
zelk_dfa *rem_compile(const expr &e) {
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pmglob_string *s =
        zelk_pmglob_string_create(e.text.data(), (uint32_t)e.text.size(), -1, patt_flags(e));
    zelk_tier2_compile_params p{};
    p.pattern = s;
    p.patt_flags = patt_flags(e);
    p.err = &err;
    auto *dfa = static_cast<zelk_dfa *>(zelk_rem_compile(&p));
    zelk_pmglob_string_destroy(s);
    return dfa;
}

// The three stages apart; which: 0 NFA, 1 subset construction, 2 minimisation. Each run does
// the earlier stages outside the timed part.
struct staged {
    // What one expression holds between stages. Fields of stages that were not reached stay null.
    zelk_pmglob_string *s = nullptr;
    zelk_nfa_env *env = nullptr;
    zelk_dfa *dfa = nullptr;
};

// The Hyperscan counterpart of rem_compile: one block-mode database for one expression, owned by
// the caller, or null after freeing the compile error.
hs_database_t *hs_one(const expr &e) {
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    unsigned flags = e.caseless ? HS_FLAG_CASELESS : 0;
    if (hs_compile(e.text.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
        hs_free_compile_error(err);
        return nullptr;
    }
    return db;
}

// Returns the shortest of the runs in milliseconds, as other load on the machine can lengthen a
// run but not shorten it. Whatever fn does counts, so callers that destroy the result inside fn
// time the destroy too.
template <class Fn>
double best_ms(Fn fn, int runs = 5) {
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

// Every row runs in milliseconds, the unit the kept times come in.
double ms_of(const std::map<std::string, double> &t, const std::string &name) {
    auto it = t.find(name);
    return it == t.end() ? 0 : it->second;
}

} // namespace

int main(int argc, char **argv) {
    // The library is initialised before the first compile, and zelk_apps_fini at the end of main
    // closes it.
    zelk_apps_callbacks host{};
    if (zelk_apps_init(&host) != 0) {
        std::fprintf(stderr, "zelk_apps_init failed\n");
        return 1;
    }
    const std::vector<expr> exprs = load_exprs();
    // Proves up front that each expression compiles with both engines. The timed rows below
    // discard their results unchecked, and a quick failure there would pass for a fast compile.
    for (const expr &e : exprs) {
        zelk_dfa *d = rem_compile(e);
        hs_database_t *db = hs_one(e);
        if (!d || !db) {
            std::fprintf(stderr, "%s does not compile with %s\n", e.text.c_str(),
                         d ? "Hyperscan" : "REM");
            return 1;
        }
        zelk_dfa_destroy(d);
        hs_free_database(db);
    }

    // The lambdas hold exprs by reference, which works because the rows run inside main, while
    // exprs is alive.
    benchmark::RegisterBenchmark("compile/rem/set", [&](benchmark::State &s) {
        for (auto _ : s)
            for (const expr &e : exprs)
                zelk_dfa_destroy(rem_compile(e));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("compile/hs/set", [&](benchmark::State &s) {
        for (auto _ : s)
            for (const expr &e : exprs)
                hs_free_database(hs_one(e));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("compile/hs/multi", [&](benchmark::State &s) {
        // Hyperscan takes parallel arrays. The text pointers refer to the strings in exprs, and
        // the arrays are filled before the timed loop.
        std::vector<const char *> texts;
        std::vector<unsigned> flags, ids;
        for (const expr &e : exprs) {
            texts.push_back(e.text.c_str());
            flags.push_back(e.caseless ? HS_FLAG_CASELESS : 0);
            // The size before the push is the next index, so the ids run 0, 1, 2 and so on.
            ids.push_back((unsigned)ids.size());
        }
        for (auto _ : s) {
            hs_database_t *db = nullptr;
            hs_compile_error_t *err = nullptr;
            if (hs_compile_multi(texts.data(), flags.data(), ids.data(), (unsigned)texts.size(),
                                 HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
                hs_free_compile_error(err);
                s.SkipWithError("hs_compile_multi failed");
            }
            hs_free_database(db);
        }
    })->Unit(benchmark::kMillisecond);
    for (int stage = 0; stage < 3; stage++) {
        static const char *names[] = {"compile/rem/stage_nfa", "compile/rem/stage_subset",
                                      "compile/rem/stage_minimize"};
        // stage is captured by value: the rows run after this loop has ended, when its variable no
        // longer exists.
        benchmark::RegisterBenchmark(names[stage], [&, stage](benchmark::State &s) {
            std::vector<staged> st(exprs.size());
            for (auto _ : s) {
                // Untimed preparation: fresh strings for each row, the NFAs too when stage is 1 or
                // 2, and the unminimised DFAs too when stage is 2. Each iteration needs new inputs
                // because the teardown below frees them.
                s.PauseTiming();
                for (size_t i = 0; i < exprs.size(); i++) {
                    zelk_pm_error err;
                    zelk_pm_error_init(&err);
                    st[i].s = zelk_pmglob_string_create(exprs[i].text.data(),
                                                        (uint32_t)exprs[i].text.size(), -1, 0);
                    // The caseless flag enters the stages here, as an argument to the NFA build;
                    // the string itself is created with flags 0.
                    if (stage > 0)
                        st[i].env = zelk_rem_pattern2nfa(
                            st[i].s, exprs[i].caseless ? ZELK_PM_PATT_CASELESS : 0, &err);
                    if (stage > 1)
                        st[i].dfa = zelk_nfa2dfa(st[i].env, -1, &err);
                }
                s.ResumeTiming();
                for (size_t i = 0; i < exprs.size(); i++) {
                    zelk_pm_error err;
                    zelk_pm_error_init(&err);
                    if (stage == 0) {
                        st[i].env = zelk_rem_pattern2nfa(
                            st[i].s, exprs[i].caseless ? ZELK_PM_PATT_CASELESS : 0, &err);
                    } else if (stage == 1) {
                        st[i].dfa = zelk_nfa2dfa(st[i].env, -1, &err);
                    } else {
                        // The minimised DFA is destroyed at once, so its destruction is part of
                        // this stage's time, while the results of the other two stages are freed
                        // untimed. The input DFA stays in st for the teardown.
                        zelk_dfa_destroy(zelk_dfa_minimize(st[i].dfa));
                    }
                }
                s.PauseTiming();
                for (staged &x : st) {
                    zelk_dfa_destroy(x.dfa);
                    zelk_nfa_env_destroy(x.env);
                    zelk_pmglob_string_destroy(x.s);
                    // Clears the freed pointers, so that no later iteration can destroy them a
                    // second time.
                    x = staged{};
                }
                // The timer has to be running again before the next iteration pauses it.
                s.ResumeTiming();
            }
        })->Unit(benchmark::kMillisecond);
    }

    std::map<std::string, double> times = zbench::run_benchmarks(argc, argv);

    // Each expression alone: REM against hs_compile, best of five.
    double rem_sum = 0, hs_sum = 0, worst = 0;
    std::string worst_expr;
    int over = 0;
    for (const expr &e : exprs) {
        // Times compile and destroy together on both sides, so the two sums compare like with
        // like.
        double r = best_ms([&] { zelk_dfa_destroy(rem_compile(e)); });
        double h = best_ms([&] { hs_free_database(hs_one(e)); });
        rem_sum += r;
        hs_sum += h;
        if (r > worst) {
            worst = r;
            worst_expr = e.text;
        }
        // Adds 1 for an expression slower than 20 ms; exactly 20 does not count.
        over += r > 20.0;
    }
    const double set_rem = ms_of(times, "compile/rem/set"), set_hs = ms_of(times, "compile/hs/set"),
                 multi_hs = ms_of(times, "compile/hs/multi");
    std::printf("\nCompile of 100 expressions (target: REM <= 1.0x Hyperscan, none over 20 ms)\n");
    std::printf("  set: REM %.1f ms, hs_compile each %.1f ms (%.2fx), hs_compile_multi %.1f ms "
                "(%.2fx)   %s\n",
                set_rem, set_hs, set_hs ? set_rem / set_hs : 0, multi_hs,
                multi_hs ? set_rem / multi_hs : 0, set_rem <= set_hs ? "meets" : "MISSES");
    std::printf("  stages: NFA %.1f ms, subset construction %.1f ms, minimisation %.1f ms\n",
                ms_of(times, "compile/rem/stage_nfa"), ms_of(times, "compile/rem/stage_subset"),
                ms_of(times, "compile/rem/stage_minimize"));
    std::printf("  each alone, summed: REM %.1f ms, Hyperscan %.1f ms (%.2fx); slowest REM %.2f "
                "ms (%s); %d over 20 ms   %s\n",
                rem_sum, hs_sum, hs_sum ? rem_sum / hs_sum : 0, worst, worst_expr.c_str(), over,
                over == 0 ? "meets" : "MISSES");

    // Stacked quantifiers copy the automaton for every '+': refused as too complex, each in
    // a few milliseconds. Hyperscan's answer on the same text is the peer.
    std::vector<std::string> stacked;
    // The letter a followed by 11, 50 or 200 plus signs.
    for (size_t n : {11, 50, 200})
        stacked.push_back(std::string("a").append(n, '+'));
    // A percent sign and a number stand for that many plus signs: a.%20b becomes a. then 20 pluses
    // then b, and x%100.%100y holds two runs of 100.
    for (const char *mix : {"a.%20b", "abc.%19x", "x%100.%100y", "(ab)%12", "a?%30b"}) {
        std::string e;
        for (const char *c = mix; *c; c++) {
            if (*c != '%') {
                e += *c;
                continue;
            }
            const size_t n = std::strtoul(c + 1, nullptr, 10);
            e += std::string(n, '+');
            // Stops on the last digit, and the for loop's own step then moves past it. In %20b, c
            // goes from the percent sign to 2, then to 0, and the step lands on b.
            while (c[1] >= '0' && c[1] <= '9')
                c++;
        }
        stacked.push_back(e);
    }
    double slowest = 0, slowest_hs = 0;
    std::string slowest_expr;
    for (const std::string &text : stacked) {
        const expr e{text, false};
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(text.data(), (uint32_t)text.size(), -1, 0);
        // Calls zelk_rem_compile directly instead of through rem_compile, since the check below
        // needs the error type.
        zelk_tier2_compile_params p{};
        p.pattern = s;
        p.err = &err;
        void *d = zelk_rem_compile(&p);
        zelk_pmglob_string_destroy(s);
        // Passing takes both a null result and error type 2, the one this benchmark reads as too
        // complex. A DFA, or a failure of another type, ends the run with status 1.
        if (d || err.type != 2) {
            std::fprintf(stderr, "%s is not refused as too complex\n", text.c_str());
            zelk_dfa_destroy(static_cast<zelk_dfa *>(d));
            return 1;
        }
        const double r = best_ms([&] { zelk_dfa_destroy(rem_compile(e)); });
        if (r > slowest) {
            slowest = r;
            slowest_expr = text;
            // Hyperscan is timed on the same text whenever a new slowest is found, so the printed
            // pair belongs to one expression. A refusal by Hyperscan is timed like a success.
            slowest_hs = best_ms([&] { hs_free_database(hs_one(e)); });
        }
    }
    std::printf("\nRefusal of %zu stacked-quantifier expressions (target: a few ms each)\n",
                stacked.size());
    // The text is cut to 40 characters, because the longest expressions hold 200 plus signs. The
    // verdicts printed here and above do not change the exit status.
    std::printf("  slowest REM refusal %.2f ms (%.40s...), Hyperscan on it %.3f ms (%.1fx)   %s\n",
                slowest, slowest_expr.c_str(), slowest_hs, slowest_hs ? slowest / slowest_hs : 0,
                slowest <= 5.0 ? "meets" : "MISSES");

    zelk_apps_fini();
    return 0;
}
