// Inputs and measurements shared by the benchmarks, so that every figure is taken on the
// same data: a 16 MiB corpus of dictionary words, literal sets drawn from the same words, and
// one memory snapshot.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zbench {

// The ASCII letters-only words of the Debian wamerican list, in file order. Aborts with a message
// when the list is missing (scripts/deps.txt installs it).
const std::vector<std::string> &dictionary_words();

// 16 MiB of words drawn with seed 42, joined by blanks, with some punctuation and line
// breaks. Built once per process.
const std::string &corpus();

// count distinct dictionary words of at least min_length bytes, drawn with a fixed seed.
std::vector<std::string> literal_set(size_t count, size_t min_length = 1, uint32_t seed = 7);

// What the process holds now: resident bytes, and the library's matcher and zt counters.
struct memory_use {
    int64_t rss_bytes;
    int64_t matcher_bytes;
    int64_t zt_bytes;
};
memory_use memory_now();

// Heap bytes the whole process holds through malloc (the library and the peers alike): how
// much more it holds after fn than before, and the most it held above the start during fn.
// Counts only in builds without a sanitizer (which owns malloc then): zeros there.
struct heap_use {
    int64_t growth;
    int64_t peak;
};
heap_use measure_heap(const std::function<void()> &fn);

// benchmark::Initialize with the caller's arguments, plus randomly interleaved repetitions
// unless the caller chose the repetitions, so that both sides of a ratio see the same machine.
void initialize_repeated(int argc, char **argv, int repetitions = 5);

// Runs the registered benchmarks and keeps each run's real time per iteration (ns), by name,
// so that a benchmark's main can print its ratios to the peers of the same run.
std::map<std::string, double> run_benchmarks(int argc, char **argv);
// After initialize_repeated: runs the registered benchmarks and keeps every repetition's real
// time per iteration (ns) of each row, by name, for a row's min and median.
std::map<std::string, std::vector<double>> run_repetitions();

// The fastest and the median of a row's repetitions, in the row's unit per iteration.
struct repeated_time {
    double min = 0;
    double median = 0;
};
// Runs the registered benchmarks `repetitions` times, randomly interleaved (unless the caller
// chose the repetitions), and keeps the fastest and the median repetition of each row.
std::map<std::string, repeated_time> run_repeated(int argc, char **argv, int repetitions = 3);

// Prints a row beside its peer (the fastest and the median of each) and the ratio of their
// fastest times: as time (row / peer, at most limit) or as rate (peer / row, at least limit).
// true when the row meets the limit; false too when either did not run.
enum class ratio_goal { time_at_most, rate_at_least };
bool print_ratio(const std::map<std::string, repeated_time> &times, const char *row,
                 const char *peer, double limit, ratio_goal goal);

} // namespace zbench
