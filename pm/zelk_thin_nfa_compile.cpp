// Thin NFA compilation: the compile-time trie with its failure links and full/partial
// decisions, then its layout as the BNFA inside a new engine handle.
#include "pm/zelk_thin_nfa_compile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_config.h"
#include "platform/plat_list.h"
#include "pm/zelk_thin_nfa_dfa.h"

namespace {

// Turns a list of patterns into a binary automaton held in one handle. Patterns first form a trie,
// with a separate root for anchored ones if that option is on; a breadth-first pass then sets
// failure links and passes matches down them. Next each state gets its offset, full tables below
// zero and match words and partial states from zero up, and the words, tables and pattern lists
// are written there. The steps share one compile structure, which owns the intermediate data until
// the finished handle is taken out of it.
constexpr const char *k_topic = "Z_THINNFA|Z_PM";
constexpr const char *k_trace = "Z_THINNFA";
constexpr const char *k_limit_detail = "Thin NFA exceeds the limits of its binary form";
constexpr const char *k_limit_msg = "%s: %s of %u bytes exceeds the limit %u of the binary form\n";

void set_detail(zelk_thin_nfa_comp *comp, const char *detail) {
    zelk_pm_error_set_details(comp->error, 1, detail);
}

// Without a table each byte stands for itself.
uint8_t xlate(const zelk_thin_nfa_comp *comp, uint8_t b) {
    return comp->xlation != nullptr ? comp->xlation[b] : b;
}

// The environment first, then the product configuration.
const char *option_value(const char *name) {
    const char *v = getenv(name);
    return v != nullptr ? v : plat_config_get_value("ZT1", name);
}

// An option that is not set counts as enabled. Text that atoi reads as zero, such as "0" or a
// word, disables it.
bool option_enabled(const char *name) {
    const char *v = option_value(name);
    return v == nullptr || atoi(v) != 0;
}

// Ids are given in creation order and also locate the state: the quotient by the block size picks
// the block, the remainder the slot. Blocks are allocated when first needed and never moved, so
// pointers to states stay valid until the structure is destroyed.
zelk_thin_nfa_state *state_create(zelk_thin_nfa_comp *comp, uint32_t depth, const char *text,
                                  uint32_t flags) {
    uint32_t id = comp->num_states;
    uint32_t block = id / ZELK_TN_BLOCK_STATES;
    if (block >= ZELK_TN_MAX_BLOCKS) {
        ZELK_DPRINT_ERR(k_topic, "%s: State %d in block %d exceeds limit %d\n", __func__, (int)id,
                        (int)block, (int)ZELK_TN_MAX_BLOCKS);
        set_detail(comp, "Failed to allocate state");
        return nullptr;
    }
    if (comp->state_blocks[block] == nullptr) {
        size_t bytes = sizeof(zelk_thin_nfa_state) * ZELK_TN_BLOCK_STATES;
        comp->state_blocks[block] =
            static_cast<zelk_thin_nfa_state *>(ZT_KMALLOC(bytes, "zelk_thin_nfa_state_create"));
        if (comp->state_blocks[block] == nullptr) {
            ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate a state block size %lu for state %d\n",
                            __func__, (unsigned long)bytes, (int)id);
            set_detail(comp, "Failed to allocate state");
            return nullptr;
        }
    }
    zelk_thin_nfa_state *s = &comp->state_blocks[block][id % ZELK_TN_BLOCK_STATES];
    std::memset(s, 0, sizeof *s);
    s->id = id;
    s->flags = flags;
    s->depth = depth;
    s->comp = comp;
    // The text is borrowed, not copied: its first depth bytes spell the path to this state, so the
    // pattern must outlive the compile structure's use of names.
    s->text = text;
    // The unset value marks a state that has no place yet; calc_offsets tests it to place each
    // state once.
    s->offset = static_cast<int32_t>(ZELK_BNFA_UNSET);
    s->entry_offset = static_cast<int32_t>(ZELK_BNFA_UNSET);
    // Roots are always full, and so are unanchored states in the first tiers: with full_tiers at
    // 3, depths 0, 1 and 2. This needs s->comp set above, because marking a state full updates the
    // count there.
    if ((flags & ZELK_TNS_ROOT) || (depth < comp->full_tiers && !(flags & ZELK_TNS_ANCHORED)))
        zelk_thin_nfa_mark_full(s);
    // Counted last, so a failed creation leaves the number of states unchanged.
    comp->num_states++;
    return s;
}

// Children are sorted by byte, so the search can stop at the first larger one.
zelk_thin_nfa_state *find_child(const zelk_thin_nfa_state *s, uint8_t ch) {
    for (zelk_thin_nfa_state *c = s->children; c != nullptr && c->ch <= ch; c = c->next_sibling)
        if (c->ch == ch)
            return c;
    return nullptr;
}

// Links child into the parent's sorted list. The caller has already checked that the parent has no
// child for ch; a second one would be hidden behind the first in find_child.
void add_transition(zelk_thin_nfa_state *parent, uint8_t ch, zelk_thin_nfa_state *child) {
    zelk_thin_nfa_comp *comp = parent->comp;
    zelk_thin_nfa_state **link = &parent->children;
    while (*link != nullptr && (*link)->ch <= ch)
        link = &(*link)->next_sibling;
    child->next_sibling = *link;
    *link = child;
    child->ch = ch;
    parent->num_trans++;

    // The tunable can lower the limit but not raise it above what a partial header can hold.
    int limit = zelk_thin_nfa_max_partial_trans < (int)ZELK_BNFA_MAX_PARTIAL_TRANS
                    ? zelk_thin_nfa_max_partial_trans
                    : (int)ZELK_BNFA_MAX_PARTIAL_TRANS;
    // The signed 64-bit comparison keeps a negative limit negative. With a limit of 4, the fifth
    // child turns the parent into a full state.
    if ((int64_t)parent->num_trans > limit && !(parent->flags & ZELK_TNS_FULL)) {
        ZELK_DPRINT_INFO(k_trace, "%s: State %s has %d transitions - making it full\n", __func__,
                         zelk_thin_nfa_state_name(parent), (int)parent->num_trans);
        zelk_thin_nfa_mark_full(parent);
    }
    // The flag marks the end of a run of one byte that starts at the unanchored root, and moves
    // down as the run grows. For "aaab" it goes from "a" to "aa" to "aaa" and stays there, as 'b'
    // differs. set_fail_state uses it once the trie is complete.
    if (parent == comp->root) {
        child->flags |= ZELK_TNS_SAME_RUN;
    } else if ((parent->flags & ZELK_TNS_SAME_RUN) && ch == parent->ch) {
        parent->flags &= ~ZELK_TNS_SAME_RUN;
        child->flags |= ZELK_TNS_SAME_RUN;
    }
}

