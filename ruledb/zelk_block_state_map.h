// Named ids in block sets: the states, groups and keys of the states database, each element
// an id and a NUL-terminated name, with a name-to-id and an id-to-name hash into the blocks.
#pragma once

#include <cstdint>

#include "foundation/zelk_hash.h"
#include "ruledb/zelk_block_abs.h"

typedef uint16_t zelk_kw_state_id_t;

// Byte form, also in flat forms and caller memory: id, 6 reserved zero bytes, the 8-byte name
// slot (in a block the address of the name at offset 16), the name and its NUL. 17 + L bytes.
struct __attribute__((packed)) zelk_state_s {
    zelk_kw_state_id_t id;
    uint8_t reserved[6];
    char *name;
};
static_assert(sizeof(zelk_state_s) == 16);

struct zelk_state_block_set {
    zelk_block_set_abs base;
    zelk_hash *str_to_id; // name (in a block) -> id; NULL for sets loaded from caller memory
    zelk_hash *id_to_str; // id -> name (in a block); NULL in PM data
};

// A new empty set with the hashes asked for (2048 buckets each).
int zelk_state_block_set_new(zelk_state_block_set **out, int with_str_to_id, int with_id_to_str);
// Blocks, both hashes, and the record when free_set is set. Accepts NULL (answers 0).
int zelk_state_block_set_destroy(zelk_state_block_set *set, int free_set);
// The element slots (zelk_block_set_ops 0 and 1).
int zelk_state_block_set_serialize(zelk_block_set_abs *set, const void *element, uint8_t *dst,
                                   uint32_t room, uint32_t *len, int *need_more_space);
int zelk_state_block_set_deserialize(zelk_block_set_abs *set, uint8_t *bytes, uint32_t left,
                                     uint32_t *len);
// A new set (always with id_to_str) loaded from a caller block set.
int zelk_block_set_state_user_to_kernel(const zelk_umem_block_set *ublock, int with_str_to_id,
                                        zelk_state_block_set **out);
// The name of id; "" (never NULL) when it has none or the set has no id_to_str.
const char *zelk_block_set_state_get_name_by_id(const zelk_state_block_set *set, uint16_t id);

// Adds {id, name}: a convenience over zelk_block_set_abs_add.
int zelk_state_block_set_add(zelk_state_block_set *set, zelk_kw_state_id_t id, const char *name);
// The id of name through str_to_id (0 when absent or without the hash).
zelk_kw_state_id_t zelk_state_block_set_lookup(const zelk_state_block_set *set, const char *name);
