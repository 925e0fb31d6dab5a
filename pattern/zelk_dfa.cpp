// The DFA model: the handle, states in blocks of 7,598, pattern ids of finals, states
// lists, duplication, finalisation for execution and the validity walk.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_list.h"
#include "zelk_pm_glue.h"
#include "zelk_queue.h"

namespace {

// Builds DFAs state by state and lays them out for execution. A handle owns blocks of states, and
// transitions hold state ids, not pointers, so blocks can move without rewriting them for the
// move. A growing DFA adds blocks as states are made; a fixed one gets its storage at creation.
// The usual order is create, add states and transitions, mark finals, set the initial state, then
// finalize, which packs the storage, turns ids into execution addresses where there are several
// blocks and builds the bitmap of finals.
const char *const kTooComplex = "This pattern is too complex. Consider rewriting the pattern.";

uint32_t block_states(const zelk_dfa *dfa) {
    return (dfa->flags & ZELK_DFA_FLAG_SMALL) ? ZELK_DFA_SMALL_BLOCK_STATES : ZELK_DFA_BLOCK_STATES;
}

size_t block_bytes(uint32_t capacity) {
    return sizeof(zelk_dfa_state) * capacity;
}

// Inside a region a block is just an address within it, so nothing is freed for it alone; its
// bookkeeping is cleared in both cases.
void free_block(zelk_dfa *dfa, uint16_t b) {
    if (!dfa->region)
        PM_KFREE(dfa->blocks[b], block_bytes(dfa->block_capacity[b]), "zelk_dfa_block");
    dfa->blocks[b] = nullptr;
    dfa->block_capacity[b] = 0;
    dfa->block_used[b] = 0;
}

// Frees every block, or the one region that holds them.
void free_storage(zelk_dfa *dfa) {
    if (dfa->region)
        PM_KFREE(dfa->region, block_bytes(dfa->region_slots), "zelk_dfa_region");
    // region must still be set while this loop runs: free_block tests it to tell blocks inside the
    // region from separate allocations. Clearing it earlier would free addresses in the middle of
    // the region.
    for (uint16_t b = 0; b < dfa->num_blocks; b++)
        free_block(dfa, b);
    dfa->region = nullptr;
    dfa->region_slots = 0;
}

// Room for blocks of the given capacities: one block alone, or all of them in one region at
// block << 13. 0, or -1 with nothing allocated.
int alloc_storage(zelk_dfa *dfa, const uint16_t *capacities, uint16_t count) {
    if (count == 1) {
        auto *block =
            static_cast<zelk_dfa_state *>(PM_KMALLOC(block_bytes(capacities[0]), "zelk_dfa_block"));
        if (!block)
            return -1;
        dfa->blocks[0] = block;
    } else {
        // Each block but the last takes a full 1 << 13 slots, of which its tail stays unused.
        // Capacities 7,598 and 402 need 8,192 + 402 = 8,594 slots.
        uint32_t slots = ((uint32_t)(count - 1) << ZELK_DFA_BLOCK_SHIFT) + capacities[count - 1];
        auto *region =
            static_cast<zelk_dfa_state *>(PM_KMALLOC(block_bytes(slots), "zelk_dfa_region"));
        if (!region)
            return -1;
        dfa->region = region;
        dfa->region_slots = slots;
        for (uint16_t b = 0; b < count; b++)
            dfa->blocks[b] = region + ((size_t)b << ZELK_DFA_BLOCK_SHIFT);
    }
    for (uint16_t b = 0; b < count; b++)
        dfa->block_capacity[b] = capacities[b];
    // The use counts are left alone: the caller's handle starts with zeroes or sets them itself.
    dfa->num_blocks = count;
    return 0;
}

// Appends one separately allocated block to a growing DFA. The DFA is unchanged when a limit is
// reached or the allocation fails.
int add_block(zelk_dfa *dfa, uint32_t capacity) {
    if (dfa->num_blocks >= ZELK_DFA_MAX_BLOCKS) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: can't add more blocks: max blocks reached (%d)\n",
                        __func__, (int)ZELK_DFA_MAX_BLOCKS);
        return -1;
    }
    // A DFA flagged as small has to fit in its single block.
    if ((dfa->flags & ZELK_DFA_FLAG_SMALL) && dfa->num_blocks >= 1) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC,
                        "%s: can't add more blocks: max small blocks reached (%d)\n", __func__, 1);
        return -1;
    }
    auto *block =
        static_cast<zelk_dfa_state *>(PM_KMALLOC(block_bytes(capacity), "zelk_dfa_block"));
    if (!block)
        return -1;
    dfa->blocks[dfa->num_blocks] = block;
    dfa->block_capacity[dfa->num_blocks] = (uint16_t)capacity;
    dfa->block_used[dfa->num_blocks] = 0;
    dfa->num_blocks++;
    return 0;
}

