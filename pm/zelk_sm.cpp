// The SM first-tier engine: the literals of one matcher part as a full Aho-Corasick DFA, so
// that a scan is one table look-up per byte, with no failure links to follow at run time.
// Everything past the compile is the DFA's own: execution, copy, image, checks and dumps.
#include "pm/zelk_sm_internal.h"

#include <cstring>
#include <memory>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_list.h"
#include "pm/zelk_engine_ops.h"
#include "zelk_pm_glue.h"

namespace {

constexpr const char *k_topic = "Z_PM";
constexpr const char *k_err = "Z_ERROR";
constexpr uint32_t k_caseless = 0x10000000u; // ZELK_PM_PATT_CASELESS's bit
constexpr uint32_t k_digitless = ZELK_PM_COMP_DIGITLESS;
const char k_too_complex[] = "This pattern is too complex. Consider rewriting the pattern.";

zelk_dfa *dfa_of(void *h) {
    return static_cast<zelk_dfa *>(h);
}

// Applied to pattern bytes only, as they enter the trie; the scanned buffer is passed on as it
// came, and fold_state makes up for that in the transitions. With both flags set, "A7" enters as
// "a0".
uint8_t fold(uint8_t b, uint32_t flags) {
    if (flags & k_caseless)
        b = uint8_t(to_lower(b));
    if ((flags & k_digitless) && is_digit(b))
        b = '0';
    return b;
}

// Frees a half-built DFA on every early return of zelk_sm_compile, so the failure paths there need
// no cleanup of their own.
struct dfa_deleter {
    void operator()(zelk_dfa *dfa) const { zelk_dfa_destroy(dfa); }
};
using dfa_ptr = std::unique_ptr<zelk_dfa, dfa_deleter>;

// The breadth-first walk's memory: a fail state per state id, and the queue of ids.
struct build_arrays {
    // Owns the single block that holds both arrays; queue only points into its second half and
    // must not be freed separately.
    uint16_t *fail = nullptr;
    uint16_t *queue = nullptr;
    size_t count = 0;
    ~build_arrays() {
        // The size must be the one passed to PM_KMALLOC in zelk_sm_build_dfa, so count may not
        // change between the two.
        if (fail != nullptr)
            PM_KFREE(fail, 2 * count * sizeof(uint16_t), "zelk_sm_build_dfa");
    }
};

// Visitor callback, run once per state; arg points to the compile flags. The trie holds only
// folded bytes, so this gives 'A' to 'Z' the target of their lower-case letter and '1' to '9' the
// target of '0'. It needs the transitions completed by zelk_sm_build_dfa: in a bare trie most
// look-ups would find no next state and end the compile with -1.
int fold_state(zelk_dfa_state *s, void *arg) {
    const uint32_t flags = *static_cast<const uint32_t *>(arg);
    if (flags & k_caseless) {
        for (int c = 'A'; c <= 'Z'; c++) {
            zelk_dfa_state *lower = zelk_dfa_state_get_next_state(s, uint8_t(c - 'A' + 'a'));
            if (lower == nullptr) {
                ZELK_DPRINT_NOTICE(k_topic, "%s: next_state must be valid\n",
                                   "zelk_sm_post_compile");
                return -1;
            }
            zelk_dfa_state_add_trans(s, uint8_t(c), lower);
        }
    }
    if (flags & k_digitless) {
        zelk_dfa_state *zero = zelk_dfa_state_get_next_state(s, '0');
        if (zero == nullptr) {
            ZELK_DPRINT_NOTICE(k_topic, "%s: zero next_state must be valid\n",
                               "zelk_sm_post_compile");
            return -1;
        }
        for (int c = '1'; c <= '9'; c++)
            zelk_dfa_state_add_trans(s, uint8_t(c), zero);
    }
    return 0;
}

int sm_exec(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf, uint32_t vbuf_offset,
            zelk_queue **matches, uint32_t exec_flags, zelk_pm_mask **masks,
            zelk_pm_exec_opq *ctx) {
    return zelk_dfa_tier1_exec(dfa_of(h), buf, len, vbuf, vbuf_offset, matches, exec_flags, masks,
                               ctx);
}

// The size, image and check slots are the REM row's: both handles are DFAs.
constexpr zelk_tier1_ops k_sm_ops = {
    .name = "SM",
    .compile = zelk_sm_compile,
    .exec = sm_exec,
    .duplicate = zelk_sm_duplicate,
    .get_serialize_size = zelk_rem_get_serialized_size,
    .serialize = zelk_rem_serialize,
    .deserialize = zelk_sm_deserialize,
    .is_valid = zelk_rem_is_valid,
    .destroy = zelk_sm_destroy,
    .stats_print = zelk_sm_stats_print,
    .get_common_stats = zelk_sm_get_common_stats,
    .dump = zelk_sm_dump,
};

} // namespace

