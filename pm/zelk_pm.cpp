// Matcher handles: creation, reference counting and destruction, the callbacks of each
// instance, the process-wide PM list and its sharing between loaded copies, and the
// matcher core's start-up and shut-down.
#include <cstring>
#include <new>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_shmem.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_fbuf_pool.h"
#include "pm/zelk_pm_handle.h"
#include "ruledb/zelk_pm_set.h"
#include "zelk_rem.h"

namespace {

// UTF-8 rewriting ends as every user of the REM parser does.
void utf8_fini(void) {
    zelk_rem_parser_fini();
}

// This copy's own list storage; the pointers below may be redirected to another copy's.
vqlock g_own_lock;
// 1 while g_own_lock exists; list_lock_init and zelk_pm_list_lock_destroy are what change it.
int g_own_lock_init;
zelk_pm_h *g_own_head;

// Names this copy's own storage and keeps doing so after zelk_pm_set_global_data has redirected
// the active pointers. The last field is filled in by zelk_pm_get_global_data.
zelk_pm_global_data g_global_data = {&g_own_lock, &g_own_lock_init, &g_own_head, nullptr};

const char *const kListAssert = "%s: zelk pm list lock assertion failed!\n";

// Handle checks of the setters: NULL or a wrong magic fails the call.
bool check_handle(const char *func, const zelk_pm_h *pm) {
    if (!pm) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", ZELK_ILLEGAL_ARGS, func);
        return false;
    }
    if (pm->magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_ASSERT_MSG("%s: Corrupted pm_handler, magic is '0x%x'\n", func, pm->magic);
        return false;
    }
    return true;
}

// Tests that the active lock has been created, not that the caller holds it. Holding it remains
// the caller's duty.
void check_list_lock(const char *func) {
    if (*zelk_pm_list_lock_init != 1)
        ZELK_ASSERT_MSG(kListAssert, func);
}

// Walks the links rather than the handles, so the head needs no special case. A handle that is not
// listed is left alone. The caller holds the list lock.
void unlink_from_list(zelk_pm_h *pm) {
    for (zelk_pm_h **link = zelk_pm_list_head; *link; link = &(*link)->next) {
        if (*link == pm) {
            *link = pm->next;
            // Cleared so that the removed handle does not keep pointing into a list it has left.
            pm->next = nullptr;
            return;
        }
    }
}

} // namespace

// List operations go through these three pointers, which together name one list. After
// zelk_pm_set_global_data they refer to another copy's storage, so code here must not use the
// g_own_ variables for list access.
vqlock *zelk_pm_list_lock = &g_own_lock;
int *zelk_pm_list_lock_init = &g_own_lock_init;
zelk_pm_h **zelk_pm_list_head = &g_own_head;
int zelk_pm_test_mode = 0;

// Answers whether the lock was taken, and the caller passes that answer on to
// zelk_pm_list_release, so that a lock not taken is not unlocked. A format given as assert_fmt
// must take exactly one string, the function name.
bool zelk_pm_list_take(const char *func, const char *assert_fmt) {
    if (*zelk_pm_list_lock_init != 1 || !zelk_pm_list_lock->mutex) {
        ZELK_ASSERT_MSG(assert_fmt ? assert_fmt : "%s:\tPM lock is not initialized\n", func);
        return false;
    }
    MtMutexLock(reinterpret_cast<uintptr_t>(zelk_pm_list_lock->mutex));
    return true;
}

void zelk_pm_list_release(bool taken) {
    if (taken)
        MtMutexUnLock(reinterpret_cast<uintptr_t>(zelk_pm_list_lock->mutex));
}

// ---- the list ----

void zelk_pm_insert_to_pm_list(zelk_pm_h *pm) {
    // The caller holds the list lock; this function does not take it. The reference count is not
    // changed either, so being listed does not keep a matcher alive.
    check_list_lock(__func__);
    if (!pm)
        return;
    zelk_pm_h *head = *zelk_pm_list_head;
    // The newest handle stands first and its id is one above the former head's: behind a head with
    // id 4 the new one gets 5. In an empty list the handle keeps the id it came with.
    if (head) {
        pm->next = head;
        pm->pm_id = head->pm_id + 1;
    }
    *zelk_pm_list_head = pm;
}

