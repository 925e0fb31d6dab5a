// The matcher handle, its per-pattern records and the process-wide PM list.
#pragma once

#include <atomic>
#include <cstdint>

#include "pm/zelk_pm_engines.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zt_kmem.h"

enum : uint32_t {
    ZELK_PM_MAGIC_ALIVE = 0x706d696e,
    ZELK_PM_MAGIC_DEAD = 0x706d6665,
};
enum { ZELK_PM_NAME_SIZE = 32, ZELK_PM_STATS_WORDS = 7 };

// Statistics words of a matcher, in order.
enum {
    ZELK_PM_STAT_PATTERNS = 0,   // entries of the compiled list
    ZELK_PM_STAT_MEMORY = 1,     // matcher-allocator bytes the compile consumed
    ZELK_PM_STAT_COMPILED = 2,   // second tiers compiled (not copied from an old matcher)
    ZELK_PM_STAT_COMPILE_US = 3, // compile time
    ZELK_PM_STAT_SERIALIZE_US = 4,
    ZELK_PM_STAT_DESERIALIZE_US = 5,
    ZELK_PM_STAT_UPDATE_US = 6,
};

// The hrtime clock in microseconds, and the microseconds since t0 (0 when it went back).
inline int64_t zelk_pm_now_us() {
    int t[2];
    zelk_time_get_hrtime(t);
    return static_cast<int64_t>(t[0]) * 1000000 + t[1];
}
inline uint32_t zelk_pm_us_since(int64_t t0) {
    const int64_t d = zelk_pm_now_us() - t0;
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// The hit counters are plain increments, shared by concurrent executions: a relaxed load and
// store, so that a hit-dense scan on many threads pays no locked add per record.
inline void zelk_pm_count_hit(std::atomic<uint32_t> &counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// One record per internal pattern id. The hit counters are written by concurrent
// executions, hence relaxed atomics.
struct zelk_ex_tier2 {
    uint8_t *lss; // copy of the LSS bytes (matcher allocator, lss_len bytes)
    uint16_t lss_len;
    uint16_t ctx_flags; // hits count only in executions sharing a bit (0: all)
    std::atomic<uint32_t> tier1_hits;
    std::atomic<uint32_t> reported;
    uint32_t re_len; // length of the text the second tier was compiled from
    uint8_t *re;     // copy of that text (re_len bytes), NULL without a second tier
    uint32_t type;   // pattern type; 4 while unset
    uint32_t user_id;
    uint32_t fixed_len; // 0 when matches vary in length
    uint32_t flags;     // ZELK_PM_PATT_*
    zelk_tier2_s tier2; // {4, NULL} without a second tier
    // Beyond the record's specified fields: the length of the pattern's single first-tier
    // string, the start hint of hits fed from a first-tier result (0 for several strings,
    // whose start cannot be known). Not part of the image; its reader restores it.
    uint16_t tier1_len;
    // A plain string whose second tier is there only for the bytes that the first tier
    // folds (case, digits): the core confirms each hit against the literal of `re` instead
    // of running the engine. Not part of the image: a record of type 0 with a fixed length
    // whose second-tier text reads as one literal is such a string.
    bool literal_tier2;
};

struct zelk_pm_h {
    zelk_pmglob_uuid uuid;
    int refcount; // guarded by the list lock
    uint32_t magic;
    zelk_pm_cbs cbs[ZELK_PM_MAX_INSTANCES]; // only the current instance's is read
    uint32_t compile_flags;
    zelk_tier1_s parts[ZELK_PM_MAX_PARTS];
    uint32_t tier1_type;
    uint32_t count;
    zelk_ex_tier2 *elements;
    // Written by a load or a serialisation while other threads may read them: relaxed
    // atomics. The callback slots are read through std::atomic_ref for the same reason.
    std::atomic<uint32_t> stats[ZELK_PM_STATS_WORDS];
    uint32_t pm_id;
    void *shmem; // shared-memory context of a matcher read into shared memory
    zelk_pm_h *next;
    char name[ZELK_PM_NAME_SIZE];
    zelk_pm_set *pm_set;
    zelk_pmglob_uuid set_uuid;
    uint32_t no_lss_count;
    uint32_t *no_lss_ids;
    zelk_pm_exported_patterns exported;
};

// The PM list as this copy of the library reaches it: its own storage, or another copy's
// after zelk_pm_set_global_data.
extern vqlock *zelk_pm_list_lock;
extern int *zelk_pm_list_lock_init;
extern zelk_pm_h **zelk_pm_list_head;

// Take and release the list lock. Whoever finds the lock-initialised flag at 0 prints the
// assertion (assert_fmt, one %s for func; NULL: "PM lock is not initialized") and goes on
// unlocked; the release then does nothing either.
bool zelk_pm_list_take(const char *func, const char *assert_fmt = nullptr);
void zelk_pm_list_release(bool taken);

// Copies the name of the listed matcher with this PM id into out (size bytes, cut and
// NUL-terminated) under the list lock; false when no listed matcher has the id.
bool zelk_pm_copy_name_of_pm_id(uint32_t pm_id, char *out, size_t size);

// Destroys this copy's own list lock (never an adopted one).
void zelk_pm_list_lock_destroy(void);

// Copies the seven statistics words into out.
void zelk_pm_copy_stats(const zelk_pm_h *pm, uint32_t out[ZELK_PM_STATS_WORDS]);

// The test-mode word (zelk_pm_set_test_mode).
extern int zelk_pm_test_mode;

// ---- seams for tests (hidden) ----
// Makes the creation of the PM list lock fail (start-up then unwinds).
void zelk_pm_test_fail_list_lock(int fail);
