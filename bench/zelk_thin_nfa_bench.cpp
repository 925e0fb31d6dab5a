// The thin NFA's scan against Hyperscan, RE2::Set and a memmem loop per literal, over the
// shared 16 MiB word corpus with literal sets of 10 to 10,000 dictionary words, and the SM
// first tier (a full DFA of the literals, run by the DFA's first-tier exec) on the sets of up
// to 1,000 words it holds. Every row must first agree on each literal's lowest end offset;
// the tables then give MB/s (min and median of three interleaved runs), the ratios to each
// peer, compile times, the heap bytes per literal that each compile left behind, and the
// BNFA's and the in-memory DFA's own bytes.
#include <benchmark/benchmark.h>

#include <hs/hs.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pm/zelk_pm_mask.h"
#include "pm/zelk_thin_nfa.h"
#include "pm/zelk_thin_nfa_dfa.h"
#include "support/bench_support.h"
#include "zelk_dfa.h"
#include "zelk_pmglob.h"
#include "zelk_sm.h"

namespace {

const size_t k_sizes[] = {10, 100, 1000, 10000};
// The SM DFA holds at most 60,783 states: the sets up to 1,000 words.
constexpr size_t k_sm_max = 1000;
// Larger than any offset in the corpus, so the first hit always replaces it in the lowest-so-far
// comparisons.
constexpr uint32_t k_none = UINT32_MAX;

using lowest_ends = std::vector<uint32_t>; // per literal id, k_none when absent

// The handles are raw pointers released at the end of main; the RE2 set frees itself. The two maps
// are keyed by the engine names that the report prints.
struct engines {
    std::vector<std::string> lits;
    zelk_thin_nfa *nfa = nullptr;
    zelk_dfa *sm = nullptr;
    hs_database_t *hs_db = nullptr;
    hs_scratch_t *hs_scratch = nullptr;
    std::unique_ptr<RE2::Set> re2;
    // False when the set did not compile or ran out of memory on the trial scan; the RE2 row is
    // then not registered.
    bool re2_ok = false;
    std::map<std::string, double> bytes_per_literal;
    std::map<std::string, double> compile_ms;
};

// A std::map because the registered rows hold pointers to its elements, which stay in place while
// further sizes are added.
std::map<size_t, engines> g_sets;

// ---- the thin NFA and SM ----

// A first-tier compile of the literals, ids in order.
void *compile_tier1(const std::vector<std::string> &lits,
                    void *(*compile)(zelk_pmglob_patterns *, uint32_t, zelk_pm_error *)) {
    // Each literal's id is its index in lits, which lets the hits of all engines be compared by
    // index. The list and its strings are released before returning, and the caller owns the
    // handle. A failed compile comes back as null for agree() to report, and the error text is
    // dropped.
    zelk_pmglob_patterns *list = zelk_pmglob_patterns_create();
    for (size_t i = 0; i < lits.size(); i++) {
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(lits[i].data(), (uint32_t)lits[i].size(), (int32_t)i, 0);
        zelk_pmglob_patterns_add(list, s);
        zelk_pmglob_string_destroy(s);
    }
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    void *h = compile(list, 0, &err);
    zelk_pmglob_patterns_destroy(list);
    return h;
}

// Drains a first tier's queue; fills ends when given.
void drain(zelk_queue *q, lowest_ends *ends) {
    // No queue was made, so there is nothing to drain.
    if (q == nullptr)
        return;
    while (void *e = zelk_dequeue(q)) {
        auto *m = static_cast<zelk_pmglob_match_data *>(e);
        // Keeps the lowest offset per id whatever the order of the hits: 40, 12, 25 leaves 12. The
        // match must be read before it is freed below.
        if (ends != nullptr && (*ends)[m->id] > m->offset)
            (*ends)[m->id] = m->offset;
        zelk_pmglob_match_data_free(m);
    }
    zelk_queue_cleanup(q);
}

// Scans the corpus; fills ends when given, else only drains the queue.
void scan_thin_nfa(zelk_thin_nfa *nfa, const std::string &text, lowest_ends *ends) {
    // The exec creates the queue through this pointer, and drain() frees the matches and cleans
    // the queue up. Both belong to the timed work of the thin NFA row.
    zelk_queue *q = nullptr;
    zelk_thin_nfa_exec(nfa, reinterpret_cast<const uint8_t *>(text.data()), (uint32_t)text.size(),
                       nullptr, 0, &q, 0, nullptr, nullptr);
    drain(q, ends);
}

// As the matcher core runs a first tier: its hits queued.
void scan_sm(zelk_dfa *sm, const std::string &text, lowest_ends *ends) {
    zelk_queue *q = nullptr;
    zelk_dfa_tier1_exec(sm, reinterpret_cast<const uint8_t *>(text.data()), (uint32_t)text.size(),
                        nullptr, 0, &q, ZELK_PM_EXEC_QUEUE_MATCHES, nullptr, nullptr);
    drain(q, ends);
}

// ---- Hyperscan ----

bool compile_hyperscan(engines &e) {
    std::vector<std::string> escaped;
    for (const std::string &l : e.lits) {
        std::string x;
        char hex[5];
        for (unsigned char c : l) {
            // Writes each byte as a hex escape, so that no character of a literal acts as an
            // operator: the letter a becomes \x61. Four characters and the terminator fill the
            // array of 5.
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            x += hex;
        }
        escaped.push_back(x);
    }
    std::vector<const char *> exprs;
    std::vector<unsigned> flags(e.lits.size(), 0), ids;
    // The pointers are taken after escaped is complete, since growing that vector could move the
    // strings they point into.
    for (size_t i = 0; i < escaped.size(); i++) {
        exprs.push_back(escaped[i].c_str());
        ids.push_back((unsigned)i);
    }
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), (unsigned)exprs.size(),
                         HS_MODE_BLOCK, nullptr, &e.hs_db, &err) != HS_SUCCESS) {
        std::fprintf(stderr, "hs_compile_multi: %s\n", err ? err->message : "?");
        hs_free_compile_error(err);
        return false;
    }
    // Scanning needs scratch space allocated for this database. As it is allocated here, build()
    // counts it in Hyperscan's heap bytes.
    return hs_alloc_scratch(e.hs_db, &e.hs_scratch) == HS_SUCCESS;
}