// Only unlinks, under the caller's lock; references and memory are untouched.
void zelk_pm_remove_from_pm_list(zelk_pm_h *pm) {
    check_list_lock(__func__);
    unlink_from_list(pm);
}

// Expects the caller to hold the list lock and adds no reference. To keep the matcher beyond the
// locked section, the caller must secure it before unlocking.
zelk_pm_h *zelk_pm_lookup_in_list(const zelk_pmglob_uuid *uuid) {
    check_list_lock(__func__);
    for (zelk_pm_h *pm = *zelk_pm_list_head; pm; pm = pm->next)
        if (zelk_pmglob_uuid_cmp(&pm->uuid, uuid) == 0)
            return pm;
    return nullptr;
}

namespace {
// Does no locking itself, so that both callers below can search and use the result within one
// locked section.
zelk_pm_h *find_pm_id(uint32_t pm_id) {
    for (zelk_pm_h *pm = *zelk_pm_list_head; pm; pm = pm->next)
        if (pm->pm_id == pm_id)
            return pm;
    return nullptr;
}
} // namespace

// The lock covers the search alone and no reference is added, so the returned handle must be kept
// alive by other means. Where just the name is wanted, zelk_pm_copy_name_of_pm_id copies it under
// the lock.
zelk_pm_h *zelk_pm_lookup_pm_id_in_list(uint32_t pm_id) {
    bool taken = zelk_pm_list_take(__func__);
    zelk_pm_h *found = find_pm_id(pm_id);
    zelk_pm_list_release(taken);
    return found;
}

bool zelk_pm_copy_name_of_pm_id(uint32_t pm_id, char *out, size_t size) {
    bool taken = zelk_pm_list_take(__func__);
    const zelk_pm_h *pm = find_pm_id(pm_id);
    if (pm && size > 0) {
        std::strncpy(out, pm->name, size - 1);
        // strncpy writes no terminator when the name fills the space; with size 8, up to 7
        // characters are kept and the eighth byte is the NUL.
        out[size - 1] = '\0';
    }
    zelk_pm_list_release(taken);
    // After the release pm is merely compared with NULL, not followed. False leaves out unwritten.
    return pm && size > 0;
}

void zelk_pm_list_lock_destroy(void) {
    // Only this copy's own lock: an adopted lock belongs to the copy that made it.
    if (g_own_lock_init != 1) {
        ZELK_ASSERT_MSG("%s: Called when lock is not initialized or global instance is not the "
                        "last to be finalized\n",
                        __func__);
        return;
    }
    vqlock_lock_term(&g_own_lock);
    // Back to 0, so that a later list_lock_init creates the lock anew and a second destroy is
    // reported.
    g_own_lock_init = 0;
}

// ---- handles ----

int zelk_pm_array_init(zelk_pm_h *pm, uint32_t count) {
    if (!pm)
        return -1;
    // An empty matcher is valid: no array is allocated and destroy_elements then has nothing to
    // walk.
    if (count == 0) {
        ZELK_DPRINT_INFO("Z_PM", "%s: 0 patterns in array\n", __func__);
        pm->count = 0;
        pm->elements = nullptr;
        return 0;
    }
    void *mem = zelk_pmglob_memory_kmalloc_ex_(sizeof(zelk_ex_tier2) * count, __func__, 1, __FILE__,
                                               __LINE__);
    if (!mem) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: Cannot allocate pm_array\n", __func__);
        return -1;
    }
    auto *elements = static_cast<zelk_ex_tier2 *>(mem);
    for (uint32_t i = 0; i < count; ++i) {
        // The allocation is raw memory, so each element is constructed in place; destroy_elements
        // runs the matching destructors.
        zelk_ex_tier2 *e = new (&elements[i]) zelk_ex_tier2{};
        e->type = 4;
        // No engine and no handle: an element that is never compiled is thereby skipped when
        // engine handles are destroyed.
        e->tier2 = {ZELK_TIER2_NONE, nullptr};
    }
    // Stored after the whole array is built, so a failed allocation leaves the matcher's fields as
    // they were.
    pm->elements = elements;
    pm->count = count;
    return 0;
}