void free_pattern_ids(zelk_dfa_state *state) {
    zelk_dfa_pattern_id *p = state->pattern_ids;
    while (p) {
        zelk_dfa_pattern_id *next = p->next;
        PM_KFREE(p, sizeof(*p), "zelk_dfa_pattern_id");
        p = next;
    }
    state->pattern_ids = nullptr;
}

// Orders states by id for the lists, with results that differ from those of strcmp: ids 3 and 5
// give -1, 5 and 3 give 0, and equal ids give 1.
int states_list_cmp(void *a, void *b) {
    uint16_t ia = static_cast<zelk_dfa_state *>(a)->id;
    uint16_t ib = static_cast<zelk_dfa_state *>(b)->id;
    if (ia == ib)
        return 1;
    return ia < ib ? -1 : 0;
}

// Looks the pointer up by address among the slots handed out so far, and reads the owner once it
// is known to lie in one of this DFA's blocks. A slot that is allocated but not yet used is not
// accepted.
bool is_own_state(const zelk_dfa *dfa, const zelk_dfa_state *state) {
    for (uint16_t b = 0; b < dfa->num_blocks; b++) {
        const zelk_dfa_state *first = dfa->blocks[b];
        if (state >= first && state < first + dfa->block_used[b])
            return state->owner == dfa;
    }
    return false;
}

template <class Fn>
void for_each_state(zelk_dfa *dfa, Fn fn) {
    for (uint16_t b = 0; b < dfa->num_blocks; b++)
        for (uint32_t i = 0; i < dfa->block_used[b]; i++)
            fn(&dfa->blocks[b][i]);
}

void free_final_bits(zelk_dfa *dfa) {
    if (dfa->final_bits)
        PM_KFREE(dfa->final_bits, dfa->final_bits_size, "zelk_dfa_final_bits");
    dfa->final_bits = nullptr;
    dfa->final_bits_size = 0;
}

// The execution target of a state of a DFA laid out for execution, or -1 for another layout.
int64_t exec_target(const zelk_dfa *dfa, const zelk_dfa_state *state) {
    if (dfa->num_blocks == 0 || (dfa->num_blocks > 1 && !dfa->region))
        return -1;
    const zelk_dfa_state *base = dfa->region ? dfa->region : dfa->blocks[0];
    return state - base;
}

// Execution addressing of an id: block << 13 | index.
uint16_t transformed(uint16_t id) {
    return (uint16_t)(id + (id / ZELK_DFA_BLOCK_STATES) * ZELK_DFA_BLOCK_GAP);
}

} // namespace

// ---------------------------------------------------------------- handle

zelk_dfa *zelk_dfa_create(uint32_t flags, zelk_pm_error *err) {
    return zelk_dfa_create_block_dfa(flags, err, 0, 2, __func__);
}

// With states at 0 the DFA grows block by block; otherwise it is fixed, with room for that many
// states allocated here but none of them made yet. The err pointer is kept in the handle and
// written by zelk_dfa_has_room, so it has to stay valid while states are created.
zelk_dfa *zelk_dfa_create_block_dfa(uint32_t flags, zelk_pm_error *err, uint32_t states,
                                    uint16_t index_size, const char *name) {
    if (states > ZELK_DFA_MAX_STATES) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    auto *dfa = static_cast<zelk_dfa *>(PM_KMALLOC(sizeof(zelk_dfa), "zelk_dfa"));
    if (!dfa) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: Error in allocating the dfa\n", __func__);
        return nullptr;
    }
    // The zeroes let zelk_dfa_destroy run on a handle that is only partly built, as it does below
    // when the storage cannot be allocated.
    memset(dfa, 0, sizeof(*dfa));
    if (zelk_dfa_stats_alloc_and_init(&dfa->stats) != 0) {
        PM_KFREE(dfa, sizeof(*dfa), "zelk_dfa");
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: Error in allocating the dfa\n", __func__);
        return nullptr;
    }
    dfa->flags = flags;
    dfa->err = err;
    dfa->index_size = index_size;
    dfa->state_limit = ZELK_DFA_DEFAULT_STATE_LIMIT;
    if (states > 0) {
        dfa->mode = ZELK_DFA_MODE_FIXED;
        dfa->id_limit = states;
        uint16_t caps[ZELK_DFA_MAX_BLOCKS];
        uint16_t count = 0;
        // Fills whole blocks first and leaves the rest to the last one: 8,000 states become 7,598
        // and 402.
        for (uint32_t left = states; left > 0; count++) {
            caps[count] = (uint16_t)(left < ZELK_DFA_BLOCK_STATES ? left : ZELK_DFA_BLOCK_STATES);
            left -= caps[count];
        }
        if (alloc_storage(dfa, caps, count) != 0) {
            zelk_dfa_destroy(dfa);
            return nullptr;
        }
    } else {
        dfa->mode = ZELK_DFA_MODE_GROWING;
        dfa->id_limit = ZELK_DFA_GROWING_ID_LIMIT;
    }
    ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: Created dfa for %s: index_size: %d, ", __func__,
                    name ? name : "", (int)index_size);
    ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "num of states: %d, state size: %lu, num of blocks: %d\n",
                    (int)states, (unsigned long)sizeof(zelk_dfa_state), (int)dfa->num_blocks);
    return dfa;
}

