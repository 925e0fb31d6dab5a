// Counts every heap byte of the process: malloc and its family are replaced by forwarders to
// the C library's own entry points that keep a running total and its peak. Benchmarks only;
// the library itself never links this.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "support/bench_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZBENCH_COUNT_HEAP 0
#else
#define ZBENCH_COUNT_HEAP 1
#endif

namespace {

// The live total in shards by the thread's stack region, each on a line of its own, so that
// threads allocating at once (the thread rows) do not queue on one counter; the peak is
// followed only while a measurement runs.
struct alignas(64) live_shard {
    std::atomic<int64_t> bytes{0};
};
constexpr unsigned k_shards = 16;
live_shard g_live[k_shards];
std::atomic<int64_t> g_peak{0};
std::atomic<int> g_measuring{0};

std::atomic<int64_t> &my_shard() {
    int local = 0;
    return g_live[(reinterpret_cast<uintptr_t>(&local) >> 21) % k_shards].bytes;
}

int64_t live_now() {
    int64_t total = 0;
    for (live_shard &s : g_live)
        total += s.bytes.load(std::memory_order_relaxed);
    return total;
}

void note_alloc(void *p) {
    if (p == nullptr)
        return;
    my_shard().fetch_add((int64_t)malloc_usable_size(p), std::memory_order_relaxed);
    if (g_measuring.load(std::memory_order_relaxed) == 0)
        return;
    int64_t now = live_now();
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void note_free(void *p) {
    if (p != nullptr)
        my_shard().fetch_sub((int64_t)malloc_usable_size(p), std::memory_order_relaxed);
}

} // namespace

#if ZBENCH_COUNT_HEAP
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    note_alloc(p);
    return p;
}
void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    note_alloc(p);
    return p;
}
void *realloc(void *old, size_t n) {
    size_t before = old ? malloc_usable_size(old) : 0;
    void *p = __libc_realloc(old, n);
    if (p != nullptr || n == 0) {
        my_shard().fetch_sub((int64_t)before, std::memory_order_relaxed);
        note_alloc(p);
    }
    return p;
}
void free(void *p) {
    note_free(p);
    __libc_free(p);
}
void *memalign(size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    note_alloc(p);
    return p;
}
void *aligned_alloc(size_t align, size_t n) {
    return memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    if (align < sizeof(void *) || (align & (align - 1)) != 0)
        return EINVAL;
    void *p = memalign(align, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace zbench {

heap_use measure_heap(const std::function<void()> &fn) {
    int64_t start = live_now();
    g_peak.store(start, std::memory_order_relaxed);
    g_measuring.fetch_add(1, std::memory_order_relaxed);
    fn();
    g_measuring.fetch_sub(1, std::memory_order_relaxed);
    int64_t end = live_now();
    return {end - start, std::max(g_peak.load(std::memory_order_relaxed), end) - start};
}

} // namespace zbench