// Anchored patterns get their own root if the optimization is on; otherwise they share the
// ordinary one. The anchored root is created at the first such pattern, so a null pointer means
// that there is no anchored branch.
zelk_thin_nfa_state *get_root_state(zelk_thin_nfa_comp *comp, uint32_t patt_flags) {
    if (!(patt_flags & ZELK_PM_PATT_START_ANCHORED) || !(comp->flags & ZELK_TNC_ANCHOR_OPT))
        return comp->root;
    if (comp->anchored_root == nullptr) {
        comp->anchored_root = state_create(comp, 0, nullptr, ZELK_TNS_ROOT | ZELK_TNS_ANCHORED);
        if (comp->anchored_root == nullptr)
            ZELK_DPRINT_ERR(k_topic, "%s: Failed to create the anchored root state\n", __func__);
    }
    return comp->anchored_root;
}

// The child's failure state is where the parent's failure state goes on the same byte. With "she"
// and "he", the parent "sh" fails to "h", which goes to "he" on 'e', so "she" fails to "he". The
// search starts at the parent's failure state because the parent itself would give back the child.
// A child of the root gets the root, since the root has no failure state.
int set_fail_state(zelk_thin_nfa_state *parent, uint8_t ch, zelk_thin_nfa_state *child) {
    zelk_thin_nfa_comp *comp = parent->comp;
    zelk_thin_nfa_state *fail = zelk_thin_nfa_calc_transition(comp, parent->fail_state, ch);
    child->fail_state = fail;
    ZELK_DPRINT_INFO(k_trace,
                     "%s: The fail state of %s is %s (parent %s, parent->fail_state %s, char "
                     "%02x)\n",
                     __func__, zelk_thin_nfa_state_name(child), zelk_thin_nfa_state_name(fail),
                     zelk_thin_nfa_state_name(parent), zelk_thin_nfa_state_name(parent->fail_state),
                     ch);
    if (fail->flags & ZELK_TNS_MATCH) {
        ZELK_DPRINT_INFO(k_trace, "%s: Fail state %s is finite - so is %s\n", __func__,
                         zelk_thin_nfa_state_name(fail), zelk_thin_nfa_state_name(child));
        // One copy is enough: the failure state comes earlier in the breadth-first order and has
        // already taken the ids of its own failure chain.
        if (zelk_thin_nfa_copy_pattern_ids(child, fail) != 0) {
            ZELK_DPRINT_ERR(k_topic, "%s: Failed to copy pattern IDs from %s to %s\n", __func__,
                            zelk_thin_nfa_state_name(fail), zelk_thin_nfa_state_name(child));
            set_detail(comp, "Failed to copy pattern IDs");
            return -1;
        }
    }
    // On a long run of one byte, the partial state "aaa" would fail to "aa" and come back to "aaa"
    // for each further 'a'. A full table answers with one look-up.
    if (zelk_thin_nfa_optimize_contig_chars && (child->flags & ZELK_TNS_SAME_RUN) &&
        !(child->flags & ZELK_TNS_FULL)) {
        ZELK_DPRINT_INFO(k_trace,
                         "%s: State %s is a maximal identical character sequence - making it "
                         "full\n",
                         __func__, zelk_thin_nfa_state_name(child));
        zelk_thin_nfa_mark_full(child);
    }
    return 0;
}

// Whether every byte of sub's goto list is in the goto list of s (both sorted).
bool goto_subset(const zelk_thin_nfa_state *sub, const zelk_thin_nfa_state *s) {
    const zelk_thin_nfa_state *b = s->children;
    for (const zelk_thin_nfa_state *a = sub->children; a != nullptr; a = a->next_sibling) {
        // b only moves forward, which works because both lists are sorted and makes the test one
        // merge pass. An empty sub list is a subset of anything.
        while (b != nullptr && b->ch < a->ch)
            b = b->next_sibling;
        if (b == nullptr || b->ch != a->ch)
            return false;
    }
    return true;
}

// Finds a later state on the failure chain that gives the same result. If s has children on c and
// d and its failure state only on c, a byte that s lacks is also missing there, so that state can
// be passed over. The walk stops at a full state, which settles every byte itself, and at the
// root.
zelk_thin_nfa_state *find_reduced_fail_state(const zelk_thin_nfa_state *s) {
    zelk_thin_nfa_state *f = s->fail_state;
    if (f == nullptr)
        return nullptr;
    while (f->fail_state != nullptr && !(f->flags & ZELK_TNS_FULL)) {
        // The count is a cheap first test: a longer goto list cannot be a subset of a shorter one.
        if (s->num_trans < f->num_trans || !goto_subset(f, s))
            break;
        f = f->fail_state;
    }
    return f;
}

// Threads every state through bfs_next in breadth-first order: the root, the anchored root,
// then by depth, the unanchored states of a depth before the anchored ones. Failure links
// only lead to states earlier in this order.
zelk_thin_nfa_state *bfs_order_all(zelk_thin_nfa_comp *comp) {
    zelk_thin_nfa_state *head = comp->root, *tail = comp->root;
    comp->root->bfs_next = nullptr;
    if (comp->anchored_root != nullptr) {
        // Placing the anchored root directly behind the root is what puts unanchored states ahead
        // of anchored ones at each later depth.
        tail->bfs_next = comp->anchored_root;
        tail = comp->anchored_root;
        tail->bfs_next = nullptr;
    }
    // The loop walks the same list that its body extends, so the list serves as the queue and
    // needs no storage of its own.
    for (zelk_thin_nfa_state *s = head; s != nullptr; s = s->bfs_next) {
        for (zelk_thin_nfa_state *c = s->children; c != nullptr; c = c->next_sibling) {
            // Links from an earlier ordering may still be here and would lead the walk astray.
            c->bfs_next = nullptr;
            tail->bfs_next = c;
            tail = c;
        }
    }
    return head;
}