int on_hs_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void *ctx) {
    auto &ends = *static_cast<lowest_ends *>(ctx);
    // Hyperscan gives the offset just past the match, the other engines that of its last byte: a
    // 4-byte word at the start of the text has to = 4 and end = 3.
    uint32_t end = (uint32_t)(to - 1);
    if (ends[id] > end)
        ends[id] = end;
    // Zero continues the scan; another value would stop it at the first match.
    return 0;
}

// Lowers the entries of ends and never resets them, so a comparison needs a vector freshly filled
// with k_none.
void scan_hyperscan(engines &e, const std::string &text, lowest_ends &ends) {
    hs_scan(e.hs_db, text.data(), (unsigned)text.size(), 0, e.hs_scratch, on_hs_match, &ends);
}

// ---- RE2::Set ----

bool compile_re2(engines &e) {
    RE2::Options opt;
    opt.set_literal(true);
    // A budget of 1 GiB for the large sets. Errors are not logged because scan_re2 reports running
    // out of memory through its result.
    opt.set_max_mem(int64_t(1) << 30);
    opt.set_log_errors(false);
    e.re2 = std::make_unique<RE2::Set>(opt, RE2::UNANCHORED);
    for (const std::string &l : e.lits)
        if (e.re2->Add(l, nullptr) < 0)
            return false;
    // A set has to be compiled after its last Add and before its first Match.
    return e.re2->Compile();
}

