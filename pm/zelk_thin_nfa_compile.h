// The compile-time automaton of the thin NFA: a trie of states with sorted goto lists,
// failure links, inherited match lists and the full/partial decision per state, and its
// layout as the BNFA. Lives only inside one zelk_thin_nfa_compile call.
#pragma once

#include <cstdint>

#include "foundation/zelk_hash.h"
#include "pm/zelk_thin_nfa.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"

struct zelk_thin_nfa_comp;

// One pattern id of a state (matcher allocator). id, flags and length are the 12 bytes the
// pattern array stores.
struct zelk_thin_nfa_pattern_id {
    zelk_thin_nfa_pattern_id *next;
    uint32_t id;
    uint32_t flags;
    uint32_t length;
};

// State flags.
enum : uint32_t {
    ZELK_TNS_FULL = 0x1,
    ZELK_TNS_MATCH = 0x2,
    ZELK_TNS_ROOT = 0x4,
    ZELK_TNS_SAME_RUN = 0x8, // deepest state of a run of one byte from the root
    ZELK_TNS_ANCHORED = 0x10,
    ZELK_TNS_WRITTEN = 0x20,
};

struct zelk_thin_nfa_state {
    uint32_t id;
    uint32_t flags;
    uint32_t depth;
    zelk_thin_nfa_pattern_id *pattern_ids;
    zelk_thin_nfa_pattern_id *pattern_ids_tail; // appends in insertion order
    zelk_thin_nfa_state *bfs_next;
    zelk_thin_nfa_comp *comp;
    zelk_thin_nfa_state *children; // sorted by ascending ch
    zelk_thin_nfa_state *next_sibling;
    uint32_t num_trans;
    zelk_thin_nfa_state *fail_state;
    uint8_t ch;
    int32_t offset;
    int32_t entry_offset;
    const char *text;
};

// Compile flags.
enum : uint8_t {
    ZELK_TNC_FAIL_DONE = 0x1,
    ZELK_TNC_ANCHOR_OPT = 0x2,
    ZELK_TNC_RECURSIVE = 0x4,
};

enum { ZELK_TN_BLOCK_STATES = 1000, ZELK_TN_MAX_BLOCKS = 1000 };

struct zelk_thin_nfa_comp {
    zelk_thin_nfa_state *root;
    zelk_thin_nfa_state *anchored_root;
    uint32_t full_tiers;
    uint32_t num_states;
    uint32_t num_match_states;
    uint32_t num_full_states;
    zelk_pm_error *error;
    uint8_t flags;
    uint8_t *xlation; // 512 bytes: canonical bytes, then the equivalence rings; or NULL
    zelk_thin_nfa_state *state_blocks[ZELK_TN_MAX_BLOCKS];
    zelk_thin_nfa *bnfa;
    zelk_hash *pat_list_hash;
    int32_t min_offset;
    int32_t max_offset;
};

// ---- the compile-time automaton (zelk_thin_nfa_compile.cpp) ----
zelk_thin_nfa_comp *zelk_thin_nfa_comp_create(zelk_pm_error *err);
void zelk_thin_nfa_comp_destroy(zelk_thin_nfa_comp *comp); // accepts NULL
void zelk_thin_nfa_select_options(zelk_thin_nfa_comp *comp, uint32_t comp_flags);
int zelk_thin_nfa_create_xlation_tab(zelk_thin_nfa_comp *comp, uint32_t comp_flags);
int zelk_thin_nfa_add_pattern_to_trie(zelk_thin_nfa_comp *comp, const zelk_pmglob_string *s);
int zelk_thin_nfa_calc_fail_states(zelk_thin_nfa_comp *comp);
zelk_thin_nfa_state *zelk_thin_nfa_get_state(zelk_thin_nfa_comp *comp, uint32_t id,
                                             const char *caller);
zelk_thin_nfa_state *zelk_thin_nfa_get_subsequent_state(zelk_thin_nfa_comp *comp,
                                                        zelk_thin_nfa_state *state);
// The first child on ch of the failure chain from state (state first, the root last), or
// the root when none has one.
zelk_thin_nfa_state *zelk_thin_nfa_calc_transition(zelk_thin_nfa_comp *comp,
                                                   zelk_thin_nfa_state *state, uint8_t ch);
// The state's printable name, in one of four rotating per-thread buffers.
const char *zelk_thin_nfa_state_name(const zelk_thin_nfa_state *state);
// Sets ZELK_TNS_FULL, counting the state once however often it is marked.
void zelk_thin_nfa_mark_full(zelk_thin_nfa_state *state);
// Lays the automaton out as the BNFA; the handle is left in comp->bnfa.
int zelk_thin_nfa_build_bnfa(zelk_thin_nfa_comp *comp, uint32_t num_pattern_ids);

// ---- pattern-id lists (zelk_thin_nfa_build.cpp) ----
// Appends {id, flags, length} unless the id is already there; the first id makes the state
// a match state. 0 or -1 (allocation).
int zelk_thin_nfa_state_set_match(zelk_thin_nfa_state *state, uint32_t id, uint32_t flags,
                                  uint32_t length);
// Appends from's ids after to's own, skipping ids to already has. 0 or -1.
int zelk_thin_nfa_copy_pattern_ids(zelk_thin_nfa_state *to, const zelk_thin_nfa_state *from);
void zelk_thin_nfa_free_pattern_ids(zelk_thin_nfa_state *state);
uint32_t zelk_thin_nfa_pattern_ids_count(const zelk_thin_nfa_state *state);
// The pattern-list hash and compare over a list's 4 + 12n bytes (keys point at lists).
uint32_t zelk_bnfa_pat_list_hash(uintptr_t key, uintptr_t user_data);
int zelk_bnfa_pat_list_cmp(uintptr_t stored_key, uintptr_t key, uintptr_t user_data);
