// PM sets: reference-counted containers of the states and inspection databases, the process-
// wide list of sets copied in from caller memory (shared by uuid), the flat form, and the
// forwarders the keywords, the matcher core and the compile cache use.
#include "ruledb/zelk_pm_set.h"

#include <cstring>
#include <new>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_os.h"

namespace {

const char *const kTopic = "Z_PM";
// Shared by the functions that expect the list lock to be held already; the %s takes the name of
// the function that noticed the problem.
const char *const kLockedAssert = "%s: zelk pm set data list lock assertion failed!\n";

#define SET_ERR(...) ZELK_DPRINT_ERR(kTopic, __VA_ARGS__)
#define SET_INFO(...) ZELK_DPRINT_INFO(kTopic, __VA_ARGS__)

// This copy's own list storage, handed to other copies; g_list is what this copy uses, which
// another copy's storage may replace.
vqlock g_own_lock;
// Set to 1 once the lock exists, and compared with exactly 1 wherever it is read. It travels with
// the lock and the list head in one record, so a copy that adopts the list also learns whether its
// lock is ready.
int g_own_lock_init;
zelk_pm_set *g_own_head;
zelk_pm_set_globals g_own = {&g_own_lock, &g_own_lock_init, &g_own_head};
// Starts as a copy of g_own, so a process with one loaded copy works on its own storage with
// nothing more than zelk_pm_set_init. The list is reached through these pointers rather than
// through g_own_head, or an adopted list would be bypassed.
zelk_pm_set_globals g_list = g_own;

// Counts records from new_record to free_record, listed or not. It is atomic because records are
// made and freed outside the list lock.
std::atomic<int> g_sets_alive{0};

// Without zelk_pm_set_init the operations report it and go on unlocked, as the matcher core
// does for its own list.
bool take_lock(const char *func) {
    // The flag and the mutex pointer are both tested before the lock is used. The answer must be
    // handed to release_lock, so that a call that went on unlocked does not unlock a mutex it
    // never took.
    if (*g_list.lock_init != 1 || !g_list.lock->mutex) {
        ZELK_ASSERT_MSG("%s:\tPM set data lock is not initialized\n", func);
        return false;
    }
    MtMutexLock(reinterpret_cast<uintptr_t>(g_list.lock->mutex));
    return true;
}

void release_lock(bool taken) {
    if (taken)
        MtMutexUnLock(reinterpret_cast<uintptr_t>(g_list.lock->mutex));
}

// Tests the flag only, which shows that the lock was set up, not that this thread holds it.
// Holding it remains the duty of the caller.
void check_locked(const char *func) {
    if (*g_list.lock_init != 1)
        ZELK_ASSERT_MSG(kLockedAssert, func);
}

// Walks the links rather than the records, so the head needs no case of its own: for a first
// element, link is the list head itself. A set that was never listed, as from zelk_pm_set_new or
// the flat form, is simply not found and nothing changes. The caller holds the list lock.
void unlink(zelk_pm_set *set) {
    for (zelk_pm_set **link = g_list.list; *link; link = &(*link)->next) {
        if (*link == set) {
            *link = set->next;
            set->next = nullptr;
            return;
        }
    }
}

// The record starts with one reference, which belongs to the caller, and is in no list. Zeroing it
// first matters for the error paths: free_record can then be called at any stage of building,
// since a database that was not made yet is still NULL.
zelk_pm_set *new_record(const char *func) {
    auto *set = static_cast<zelk_pm_set *>(PM_KMALLOC(sizeof(zelk_pm_set), func));
    if (!set) {
        SET_ERR("%s: zelk_pmglob_memory_kmalloc() failed\n", func);
        return nullptr;
    }
    std::memset(static_cast<void *>(set), 0, sizeof(*set));
    // The atomic is constructed in place after the memset, because the memory comes from a C
    // allocator and no constructor has run on it.
    new (&set->ref_count) std::atomic<int32_t>(1);
    ++g_sets_alive;
    return set;
}

// Frees an unreferenced, unlisted set with whatever databases it has; prev is not touched.
void free_record(zelk_pm_set *set) {
    if (set->states_data)
        zelk_kw_states_data_destroy(set->states_data);
    if (set->inspect_data)
        zelk_kw_inspect_data_destroy(set->inspect_data);
    // The allocator is told the size again on free, so this must stay the size that new_record
    // asked for.
    PM_KFREE(set, sizeof(*set), "zelk_pm_set_new");
    --g_sets_alive;
}

void trace_uuid(const char *fmt, const char *func, const zelk_pm_set *set) {
    const uint32_t *w = set->uuid.words;
    SET_INFO(fmt, func, static_cast<const void *>(set), w[0], w[1], w[2], w[3]);
}

bool null_set(const zelk_pm_set *set, const char *func) {
    if (set)
        return false;
    SET_ERR("%s: _pm_set is NULL\n", func);
    return true;
}

} // namespace