// Frees what a state owns, its pattern ids and its states list. The state's own memory belongs to
// its block and stays.
void zelk_dfa_state_release(zelk_dfa_state *state) {
    free_pattern_ids(state);
    zelk_states_list_destroy(state->states_list);
    state->states_list = nullptr;
}

void zelk_dfa_destroy(zelk_dfa *dfa) {
    if (!dfa)
        return;
    // The states are released before the storage, since their lists can be reached just through
    // them.
    for_each_state(dfa, zelk_dfa_state_release);
    zelk_dfa_stats_free(&dfa->stats);
    free_final_bits(dfa);
    free_storage(dfa);
    PM_KFREE(dfa, sizeof(*dfa), "zelk_dfa");
}

// Makes one bit per slot of the storage, indexed by execution target, so a final state can be told
// from its target alone. Any earlier bitmap is dropped first, which leaves none if the allocation
// fails.
int zelk_dfa_build_final_bits(zelk_dfa *dfa) {
    free_final_bits(dfa);
    // Separate blocks have no execution targets, so the DFA is left without a bitmap and this
    // counts as success.
    if (dfa->num_blocks == 0 || (dfa->num_blocks > 1 && !dfa->region))
        return 0;
    uint32_t slots = dfa->region ? dfa->region_slots : dfa->block_capacity[0];
    // Rounds up to whole bytes: 10 slots take 2 bytes.
    uint32_t size = (slots + 7) / 8;
    auto *bits = static_cast<uint8_t *>(PM_KMALLOC(size ? size : 1, "zelk_dfa_final_bits"));
    if (!bits)
        return -1;
    memset(bits, 0, size ? size : 1);
    dfa->final_bits = bits;
    dfa->final_bits_size = size ? size : 1;
    for_each_state(dfa, [dfa](zelk_dfa_state *s) {
        if (s->flags & ZELK_DFA_STATE_FINAL) {
            // Cannot be -1 here, because the layouts without targets have returned above. Target
            // 8,194 sets bit 2 of byte 1,024.
            int64_t t = exec_target(dfa, s);
            dfa->final_bits[t >> 3] |= (uint8_t)(1u << (t & 7));
        }
    });
    return 0;
}

void zelk_dfa_add_flags(zelk_dfa *dfa, uint32_t flags) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return;
    }
    dfa->flags |= flags;
}

uint32_t zelk_dfa_get_flags(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return 0;
    }
    return dfa->flags;
}

zelk_dfa_state *zelk_dfa_get_initial_state(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    return dfa->initial;
}

uint32_t zelk_dfa_get_num_of_states(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return 0;
    }
    return dfa->num_states;
}

zelk_pm_stats_common *zelk_dfa_get_common_stats(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    return &dfa->stats.common;
}

void zelk_dfa_set_state_limit(zelk_dfa *dfa, uint32_t limit) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return;
    }
    // A limit of 0 lifts the configured limit to the largest number of states. The value takes
    // effect in zelk_dfa_has_room, and there only while zelk_dfa_should_limit_states is set.
    dfa->state_limit = limit ? limit : ZELK_DFA_MAX_STATES;
    ZELK_DPRINT_NOTICE(ZELK_DFA_TOPIC, "%s: Setting dfa's state limit to %u\n", __func__,
                       dfa->state_limit);
}

int zelk_dfa_set_initial_state(zelk_dfa *dfa, zelk_dfa_state *state) {
    if (!dfa || !state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    // The initial state is kept as a pointer into this DFA's storage, so a state of another DFA is
    // turned down. zelk_dfa_finalize moves the pointer along when it moves the blocks.
    if (!is_own_state(dfa, state)) {
        ZELK_ASSERT_MSG("%s: Illegal arguments: No such a state %d in dfa_h %p", __func__,
                        (int)state->id, (void *)dfa);
        return -1;
    }
    if (dfa->initial == state) {
        ZELK_DPRINT_NOTICE(ZELK_DFA_TOPIC, "%s: state %d is already initial state in dfa %p\n",
                           __func__, (int)state->id, (void *)dfa);
        return 0;
    }
    dfa->initial = state;
    ZELK_DPRINT_NOTICE(ZELK_DFA_TOPIC, "%s: Setting state %d as initial state in dfa %p\n",
                       __func__, (int)state->id, (void *)dfa);
    return 0;
}

// Visits in id order and stops at the first nonzero result, which is returned as it is; a
// visitor's own -1 therefore looks like bad arguments. The state count is read again at each step,
// so states the visitor adds are visited too.
int zelk_dfa_states_visitor(zelk_dfa *dfa, zelk_dfa_state_visitor_fn visitor, void *arg) {
    if (!dfa || !visitor) {
        ZELK_ASSERT_MSG("dfa_h is %p, visitor_func is %p", (void *)dfa,
                        reinterpret_cast<void *>(visitor));
        return -1;
    }
    for (uint32_t id = 0; id < dfa->num_states; id++) {
        int r = visitor(zelk_dfa_state_by_id(dfa, id), arg);
        if (r != 0)
            return r;
    }
    return 0;
}

// Drops the lists that construction attached to the states. zelk_dfa_duplicate needs this done
// first, as it refuses a DFA that still has one.
void zelk_dfa_clean_states_list(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return;
    }
    for_each_state(dfa, [](zelk_dfa_state *s) {
        zelk_states_list_destroy(s->states_list);
        s->states_list = nullptr;
    });
}

