// The per-stream states set: slots by the id's low three bits in a chain of blocks.
#include "ruledb/zelk_kw_states_set.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "ruledb/zelk_block_abs.h"

namespace {

// Keeps a set of non-zero 16-bit state ids, each with an optional value, in a chain of blocks
// whose first block is embedded in the set itself. An id can only sit in the slot given by its low
// three bits, so ids that share those bits spread over successive blocks, and a zero id marks a
// free slot. Adding appends a block when the existing ones have no room in that slot; unsetting
// merely zeroes the id, and blocks are released only by reset or destroy. The allocator chosen at
// creation is stored in the set and serves every later allocation and release.
const char *const kTopic = "Z_KW";

#define STATES_NOTICE(...) ZELK_DPRINT_NOTICE(kTopic, __VA_ARGS__)

bool null_set(const void *set, const char *func) {
    if (set)
        return false;
    STATES_NOTICE("%s: _states_set is NULL\n", func);
    return true;
}

// Ids 3, 11 and 19 all give slot 3, so holding them together takes three blocks.
constexpr unsigned slot_of(uint16_t id) {
    return id & 7u;
}

// Lets the mutating callers share the const lookup; dropping const is legal because the set passed
// in is itself non-const.
zelk_kw_states_set_block *find(zelk_kw_states_set *set, uint16_t id) {
    return const_cast<zelk_kw_states_set_block *>(zelk_kw_states_set_find(set, id));
}

} // namespace

void *zelk_kw_states_set_alloc(uint32_t use_glob_mem, size_t size, const char *tag) {
    return use_glob_mem ? PM_KMALLOC(size, tag) : ZT_KMALLOC(size, tag);
}

// The flag must be the one the memory was allocated with, since it selects the matching heap.
// Callers also repeat the allocation's size and tag.
void zelk_kw_states_set_free(uint32_t use_glob_mem, void *p, size_t size, const char *tag) {
    if (!p)
        return;
    if (use_glob_mem)
        PM_KFREE(p, size, tag);
    else
        ZT_KFREE(p, size, tag);
}

