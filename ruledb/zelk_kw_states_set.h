// The per-stream states set: which state ids are set for one connection, each with an
// optional 32-bit value. Id k lives in slot k & 7 of one block of a short chain, so set,
// unset and test touch one slot per block and a stream with up to eight states whose low
// three bits differ needs no allocation. Also the states list of one group while the states
// database is built. Operations answer 1 for success and 0 for failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"

enum : uint8_t { ZELK_KW_STATES_VALUE_MARK = '1' };

struct zelk_kw_states_set_cell {
    uint8_t marker; // ZELK_KW_STATES_VALUE_MARK when a value was stored for the slot's id
    int32_t value;
};

struct zelk_kw_states_set_block {
    uint16_t ids[8]; // slot i: an id whose low three bits are i, or 0
    zelk_kw_states_set_cell values[8];
    zelk_kw_states_set_block *next; // the set's memory kind, or NULL
};

struct zelk_kw_states_set {
    uint32_t version;      // the states-database version of the policy that last touched it
    uint32_t use_glob_mem; // non-zero: the matcher allocator; 0: the zt wrappers
    zelk_kw_states_set_block first;
};

// The iteration callback's answers.
enum : int {
    ZELK_KW_STATES_ITER_CLEAR = 0, // clear this slot, go on
    ZELK_KW_STATES_ITER_KEEP = 1,  // keep it, go on
    ZELK_KW_STATES_ITER_STOP = 2,  // stop; the iteration succeeds
    ZELK_KW_STATES_ITER_FAIL = 3,  // stop; the iteration fails
};
typedef int (*zelk_kw_states_set_iter_cb)(uint16_t id, void *ctx);

// A zeroed set of the memory kind with the version.
int zelk_kw_states_set_new(zelk_kw_states_set **out, uint32_t use_glob_mem, uint32_t version);
// Resets and frees the set. Used as a value destructor and by zelk_pm_stream_data_destroy.
int zelk_kw_states_set_destroy(zelk_kw_states_set *set);
// Frees every block after the first and clears the first; version and memory kind stay.
int zelk_kw_states_set_reset(zelk_kw_states_set *set);
// *isset = 1 when id is set (never for id 0). Inline below: the keywords ask on every run.
inline int zelk_kw_states_set_isset(const zelk_kw_states_set *set, uint16_t id, int *isset);
// Adds id (already set: success, nothing changes); id 0 fails.
int zelk_kw_states_set_set(zelk_kw_states_set *set, uint16_t id);
// Clears id; an id that is not set still succeeds.
int zelk_kw_states_set_unset(zelk_kw_states_set *set, uint16_t id);
// Stores a value with a set id; fails when id is not set (or is 0).
int zelk_kw_states_set_value(zelk_kw_states_set *set, uint16_t id, int32_t value);
// The value stored with id: *found = 1 and *value, or *found = 0. Succeeds either way.
// Inline below.
inline int zelk_kw_states_get_value(const zelk_kw_states_set *set, uint16_t id, int32_t *value,
                                    int *found);
int zelk_kw_states_set_get_version(const zelk_kw_states_set *set, uint32_t *version);
int zelk_kw_states_set_set_version(zelk_kw_states_set *set, uint32_t version);
// cb(id, ctx) for every non-zero slot, block by block, slots 0 to 7.
int zelk_kw_states_set_iter(zelk_kw_states_set *set, zelk_kw_states_set_iter_cb cb, void *ctx);

// The array being filled by zelk_kw_states_set_iter_build_state_arr.
struct zelk_kw_states_arr {
    uint16_t *arr;
    uint32_t len; // filled
    uint32_t cap;
};
// Appends id to the zelk_kw_states_arr at ctx (KEEP), or fails the walk when it is full.
int zelk_kw_states_set_iter_build_state_arr(uint16_t id, void *ctx);
// The ids in iteration order, allocated with the set's memory kind: the caller frees
// *len * 2 bytes with zelk_kw_states_set_free. An empty set gives NULL and 0.
int zelk_kw_states_set_to_arr(zelk_kw_states_set *set, uint16_t **arr, uint32_t *len);

// The allocator that the memory kind selects; every free passes the size allocated.
void *zelk_kw_states_set_alloc(uint32_t use_glob_mem, size_t size, const char *tag);
void zelk_kw_states_set_free(uint32_t use_glob_mem, void *p, size_t size, const char *tag);

// ---- the inline reads ----

// Their messages, out of line: the text is built only when a topic asks for it.
int zelk_kw_states_set_refuse_isset(const zelk_kw_states_set *set);
void zelk_kw_states_set_notice_isset(uint16_t id, int isset);
int zelk_kw_states_set_refuse_get_value(void);
void zelk_kw_states_set_notice_get_value(uint16_t id, int found);

// The block whose slot holds id, or NULL (always for id 0, the empty slot's mark).
inline const zelk_kw_states_set_block *zelk_kw_states_set_find(const zelk_kw_states_set *set,
                                                               uint16_t id) {
    if (__builtin_expect(id == 0, 0))
        return nullptr;
    const unsigned slot = id & 7u;
    // The embedded block first: with up to eight states it is the only one.
    if (__builtin_expect(set->first.ids[slot] == id, 1))
        return &set->first;
    for (const zelk_kw_states_set_block *b = set->first.next; b; b = b->next)
        if (b->ids[slot] == id)
            return b;
    return nullptr;
}

inline int zelk_kw_states_set_isset(const zelk_kw_states_set *set, uint16_t id, int *isset) {
    if (__builtin_expect(!set || !isset, 0))
        return zelk_kw_states_set_refuse_isset(set);
    *isset = zelk_kw_states_set_find(set, id) ? 1 : 0;
    if (__builtin_expect(plat_td_max_level() >= ZELK_DEBUG_SEVERITY_NOTICE, 0))
        zelk_kw_states_set_notice_isset(id, *isset);
    return 1;
}

inline int zelk_kw_states_get_value(const zelk_kw_states_set *set, uint16_t id, int32_t *value,
                                    int *found) {
    if (__builtin_expect(!set || !value || !found, 0))
        return zelk_kw_states_set_refuse_get_value();
    // An id lives in one block at most: its block's cell is the only one to read.
    const zelk_kw_states_set_block *b = zelk_kw_states_set_find(set, id);
    const zelk_kw_states_set_cell *cell = b ? &b->values[id & 7u] : nullptr;
    *found = cell && cell->marker == ZELK_KW_STATES_VALUE_MARK;
    if (*found)
        *value = cell->value;
    if (__builtin_expect(plat_td_max_level() >= ZELK_DEBUG_SEVERITY_NOTICE, 0))
        zelk_kw_states_set_notice_get_value(id, *found);
    return 1;
}
