// Keyed hash tables against std::unordered_map with a cheap hash: get hits and set+del pairs
// on 100,000 random 4-word keys over 2^17 buckets, and a same-second zelk_htab_expire with
// 1 and with 100 expiring tables. Prints each row's ratio to its peer of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/bench_support.h"
#include "platform/plat_os.h"
#include "zelk_htab.h"

namespace {

constexpr int kKeys = 100000;
constexpr uint32_t kBuckets = 1u << 17;

using Key = std::array<uint32_t, 4>;

struct CheapHash {
    size_t operator()(const Key &k) const {
        uint64_t h = k[0];
        h = h * 31 + k[1];
        h = h * 31 + k[2];
        h = h * 31 + k[3];
        return (size_t)(h ^ (h >> 29));
    }
};

std::vector<Key> random_keys(uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<Key> keys(kKeys);
    for (Key &k : keys)
        for (uint32_t &w : k)
            w = gen();
    return keys;
}

const std::vector<Key> &stored_keys() {
    static const std::vector<Key> keys = random_keys(42);
    return keys;
}

// The stored keys in another order than they were stored in, so that neither side walks
// its memory in allocation order.
const std::vector<Key> &lookup_keys() {
    static const std::vector<Key> keys = [] {
        std::vector<Key> k = stored_keys();
        std::shuffle(k.begin(), k.end(), std::mt19937(44));
        return k;
    }();
    return keys;
}

const std::vector<Key> &fresh_keys() {
    static const std::vector<Key> keys = random_keys(43);
    return keys;
}

int make_table(const char *name, uint32_t flags) {
    int id = -1;
    if (zelk_htab_create(name, kBuckets, flags, nullptr, nullptr, nullptr, nullptr, &id, 0) != 0) {
        fprintf(stderr, "cannot create table %s\n", name);
        abort();
    }
    return id;
}

int filled_table() {
    static int id = -1;
    if (id < 0) {
        id = make_table("bench", 0);
        int r;
        uint32_t v = 0;
        for (const Key &k : stored_keys()) {
            zelk_htab_set(id, k.data(), 4, &v, 1, 0, &r);
            v++;
        }
    }
    return id;
}

std::unordered_map<Key, uint32_t, CheapHash> &filled_map() {
    static std::unordered_map<Key, uint32_t, CheapHash> map = [] {
        std::unordered_map<Key, uint32_t, CheapHash> m;
        m.reserve(kBuckets);
        uint32_t v = 0;
        for (const Key &k : stored_keys())
            m.emplace(k, v++);
        return m;
    }();
    return map;
}

void BM_htab_get(benchmark::State &state) {
    int id = filled_table();
    const auto &keys = lookup_keys();
    size_t i = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        uint32_t v;
        int n = 1, reason;
        zelk_htab_get_ex(id, keys[i].data(), 4, &v, &n, 0, &reason);
        sum += v;
        if (++i == keys.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_map_get(benchmark::State &state) {
    auto &map = filled_map();
    const auto &keys = lookup_keys();
    size_t i = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += map.find(keys[i])->second;
        if (++i == keys.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
}

// The map behind a call of the library's shape (key words in, value out), which the
// compiler cannot inline into the loop: what a caller of a C interface gets.
__attribute__((noinline)) int map_get_call(const uint32_t *keys, uint32_t *val) {
    Key k;
    std::copy(keys, keys + 4, k.begin());
    auto it = filled_map().find(k);
    if (it == filled_map().end())
        return -1;
    *val = it->second;
    return 0;
}

void BM_map_get_call(benchmark::State &state) {
    filled_map();
    const auto &keys = lookup_keys();
    size_t i = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        uint32_t v;
        map_get_call(keys[i].data(), &v);
        sum += v;
        if (++i == keys.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
}

// The same, with nodes as large as the table's entries (an 80-byte block for 4 key words and
// one value): separates the cost of the record's size from the cost of the code.
using WideVal = std::array<uint32_t, 9>;
std::unordered_map<Key, WideVal, CheapHash> &filled_wide_map() {
    static std::unordered_map<Key, WideVal, CheapHash> map = [] {
        std::unordered_map<Key, WideVal, CheapHash> m;
        m.reserve(kBuckets);
        uint32_t v = 0;
        for (const Key &k : stored_keys())
            m.emplace(k, WideVal{v++});
        return m;
    }();
    return map;
}

__attribute__((noinline)) int wide_map_get_call(const uint32_t *keys, uint32_t *val) {
    Key k;
    std::copy(keys, keys + 4, k.begin());
    auto it = filled_wide_map().find(k);
    if (it == filled_wide_map().end())
        return -1;
    *val = it->second[0];
    return 0;
}

void BM_wide_map_get_call(benchmark::State &state) {
    filled_wide_map();
    const auto &keys = lookup_keys();
    size_t i = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        uint32_t v;
        wide_map_get_call(keys[i].data(), &v);
        sum += v;
        if (++i == keys.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_htab_set_del(benchmark::State &state) {
    int id = filled_table();
    const auto &keys = fresh_keys();
    size_t i = 0;
    for (auto _ : state) {
        uint32_t v = (uint32_t)i;
        int r;
        zelk_htab_set(id, keys[i].data(), 4, &v, 1, 0, &r);
        zelk_htab_del(id, keys[i].data(), 4, "bench");
        if (++i == keys.size())
            i = 0;
    }
}

void BM_map_set_del(benchmark::State &state) {
    auto &map = filled_map();
    const auto &keys = fresh_keys();
    size_t i = 0;
    for (auto _ : state) {
        map.emplace(keys[i], (uint32_t)i);
        map.erase(keys[i]);
        if (++i == keys.size())
            i = 0;
    }
}

// A frozen clock: every call is within the same second.
void frozen(int t[2], void *) {
    t[0] = 2000000;
    t[1] = 0;
}

void BM_expire_same_second(benchmark::State &state) {
    plat_set_time_source(frozen, nullptr);
    std::vector<int> ids;
    for (int i = 0; i < state.range(0); i++)
        ids.push_back(make_table(("expiring " + std::to_string(i)).c_str(), ZELK_HTAB_FLAG_EXPIRE));
    zelk_htab_expire(); // the first call may switch the second
    for (auto _ : state)
        zelk_htab_expire();
    for (int id : ids)
        zelk_htab_destroy(id);
    plat_set_time_source(nullptr, nullptr);
}

BENCHMARK(BM_htab_get);
BENCHMARK(BM_map_get);
BENCHMARK(BM_map_get_call);
BENCHMARK(BM_wide_map_get_call);
BENCHMARK(BM_htab_set_del);
BENCHMARK(BM_map_set_del);
BENCHMARK(BM_expire_same_second)->Arg(1)->Arg(100);

// Keeps every run's real time per iteration, by name.
class Recorder : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration) {
                // The fastest repetition: the machine's other load only ever adds time.
                auto [it, fresh] = ns.emplace(r.benchmark_name(), r.GetAdjustedRealTime());
                if (!fresh)
                    it->second = std::min(it->second, r.GetAdjustedRealTime());
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

void ratio(const std::map<std::string, double> &ns, const char *row, const char *peer,
           double limit) {
    auto a = ns.find(row), b = ns.find(peer);
    if (a == ns.end() || b == ns.end() || b->second <= 0)
        return;
    double q = a->second / b->second;
    printf("%-28s %8.1f ns  %-28s %8.1f ns  ratio %.2f (at most %.1f)%s\n", row, a->second, peer,
           b->second, q, limit, q <= limit ? "" : "  OVER");
}

} // namespace

int main(int argc, char **argv) {
    zbench::initialize_repeated(argc, argv);
    if (zelk_htab_ini() != 0)
        return 1;
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    printf("\n");
    ratio(rec.ns, "BM_htab_get", "BM_map_get", 1.5);
    ratio(rec.ns, "BM_htab_get", "BM_map_get_call", 1.5);
    ratio(rec.ns, "BM_htab_get", "BM_wide_map_get_call", 1.5);
    ratio(rec.ns, "BM_htab_set_del", "BM_map_set_del", 2.0);
    ratio(rec.ns, "BM_expire_same_second/100", "BM_expire_same_second/1", 1.2);
    benchmark::Shutdown();
    zelk_htab_fini();
    return 0;
}
