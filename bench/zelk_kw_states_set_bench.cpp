// The per-stream states set against std::unordered_map<uint16_t, int32_t>: isset, an unset and
// set pair, and get_value, one iteration asking once for each of the set's 4, 8 or 32 states
// (ids 1 to n, so 8 states fill the embedded block and 32 take four blocks), debug topics off.
// Each row prints its min and median over the repetitions and its ratio to the map of the same
// run, inlined into the loop and behind a call of the library's shape; targets: at least 3x at
// 8 states and 1x at 32 against the inlined map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/plat_os.h"
#include "ruledb/zelk_kw_states_set.h"
#include "support/bench_support.h"

namespace {

using Map = std::unordered_map<uint16_t, int32_t>;

const int kSizes[] = {4, 8, 32};
const char *const kOps[] = {"isset", "unset_set", "get_value"};

// The three sides of a row over the same n states.
struct Sides {
    zelk_kw_states_set *set = nullptr;
    Map map;
    std::vector<uint16_t> ids;
    explicit Sides(int n) {
        if (!zelk_kw_states_set_new(&set, 1, 1))
            abort();
        for (int id = 1; id <= n; ++id) {
            zelk_kw_states_set_set(set, uint16_t(id));
            zelk_kw_states_set_value(set, uint16_t(id), id * 10);
            map.emplace(uint16_t(id), id * 10);
            ids.push_back(uint16_t(id));
        }
    }
    ~Sides() { zelk_kw_states_set_destroy(set); }
};

enum Op { kIsset, kUnsetSet, kGetValue };

// One operation on each side; the answer keeps the compiler from dropping the work.
template <Op op>
int64_t set_op(zelk_kw_states_set *s, uint16_t id) {
    int v = 0;
    int32_t value = 0;
    if constexpr (op == kIsset) {
        zelk_kw_states_set_isset(s, id, &v);
        return v;
    } else if constexpr (op == kUnsetSet) {
        zelk_kw_states_set_unset(s, id);
        return zelk_kw_states_set_set(s, id);
    } else {
        zelk_kw_states_get_value(s, id, &value, &v);
        return value;
    }
}

template <Op op>
int64_t map_op(Map &m, uint16_t id) {
    if constexpr (op == kIsset) {
        return int64_t(m.count(id));
    } else if constexpr (op == kUnsetSet) {
        m.erase(id);
        return m.emplace(id, 0).second;
    } else {
        auto it = m.find(id);
        return it != m.end() ? it->second : 0;
    }
}

// The map behind a call of the set's shape, which the compiler cannot inline into the loop.
template <Op op>
__attribute__((noinline)) int64_t map_call(Map &m, uint16_t id) {
    return map_op<op>(m, id);
}

enum Side { kSet, kMap, kCall };
const char *const kSideNames[] = {"set", "map", "map_call"};

std::string row_name(Side side, const char *op, int n) {
    return std::string("BM_") + kSideNames[side] + "_" + op + "/" + std::to_string(n);
}

template <Side side, Op op>
void run_row(benchmark::State &state, int n) {
    Sides s(n);
    int64_t sum = 0;
    for (auto _ : state) {
        for (uint16_t id : s.ids) {
            if constexpr (side == kSet)
                sum += set_op<op>(s.set, id);
            else if constexpr (side == kMap)
                sum += map_op<op>(s.map, id);
            else
                sum += map_call<op>(s.map, id);
        }
    }
    benchmark::DoNotOptimize(sum);
}

template <Op op>
void register_op() {
    for (int n : kSizes) {
        benchmark::RegisterBenchmark(row_name(kSet, kOps[op], n).c_str(),
                                     [n](benchmark::State &s) { run_row<kSet, op>(s, n); });
        benchmark::RegisterBenchmark(row_name(kMap, kOps[op], n).c_str(),
                                     [n](benchmark::State &s) { run_row<kMap, op>(s, n); });
        benchmark::RegisterBenchmark(row_name(kCall, kOps[op], n).c_str(),
                                     [n](benchmark::State &s) { run_row<kCall, op>(s, n); });
    }
}

double min_of(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    // Three repetitions, randomly interleaved, unless the caller chose the repetitions.
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=3";
    std::string mix = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; i++)
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given) {
        args.push_back(reps.data());
        args.push_back(mix.data());
    }
    zbench::initialize_repeated(int(args.size()), args.data());
    plat_td_reset(); // topics off: every trace costs its level test only
    register_op<kIsset>();
    register_op<kUnsetSet>();
    register_op<kGetValue>();
    auto times = zbench::run_repetitions();

    // Per state asked (an iteration asks once for each of the n states); ratios of the minima.
    std::printf("\n%-10s %6s %16s %16s %9s %10s %9s  %s\n", "operation", "states", "set ns min/med",
                "map ns min/med", "map/set", "call ns", "call/set", "target");
    bool missed = false;
    for (const char *op : kOps) {
        for (int n : kSizes) {
            auto s = times.find(row_name(kSet, op, n));
            auto m = times.find(row_name(kMap, op, n));
            auto c = times.find(row_name(kCall, op, n));
            if (s == times.end() || m == times.end() || c == times.end())
                continue;
            const double set_min = min_of(s->second), map_min = min_of(m->second);
            const double call_min = min_of(c->second);
            const double ratio = map_min / set_min;
            const double target = n == 8 ? 3.0 : n == 32 ? 1.0 : 0.0;
            const bool ok = ratio >= target;
            missed = missed || !ok;
            std::printf("%-10s %6d %7.2f /%7.2f %7.2f /%7.2f %8.2fx %10.2f %8.2fx  %s\n", op, n,
                        set_min / n, median_of(s->second) / n, map_min / n,
                        median_of(m->second) / n, ratio, call_min / n, call_min / set_min,
                        target == 0 ? "-"
                        : ok        ? "met"
                                    : "MISSED");
        }
    }
    benchmark::Shutdown();
    return missed ? 1 : 0;
}
