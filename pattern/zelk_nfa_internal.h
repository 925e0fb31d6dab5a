// What the NFA builders and the subset construction share: the identity of a set of NFA
// states in one conversion, its MD5 key, and the conversion counter. Hidden from the exports.
#pragma once

#include <cstdint>

#include "platform/plat_list.h"
#include "zelk_nfa.h"

// A set of NFA states in one conversion; the ids sit right behind the record.
struct zelk_states_ids {
    int32_t *ids; // ascending, NULL for an empty set
    uint32_t count;
    int32_t conversion;
    uint8_t *key; // 16 bytes, allocated apart; the conversion's key list owns it
};

inline uint32_t zelk_states_ids_bytes(uint32_t count) {
    return static_cast<uint32_t>(sizeof(zelk_states_ids) + sizeof(int32_t) * count);
}

// The record of the list's ids (key unset), or NULL.
zelk_states_ids *zelk_states_list_get_ids(zelk_states_list *list, int32_t conversion);
void zelk_states_ids_free(zelk_states_ids *ids);
// The 16-byte MD5 key of the record (matcher allocator, freed by the caller), or NULL.
uint8_t *zelk_states_hash_table_create_key(const zelk_states_ids *ids);
void zelk_states_hash_table_free_key(uint8_t *key);

// Under the table's lock: the value before the increment; -1 when there is no table.
int32_t zelk_nfa_take_conversion_id(void);

// Removes every state of the input and returns their epsilon closure as a new list (the
// input is destroyed); *final_out tells whether a final NFA state is in it. NULL on failure
// (the input is destroyed all the same).
zelk_states_list *zelk_nfa_epsilon_closure(zelk_states_list *list, int *final_out);

// Pool flags of an environment.
inline uint32_t zelk_nfa_env_pool_flags(const zelk_nfa_env *env) {
    return zelk_dfa_get_flags(env->pool);
}

#define ZELK_NFA_TOPIC "Z_PM_INT"

// The allocation failure of a compile (type 1).
inline constexpr char zelk_rem_no_memory[] = "REM engine failed to allocate memory";

// The ZELK_DFA_FLAG_LINE_* and newline-form bits of the REM text's anchors under the compile
// flags: none without multiline or without a leading '^' or final '$'.
uint32_t zelk_rem_line_flags(const zelk_pmglob_string *pattern, uint32_t comp_flags);

// ---- seams for tests (hidden) ----
// The states table's id, -1 when it does not exist.
int zelk_nfa_states_table_id(void);
