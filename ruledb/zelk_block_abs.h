// Block sets: elements written back to back, in their final byte form, into large blocks of
// the matcher's memory, with hashes of the concrete set pointing into the blocks. A flat form
// is a copy of the used bytes; a load is a copy plus one pass of the deserialize slot.
// This is the abstract part; zelk_block_state_map, zelk_block_state_group and
// zelk_block_inspect_func are the element kinds.
#pragma once

#include <cstdint>

#include "foundation/zelk_image_cursor.h"
// The public header (include/ comes first on the search path; ruledb/zelk_pm_set.h is the
// internal one).
#include <zelk_pm_set.h>

// The databases, block sets and states sets answer ZELK_RDB_OK (1) or ZELK_RDB_FAIL (0); the
// PM-set layer answers 0 and -1, and tests each database answer against ZELK_RDB_OK's
// convention itself: no 1 / 0 answer is handed on as a 0 / -1 one.
enum : int { ZELK_RDB_FAIL = 0, ZELK_RDB_OK = 1 };

// 0 means the default, 16284 bytes.
enum : uint32_t { ZELK_BLOCK_DEFAULT_SIZE = 16284 };

struct zelk_block {
    uint8_t *data; // matcher memory of allocated bytes
    uint32_t used;
    uint32_t allocated;
};

struct zelk_block_set_abs;

// The element operations of a concrete set. Slots 0 to 2 return 1 or 0.
struct zelk_block_set_ops {
    // Writes element (a record whose pointer slot points at its data elsewhere) at dst when
    // its byte form fits in room, re-pointing the copy and registering it in the set's hashes:
    // *len = its length, *need_more_space = 0. When it does not fit: *len = 0,
    // *need_more_space = 1, success, nothing written.
    int (*serialize)(zelk_block_set_abs *set, const void *element, uint8_t *dst, uint32_t room,
                     uint32_t *len, int *need_more_space);
    // Adopts the element at bytes (inside the set's own block, left bytes to the block's end):
    // checks that all of it lies within left, re-points it, registers it: *len = its length.
    int (*deserialize)(zelk_block_set_abs *set, uint8_t *bytes, uint32_t left, uint32_t *len);
    // Destroys the concrete set: hashes, blocks, and the record when free_set is non-zero.
    int (*destroy)(zelk_block_set_abs *set, int free_set);
    // The length of the well-formed element at bytes (one already in a block) and the offset
    // of its 8-byte pointer slot, which flat forms carry as zero. NULL in the abstract row.
    void (*layout)(const uint8_t *bytes, uint32_t *len, uint32_t *slot);
};

// The first member of every concrete block set.
struct zelk_block_set_abs {
    zelk_block *blocks; // count blocks, grown by one at a time
    uint32_t count;
    uint32_t block_size;
    const zelk_block_set_ops *ops;
};

// Clears the record, block_size (0: the default), the abstract row.
int zelk_block_set_abs_init(zelk_block_set_abs *set, uint32_t block_size);
// Writes element into the last block, opening a new block when it is full. Earlier blocks'
// free room is never reused.
int zelk_block_set_abs_add(zelk_block_set_abs *set, const void *element);
// The abstract row's slots: serialize and deserialize are not implemented and fail.
int zelk_block_set_abs_serialize(zelk_block_set_abs *set, const void *element, uint8_t *dst,
                                 uint32_t room, uint32_t *len, int *need_more_space);
int zelk_block_set_abs_deserialize(zelk_block_set_abs *set, uint8_t *bytes, uint32_t left,
                                   uint32_t *len);
// Frees the blocks and their array; the record itself only with free_set.
int zelk_block_set_abs_destroy(zelk_block_set_abs *set, int free_set);

// 4 + the used bytes of every block.
int zelk_block_abs_get_flat_serialized_len(const zelk_block_set_abs *set, uint32_t *len);
// Writes the flat block form (u32 L, the used bytes of every block with each element's pointer
// slot zero) at dst when room holds it; *len = the flat length either way.
int zelk_block_abs_flat_serialized_to_user(const zelk_block_set_abs *set, uint8_t *dst,
                                           uint32_t room, uint32_t *len);
// The same form through a writer, for forms that hold block sets (size query and write alike).
void zelk_block_abs_flat_walk(const zelk_block_set_abs *set, zk::image_writer &w);
// Copies a caller block set into set (its element operations installed), one block each.
int zelk_block_set_abs_user_to_kernel(const zelk_umem_block_set *ublock, zelk_block_set_abs *set);
// Copies one caller block into *out and adopts its elements.
int zelk_block_abs_add_to_kset_from_user(zelk_block_set_abs *set, const zelk_umem_block *ublock,
                                         zelk_block *out);

