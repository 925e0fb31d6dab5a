// The matcher against Hyperscan (block mode), RE2::Set and PCRE (every pattern in turn, in a
// process of its own) on 4 KiB blocks of the shared corpus: 1,000 literals and 100
// literal-anchored expressions. Before timing, the literal hits must equal Hyperscan's.
// Also the cost of a queued first-tier record under dense hits (by distinct ids and by
// records per buffer, and one literal over a run of itself), and one literal matcher on 1,
// 2, 4 and 8 threads at once. Figures are the min and median of three interleaved runs.
//   zelk_pm_bench [--check] [benchmark flags]   (--check: the literal comparison on 1 MiB)
#include <benchmark/benchmark.h>

#include <hs/hs.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "support/bench_support.h"
#include "support/pm_list.h"
#include "zelk_apps.h"
#include "zelk_pm.h"

namespace {

// Checks that the matcher and Hyperscan report the same literal hits, then measures throughput,
// compile time and heap growth and prints them against targets. main ends with status 1 if the hit
// sets differ, before timing anything. Each engine benchmark builds its own matcher and leaves its
// compile figures in g_footprints, which main reads once the runs are over. The PCRE figures come
// from a child process started after the benchmarks, and the thread runs come last. Results are
// found by benchmark name, so the registered arguments and the names built for the tables must
// agree.
constexpr size_t kBlock = 4096;
// Ids below kLiterals are literals. Both callbacks use this bound to keep expression hits out of
// the compared sets.
constexpr uint32_t kLiterals = zbench::kPmLiterals, kExpressions = zbench::kPmExpressions;

const zbench::PmPatterns &patterns() {
    return zbench::pm_patterns();
}

// Puts a backslash before each byte that is not a letter or digit, which makes PCRE syntax take it
// literally: a.b becomes a\.b. Letters and digits stay bare, because a backslash would give some
// of them a meaning, as in \d.
std::string pcre_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        // The cast matters for bytes above 127: isalnum is undefined for negative values other
        // than EOF.
        if (!std::isalnum(static_cast<unsigned char>(c)))
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

double now_us() {
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Footprint {
    double compile_us = 0;
    // Stays 0 for PCRE, as the child process reports only its compile time.
    int64_t heap_bytes = 0;
};
// Keyed by Row::key in main. The benchmark library may call a function several times, and each
// call overwrites the entry, so the last compile is the one shown.
std::map<std::string, Footprint> g_footprints;

// ---- ours ----

using Hit = std::tuple<size_t, uint32_t, uint32_t>; // (block, id, end)

struct OurHits {
    size_t block = 0;
    // Null in the timed runs, which then only count; the set insertions would otherwise dominate
    // the scan.
    std::set<Hit> *hits = nullptr;
    uint64_t count = 0;
};

int our_cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
           zelk_vbuf *, int *) {
    auto *h = static_cast<OurHits *>(data);
    ++h->count;
    if (h->hits && id < kLiterals)
        h->hits->insert({h->block, id, end});
    return 0;
}

using zbench::start_library;

zelk_pm_h *our_matcher(bool with_expressions) {
    return zbench::pm_matcher(with_expressions, our_cb);
}

// ---- Hyperscan ----

struct Hyperscan {
    // Both are owned here and freed in the destructor. A scratch serves one scan at a time, so an
    // object must not be shared by concurrent scans.
    hs_database_t *db = nullptr;
    hs_scratch_t *scratch = nullptr;
    explicit Hyperscan(bool with_expressions) {
        const zbench::PmPatterns &p = patterns();
        std::vector<std::string> texts;
        std::vector<unsigned> ids, flags;
        for (uint32_t i = 0; i < p.literals.size(); ++i) {
            texts.push_back(pcre_escape(p.literals[i]));
            ids.push_back(i);
            // With no flags Hyperscan reports each end offset of a literal, which the set
            // comparison needs.
            flags.push_back(0);
        }
        if (with_expressions)
            for (uint32_t i = 0; i < p.expressions.size(); ++i) {
                texts.push_back(p.expressions[i]);
                // Expressions are numbered after the literals, so expression 0 gets the id
                // kLiterals.
                ids.push_back(kLiterals + i);
                // At most one report for each expression in a scan, here in a block.
                flags.push_back(HS_FLAG_SINGLEMATCH);
            }
        // Taken only once texts is complete: a push_back that reallocates moves the strings and
        // can invalidate earlier c_str() pointers.
        std::vector<const char *> ptrs;
        for (const std::string &t : texts)
            ptrs.push_back(t.c_str());
        hs_compile_error_t *error = nullptr;
        if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(),
                             static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK, nullptr, &db,
                             &error) != HS_SUCCESS) {
            std::fprintf(stderr, "hyperscan: %s\n", error ? error->message : "?");
            std::exit(1);
        }
        hs_alloc_scratch(db, &scratch);
    }
    ~Hyperscan() {
        hs_free_scratch(scratch);
        hs_free_database(db);
    }
};

