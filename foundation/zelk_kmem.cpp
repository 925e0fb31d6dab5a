// Tagged allocation over the C runtime with optional fail injection, the matcher's counted
// allocator on top of it, the platform clock and random bytes.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_os.h"
#include "zelk_apps.h"
#include "zelk_pmglob.h"
#include "zt_kmem.h"
#include "zelk_us_adaptor.h"

namespace {

// ---- fail injection ----

enum { kFailOff = 0, kFailRandom = 1, kFailOncePerSite = 2 };
constexpr uint32_t kSiteTableSize = 2000;

// One call site is one (tag pointer, file pointer, line) triple; a NULL tag marks a free
// entry.
struct CallSite {
    const char *tag;
    const char *file;
    int line;
    int count;
};

struct Failmem {
    std::mutex lock; // the call-site table and the settings below
    int mode = kFailOff;
    int percent = 0;
    int threshold = 0;
    CallSite sites[kSiteTableSize] = {};
    std::atomic<int> failures{0};
};

Failmem &failmem() {
    static Failmem f;
    return f;
}

// Fast path when injection is off: no lock. On a line of its own: every allocation reads it.
alignas(64) std::atomic<int> g_fail_mode{kFailOff};

const char kFailmemSetName[] = "zelk_us_adapator_failmem_set";

// True when the site fails on this call. Caller holds the lock.
bool site_says_fail(Failmem &f, const char *tag, const char *file, int line) {
    uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tag)) +
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file)) +
                     static_cast<uint32_t>(line);
    start %= kSiteTableSize;
    for (uint32_t i = 0; i < kSiteTableSize; ++i) {
        CallSite &e = f.sites[(start + i) % kSiteTableSize];
        if (e.tag == nullptr) {
            e = {tag, file, line, 0};
        } else if (e.tag != tag || e.file != file || e.line != line) {
            continue;
        }
        if (e.count > f.threshold)
            return false;
        bool fail = e.count == f.threshold;
        ++e.count;
        return fail;
    }
    return true; // every entry belongs to another site
}

bool failmem_decide(const char *tag, const char *file, int line) {
    if (g_fail_mode.load(std::memory_order_relaxed) == kFailOff)
        return false;
    Failmem &f = failmem();
    bool fail = false;
    {
        std::lock_guard guard(f.lock);
        if (f.mode == kFailRandom) {
            fail = plat_rand() % 100 < f.percent;
            if (fail)
                ZELK_DPRINT_NOTICE("Z_MEMORY", "%s: Random failure for %s (%d%%)\n",
                                   "failmem_decide", tag, f.percent);
            else
                ZELK_DPRINT_NOTICE("Z_MEMORY", "%s: No random failure for %s (%d%%)\n",
                                   "failmem_decide", tag, f.percent);
        } else if (f.mode == kFailOncePerSite) {
            fail = site_says_fail(f, tag, file, line);
            if (fail)
                ZELK_DPRINT_NOTICE("Z_MEMORY", "%s: Caller %s(%s:%d) seen first time - fail\n",
                                   "failmem_decide", tag, file, line);
            else
                ZELK_DPRINT_NOTICE("Z_MEMORY", "%s: Caller %s(%s:%d) already seen - OK\n",
                                   "failmem_decide", tag, file, line);
        }
    }
    if (fail)
        f.failures.fetch_add(1, std::memory_order_relaxed);
    return fail;
}

// Printing "%s" of NULL is undefined, and a NULL tag would look like a free call-site entry.
const char *name_or_null(const char *s) {
    return s ? s : "(null)";
}

// ---- counters ----

// The largest request, a test seam: written only when a new largest comes, so its cache line
// stays shared.
std::atomic<size_t> g_largest_request{0};

