// Thin NFA checks from the outside of a finished handle: the proof that a loaded image is
// safe to scan (every offset, word, target and list in bounds, no endless failure chain),
// and the validity slot's walk of the automaton as a tree of states from the roots, which
// the dumps share.
#include "pm/zelk_thin_nfa_analyze.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "zelk_pm_glue.h"

namespace {

// Per 4-byte word of the non-negative area.
enum : uint8_t {
    // A byte left at 0 marks a transition word, so a target that lands inside a state's body has
    // no kind and is refused.
    k_word_match = 0x1,
    k_word_header = 0x2,
    k_walk_open = 0x4, // on the failure chain being followed
    k_walk_done = 0x8, // its failure chain ends in a full state
};

// Owns one byte per word. count must be the allocated size by the time kinds is set, since the
// destructor hands it to the free. Pass it by reference: a copy would free the same array twice.
struct word_kinds {
    uint8_t *kinds = nullptr;
    size_t count = 0;
    ~word_kinds() {
        if (kinds != nullptr)
            PM_KFREE(kinds, count, "zelk_thin_nfa_check_image");
    }
};

// The signed remainder is 0 for negative multiples too. With min_offset -2048, the targets -2048
// and -1024 pass, -512 fails on alignment and -3072 on the lower bound.
bool is_full_target(const zelk_thin_nfa *nfa, int64_t t) {
    return t < 0 && t % ZELK_BNFA_FULL_SIZE == 0 && t >= nfa->min_offset;
}

// The range tests must stay ahead of the array read. With max_offset 0 they fail for every t, so a
// null kinds array is never indexed.
bool is_word_target(const zelk_thin_nfa *nfa, const word_kinds &wk, int64_t t, uint8_t kinds) {
    return t >= 0 && t < nfa->max_offset && t % 4 == 0 && (wk.kinds[t / 4] & kinds) != 0;
}

// Needs list_starts built beforehand: the loop below has no bounds tests of its own and relies on
// the array already being an exact run of lists. What it adds is the id count, recomputed from the
// entries.
int check_lists(const zelk_thin_nfa *nfa, const char **why) {
    if (nfa->list_starts == nullptr || nfa->pat_array == nullptr || nfa->pat_array_size == 0) {
        *why = "empty pattern array";
        return -1;
    }
    // Kept in 64 bits so that id 0xFFFFFFFF gives 0x100000000 instead of wrapping to 0.
    uint64_t highest_plus_one = 0;
    for (uint64_t off = 0; off < nfa->pat_array_size;) {
        uint32_t n = zelk_thin_nfa_load_u32(nfa->pat_array + off);
        for (uint32_t k = 0; k < n; k++) {
            // The id is the first field of a 12-byte entry behind the 4-byte count: for the list
            // at 0, entry 1 has its id at 4 + 12 = 16.
            uint32_t id = zelk_thin_nfa_load_u32(nfa->pat_array + off + 4 + 12 * uint64_t(k));
            if (uint64_t(id) + 1 > highest_plus_one)
                highest_plus_one = uint64_t(id) + 1;
        }
        off += 4 + 12 * uint64_t(n);
    }
    // Exact equality is required. A smaller num_pattern_ids would leave the per-pattern counters
    // too short for the highest id, and a larger one does not describe these lists.
    if (highest_plus_one != nfa->num_pattern_ids) {
        *why = "pattern id count differs from the lists";
        return -1;
    }
    return 0;
}

// The words of [0, max_offset): match words each followed by a header, headers whose
// transitions fit, and nothing else.
int walk_words(const zelk_thin_nfa *nfa, word_kinds &wk, const char **why) {
    const uint8_t *origin = nfa->bnfa;
    int64_t end = nfa->max_offset;
    for (int64_t off = 0; off < end;) {
        uint32_t w = zelk_bnfa_load(origin, off);
        switch (zelk_bnfa_word_type(w)) {
        case ZELK_BNFA_WORD_MATCH:
            if (!zelk_thin_nfa_is_list_start(nfa, zelk_bnfa_match_list(w))) {
                *why = "match word not at a pattern list";
                return -1;
            }
            // The room test comes first so that the following word is loaded only when it lies
            // inside the area. That word's own size is checked when the loop reaches it on the
            // next turn.
            if (off + 4 >= end ||
                zelk_bnfa_word_type(zelk_bnfa_load(origin, off + 4)) != ZELK_BNFA_WORD_HEADER) {
                *why = "match word not followed by a header";
                return -1;
            }
            wk.kinds[off / 4] = k_word_match;
            off += 4;
            break;
        case ZELK_BNFA_WORD_HEADER: {
            // A header with count 2 covers 4 + 8 = 12 bytes, so the walk next expects a state 12
            // bytes further on.
            int64_t size = 4 + 4 * int64_t(zelk_bnfa_header_count(w));
            if (off + size > end) {
                *why = "state words run past max_offset";
                return -1;
            }
            // Only the first word of the state is marked. Its transition words stay 0, which is
            // what keeps them from being accepted as targets.
            wk.kinds[off / 4] = k_word_header;
            off += size;
            break;
        }
        default:
            *why = "word of type 2 or 3 in the partial area";
            return -1;
        }
    }
    return 0;
}

// Runs after walk_words, whose marks it uses to tell a state's start from any other word. Once it
// succeeds, links can be followed without further bounds tests, which check_fail_chains does.
int check_targets(const zelk_thin_nfa *nfa, const word_kinds &wk, const char **why) {
    const uint8_t *origin = nfa->bnfa;
    for (int64_t off = 0; off < nfa->max_offset; off += 4) {
        if (!(wk.kinds[off / 4] & k_word_header))
            continue;
        uint32_t w = zelk_bnfa_load(origin, off);
        int64_t fail = zelk_bnfa_decode_target(w);
        // A failure link may not land on a match word, because zelk_bnfa_partial_next reads the
        // word there as a header and would take the list offset for a target. Transitions may land
        // on one.
        if (!is_full_target(nfa, fail) && !is_word_target(nfa, wk, fail, k_word_header)) {
            *why = "header target is neither a full state nor a header";
            return -1;
        }
        uint32_t n = zelk_bnfa_header_count(w);
        // Starting at -1 lets byte 0 come first. The <= below also refuses a repeated byte, such
        // as 61 after 61.
        int previous = -1;
        for (uint32_t k = 1; k <= n; k++) {
            uint32_t tw = zelk_bnfa_load(origin, off + 4 * int64_t(k));
            // The scan relies on the order: a byte is found by the first word that holds it.
            if (int(tw & 0xFF) <= previous) {
                *why = "transitions not in ascending byte order";
                return -1;
            }
            previous = int(tw & 0xFF);
            int64_t t = zelk_bnfa_decode_target(tw);
            if (!is_full_target(nfa, t) &&
                !is_word_target(nfa, wk, t, k_word_header | k_word_match)) {
                *why = "transition target is not a state";
                return -1;
            }
        }
    }
    // The loop ends exactly at 0 because the caller has already proven min_offset to be a negative
    // multiple of 1024.
    for (int64_t full = nfa->min_offset; full < 0; full += ZELK_BNFA_FULL_SIZE) {
        for (int64_t b = 0; b < 256; b++) {
            // Table entries are plain signed byte offsets, not shifted 24-bit targets, so they are
            // cast and not decoded. The cast keeps the sign: 0xFFFFFC00 becomes -1024.
            int64_t t = static_cast<int32_t>(zelk_bnfa_load(origin, full + 4 * b));
            if (!is_full_target(nfa, t) &&
                !is_word_target(nfa, wk, t, k_word_header | k_word_match)) {
                *why = "full-table entry is not a state";
                return -1;
            }
        }
    }
    return 0;
}

// Headers link to headers without consuming a byte: every such chain must reach a full state.
int check_fail_chains(const zelk_thin_nfa *nfa, word_kinds &wk, const char **why) {
    const uint8_t *origin = nfa->bnfa;
    // Each chain is followed twice, first marking its headers open, then turning them to done.
    // With A -> B -> full state, both end up done, and a later C -> B stops at B. Headers are thus
    // not walked again for every chain that shares them, and the work stays linear in the size of
    // the area.
    for (int64_t start = 0; start < nfa->max_offset; start += 4) {
        uint8_t &k0 = wk.kinds[start / 4];
        if (!(k0 & k_word_header) || (k0 & k_walk_done))
            continue;
        int64_t s = start;
        while (s >= 0 && !(wk.kinds[s / 4] & k_walk_done)) {
            // Earlier chains have had their open marks cleared, so an open header here was met on
            // this same chain: the links have come round to it.
            if (wk.kinds[s / 4] & k_walk_open) {
                *why = "failure links of partial states form a cycle";
                return -1;
            }
            wk.kinds[s / 4] |= k_walk_open;
            // No bounds test is needed: check_targets has shown that each header's target is a
            // full state or another header.
            s = zelk_bnfa_decode_target(zelk_bnfa_load(origin, s));
        }
        // Repeats the same path and stops where the first pass did, at a full state or at a header
        // finished by an earlier chain.
        for (s = start; s >= 0 && !(wk.kinds[s / 4] & k_walk_done);
             s = zelk_bnfa_decode_target(zelk_bnfa_load(origin, s)))
            wk.kinds[s / 4] = static_cast<uint8_t>((wk.kinds[s / 4] & ~k_walk_open) | k_walk_done);
    }
    return 0;
}

} // namespace