struct HsHits {
    size_t block;
    std::set<Hit> *hits;
    uint64_t count;
};

// Returning 0 lets Hyperscan go on scanning; any other value would stop the block at its first
// hit.
int hs_cb(unsigned id, unsigned long long, unsigned long long to, unsigned, void *ctx) {
    auto *h = static_cast<HsHits *>(ctx);
    ++h->count;
    if (h->hits && id < kLiterals)
        h->hits->insert({h->block, id, static_cast<uint32_t>(to - 1)});
    return 0;
}

// ---- the literal comparison ----

bool literal_sets_agree(size_t bytes) {
    const std::string &text = zbench::corpus();
    zelk_pm_h *pm = our_matcher(false);
    Hyperscan hs(false);
    // Sets, so the order of reports and repeated reports of one hit do not affect the comparison.
    std::set<Hit> ours, theirs;
    // Only whole blocks are scanned; 1 MiB gives 256 of them and a shorter tail is left out. bytes
    // must not exceed the corpus. Each block is a separate scan, so a literal across a block
    // boundary counts on neither side.
    for (size_t b = 0; (b + 1) * kBlock <= bytes; ++b) {
        OurHits o{b, &ours, 0};
        zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data() + b * kBlock), kBlock,
                        nullptr, nullptr, &o, ZELK_PM_EXEC_ALL_MATCHES);
        HsHits h{b, &theirs, 0};
        hs_scan(hs.db, text.data() + b * kBlock, kBlock, 0, hs.scratch, hs_cb, &h);
    }
    zelk_pm_destroy(pm);
    if (ours != theirs) {
        // Splits the difference by direction, since equal totals can hide one: {A, B} against {B,
        // C} gives two hits each, with one only on either side.
        size_t only_ours = 0, only_theirs = 0;
        for (const Hit &h : ours)
            only_ours += !theirs.count(h);
        for (const Hit &h : theirs)
            only_theirs += !ours.count(h);
        std::fprintf(stderr,
                     "literal sets differ: %zu hits, Hyperscan %zu; %zu only ours, %zu only "
                     "Hyperscan's\n",
                     ours.size(), theirs.size(), only_ours, only_theirs);
        return false;
    }
    std::printf("literal sets agree: %zu hits in %zu bytes\n", ours.size(), bytes);
    return true;
}

// ---- the benchmarks ----

void set_rate(benchmark::State &state, size_t blocks) {
    // Called after the timing loop, when the iteration count is final. It counts whole blocks, the
    // same bytes that the loops scan.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * kBlock));
}

void BM_Ours(benchmark::State &state) {
    // Before the clock is read, so that starting the library is not charged to the compile time.
    start_library();
    zelk_pm_h *pm = nullptr;
    const double t0 = now_us();
    zbench::heap_use heap = zbench::measure_heap([&] { pm = our_matcher(true); });
    // Fills compile_us, then heap_bytes. This happens before the timing loop, so the compile does
    // not enter the throughput.
    g_footprints["ours"] = {now_us() - t0, heap.growth};
    const std::string &text = zbench::corpus();
    const size_t blocks = text.size() / kBlock;
    OurHits o;
    for (auto _ : state)
        for (size_t b = 0; b < blocks; ++b)
            zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data() + b * kBlock), kBlock,
                            nullptr, nullptr, &o, ZELK_PM_EXEC_ALL_MATCHES);
    // The count runs on over all iterations, so dividing gives the matches of one pass over the
    // corpus. The max keeps the divisor from being 0.
    state.counters["matches"] =
        static_cast<double>(o.count / std::max<int64_t>(1, state.iterations()));
    set_rate(state, blocks);
    zelk_pm_destroy(pm);
}