// Follows the states that earlier literals already made, then adds one state per remaining byte.
// After "abd", the literal "abc" reuses the states for "a" and "ab" and creates one more. Two
// literals that fold to the same bytes end in the same state, which is then marked final once for
// each of them.
int zelk_sm_add_pattern_to_trie(zelk_dfa *dfa, const zelk_pmglob_string *s, uint32_t flags) {
    const char *f = __func__;
    zelk_dfa_state *state = zelk_dfa_get_initial_state(dfa);
    const auto *bytes = reinterpret_cast<const uint8_t *>(s->pattern);
    uint32_t i = 0;
    for (; i < s->size && state != nullptr; i++) {
        zelk_dfa_state *next = zelk_dfa_state_get_next_state(state, fold(bytes[i], flags));
        if (next == nullptr)
            break;
        state = next;
    }
    for (; i < s->size && state != nullptr; i++) {
        // The ids run out one state short of the state limit: the same verdict.
        zelk_dfa_state *next = nullptr;
        // Checked before the create call so that the caller's error record gets the "too complex"
        // text; next stays null and takes the common failure path below.
        if (zelk_dfa_get_num_of_states(dfa) >= ZELK_DFA_GROWING_ID_LIMIT)
            zelk_pm_error_set_details(dfa->err, 2, k_too_complex);
        else
            next = zelk_dfa_state_create(dfa);
        if (next == nullptr) {
            ZELK_DPRINT_NOTICE(k_topic, "%s: Function zelk_dfa_state_create failed \n", f);
            return -1;
        }
        if (zelk_dfa_state_add_trans(state, fold(bytes[i], flags), next) != 0) {
            ZELK_DPRINT_NOTICE(k_topic, "%s: Function zelk_dfa_state_add_trans failed \n", f);
            return -1;
        }
        state = next;
    }
    if (state == nullptr)
        return -1;
    // The length flag tells how to read the last argument, the literal's size in bytes. Any
    // negative result becomes -1 and any other becomes 0.
    return zelk_dfa_state_set_final(state, uint32_t(s->id), s->flags | ZELK_PM_PATT_AUX_IS_LENGTH,
                                    s->size) < 0
               ? -1
               : 0;
}

// The walk reads and writes the build-time tables directly: two look-ups per byte of every
// state make the compile's main cost.
int zelk_sm_build_dfa(zelk_dfa *dfa) {
    const char *f = __func__;
    zelk_dfa_state *root = zelk_dfa_get_initial_state(dfa);
    if (root == nullptr) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: Error in function zelk_dfa_get_initial_state\n", f);
        return -1;
    }
    build_arrays a;
    // The walk creates no states, so this count holds to the end. Each non-root state has one
    // parent in the trie and is queued once, hence count entries are enough for the queue as well
    // as for the fail states.
    a.count = zelk_dfa_get_num_of_states(dfa);
    a.fail =
        static_cast<uint16_t *>(PM_KMALLOC(2 * a.count * sizeof(uint16_t), "zelk_sm_build_dfa"));
    if (a.fail == nullptr) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: Error allocating fail_states\n", f);
        return -1;
    }
    a.queue = a.fail + a.count;
    size_t head = 0, tail = 0;
    const uint16_t root_id = root->id;
    a.fail[root_id] = root_id;
    // The root has no shallower state to fall back on, so a byte that starts no literal loops to
    // the root. States one byte deep fail to the root and seed the queue.
    for (int b = 0; b < 256; b++) {
        const uint16_t child = root->next[b];
        if (child == ZELK_DFA_NO_TRANS) {
            root->next[b] = root_id;
        } else {
            a.fail[child] = root_id;
            a.queue[tail++] = child;
        }
    }
    // Breadth first: a fail state is shallower, so complete before it is used.
    while (head < tail) {
        const uint16_t id = a.queue[head++];
        zelk_dfa_state *s = zelk_dfa_state_by_id(dfa, id);
        const zelk_dfa_state *fs = zelk_dfa_state_by_id(dfa, a.fail[id]);
        for (int b = 0; b < 256; b++) {
            // Both targets are read before s->next[b] is written: a missing transition is still
            // recognisable here, and only real trie children are queued.
            const uint16_t child = s->next[b], via_fail = fs->next[b];
            if (child == ZELK_DFA_NO_TRANS) {
                // A scan that cannot go on from s continues as its fail state would, which is what
                // removes failure links from the run time.
                s->next[b] = via_fail;
                continue;
            }
            // The child's longest proper suffix in the trie is where the fail state of s goes on
            // the same byte. With "he" and "she", state "sh" fails to "h"; on 'e' the child is
            // "she" and via_fail is "he", so "she" fails to "he".
            a.fail[child] = via_fail;
            a.queue[tail++] = child;
            zelk_dfa_state *inherited = zelk_dfa_state_by_id(dfa, via_fail);
            // A match ending in the fail state also ends here: reaching "she" must report "he"
            // too. One copy is enough for a whole chain of suffixes, because the shallower state
            // received its own inherited ids earlier in the walk.
            if (zelk_dfa_state_is_final(inherited) &&
                zelk_dfa_state_copy_final_ids(zelk_dfa_state_by_id(dfa, child), inherited) != 0) {
                ZELK_DPRINT_NOTICE(k_topic, "%s: Error in function zelk_dfa_state_copy_final_ids\n",
                                   f);
                return -1;
            }
        }
    }
    return 0;
}

