// Word-list matching: WM through zelk_pm_compile_with_wm and zelk_pm_exec_ex with a counting
// callback, against Hyperscan in block mode with \b + the escaped word + \b for every word,
// case-sensitive and caseless, over the shared corpus. Per-word hit counts are compared
// before anything is timed: on this corpus (letters, blanks and ASCII punctuation) both
// agree on word bounds.
#include <benchmark/benchmark.h>

#include <hs/hs.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bench_support.h"
#include "zelk_apps.h"
#include "zelk_pm.h"

namespace {

// Compiles the same word list into both engines for each list size and case mode, counts hits per
// word with each, and registers one timing row per engine. Word ids are list indexes on both
// sides, so the two count vectors can be compared slot by slot. All comparisons come first; then
// the registered rows run and a table of throughput and ratio is printed from their times. The
// compiled matchers must outlive that run, because the registered lambdas point at the rows that
// hold them.
const size_t kSizes[] = {10, 100, 1000, 10000};
const char *const kModes[] = {"case", "caseless"};
constexpr size_t kTextBytes = 4u << 20; // a prefix of the corpus: rows stay quick

// Built on the first call and then shared, so both engines scan the same bytes. A shorter corpus
// gives a shorter text, which is why rates are worked out from text().size() and not from
// kTextBytes.
const std::string &text() {
    static const std::string t = zbench::corpus().substr(0, kTextBytes);
    return t;
}

// ---- WM through the core ----

struct wm_counts {
    std::vector<uint64_t> *per_word; // NULL: count only
    uint64_t total = 0;
};

int count_word(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t,
               zelk_vbuf *, int *) {
    auto *c = static_cast<wm_counts *>(data);
    ++c->total;
    if (c->per_word && id < c->per_word->size())
        ++(*c->per_word)[id];
    return 0;
}

// Gives each word its list index as id and returns a matcher that the caller must destroy. A
// failed compile ends the program, so the result is never null.
zelk_pm_h *wm_compile(const std::vector<std::string> &words, bool caseless) {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    for (size_t i = 0; i < words.size(); ++i)
        zelk_pm_patterns_add_word(l, words[i].data(), uint32_t(words[i].size()), uint32_t(i),
                                  caseless ? ZELK_PM_PATT_CASELESS : 0);
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_h *pm = zelk_pm_compile_with_wm(l, count_word, 0, &err, "wm bench");
    // Released before the result is checked, so the list is freed whether or not the compile
    // worked.
    zelk_pm_patterns_destroy(l);
    if (!pm) {
        std::fprintf(stderr, "WM compile failed: %s\n", err.message ? err.message : "?");
        std::exit(1);
    }
    return pm;
}

int wm_scan(zelk_pm_h *pm, wm_counts &c) {
    const std::string &t = text();
    return zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()),
                           nullptr, nullptr, &c, 0);
}

// ---- Hyperscan ----

struct hs_set {
    hs_database_t *db = nullptr;
    hs_scratch_t *scratch = nullptr;
    // Both calls accept null, so a set whose compile or scratch step never ran can be destroyed
    // too.
    ~hs_set() {
        hs_free_scratch(scratch);
        hs_free_database(db);
    }
};

// Letters and digits stay as they are and each other byte becomes a hex escape, so no character of
// a word acts as regex syntax: a-b turns into a\x2db.
std::string escaped(const std::string &w) {
    std::string out;
    // Unsigned matters here: a negative char is not a valid argument to isalnum, and it would
    // print as more than two hex digits.
    for (unsigned char c : w) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += std::isalnum(c) ? std::string(1, char(c)) : std::string(hex);
    }
    return out;
}

std::unique_ptr<hs_set> hs_compile_words(const std::vector<std::string> &words, bool caseless) {
    std::vector<std::string> exprs;
    std::vector<const char *> ptrs;
    std::vector<unsigned> flags, ids;
    for (size_t i = 0; i < words.size(); ++i)
        exprs.push_back("\\b" + escaped(words[i]) + "\\b");
    // A second loop, because growing exprs may move its strings and leave earlier c_str() pointers
    // dangling. The pointers are taken once the vector has its final size.
    for (size_t i = 0; i < words.size(); ++i) {
        ptrs.push_back(exprs[i].c_str());
        flags.push_back(caseless ? HS_FLAG_CASELESS : 0);
        ids.push_back(unsigned(i));
    }
    auto set = std::make_unique<hs_set>();
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), unsigned(words.size()),
                         HS_MODE_BLOCK, nullptr, &set->db, &err) != HS_SUCCESS) {
        std::fprintf(stderr, "Hyperscan compile failed: %s\n", err ? err->message : "?");
        std::exit(1);
    }
    if (hs_alloc_scratch(set->db, &set->scratch) != HS_SUCCESS) {
        std::fprintf(stderr, "Hyperscan scratch failed\n");
        std::exit(1);
    }
    return set;
}

int on_hs(unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
    auto *c = static_cast<wm_counts *>(ctx);
    ++c->total;
    if (c->per_word && id < c->per_word->size())
        ++(*c->per_word)[id];
    // Non-zero would stop the scan and make hs_scan return HS_SCAN_TERMINATED.
    return 0;
}