// ---------------------------------------------------------------- states

zelk_dfa_state *zelk_dfa_state_alloc_and_init(zelk_dfa *dfa) {
    uint16_t block = 0;
    if (dfa->mode == ZELK_DFA_MODE_GROWING) {
        // A growing DFA opens a new block when it has none or when the last one is full, so the
        // blocks before the last stay full, as zelk_dfa_finalize demands.
        if (dfa->num_blocks == 0 ||
            dfa->block_used[dfa->num_blocks - 1] == dfa->block_capacity[dfa->num_blocks - 1]) {
            ZELK_DPRINT_INFO(ZELK_DFA_TOPIC, "%s: adding dfa block with %d states\n", __func__,
                             (int)block_states(dfa));
            if (add_block(dfa, block_states(dfa)) != 0)
                return nullptr;
        }
        block = (uint16_t)(dfa->num_blocks - 1);
    }
    // When this fails just after a block was added, that block stays in the DFA empty;
    // zelk_dfa_finalize removes empty blocks at the end.
    if (dfa->num_states >= dfa->id_limit) {
        ZELK_ASSERT_MSG("Exceeded intrnal max states of dfa, more states in dfa than predefined");
        return nullptr;
    }
    uint32_t id = dfa->num_states++;
    // In a fixed DFA the blocks exist already, so the block follows from the id: 7,600 / 7,598 =
    // 1.
    if (dfa->mode != ZELK_DFA_MODE_GROWING)
        block = (uint16_t)(id / ZELK_DFA_BLOCK_STATES);
    zelk_dfa_state *state = zelk_dfa_state_by_id(dfa, id);
    // Bytes of 0xFF make 0xFFFF of each 16-bit entry, so a new state starts without transitions.
    memset(state->next, 0xFF, sizeof(state->next));
    state->num_trans = ZELK_DFA_NUM_TRANS;
    state->flags = 0;
    state->id = (uint16_t)id;
    state->reserved = 0;
    state->pattern_ids = nullptr;
    state->states_list = nullptr;
    state->owner = dfa;
    // Brings the slot within the reach of for_each_state and is_own_state; without it the state
    // would not be released with the DFA.
    dfa->block_used[block]++;
    return state;
}

// Tells whether count more states fit, without reserving them. The configured limit is measured
// against the states created, the id limit against the ids given out. With a limit of 100 and 98
// created, asking for 3 gives 101 and fails. A failure also records the error details in the
// handle's err.
bool zelk_dfa_has_room(zelk_dfa *dfa, uint32_t count) {
    // The configured limit, or the ids themselves when it is lifted past them: either way
    // the caller learns that the pattern is too complex.
    const bool limited = uint64_t(dfa->stats.states_created) + count > dfa->state_limit &&
                         zelk_dfa_should_limit_states;
    if (!limited && uint64_t(dfa->num_states) + count <= dfa->id_limit)
        return true;
    const uint32_t limit = limited ? dfa->state_limit : dfa->id_limit;
    zelk_pm_error_set_details(dfa->err, 2, kTooComplex);
    ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC,
                    "%s: failed because dfa's state limit (%u states) has been exceeded\n",
                    "zelk_dfa_state_create", limit);
    return false;
}

zelk_dfa_state *zelk_dfa_state_create(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    if (!zelk_dfa_has_room(dfa, 1))
        return nullptr;
    // Counted in the stats after success, so a failed allocation does not use up the configured
    // limit.
    zelk_dfa_state *state = zelk_dfa_state_alloc_and_init(dfa);
    if (state)
        dfa->stats.states_created++;
    return state;
}

uint16_t zelk_dfa_state_get_id(zelk_dfa_state *state) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return 0;
    }
    return state->id;
}