int zelk_kw_states_set_new(zelk_kw_states_set **out, uint32_t use_glob_mem, uint32_t version) {
    if (!out) {
        STATES_NOTICE("%s: _states_set is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    auto *set = static_cast<zelk_kw_states_set *>(
        zelk_kw_states_set_alloc(use_glob_mem, sizeof(zelk_kw_states_set), __func__));
    if (!set) {
        STATES_NOTICE("%s: alloc() failed, _use_glob_mem %d\n", __func__,
                      static_cast<int>(use_glob_mem));
        *out = nullptr;
        return ZELK_RDB_FAIL;
    }
    // Zeroing makes the embedded first block a valid empty one: all slots free and no next block.
    std::memset(set, 0, sizeof(*set));
    set->version = version;
    set->use_glob_mem = use_glob_mem;
    *out = set;
    return ZELK_RDB_OK;
}

// Empties the set for reuse, keeping its version and allocator flag.
int zelk_kw_states_set_reset(zelk_kw_states_set *set) {
    if (null_set(set, __func__))
        return ZELK_RDB_FAIL;
    // Starts at the second block because the first is part of the set's own allocation and must
    // not be freed separately.
    for (zelk_kw_states_set_block *b = set->first.next; b;) {
        // The link has to be read before the block holding it is freed.
        zelk_kw_states_set_block *next = b->next;
        zelk_kw_states_set_free(set->use_glob_mem, b, sizeof(*b), "zelk_kw_states_set_set");
        b = next;
    }
    // Also clears the first block's next pointer, which would otherwise still point at freed
    // memory.
    std::memset(&set->first, 0, sizeof(set->first));
    return ZELK_RDB_OK;
}

int zelk_kw_states_set_destroy(zelk_kw_states_set *set) {
    if (null_set(set, __func__))
        return ZELK_RDB_FAIL;
    // The chained blocks are reachable only through the set, so they must go before it does.
    if (!zelk_kw_states_set_reset(set)) {
        STATES_NOTICE("%s: zelk_kw_states_set_reset() failed\n", __func__);
        return ZELK_RDB_FAIL;
    }
    zelk_kw_states_set_free(set->use_glob_mem, set, sizeof(*set), "zelk_kw_states_set_new");
    return ZELK_RDB_OK;
}

int zelk_kw_states_set_refuse_isset(const zelk_kw_states_set *set) {
    // Called just for its notice on NULL; the result is failure either way.
    null_set(set, "zelk_kw_states_set_isset");
    return ZELK_RDB_FAIL;
}

void zelk_kw_states_set_notice_isset(uint16_t id, int isset) {
    STATES_NOTICE("%s: state %d isset %d\n", "zelk_kw_states_set_isset", id, isset);
}

// Adding an id that is already present succeeds and leaves its value alone. If a new block can't
// be allocated, the set is unchanged.
int zelk_kw_states_set_set(zelk_kw_states_set *set, uint16_t id) {
    if (null_set(set, __func__))
        return ZELK_RDB_FAIL;
    if (id == 0) {
        STATES_NOTICE("%s: invalid state id %d\n", __func__, id);
        return ZELK_RDB_FAIL;
    }
    const unsigned slot = slot_of(id);
    // One walk: is it there already, and which block has the first free slot for it.
    zelk_kw_states_set_block *free_block = nullptr, *last = nullptr;
    // The walk can't stop at the first free slot, because the id may sit further along. With 3 and
    // 11 in two blocks, unsetting 3 frees slot 3 of the first; setting 11 again must still find it
    // in the second, while setting 19 reuses the first.
    for (zelk_kw_states_set_block *b = &set->first; b; b = b->next) {
        if (b->ids[slot] == id) {
            STATES_NOTICE("%s: state %d is already set\n", __func__, id);
            return ZELK_RDB_OK;
        }
        if (!free_block && b->ids[slot] == 0)
            free_block = b;
        last = b;
    }
    if (!free_block) {
        free_block = static_cast<zelk_kw_states_set_block *>(zelk_kw_states_set_alloc(
            set->use_glob_mem, sizeof(zelk_kw_states_set_block), __func__));
        if (!free_block) {
            STATES_NOTICE("%s: alloc() failed\n", __func__);
            return ZELK_RDB_FAIL;
        }
        // Must precede linking, so the new tail has a NULL next and its other slots read as free.
        std::memset(free_block, 0, sizeof(*free_block));
        // last is never NULL here, as the walk always visits the embedded first block.
        last->next = free_block;
    }
    free_block->ids[slot] = id;
    // Unsetting leaves the old value behind, so a reused slot must be wiped or the new id would
    // inherit it.
    free_block->values[slot] = {0, 0};
    return ZELK_RDB_OK;
}

// Unsetting an id that isn't there counts as success.
int zelk_kw_states_set_unset(zelk_kw_states_set *set, uint16_t id) {
    if (null_set(set, __func__))
        return ZELK_RDB_FAIL;
    zelk_kw_states_set_block *b = find(set, id);
    if (!b) {
        STATES_NOTICE("%s: state %d isn't set\n", __func__, id);
        return ZELK_RDB_OK;
    }
    b->ids[slot_of(id)] = 0;
    return ZELK_RDB_OK;
}

// Attaches a value only to an id already in the set; it doesn't add the id.
int zelk_kw_states_set_value(zelk_kw_states_set *set, uint16_t id, int32_t value) {
    if (null_set(set, __func__))
        return ZELK_RDB_FAIL;
    if (id == 0) {
        STATES_NOTICE("%s: invalid state id %d\n", __func__, id);
        return ZELK_RDB_FAIL;
    }
    zelk_kw_states_set_block *b = find(set, id);
    if (!b) {
        STATES_NOTICE("%s: state value was not set in state %d, state not found\n", __func__, id);
        return ZELK_RDB_FAIL;
    }
    b->values[slot_of(id)] = {ZELK_KW_STATES_VALUE_MARK, value};
    return ZELK_RDB_OK;
}

int zelk_kw_states_set_refuse_get_value(void) {
    STATES_NOTICE("%s: _states_set or _value or is_match is NULL\n", "zelk_kw_states_get_value");
    return ZELK_RDB_FAIL;
}

void zelk_kw_states_set_notice_get_value(uint16_t id, int found) {
    STATES_NOTICE("%s: state %d value_found is %d\n", "zelk_kw_states_get_value", id, found);
}

int zelk_kw_states_set_get_version(const zelk_kw_states_set *set, uint32_t *version) {
    if (null_set(set, __func__) || !version)
        return ZELK_RDB_FAIL;
    *version = set->version;
    return ZELK_RDB_OK;
}

int zelk_kw_states_set_set_version(zelk_kw_states_set *set, uint32_t version) {
    if (null_set(set, __func__))
        return ZELK_RDB_FAIL;
    set->version = version;
    return ZELK_RDB_OK;
}

// Visits ids in block and slot order, not numerically: adding 9, 2, 1 to an empty set yields 9, 2,
// 1, since 1 shares slot 1 with 9 and lands in the second block. The callback's return code
// decides what happens next.
int zelk_kw_states_set_iter(zelk_kw_states_set *set, zelk_kw_states_set_iter_cb cb, void *ctx) {
    if (!set || !cb) {
        STATES_NOTICE("%s: invalid params _states_set %p, iter_cb %p\n", __func__,
                      static_cast<void *>(set), reinterpret_cast<void *>(cb));
        return ZELK_RDB_FAIL;
    }
    for (zelk_kw_states_set_block *b = &set->first; b; b = b->next) {
        // Taken by reference so that a clear request can zero the slot in place.
        for (uint16_t &id : b->ids) {
            if (id == 0)
                continue;
            switch (const int r = cb(id, ctx)) {
            case ZELK_KW_STATES_ITER_CLEAR:
                id = 0;
                // Leaves only the switch; the walk goes on with the next slot.
                break;
            case ZELK_KW_STATES_ITER_KEEP:
                break;
            case ZELK_KW_STATES_ITER_STOP:
                // An early stop is success, so callers can't tell it from a complete walk.
                return ZELK_RDB_OK;
            case ZELK_KW_STATES_ITER_FAIL:
                return ZELK_RDB_FAIL;
            default:
                STATES_NOTICE("%s: unknown ret, %d, continuing\n", __func__, r);
                break;
            }
        }
    }
    return ZELK_RDB_OK;
}

int zelk_kw_states_set_iter_build_state_arr(uint16_t id, void *ctx) {
    auto *a = static_cast<zelk_kw_states_arr *>(ctx);
    // Checked before the write, so an overfull array aborts the walk instead of being overrun.
    if (a->len >= a->cap) {
        STATES_NOTICE("%s: arr is too small arr.len %d\n", __func__, static_cast<int>(a->len));
        return ZELK_KW_STATES_ITER_FAIL;
    }
    a->arr[a->len++] = id;
    return ZELK_KW_STATES_ITER_KEEP;
}

// Counts the ids, then fills an array of exactly that size. The caller owns the array, which comes
// from the set's own allocator and has to be freed with the same flag. An empty set gives success
// with NULL and 0, and on failure the outputs stay that way too.
int zelk_kw_states_set_to_arr(zelk_kw_states_set *set, uint16_t **arr, uint32_t *len) {
    const char *f = __func__;
    if (null_set(set, f) || !arr || !len)
        return ZELK_RDB_FAIL;
    *arr = nullptr;
    *len = 0;
    uint32_t count = 0;
    auto counter = [](uint16_t, void *c) {
        ++*static_cast<uint32_t *>(c);
        // The cast fixes the lambda's return type as int, which the callback's pointer type needs.
        return int(ZELK_KW_STATES_ITER_KEEP);
    };
    if (!zelk_kw_states_set_iter(set, counter, &count)) {
        STATES_NOTICE("%s: zelk_kw_states_set_iter() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    if (count == 0)
        return ZELK_RDB_OK; // no 0-byte allocation
    const size_t bytes = sizeof(uint16_t) * size_t(count);
    zelk_kw_states_arr a{
        static_cast<uint16_t *>(zelk_kw_states_set_alloc(set->use_glob_mem, bytes, f)), 0, count};
    if (!a.arr) {
        STATES_NOTICE("%s: zelk_kw_states_set_alloc() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    const int walked = zelk_kw_states_set_iter(set, zelk_kw_states_set_iter_build_state_arr, &a);
    // Both passes must agree; a shorter second pass would leave uninitialised entries at the end
    // of the array.
    if (!walked || a.len != count) {
        if (!walked)
            STATES_NOTICE("%s: zelk_kw_states_set_iter() failed\n", f);
        else
            STATES_NOTICE("%s: arr.len  %d, added states %d\n", f, static_cast<int>(count),
                          static_cast<int>(a.len));
        zelk_kw_states_set_free(set->use_glob_mem, a.arr, bytes, f);
        return ZELK_RDB_FAIL;
    }
    *arr = a.arr;
    *len = count;
    return ZELK_RDB_OK;
}