// Returns a handle with one reference, owned by the caller and not yet on the PM list. NULL means
// that an allocation failed and nothing is held.
zelk_pm_h *zelk_pm_create_handle(uint32_t count, zelk_pm_match_cb match_cb, uint32_t compile_flags,
                                 const char *name) {
    void *mem = PM_KMALLOC(sizeof(zelk_pm_h), __func__);
    if (!mem) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM",
                        "%s: zelk_pmglob_memory_kmalloc returned NULL (allocating pm_handle)\n",
                        __func__);
        return nullptr;
    }
    zelk_pm_h *pm = new (mem) zelk_pm_h{};
    zelk_pmglob_uuid_build(&pm->uuid);
    // The count and the magic must be set before any step that can fail, because the error path
    // below goes through zelk_pm_destroy, which refuses a handle without the live magic.
    pm->refcount = 1;
    pm->magic = ZELK_PM_MAGIC_ALIVE;
    // Sets the callback of the current instance alone; zelk_pm_set_match_cb can fill in several
    // instances at once.
    pm->cbs[zelk_apps_current_instance].match_cb = match_cb;
    pm->compile_flags = compile_flags;
    for (zelk_tier1_s &part : pm->parts)
        part = {ZELK_TIER1_NONE, nullptr};
    const char *n = name ? name : "";
    std::strncpy(pm->name, n, ZELK_PM_NAME_SIZE - 1);
    // Longer names are cut to ZELK_PM_NAME_SIZE - 1 characters, and strncpy would leave those
    // without a terminator.
    pm->name[ZELK_PM_NAME_SIZE - 1] = '\0';
    ZELK_DPRINT_INFO("Z_PM", "%s: creating PM handle for %s\n", __func__, pm->name);
    if (zelk_pm_array_init(pm, count) != 0) {
        zelk_pm_destroy(pm);
        return nullptr;
    }
    return pm;
}

// Frees the entry arrays but not the record, which is embedded in the matcher. Clearing each
// pointer makes a repeated call harmless; the counts are left as they are.
void zelk_pm_destroy_exported_patterns(zelk_pm_exported_patterns *exported) {
    if (!exported)
        return;
    for (zelk_pm_exported_part &part : exported->part) {
        if (part.entries)
            PM_KFREE(part.entries, part.bytes, __func__);
        part.entries = nullptr;
    }
}

namespace {

void destroy_elements(zelk_pm_h *pm) {
    for (uint32_t i = 0; i < pm->count; ++i) {
        zelk_ex_tier2 *e = &pm->elements[i];
        if (e->tier2.handle) {
            // The engine's handle goes back through its own row, with the shared-memory context,
            // since the engine knows where its memory came from.
            zelk_tier2_row(&e->tier2)->destroy(e->tier2.handle, pm->shmem);
            e->tier2 = {ZELK_TIER2_NONE, nullptr};
        }
        // The strings must return to the allocator they came from: shared memory when the matcher
        // has such a context, the matcher allocator with their recorded lengths otherwise. The
        // element array itself goes to the matcher allocator in both cases.
        if (pm->shmem) {
            if (e->re)
                zelk_shmem_free(pm->shmem, e->re, "zelk_pm_destroy_tier2");
            if (e->lss)
                zelk_shmem_free(pm->shmem, e->lss, "zelk_pm_destroy_tier2");
        } else {
            if (e->re)
                PM_KFREE(e->re, e->re_len, "zelk_pm_destroy_tier2");
            if (e->lss)
                PM_KFREE(e->lss, e->lss_len, "zelk_pm_destroy_tier2");
        }
        e->re = e->lss = nullptr;
        e->~zelk_ex_tier2();
    }
    // The size is computed from count, so count may be reset only after this call.
    if (pm->elements)
        PM_KFREE(pm->elements, sizeof(zelk_ex_tier2) * pm->count, "zelk_pm_destroy");
    pm->elements = nullptr;
    pm->count = 0;
}

} // namespace