void BM_Hyperscan(benchmark::State &state) {
    // Declared outside the lambda, so the object outlives the heap measurement and is still there
    // for the scans.
    std::unique_ptr<Hyperscan> owner;
    const double t0 = now_us();
    zbench::heap_use heap =
        zbench::measure_heap([&] { owner = std::make_unique<Hyperscan>(true); });
    g_footprints["hyperscan"] = {now_us() - t0, heap.growth};
    Hyperscan &hs = *owner;
    size_t db_size = 0;
    if (hs_database_size(hs.db, &db_size) == HS_SUCCESS)
        state.counters["db_bytes"] = static_cast<double>(db_size);
    const std::string &text = zbench::corpus();
    const size_t blocks = text.size() / kBlock;
    HsHits h{0, nullptr, 0};
    for (auto _ : state)
        for (size_t b = 0; b < blocks; ++b)
            hs_scan(hs.db, text.data() + b * kBlock, kBlock, 0, hs.scratch, hs_cb, &h);
    set_rate(state, blocks);
}

void BM_Re2Set(benchmark::State &state) {
    RE2::Options opts;
    // RE2 keeps its compiled program and the DFA states it builds while matching within this
    // budget, here 1 GiB. With too little, a set of this size may fail to compile or run out of
    // states during a match.
    opts.set_max_mem(int64_t(1) << 30);
    std::unique_ptr<RE2::Set> owner;
    bool compiled = false;
    const double t0 = now_us();
    zbench::heap_use heap = zbench::measure_heap([&] {
        owner = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
        const zbench::PmPatterns &p = patterns();
        // Literals are quoted so that RE2 does not read their punctuation as syntax; the
        // expressions below go in as they are.
        for (const std::string &l : p.literals)
            owner->Add(RE2::QuoteMeta(l), nullptr);
        for (const std::string &e : p.expressions)
            owner->Add(e, nullptr);
        // Must follow the last Add and precede the first Match, as RE2::Set requires.
        compiled = owner->Compile();
    });
    if (!compiled) {
        state.SkipWithError("RE2::Set compile failed");
        return;
    }
    g_footprints["re2set"] = {now_us() - t0, heap.growth};
    RE2::Set &set = *owner;
    const std::string &text = zbench::corpus();
    const size_t blocks = text.size() / kBlock;
    // Match clears and refills this vector, so its capacity is reused between blocks. It yields
    // the indices of the patterns that matched, without positions, so repeated hits of one literal
    // in a block count once.
    std::vector<int> ids;
    for (auto _ : state)
        for (size_t b = 0; b < blocks; ++b)
            set.Match(re2::StringPiece(text.data() + b * kBlock, kBlock), &ids);
    set_rate(state, blocks);
}

// A word's index becomes its id. The pattern list is destroyed once the compile returns; the
// matcher passes to the caller, which checks it for null and hands it to time_all_matches to be
// destroyed.
zelk_pm_h *literal_matcher(const std::vector<std::string> &words, const char *name) {
    start_library();
    zelk_pm_patterns *list = zelk_pm_patterns_create();
    for (uint32_t i = 0; i < words.size(); ++i) {
        std::string t = "{literal}:" + words[i];
        zelk_pm_patterns_add_simple_pattern(list, t.data(), static_cast<uint32_t>(t.size()), i, 0);
    }
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_compile(list, our_cb, 0, &err, name);
    zelk_pm_patterns_destroy(list);
    return pm;
}

// Times one flat execution of pm over buf under ALL_MATCHES, counts its reports and
// destroys pm.
void time_all_matches(benchmark::State &state, zelk_pm_h *pm, const std::string &buf) {
    OurHits o;
    for (auto _ : state) {
        // Reset in each iteration, so the counter shown afterwards is the reports of a single
        // execution and not a running total.
        o.count = 0;
        zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(buf.data()),
                        static_cast<uint32_t>(buf.size()), nullptr, nullptr, &o,
                        ZELK_PM_EXEC_ALL_MATCHES);
    }
    state.counters["records"] = static_cast<double>(o.count);
    zelk_pm_destroy(pm);
}

