// The matcher image on the end-to-end benchmark's list (1,000 literals, 100 expressions): a
// load of a uuid that is not listed (then a destroy) against the list's compile (then a
// destroy), in the same run, and the serialisation of the compiled matcher. A load leaves the
// first tier's in-memory DFA to the first scan: that scan of a freshly loaded matcher against
// a later one of the same text gives what the build adds to it. Also the image's size per
// pattern. Figures are the min and median of three interleaved runs.
// Target: load <= 0.1 x compile. Exits non-zero when the median misses it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/bench_support.h"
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

// The scanned text: the corpus's first 64 KiB.
constexpr size_t kScanBytes = size_t(64) << 10;

zelk_pm_h *load_or_exit() {
    const std::vector<uint8_t> &img = image();
    zelk_pm_h *pm =
        zelk_pm_deserialize(img.data(), static_cast<uint32_t>(img.size()), no_cb, "bench");
    if (pm == nullptr) {
        std::fprintf(stderr, "load failed\n");
        std::exit(1);
    }
    return pm;
}

void scan(zelk_pm_h *pm) {
    const std::string &text = zbench::corpus();
    zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                    static_cast<uint32_t>(std::min(text.size(), kScanBytes)), nullptr, nullptr,
                    nullptr, ZELK_PM_EXEC_ALL_MATCHES);
}

// The first scan of a freshly loaded matcher: it builds the first tier's DFA.
void BM_FirstScan(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        zelk_pm_h *pm = load_or_exit();
        state.ResumeTiming();
        scan(pm);
        state.PauseTiming();
        zelk_pm_destroy(pm);
        state.ResumeTiming();
    }
}

// A scan of the same text once the DFA is there.
void BM_LaterScan(benchmark::State &state) {
    zelk_pm_h *pm = load_or_exit();
    scan(pm);
    for (auto _ : state)
        scan(pm);
    zelk_pm_destroy(pm);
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
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterScan)->Unit(benchmark::kMillisecond);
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
                                first = row("BM_FirstScan"), later = row("BM_LaterScan"),
                                serialize = row("BM_Serialize");
    const size_t patterns = zbench::kPmLiterals + zbench::kPmExpressions;
    std::printf("\nimage: %zu bytes, %.1f bytes per pattern\n", img.size(),
                double(img.size()) / double(patterns));
    std::printf("%-14s %12s %12s\n", "row", "min ms", "median ms");
    for (auto [name, r] : {std::pair{"compile", compile},
                           {"load", load},
                           {"first scan", first},
                           {"later scan", later},
                           {"serialize", serialize}})
        std::printf("%-14s %12.3f %12.3f\n", name, r.min, r.median);
    if (compile.median <= 0)
        return 1;
    const double ratio = load.median / compile.median;
    std::printf("load / compile: %.4fx (min %.4fx), target <= 0.1x\n", ratio,
                load.min / compile.min);
    const double extra = first.median - later.median;
    std::printf("first scan after a load, over a later one (%zu KiB): +%.3f ms (min +%.3f ms), "
                "%.4fx compile\n",
                kScanBytes >> 10, extra, first.min - later.min, extra / compile.median);
    std::printf("load and that extra / compile: %.4fx\n", (load.median + extra) / compile.median);
    std::printf("serialize / compile: %.4fx\n", serialize.median / compile.median);
    return ratio <= 0.1 ? 0 : 1;
}