// Stores the target's id and overwrites an earlier transition on the same byte. It does not check
// that both states belong to the same DFA; the id is later looked up in the source's owner, so the
// caller has to see to that.
int zelk_dfa_state_add_trans_ex(zelk_dfa_state *state, uint8_t byte, zelk_dfa_state *target,
                                int case_sensitive) {
    if (!state || !target) {
        ZELK_ASSERT_MSG("%s: Illegal arguments: source %p, target %p\n", __func__, (void *)state,
                        (void *)target);
        return -1;
    }
    if (target->id != 0 && is_print(byte))
        ZELK_DPRINT_INFO(ZELK_DFA_TOPIC, "%s: Adding edge%s (%s): %d--%c(%d)-->%d\n", __func__,
                         case_sensitive ? "" : "s", case_sensitive ? "sensitive" : "insensitive",
                         (int)state->id, byte, (int)byte, (int)target->id);
    if (case_sensitive) {
        state->next[byte] = target->id;
    } else {
        // Both cases lead to the target: 'a' fills entries 65 and 97. For a byte without case the
        // two lines write the same entry.
        state->next[(uint8_t)to_upper(byte)] = target->id;
        state->next[(uint8_t)to_lower(byte)] = target->id;
    }
    return 0;
}

int zelk_dfa_state_add_trans(zelk_dfa_state *state, uint8_t byte, zelk_dfa_state *target) {
    return zelk_dfa_state_add_trans_ex(state, byte, target, 1);
}

int zelk_dfa_state_add_trans_insensitive(zelk_dfa_state *state, uint8_t byte,
                                         zelk_dfa_state *target) {
    return zelk_dfa_state_add_trans_ex(state, byte, target, 0);
}

zelk_dfa_state *zelk_dfa_state_get_next_state(zelk_dfa_state *state, uint8_t byte) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    // The entry is read as a plain id, the form it has until zelk_dfa_finalize rewrites the
    // entries of a DFA with several blocks. A missing transition and an id beyond the states made
    // both give null.
    uint16_t t = state->next[byte];
    if (t == ZELK_DFA_NO_TRANS || t >= state->owner->num_states)
        return nullptr;
    return zelk_dfa_state_by_id(state->owner, t);
}

// Appends the id to the state's list, keeping the order of insertion. An id that is there already
// gives 1, and its first flags and aux stay in force.
int zelk_dfa_state_add_pattern_id(zelk_dfa_state *state, uint32_t id, uint32_t flags,
                                  uint32_t aux) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    // tail points at a link rather than at a node, so the new node is hooked in the same way into
    // an empty list and behind the last element.
    zelk_dfa_pattern_id **tail = &state->pattern_ids;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->id == id)
            return 1;
    auto *node = static_cast<zelk_dfa_pattern_id *>(
        PM_KMALLOC(sizeof(zelk_dfa_pattern_id), "zelk_dfa_pattern_id"));
    if (!node) {
        ZELK_DPRINT_NOTICE("Z_PM",
                           "%s: zelk_pmglob_memory_kmalloc returned NULL (allocating pattern_id)\n",
                           __func__);
        return -1;
    }
    node->id = id;
    node->next = nullptr;
    node->flags = flags;
    node->aux = aux;
    *tail = node;
    return 0;
}

// Makes the state final and records a pattern for it. The result is that of
// zelk_dfa_state_add_pattern_id: 0 for a new id, 1 for a known one, -1 on failure, in which case
// the final flag is left as it was.
int zelk_dfa_state_set_final(zelk_dfa_state *state, uint32_t id, uint32_t flags, uint32_t aux) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    int r = zelk_dfa_state_add_pattern_id(state, id, flags, aux);
    if (r == -1) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC,
                        "%s: Could not add the pattern_id %d to final state %d\n", __func__,
                        (int)id, (int)state->id);
        return -1;
    }
    state->flags |= ZELK_DFA_STATE_FINAL;
    zelk_dfa *dfa = state->owner;
    // A state marked after the bitmap was built needs its bit set here, or the bitmap and the
    // state's flag would disagree.
    if (dfa->final_bits) {
        int64_t t = exec_target(dfa, state);
        if (t >= 0 && (uint64_t)t < (uint64_t)dfa->final_bits_size * 8)
            dfa->final_bits[t >> 3] |= (uint8_t)(1u << (t & 7));
    }
    // Counts markings, not states or patterns: a repeated id is counted again.
    dfa->stats.final_markings++;
    ZELK_DPRINT_NOTICE(ZELK_DFA_TOPIC, "Setting state %d as final state for pattern-id %d\n",
                       (int)state->id, (int)id);
    return r;
}

int zelk_dfa_state_set_anchored_final(zelk_dfa_state *state, uint32_t id) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    int r = zelk_dfa_state_set_final(state, id, 0, 0);
    // The flag belongs to the state as a whole, not to this id, and a later plain final marking
    // does not take it away. Results 0 and 1 both set it.
    if (r != -1)
        state->flags |= ZELK_DFA_STATE_ANCHORED_FINAL;
    return r;
}

int zelk_dfa_state_set_final_ex(zelk_dfa_state *state, uint32_t id, int anchored) {
    return anchored ? zelk_dfa_state_set_anchored_final(state, id)
                    : zelk_dfa_state_set_final(state, id, 0, 0);
}

int zelk_dfa_state_is_final(zelk_dfa_state *state) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return 0;
    }
    return (state->flags & ZELK_DFA_STATE_FINAL) ? 1 : 0;
}