hs_error_t hs_run(const hs_set &s, wm_counts &c) {
    const std::string &t = text();
    return hs_scan(s.db, t.data(), unsigned(t.size()), 0, s.scratch, on_hs, &c);
}

// Used both to register a row and to look its time up again, so the two must match exactly, as in
// WM/1000/caseless.
std::string row_name(const char *engine, size_t size, const char *mode) {
    return std::string(engine) + "/" + std::to_string(size) + "/" + mode;
}

// Has no destructor for pm: main destroys it before shutting the library down, while hs frees
// itself with the row.
struct row {
    std::vector<std::string> words;
    zelk_pm_h *pm = nullptr;
    std::unique_ptr<hs_set> hs;
};

} // namespace

int main(int argc, char **argv) {
    zelk_apps_callbacks host{};
    if (zelk_apps_init(&host) != 0) {
        std::fprintf(stderr, "zelk_apps_init failed\n");
        return 1;
    }
    // Held by pointer so that a row keeps its address while the vector grows; the registered
    // lambdas keep that address.
    std::vector<std::unique_ptr<row>> rows;
    bool agree = true;
    for (size_t size : kSizes) {
        for (int mode = 0; mode < 2; ++mode) {
            auto r = std::make_unique<row>();
            r->words = zbench::literal_set(size, 3);
            r->pm = wm_compile(r->words, mode == 1);
            r->hs = hs_compile_words(r->words, mode == 1);
            // First, the same hits per word.
            std::vector<uint64_t> a(size), b(size);
            wm_counts ca{&a}, cb{&b};
            if (wm_scan(r->pm, ca) != 0 || hs_run(*r->hs, cb) != HS_SUCCESS) {
                std::fprintf(stderr, "scan failed\n");
                return 1;
            }
            size_t differ = 0;
            for (size_t i = 0; i < size; ++i)
                if (a[i] != b[i]) {
                    // Only the first three differing words are printed, but differ goes on
                    // counting past them.
                    if (differ++ < 3)
                        std::fprintf(stderr, "%zu words %s: '%s' WM %llu, Hyperscan %llu\n", size,
                                     kModes[mode], r->words[i].c_str(), (unsigned long long)a[i],
                                     (unsigned long long)b[i]);
                }
            std::printf("%zu words %-8s: %llu hits, per-word counts %s\n", size, kModes[mode],
                        (unsigned long long)ca.total, differ ? "DIFFER" : "agree");
            agree = agree && differ == 0;
            row *p = r.get();
            benchmark::RegisterBenchmark(row_name("WM", size, kModes[mode]).c_str(),
                                         [p](benchmark::State &s) {
                                             for (auto _ : s) {
                                                 // With no per-word vector the timed callback just
                                                 // adds to the total, which keeps updates across a
                                                 // large array out of the measurement.
                                                 wm_counts c{nullptr};
                                                 wm_scan(p->pm, c);
                                                 benchmark::DoNotOptimize(c.total);
                                             }
                                             s.SetBytesProcessed(int64_t(s.iterations()) *
                                                                 int64_t(text().size()));
                                         })
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(row_name("Hyperscan", size, kModes[mode]).c_str(),
                                         [p](benchmark::State &s) {
                                             for (auto _ : s) {
                                                 wm_counts c{nullptr};
                                                 hs_run(*p->hs, c);
                                                 benchmark::DoNotOptimize(c.total);
                                             }
                                             s.SetBytesProcessed(int64_t(s.iterations()) *
                                                                 int64_t(text().size()));
                                         })
                ->Unit(benchmark::kMillisecond);
            rows.push_back(std::move(r));
        }
    }
    if (!agree)
        std::printf("WARNING: WM and Hyperscan disagree on some counts\n");

    std::map<std::string, double> t = zbench::run_benchmarks(argc, argv);
    // In units of 10^6 bytes. A full 4194304-byte text is 4.194304 MB, so a row taking 2 ms shows
    // as 2097.2 MB/s.
    const double mb = double(text().size()) / 1e6;
    std::printf("\n%-7s %-9s %10s %15s %12s\n", "words", "mode", "WM MB/s", "Hyperscan MB/s",
                "WM/Hyperscan");
    for (size_t size : kSizes) {
        for (const char *mode : kModes) {
            auto w = t.find(row_name("WM", size, mode));
            auto h = t.find(row_name("Hyperscan", size, mode));
            // The ratio needs both times, so a size and mode with either one absent gets no line.
            if (w == t.end() || h == t.end())
                continue;
            // Times are in the rows' unit, milliseconds.
            const double wm_mbs = mb / (w->second / 1e3), hs_mbs = mb / (h->second / 1e3);
            std::printf("%-7zu %-9s %10.1f %15.1f %11.2fx\n", size, mode, wm_mbs, hs_mbs,
                        wm_mbs / hs_mbs);
        }
    }
    // Matchers go before zelk_apps_fini. The Hyperscan sets are freed later, when rows leaves
    // scope.
    for (auto &r : rows)
        zelk_pm_destroy(r->pm);
    zelk_apps_fini();
    return agree ? 0 : 1;
}