// Reduction in breadth-first order: a state's failure state is then already reduced, and a
// reduced link only skips states the state would pass over itself, so the links are the
// ones the plain id-order pass gives, in linear time on long chains.
void reduce_fail_states(zelk_thin_nfa_comp *comp) {
    for (zelk_thin_nfa_state *s = bfs_order_all(comp); s != nullptr; s = s->bfs_next) {
        // A full state's table already has an entry for each byte, so a shorter failure link would
        // save nothing at search time.
        if (s->flags & ZELK_TNS_FULL)
            continue;
        zelk_thin_nfa_state *reduced = find_reduced_fail_state(s);
        if (reduced != s->fail_state) {
            ZELK_DPRINT_INFO(k_trace, "%s: Changing fail state of %s from %s to %s\n", __func__,
                             zelk_thin_nfa_state_name(s), zelk_thin_nfa_state_name(s->fail_state),
                             zelk_thin_nfa_state_name(reduced));
            s->fail_state = reduced;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The compile-time automaton

void zelk_thin_nfa_mark_full(zelk_thin_nfa_state *state) {
    // Counts each state once, however many rules ask for it to be full. calc_offsets derives the
    // size of the negative area from this count, so the flag must not be set without it.
    if (!(state->flags & ZELK_TNS_FULL)) {
        state->flags |= ZELK_TNS_FULL;
        state->comp->num_full_states++;
    }
}

const char *zelk_thin_nfa_state_name(const zelk_thin_nfa_state *state) {
    // Four rotating buffers per thread let one message print four names, as set_fail_state does. A
    // name is overwritten by the fourth call after it.
    thread_local char buffers[4][100];
    thread_local unsigned next = 0;
    char *b = buffers[next++ % 4];
    if (state == nullptr) {
        std::snprintf(b, 100, "NULL/-1");
        return b;
    }
    size_t n = 0;
    if (state->flags & ZELK_TNS_ANCHORED)
        b[n++] = '^';
    if (state->text != nullptr) {
        // With the '^' at most 91 bytes come before the id, which leaves 9 for the slash, the
        // digits and the terminator; snprintf cuts off what does not fit.
        for (uint32_t i = 0; i < state->depth && i < 90; i++) {
            unsigned char c = static_cast<unsigned char>(state->text[i]);
            // Unprintable bytes show as dots, so different states can look alike; the id after the
            // slash tells them apart.
            b[n++] = std::isprint(c) ? static_cast<char>(c) : '.';
        }
    } else {
        const char *word = (state->flags & ZELK_TNS_ROOT) ? "ROOT" : "INVALID";
        size_t len = std::strlen(word);
        std::memcpy(b + n, word, len);
        n += len;
    }
    std::snprintf(b + n, 100 - n, "/%u", state->id);
    return b;
}

zelk_thin_nfa_comp *zelk_thin_nfa_comp_create(zelk_pm_error *err) {
    auto *comp = static_cast<zelk_thin_nfa_comp *>(
        ZT_KMALLOC(sizeof(zelk_thin_nfa_comp), "zelk_thin_nfa_comp_create"));
    if (comp == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate nfa_comp\n", __func__);
        return nullptr;
    }
    // Zeroing gives null blocks, tables and roots, which lets the destroy function work on a
    // structure that is only partly built.
    std::memset(comp, 0, sizeof *comp);
    // Set before the root is created, because state_create reports a failure through this pointer.
    comp->error = err;
    comp->root = state_create(comp, 0, nullptr, ZELK_TNS_ROOT);
    if (comp->root == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to create the root state\n", __func__);
        zelk_thin_nfa_comp_destroy(comp);
        return nullptr;
    }
    return comp;
}

void zelk_thin_nfa_comp_destroy(zelk_thin_nfa_comp *comp) {
    if (comp == nullptr)
        return;
    // The id lists go first, since their heads are stored in the state blocks freed next.
    for (uint32_t id = 0; id < comp->num_states; id++)
        zelk_thin_nfa_free_pattern_ids(
            &comp->state_blocks[id / ZELK_TN_BLOCK_STATES][id % ZELK_TN_BLOCK_STATES]);
    for (uint32_t b = 0; b < ZELK_TN_MAX_BLOCKS; b++)
        if (comp->state_blocks[b] != nullptr)
            ZT_KFREE(comp->state_blocks[b], sizeof(zelk_thin_nfa_state) * ZELK_TN_BLOCK_STATES,
                     "zelk_thin_nfa_state_create");
    if (comp->xlation != nullptr)
        PM_KFREE(comp->xlation, 512, "zelk_thin_nfa_create_xlation_tab");
    // Still set here only if the build failed after creating the handle; a successful compile
    // clears the pointer first.
    zelk_thin_nfa_destroy(comp->bnfa);
    zelk_hash_destroy(comp->pat_list_hash);
    ZT_KFREE(comp, sizeof *comp, "zelk_thin_nfa_comp_create");
}

// Must run before the first pattern is added: the tiers and the anchor option are read while
// states are created, and later changes would not reach existing states.
void zelk_thin_nfa_select_options(zelk_thin_nfa_comp *comp, uint32_t comp_flags) {
    if (option_enabled("ZELK_PM_ENABLE_ANCHOR_OPT")) {
        comp->flags |= ZELK_TNC_ANCHOR_OPT;
        ZELK_DPRINT_INFO(k_trace, "%s: Enabled anchor optimization\n", __func__);
    }
    bool reduce = (comp_flags & ZELK_PM_COMP_REDUCE_SIZE) != 0;
    int tiers = 2;
    // The reduced size fixes the tiers at 2 and ignores the setting. Otherwise 3 is the default
    // and the setting replaces it; text without a leading number gives 0.
    if (!reduce) {
        tiers = 3;
        if (const char *v = option_value("ZELK_PM_FULL_TIERS_NUM"))
            tiers = atoi(v);
    }
    // A negative count in the u32 field would make every state full.
    comp->full_tiers = tiers < 0 ? 0 : static_cast<uint32_t>(tiers);
    ZELK_DPRINT_INFO(
        k_trace, "%s: Using %d full state tiers (reduce size %sused, rzx=%d 64bit=%d)\n", __func__,
        (int)comp->full_tiers, reduce ? "" : "not ", plat_is_virtual_system(), 0);
    // Chooses how full tables are filled: from a finished table on the failure chain, or by a
    // search for each byte.
    if (option_enabled("ZELK_PM_ENABLE_RECURSIVE_COMPILE")) {
        comp->flags |= ZELK_TNC_RECURSIVE;
        ZELK_DPRINT_INFO(k_trace, "%s: Enabled recursive compilation\n", __func__);
    }
    // The root was created before the tiers were known; it is full by its kind anyway.
}

int zelk_thin_nfa_create_xlation_tab(zelk_thin_nfa_comp *comp, uint32_t comp_flags) {
    // Bit 0 asks for caseless and bit 1 for digitless translation, so both together give 3. For 0
    // no table is made, and a null pointer then means that bytes stay as they are.
    uint32_t mode = ((comp_flags & ZELK_PM_PATT_CASELESS) ? 1u : 0u) |
                    ((comp_flags & ZELK_PM_COMP_DIGITLESS) ? 2u : 0u);
    if (mode == 0)
        return 0;
    // Two tables of 256 bytes: the first maps a byte to the one that stands for it, the second
    // links equivalent bytes so that put_entry can step through them.
    comp->xlation = static_cast<uint8_t *>(PM_KMALLOC(512, "zelk_thin_nfa_create_xlation_tab"));
    if (comp->xlation == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate translation table\n", __func__);
        return -1;
    }
    zelk_pmglob_char_xlation_build(mode, comp->xlation);
    zelk_pmglob_char_xlation_build_reverse(comp->xlation, comp->xlation + 256);
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_NOTICE, k_trace))
        zelk_pmglob_char_xlation_dump(comp->xlation, comp->xlation + 256, __func__);
    ZELK_DPRINT_INFO(k_trace, "%s: Using%s%s translation table\n", __func__,
                     (mode & 1) ? " caseless" : "", (mode & 2) ? " digitless" : "");
    return 0;
}

// Follows the part of the path that already exists, then adds a state for each remaining byte.
// After "abd", the pattern "abc" reuses "a" and "ab" and creates one state of depth 3. On failure
// the states added so far remain in the trie and are freed with the compile structure.
int zelk_thin_nfa_add_pattern_to_trie(zelk_thin_nfa_comp *comp, const zelk_pmglob_string *s) {
    ZELK_DPRINT_INFO(k_trace, "%s: Adding pattern: %s flags=%x\n", __func__,
                     zelk_pmglob_string_to_debug_charp(s), s->flags);
    zelk_thin_nfa_state *cur = get_root_state(comp, s->flags);
    if (cur == nullptr)
        return -1;
    const auto *bytes = reinterpret_cast<const uint8_t *>(s->pattern);
    uint32_t i = 0;
    for (; i < s->size; i++) {
        // Search and insertion both use translated bytes, so patterns that differ only in
        // equivalent bytes share one path.
        zelk_thin_nfa_state *child = find_child(cur, xlate(comp, bytes[i]));
        if (child == nullptr)
            break;
        cur = child;
    }
    // i carries on from the loop above: the first missing byte is the first one to get a new
    // state.
    for (; i < s->size; i++) {
        // The anchored mark passes from parent to child, starting at the anchored root, so the
        // whole branch carries it.
        zelk_thin_nfa_state *child =
            state_create(comp, i + 1, s->pattern, cur->flags & ZELK_TNS_ANCHORED);
        if (child == nullptr)
            return -1;
        uint8_t ch = xlate(comp, bytes[i]);
        add_transition(cur, ch, child);
        ZELK_DPRINT_INFO(k_trace, "%s: Added new state+transition %s -> %s by 0x%02x offset %d\n",
                         __func__, zelk_thin_nfa_state_name(cur), zelk_thin_nfa_state_name(child),
                         ch, (int)i);
        cur = child;
    }
    // A pattern of size 0 creates no state and puts its id on the root it started from.
    if (zelk_thin_nfa_state_set_match(cur, static_cast<uint32_t>(s->id), s->flags, s->size) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: Could not add the pattern_id %d to final state %s\n",
                        __func__, (int)s->id, zelk_thin_nfa_state_name(cur));
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to save pattern info for state %s\n", __func__,
                        zelk_thin_nfa_state_name(cur));
        set_detail(comp, "Failed to save pattern information");
        return -1;
    }
    return 0;
}