void note_request(size_t size) {
    size_t seen = g_largest_request.load(std::memory_order_relaxed);
    while (size > seen &&
           !g_largest_request.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

// Every allocation on every thread moves both counters: each thread adds to the shard of
// its stack's region, on a cache line of its own, and a read sums the shards (exact once
// the allocations it should see are done).
struct alignas(64) counter_shard {
    std::atomic<int64_t> zt{0};
    std::atomic<int64_t> pm{0};
};
constexpr unsigned kShards = 16;
counter_shard g_shards[kShards];

counter_shard &my_shard() {
    // Thread stacks lie megabytes apart: the region of a local tells threads apart cheaply.
    int local = 0;
    return g_shards[(reinterpret_cast<uintptr_t>(&local) >> 21) % kShards];
}

void zt_count(int64_t delta) {
    my_shard().zt.fetch_add(delta, std::memory_order_relaxed);
}

void pm_count(int64_t delta) {
    my_shard().pm.fetch_add(delta, std::memory_order_relaxed);
}

int64_t sum_of(std::atomic<int64_t> counter_shard::*field) {
    int64_t total = 0;
    for (counter_shard &s : g_shards)
        total += (s.*field).load(std::memory_order_relaxed);
    return total;
}

} // namespace

void zelk_us_adaptor_failmem_set(int type, int value) {
    Failmem &f = failmem();
    std::lock_guard guard(f.lock);
    if (type == 1) {
        zelk_us_adaptor_kdprintf("%s: Randomly fail %d%% of allocations\n", kFailmemSetName, value);
        f.percent = value;
        f.mode = kFailRandom;
    } else if (type == 2 || type == 3) {
        f.threshold = type == 2 ? 0 : value;
        zelk_us_adaptor_kdprintf("%s: Will fail each allocation once after %d\n", kFailmemSetName,
                                 f.threshold);
        for (CallSite &e : f.sites)
            e = {};
        f.mode = kFailOncePerSite;
    } else {
        f.mode = kFailOff;
    }
    f.failures.store(0, std::memory_order_relaxed);
    g_fail_mode.store(f.mode, std::memory_order_relaxed);
}

int zelk_us_adaptor_num_failures(void) {
    return failmem().failures.load(std::memory_order_relaxed);
}

void *zt_kmalloc_ex_(size_t size, const char *tag, int flags, const char *file, int line) {
    tag = name_or_null(tag);
    file = name_or_null(file);
    note_request(size);
    void *p = failmem_decide(tag, file, line) ? nullptr : malloc(size);
    if (p == nullptr) {
        ZELK_DPRINT_NOTICE("Z_MEMORY", "%s: Failed to allocate %d bytes for %s\n", "zt_kmalloc_ex",
                           static_cast<int>(size), tag);
        return nullptr;
    }
    zt_count(static_cast<int64_t>(size));
    return p;
}

void *zt_krealloc_ex_(void *block, size_t old_size, size_t new_size, const char *tag, int flags,
                      const char *file, int line) {
    tag = name_or_null(tag);
    file = name_or_null(file);
    note_request(new_size);
    // realloc to 0 bytes would free the block and answer NULL, which callers read as a
    // failure that left the block alone.
    void *p = failmem_decide(tag, file, line) ? nullptr : realloc(block, new_size ? new_size : 1);
    if (p == nullptr) {
        ZELK_DPRINT_NOTICE("Z_MEMORY", "%s: Failed to reallocate %d bytes for %s\n",
                           "zt_krealloc_ex", static_cast<int>(new_size), tag);
        return nullptr;
    }
    zt_count(static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
    return p;
}

void zt_kfree_(void *block, size_t size, const char *tag, const char *file, int line) {
    if (block == nullptr)
        return;
    zt_count(-static_cast<int64_t>(size));
    free(block);
}

size_t zt_kmem_max_efficient_size(void) {
    return 0x400000;
}

int64_t zt_tally_bytes(void) {
    return sum_of(&counter_shard::zt);
}

size_t zt_test_largest_request(void) {
    return g_largest_request.load(std::memory_order_relaxed);
}

void zt_test_reset_largest_request(void) {
    g_largest_request.store(0, std::memory_order_relaxed);
}

void *zelk_pmglob_memory_kmalloc_ex_(size_t size, const char *tag, int flags, const char *file,
                                     int line) {
    void *p = zt_kmalloc_ex_(size, tag, flags, file, line);
    if (p)
        pm_count(static_cast<int64_t>(size));
    return p;
}

void *zelk_pmglob_memory_krealloc_ex_(void *block, size_t old_size, size_t new_size,
                                      const char *tag, int flags, const char *file, int line) {
    void *p = zt_krealloc_ex_(block, old_size, new_size, tag, flags, file, line);
    if (p)
        pm_count(static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
    return p;
}

void zelk_pmglob_memory_kfree_ex_(void *block, size_t size, const char *tag, const char *file,
                                  int line) {
    if (block == nullptr)
        return;
    pm_count(-static_cast<int64_t>(size));
    zt_kfree_(block, size, tag, file, line);
}

int zelk_pmglob_memory_get_alloc_total(void) {
    return static_cast<int32_t>(sum_of(&counter_shard::pm));
}

int zelk_pmglob_memory_check_leaks(void *context, int flag) {
    int total = zelk_pmglob_memory_get_alloc_total();
    if (total != 0) {
        zelk_us_adaptor_kdprintf("PM: %d bytes leaked.\n", total);
        check_leaks_(context, flag);
    } else {
        zelk_us_adaptor_kdprintf("PM: NO memory Leaks.\n");
    }
    return total;
}

// ---- time and random bytes ----

int zt_abstime(void) {
    int t[2];
    GetTime(t);
    return t[0];
}

void zelk_time_get_hrtime(int out[2]) {
    if (out)
        GetTime(out);
}

int zelk_krand_gen(void *buffer, int length) {
    return ztrand_gen(buffer, length);
}
