// The DFA's in-memory records, shared by its model, execution, minimisation, image and dump
// files and by the builders that fill DFAs (NFA pools, subset construction, SM).
#pragma once

#include <cstdint>

#include "zelk_dfa.h"
#include "zelk_pm.h"

// Storage constants of the image format and the execution addressing: literals, since
// stored images and the kernel's reader depend on them, not on our record size.
enum : uint32_t {
    ZELK_DFA_BLOCK_STATES = 7598,      // states per block
    ZELK_DFA_SMALL_BLOCK_STATES = 949, // the one block of a small DFA
    ZELK_DFA_MAX_BLOCKS = 8,
    ZELK_DFA_BLOCK_SHIFT = 13, // execution target: block << 13 | index
    ZELK_DFA_INDEX_MASK = 0x1FFF,
    ZELK_DFA_BLOCK_GAP = 594, // 8192 - 7598
    ZELK_DFA_GROWING_ID_LIMIT = 60783,
    ZELK_DFA_MAX_STATES = 60784, // 8 blocks of 7598
    ZELK_DFA_DEFAULT_STATE_LIMIT = 7598,
    ZELK_DFA_NUM_TRANS = 256,
};
enum : uint16_t { ZELK_DFA_NO_TRANS = 0xFFFF };
enum : uint32_t { ZELK_DFA_MODE_FIXED = 1, ZELK_DFA_MODE_GROWING = 2 };

// One pattern a final state accepts.
struct zelk_dfa_pattern_id {
    uint32_t id;
    zelk_dfa_pattern_id *next;
    uint32_t flags;
    uint32_t aux; // with ZELK_PM_PATT_AUX_IS_LENGTH among flags: the pattern's length
};

struct zelk_dfa_state {
    uint32_t reserved;  // 0
    uint32_t num_trans; // 256
    uint16_t id;        // creation order from 0; never transformed
    uint32_t flags;     // ZELK_DFA_STATE_*
    zelk_dfa_pattern_id *pattern_ids;
    zelk_states_list *states_list;
    zelk_dfa *owner;
    uint16_t next[ZELK_DFA_NUM_TRANS]; // target per byte; ZELK_DFA_NO_TRANS for none
    // Pads the record to 9 cache lines: the scan then turns a target into its state with two
    // single-cycle steps (x 9, x 64) instead of a multiplication on its critical path.
    uint8_t pad[24];
};
static_assert(sizeof(zelk_dfa_state) == 576, "a state is 9 cache lines");

struct zelk_dfa_stats {
    zelk_pm_stats_common common;
    uint32_t states_created; // through zelk_dfa_state_create
    uint32_t final_markings; // successful zelk_dfa_state_set_final calls
};

struct zelk_dfa {
    zelk_dfa_state *initial;
    uint32_t flags;
    uint32_t mode;
    uint32_t num_states; // also the next id
    uint32_t id_limit;
    uint32_t state_limit;
    zelk_pm_error *err;
    zelk_dfa_stats stats;
    uint16_t num_blocks;
    uint16_t index_size;
    uint16_t block_capacity[ZELK_DFA_MAX_BLOCKS];
    uint16_t block_used[ZELK_DFA_MAX_BLOCKS];
    zelk_dfa_state *blocks[ZELK_DFA_MAX_BLOCKS];
    // A fixed or finalised DFA of several blocks keeps them in one allocation, block b at
    // b << 13 states from its start: an execution target times the state size is then the
    // state's offset, with no block look-up on the scan's critical path. NULL when the
    // blocks are allocations of their own.
    zelk_dfa_state *region;
    uint32_t region_slots; // states the region has room for
    // For a DFA laid out for execution (one block, or one region): bit t tells whether the
    // state at execution target t is final. The scan tests it instead of the state's flags,
    // so a byte touches one line of a state instead of two. NULL until the DFA is finalised
    // (or read from an image or copied from a finalised one).
    uint8_t *final_bits;
    uint32_t final_bits_size; // bytes
};

// Builds the final bits from the states' flags (replacing any); 0, or -1 without memory.
int zelk_dfa_build_final_bits(zelk_dfa *dfa);

// Build-time addressing: by id.
inline zelk_dfa_state *zelk_dfa_state_by_id(const zelk_dfa *dfa, uint32_t id) {
    return &dfa->blocks[id / ZELK_DFA_BLOCK_STATES][id % ZELK_DFA_BLOCK_STATES];
}

// Where a target of `from` leads, decoded by from's own transformed flag (so a walk reads
// finalised and unfinalised DFAs alike); NULL for no transition or a target naming no state.
inline zelk_dfa_state *zelk_dfa_target_state(const zelk_dfa *dfa, const zelk_dfa_state *from,
                                             uint16_t target) {
    if (target == ZELK_DFA_NO_TRANS)
        return nullptr;
    uint32_t block, index;
    if (from->flags & ZELK_DFA_STATE_TRANSFORMED) {
        block = target >> ZELK_DFA_BLOCK_SHIFT;
        index = target & ZELK_DFA_INDEX_MASK;
    } else {
        block = target / ZELK_DFA_BLOCK_STATES;
        index = target % ZELK_DFA_BLOCK_STATES;
    }
    if (block >= dfa->num_blocks || index >= dfa->block_used[block])
        return nullptr;
    return &dfa->blocks[block][index];
}

// Whether `count` more states fit under the state limit and the ids; when they do not, the
// error record and the debug output say so as a refused zelk_dfa_state_create does.
bool zelk_dfa_has_room(zelk_dfa *dfa, uint32_t count);
// Takes the next state slot (adding a block in growing mode) without the state limit.
zelk_dfa_state *zelk_dfa_state_alloc_and_init(zelk_dfa *dfa);
zelk_states_list *zelk_dfa_state_get_states_list(zelk_dfa_state *state);
// -1 for a NULL state.
int zelk_dfa_state_set_states_list(zelk_dfa_state *state, zelk_states_list *list);
// Frees a state's pattern-id nodes and states list.
void zelk_dfa_state_release(zelk_dfa_state *state);

// Debug topics of the DFA modules.
#define ZELK_DFA_TOPIC "Z_DFA"
#define ZELK_DFA_PM_TOPIC "Z_PM|Z_DFA"