// Drops one reference and tears the matcher down when it was the last. Each holder calls this once
// and must not use the handle afterwards.
void zelk_pm_destroy(zelk_pm_h *pm) {
    if (!pm) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: NULL zelk_pm_h\n", __func__);
        return;
    }
    if (pm->magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_ASSERT_MSG("%s: Corrupted pm_handler, magic is '0x%x'\n", __func__, pm->magic);
        return;
    }
    bool taken = zelk_pm_list_take(__func__, kListAssert);
    if (pm->refcount <= 0)
        ZELK_ASSERT_MSG("%s: Destroying an already destroyed PM (%p), refcount (%d) <= 0\n",
                        __func__, static_cast<void *>(pm), pm->refcount);
    // Compares the count before the decrement: 2 becomes 1 and the matcher stays, 1 becomes 0 and
    // the teardown follows. A count already at 0 also leaves here, so nothing is freed twice.
    if (pm->refcount-- != 1) {
        ZELK_DPRINT_INFO("Z_PM", "%s: There are %d more holders of PM handle %p, not destroying\n",
                         __func__, pm->refcount, static_cast<void *>(pm));
        zelk_pm_list_release(taken);
        return;
    }
    // Unlisted in the same locked section that saw the last reference go, so that no look-up
    // by uuid can hand out a matcher that is being torn down.
    unlink_from_list(pm);
    // The teardown runs outside the lock; the handle can no longer be found through the list, and
    // engine destructors need not hold up other matchers.
    zelk_pm_list_release(taken);
    ZELK_DPRINT_INFO("Z_PM", "%s: No more holders of PM handle %p, destroying it\n", __func__,
                     static_cast<void *>(pm));

    for (zelk_tier1_s &part : pm->parts) {
        if (const zelk_tier1_ops *row = zelk_tier1_row(&part); row && part.handle)
            row->destroy(part.handle);
        part = {ZELK_TIER1_NONE, nullptr};
    }
    if (pm->no_lss_ids)
        PM_KFREE(pm->no_lss_ids, sizeof(uint32_t) * pm->no_lss_count, "zelk_pm_no_lss_add");
    pm->no_lss_ids = nullptr;
    pm->no_lss_count = 0;
    destroy_elements(pm);
    // From here on the setters and zelk_pm_destroy refuse the handle, including while the set is
    // being destroyed. The engine handles are gone by this point.
    pm->magic = ZELK_PM_MAGIC_DEAD;
    if (pm->pm_set)
        zelk_pm_set_destroy(pm->pm_set);
    pm->pm_set = nullptr;
    zelk_pm_destroy_exported_patterns(&pm->exported);
    // Ends the object made with placement new in zelk_pm_create_handle, before its raw memory is
    // released.
    pm->~zelk_pm_h();
    PM_KFREE(pm, sizeof(zelk_pm_h), __func__);
}

void zelk_pm_copy_stats(const zelk_pm_h *pm, uint32_t out[ZELK_PM_STATS_WORDS]) {
    if (!pm || !out)
        return;
    // Each counter is read atomically by itself, so a copy taken during executions may mix values
    // from slightly different moments.
    for (int i = 0; i < ZELK_PM_STATS_WORDS; ++i)
        out[i] = pm->stats[i].load(std::memory_order_relaxed);
}

// ---- callbacks ----

int zelk_pm_set_cbs(zelk_pm_h *pm, const zelk_pm_cbs *cbs) {
    if (!check_handle(__func__, pm) || !cbs)
        return -1;
    // Replaces the whole record of the current instance, including the match callback given at
    // creation. A later zelk_pm_set_extended_match_cb changes its one field and keeps the rest.
    pm->cbs[zelk_apps_current_instance] = *cbs;
    return 0;
}

