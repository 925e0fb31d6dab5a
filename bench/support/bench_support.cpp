// The shared benchmark inputs and measurements.
#include "support/bench_support.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "foundation/zelk_alloc.h"
#include "zelk_pmglob.h"

namespace zbench {

// Builds repeatable inputs from the system word list and wraps the benchmark library's runs so
// that their times come back as maps. The words feed the corpus and the literal sets through
// seeded generators; the word list and the corpus are function-local statics, built on first use
// and then shared. The reporters store times by row name in ReportRuns and pass the runs on, so
// the console table still appears. print_ratio then compares two rows of such a map.
const std::vector<std::string> &dictionary_words() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        // The first path that yields a word wins. A file that cannot be opened yields none, so the
        // next one is tried.
        for (const char *path : {"/usr/share/dict/american-english", "/usr/share/dict/words"}) {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line)) {
                // ASCII letters only: no possessives, no accented words.
                bool ascii = !line.empty();
                for (unsigned char c : line)
                    ascii = ascii && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
                if (ascii)
                    out.push_back(line);
            }
            if (!out.empty())
                break;
        }
        if (out.empty()) {
            std::fprintf(stderr, "no word list: install wamerican (scripts/deps.txt)\n");
            std::abort();
        }
        return out;
    }();
    return words;
}

const std::string &corpus() {
    static const std::string text = [] {
        const auto &words = dictionary_words();
        const size_t target = size_t(16) << 20;
        std::mt19937 rng(42);
        std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
        std::uniform_int_distribution<int> roll(0, 99);
        static const char punct[] = ",.;:!?";
        std::string out;
        out.reserve(target + 64);
        while (out.size() < target) {
            out += words[pick(rng)];
            // One roll decides both: 0 to 7 add a mark (6 and 7 wrap round to ',' and '.'), 95 to
            // 99 end the line. The ranges do not meet, so a mark is followed by a blank.
            int r = roll(rng);
            if (r < 8)
                out += punct[r % 6];
            out += r >= 95 ? '\n' : ' ';
        }
        // The last word can overshoot the target and is cut, so the text may end in the middle of
        // a word.
        out.resize(target);
        return out;
    }();
    return text;
}

std::vector<std::string> literal_set(size_t count, size_t min_length, uint32_t seed) {
    const auto &words = dictionary_words();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::set<std::string> seen;
    std::vector<std::string> out;
    // Repeated and too short words use up a try, so fewer than count words may come back. Words
    // keep the order of drawing: with the same seed and min_length, a smaller set is a prefix of a
    // larger one.
    for (size_t tries = 0; out.size() < count && tries < count * 100; ++tries) {
        const std::string &w = words[pick(rng)];
        if (w.size() >= min_length && seen.insert(w).second)
            out.push_back(w);
    }
    return out;
}

memory_use memory_now() {
    memory_use m{0, zelk_pmglob_memory_get_alloc_total(), zt_tally_bytes()};
    std::ifstream status("/proc/self/status");
    std::string key;
    // Takes the first token of each line and skips the rest. The figure is in kB, so 2048 becomes
    // 2097152 bytes; if the file cannot be read, rss_bytes stays 0.
    while (status >> key) {
        if (key == "VmRSS:") {
            int64_t kib = 0;
            status >> kib;
            m.rss_bytes = kib * 1024;
            break;
        }
        status.ignore(1 << 12, '\n');
    }
    return m;
}

namespace {
// Holds one time per name, so of several repetitions the last one reported stays. Aggregates and
// runs with an error are left out, which leaves a failed row missing from the map.
class keeping_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

class repeating_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::vector<double>> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
};
} // namespace

void initialize_repeated(int argc, char **argv, int repetitions) {
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string mix = "--benchmark_enable_random_interleaving=true";
    // The added entries point into reps and mix, so both strings must live until Initialize
    // returns.
    std::vector<char *> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; i++)
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given) {
        args.push_back(reps.data());
        args.push_back(mix.data());
    }
    // Counted before the closing null pointer is added, as argc does not count the one in argv.
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
}

std::map<std::string, repeated_time> run_repeated(int argc, char **argv, int repetitions) {
    initialize_repeated(argc, argv, repetitions);
    struct all_runs : benchmark::ConsoleReporter {
        std::map<std::string, std::vector<double>> times;
        void ReportRuns(const std::vector<Run> &runs) override {
            for (const Run &r : runs)
                if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                    times[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
            ConsoleReporter::ReportRuns(runs);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::map<std::string, repeated_time> out;
    for (auto &[name, t] : reporter.times) {
        std::sort(t.begin(), t.end());
        // A name enters the map with its first time, so t is not empty. Three times give index 1,
        // the middle; four give index 2, the upper of the middle two.
        out[name] = {t.front(), t[t.size() / 2]};
    }
    return out;
}

bool print_ratio(const std::map<std::string, repeated_time> &times, const char *row,
                 const char *peer, double limit, ratio_goal goal) {
    auto a = times.find(row), b = times.find(peer);
    if (a == times.end() || b == times.end() || a->second.min <= 0 || b->second.min <= 0) {
        printf("%s or %s did not run\n", row, peer);
        return false;
    }
    const bool rate = goal == ratio_goal::rate_at_least;
    // Both forms use the fastest times: with 40 for the row and 60 for the peer, the rate is 1.50
    // and the time ratio 0.67.
    const double q = rate ? b->second.min / a->second.min : a->second.min / b->second.min;
    const bool met = rate ? q >= limit : q <= limit;
    printf("%-22s min %11.1f ns median %11.1f ns | %-20s min %11.1f ns median %11.1f ns | "
           "%s ratio %.2f (%s %.2f)%s\n",
           row, a->second.min, a->second.median, peer, b->second.min, b->second.median,
           rate ? "rate" : "time", q, rate ? "at least" : "at most", limit,
           met    ? ""
           : rate ? "  UNDER"
                  : "  OVER");
    return met;
}

std::map<std::string, double> run_benchmarks(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    keeping_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.times;
}

std::map<std::string, std::vector<double>> run_repetitions() {
    repeating_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return reporter.times;
}

} // namespace zbench
