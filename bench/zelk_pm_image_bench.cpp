// The matcher image on the end-to-end benchmark's list (1,000 literals, 100 expressions): a
// load of a uuid that is not listed (then a destroy) against the list's compile (then a
// destroy), in the same run, and the serialisation of the compiled matcher. Also the image's
// size per pattern. Figures are the min and median of three interleaved runs.
// Target: load <= 0.1 x compile. Exits non-zero when the median misses it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/bench_support.h"
#include "pm/zelk_thin_nfa_dfa.h"
#include "support/pm_list.h"
#include "zelk_pm.h"

namespace {

int no_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *, int *) {
    return 0;
}

// The compiled list's image, its matcher destroyed: each load below reads it anew.
const std::vector<uint8_t> &image() {
    static const std::vector<uint8_t> bytes = [] {
        zelk_pm_h *pm = zbench::pm_matcher(true, no_cb);
        uint8_t *data = nullptr;
        uint32_t size = 0;
        if (zelk_pm_serialize(pm, &data, &size) != 0) {
            std::fprintf(stderr, "serialize failed\n");
            std::exit(1);
        }
        std::vector<uint8_t> out(data, data + size);
        zelk_pmglob_memory_kfree_ex_(data, size, "bench", __FILE__, __LINE__);
        zelk_pm_destroy(pm);
        return out;
    }();
    return bytes;
}

void BM_Compile(benchmark::State &state) {
    for (auto _ : state)
        zelk_pm_destroy(zbench::pm_matcher(true, no_cb));
}

void BM_Load(benchmark::State &state) {
    const std::vector<uint8_t> &img = image();
    for (auto _ : state) {
        zelk_pm_h *pm =
            zelk_pm_deserialize(img.data(), static_cast<uint32_t>(img.size()), no_cb, "bench");
        if (!pm) {
            state.SkipWithError("load failed");
            return;
        }
        zelk_pm_destroy(pm);
    }
}

// The same load with the thin NFA's in-memory DFA left unbuilt (the first tier then scans
// with its automaton alone): what reading the image itself costs.
void BM_LoadWithoutDfa(benchmark::State &state) {
    zelk_thin_nfa_test_dfa_budget(1);
    BM_Load(state);
    zelk_thin_nfa_test_dfa_budget(0);
}

void BM_Serialize(benchmark::State &state) {
    zelk_pm_h *pm = zbench::pm_matcher(true, no_cb);
    for (auto _ : state) {
        uint8_t *data = nullptr;
        uint32_t size = 0;
        zelk_pm_serialize(pm, &data, &size);
        zelk_pmglob_memory_kfree_ex_(data, size, "bench", __FILE__, __LINE__);
    }
    zelk_pm_destroy(pm);
}

} // namespace

BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadWithoutDfa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    zbench::start_library();
    const std::vector<uint8_t> &img = image();
    const auto t = zbench::run_repeated(argc, argv);
    auto row = [&](const char *name) {
        auto it = t.find(name);
        return it == t.end() ? zbench::repeated_time{} : it->second;
    };
    const zbench::repeated_time compile = row("BM_Compile"), load = row("BM_Load"),
                                bare = row("BM_LoadWithoutDfa"), serialize = row("BM_Serialize");
    const size_t patterns = zbench::kPmLiterals + zbench::kPmExpressions;
    std::printf("\nimage: %zu bytes, %.1f bytes per pattern\n", img.size(),
                double(img.size()) / double(patterns));
    std::printf("%-14s %12s %12s\n", "row", "min ms", "median ms");
    for (auto [name, r] : {std::pair{"compile", compile},
                           {"load", load},
                           {"load, no DFA", bare},
                           {"serialize", serialize}})
        std::printf("%-14s %12.3f %12.3f\n", name, r.min, r.median);
    if (compile.median <= 0)
        return 1;
    const double ratio = load.median / compile.median;
    std::printf("load / compile: %.4fx (min %.4fx), target <= 0.1x\n", ratio,
                load.min / compile.min);
    std::printf("load without the first tier's DFA / compile: %.4fx\n",
                bare.median / compile.median);
    std::printf("serialize / compile: %.4fx\n", serialize.median / compile.median);
    return ratio <= 0.1 ? 0 : 1;
}