// `records` literal hits in one buffer of `kib` KiB, from `distinct` different literals; 0
// hits is the baseline of its rows: the same matcher over a buffer of the same size without
// hits (whose filler keeps the four-head scan, as the buffers with hits have it). The
// buffer grows with the records, so that a few records are not lost in a long scan.
void BM_DenseHits(benchmark::State &state) {
    const size_t distinct = static_cast<size_t>(state.range(0));
    const size_t records = static_cast<size_t>(state.range(1));
    const size_t size = static_cast<size_t>(state.range(2)) * 1024;
    std::vector<std::string> words = zbench::literal_set(distinct, 6, 23);
    zelk_pm_h *pm = literal_matcher(words, "dense");
    if (!pm) {
        state.SkipWithError("compile failed");
        return;
    }
    std::string buf;
    // The fixed seed gives the same buffer whenever the library calls this function again with the
    // same arguments.
    std::mt19937 rng(5);
    for (size_t i = 0; i < records; ++i)
        buf += words[rng() % words.size()] + ' ';
    // Adds three bytes at a time and may overshoot by up to two, which the resize cuts off. With 0
    // records the whole buffer is this filler.
    while (buf.size() < size)
        buf += "-.,";
    buf.resize(size);
    time_all_matches(state, pm, buf);
}

// One literal over n bytes of itself under ALL_MATCHES: n records from one flat execution.
void BM_SelfRepeat(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    // A one-byte literal ends at each position of the buffer, so 4096 bytes give 4096 records.
    zelk_pm_h *pm = literal_matcher({"a"}, "self");
    if (!pm) {
        state.SkipWithError("compile failed");
        return;
    }
    time_all_matches(state, pm, std::string(n, 'a'));
}

// The literal matcher on `threads` threads at once, each over its own 1 MiB of 4 KiB blocks
// (hit-sparse: the corpus; hit-dense: its literals back to back): aggregate MB/s.
double threads_mbs(zelk_pm_h *pm, const std::vector<std::string> &buffers, int threads) {
    // Taken from the first buffer and used for all, so the buffers must have equal sizes, and
    // there must be at least `threads` of them.
    const size_t bytes = buffers[0].size();
    // Read before the threads start, so creating and joining them is part of the time.
    const double t0 = now_us();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            const std::string &b = buffers[t];
            // One counter per thread: the threads share pm and write no common count.
            OurHits o;
            for (size_t at = 0; at + kBlock <= bytes; at += kBlock)
                zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(b.data() + at), kBlock,
                                nullptr, nullptr, &o, ZELK_PM_EXEC_ALL_MATCHES);
        });
    for (std::thread &th : pool)
        th.join();
    // Total MiB over seconds: 8 threads with 1 MiB each in 4,000 microseconds give 8 / 0.004 =
    // 2000.
    return double(bytes) * threads / (1024.0 * 1024.0) / ((now_us() - t0) / 1e6);
}

void thread_scaling() {
    zelk_pm_h *pm = our_matcher(false);
    const std::string &text = zbench::corpus();
    const size_t mib = 1 << 20;
    std::vector<std::string> sparse, dense;
    std::mt19937 rng(9);
    for (int t = 0; t < 8; ++t) {
        // Thread t gets the slice that starts at t MiB, so the corpus must hold 8 MiB for the
        // eight slices to be full.
        sparse.push_back(text.substr(size_t(t) * mib, mib));
        std::string d;
        while (d.size() < mib)
            d += patterns().literals[rng() % patterns().literals.size()];
        d.resize(mib);
        dense.push_back(d);
    }
    const int counts[] = {1, 2, 4, 8};
    for (const auto &[name, buffers] :
         {std::pair<const char *, std::vector<std::string> *>{"hit-sparse", &sparse},
          std::pair<const char *, std::vector<std::string> *>{"hit-dense", &dense}}) {
        std::map<int, std::vector<double>> runs;
        // Each repetition goes through all thread counts, so a slow phase of the machine does not
        // fall on one count alone. The later r[1] and one[1] are medians only because there are
        // three repetitions.
        for (int rep = 0; rep < 3; ++rep)
            for (int n : counts)
                runs[n].push_back(threads_mbs(pm, *buffers, n));
        std::printf("threads, %-10s", name);
        std::vector<double> one = runs[1];
        std::sort(one.begin(), one.end());
        for (int n : counts) {
            std::vector<double> r = runs[n];
            std::sort(r.begin(), r.end());
            // Throughput: the best is the max; the median is the middle run.
            std::printf("  %d: %.0f/%.0f MB/s (%.2fx)", n, r.back(), r[1], r[1] / one[1]);
        }
        std::printf("   [max/median, median ratio to one thread]\n");
    }
    zelk_pm_destroy(pm);
}