// Must run after zelk_sm_build_dfa, whose completed transitions fold_state copies. With both
// flags, "Ab1" is stored as "ab0", and the added transitions let "aB7" reach the same final state.
// Without either flag the DFA is left as it is.
int zelk_sm_post_compile(zelk_dfa *dfa, uint32_t flags) {
    if (!(flags & (k_caseless | k_digitless)))
        return 0;
    if (zelk_dfa_states_visitor(dfa, fold_state, &flags) != 0) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: zelk_dfa_states_visitor() failed \n", __func__);
        return -1;
    }
    return 0;
}

// Copies the operations table into the caller's row, whereas zelk_sm_register passes a pointer to
// the static table itself.
int zelk_sm_init(zelk_tier1_ops *row) {
    if (row == nullptr) {
        ZELK_DPRINT_ERR(k_err, ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    *row = k_sm_ops;
    return 0;
}

// The engine is registered under the thin-NFA identifier, although what runs behind it is the full
// DFA.
int zelk_sm_register(void) {
    return zelk_tier1_register(ZELK_TIER1_THIN_NFA, &k_sm_ops);
}

// The order of steps is fixed: root, trie, completed transitions, folded transitions, finalize.
// Returns null on failure. An empty list leaves just the root, whose 256 transitions all lead back
// to itself.
void *zelk_sm_compile(zelk_pmglob_patterns *patterns, uint32_t flags, zelk_pm_error *err) {
    const char *f = __func__;
    if (patterns == nullptr) {
        ZELK_DPRINT_ERR(k_err, ZELK_INVALID_ARGS, f);
        return nullptr;
    }
    dfa_ptr dfa(zelk_dfa_create(flags, err));
    if (!dfa)
        return nullptr;
    zelk_dfa_set_state_limit(dfa.get(), 0);
    // The root has to exist and be set as initial state before the first literal, since each
    // insertion starts from the initial state.
    zelk_dfa_state *root = zelk_dfa_state_create(dfa.get());
    if (root == nullptr || zelk_dfa_set_initial_state(dfa.get(), root) != 0)
        return nullptr;
    // The strings are folded as they enter the trie: the caller's list stays as it is.
    void *e = nullptr;
    for (lst_pos p = lst_iterate(patterns, nullptr, &e); p; p = lst_iterate(patterns, p, &e)) {
        if (zelk_sm_add_pattern_to_trie(dfa.get(), static_cast<zelk_pmglob_string *>(e), flags) !=
            0) {
            ZELK_DPRINT_NOTICE(k_topic, "%s: Function zelk_sm_add_pattern_to_trie failed \n", f);
            return nullptr;
        }
    }
    if (zelk_sm_build_dfa(dfa.get()) != 0) {
        ZELK_DPRINT_NOTICE(k_topic, "%s: Function zelk_sm_build_dfa failed \n", f);
        return nullptr;
    }
    if (zelk_sm_post_compile(dfa.get(), flags) != 0)
        return nullptr;
    // The caller's error record does not outlive the compile.
    dfa->err = nullptr;
    // release() gives up ownership before the call, so dfa_ptr no longer frees the DFA and the
    // handle returned is whatever zelk_dfa_finalize yields.
    return zelk_dfa_finalize(dfa.release());
}

void *zelk_sm_duplicate(void *h) {
    return zelk_dfa_duplicate(dfa_of(h));
}

void *zelk_sm_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                          zelk_vbuf_iter *vbuf_pos) {
    return zelk_dfa_deserialize(cursor, left, vbuf, vbuf_pos);
}

void zelk_sm_destroy(void *h) {
    zelk_dfa_destroy(dfa_of(h));
}

void zelk_sm_stats_print(void *h) {
    zelk_dfa_stats_print(dfa_of(h), 2);
}

zelk_pm_stats_common *zelk_sm_get_common_stats(void *h) {
    return zelk_dfa_get_common_stats(dfa_of(h));
}

// Format 0 writes XML and 1 writes CSV, each returning the printer's own result; other values, 2
// included, give a notice and -1 without touching the handle.
int zelk_sm_dump(void *h, int format) {
    switch (format) {
    case 0:
        return zelk_dfa_dump_xml(dfa_of(h));
    case 1:
        return zelk_dfa_dump_csv(dfa_of(h));
    case 2:
        ZELK_DPRINT_NOTICE(k_err, "%s: WIKI format unsupported\n", __func__);
        return -1;
    default:
        ZELK_DPRINT_NOTICE(k_err, "%s: Invalid dump format %d\n", __func__, format);
        return -1;
    }
}
