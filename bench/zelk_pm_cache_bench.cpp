// The compile cache on the end-to-end benchmark's list (1,000 literals, 100 expressions): a
// call whose cache buffer matches (a hit: the digest of the list, the buffer's checks and the
// image patched in place) against a call without one (a miss: the compile, the serialisation
// and the new buffer), in the same run; also the digest alone. Figures are the min and median
// of three interleaved runs. Target: hit <= 0.02 x miss. Exits non-zero when the median misses it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/bench_support.h"
#include "support/pm_list.h"
#include "zelk_pm.h"
#include "zt_kmem.h"

namespace {

const char *const kVersion = "bench-1";

zelk_pm_patterns *list() {
    static zelk_pm_patterns *l = zbench::pm_list(true);
    return l;
}

// One call; false when it fails or does not take the expected road.
bool call(uint8_t *cache, uint32_t cache_len, bool expect_hit) {
    uint8_t *fresh = nullptr, *image = nullptr;
    uint32_t fresh_len = 0, image_len = 0;
    zelk_pm_error err;
    const int rc =
        zelk_pm_compile_with_cache(list(), nullptr, 0, nullptr, cache, cache_len, kVersion, 0,
                                   nullptr, &err, "bench", &fresh, &fresh_len, &image, &image_len);
    if (fresh)
        zt_kfree_(fresh, fresh_len, "bench", __FILE__, __LINE__);
    return rc == 0 && image && (fresh == nullptr) == expect_hit;
}

// The buffer of one miss, kept for the hits.
std::vector<uint8_t> &cache_buffer() {
    static std::vector<uint8_t> bytes = [] {
        uint8_t *fresh = nullptr, *image = nullptr;
        uint32_t fresh_len = 0, image_len = 0;
        zelk_pm_error err;
        if (zelk_pm_compile_with_cache(list(), nullptr, 0, nullptr, nullptr, 0, kVersion, 0,
                                       nullptr, &err, "bench", &fresh, &fresh_len, &image,
                                       &image_len) != 0) {
            std::fprintf(stderr, "the first compile failed\n");
            std::exit(1);
        }
        std::vector<uint8_t> out(fresh, fresh + fresh_len);
        zt_kfree_(fresh, fresh_len, "bench", __FILE__, __LINE__);
        return out;
    }();
    return bytes;
}

void BM_Miss(benchmark::State &state) {
    for (auto _ : state)
        if (!call(nullptr, 0, false)) {
            state.SkipWithError("miss failed");
            return;
        }
}

void BM_Hit(benchmark::State &state) {
    std::vector<uint8_t> &buf = cache_buffer();
    for (auto _ : state)
        if (!call(buf.data(), static_cast<uint32_t>(buf.size()), true)) {
            state.SkipWithError("hit failed");
            return;
        }
}

void BM_Digest(benchmark::State &state) {
    for (auto _ : state) {
        uint8_t *block = nullptr;
        uint32_t len = 0;
        if (zelk_pm_gen_cache_buf(list(), 0, &block, &len) != 0) {
            state.SkipWithError("digest failed");
            return;
        }
        zt_kfree_(block, len, "bench", __FILE__, __LINE__);
    }
}

} // namespace

BENCHMARK(BM_Miss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    zbench::start_library();
    const size_t size = cache_buffer().size();
    const auto t = zbench::run_repeated(argc, argv);
    auto row = [&](const char *name) {
        auto it = t.find(name);
        return it == t.end() ? zbench::repeated_time{} : it->second;
    };
    const zbench::repeated_time miss = row("BM_Miss"), hit = row("BM_Hit"),
                                digest = row("BM_Digest");
    std::printf("\ncache buffer: %zu bytes for %u patterns\n", size,
                zbench::kPmLiterals + zbench::kPmExpressions);
    std::printf("%-10s %12s %12s\n", "row", "min ms", "median ms");
    for (auto [name, r] : {std::pair{"miss", miss}, {"hit", hit}, {"digest", digest}})
        std::printf("%-10s %12.4f %12.4f\n", name, r.min, r.median);
    if (miss.median <= 0)
        return 1;
    const double ratio = hit.median / miss.median;
    std::printf("hit / miss: %.4fx (min %.4fx), target <= 0.02x\n", ratio, hit.min / miss.min);
    return ratio <= 0.02 ? 0 : 1;
}