// The transition the automaton makes on ch: the first state on the failure chain with a child for
// it decides. If there is none, or state is null, the result is the unanchored root.
zelk_thin_nfa_state *zelk_thin_nfa_calc_transition(zelk_thin_nfa_comp *comp,
                                                   zelk_thin_nfa_state *state, uint8_t ch) {
    for (zelk_thin_nfa_state *s = state; s != nullptr; s = s->fail_state)
        if (zelk_thin_nfa_state *c = find_child(s, ch))
            return c;
    return comp->root;
}

// Breadth-first over the finished trie, because a child's link is worked out from its parent's
// link and from states nearer the root. It must run once all patterns are in: a state added later
// would have no link and no inherited ids.
int zelk_thin_nfa_calc_fail_states(zelk_thin_nfa_comp *comp) {
    comp->root->fail_state = nullptr;
    zelk_thin_nfa_state *head = comp->root, *tail = comp->root;
    comp->root->bfs_next = nullptr;
    if (comp->anchored_root != nullptr) {
        // Lets a search in the anchored branch fall back to the ordinary one, so unanchored
        // patterns that start at the same place are still found.
        comp->anchored_root->fail_state = comp->root;
        comp->anchored_root->bfs_next = nullptr;
        tail->bfs_next = comp->anchored_root;
        tail = comp->anchored_root;
    }
    while (head != nullptr) {
        zelk_thin_nfa_state *s = head;
        head = s->bfs_next;
        // The state just taken out was also the last one. Without this reset the next child would
        // be linked behind it and lost to the queue.
        if (head == nullptr)
            tail = nullptr;
        for (zelk_thin_nfa_state *c = s->children; c != nullptr; c = c->next_sibling) {
            if (set_fail_state(s, c->ch, c) != 0) {
                ZELK_DPRINT_ERR(k_topic, "%s: Failed to calculate fail states\n", __func__);
                return -1;
            }
            // A leaf has its link now and no children that need it, so it is not queued.
            if (c->num_trans == 0)
                continue;
            c->bfs_next = nullptr;
            if (tail != nullptr)
                tail->bfs_next = c;
            else
                head = c;
            tail = c;
        }
    }
    comp->flags |= ZELK_TNC_FAIL_DONE;
    // Reduction comes after the ids are copied. A skipped state may be a matching one, and its ids
    // must already be in the states that fail past it.
    reduce_fail_states(comp);
    return 0;
}

// The id is checked against the number of states created, so a slot that is allocated but unused
// is not returned either.
zelk_thin_nfa_state *zelk_thin_nfa_get_state(zelk_thin_nfa_comp *comp, uint32_t id,
                                             const char *caller) {
    if (id >= comp->num_states) {
        ZELK_DPRINT_ERR(k_topic, "%s: No state %u (%u states)\n", caller ? caller : __func__, id,
                        comp->num_states);
        return nullptr;
    }
    return &comp->state_blocks[id / ZELK_TN_BLOCK_STATES][id % ZELK_TN_BLOCK_STATES];
}