// PCRE in its own process, on the first MiB only: it runs every pattern over every block.
double pcre_peer_mbs(Footprint *fp) {
    // The process id keeps the files of two runs at the same time apart.
    const std::string dir = "/tmp/zelk_pm_bench." + std::to_string(getpid());
    std::string mk = "mkdir -p " + dir;
    if (std::system(mk.c_str()) != 0)
        return 0;
    const std::string corpus_path = dir + "/corpus", patterns_path = dir + "/patterns";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child opens it.
    std::ofstream(corpus_path, std::ios::binary) << zbench::corpus();
    {
        // The inner scope closes this file before popen. Patterns are separated by newlines,
        // literals first, so none may contain one.
        std::ofstream pf(patterns_path);
        for (const std::string &l : patterns().literals)
            pf << pcre_escape(l) << '\n';
        for (const std::string &e : patterns().expressions)
            pf << e << '\n';
    }
    std::string cmd = std::string(ZELK_PM_PCRE_PEER) + " " + corpus_path + " " + patterns_path +
                      " " + std::to_string(1 << 20);
    double mbs = 0, compile = 0;
    long matches = 0;
    int jit = 0;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        // Unless all four numbers are read, the throughput becomes 0, which main's ratios treat as
        // no result.
        if (std::fscanf(p, "%lf %lf %ld %d", &mbs, &compile, &matches, &jit) != 4)
            mbs = 0;
        // Waits for the child to end, so the directory is not removed while it is still reading.
        pclose(p);
    }
    std::string rm = "rm -rf " + dir;
    (void)std::system(rm.c_str());
    fp->compile_us = compile;
    std::printf("PCRE peer: %.2f MB/s over 1 MiB, %ld matches, JIT %s\n", mbs, matches,
                jit ? "on" : "off");
    return mbs;
}

} // namespace