// The order of the steps matters. The offset ranges come first because all later loops and the
// allocation depend on them; walk_words then fills the marks that check_targets reads, and
// check_fail_chains follows links only after check_targets has proven them. The caller must supply
// a handle whose blocks match its offsets.
int zelk_thin_nfa_check_image(const zelk_thin_nfa *nfa, const char **why) {
    // An anchored root needs two full tables, its own and the plain root's, so with that flag
    // min_offset must be -2048 or lower; -1024 is enough without it.
    if (nfa->min_offset >= 0 || nfa->min_offset % (int32_t)ZELK_BNFA_FULL_SIZE != 0 ||
        ((nfa->flags & ZELK_THIN_NFA_ANCHORED_ROOT) &&
         nfa->min_offset > -2 * (int32_t)ZELK_BNFA_FULL_SIZE)) {
        *why = "min_offset is not a negative multiple of 1024";
        return -1;
    }
    // The target index is signed, so non-negative indexes end at 2^23 - 1, which is byte offset
    // 33554428, just under the limit of 1 << 25. The test for a negative value comes first, which
    // makes the unsigned cast exact.
    if (nfa->max_offset < 0 || nfa->max_offset % 4 != 0 ||
        uint32_t(nfa->max_offset) >= ZELK_BNFA_MAX_NONNEG_AREA) {
        *why = "max_offset out of range";
        return -1;
    }
    // A match state takes at least 8 bytes, its match word and the header behind it, so a
    // max_offset of 24 allows at most 3.
    if (nfa->num_match_states > uint32_t(nfa->max_offset) / 8) {
        *why = "more match states than the BNFA holds";
        return -1;
    }
    if (check_lists(nfa, why) != 0)
        return -1;
    word_kinds wk;
    wk.count = size_t(nfa->max_offset) / 4;
    // An automaton of full states alone has no words to mark. kinds then stays null and the two
    // word passes are skipped, while check_targets still runs for the full tables.
    if (wk.count != 0) {
        wk.kinds = static_cast<uint8_t *>(PM_KMALLOC(wk.count, "zelk_thin_nfa_check_image"));
        if (wk.kinds == nullptr) {
            *why = "no memory for the check";
            return -1;
        }
        // walk_words writes only at match words and headers, so the zeroes set here are what
        // identifies all other words.
        std::memset(wk.kinds, 0, wk.count);
    }
    if (wk.count != 0 && walk_words(nfa, wk, why) != 0)
        return -1;
    if (check_targets(nfa, wk, why) != 0)
        return -1;
    if (wk.count != 0 && check_fail_chains(nfa, wk, why) != 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The walk of states from the roots

namespace {

constexpr const char *k_topic = "Z_THINNFA|Z_PM";
constexpr const char *k_err = "Z_ERROR";

// Walk directions of an edge: how the target must relate to the source.
enum : int {
    k_dir_fail = 0,  // failure link of a partial state with transitions
    k_dir_leaf = 1,  // failure (or jump) link of a partial state without transitions
    k_dir_child = 2, // explicit transition, or the word after a match word
    k_dir_full = 3,  // entry of a full table
};

struct dump_modes {
    bool graph = false;
    bool csv = false;
};
// Per thread, so a dump in one thread does not change how names are written in another.
// thin_nfa_validation_state_name and thin_nfa_dump_char read it.
thread_local dump_modes t_modes;

// The kind of the state at offset o (its word read when o is not negative).
uint32_t state_type(const zelk_thin_nfa *nfa, int64_t o) {
    // Full states have no header word, so the sign of the offset decides. For other states the low
    // two bits come back untested, and callers must refuse values above THIN_NFA_DESC_MATCH before
    // they ask for the size.
    if (o < 0)
        return THIN_NFA_DESC_FULL;
    return zelk_bnfa_word_type(zelk_bnfa_load(nfa->bnfa, o));
}

// Bytes of the state at o, whose type is known to be valid.
int64_t state_size(const zelk_thin_nfa *nfa, int64_t o, uint32_t type) {
    if (type == THIN_NFA_DESC_FULL)
        return ZELK_BNFA_FULL_SIZE;
    if (type == THIN_NFA_DESC_MATCH)
        return 4;
    return 4 + 4 * int64_t(zelk_bnfa_header_count(zelk_bnfa_load(nfa->bnfa, o)));
}

// Every state's header and body inside [min_offset, max_offset]: the number of states, or -1.
int64_t count_states(const zelk_thin_nfa *nfa) {
    // Steps from state to state by size, so a wrong count in one header shifts all that follows. A
    // match word and the header behind it count as two states.
    const int64_t lo = nfa->min_offset, hi = nfa->max_offset;
    int64_t n = 0;
    for (int64_t o = lo; o < hi; n++) {
        // Must precede state_type, which loads the 4-byte word at o.
        if (o >= 0 && o + 4 > hi) {
            ZELK_DPRINT_ERR(k_err, "%s: State at BNFA offset %d %s %d - out of range (%d:%d)\n",
                            "thin_nfa_validation_count_states", int(o), "header", 4, int(lo),
                            int(hi));
            return -1;
        }
        const uint32_t type = state_type(nfa, o);
        // Stops here because state_size would treat a word of type 2 or 3 as a header and step by
        // a meaningless count.
        if (o >= 0 && type > THIN_NFA_DESC_MATCH)
            return -1;
        const int64_t size = state_size(nfa, o, type);
        if (o + size > hi) {
            ZELK_DPRINT_ERR(k_err, "%s: State at BNFA offset %d %s %d - out of range (%d:%d)\n",
                            "thin_nfa_validation_count_states", int(o), "size", int(size), int(lo),
                            int(hi));
            return -1;
        }
        o += size;
    }
    ZELK_DPRINT_INFO(k_topic, "%s: Found %d states\n", "thin_nfa_validation_count_states", int(n));
    return n;
}

// Fills the descriptors in the same order count_states walked them. Offsets therefore ascend,
// which the binary search in thin_nfa_validation_find needs.
int find_states(thin_nfa_validation *v) {
    const char *f = "thin_nfa_validation_find_states";
    const zelk_thin_nfa *nfa = v->nfa;
    int64_t o = nfa->min_offset;
    uint32_t i = 0;
    for (; o < nfa->max_offset && i < v->num_descs; i++) {
        const uint32_t type = state_type(nfa, o);
        if (o >= 0 && type > THIN_NFA_DESC_MATCH) {
            ZELK_DPRINT_ERR(k_err, "%s: Invalid state type at offset %d - %d\n", f, int(o),
                            int(type));
            return -1;
        }
        const int64_t boundary = type == THIN_NFA_DESC_FULL ? int64_t(ZELK_BNFA_FULL_SIZE) : 4;
        if (o % boundary != 0) {
            ZELK_DPRINT_ERR(k_err, "%s: State offset %d - type %d but not on %d boundary\n", f,
                            int(o), int(type), int(boundary));
            return -1;
        }
        thin_nfa_state_desc &d = v->descs[i];
        d = thin_nfa_state_desc{};
        d.offset = int32_t(o);
        // -1 means not reached yet. visit sets the level once, and unvisited_states looks for
        // descriptors that still hold -1.
        d.level = -1;
        d.type = type;
        // A match word is the same automaton state as the header behind it, so it is an alias from
        // the start. Jump states get this flag only when add_transition discovers them.
        d.desc_flags = type == THIN_NFA_DESC_MATCH ? uint32_t(THIN_NFA_DESC_ALIAS) : 0u;
        d.v = v;
        o += state_size(nfa, o, type);
    }
    // Both conditions count: the walk must use up every descriptor and stop exactly at max_offset,
    // or the two walks disagree.
    if (i != v->num_descs || o != nfa->max_offset) {
        ZELK_DPRINT_ERR(k_err, "%s: Found %d of %d states, reached offset %d, not %d\n", f, int(i),
                        int(v->num_descs), int(o), nfa->max_offset);
        return -1;
    }
    return 0;
}

// With an anchored root, the first table is the anchored one and the plain root follows it: for
// min_offset -2048, ^ROOT is at -2048 and ROOT at -1024. Without the flag the first table is the
// root.
int find_root(thin_nfa_validation *v) {
    const char *f = "thin_nfa_validation_find_root";
    const zelk_thin_nfa *nfa = v->nfa;
    thin_nfa_state_desc *first = thin_nfa_validation_find(v, nfa->min_offset);
    if (first == nullptr) {
        ZELK_DPRINT_ERR(k_err, "%s: Initial state (offset %d) not found\n", f, nfa->min_offset);
        return -1;
    }
    if (nfa->flags & ZELK_THIN_NFA_ANCHORED_ROOT) {
        const int64_t root = int64_t(nfa->min_offset) + ZELK_BNFA_FULL_SIZE;
        v->root_desc = thin_nfa_validation_find(v, root);
        if (v->root_desc == nullptr) {
            ZELK_DPRINT_ERR(k_err, "%s: Failed to find root (offset %u)\n", f, unsigned(root));
            return -1;
        }
        v->anchored_root_desc = first;
    } else {
        v->root_desc = first;
    }
    return 0;
}

// The queue is linked through the descriptors' own next field, so a state may be queued only once
// at a time. visit ensures this by queuing a state only when it first gets a level.
void enqueue(thin_nfa_validation *v, thin_nfa_state_desc *d, bool at_head) {
    d->next = nullptr;
    if (v->queue_head == nullptr) {
        v->queue_head = v->queue_tail = d;
    } else if (at_head) {
        d->next = v->queue_head;
        v->queue_head = d;
    } else {
        v->queue_tail->next = d;
        v->queue_tail = d;
    }
}

thin_nfa_state_desc *dequeue(thin_nfa_validation *v) {
    thin_nfa_state_desc *d = v->queue_head;
    if (d != nullptr) {
        v->queue_head = d->next;
        if (v->queue_head == nullptr)
            v->queue_tail = nullptr;
        d->next = nullptr;
    }
    return d;
}

// With translation on, raw bytes that map to one value give the same label, whichever of them
// reached the state.
uint8_t translated(const zelk_thin_nfa *nfa, uint8_t label) {
    return (nfa->flags & ZELK_THIN_NFA_XLATION) ? nfa->xlation_map[label] : label;
}

// The first edge to reach a state fixes its level, label and parent; later edges change nothing.
// As the queue runs in level order, that level is the shortest distance from the root.
void visit(thin_nfa_validation *v, thin_nfa_state_desc *src, thin_nfa_state_desc *target,
           uint8_t label) {
    if (target->level != -1)
        return;
    if (src->desc_flags & THIN_NFA_DESC_ALIAS) {
        // The same automaton state: it keeps the source's place in the walk.
        target->level = src->level;
        target->label = src->label;
        // An alias's target has the level now being processed, so it must go ahead of the deeper
        // states already waiting. At the tail it would be handled after them and break the level
        // order the failure checks rely on.
        enqueue(v, target, true);
    } else {
        target->level = src->level + 1;
        target->label = translated(v->nfa, label);
        enqueue(v, target, false);
    }
    // The anchored mark passes down to all states first reached through ^ROOT; depth_map uses it
    // to correct their level.
    target->desc_flags |= src->desc_flags & THIN_NFA_DESC_ANCHORED;
    target->parent = src;
}

// Tests one edge against the rule for its direction and queues the target if it is new. why stays
// null for an edge that fits; otherwise the edge is printed and false returned, and the callers go
// on, so one run can report several bad edges.
bool add_transition(thin_nfa_validation *v, thin_nfa_state_desc *src, uint8_t label,
                    int64_t target_offset, int dir) {
    const char *f = "thin_nfa_validation_add_transition";
    thin_nfa_state_desc *t = thin_nfa_validation_find(v, target_offset);
    if (t == nullptr) {
        ZELK_DPRINT_ERR(k_err,
                        "%s: Transition from '%s' by %02x expected dir %d -> BNFA offset %lld - "
                        "no such state\n",
                        f, thin_nfa_validation_state_name(src), label, dir,
                        (long long)target_offset);
        return false;
    }
    const bool visited = t->level != -1;
    const bool match = t->type == THIN_NFA_DESC_MATCH;
    const char *why = nullptr;
    switch (dir) {
    // A failure link leads to a shorter suffix, so its target has a lower level and, in level
    // order, has been visited already. From level 3, a target at level 2 passes and one at level 3
    // does not.
    case k_dir_fail:
        if (!visited)
            why = "fail to unknown state";
        else if (t->level >= src->level)
            why = "fail to higher level";
        else if (match)
            why = "fail transition to match state";
        break;
    case k_dir_leaf:
        if (!visited) {
            // An unvisited target means that the link is a jump to the table that continues this
            // same state, not a failure link. The flags must be set before visit, which otherwise
            // would put the target one level deeper.
            src->desc_flags |= THIN_NFA_DESC_JUMP | THIN_NFA_DESC_ALIAS;
            if (match)
                why = "fail transition to match state from leaf";
            else if (t->offset >= 0)
                why = "Jump state to partial";
            else
                visit(v, src, t, label);
        } else if (t->level >= src->level) {
            why = "fail to higher level from leaf";
        } else if (match) {
            why = "fail transition to match state from leaf";
        }
        break;
    // Partial states hold only the tree's own edges, so a second way into a state is an error.
    case k_dir_child:
        if (visited)
            why = "must be new state";
        else
            visit(v, src, t, label);
        break;
    // A full table has an entry for all 256 bytes, many of which may lead back to shallower
    // states, so a visited target is normal here and visit ignores it.
    default:
        visit(v, src, t, label);
        break;
    }
    if (why == nullptr)
        return true;
    ZELK_DPRINT_ERR(k_err,
                    "%s: Transition from '%s' by %02x expected dir %d -> '%s', levels %d -> %d, "
                    "%s\n",
                    f, thin_nfa_validation_state_name(src), label, dir,
                    thin_nfa_validation_state_name(t), src->level, t->level, why);
    return false;
}

bool check_edges(thin_nfa_validation *v, thin_nfa_state_desc *d) {
    const zelk_thin_nfa *nfa = v->nfa;
    bool ok = true;
    if (d->type == THIN_NFA_DESC_FULL) {
        for (int b = 0; b < 256; b++) {
            const int64_t t = static_cast<int32_t>(zelk_bnfa_load(nfa->bnfa, d->offset + 4 * b));
            // The call stands left of && so that it runs even after an earlier edge has failed.
            ok = add_transition(v, d, uint8_t(b), t, k_dir_full) && ok;
        }
        return ok;
    }
    if (d->type == THIN_NFA_DESC_MATCH)
        return add_transition(v, d, 0, int64_t(d->offset) + 4, k_dir_child);
    const uint32_t header = zelk_bnfa_load(nfa->bnfa, d->offset);
    const uint32_t n = zelk_bnfa_header_count(header);
    // Only a state with no transitions may be a jump, so the count chooses between the two rules
    // for the header's target.
    ok = add_transition(v, d, 0, zelk_bnfa_decode_target(header), n == 0 ? k_dir_leaf : k_dir_fail);
    int previous = -1;
    for (uint32_t k = 1; k <= n; k++) {
        const uint32_t w = zelk_bnfa_load(nfa->bnfa, int64_t(d->offset) + 4 * k);
        const int byte = int(w & 0xFF);
        if (byte <= previous) {
            ZELK_DPRINT_ERR(k_err, "%s: Transitions from state %s not sorted - %02x after %02x\n",
                            "thin_nfa_validation_scan_tree", thin_nfa_validation_state_name(d),
                            byte, previous);
            ok = false;
        }
        previous = byte;
        ok = add_transition(v, d, uint8_t(byte), zelk_bnfa_decode_target(w), k_dir_child) && ok;
    }
    return ok;
}

// Meaningful only after thin_nfa_validation_scan_tree: a level of -1 then shows a state that no
// edge from the roots reaches.
bool unvisited_states(const thin_nfa_validation *v) {
    for (uint32_t i = 0; i < v->num_descs; i++) {
        if (v->descs[i].level == -1) {
            ZELK_DPRINT_ERR(k_err, "%s: State %s never visited\n",
                            "thin_nfa_validation_unvisited_states",
                            thin_nfa_validation_state_name(&v->descs[i]));
            return false;
        }
    }
    return true;
}

// List starts of the pattern array, ascending, each with its count of match words.
using list_refs =
    std::vector<std::pair<uint32_t, uint32_t>, zk::pm_allocator<std::pair<uint32_t, uint32_t>>>;

// Reads the array afresh, without list_starts, and appends each list start with a count of 0 for
// check_match_states to raise.
bool check_pattern_arrays(const zelk_thin_nfa *nfa, list_refs &lists) {
    const char *f = "thin_nfa_validation_check_pattern_arrays";
    if (nfa->pat_array == nullptr || nfa->pat_array_size == 0) {
        ZELK_DPRINT_ERR(k_err, "%s: NULL pattern array (%p) or 0 length (%u)\n", f,
                        (const void *)nfa->pat_array, nfa->pat_array_size);
        return false;
    }
    const uint64_t size = nfa->pat_array_size;
    uint64_t off = 0;
    // At least 4 bytes must remain for the count word. A tail of 1 to 3 bytes ends the loop and
    // fails the size test after it.
    while (off < size && size - off >= 4) {
        try {
            lists.emplace_back(uint32_t(off), 0);
        } catch (const std::bad_alloc &) {
            ZELK_DPRINT_ERR(k_err, "%s: failed to insert value into hash\n", f);
            return false;
        }
        const uint32_t n = zelk_thin_nfa_load_u32(nfa->pat_array + off);
        if (n == 0) {
            ZELK_DPRINT_ERR(k_err, "%s: encounterd a pat array with 0 pattern at offset %u\n", f,
                            unsigned(off));
            return false;
        }
        // A count that is too large carries off past size, which ends the loop before anything
        // there is read. In a 32-byte array, a list of 2 at offset 16 gives 16 + 28 = 44, which is
        // not 32.
        off += 4 + 12 * uint64_t(n);
    }
    if (off != size) {
        ZELK_DPRINT_ERR(k_err, "%s: pat_arr_offset (%llu) is past total size (%u)\n", f,
                        (unsigned long long)off, nfa->pat_array_size);
        return false;
    }
    return true;
}

bool check_match_states(const thin_nfa_validation *v, list_refs &lists) {
    for (uint32_t i = 0; i < v->num_descs; i++) {
        const thin_nfa_state_desc &d = v->descs[i];
        if (d.type != THIN_NFA_DESC_MATCH)
            continue;
        const uint32_t list = zelk_bnfa_match_list(zelk_bnfa_load(v->nfa->bnfa, d.offset));
        // Pairs compare by offset and then by count, so (list, 0) sorts at or before the entry for
        // that offset however often it has been counted. Raising the count keeps the order, as the
        // offsets are distinct.
        auto it = std::lower_bound(lists.begin(), lists.end(), std::make_pair(list, 0u));
        if (it == lists.end() || it->first != list) {
            ZELK_DPRINT_ERR(k_err, "%s: pattern offset (%u) for state %s is not valid!\n",
                            "thin_nfa_validation_check_match_states", list,
                            thin_nfa_validation_state_name(&d));
            return false;
        }
        it->second++;
    }
    return true;
}

// Must follow check_match_states, which does the counting; before it, every list would look
// unused.
bool unused_offsets(const list_refs &lists) {
    for (const auto &[offset, refs] : lists) {
        if (refs == 0) {
            ZELK_DPRINT_ERR(k_err, "%s: offset %u has 0 ref count\n",
                            "thin_nfa_validation_unused_offsets", offset);
            return false;
        }
    }
    return true;
}

// Compares the level found by the walk with the stored depth of each state. depth_map points past
// the full states' entries, so index + full is the position in the block: with min_offset -2048,
// offset -2048 has index -2 and position 0, and offset 8 has index 2 and position 4.
bool depth_map(const thin_nfa_validation *v) {
    const zelk_thin_nfa *nfa = v->nfa;
    const int64_t full = -int64_t(nfa->min_offset) / ZELK_BNFA_FULL_SIZE;
    for (uint32_t i = 0; i < v->num_descs; i++) {
        const thin_nfa_state_desc &d = v->descs[i];
        const int64_t index = zelk_bnfa_depth_index(d.offset);
        // Anchored states sit one level lower in the walk because ^ROOT starts at 1, so a state at
        // level 4 has depth 3.
        const int64_t depth = d.level - ((d.desc_flags & THIN_NFA_DESC_ANCHORED) ? 1 : 0);
        int64_t map = -1;
        if (nfa->depth_map != nullptr && index + full >= 0 && index + full < nfa->depth_map_size) {
            map = nfa->depth_map[index];
            if (map == 255)
                map = nfa->max_depth;
        }
        // The map holds bytes, and 255 stands for any depth from 255 up, read as max_depth. With
        // max_depth 300, a state at depth 270 reads as 300; the second condition accepts it
        // because its depth is at least 255.
        if (map == depth || (map >= 0 && map == int64_t(nfa->max_depth) && depth >= 255))
            continue;
        ZELK_DPRINT_ERR(k_err, "%s: State %s found in depth %d, map says %d (flags %x)\n",
                        "thin_nfa_validation_depth_map", thin_nfa_validation_state_name(&d),
                        int(depth), int(map), d.desc_flags);
        return false;
    }
    return true;
}

// Builds the name backwards from the end of a 50-byte buffer.
struct name_builder {
    char *buf;
    // Index of the first character in use. It starts on the terminator and moves down as text is
    // added.
    size_t pos = 49;
    bool full = false;
    explicit name_builder(char *b) : buf(b) { buf[49] = '\0'; }
    void prepend(const char *text) {
        const size_t len = std::strlen(text);
        // If the text does not fit, its last pos - 1 characters go behind the '?': with pos 3 and
        // a text of 4 characters, the last 2 land in buf[1] and buf[2].
        if (len <= pos) {
            pos -= len;
            std::memcpy(buf + pos, text, len);
            return;
        }
        // Only the latest characters fit: '?' stands for the rest.
        if (pos > 1)
            std::memcpy(buf + 1, text + len - (pos - 1), pos - 1);
        buf[0] = '?';
        pos = 0;
        // Tells the caller to stop climbing, since nothing more can be put in front.
        full = true;
    }
    const char *text() const { return buf + pos; }
};

} // namespace

// On success the caller must release v with thin_nfa_validation_free. On failure no descriptors
// are left allocated. The walk itself is separate: thin_nfa_validation_scan_tree has to run before
// levels and parents mean anything.
int thin_nfa_validation_init(thin_nfa_validation *v, const zelk_thin_nfa *nfa) {
    const char *f = "thin_nfa_validation_init";
    *v = thin_nfa_validation{};
    if (nfa == nullptr || nfa->bnfa == nullptr)
        return -1;
    v->nfa = nfa;
    const int64_t count = count_states(nfa);
    if (count < 0 || count > UINT32_MAX) {
        ZELK_DPRINT_ERR(k_err, "%s: Failed to count states\n", f);
        return -1;
    }
    v->num_descs = uint32_t(count);
    v->descs = static_cast<thin_nfa_state_desc *>(
        PM_KMALLOC(sizeof(thin_nfa_state_desc) * size_t(count), "thin_nfa_validation_init"));
    if (v->descs == nullptr && count != 0) {
        ZELK_DPRINT_ERR(k_err, "%s: Failed to allocate %d state pointers\n", f, int(count));
        return -1;
    }
    // find_states must run first, because find_root searches the descriptors it fills.
    if (find_states(v) != 0 || find_root(v) != 0) {
        ZELK_DPRINT_ERR(k_err, "%s: Failed to fill NFA state info\n", f);
        thin_nfa_validation_free(v);
        return -1;
    }
    return 0;
}

// Descriptor pointers obtained from v are invalid afterwards. The reset comes after the free,
// which needs num_descs for the size, and it makes a second call do nothing.
void thin_nfa_validation_free(thin_nfa_validation *v) {
    if (v->descs != nullptr)
        PM_KFREE(v->descs, sizeof(thin_nfa_state_desc) * v->num_descs, "thin_nfa_validation_init");
    *v = thin_nfa_validation{};
}

// Only an exact state start is found; an offset inside a state gives null, and that is how
// add_transition notices a bad target.
thin_nfa_state_desc *thin_nfa_validation_find(const thin_nfa_validation *v, int64_t offset) {
    thin_nfa_state_desc *end = v->descs + v->num_descs;
    thin_nfa_state_desc *d =
        std::lower_bound(v->descs, end, offset, [](const thin_nfa_state_desc &a, int64_t o) {
            return int64_t(a.offset) < o;
        });
    return d != end && d->offset == offset ? d : nullptr;
}

// Gives the state reached without consuming a byte: the header behind a match word, or a header's
// failure or jump target. A full state has none, and *target is then left untouched.
bool thin_nfa_validation_successor(const thin_nfa_state_desc *d, int64_t *target) {
    if (d->type == THIN_NFA_DESC_FULL)
        return false;
    if (d->type == THIN_NFA_DESC_MATCH)
        *target = int64_t(d->offset) + 4;
    else
        *target = zelk_bnfa_decode_target(zelk_bnfa_load(d->v->nfa->bnfa, d->offset));
    return true;
}

// Walks breadth first from the roots and expects a freshly initialised v, with all levels at -1.
// An error does not stop it, so the remaining states are still visited and checked.
bool thin_nfa_validation_scan_tree(thin_nfa_validation *v) {
    v->root_desc->level = 0;
    enqueue(v, v->root_desc, false);
    if (thin_nfa_state_desc *a = v->anchored_root_desc) {
        // Level 1 keeps failure links from anchored to plain states pointing at a lower level, for
        // example from level 2 to level 1. With level 0 such a link would be refused as not going
        // down.
        a->level = 1;
        a->parent = v->root_desc;
        a->label = '^';
        a->desc_flags |= THIN_NFA_DESC_ANCHORED;
        enqueue(v, a, false);
    }
    bool ok = true;
    while (thin_nfa_state_desc *d = dequeue(v))
        ok = check_edges(v, d) && ok;
    return ok;
}

const char *thin_nfa_validation_state_name(const thin_nfa_state_desc *d) {
    // Three buffers in rotation let one message hold several names, as in add_transition, which
    // prints two. The fourth call in a thread overwrites the first result, so copy a name that
    // must last longer.
    thread_local char names[3][50];
    thread_local unsigned next_name = 0;
    char *buf = names[next_name];
    next_name = (next_name + 1) % 3;
    const thin_nfa_validation *v = d->v;
    if (d == v->root_desc)
        return "ROOT";
    if (d == v->anchored_root_desc)
        return "^ROOT";
    name_builder name(buf);
    // The name grows from its end, so the mark is added first and comes out last, as in "ab*".
    if ((d->desc_flags & THIN_NFA_DESC_ALIAS) && !t_modes.csv)
        name.prepend((d->desc_flags & THIN_NFA_DESC_JUMP) ? "#" : "*");
    for (const thin_nfa_state_desc *p = d; p != v->root_desc && !name.full; p = p->parent) {
        // A state the walk has not reached has no parent chain to spell out, so its offset serves
        // as the name.
        if (p->parent == nullptr) {
            char state[24];
            std::snprintf(state, sizeof state, "STATE_%d", p->offset);
            name.prepend(state);
            break;
        }
        // The step out of an alias consumes no byte, and visit copied the alias's label to its
        // target. Adding both would name the header behind the match word for "a" as "aa".
        if (!(p->parent->desc_flags & THIN_NFA_DESC_ALIAS))
            name.prepend(thin_nfa_dump_char(p->label));
    }
    return name.text();
}

// The result lies in one buffer per thread and lasts until the next call there; name_builder
// copies it at once.
const char *thin_nfa_dump_char(uint8_t c) {
    thread_local char buf[8];
    const bool escape = c == ' ' || !is_print(c) || (t_modes.graph && c == '\\') ||
                        (t_modes.csv && std::strchr("\"'+,-=\\", c) != nullptr);
    // The longest form, in graph mode, is three backslashes, x and two hex digits: 6 characters
    // and the terminator, which fits the 8 bytes.
    if (escape)
        std::snprintf(buf, sizeof buf, "%sx%02X", t_modes.graph ? "\\\\\\" : "\\", c);
    else if (c == '"' || c == '\\')
        std::snprintf(buf, sizeof buf, "\\%c", c);
    else
        std::snprintf(buf, sizeof buf, "%c", c);
    return buf;
}

// The modes stay set for the calling thread until the next call, and state names in validation
// messages follow them too.
void thin_nfa_dump_set_modes(bool graph, bool csv) {
    t_modes.graph = graph;
    t_modes.csv = csv;
}

int zelk_thin_nfa_is_valid(void *h) {
    const char *f = __func__;
    const auto *nfa = static_cast<const zelk_thin_nfa *>(h);
    bool ok = false;
    thin_nfa_validation v;
    if (thin_nfa_validation_init(&v, nfa) != 0) {
        ZELK_DPRINT_ERR(k_err, "%s: Failed to initialize validation data\n", f);
    } else {
        list_refs lists;
        // The order is needed: unvisited_states and depth_map use the levels set by the walk, and
        // check_match_states needs the lists collected just before it. The first failure skips the
        // rest.
        ok = thin_nfa_validation_scan_tree(&v) && unvisited_states(&v) &&
             check_pattern_arrays(nfa, lists) && check_match_states(&v, lists) &&
             unused_offsets(lists) && depth_map(&v);
        thin_nfa_validation_free(&v);
        // What scans rely on beyond the walk: the id count and failure chains that end.
        const char *why = nullptr;
        // Reached only when the walk has passed, and independent of the descriptors, which are
        // already freed. why is set whenever the result is not 0, so it can be printed.
        if (ok && zelk_thin_nfa_check_image(nfa, &why) != 0) {
            ZELK_DPRINT_ERR(k_err, "%s: %s\n", f, why);
            ok = false;
        }
    }
    if (ok) {
        ZELK_DPRINT_INFO(k_topic, "%s: Thin NFA %p validation succeeded\n", f, (const void *)nfa);
        return 1;
    }
    ZELK_DPRINT_ERR(k_err, "%s: Thin NFA %p validation failed\n", f, (const void *)nfa);
    return 0;
}