int zelk_dfa_state_is_anchored_final(zelk_dfa_state *state) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return 0;
    }
    return (state->flags & ZELK_DFA_STATE_FINAL) && (state->flags & ZELK_DFA_STATE_ANCHORED_FINAL);
}

// Goes through zelk_dfa_state_set_final, so dst becomes final and its DFA's bitmap and stats
// follow. The anchored flag is not copied. Without ids in src nothing changes, and after a failure
// the ids added so far remain in dst.
int zelk_dfa_state_copy_final_ids(zelk_dfa_state *dst, zelk_dfa_state *src) {
    if (!dst || !src) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    for (zelk_dfa_pattern_id *p = src->pattern_ids; p; p = p->next)
        if (zelk_dfa_state_set_final(dst, p->id, p->flags, p->aux) == -1)
            return -1;
    return 0;
}

// Follows byte from the one state in this state's list, not from the state itself. An empty list
// or one with several states is an error, since there would be no single state to move from.
zelk_dfa_state *zelk_dfa_state_move_orig(zelk_dfa_state *state, uint8_t byte) {
    if (!state) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    if (zelk_states_list_num_of_elems(state->states_list) != 1) {
        ZELK_ASSERT_MSG("number of states is not 1");
        return nullptr;
    }
    return zelk_dfa_state_get_next_state(zelk_states_list_first(state->states_list), byte);
}

zelk_states_list *zelk_dfa_state_get_states_list(zelk_dfa_state *state) {
    return state ? state->states_list : nullptr;
}

int zelk_dfa_state_set_states_list(zelk_dfa_state *state, zelk_states_list *list) {
    if (!state)
        return -1;
    // The state takes the list over and zelk_dfa_state_release destroys it. A list set before is
    // not freed here, so the caller has to deal with it first.
    state->states_list = list;
    return 0;
}

// ---------------------------------------------------------------- duplication

zelk_dfa *zelk_dfa_duplicate(zelk_dfa *orig) {
    if (!orig) {
        ZELK_ASSERT_MSG("%s: Illegal arguments: orig_dfa is NULL\n", __func__);
        return nullptr;
    }
    // The copy is sized to the states in use, and with none of them it becomes a growing DFA. It
    // gets no error object of its own.
    zelk_dfa *dup = zelk_dfa_create_block_dfa(orig->flags, nullptr, orig->num_states,
                                              orig->index_size, __func__);
    if (!dup)
        return nullptr;
    // Copy the states by id first, with no list of their own yet, so that a failure part way
    // destroys only what the copy owns.
    for (uint32_t id = 0; id < orig->num_states; id++) {
        zelk_dfa_state *s = zelk_dfa_state_by_id(orig, id);
        zelk_dfa_state *d = zelk_dfa_state_by_id(dup, id);
        // Transitions, flags and id can be taken over byte for byte, because they hold no
        // pointers. The owned lists and the owner are replaced right after.
        memcpy(d, s, sizeof(*d));
        d->pattern_ids = nullptr;
        d->states_list = nullptr;
        d->owner = dup;
        dup->block_used[id / ZELK_DFA_BLOCK_STATES]++;
        dup->num_states++;
    }
    for (uint32_t id = 0; id < orig->num_states; id++) {
        zelk_dfa_state *s = zelk_dfa_state_by_id(orig, id);
        if (s->states_list) {
            ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: states list is not NULL (%p)\n", __func__,
                            (void *)s->states_list);
            zelk_dfa_destroy(dup);
            return nullptr;
        }
        if (zelk_dfa_state_copy_final_ids(zelk_dfa_state_by_id(dup, id), s) != 0) {
            zelk_dfa_destroy(dup);
            return nullptr;
        }
    }
    if (dup->num_states != orig->num_states) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC,
                        "%s: zelk_dfa_machine_dup returned current_state_id %u (in orig_dfa %u)\n",
                        __func__, dup->num_states, orig->num_states);
        zelk_dfa_destroy(dup);
        return nullptr;
    }
    // The original's pointer leads into its own storage, so the matching state is found by id.
    if (orig->initial)
        dup->initial = zelk_dfa_state_by_id(dup, orig->initial->id);
    if (zelk_dfa_stats_copy(&dup->stats, &orig->stats) != 0 ||
        (orig->final_bits && zelk_dfa_build_final_bits(dup) != 0)) {
        zelk_dfa_destroy(dup);
        return nullptr;
    }
    return dup;
}

// ---------------------------------------------------------------- finalisation