// false when RE2 ran out of memory.
bool scan_re2(engines &e, const std::string &text, std::vector<int> &ids) {
    ids.clear();
    RE2::Set::ErrorInfo info{};
    // Match returns false both when nothing matched and when it failed; the error kind tells the
    // two apart.
    bool matched = e.re2->Match(text, &ids, &info);
    return matched || info.kind == RE2::Set::kNoError;
}

// ---- memmem ----

void scan_memmem(const std::vector<std::string> &lits, const std::string &text, lowest_ends &ends) {
    // One search per literal over the text. The first occurrence is also the one with the lowest
    // end, as a literal has a fixed length: 4 bytes found at 10 end at 13.
    for (size_t i = 0; i < lits.size(); i++) {
        const void *p = memmem(text.data(), text.size(), lits[i].data(), lits[i].size());
        ends[i] = p ? (uint32_t)(static_cast<const char *>(p) - text.data() + lits[i].size() - 1)
                    : k_none;
    }
}

std::string row(const char *engine, size_t n) {
    return std::string(engine) + "/" + std::to_string(n);
}

void set_bytes(benchmark::State &state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(zbench::corpus().size()));
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Builds every engine of a set, measuring what each compile leaves on the heap and how long
// the first tiers take to compile.
void build(size_t n) {
    engines &e = g_sets[n];
    e.lits = zbench::literal_set(n, 4, 42);
    // Divides by the number of literals received, which need not be taken to equal n.
    double count = (double)e.lits.size();
    // The time includes building the pattern list inside compile_tier1 and the heap measurement
    // around it.
    auto t0 = std::chrono::steady_clock::now();
    zbench::heap_use h = zbench::measure_heap([&] {
        e.nfa = static_cast<zelk_thin_nfa *>(compile_tier1(e.lits, zelk_thin_nfa_compile));
    });
    e.compile_ms["thin NFA"] = ms_since(t0);
    e.bytes_per_literal["thin NFA"] = h.growth / count;
    // That row scans with the same compiled handle, so it shows the same memory.
    e.bytes_per_literal["thin NFA, no records"] = h.growth / count;
    if (n <= k_sm_max) {
        t0 = std::chrono::steady_clock::now();
        h = zbench::measure_heap(
            [&] { e.sm = static_cast<zelk_dfa *>(compile_tier1(e.lits, zelk_sm_compile)); });
        e.compile_ms["SM"] = ms_since(t0);
        e.bytes_per_literal["SM"] = h.growth / count;
    }
    // The result is not looked at here; agree() finds a failed compile by its null database.
    h = zbench::measure_heap([&] { compile_hyperscan(e); });
    e.bytes_per_literal["Hyperscan"] = h.growth / count;
    h = zbench::measure_heap([&] { e.re2_ok = compile_re2(e); });
    e.bytes_per_literal["RE2::Set"] = h.growth / count;
    e.bytes_per_literal["memmem"] = 0;
}

// Every row must report the same lowest end per literal (RE2: the same literals).
bool agree(size_t n) {
    engines &e = g_sets[n];
    const std::string &text = zbench::corpus();
    if (e.nfa == nullptr || e.hs_db == nullptr || (n <= k_sm_max && e.sm == nullptr)) {
        std::fprintf(stderr, "set %zu: a compile failed\n", n);
        return false;
    }
    lowest_ends ours(e.lits.size(), k_none), hs(e.lits.size(), k_none), mm(e.lits.size(), k_none);
    scan_thin_nfa(e.nfa, text, &ours);
    scan_hyperscan(e, text, hs);
    scan_memmem(e.lits, text, mm);
    bool ok = ours == hs && ours == mm;
    if (e.sm != nullptr) {
        lowest_ends sm(e.lits.size(), k_none);
        scan_sm(e.sm, text, &sm);
        ok = ok && sm == ours;
    }
    if (e.re2_ok) {
        std::vector<int> ids;
        if (scan_re2(e, text, ids)) {
            std::vector<bool> seen(e.lits.size(), false);
            // RE2 reports which literals occur but not where, so its ids are compared with whether
            // the thin NFA found an end for the literal.
            for (int id : ids)
                seen[id] = true;
            for (size_t i = 0; i < e.lits.size(); i++)
                ok = ok && seen[i] == (ours[i] != k_none);
        } else {
            e.re2_ok = false;
        }
    }
    if (!ok)
        std::fprintf(stderr, "set %zu: the rows disagree on lowest end offsets\n", n);
    return ok;
}