// ---- life cycle and list ----

int zelk_pm_set_init(void) {
    // A second call, or a call after adopting a list whose lock is ready, changes nothing. When
    // the lock cannot be made the flag stays as it was, so a later call tries again.
    if (*g_list.lock_init == 1)
        return 0;
    if (vqlock_lock_init(g_list.lock, "zelk_pm_set_list_lock", 0) != 0)
        return -1;
    *g_list.lock_init = 1;
    return 0;
}

void zelk_pm_set_fini(void) {
    if (*g_list.list)
        ZELK_DPRINT_NOTICE("Z_WARNING | Z_PM", "%s: Called while PM_SETs exists.\n", __func__);
}

// Hands out the storage of this copy even after it has adopted another list, so the answer does
// not change over time. The pointers lead to static variables of this copy, which must stay loaded
// while others use them.
zelk_pm_set_globals *zelk_pm_set_get_global_data(void) {
    return &g_own;
}

int zelk_pm_set_set_global_data(const zelk_pm_set_globals *record) {
    if (!record || !record->lock || !record->lock_init || !record->list) {
        SET_ERR(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    // The three pointers are copied, so the record itself may go away, but what they point to must
    // outlive this copy's use of it. Sets are not moved: those on the former list are no longer
    // found by look-ups, so the switch belongs before the first set is listed, and no thread may
    // be inside the lock at that moment.
    g_list = *record;
    ZELK_DPRINT_NOTICE(kTopic,
                       "zelk_pm_set_set_global_data: got lock(%p), lock_init(%p), list(%p)\n",
                       static_cast<void *>(record->lock), static_cast<void *>(record->lock_init),
                       static_cast<void *>(record->list));
    return 0;
}

// ---- creation and references ----

int zelk_pm_set_new(zelk_pm_set **out, zelk_pm_set *prev) {
    const char *f = __func__;
    if (!out) {
        SET_ERR("%s: _pm_set is NULL\n", f);
        return -1;
    }
    *out = nullptr;
    zelk_pm_set *set = new_record(f);
    if (!set)
        return -1;
    if (!zelk_kw_states_data_new(&set->states_data, prev ? prev->states_data : nullptr, 1, 1)) {
        SET_ERR("%s: zelk_kw_states_data_new() failed\n", f);
        free_record(set);
        return -1;
    }
    if (!zelk_kw_inspect_data_new(&set->inspect_data, prev ? prev->inspect_data : nullptr)) {
        SET_ERR("%s: zelk_kw_inspect_data_new() failed\n", f);
        free_record(set);
        return -1;
    }
    zelk_pmglob_uuid_build(&set->uuid);
    // Done last, after the steps that can fail: on an error the caller still owns its reference to
    // prev, and free_record leaves prev alone. After success that reference is dropped by
    // zelk_pm_set_destroy, when the new set goes.
    set->prev = prev; // takes over the caller's reference
    trace_uuid("%s: create new pm_set %p, uid <%u, %u, %u, %u>\n", f, set);
    *out = set;
    return 0;
}

// The set found gets no reference here, so the pointer is good only while the lock is held. Take a
// reference before unlocking, as add_listed_ref does.
int zelk_pm_set_get_instance(const zelk_pmglob_uuid *uuid, zelk_pm_set **out) {
    check_locked(__func__);
    if (!uuid || !out)
        return -1;
    *out = nullptr;
    for (zelk_pm_set *set = *g_list.list; set; set = set->next) {
        if (zelk_pmglob_uuid_cmp(&set->uuid, uuid) == 0) {
            *out = set;
            return 0;
        }
    }
    return -1;
}

// Kept apart from the locking form so that a look-up and the count that follows it can share one
// locked section.
int zelk_pm_set_increase_refcount_locked(zelk_pm_set *set) {
    check_locked(__func__);
    if (null_set(set, __func__))
        return -1;
    const int32_t count = ++set->ref_count;
    SET_INFO("%s: _pm_set %p, ref_count %d\n", __func__, static_cast<void *>(set), count);
    return 0;
}

// The caller must already have a reference or some other hold on the set; the lock guards the
// count, but cannot keep the record from being freed before this call gets the lock.
int zelk_pm_set_increase_refcount(zelk_pm_set *set) {
    if (null_set(set, __func__))
        return -1;
    const bool taken = take_lock(__func__);
    zelk_pm_set_increase_refcount_locked(set);
    release_lock(taken);
    return 0;
}

namespace {

// The listed set of uuid with one more reference, under the lock; false when none is listed.
bool add_listed_ref(const zelk_pmglob_uuid *uuid, zelk_pm_set **out) {
    // The look-up and the new reference happen in one locked section. With an unlock between them,
    // the last holder could destroy the set after it was found and the count would be raised in
    // freed memory. On a miss *out is not written.
    const bool taken = take_lock("zelk_pm_set_add_ref_to_instance");
    zelk_pm_set *set = nullptr;
    if (zelk_pm_set_get_instance(uuid, &set) == 0)
        zelk_pm_set_increase_refcount_locked(set);
    release_lock(taken);
    if (set)
        *out = set;
    return set != nullptr;
}

} // namespace

int zelk_pm_set_add_ref_to_instance(const zelk_pmglob_uuid *uuid, zelk_pm_set **out) {
    const char *f = __func__;
    if (!uuid || !out) {
        SET_ERR("%s: invalid params: _uid %p, _pm_set %p\n", f, static_cast<const void *>(uuid),
                static_cast<void *>(out));
        return -1;
    }
    *out = nullptr;
    // The same look-up as in zelk_pm_set_copy_from_user, but here the caller expects the uuid to
    // be listed, so a miss is reported as an error.
    if (!add_listed_ref(uuid, out)) {
        SET_ERR("%s: zelk_pm_set_get_instance() failed, uid <%u, %u, %u, %u>\n", f, uuid->words[0],
                uuid->words[1], uuid->words[2], uuid->words[3]);
        return -1;
    }
    return 0;
}

int zelk_pm_set_copy_from_user(const zelk_user_pm_set *desc, zelk_pm_set **out) {
    const char *f = __func__;
    // Fixes the layout shared with the caller: two 8-byte address fields at offsets 16 and 24,
    // which makes 32 bytes in total. The addresses travel as integers and are turned into pointers
    // below.
    static_assert(sizeof(zelk_user_pm_set) == 32 && offsetof(zelk_user_pm_set, states_data) == 16 &&
                  offsetof(zelk_user_pm_set, inspect_data) == 24);
    if (!desc || !out) {
        SET_ERR("%s: invalid params: _user_pm_set %p, _pm_set %p\n", f,
                static_cast<const void *>(desc), static_cast<void *>(out));
        return -1;
    }
    // The descriptor is read once into a local copy, so the uuid looked up first, the one stored
    // in the set and the one looked up again before listing are the same.
    zelk_user_pm_set copy;
    std::memcpy(&copy, desc, sizeof(copy));
    // Listed already: a quiet look-up (a new uuid is the normal case here).
    if (add_listed_ref(&copy.uuid, out))
        return 0;
    // From here to the second look-up the work is done without the list lock, so copying a large
    // database does not hold up other threads. The price is that the uuid has to be checked again
    // before listing.
    zelk_pm_set *set = new_record(f);
    if (!set)
        return -1;
    zelk_pmglob_uuid_cpy(&set->uuid, &copy.uuid);
    const auto *states =
        reinterpret_cast<const zelk_user_states_data *>(static_cast<uintptr_t>(copy.states_data));
    if (!zelk_kw_states_data_deserialize_from_user(states, &set->states_data)) {
        SET_ERR("%s: zelk_kw_states_data_deserialize_from_user() failed %p\n", f,
                static_cast<const void *>(desc));
        free_record(set);
        return -1;
    }
    const auto *inspect =
        reinterpret_cast<const zelk_user_inspect_data *>(static_cast<uintptr_t>(copy.inspect_data));
    if (!zelk_kw_inspect_data_deserialize_from_user(inspect, &set->inspect_data)) {
        SET_ERR("%s: zelk_kw_inspect_data_deserialize_from_user() failed %p\n", f,
                static_cast<const void *>(desc));
        free_record(set);
        return -1;
    }
    // Another thread may have listed a set of this uuid meanwhile: that one wins.
    const bool taken = take_lock(f);
    zelk_pm_set *listed = nullptr;
    // Example: threads A and B both miss the uuid and both build a set. A comes first and lists
    // its set with count 1; B then finds it here, raises the count to 2 and gives up its own.
    // Check and insertion must stay in one locked section, or the list could hold two sets of one
    // uuid.
    if (zelk_pm_set_get_instance(&copy.uuid, &listed) == 0) {
        zelk_pm_set_increase_refcount_locked(listed);
    } else {
        set->next = *g_list.list;
        *g_list.list = set;
    }
    release_lock(taken);
    if (listed) {
        // This set was never listed and nobody else has seen it, so it can be freed directly,
        // after the unlock and without going through the reference count.
        free_record(set);
        *out = listed;
        return 0;
    }
    trace_uuid("%s: create new pm_set %p, uid <%u, %u, %u, %u>\n", f, set);
    *out = set;
    return 0;
}

// Reads the uuid, then the states part, then the inspection part. The result is neither looked up
// nor listed: two calls with the same bytes give two separate sets with the same uuid, each with
// one reference for its caller.
int zelk_pm_set_flat_deserialize(const uint8_t *buf, uint32_t len, zelk_pm_set **out) {
    const char *f = __func__;
    if (!buf || !out) {
        SET_ERR("%s: invalid params: _user_states_data_buf %p, _pm_set %p\n", f,
                static_cast<const void *>(buf), static_cast<void *>(out));
        return -1;
    }
    *out = nullptr;
    SET_INFO("%s: _buf_len %d\n", f, static_cast<int>(len));
    if (len < sizeof(zelk_pmglob_uuid)) {
        SET_ERR("%s: invalid format\n", f);
        return -1;
    }
    zelk_pm_set *set = new_record(f);
    if (!set)
        return -1;
    std::memcpy(&set->uuid, buf, sizeof(set->uuid));
    const uint8_t *cursor = buf + sizeof(set->uuid);
    uint32_t left = len - sizeof(set->uuid), states_len = 0, inspect_len = 0;
    if (!zelk_kw_states_data_flat_deserialize(cursor, left, &set->states_data, &states_len)) {
        SET_ERR("%s: zelk_kw_states_data_flat_deserialize() failed\n", f);
        free_record(set);
        return -1;
    }
    // The states part reports how many bytes it used, and that is where the next part begins. With
    // len 100, the uuid takes 16 and leaves 84; if the states use 50, the inspection part gets 34.
    cursor += states_len;
    left -= states_len;
    if (!zelk_kw_inspect_data_flat_deserialize(cursor, left, &set->inspect_data, &inspect_len)) {
        SET_ERR("%s: zelk_kw_inspect_data_flat_deserialize() failed\n", f);
        free_record(set);
        return -1;
    }
    // The last part must use up exactly what is left, so bytes after the end make the buffer
    // invalid. In the example above an inspect_len of 30 is refused, as 4 bytes would remain.
    if (left != inspect_len) {
        SET_ERR("%s: invalid format %ld\n", f, static_cast<long>(left - inspect_len));
        free_record(set);
        return -1;
    }
    *out = set;
    return 0;
}

int zelk_pm_set_destroy(zelk_pm_set *set) {
    if (null_set(set, __func__))
        return -1;
    // The last reference of a set drops its reference to prev: a loop, not a recursion, so a
    // long chain of policies goes in one call.
    while (set) {
        const bool taken = take_lock(__func__);
        // The decrement and the unlinking below share one locked section, so a look-up under the
        // lock cannot find a set whose count has run out. The result is kept in a local because,
        // once the lock is released with references left, another holder may free the record.
        const int32_t count = --set->ref_count;
        SET_INFO("%s: _pm_set %p, ref_count %d\n", __func__, static_cast<void *>(set), count);
        if (count <= 0)
            unlink(set);
        release_lock(taken);
        if (count > 0)
            break;
        trace_uuid("%s: freeing _pm_set %p, uid <%u, %u, %u, %u>\n", __func__, set);
        // Read before the record is freed, then used for the next round, which drops the one
        // reference this set held. Example: C derives from B and B from A, with counts 1, 1 and 2.
        // Destroying C frees C and B, brings A to 1 and stops there.
        zelk_pm_set *prev = set->prev;
        free_record(set);
        set = prev;
    }
    return 0;
}

// ---- flat form ----

int zelk_pm_set_get_flat_serialized_len(zelk_pm_set *set, uint32_t *len) {
    const char *f = __func__;
    if (!set || !len) {
        SET_ERR("%s: invalid params: _pm_set %p, _user_buf_size %p\n", f, static_cast<void *>(set),
                static_cast<void *>(len));
        return -1;
    }
    uint32_t states_len = 0, inspect_len = 0;
    if (!zelk_kw_states_data_get_flat_serialized_len(set->states_data, &states_len)) {
        SET_ERR("%s: zelk_kw_states_data_get_flat_serialized_len() failed\n", f);
        return -1;
    }
    if (!zelk_kw_inspect_data_get_flat_serialized_len(set->inspect_data, &inspect_len)) {
        SET_ERR("%s: zelk_kw_inspect_data_get_flat_serialized_len() failed\n", f);
        return -1;
    }
    // Summed in 64 bits because the 32-bit sum could wrap: 16 bytes of uuid and a states part of
    // 4294967280 bytes would come out as 0. Such a total is refused instead.
    const uint64_t total = sizeof(zelk_pmglob_uuid) + uint64_t(states_len) + inspect_len;
    if (total > UINT32_MAX) {
        SET_ERR("%s: ser_len %lld\n", f, static_cast<long long>(total));
        return -1;
    }
    *len = static_cast<uint32_t>(total);
    return 0;
}

int zelk_pm_set_flat_serialize_to_user(zelk_pm_set *set, uint8_t *buf, uint32_t size) {
    const char *f = __func__;
    if (!set || !buf) {
        SET_ERR("%s: invalid params: _pm_set %p, _user_buf %p\n", f, static_cast<void *>(set),
                static_cast<void *>(buf));
        return -1;
    }
    uint32_t need = 0;
    if (zelk_pm_set_get_flat_serialized_len(set, &need) != 0)
        return -1;
    // The size must match exactly, not merely suffice, since the reading side refuses a buffer
    // with bytes left over. Callers ask zelk_pm_set_get_flat_serialized_len first.
    if (size != need) {
        SET_ERR("%s: ser_len %d, _user_buf_size %d\n", f, static_cast<int>(need),
                static_cast<int>(size));
        return -1;
    }
    // Holds the set while its databases are written out. The matching zelk_pm_set_destroy below
    // runs on success and on failure alike, so new exits must not be added between the two.
    zelk_pm_set_increase_refcount(set);
    std::memcpy(buf, &set->uuid, sizeof(set->uuid));
    uint32_t states_len = 0, inspect_len = 0;
    // Room for the two databases together: 84 of 100 bytes once the uuid has taken 16. The
    // inspection part is then offered what the states part left, starting right behind it.
    const uint32_t room = size - sizeof(set->uuid);
    int rc = -1;
    if (!zelk_kw_states_data_flat_serialize_to_user(set->states_data, buf + sizeof(set->uuid), room,
                                                    &states_len))
        SET_ERR("%s: zelk_kw_states_data_flat_serialize_to_user() failed\n", f);
    else if (!zelk_kw_inspect_data_flat_serialize_to_user(set->inspect_data,
                                                          buf + sizeof(set->uuid) + states_len,
                                                          room - states_len, &inspect_len))
        SET_ERR("%s: zelk_kw_inspect_data_flat_serialize_to_user() failed\n", f);
    else
        rc = 0;
    zelk_pm_set_destroy(set);
    return rc;
}

// ---- getters and forwarders ----

int zelk_pm_set_get_states_data(zelk_pm_set *set, zelk_kw_states_data **out) {
    if (!set || !out) {
        SET_ERR("%s: invalid params: _pm_set %p, _states_data %p\n", __func__,
                static_cast<void *>(set), static_cast<void *>(out));
        return -1;
    }
    *out = set->states_data;
    return 0;
}

int zelk_pm_set_get_inspect_data(zelk_pm_set *set, zelk_kw_inspect_data **out) {
    if (!set || !out) {
        SET_ERR("%s: invalid params: _pm_set %p, _inspect_data %p\n", __func__,
                static_cast<void *>(set), static_cast<void *>(out));
        return -1;
    }
    *out = set->inspect_data;
    return 0;
}

int zelk_pm_set_get_uuid(zelk_pm_set *set, zelk_pmglob_uuid **out) {
    if (!set || !out) {
        SET_ERR("%s: invalid params: _pm_set %p, _uid %p\n", __func__, static_cast<void *>(set),
                static_cast<void *>(out));
        return -1;
    }
    *out = &set->uuid;
    return 0;
}

// The array is given back with zelk_pm_set_state_keys_map_destructor, together with the count
// received here.
int zelk_pm_set_get_state_keys_map(zelk_pm_set *set, const char ***map, uint32_t *count) {
    if (!set || !map || !count) {
        SET_ERR("%s: invalid params: _pm_set %p, _keys_map %p\n", __func__,
                static_cast<void *>(set), static_cast<void *>(map));
        return -1;
    }
    return zelk_kw_states_data_get_keys_map(set->states_data, map, count);
}

int zelk_pm_set_get_unused_persistance_states(zelk_pm_set *set, uint16_t **ids, uint32_t *count) {
    if (!set || !ids || !count) {
        SET_ERR("%s: invalid params: _pm_set %p, _unused_states %p\n", __func__,
                static_cast<void *>(set), static_cast<void *>(ids));
        return -1;
    }
    return zelk_kw_states_data_unsused_persistance_states(set->states_data, ids, count);
}

int zelk_pm_set_is_state_key_map_identical_to_persistance(zelk_pm_set *set) {
    if (null_set(set, __func__))
        return 0;
    return zelk_kw_states_data_is_key_map_identical_to_persistance(set->states_data);
}

int zelk_pm_set_get_inspect_func_map(zelk_pm_set *set, zelk_inspect_func_map_entry **map,
                                     uint32_t *count) {
    if (!set || !map || !count) {
        SET_ERR("%s: invalid params: _pm_set %p, _funcs %p\n", __func__, static_cast<void *>(set),
                static_cast<void *>(map));
        return -1;
    }
    return zelk_kw_inspect_data_get_func_map(set->inspect_data, map, count);
}

// Frees the array of pointers but not the strings it points to. The count must be the one
// delivered with the array, because the size passed to the allocator is computed from it: 10
// entries of 8 bytes give 80.
void zelk_pm_set_state_keys_map_destructor(const char **map, uint32_t n) {
    if (!map) {
        SET_INFO("%s: 'keys map' array is NULL (length (%d))\n", __func__, static_cast<int>(n));
        return;
    }
    SET_INFO("%s: free the 'keys map' array (length (%d))\n", __func__, static_cast<int>(n));
    ZT_KFREE(map, sizeof(*map) * size_t(n), "zelk_kw_states_data_get_keys_map");
}

void zelk_pm_set_inspect_func_map_destructor(zelk_inspect_func_map_entry *map, uint32_t n) {
    if (!map) {
        SET_INFO("%s: '_funcs' array is NULL (length (%d))\n", __func__, static_cast<int>(n));
        return;
    }
    SET_INFO("%s: free the _funcs' array (length (%d))\n", __func__, static_cast<int>(n));
    ZT_KFREE(map, sizeof(*map) * size_t(n), "zelk_kw_inspect_data_get_func_map");
}

void zelk_pm_set_unused_states_destructor(uint16_t *ids, uint32_t n) {
    if (!ids) {
        SET_INFO("%s: 'unused_states' array is NULL (length (%d))\n", __func__,
                 static_cast<int>(n));
        return;
    }
    SET_INFO("%s: free the 'unused_states' array (length (%d))\n", __func__, static_cast<int>(n));
    // The size follows from the 2-byte ids, so 5 ids are freed as 10 bytes; n must be the count
    // that came with the array.
    ZT_KFREE(ids, sizeof(*ids) * size_t(n), "zelk_kw_states_data_unsused_persistance_states");
}

// ---- compile step and PM data ----

int zelk_pm_set_compile(zelk_pm_set *set) {
    if (null_set(set, __func__))
        return -1;
    if (!zelk_kw_states_data_serialize(set->states_data)) {
        SET_ERR("%s: zelk_kw_states_data_serialize() failed\n", __func__);
        return -1;
    }
    if (!zelk_kw_inspect_data_serialize(set->inspect_data)) {
        SET_ERR("%s: zelk_kw_inspect_data_serialize() failed\n", __func__);
        return -1;
    }
    return 0;
}

// Works in the same order as the compile step and has no undo either: when the inspection part
// fails, the states part has already been reset.
int zelk_pm_set_reset_pm_data(zelk_pm_set *set) {
    if (null_set(set, __func__))
        return -1;
    if (!zelk_kw_states_data_reset_pm_data(set->states_data)) {
        SET_ERR("%s: zelk_kw_states_data_reset_pm_data() failed\n", __func__);
        return -1;
    }
    if (!zelk_kw_inspect_data_reset_pm_data(set->inspect_data)) {
        SET_ERR("%s: zelk_kw_inspect_data_reset_pm_data() failed\n", __func__);
        return -1;
    }
    return 0;
}

namespace {

int pm_data_lengths(zelk_pm_set *set, uint32_t *states_len, uint32_t *inspect_len,
                    const char *func) {
    if (!zelk_kw_states_data_get_pm_data_serialized_len(set->states_data, states_len)) {
        SET_ERR("%s: zelk_kw_states_data_get_pm_data_serialized_len() failed\n", func);
        return -1;
    }
    if (!zelk_kw_inspect_data_get_pm_data_serialized_len(set->inspect_data, inspect_len)) {
        SET_ERR("%s: zelk_kw_inspect_data_get_pm_data_serialized_len() failed\n", func);
        return -1;
    }
    // Checked in 64 bits here, so that callers may add the two lengths in 32 bits afterwards
    // without wrapping. The message shows -1 as the data length because no total fits.
    if (uint64_t(*states_len) + *inspect_len > UINT32_MAX) {
        SET_ERR("%s: invalid format: inspect_len %d,  states_len %d , _pm_set_data_len %d\n", func,
                static_cast<int>(*inspect_len), static_cast<int>(*states_len), -1);
        return -1;
    }
    return 0;
}

void report_pm_data_lengths(const char *func, uint32_t inspect_len, uint32_t states_len,
                            uint32_t len) {
    SET_ERR("%s: invalid format: inspect_len %d,  states_len %d , _pm_set_data_len %d\n", func,
            static_cast<int>(inspect_len), static_cast<int>(states_len), static_cast<int>(len));
}

} // namespace

int zelk_pm_set_get_pm_data_serialized_len(zelk_pm_set *set, uint32_t *len) {
    if (!set || !len) {
        SET_ERR("%s: invalid params: _pm_set %p, _pm_set_data_len %p\n", __func__,
                static_cast<void *>(set), static_cast<void *>(len));
        return -1;
    }
    uint32_t states_len = 0, inspect_len = 0;
    if (pm_data_lengths(set, &states_len, &inspect_len, __func__) != 0)
        return -1;
    *len = states_len + inspect_len;
    return 0;
}

// Writes the states part and directly behind it the inspection part, with no uuid and no length
// fields. The lengths are computed afresh, and len must equal their sum, so the set must not
// change between asking for the length and this call.
int zelk_pm_set_get_pm_data_serialize(zelk_pm_set *set, uint8_t *buf, uint32_t len) {
    const char *f = __func__;
    if (!set || !buf) {
        SET_ERR("%s: invalid params: _pm_set %p, _pm_set_data %p\n", f, static_cast<void *>(set),
                static_cast<void *>(buf));
        return -1;
    }
    uint32_t states_len = 0, inspect_len = 0;
    if (pm_data_lengths(set, &states_len, &inspect_len, f) != 0)
        return -1;
    if (uint64_t(states_len) + inspect_len != len) {
        report_pm_data_lengths(f, inspect_len, states_len, len);
        return -1;
    }
    uint32_t written = 0;
    if (!zelk_kw_states_data_pm_data_serialize(set->states_data, buf, states_len, &written)) {
        SET_ERR("%s: zelk_kw_states_data_pm_data_serialize() failed\n", f);
        return -1;
    }
    if (!zelk_kw_inspect_data_pm_data_serialize(set->inspect_data, buf + states_len, inspect_len,
                                                &written)) {
        SET_ERR("%s: zelk_kw_inspect_data_pm_data_serialize() failed\n", f);
        return -1;
    }
    return 0;
}

// Takes what zelk_pm_set_get_pm_data_serialize wrote. There is no stored length for the states
// part: its reader reports the bytes it used, and the inspection part starts there.
int zelk_pm_set_add_pm_data(zelk_pm_set *set, const uint8_t *buf, uint32_t len) {
    const char *f = __func__;
    if (!set || !buf) {
        SET_ERR("%s: invalid params: _pm_set %p, _pm_set_data %p\n", f, static_cast<void *>(set),
                static_cast<const void *>(buf));
        return -1;
    }
    uint32_t states_len = 0, inspect_len = 0;
    if (!zelk_kw_states_data_add_serialized_pm_data(set->states_data, buf, len, &states_len)) {
        SET_ERR("%s: zelk_kw_states_data_add_serialized_pm_data() failed\n", f);
        return -1;
    }
    if (!zelk_kw_inspect_data_add_serialized_pm_data(set->inspect_data, buf + states_len,
                                                     len - states_len, &inspect_len)) {
        SET_ERR("%s: zelk_kw_inspect_data_add_serialized_pm_data() failed\n", f);
        return -1;
    }
    // Both parts together must account for the whole buffer: with len 60 and 40 bytes of states,
    // the inspection part has to use 20. This is known only after both were added, and nothing is
    // taken back, so after -1 the set may hold some of the data.
    if (uint64_t(states_len) + inspect_len != len) {
        report_pm_data_lengths(f, inspect_len, states_len, len);
        return -1;
    }
    return 0;
}

// ---- seams ----

int zelk_pm_set_test_count(void) {
    return g_sets_alive.load();
}

int zelk_pm_set_test_refcount(const zelk_pm_set *set) {
    return set ? set->ref_count.load() : 0;
}