zelk_thin_nfa_state *zelk_thin_nfa_get_subsequent_state(zelk_thin_nfa_comp *comp,
                                                        zelk_thin_nfa_state *state) {
    uint32_t id = state->id + 1;
    if (id >= comp->num_states)
        return nullptr;
    return &comp->state_blocks[id / ZELK_TN_BLOCK_STATES][id % ZELK_TN_BLOCK_STATES];
}

// ---------------------------------------------------------------------------------------------
// The BNFA layout

namespace {

// Visits states in creation order. The root is created with the compile structure and so has id 0,
// which makes it the right start for a walk over all ids.
#define FOR_EACH_STATE(comp, s)                                                                    \
    for (zelk_thin_nfa_state *s = (comp)->root; s != nullptr;                                      \
         s = zelk_thin_nfa_get_subsequent_state((comp), s))

// Gives a full state the next table below zero and skips one that is already placed, so the roots
// can be placed ahead of the general pass. The test on running keeps a surplus full state out of
// the area from zero up.
void set_full_offset(zelk_thin_nfa_state *s, int64_t &running) {
    if ((s->flags & ZELK_TNS_FULL) && s->offset == (int32_t)ZELK_BNFA_UNSET && running < 0) {
        s->offset = static_cast<int32_t>(running);
        running += ZELK_BNFA_FULL_SIZE;
    }
}

// Decides every offset before anything is written, because words and tables refer to states that
// may be laid out later. Full tables fill the area that ends at zero: three of them lie at -3, -2
// and -1 times the table size.
int calc_offsets(zelk_thin_nfa_comp *comp) {
    int64_t running = -int64_t(ZELK_BNFA_FULL_SIZE) * comp->num_full_states;
    comp->min_offset = static_cast<int32_t>(running);
    // The anchored root, if there is one, takes the lowest offset and the root the next. Otherwise
    // the root is lowest.
    if (comp->anchored_root != nullptr)
        set_full_offset(comp->anchored_root, running);
    set_full_offset(comp->root, running);
    FOR_EACH_STATE(comp, s)
    set_full_offset(s, running);
    // Anything but zero means that the count of full states disagrees with their flags, and the
    // two areas would overlap or leave a gap.
    if (running != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: %u full states left the offset at %lld\n", __func__,
                        comp->num_full_states, (long long)running);
        return -1;
    }
    uint32_t partial = 0;
    FOR_EACH_STATE(comp, s) {
        bool full = (s->flags & ZELK_TNS_FULL) != 0;
        // A match word takes 4 bytes directly before a partial state. A full state's table lies
        // elsewhere, so its match word is followed by a jump word, 8 bytes in all. At 100, a
        // matching partial state with two children has entry 100 and offset 104 and ends at 116; a
        // matching full state placed next has its entry at 116 and its jump at 120.
        if (s->entry_offset == (int32_t)ZELK_BNFA_UNSET && (s->flags & ZELK_TNS_MATCH)) {
            s->entry_offset = static_cast<int32_t>(running);
            running += full ? 8 : 4;
        }
        if (s->offset == (int32_t)ZELK_BNFA_UNSET && !full) {
            s->offset = static_cast<int32_t>(running);
            // One header word and one word per child.
            running += 4 + 4 * int64_t(s->num_trans);
            partial++;
        }
        // Edges lead to entry_offset, so a state without a match must have it equal to its own
        // offset.
        if (!(s->flags & ZELK_TNS_MATCH))
            s->entry_offset = s->offset;
        // Tested after each state, so the sum passes the limit by one state at most before the
        // layout is given up. Reaching the limit exactly is refused as well.
        if (running >= ZELK_BNFA_MAX_NONNEG_AREA) {
            ZELK_DPRINT_ERR(k_topic, k_limit_msg, __func__, "BNFA partial area", (unsigned)running,
                            (unsigned)ZELK_BNFA_MAX_NONNEG_AREA);
            set_detail(comp, k_limit_detail);
            return -1;
        }
    }
    comp->max_offset = static_cast<int32_t>(running);
    ZELK_DPRINT_INFO(k_trace, "%s: BNFA size - %u full states, %u partial states, total %u bytes\n",
                     __func__, comp->num_full_states, partial,
                     (unsigned)(comp->max_offset - comp->min_offset));
    return 0;
}

bool check_state_space(const zelk_thin_nfa_comp *comp, int64_t offset, int64_t size,
                       const char *kind, const zelk_thin_nfa_state *s) {
    // Full tables must lie at multiples of their size and the words from zero up at multiples of
    // 4. The remainder of a negative multiple is 0 too, so one form of test serves both.
    bool aligned = offset < 0 ? offset % ZELK_BNFA_FULL_SIZE == 0 : offset % 4 == 0;
    if (!aligned || offset < comp->min_offset || offset + size > comp->max_offset) {
        ZELK_DPRINT_ERR(k_topic, "%s: %s state %s at offsets %lld:%lld outside %d:%d\n", __func__,
                        kind, zelk_thin_nfa_state_name(s), (long long)offset,
                        (long long)(offset + size), comp->min_offset, comp->max_offset);
        return false;
    }
    ZELK_DPRINT_INFO(k_trace, "%s: Adding %s state %s, offsets %d:%d\n", __func__, kind,
                     zelk_thin_nfa_state_name(s), (int)offset, (int)(offset + size));
    return true;
}

// nfa->bnfa points at offset zero, inside the automaton's memory, so negative offsets reach the
// full tables. The caller checks the range first.
void put_word(zelk_thin_nfa *nfa, int64_t offset, uint32_t word) {
    std::memcpy(nfa->bnfa + static_cast<ptrdiff_t>(offset), &word, sizeof word);
}

// The pattern array while it grows. end is the number of bytes used and the offset of the next
// list; allocated is the size to give back when freeing. A non-null array is still owned by
// fill_states.
struct pat_array_builder {
    uint8_t *array = nullptr;
    uint32_t allocated = 0;
    uint32_t end = 0;
};