void register_rows(size_t n) {
    // The lambdas copy these two pointers, not what they point to, so g_sets has to keep its
    // elements until the runs are over.
    engines *e = &g_sets[n];
    const std::string *text = &zbench::corpus();
    benchmark::RegisterBenchmark(row("thin NFA", n).c_str(), [e, text](benchmark::State &s) {
        for (auto _ : s)
            scan_thin_nfa(e->nfa, *text, nullptr);
        set_bytes(s);
    })->Unit(benchmark::kMillisecond);
    // The automaton alone: a mask without bits filters every hit before the queue, which
    // shows what the queue's ordered inserts cost in the row above.
    benchmark::RegisterBenchmark(row("thin NFA, no records", n).c_str(), [e, text](
                                                                             benchmark::State &s) {
        zelk_pm_mask *none = nullptr;
        zelk_pm_mask_create_ex(uint32_t(e->lits.size()), &none);
        // Slot 0 holds the empty mask and slot 1 is unused. The mask is made and destroyed outside
        // the loop, so it adds nothing to the times.
        zelk_pm_mask *masks[2] = {none, nullptr};
        for (auto _ : s) {
            zelk_queue *q = nullptr;
            zelk_thin_nfa_exec(e->nfa, reinterpret_cast<const uint8_t *>(text->data()),
                               (uint32_t)text->size(), nullptr, 0, &q, 0, masks, nullptr);
            zelk_queue_cleanup(q);
        }
        zelk_pm_mask_destroy(none);
        set_bytes(s);
    })->Unit(benchmark::kMillisecond);
    if (e->sm != nullptr) {
        benchmark::RegisterBenchmark(row("SM", n).c_str(), [e, text](benchmark::State &s) {
            for (auto _ : s)
                scan_sm(e->sm, *text, nullptr);
            set_bytes(s);
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(row("Hyperscan", n).c_str(), [e, text](benchmark::State &s) {
        // Allocated once, outside the loop. From the second scan on the entries already hold their
        // lowest values, so the callback compares without storing.
        lowest_ends ends(e->lits.size(), k_none);
        for (auto _ : s)
            scan_hyperscan(*e, *text, ends);
        set_bytes(s);
    })->Unit(benchmark::kMillisecond);
    if (e->re2_ok) {
        benchmark::RegisterBenchmark(row("RE2::Set", n).c_str(), [e, text](benchmark::State &s) {
            std::vector<int> ids;
            for (auto _ : s)
                if (!scan_re2(*e, *text, ids)) {
                    s.SkipWithError("RE2::Set out of memory");
                    // SkipWithError does not leave the loop by itself.
                    break;
                }
            set_bytes(s);
        })->Unit(benchmark::kMillisecond);
    }
    auto *mm =
        benchmark::RegisterBenchmark(row("memmem", n).c_str(), [e, text](benchmark::State &s) {
            lowest_ends ends(e->lits.size(), k_none);
            for (auto _ : s)
                scan_memmem(e->lits, *text, ends);
            set_bytes(s);
        });
    mm->Unit(benchmark::kMillisecond);
    // One pass per literal makes an iteration very long: 1,000 words over 16 MiB is up to about 16
    // GiB searched. Fixing the iterations also adds a suffix to the row's name, which the lookup
    // in main allows for.
    if (n >= 1000)
        mm->Iterations(1);
}

// BNFA bytes of a handle: the automaton, its pattern lists and its depth map.
double bnfa_bytes(const zelk_thin_nfa *nfa) {
    // Widened to 64 bits before subtracting, so the difference of two 32-bit offsets cannot
    // overflow.
    return double(int64_t(nfa->max_offset) - nfa->min_offset) + nfa->pat_array_size +
           nfa->depth_map_size;
}

} // namespace

int main(int argc, char **argv) {
    zbench::corpus();
    bool agreed = true;
    for (size_t n : k_sizes) {
        build(n);
        // agree() stands to the left of && so that each size is checked and reported even after an
        // earlier one failed. Registration follows, as it depends on re2_ok.
        agreed = agree(n) && agreed;
        register_rows(n);
    }
    // No timing is made when the engines disagree, as speeds of scans with different results
    // cannot be compared.
    if (!agreed)
        return 1;
    const std::map<std::string, zbench::repeated_time> t = zbench::run_repeated(argc, argv, 3);

    // Times are per run, in the rows' unit (ms); a row name may carry a suffix.
    auto find = [&](const std::string &name) {
        // Finds the first name not below the wanted one and accepts it as a prefix. For
        // memmem/1000 that is memmem/1000/iterations:1 and not memmem/10000, because a slash sorts
        // before the digit 0.
        auto it = t.lower_bound(name);
        return (it != t.end() && it->first.compare(0, name.size(), name) == 0) ? it : t.end();
    };
    // Decimal megabytes: 16 MiB is about 16.8 MB, so a scan of 10 ms gives about 1,678 MB/s.
    const double mb = double(zbench::corpus().size()) / 1e6;
    const char *others[] = {"thin NFA, no records", "Hyperscan", "RE2::Set", "memmem"};
    bool met = true, moonshot = true;
    std::printf(
        "\nmin and median of three interleaved runs; x: the thin NFA's speed / the row's\n");
    std::printf("%-8s %-22s %10s %10s %9s %9s %14s\n", "literals", "engine", "MB/s min", "median",
                "x min", "x median", "bytes/literal");
    for (size_t n : k_sizes) {
        auto ours = t.find(row("thin NFA", n));
        if (ours == t.end())
            continue;
        const engines &e = g_sets[n];
        auto print = [&](const char *engine, const zbench::repeated_time &r) {
            auto bpl = e.bytes_per_literal.find(engine);
            // The speed ratio is the row's time over the thin NFA's: 20 ms against 10 ms prints
            // 2.00x. The column named min uses the shortest time and so shows the highest speed.
            std::printf("%-8zu %-22s %10.1f %10.1f %8.2fx %8.2fx %14.1f\n", n, engine,
                        mb / (r.min / 1e3), mb / (r.median / 1e3), r.min / ours->second.min,
                        r.median / ours->second.median,
                        bpl != e.bytes_per_literal.end() ? bpl->second : 0.0);
        };
        print("thin NFA", ours->second);
        for (const char *peer : others) {
            auto it = find(row(peer, n));
            if (it != t.end())
                print(peer, it->second);
            else
                std::printf("%-8zu %-22s %10s\n", n, peer, "skipped");
        }
        const double lits = double(e.lits.size());
        std::printf("%-8zu %-22s %54.1f\n", n, "memory: BNFA", bnfa_bytes(e.nfa) / lits);
        std::printf("%-8zu %-22s %54.1f  (%s)\n", n, "memory: DFA",
                    zelk_thin_nfa_dfa_bytes(e.nfa) / lits,
                    zelk_thin_nfa_dfa_kind(e.nfa) == 1   ? "a row for every state"
                    : zelk_thin_nfa_dfa_kind(e.nfa) == 2 ? "hybrid"
                                                         : "none");
        auto ratio = [&](const char *peer) {
            auto it = find(row(peer, n));
            // Medians again, with -1 for a peer that has no row; a true ratio is above 0.
            return it != t.end() ? it->second.median / ours->second.median : -1.0;
        };
        const double vs_hs = ratio("Hyperscan"), vs_re2 = ratio("RE2::Set");
        const double records = ratio("thin NFA, no records");
        // Without an RE2 row the target does not apply and counts as met.
        const bool re2_ok = vs_re2 < 0 || vs_re2 >= 2.0;
        // A missing Hyperscan row, at -1, fails this. The moonshot is printed but leaves the exit
        // status alone.
        moonshot = moonshot && vs_hs >= 1.0;
        std::printf("targets at %zu literals (medians): >= 2x RE2::Set (%.2fx) %s", n, vs_re2,
                    re2_ok ? "met" : "MISSED");
        met = met && re2_ok;
        if (n == 1000) {
            std::printf("; >= 1.0x Hyperscan (%.2fx) %s", vs_hs, vs_hs >= 1.0 ? "met" : "MISSED");
            // Hyperscan's speed is a binding target at 1,000 literals; at the other sizes the
            // ratio is just shown.
            met = met && vs_hs >= 1.0;
        } else {
            std::printf("; Hyperscan %.2fx", vs_hs);
        }
        if (n >= 1000)
            std::printf("; records cost within 5%% (%.1f%%) %s", (1.0 / records - 1.0) * 100,
                        records >= 1.0 / 1.05 ? "met" : "missed");
        std::printf("\n");
    }
    std::printf("moonshot, >= 1.0x Hyperscan at every size: %s\n", moonshot ? "met" : "missed");
    // SM beside the thin NFA and the two automata peers.
    std::printf("\n%-8s %-10s %10s %12s %12s %12s %12s %14s\n", "literals", "engine", "MB/s",
                "vs thin NFA", "vs Hyperscan", "vs RE2::Set", "compile ms", "bytes/literal");
    for (size_t n : k_sizes) {
        auto sm = t.find(row("SM", n));
        if (sm == t.end())
            continue;
        const engines &e = g_sets[n];
        // The same measure with SM as the base: above 1 means SM is the faster. A missing peer
        // gives 0 here, not -1.
        auto ratio = [&](const char *peer) {
            auto it = find(row(peer, n));
            return it != t.end() ? it->second.median / sm->second.median : 0.0;
        };
        // The at() lookups cannot throw: an SM row exists only for sizes up to k_sm_max, and for
        // those build() stores both SM entries.
        std::printf("%-8zu %-10s %10.1f %11.2fx %11.2fx %11.2fx %12.2f %14.1f\n", n, "SM",
                    mb / (sm->second.median / 1e3), ratio("thin NFA"), ratio("Hyperscan"),
                    ratio("RE2::Set"), e.compile_ms.at("SM"), e.bytes_per_literal.at("SM"));
        std::printf("%-8zu %-10s %10s %12s %12s %12s %12.2f\n", n, "thin NFA", "", "", "", "",
                    e.compile_ms.at("thin NFA"));
        if (n == 100 || n == 1000) {
            const bool has_re2 = find(row("RE2::Set", n)) != t.end();
            // As above, a missing RE2 row passes. Otherwise SM has to reach 0.67 of RE2's speed:
            // 15 ms against RE2's 12 ms is 0.80x and meets it.
            const bool ok = !has_re2 || ratio("RE2::Set") >= 0.67;
            std::printf("SM target at %zu literals: >= 0.67x RE2::Set (%.2fx): %s\n", n,
                        ratio("RE2::Set"), ok ? "met" : "MISSED");
            met = met && ok;
        }
    }
    // Freed last, because the report above still reads the thin NFA handles for their sizes.
    for (auto &[n, e] : g_sets) {
        zelk_sm_destroy(e.sm);
        zelk_thin_nfa_destroy(e.nfa);
        hs_free_scratch(e.hs_scratch);
        hs_free_database(e.hs_db);
    }
    return met ? 0 : 1;
}