// Calls fn(element bytes, ctx) for every element in block order; stops at the first 0
// (result 0). The set's layout slot gives each element's length.
int zelk_block_abs_for_each(const zelk_block_set_abs *set, int (*fn)(const uint8_t *, void *),
                            void *ctx);

#include "foundation/zelk_hash.h"

// The first steps of every concrete constructor: size bytes of matcher memory (tag func),
// zeroed, the base record initialised and the kind's operations installed. NULL after the
// message.
zelk_block_set_abs *zelk_block_set_alloc(size_t size, const zelk_block_set_ops *ops,
                                         const char *func);
// One hash of a concrete set into *out; 0 after the message.
int zelk_block_hash_new(zelk_hash **out, uint32_t buckets, zelk_hash_fn hash,
                        zelk_hash_cmp_fn compare, const char *func);
// Loads a caller block set into set, a new concrete set; on failure the set is destroyed
// through its own slot.
int zelk_block_set_load(const zelk_umem_block_set *ublock, zelk_block_set_abs *set,
                        const char *func);

// Registers an element in the two hashes of its set (either may be NULL): (ka -> va) in a,
// (kb -> vb) in b. When b's insert fails, a's new entry is taken out again, so that no hash
// points at bytes that the block does not count as used. 1 or 0.
int zelk_block_register(zelk_hash *a, uintptr_t ka, uintptr_t va, zelk_hash *b, uintptr_t kb,
                        uintptr_t vb);

// 1 when every key of an id hash (NULL: none) is between 1 and last: ids read from a form.
int zelk_block_ids_within(const zelk_hash *ids, uint64_t last);

// The entries of an id hash (NULL: none) in ascending id order, in matcher memory: the
// caller frees *n * sizeof(zelk_id_entry) with PM_KFREE (nothing when *n is 0). Replays and
// the available-id runs walk ids in this order, whatever the hash's bucket count.
struct zelk_id_entry {
    uint32_t id;
    uintptr_t value;
};
int zelk_block_sorted_ids(const zelk_hash *ids, zelk_id_entry **out, uint32_t *n);
void zelk_block_sorted_ids_free(zelk_id_entry *entries, uint32_t n);

// ---- the databases' flat forms, which open with T, their total length ----

// Reads T through r (over len bytes at buf): at least 4 bytes, and 4 <= T <= len; else the
// form's messages under func's name.
int zelk_rdb_form_total(zk::image_reader &r, const uint8_t *buf, uint32_t len, uint32_t *total,
                        const char *topic, const char *func);
// The size of a form that walk(w, T) writes; 0 when it passes 32 bits.
template <class Walk>
int zelk_rdb_form_size(uint32_t *len, Walk &&walk) {
    const int64_t n = zk::image_size([&](zk::image_writer &w) { walk(w, 0u); });
    if (n < 0)
        return ZELK_RDB_FAIL;
    *len = static_cast<uint32_t>(n);
    return ZELK_RDB_OK;
}
// Writes a form of need bytes at buf when size holds it ("needed" and nothing written else).
void zelk_rdb_form_short(const char *topic, const char *func, uint32_t need, uint32_t size);
template <class Walk>
int zelk_rdb_form_write(uint8_t *buf, uint32_t size, uint32_t need, uint32_t *written,
                        const char *topic, const char *func, Walk &&walk) {
    if (!buf || size < need) {
        zelk_rdb_form_short(topic, func, need, size);
        return ZELK_RDB_FAIL;
    }
    uint8_t *cursor = buf;
    uint32_t left = size;
    if (zk::image_write(&cursor, &left, [&](zk::image_writer &w) { walk(w, need); }) != 0)
        return ZELK_RDB_FAIL;
    if (written)
        *written = need;
    return ZELK_RDB_OK;
}

// A one-block caller block set over len bytes at data: how the flat-form readers hand their
// bytes to the user_to_kernel loaders.
struct zelk_umem_view {
    zelk_umem_block block;
    zelk_umem_block_set set;
    zelk_umem_view(const uint8_t *data, uint32_t len);
    zelk_umem_view(const zelk_umem_view &) = delete;
    zelk_umem_view &operator=(const zelk_umem_view &) = delete;
};