zelk_dfa *zelk_dfa_finalize(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    // A fixed DFA sized for more states than were made (a minimised result) has empty
    // blocks at its end: they hold nothing, so they go before the partly used one is shrunk.
    while (dfa->num_blocks > 0 && dfa->block_used[dfa->num_blocks - 1] == 0)
        free_block(dfa, --dfa->num_blocks);
    const uint16_t nb = dfa->num_blocks;
    // A gap before the last block would break the fixed relation between a state's id and its
    // place, on which the addressing rests.
    for (uint16_t b = 0; b + 1 < nb; b++) {
        if (dfa->block_used[b] != dfa->block_capacity[b]) {
            ZELK_ASSERT_MSG("%s: A block (%d) which is not last is not full!\n", __func__, (int)b);
            zelk_dfa_destroy(dfa);
            return nullptr;
        }
    }
    // Shrink the last block to its states; several blocks go into one region on the way,
    // unless they already fill one exactly.
    uint16_t last_used = nb ? dfa->block_used[nb - 1] : 0;
    bool partly_used = nb && last_used != dfa->block_capacity[nb - 1];
    // The slots a tightly sized region has: with 7,598 and 402 states used, 8,192 + 402 = 8,594.
    uint32_t exact = nb ? ((uint32_t)(nb - 1) << ZELK_DFA_BLOCK_SHIFT) + last_used : 0;
    bool exact_region = nb > 1 && dfa->region && dfa->region_slots == exact;
    if (partly_used)
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC,
                        "%s - number of blocks: %d , state used in last: %d mem in last: %d",
                        __func__, (int)nb, (int)last_used, (int)block_bytes(last_used));
    // The storage is moved when the last block has spare room, when several blocks are not yet in
    // a region of the exact size, or when trimming left a single block inside a region, which then
    // gets an allocation of its own.
    if (nb && (partly_used || (nb > 1 && !exact_region) || (nb == 1 && dfa->region))) {
        // Serves just to hold the new storage until it is handed to dfa. It owns nothing
        // afterwards and is not destroyed.
        zelk_dfa moved;
        memset(&moved, 0, sizeof(moved));
        uint16_t caps[ZELK_DFA_MAX_BLOCKS];
        for (uint16_t b = 0; b < nb; b++)
            caps[b] = dfa->block_used[b];
        if (alloc_storage(&moved, caps, nb) != 0) {
            zelk_dfa_destroy(dfa);
            return nullptr;
        }
        for (uint16_t b = 0; b < nb; b++) {
            zelk_dfa_state *old = dfa->blocks[b];
            uint16_t used = dfa->block_used[b];
            // The pattern ids and states lists move along with the states, so the old storage is
            // freed below without releasing them.
            memcpy(moved.blocks[b], old, block_bytes(used));
            // Has to happen while the old addresses are still valid: the offset within the old
            // block is carried over to the new one.
            if (dfa->initial >= old && dfa->initial < old + used)
                dfa->initial = moved.blocks[b] + (dfa->initial - old);
        }
        // Comes before the new addresses are stored, as it works on the blocks in dfa and clears
        // their capacities and use counts, which are then filled in again.
        free_storage(dfa);
        for (uint16_t b = 0; b < nb; b++) {
            dfa->blocks[b] = moved.blocks[b];
            dfa->block_capacity[b] = caps[b];
            dfa->block_used[b] = caps[b];
        }
        dfa->num_blocks = nb;
        dfa->region = moved.region;
        dfa->region_slots = moved.region_slots;
    }
    // With a single block an id already equals its distance from the start, so nothing is
    // rewritten.
    if (dfa->num_blocks > 1) {
        for (uint16_t b = 0; b < dfa->num_blocks; b++) {
            for (uint32_t i = 0; i < dfa->block_used[b]; i++) {
                zelk_dfa_state *s = &dfa->blocks[b][i];
                // Shifting addresses a second time would ruin them, so finalizing a DFA of several
                // blocks twice ends in failure and destroys it.
                if (s->flags & ZELK_DFA_STATE_TRANSFORMED) {
                    ZELK_ASSERT_MSG("%s: state [%d][%d] already transformed\n", __func__, (int)b,
                                    (int)i);
                    zelk_dfa_destroy(dfa);
                    return nullptr;
                }
                s->flags |= ZELK_DFA_STATE_TRANSFORMED;
                // Ids below 7,598 lie in the first block and keep their value; the mark for a
                // missing transition is left alone too.
                for (uint16_t &t : s->next)
                    if (t != ZELK_DFA_NO_TRANS && t >= ZELK_DFA_BLOCK_STATES)
                        t = transformed(t);
            }
        }
    }
    // Built last, because the bits are indexed by the places the states have after the move.
    if (zelk_dfa_build_final_bits(dfa) != 0) {
        zelk_dfa_destroy(dfa);
        return nullptr;
    }
    return dfa;
}

// ---------------------------------------------------------------- validity