int zelk_pm_set_extended_match_cb(zelk_pm_h *pm, zelk_pm_extended_match_cb cb) {
    if (!check_handle(__func__, pm))
        return -1;
    pm->cbs[zelk_apps_current_instance].extended_match_cb = cb;
    return 0;
}

// Entry i of the array goes to instance i, regardless of which instance is current. Instances from
// n upwards keep their callbacks, as do the other callbacks of those changed.
int zelk_pm_set_match_cb(zelk_pm_h *pm, const zelk_pm_match_cb *cbs, int n) {
    if (!pm || !cbs || n <= 0) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM",
                        "%s: invalid params: _pm %p, _match_cb %p, _match_cb_len %d\n", __func__,
                        static_cast<void *>(pm), reinterpret_cast<const void *>(cbs), n);
        return -1;
    }
    // Checked before the loop, which would otherwise write past the end of cbs.
    if (n > ZELK_PM_MAX_INSTANCES) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: _match_cb_len %d is bigger than max instances %d\n",
                        __func__, n, ZELK_PM_MAX_INSTANCES);
        return -1;
    }
    if (pm->magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_ASSERT_MSG("%s: Corrupted pm_handler, magic is '0x%x'\n", __func__, pm->magic);
        return -1;
    }
    for (int i = 0; i < n; ++i)
        pm->cbs[i].match_cb = cbs[i];
    return 0;
}

// ---- sharing, test mode, mappings, exported parts ----

zelk_pm_global_data *zelk_pm_get_global_data(void) {
    // Fetched anew on each call. The record returned is static, so the caller must not free it.
    g_global_data.pm_set_global_data = zelk_pm_set_get_global_data();
    return &g_global_data;
}

int zelk_pm_set_global_data(const zelk_pm_global_data *data) {
    // The set list's record is checked first, so that a refused call changes neither list.
    const auto *sets =
        data ? static_cast<const zelk_pm_set_globals *>(data->pm_set_global_data) : nullptr;
    if (!data || !data->lock || !data->lock_init || !data->list || !sets || !sets->lock ||
        !sets->lock_init || !sets->list) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    // The record is not kept, but the lock, flag and list head it names are used from now on and
    // must outlive this copy's use of them. No handles are moved: those already on the former list
    // stay there.
    zelk_pm_list_lock = data->lock;
    zelk_pm_list_lock_init = data->lock_init;
    zelk_pm_list_head = data->list;
    ZELK_DPRINT_NOTICE("Z_PM", "zelk_pm_set_global_data: got lock(%p), lock_init(%p), list(%p)\n",
                       static_cast<void *>(data->lock), static_cast<void *>(data->lock_init),
                       static_cast<void *>(data->list));
    // The PM list is already switched here, so the set list's own answer decides the result.
    return zelk_pm_set_set_global_data(sets);
}

int zelk_pm_set_test_mode(int value) {
    zelk_pm_test_mode = value;
    return value;
}

zelk_pm_mappings *zelk_pm_init_pm_mappings(zelk_pm_mappings *mappings) {
    if (mappings)
        *mappings = {nullptr, 0, nullptr};
    return mappings;
}

int zelk_pm_is_active_part(const zelk_pm_exported_part *part) {
    if (!part) {
        ZELK_DPRINT_ERR("Z_ERROR | Z_PM | Z2_ACCEL_PM", "%s: Invalid exported patterns argument\n",
                        __func__);
        return 0;
    }
    // Both conditions matter: zelk_pm_destroy_exported_patterns clears entries and leaves count,
    // so a released part may still have a non-zero count.
    return (part->count != 0 && part->entries) ? 1 : 0;
}

// ---- start-up and shut-down ----