int main(int argc, char **argv) {
    bool check = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        // Taken out here, so that the benchmark library sees only its own flags. The loop starts
        // at 0 to keep the program name in front.
        if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else
            args.push_back(argv[i]);
    }
    if (check)
        return literal_sets_agree(1 << 20) ? 0 : 1;
    if (!literal_sets_agree(zbench::corpus().size()))
        return 1;
    benchmark::RegisterBenchmark("pm/ours", BM_Ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pm/hyperscan", BM_Hyperscan)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pm/re2set", BM_Re2Set)->Unit(benchmark::kMillisecond);
    // (distinct literals, records, KiB): the id sweep at 1,000 records, the records sweep
    // at 100 ids, and the baselines.
    const int dense_rows[][3] = {{10, 1000, 128}, {100, 1000, 128}, {1000, 1000, 128},
                                 {100, 10, 4},    {100, 100, 8},    {100, 10000, 128},
                                 {10, 0, 128},    {100, 0, 128},    {1000, 0, 128},
                                 {100, 0, 4},     {100, 0, 8}};
    // Each row runs under a name made of its arguments, such as pm/dense_hits/100/10/4, and
    // per_record rebuilds these names. A row with hits needs a row with 0 records and the same ids
    // and KiB as its baseline.
    for (const auto &r : dense_rows)
        benchmark::RegisterBenchmark("pm/dense_hits", BM_DenseHits)
            ->Args({r[0], r[1], r[2]})
            ->Unit(benchmark::kMicrosecond);
    for (int n : {4096, 16384, 65536})
        benchmark::RegisterBenchmark("pm/self_repeat", BM_SelfRepeat)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
    int n = static_cast<int>(args.size());
    const std::map<std::string, zbench::repeated_time> t = zbench::run_repeated(n, args.data(), 3);
    Footprint pcre_fp;
    const double pcre_mbs = pcre_peer_mbs(&pcre_fp);
    const double mib = zbench::corpus().size() / (1024.0 * 1024.0);
    // The scans report milliseconds per iteration (their unit).
    auto mbs = [&](const char *name, bool median) {
        auto it = t.find(name);
        double ms = it == t.end() ? 0 : (median ? it->second.median : it->second.min);
        return ms <= 0 ? 0.0 : mib / (ms / 1e3);
    };
    std::printf("\n%-10s %10s %10s %14s %14s %12s\n", "engine", "MB/s min", "median",
                "ours / engine", "compile ms", "heap KiB");
    // key selects the footprint and bench the timing result. A null bench marks PCRE, whose single
    // measurement fills both the min and the median column.
    struct Row {
        const char *name, *key, *bench;
    } rows[] = {{"ours", "ours", "pm/ours"},
                {"hyperscan", "hyperscan", "pm/hyperscan"},
                {"RE2::Set", "re2set", "pm/re2set"},
                {"PCRE", "pcre", nullptr}};
    g_footprints["pcre"] = pcre_fp;
    const double ours = mbs("pm/ours", true);
    double hs = 0, re2 = 0;
    for (const Row &r : rows) {
        // operator[] adds a zeroed entry when a benchmark was filtered out, so its row prints
        // zeros.
        const Footprint &f = g_footprints[r.key];
        const double best = r.bench ? mbs(r.bench, false) : pcre_mbs;
        const double median = r.bench ? mbs(r.bench, true) : pcre_mbs;
        if (r.bench && std::strcmp(r.key, "hyperscan") == 0)
            hs = median;
        if (r.bench && std::strcmp(r.key, "re2set") == 0)
            re2 = median;
        std::printf("%-10s %10.1f %10.1f %13.2fx %14.1f %12lld\n", r.name, best, median,
                    median > 0 ? ours / median : 0.0, f.compile_us / 1000.0,
                    static_cast<long long>(f.heap_bytes / 1024));
    }
    // Without a Hyperscan result the ratio is 0 and the target prints as MISSED.
    std::printf("targets (medians): >= 0.5x Hyperscan (%.2fx) %s, >= 2x RE2::Set (%.2fx), >= 20x "
                "PCRE (%.2fx)\n",
                hs > 0 ? ours / hs : 0.0, hs > 0 && ours / hs >= 0.5 ? "met" : "MISSED",
                re2 > 0 ? ours / re2 : 0.0, pcre_mbs > 0 ? ours / pcre_mbs : 0.0);
    // Microseconds per buffer beyond the hit-free baseline, per record: nanoseconds.
    auto per_record = [&](int ids, int records, int kib, bool median) {
        auto name = [&](int r) {
            return "pm/dense_hits/" + std::to_string(ids) + "/" + std::to_string(r) + "/" +
                   std::to_string(kib);
        };
        auto it = t.find(name(records));
        auto base = t.find(name(0));
        if (it == t.end() || base == t.end())
            return 0.0;
        // Subtracting the baseline leaves the cost of the hits alone: 150 us against 50 us for
        // 1,000 records is 100 ns each. Noise can make the result negative when there are few
        // records.
        const double us =
            median ? it->second.median - base->second.median : it->second.min - base->second.min;
        return us * 1000.0 / double(records);
    };
    std::printf("dense hits, ns per record (min/median), 1,000 records from 10 / 100 / 1000 ids:");
    for (int ids : {10, 100, 1000})
        std::printf(" %.1f/%.1f", per_record(ids, 1000, 128, false),
                    per_record(ids, 1000, 128, true));
    std::printf("\ndense hits, ns per record (min/median), 100 ids, 10 / 100 / 1000 / 10000 "
                "records per buffer:");
    // These pairs must appear among the registered rows with 100 ids; a pair without a result or
    // baseline prints 0.0.
    for (auto [records, kib] : {std::pair{10, 4}, {100, 8}, {1000, 128}, {10000, 128}})
        std::printf(" %.1f/%.1f", per_record(100, records, kib, false),
                    per_record(100, records, kib, true));
    std::printf("\none literal over n bytes of itself, ALL_MATCHES, ns per record (min/median):");
    for (int n : {4096, 16384, 65536}) {
        auto it = t.find("pm/self_repeat/" + std::to_string(n));
        // No baseline is subtracted here, so the figure includes the scan. Dividing by n is
        // dividing by records, as each byte is one.
        if (it != t.end())
            std::printf("  %d: %.1f/%.1f", n, it->second.min * 1000.0 / n,
                        it->second.median * 1000.0 / n);
    }
    std::printf("\n");
    thread_scaling();
    return 0;
}