int zelk_dfa_is_valid(zelk_dfa *dfa) {
    if (!dfa)
        return 1;
    uint32_t n = dfa->num_states;
    if (n == 0 || !dfa->initial)
        return n == 0;
    auto *visited = static_cast<uint8_t *>(PM_KMALLOC(n, "zelk_dfa_is_valid"));
    if (!visited) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: Could not allocate visited array\n", __func__);
        return 0;
    }
    // Frees the array on each return from here on; the queue has no such guard and is cleaned up
    // by hand.
    zk::pm_unique<uint8_t> visited_guard(visited, {n, "zelk_dfa_is_valid"});
    memset(visited, 0, n);
    zelk_queue *queue = zelk_queue_create();
    if (!queue) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: Could not allocate queue\n", __func__);
        return 0;
    }
    int valid = 1;
    // States are marked when they are queued, not when they are taken out, so loops end and a
    // state enters the queue once.
    visited[dfa->initial->id] = 1;
    if (zelk_enqueue(queue, dfa->initial) != 0) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: Could not allocate queue\n", __func__);
        zelk_queue_cleanup(queue);
        return 0;
    }
    while (auto *s = static_cast<zelk_dfa_state *>(zelk_dequeue(queue))) {
        for (uint32_t c = 0; c < ZELK_DFA_NUM_TRANS; c++) {
            zelk_dfa_state *t = zelk_dfa_target_state(dfa, s, s->next[c]);
            if (!t) {
                ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC,
                                "%s: dfa is not valid, state %d has incomplete transition table "
                                "on %c (%u)\n",
                                __func__, (int)s->id, (int)c, c);
                valid = 0;
                // Goes on after a missing transition, so that the log names the other gaps as
                // well.
                continue;
            }
            if (visited[t->id])
                continue;
            visited[t->id] = 1;
            if (zelk_enqueue(queue, t) != 0) {
                ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: Could not allocate queue\n", __func__);
                zelk_queue_cleanup(queue);
                return 0;
            }
        }
    }
    zelk_queue_cleanup(queue);
    // What the walk did not mark cannot be reached from the initial state.
    for (uint32_t id = 0; id < n; id++) {
        if (!visited[id]) {
            ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: dfa is not valid, state %d is unreachable\n",
                            __func__, (int)id);
            valid = 0;
        }
    }
    return valid;
}

// ---------------------------------------------------------------- states lists

zelk_states_list *zelk_states_list_create(void) {
    lst_t *list = lst_create("zelk_states_list");
    if (list)
        lst_set_comparator(list, states_list_cmp);
    return list;
}

void zelk_states_list_destroy(zelk_states_list *list) {
    lst_destroy(list);
}

int zelk_states_list_add(zelk_states_list *list, zelk_dfa_state *state) {
    if (!list || !state)
        return -1;
    return lst_insert_ascending(list, state, "zelk_states_list_add") ? 0 : -1;
}

// Adds the elements of src behind those of dst in their present order, without sorting, so dst may
// no longer be in id order. After a failure the elements added so far stay in dst.
int zelk_states_list_append(zelk_states_list *src, zelk_states_list *dst) {
    if (!src || !dst)
        return -1;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(src, nullptr, &e); p; p = lst_iterate(src, p, &e))
        if (!lst_insert_at_end(dst, e, "zelk_states_list_append"))
            return -1;
    return 0;
}

// Compares ids place by place, so order counts: 1, 2 and 2, 1 differ, though both hold the same
// states. Two empty lists are equal, but a null list equals nothing, not even another null.
int zelk_states_list_are_equal(zelk_states_list *a, zelk_states_list *b) {
    if (!a || !b || lst_nelements(a) != lst_nelements(b))
        return 0;
    for (lst_pos pa = lst_first(a), pb = lst_first(b); pa && pb;
         pa = lst_next(pa), pb = lst_next(pb))
        if (static_cast<zelk_dfa_state *>(lst_data(pa))->id !=
            static_cast<zelk_dfa_state *>(lst_data(pb))->id)
            return 0;
    return 1;
}

zelk_dfa_state *zelk_states_list_first(zelk_states_list *list) {
    if (!list)
        return nullptr;
    lst_pos p = lst_first(list);
    return p ? static_cast<zelk_dfa_state *>(lst_data(p)) : nullptr;
}

// Takes a state off the list and returns it; unlike zelk_states_list_first it changes the list.
zelk_dfa_state *zelk_states_list_remove(zelk_states_list *list) {
    return list ? static_cast<zelk_dfa_state *>(lst_dequeue(list)) : nullptr;
}

int zelk_states_list_in(zelk_states_list *list, zelk_dfa_state *state) {
    if (!list || !state)
        return 0;
    void *found = nullptr;
    return lst_lookup(list, 0, state, &found) ? 1 : 0;
}

// A null list counts as empty, in line with the 0 that zelk_states_list_num_of_elems gives for it.
int zelk_states_list_is_empty(zelk_states_list *list) {
    return !list || lst_nelements(list) == 0;
}

int zelk_states_list_num_of_elems(zelk_states_list *list) {
    return list ? lst_nelements(list) : 0;
}

// Stops at the first nonzero result of fn and turns it into -1, so the value itself is lost,
// unlike in zelk_dfa_states_visitor. A callback that needs to tell more has to do so through arg.
int zelk_states_list_iterate(zelk_states_list *list, zelk_states_list_fn fn, void *arg) {
    if (!list || !fn)
        return -1;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        if (fn(static_cast<zelk_dfa_state *>(e), arg) != 0)
            return -1;
    return 0;
}
