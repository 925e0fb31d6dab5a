// lookup3 hashlittle against XXH32 on the keys the WM engine hashes (words of 4, 8 and 16
// bytes) and on 1 KiB, at aligned addresses and at offset 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <xxhash.h>

#include "support/bench_support.h"
#include "zelk_pm_glue.h"

namespace {

// Keys copied into 64-byte aligned slots, each starting at the slot plus the offset.
struct key_set {
    std::vector<uint8_t> storage;
    // Pointers into storage's heap buffer. Moving a key_set keeps them valid because the buffer
    // moves with the vector, but a copy would still point into the original's buffer.
    std::vector<const uint8_t *> keys;
    size_t length;
};

// Short lengths take dictionary words of exactly that length. With fewer than 64 of them, and for
// 1024 bytes where no words are looked up, the keys are corpus slices instead. The fixed seed
// makes repeated runs pick the same slices. The corpus must be at least length bytes long, or the
// unsigned upper bound of the distribution wraps.
key_set make_keys(size_t length, size_t offset) {
    std::vector<std::string> sources;
    if (length <= 16) {
        for (const std::string &w : zbench::dictionary_words())
            if (w.size() == length)
                sources.push_back(w);
    }
    if (sources.size() < 64) {
        const std::string &text = zbench::corpus();
        std::mt19937 rng(42);
        std::uniform_int_distribution<size_t> at(0, text.size() - length);
        sources.clear();
        for (int i = 0; i < 64; ++i)
            sources.push_back(text.substr(at(rng), length));
    }
    // Both counts are powers of two, since run() masks its index with the count less one.
    const size_t count = length <= 16 ? 256 : 64;
    // Length plus offset, rounded up to whole 64-byte units: 4 bytes at offset 1 take 64, 1024 at
    // offset 0 take 1024, and 1024 at offset 1 take 1088.
    const size_t stride = (length + offset + 63) / 64 * 64;
    key_set set{std::vector<uint8_t>(count * stride + 64), {}, length};
    uint8_t *base = set.storage.data();
    // Skips to the next 64-byte boundary, at most 63 bytes on, which the 64 spare bytes in storage
    // cover. An address already on a boundary moves by 0.
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    for (size_t i = 0; i < count; ++i) {
        uint8_t *slot = base + i * stride + offset;
        std::memcpy(slot, sources[i % sources.size()].data(), length);
        set.keys.push_back(slot);
    }
    return set;
}

template <class Hash>
void run(benchmark::State &state, const key_set &set, Hash hash) {
    size_t i = 0;
    const size_t mask = set.keys.size() - 1;
    uint32_t sink = 0;
    for (auto _ : state) {
        // Summing the results and handing the sum to DoNotOptimize keeps the compiler from
        // dropping the hash calls.
        sink += hash(set.keys[i & mask], set.length);
        ++i;
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(set.length));
}

const size_t lengths[] = {4, 8, 16, 1024};
const size_t offsets[] = {0, 1};

std::string row_name(const char *hash, size_t length, size_t offset) {
    return std::string(hash) + "/" + std::to_string(length) + (offset ? "/offset1" : "/aligned");
}

} // namespace

int main(int argc, char **argv) {
    std::vector<key_set> sets;
    // Four lengths times two offsets. The lambdas keep pointers to elements, so the vector must
    // not reallocate while sets are added; another length or offset needs a larger reserve.
    sets.reserve(8);
    for (size_t length : lengths) {
        for (size_t offset : offsets) {
            sets.push_back(make_keys(length, offset));
            const key_set *set = &sets.back();
            benchmark::RegisterBenchmark(
                row_name("hashlittle", length, offset).c_str(),
                [set](benchmark::State &s) {
                    run(s, *set, [](const uint8_t *k, size_t n) { return hashlittle(k, n, 1); });
                })
                ->Unit(benchmark::kNanosecond);
            benchmark::RegisterBenchmark(
                row_name("XXH32", length, offset).c_str(),
                [set](benchmark::State &s) {
                    run(s, *set, [](const uint8_t *k, size_t n) { return XXH32(k, n, 1); });
                })
                ->Unit(benchmark::kNanosecond);
        }
    }
    std::map<std::string, double> t = zbench::run_benchmarks(argc, argv);

    std::printf("\n%-6s %-9s %14s %10s %18s %22s\n", "bytes", "key", "hashlittle ns", "XXH32 ns",
                "hashlittle/XXH32", "offset1/aligned (hl)");
    for (size_t length : lengths) {
        for (size_t offset : offsets) {
            auto hl = t.find(row_name("hashlittle", length, offset));
            auto xx = t.find(row_name("XXH32", length, offset));
            auto hl0 = t.find(row_name("hashlittle", length, 0));
            if (hl == t.end() || xx == t.end())
                continue;
            // The offset's cost for hashlittle alone: 1.00 on aligned rows, and 0 when the aligned
            // row was filtered out.
            double self = hl0 != t.end() ? hl->second / hl0->second : 0;
            std::printf("%-6zu %-9s %14.2f %10.2f %17.2fx %21.2fx   (target %s)\n", length,
                        offset ? "offset1" : "aligned", hl->second, xx->second,
                        hl->second / xx->second, self, length <= 16 ? "<= 1.5x" : "<= 4x");
        }
    }
    return 0;
}