// Sizes the array for the case that no two lists are equal. It must run before copy_pat_list,
// which frees the lists counted here.
int patterns_prepare(zelk_thin_nfa_comp *comp, pat_array_builder &pb) {
    uint64_t sum = 0;
    FOR_EACH_STATE(comp, s)
    if (s->flags & ZELK_TNS_MATCH)
        sum += 4 + 12 * uint64_t(zelk_thin_nfa_pattern_ids_count(s));
    // An empty pattern list ends up here: without a matching state the compile fails with this
    // message.
    if (sum == 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: no finite states?!\n", __func__);
        set_detail(comp, "no finite states?!");
        return -1;
    }
    // Lists are shared as they are copied, so the array may end well below the sum; it can
    // never pass the limit of the match word's offset field.
    pb.allocated = static_cast<uint32_t>(
        sum < ZELK_BNFA_MAX_PAT_ARRAY - 1 ? sum : uint64_t(ZELK_BNFA_MAX_PAT_ARRAY - 1));
    pb.array = static_cast<uint8_t *>(PM_KMALLOC(pb.allocated, "zelk_bnfa_match_patterns"));
    if (pb.array == nullptr) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: failed to allocate %d bytes for complete pattern array\n",
                        __func__, (int)pb.allocated);
        set_detail(comp, "Failed to allocate complete pattern array");
        return -1;
    }
    // Sized by the number of matching states, which is also the largest number of different lists.
    // The compile structure owns it.
    comp->pat_list_hash = zelk_hash_create(comp->num_match_states, zelk_bnfa_pat_list_hash,
                                           zelk_bnfa_pat_list_cmp, 0);
    if (comp->pat_list_hash == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: failed to create patterns hash table for %u finite states\n",
                        __func__, comp->num_match_states);
        set_detail(comp, "Failed to create patterns hash table");
        return -1;
    }
    return 0;
}

// Writes the record that the hash and the comparison read back: the count, then id, flags and
// length in 4 bytes each. n must be the length of the list, since it also decides how many bytes
// are hashed.
void write_list(uint8_t *at, const zelk_thin_nfa_state *s, uint32_t n) {
    std::memcpy(at, &n, 4);
    uint8_t *p = at + 4;
    for (const zelk_thin_nfa_pattern_id *id = s->pattern_ids; id != nullptr; id = id->next) {
        std::memcpy(p, &id->id, 4);
        std::memcpy(p + 4, &id->flags, 4);
        std::memcpy(p + 8, &id->length, 4);
        p += 12;
    }
}

// Copies the state's list to the end of the array, or finds an identical one; the list's
// offset comes back in *list_offset.
int copy_pat_list(zelk_thin_nfa_comp *comp, pat_array_builder &pb, zelk_thin_nfa_state *s,
                  uint32_t *list_offset) {
    uint32_t n = zelk_thin_nfa_pattern_ids_count(s);
    uint64_t bytes = 4 + 12 * uint64_t(n);
    uint8_t *candidate = nullptr;
    // A list that would reach the limit cannot be written in place, but it costs nothing if an
    // equal one is already stored. It is then built in a temporary buffer just for the look-up.
    bool scratch = uint64_t(pb.end) + bytes >= ZELK_BNFA_MAX_PAT_ARRAY;
    if (scratch) {
        // Over the limit unless an identical list is already there.
        candidate = bytes < ZELK_BNFA_MAX_PAT_ARRAY
                        ? static_cast<uint8_t *>(PM_KMALLOC(bytes, "zelk_bnfa_copy_pat_list"))
                        : nullptr;
        if (candidate == nullptr) {
            ZELK_DPRINT_ERR(k_topic, k_limit_msg, __func__, "Pattern array",
                            (unsigned)std::min<uint64_t>(pb.end + bytes, UINT32_MAX),
                            (unsigned)ZELK_BNFA_MAX_PAT_ARRAY);
            set_detail(comp, k_limit_detail);
            return -1;
        }
    } else {
        // Written at the end of the array without moving the end yet. There is room, because the
        // array was sized for the sum of all lists or up to the limit just tested.
        candidate = pb.array + pb.end;
    }
    write_list(candidate, s, n);
    // The written record replaces the nodes, which frees memory while the array fills. The match
    // flag stays, as later steps still depend on it.
    zelk_thin_nfa_free_pattern_ids(s);
    uintptr_t stored = zelk_hash_lookup_key(comp->pat_list_hash, (uintptr_t)candidate);
    if (scratch) {
        // stored points into the pattern array and not at the candidate, so it stays usable after
        // this.
        PM_KFREE(candidate, bytes, "zelk_bnfa_copy_pat_list");
        if (stored == 0) {
            ZELK_DPRINT_ERR(k_topic, k_limit_msg, __func__, "Pattern array",
                            (unsigned)std::min<uint64_t>(pb.end + bytes, UINT32_MAX),
                            (unsigned)ZELK_BNFA_MAX_PAT_ARRAY);
            set_detail(comp, k_limit_detail);
            return -1;
        }
    }
    // The end does not move, so the next list overwrites this copy. If two states hold the same
    // single id with equal flags and length, the first takes 16 bytes at offset 0 and the second
    // gets offset 0 too.
    if (stored != 0) {
        *list_offset = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(stored) - pb.array);
        return 0;
    }
    *list_offset = pb.end;
    // The hash keeps the address of the list, so the array must not move while lists are still
    // being looked up. If the insert fails, the list is stored anyway and later equal lists are
    // just not shared with it.
    if (zelk_hash_insert(comp->pat_list_hash, (uintptr_t)candidate, 1) == 0)
        ZELK_DPRINT_ERR(k_topic, "%s: failed to insert pattern into hash. non-critical error.\n",
                        __func__);
    pb.end += static_cast<uint32_t>(bytes);
    return 0;
}

// Cuts the array to the bytes used and hands it to the handle. It comes after the last look-up,
// because the reallocation may move the array and leave the addresses in the hash stale.
int patterns_finalize(zelk_thin_nfa_comp *comp, zelk_thin_nfa *nfa, pat_array_builder &pb) {
    if (pb.end == pb.allocated) {
        ZELK_DPRINT_INFO(k_trace, "%s: no size change %u bytes\n", __func__, pb.end);
    } else {
        ZELK_DPRINT_INFO(k_trace, "%s: reducing size from %u to %u\n", __func__, pb.allocated,
                         pb.end);
        void *shrunk = PM_KREALLOC(pb.array, pb.allocated, pb.end, "zelk_bnfa_match_patterns");
        // The old block is still valid and still in pb, with its old size, so the guard in
        // fill_states frees it.
        if (shrunk == nullptr) {
            ZELK_DPRINT_ERR("Z_ERROR",
                            "%s: failed to allocate %d bytes for complete pattern array\n",
                            __func__, (int)pb.end);
            set_detail(comp, "Failed to allocate complete pattern array");
            return -1;
        }
        pb.array = static_cast<uint8_t *>(shrunk);
        pb.allocated = pb.end;
    }
    nfa->pat_array = pb.array;
    nfa->pat_array_size = pb.end;
    // Ownership has passed to the handle; the null pointer keeps the guard from freeing the array.
    pb.array = nullptr;
    return 0;
}

