// Group records in block sets: one zelk_state_group_s per group of the states database (its
// id, its n state ids inline), with a group-id hash into the blocks.
#pragma once

#include <cstdint>

#include "foundation/zelk_hash.h"
#include "ruledb/zelk_block_abs.h"

// Byte form: id, 2 reserved zero bytes, n, the 8-byte states slot (in a block the address of
// offset 16), then n u16 ids. 16 + 2n bytes, unaligned in blocks.
static_assert(sizeof(zelk_state_group_s) == 16);

struct zelk_state_group_block_set {
    zelk_block_set_abs base;
    zelk_hash *group_by_id; // group id -> element (in a block), or NULL
};

int zelk_state_group_block_set_new(zelk_state_group_block_set **out, int with_hash);
// Blocks, the hash, and the record when free_set is set. Accepts NULL (answers 0).
int zelk_state_group_block_set_destroy(zelk_state_group_block_set *set, int free_set);
int zelk_state_group_block_set_serialize(zelk_block_set_abs *set, const void *element, uint8_t *dst,
                                         uint32_t room, uint32_t *len, int *need_more_space);
int zelk_state_group_block_set_deserialize(zelk_block_set_abs *set, uint8_t *bytes, uint32_t left,
                                           uint32_t *len);
// A new set (with its hash) loaded from a caller block set.
int zelk_state_group_set_state_user_to_kernel(const zelk_umem_block_set *ublock,
                                              zelk_state_group_block_set **out);
// The element of group id in the set's blocks.
int zelk_state_group_get_by_id(const zelk_state_group_block_set *set, uint16_t id,
                               const zelk_state_group_s **out);
// "_group" and one line per state, at ERR under Z_KW.
void zelk_state_group_block_set_print_group(const zelk_state_group_s *group);

// Adds {id, n, states}: a convenience over zelk_block_set_abs_add.
int zelk_state_group_block_set_add(zelk_state_group_block_set *set, uint16_t id, uint32_t n,
                                   const uint16_t *states);
// State i of a group element (i below n), read without an aligned access.
inline uint16_t zelk_state_group_state_at(const zelk_state_group_s *group, uint32_t i) {
    const uint8_t *states = reinterpret_cast<const uint8_t *>(group) + sizeof(zelk_state_group_s);
    uint16_t id;
    __builtin_memcpy(&id, states + 2 * size_t(i), sizeof(id));
    return id;
}