namespace {

// Between a successful zelk_pm_init and its zelk_pm_fini: a shut-down without a start-up has
// nothing to release.
bool g_pm_running = false;
bool g_fail_list_lock = false; // test seam

int list_lock_init(void) {
    // A lock left from before is kept, not created a second time over its mutex.
    if (g_own_lock_init == 1)
        return 0;
    // Creation can fail (no mutex): the flag stays 0 and start-up unwinds.
    if (g_fail_list_lock || vqlock_lock_init(&g_own_lock, "zelk_pm_list_lock", 0) != 0)
        return -1;
    g_own_lock_init = 1;
    return 0;
}

// One unit of start-up with its counterpart. An init that answers non-zero must have cleaned up
// after itself, since its own fini is not run.
struct PmStep {
    int (*init)(void);
    void (*fini)(void);
    bool in_accel; // runs in the acceleration environment too
};

// Start-up order, and in reverse the order in which a failed start-up is undone. zelk_pm_fini does
// not use this table but spells out an order of its own, so a step added here must be added there
// too.
const PmStep kPmSteps[] = {
    {zelk_pm_special_chars_init, zelk_pm_special_chars_fini, false},
    {zelk_pm_tier1_init, zelk_pm_tier1_fini, true},
    {zelk_pm_lss_finder_init, zelk_pm_lss_finder_fini, false},
    {zelk_pm_utf8_init, utf8_fini, false},
    {zelk_pm_tier2_init, zelk_pm_tier2_fini, false},
    {list_lock_init, zelk_pm_list_lock_destroy, true},
    {zelk_pmglob_matches_pool_init, zelk_pmglob_matches_pool_fini, false},
    {zelk_pm_fbuf_pool_init, zelk_pm_fbuf_pool_fini, false},
    {zelk_pm_set_init, zelk_pm_set_fini, true},
};
constexpr int kPmStepCount = sizeof(kPmSteps) / sizeof(kPmSteps[0]);

// In the acceleration environment this leaves three steps: the first tier, the list lock and the
// PM sets.
bool step_runs(const PmStep &s) {
    return s.in_accel || zelk_apps_env_kind != ZELK_ENV_ACCEL;
}

} // namespace

void zelk_pm_test_fail_list_lock(int fail) {
    g_fail_list_lock = fail != 0;
}

// Calls are not counted: a second one does nothing, and a single zelk_pm_fini undoes them all.
int zelk_pm_init(void) {
    if (g_pm_running)
        return 0;
    for (int i = 0; i < kPmStepCount; ++i) {
        if (!step_runs(kPmSteps[i]))
            continue;
        if (kPmSteps[i].init() != 0) {
            // Undoing begins with the step before the one that failed. If list_lock_init fails at
            // index 5, steps 4 down to 0 are finalised; in the acceleration environment that is
            // step 1 alone.
            while (--i >= 0)
                if (step_runs(kPmSteps[i]))
                    kPmSteps[i].fini();
            return -1;
        }
    }
    g_pm_running = true;
    return 0;
}

void zelk_pm_fini(void) {
    // Shut-down runs whatever start-up reached: a core that is not running has nothing to
    // release, but its list lock's fini still reports the lock it cannot find.
    if (!g_pm_running) {
        zelk_pm_list_lock_destroy();
        return;
    }
    // Cleared first, so that a repeated shut-down takes the short path above and a later
    // zelk_pm_init starts afresh.
    g_pm_running = false;
    // The same condition as in step_runs. The environment kind must not change between start-up
    // and shut-down, or the steps released would differ from those set up.
    const bool full = zelk_apps_env_kind != ZELK_ENV_ACCEL;
    if (full) {
        zelk_pm_fbuf_pool_fini();
        zelk_pmglob_matches_pool_fini();
    }
    // Destroys this copy's own lock even when another copy's list is in use. No list operation
    // that needs this lock may run after this point.
    zelk_pm_list_lock_destroy();
    if (full) {
        zelk_pm_tier2_fini();
        utf8_fini();
        zelk_pm_lss_finder_fini();
    }
    zelk_pm_tier1_fini();
    if (full)
        zelk_pm_special_chars_fini();
    zelk_pm_set_fini();
    // Matchers still listed are reported, by the name of the newest, but not destroyed; they
    // belong to whoever holds their references.
    if (zelk_pm_h *newest = *zelk_pm_list_head)
        ZELK_DPRINT_WRN("Z_ERROR Z_PM", "%s: Called while PMs exists (pm name: %s)\n", __func__,
                        newest->name);
}
