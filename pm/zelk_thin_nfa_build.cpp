// Pattern-id lists of the thin NFA's compile-time states, and the hash that lets match
// states with identical lists share one list in the pattern array.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pm/zelk_thin_nfa_compile.h"

namespace {

// Keeps the pattern ids of a trie state as a singly linked list with a tail pointer, and marks the
// state as matching when it gets its first id. Ids come from the pattern that ends at the state
// and later from its failure state. The layout step then writes the list out as a flat record,
// frees the nodes and uses the hash and comparison here to find an identical record.
constexpr const char *k_topic = "Z_THINNFA|Z_PM";

zelk_thin_nfa_pattern_id *node_create(uint32_t id, uint32_t flags, uint32_t length) {
    auto *node = static_cast<zelk_thin_nfa_pattern_id *>(
        PM_KMALLOC(sizeof(zelk_thin_nfa_pattern_id), "zelk_thin_nfa_pattern_id"));
    if (node == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate pattern id\n", __func__);
        return nullptr;
    }
    node->next = nullptr;
    node->id = id;
    node->flags = flags;
    node->length = length;
    return node;
}

// Appending at the tail keeps own ids ahead of inherited ones. The order matters, since the lists
// are later compared byte for byte.
void node_append(zelk_thin_nfa_state *state, zelk_thin_nfa_pattern_id *node) {
    if (state->pattern_ids_tail != nullptr)
        state->pattern_ids_tail->next = node;
    else
        state->pattern_ids = node;
    state->pattern_ids_tail = node;
}

// The flag test makes the count go up once per state, however many ids it gets. The count later
// sizes the list hash.
void mark_match(zelk_thin_nfa_state *state) {
    if (!(state->flags & ZELK_TNS_MATCH)) {
        state->flags |= ZELK_TNS_MATCH;
        state->comp->num_match_states++;
    }
}

// Searches the half-open range from up to, but not including, stop.
bool has_id(const zelk_thin_nfa_pattern_id *from, const zelk_thin_nfa_pattern_id *stop,
            uint32_t id) {
    for (const zelk_thin_nfa_pattern_id *n = from; n != stop; n = n->next)
        if (n->id == id)
            return true;
    return false;
}

} // namespace

int zelk_thin_nfa_state_set_match(zelk_thin_nfa_state *state, uint32_t id, uint32_t flags,
                                  uint32_t length) {
    // A repeated id succeeds without a change: the flags and length stored first stay.
    for (const zelk_thin_nfa_pattern_id *n = state->pattern_ids; n != nullptr; n = n->next) {
        if (n->id == id) {
            ZELK_DPRINT_INFO(k_topic,
                             "%s: Pattern already exists - ID=%d flags=%x(%x) len=%d(%d)\n",
                             __func__, (int)id, flags, n->flags, (int)length, (int)n->length);
            return 0;
        }
    }
    zelk_thin_nfa_pattern_id *node = node_create(id, flags, length);
    if (node == nullptr)
        return -1;
    node_append(state, node);
    mark_match(state);
    ZELK_DPRINT_INFO("Z_THINNFA", "Setting state %s as matching state for pattern-id %d\n",
                     zelk_thin_nfa_state_name(state), (int)id);
    return 0;
}

int zelk_thin_nfa_copy_pattern_ids(zelk_thin_nfa_state *to, const zelk_thin_nfa_state *from) {
    // from's ids are distinct among themselves, so only to's own ids (those present before
    // the copy) can repeat one: the test stays linear in the inherited list.
    const zelk_thin_nfa_pattern_id *own = to->pattern_ids;
    const zelk_thin_nfa_pattern_id *own_last = to->pattern_ids_tail;
    for (const zelk_thin_nfa_pattern_id *n = from->pattern_ids; n != nullptr; n = n->next) {
        // has_id stops before own_last, so that node is tested by itself. With 3, 7 in to and 7, 9
        // in from, 7 is skipped and the list becomes 3, 7, 9.
        if (own_last != nullptr && (has_id(own, own_last, n->id) || own_last->id == n->id))
            continue;
        zelk_thin_nfa_pattern_id *node = node_create(n->id, n->flags, n->length);
        if (node == nullptr) {
            ZELK_DPRINT_ERR(k_topic, "%s: Failed to set ID %d on state %s\n", __func__, (int)n->id,
                            zelk_thin_nfa_state_name(to));
            return -1;
        }
        node_append(to, node);
        mark_match(to);
    }
    return 0;
}

void zelk_thin_nfa_free_pattern_ids(zelk_thin_nfa_state *state) {
    zelk_thin_nfa_pattern_id *n = state->pattern_ids;
    while (n != nullptr) {
        // The link is read before its node is freed.
        zelk_thin_nfa_pattern_id *next = n->next;
        PM_KFREE(n, sizeof *n, "zelk_thin_nfa_pattern_id");
        n = next;
    }
    // Clearing both ends lets the list be freed again or appended to; the match flag stays set.
    state->pattern_ids = nullptr;
    state->pattern_ids_tail = nullptr;
}

uint32_t zelk_thin_nfa_pattern_ids_count(const zelk_thin_nfa_state *state) {
    uint32_t n = 0;
    for (const zelk_thin_nfa_pattern_id *p = state->pattern_ids; p != nullptr; p = p->next)
        n++;
    return n;
}

uint32_t zelk_bnfa_pat_list_hash(uintptr_t key, uintptr_t) {
    const auto *list = reinterpret_cast<const uint8_t *>(key);
    uint32_t n = zelk_thin_nfa_load_u32(list);
    // A count word, then 12 bytes per id: two ids make 28 bytes.
    size_t bytes = 4 + size_t(12) * n;
    uint32_t h = 0;
    for (size_t i = 0; i < bytes; i++)
        h = ((h << 5) ^ (h >> 3)) +
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(list[i])));
    return h;
}

int zelk_bnfa_pat_list_cmp(uintptr_t stored_key, uintptr_t key, uintptr_t) {
    const auto *a = reinterpret_cast<const uint8_t *>(stored_key);
    const auto *b = reinterpret_cast<const uint8_t *>(key);
    uint32_t na = zelk_thin_nfa_load_u32(a), nb = zelk_thin_nfa_load_u32(b);
    // Equal counts mean equal sizes, so the memcmp below stays inside both records.
    if (na != nb)
        return 1;
    int c = std::memcmp(a, b, 4 + size_t(12) * na);
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}