// Records the depth under each offset at which the state can be met: the state itself, its match
// word and its jump word. Depths above 255 are stored as 255, so 300 reads as 255.
void update_depth_map(zelk_thin_nfa *nfa, const zelk_thin_nfa_state *s) {
    uint8_t d = s->depth < 255 ? static_cast<uint8_t>(s->depth) : 255;
    nfa->depth_map[zelk_bnfa_depth_index(s->offset)] = d;
    if (s->entry_offset != s->offset) {
        nfa->depth_map[zelk_bnfa_depth_index(s->entry_offset)] = d;
        // For a matching partial state the word after the match word is the state itself, which is
        // already recorded.
        if (int64_t(s->entry_offset) + 4 != s->offset)
            nfa->depth_map[zelk_bnfa_depth_index(int64_t(s->entry_offset) + 4)] = d;
    }
}

int build_partial_state(zelk_thin_nfa_comp *comp, zelk_thin_nfa *nfa, zelk_thin_nfa_state *s) {
    if (!check_state_space(comp, s->offset, 4 + 4 * int64_t(s->num_trans), "partial", s))
        return -1;
    // The header holds the size of the child list in bytes, 12 for three children, together with
    // the failure target. The target is the failure state's own offset and not its match word,
    // because its ids are already in this state's list. The root is full, so a partial state has a
    // failure state here.
    put_word(nfa, s->offset, (s->num_trans * 4) | zelk_bnfa_encode_target(s->fail_state->offset));
    int64_t at = s->offset + 4;
    // Child words follow in byte order. They lead to entry_offset, so reaching a matching child
    // passes its match word first.
    for (const zelk_thin_nfa_state *c = s->children; c != nullptr; c = c->next_sibling, at += 4)
        put_word(nfa, at, c->ch | zelk_bnfa_encode_target(c->entry_offset));
    return 0;
}

int build_match_state(zelk_thin_nfa_comp *comp, zelk_thin_nfa *nfa, zelk_thin_nfa_state *s,
                      uint32_t list_offset) {
    if (!check_state_space(comp, s->entry_offset, 4, "match", s))
        return -1;
    // The list offset sits above the low 8 bits, which is why the pattern array has a size limit.
    put_word(nfa, s->entry_offset, (list_offset << 8) | ZELK_BNFA_WORD_MATCH);
    // True for full states, whose table is not next to the match word; the jump word leads there.
    if (int64_t(s->entry_offset) + 4 != s->offset) {
        if (!check_state_space(comp, int64_t(s->entry_offset) + 4, 4, "jump", s))
            return -1;
        put_word(nfa, int64_t(s->entry_offset) + 4, zelk_bnfa_encode_target(s->offset));
    }
    return 0;
}

int32_t *full_table(zelk_thin_nfa *nfa, const zelk_thin_nfa_state *s) {
    return reinterpret_cast<int32_t *>(nfa->bnfa + static_cast<ptrdiff_t>(s->offset));
}

// Writes entry b and the entries of every byte equivalent to it, unless taken already.
void put_entry(const zelk_thin_nfa_comp *comp, int32_t *table, uint64_t taken[4], uint8_t b,
               int32_t target) {
    uint32_t x = b;
    // Steps through the bytes equivalent to b until it is back at b. If 'a' and 'A' are
    // equivalent, starting from one also fills the other. The second half of the translation table
    // must therefore form closed rings.
    do {
        // One bit per byte value: byte 200 is bit 8 of word 3. A set bit protects an entry written
        // by a state nearer to the one being built.
        if (!((taken[x / 64] >> (x % 64)) & 1u)) {
            taken[x / 64] |= uint64_t(1) << (x % 64);
            table[x] = target;
        }
        x = comp->xlation != nullptr ? comp->xlation[256 + x] : x;
    } while (x != b);
}

// The table of the first full state on the failure chain, overlaid by the goto entries of
// the partial states between it and s, the farthest first, then by s's own children. Taken
// nearest first, where the first writer of an entry wins: the same table without recursion
// or a stack, however long the chain.
void build_full_chain(const zelk_thin_nfa_comp *comp, zelk_thin_nfa *nfa,
                      const zelk_thin_nfa_state *s) {
    int32_t *table = full_table(nfa, s);
    uint64_t taken[4] = {0, 0, 0, 0};
    const zelk_thin_nfa_state *t = s;
    for (;;) {
        // If s has a child on c, and its partial failure state has children on c and d, then c
        // comes from s and d from the failure state. The bytes left over come from the base table
        // below.
        for (const zelk_thin_nfa_state *c = t->children; c != nullptr; c = c->next_sibling)
            put_entry(comp, table, taken, c->ch, c->entry_offset);
        t = t->fail_state;
        if (t == nullptr || (t->flags & ZELK_TNS_FULL))
            break;
    }
    // There is no base only for the root, whose failure link is null. Its remaining bytes lead
    // back to the root itself, through its match word if it has one.
    const int32_t *base = t != nullptr ? full_table(nfa, t) : nullptr;
    for (uint32_t b = 0; b < 256; b++)
        if (!((taken[b / 64] >> (b % 64)) & 1u))
            table[b] = base != nullptr ? base[b] : s->entry_offset;
}

// Entry by entry: the explicit child, else the transition of the failure chain.
void build_full_per_byte(zelk_thin_nfa_comp *comp, zelk_thin_nfa *nfa, zelk_thin_nfa_state *s) {
    int32_t *table = full_table(nfa, s);
    uint64_t taken[4] = {0, 0, 0, 0};
    for (uint32_t b = 0; b < 256; b++) {
        // Trie edges carry translated bytes, so a byte that maps to another is left to put_entry,
        // which fills it together with the byte that stands for it.
        if (comp->xlation != nullptr && comp->xlation[b] != b)
            continue;
        zelk_thin_nfa_state *next = find_child(s, static_cast<uint8_t>(b));
        if (next == nullptr)
            next = zelk_thin_nfa_calc_transition(comp, s->fail_state, static_cast<uint8_t>(b));
        put_entry(comp, table, taken, static_cast<uint8_t>(b), next->entry_offset);
    }
}

