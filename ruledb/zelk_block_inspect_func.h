// Inspection functions in block sets: {function id, group, engine type, name} elements, with a
// key hash (group, engine type and name) and an id hash into the blocks.
#pragma once

#include <cstdint>

#include "foundation/zelk_hash.h"
#include "ruledb/zelk_block_abs.h"

enum : uint32_t { ZELK_INSPECT_ENGINE_INSPECT = 0, ZELK_INSPECT_ENGINE_VQCODE = 1 };

// Byte form: function id, group, engine type, 4 reserved zero bytes, the 8-byte name slot (in
// a block the address of offset 24), the name and its NUL. 25 + L bytes, unaligned in blocks.
struct __attribute__((packed)) zelk_inspect_func_s {
    uint32_t func_id;
    uint32_t group;
    uint32_t engine_type;
    uint32_t reserved;
    char *name;
};
static_assert(sizeof(zelk_inspect_func_s) == 24);

struct zelk_inspect_func_block_set {
    zelk_block_set_abs base;
    zelk_hash *func_to_id; // key element (in a block) -> id; NULL for caller-memory sets
    zelk_hash *id_to_func; // id -> element (in a block); NULL in PM data
};

int zelk_inspect_func_block_set_new(zelk_inspect_func_block_set **out, int with_key_to_id,
                                    int with_id_to_element);
// Hashes, blocks, and the record when free_set is set. Accepts NULL (answers 0).
int zelk_inspect_block_set_destroy(zelk_inspect_func_block_set *set, int free_set);
int zelk_inspect_func_block_set_serialize(zelk_block_set_abs *set, const void *element,
                                          uint8_t *dst, uint32_t room, uint32_t *len,
                                          int *need_more_space);
int zelk_inspect_func_block_set_deserialize(zelk_block_set_abs *set, uint8_t *bytes, uint32_t left,
                                            uint32_t *len);
// A new set (always with id_to_func) loaded from a caller block set.
int zelk_block_set_inspect_user_to_kernel(const zelk_umem_block_set *ublock, int with_key_to_id,
                                          zelk_inspect_func_block_set **out);
// The key of func_to_id: an element record (its name through the pointer slot).
uint32_t zelk_inspect_func_block_set_key_hash(uintptr_t key, uintptr_t user_data);
// 0 when group, engine type and name are equal, else 1.
int zelk_inspect_func_block_set_key_cmp(uintptr_t a, uintptr_t b, uintptr_t user_data);

// Adds {id, group, engine type, name}: a convenience over zelk_block_set_abs_add.
int zelk_inspect_func_block_set_add(zelk_inspect_func_block_set *set, uint32_t id, uint32_t group,
                                    uint32_t engine_type, const char *name);
// The id of the key through func_to_id (0 when absent or without the hash).
uint32_t zelk_inspect_func_block_set_lookup(const zelk_inspect_func_block_set *set,
                                            const char *name, uint32_t group, uint32_t engine_type);
// The fields of an element in a block (unaligned).
zelk_inspect_func_s zelk_inspect_func_read(const void *element);