// Full tables in breadth-first order: the full state a table starts from lies earlier on
// the failure chain, hence earlier in that order, and is written already.
int build_full_states(zelk_thin_nfa_comp *comp, zelk_thin_nfa *nfa) {
    // Ordered afresh, because the queue used for the failure links left out the leaves, and a leaf
    // can be full.
    for (zelk_thin_nfa_state *s = bfs_order_all(comp); s != nullptr; s = s->bfs_next) {
        if (!(s->flags & ZELK_TNS_FULL))
            continue;
        if (!check_state_space(comp, s->offset, ZELK_BNFA_FULL_SIZE, "full", s))
            return -1;
        if (comp->flags & ZELK_TNC_RECURSIVE)
            build_full_chain(comp, nfa, s);
        else
            build_full_per_byte(comp, nfa, s);
        s->flags |= ZELK_TNS_WRITTEN;
    }
    return 0;
}

// Writes everything into the new handle. Full tables need just the offsets, so they can come
// first; the pass over the states then stores each match list and writes the match word that
// refers to it, the partial states and the depths.
int fill_states(zelk_thin_nfa_comp *comp, zelk_thin_nfa *nfa) {
    pat_array_builder pb;
    // Frees the pattern array on the early returns below; after patterns_finalize has succeeded
    // there is nothing left for it to free.
    zk::scope_guard guard([&pb] {
        if (pb.array != nullptr)
            PM_KFREE(pb.array, pb.allocated, "zelk_bnfa_match_patterns");
    });
    if (patterns_prepare(comp, pb) != 0)
        return -1;
    if (build_full_states(comp, nfa) != 0)
        return -1;
    FOR_EACH_STATE(comp, s) {
        if (s->flags & ZELK_TNS_MATCH) {
            uint32_t list_offset = 0;
            // Called once per matching state, since it frees the state's list. The offset it
            // returns goes straight into the match word.
            if (copy_pat_list(comp, pb, s, &list_offset) != 0)
                return -1;
            if (build_match_state(comp, nfa, s, list_offset) != 0)
                return -1;
        }
        if (s->depth > nfa->max_depth)
            nfa->max_depth = s->depth;
        if (!(s->flags & ZELK_TNS_FULL)) {
            if (build_partial_state(comp, nfa, s) != 0)
                return -1;
            s->flags |= ZELK_TNS_WRITTEN;
        }
        update_depth_map(nfa, s);
    }
    return patterns_finalize(comp, nfa, pb);
}

} // namespace

int zelk_thin_nfa_build_bnfa(zelk_thin_nfa_comp *comp, uint32_t num_pattern_ids) {
    if (calc_offsets(comp) != 0)
        return -1;
    // Stored in the compile structure at once, so that a failure further down frees the handle
    // along with the rest.
    comp->bnfa = zelk_thin_nfa_create(comp->num_match_states, comp->min_offset, comp->max_offset,
                                      num_pattern_ids);
    if (comp->bnfa == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Error creating the NFA\n", __func__);
        set_detail(comp, "Failed to allocate BNFA");
        return -1;
    }
    zelk_thin_nfa *nfa = comp->bnfa;
    if (comp->anchored_root != nullptr)
        nfa->flags |= ZELK_THIN_NFA_ANCHORED_ROOT;
    if (fill_states(comp, nfa) != 0)
        return -1;
    const char *why = nullptr;
    // Comes after fill_states, which is what puts the pattern array and its size into the handle.
    if (zelk_thin_nfa_index_lists(nfa, &why) != 0) {
        set_detail(comp, "Failed to allocate BNFA");
        return -1;
    }
    if (comp->xlation != nullptr) {
        // Just the first half is copied: the rings of equivalent bytes are needed only to fill the
        // tables.
        std::memcpy(nfa->xlation_map, comp->xlation, 256);
        nfa->flags |= ZELK_THIN_NFA_XLATION;
    }
    nfa->stat_states = comp->num_states;
    nfa->stat_final_states = comp->num_match_states;
    // Done last, when the states, the pattern array and the translation map are all in the handle.
    zelk_thin_nfa_attach_dfa(nfa);
    ZELK_DPRINT_INFO(k_trace, "%s: Created binary Thin NFA %p\n", __func__, (void *)nfa);
    return 0;
}

// Runs the steps in the order they depend on: options, translation, trie, failure links, layout.
// It returns a handle that the caller owns, or null on failure, where the owner below frees what
// was built.
void *zelk_thin_nfa_compile(zelk_pmglob_patterns *lss_list, uint32_t comp_flags,
                            zelk_pm_error *err) {
    ZELK_DPRINT_INFO(k_topic, "%s: Compiling Thin NFA, flags=%x\n", __func__, comp_flags);
    zk::owner<zelk_thin_nfa_comp, zelk_thin_nfa_comp_destroy> owned(zelk_thin_nfa_comp_create(err));
    zelk_thin_nfa_comp *comp = owned.get();
    if (comp == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Error Creating compile time structure\n", __func__);
        // Reported through err directly, since there is no compile structure to carry it.
        zelk_pm_error_set_details(err, 1, "Failed to allocate compilation information");
        return nullptr;
    }

    zelk_thin_nfa_select_options(comp, comp_flags);
    if (zelk_thin_nfa_create_xlation_tab(comp, comp_flags) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: Function zelk_thin_nfa_create_xlation_tab failed \n",
                        __func__);
        return nullptr;
    }
    uint32_t highest = 0;
    bool any = false;
    void *element = nullptr;
    if (lss_list != nullptr) {
        for (lst_pos p = lst_iterate(lss_list, nullptr, &element); p != nullptr;
             p = lst_iterate(lss_list, p, &element)) {
            const auto *s = static_cast<const zelk_pmglob_string *>(element);
            if (zelk_thin_nfa_add_pattern_to_trie(comp, s) != 0) {
                ZELK_DPRINT_ERR(k_topic, "%s: Function zelk_thin_nfa_add_pattern_to_trie failed \n",
                                __func__);
                return nullptr;
            }
            uint32_t id = static_cast<uint32_t>(s->id);
            if (!any || id > highest)
                highest = id;
            any = true;
        }
    }
    if (zelk_thin_nfa_calc_fail_states(comp) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: zelk_thin_nfa_calc_fail_states failed\n", __func__);
        return nullptr;
    }
    // Ids count from 0, so the number passed is one more than the highest: ids 2 and 7 give 8,
    // gaps included.
    if (zelk_thin_nfa_build_bnfa(comp, highest + 1) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: zelk_thin_nfa_build_bnfa failed\n", __func__);
        return nullptr;
    }
    zelk_thin_nfa *nfa = comp->bnfa;
    // Takes the handle out of the structure, whose destruction at the end of this function would
    // otherwise destroy it.
    comp->bnfa = nullptr;
    ZELK_DPRINT_INFO(k_topic, "%s: Successfully compiled Thin NFA %p\n", __func__, (void *)nfa);
    return nfa;
}
