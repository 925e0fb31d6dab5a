// Thompson NFAs in a pool of DFA states: byte edges are a state's transitions, epsilon edges
// its states list. Builders consume the handles they are given, on failure too, so the
// environment's count of live handles stays right; states stay in the pool until the
// environment goes.
#include <cctype>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_dfa_internal.h"
#include "pattern/zelk_nfa_internal.h"
#include "pattern/zelk_pmglob_range.h"

namespace {

// Relies on __func__ expanding where the macro is used, so the trace names the builder and not a
// shared helper.
#define NFA_ENTERING() ZELK_DPRINT_NOTICE(ZELK_NFA_TOPIC, "entering %s\n", __func__)

zelk_nfa *new_handle(zelk_nfa_env *env, zelk_dfa_state *start, zelk_dfa_state *end) {
    zelk_nfa *h = zelk_nfa_env_create_nfa(env);
    if (h) {
        h->start = start;
        h->end = end;
    }
    return h;
}

// The pool's caseless flag decides here how a byte edge is written, so builders pass the byte as
// given. zelk_nfa_dup bypasses this call: the rows it copies already hold whatever edges the flag
// produced.
int add_edge(zelk_nfa_env *env, zelk_dfa_state *from, uint8_t byte, zelk_dfa_state *to) {
    if (zelk_nfa_env_pool_flags(env) & ZELK_NFA_FLAG_CASELESS)
        return zelk_dfa_state_add_trans_insensitive(from, byte, to);
    return zelk_dfa_state_add_trans(from, byte, to);
}

// Two new states with start -> end by epsilon; NULL on failure.
zelk_nfa *two_states(zelk_nfa_env *env, bool epsilon) {
    zelk_dfa_state *s = zelk_nfa_create_state(env);
    zelk_dfa_state *e = s ? zelk_nfa_create_state(env) : nullptr;
    // A null e covers failure of either state, since e is attempted only after s succeeds. States
    // already made stay in the pool; no handle exists yet, so there is no count to undo.
    if (!e || (epsilon && zelk_nfa_add_epsilon(s, e) != 0))
        return nullptr;
    return new_handle(env, s, e);
}

} // namespace

// ---- environments and handles ----

zelk_nfa_env *zelk_nfa_env_create(uint32_t flags, zelk_pm_error *error) {
    auto *env = static_cast<zelk_nfa_env *>(PM_KMALLOC(sizeof(zelk_nfa_env), __func__));
    if (!env) {
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        return nullptr;
    }
    // The caller's flags go to the pool, where add_edge reads them back. env->flags is a separate
    // word that starts at 0 and gains ZELK_NFA_ENV_FINALIZED later.
    env->pool = zelk_dfa_create(flags, error);
    if (!env->pool) {
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        PM_KFREE(env, sizeof(zelk_nfa_env), __func__);
        return nullptr;
    }
    env->final_nfa = nullptr;
    env->refcount = 0;
    env->flags = 0;
    return env;
}

int zelk_nfa_env_destroy(zelk_nfa_env *env) {
    if (!env)
        return 0;
    // The finalised handle belongs to the environment and is counted like the others, so it must
    // go before the count is tested. Clearing the pointer lets a refused destroy be called again
    // without freeing that handle twice.
    if (env->final_nfa) {
        zelk_nfa_destroy(env->final_nfa);
        env->final_nfa = nullptr;
    }
    // Live handles point into the pool and back at env, so both are kept and -1 is returned. The
    // caller can destroy the remaining handles and try again.
    if (env->refcount > 0) {
        ZELK_DPRINT_ERR(ZELK_NFA_TOPIC, "%s: ref count is %u, not destroying\n", __func__,
                        env->refcount);
        ZELK_ASSERT_MSG("ref count > 0, there are still nfas using this env.");
        return -1;
    }
    zelk_dfa_destroy(env->pool);
    // The tag is spelled out because the block was allocated under the creating function's
    // __func__; renaming that function means changing this literal too.
    PM_KFREE(env, sizeof(zelk_nfa_env), "zelk_nfa_env_create");
    return 0;
}

// Each handle made here raises the count that zelk_nfa_env_destroy tests, and zelk_nfa_destroy
// lowers it again. The ends start as NULL; zelk_nfa_dup relies on this to hold a handle before its
// states exist.
zelk_nfa *zelk_nfa_env_create_nfa(zelk_nfa_env *env) {
    if (!env)
        return nullptr;
    auto *h = static_cast<zelk_nfa *>(PM_KMALLOC(sizeof(zelk_nfa), __func__));
    if (!h)
        return nullptr;
    h->env = env;
    h->start = nullptr;
    h->end = nullptr;
    env->refcount++;
    ZELK_DPRINT_INFO(ZELK_NFA_TOPIC, "%s: Created nfa %p\n", __func__, (void *)h);
    return h;
}

void zelk_nfa_destroy(zelk_nfa *nfa) {
    if (!nfa)
        return;
    ZELK_DPRINT_INFO(ZELK_NFA_TOPIC, "%s: destroying nfa_h %p\n", __func__, (void *)nfa);
    // Only the handle goes; its states remain in the pool, which is why a builder can drop b after
    // linking b's states into a. The count is unsigned, so the test keeps it from wrapping below
    // 0.
    if (nfa->env && nfa->env->refcount > 0)
        nfa->env->refcount--;
    PM_KFREE(nfa, sizeof(zelk_nfa), "zelk_nfa_env_create_nfa");
}

// Makes the pool itself the automaton by marking nfa's start as initial and its end as final. On
// success the environment takes over the handle, so the caller must not destroy it; on failure the
// caller still holds it.
int zelk_nfa_env_finalize(zelk_nfa_env *env, zelk_nfa *nfa, int end_anchored) {
    if (!env || !nfa || !nfa->start || !nfa->end || nfa->env != env) {
        ZELK_DPRINT_ERR(ZELK_NFA_TOPIC, ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    if (zelk_dfa_set_initial_state(env->pool, nfa->start) != 0)
        return -1;
    int r = end_anchored ? zelk_dfa_state_set_anchored_final(nfa->end, ZELK_NFA_FINAL_ID)
                         : zelk_dfa_state_set_final(nfa->end, ZELK_NFA_FINAL_ID, 0, 0);
    if (r < 0)
        return -1;
    env->flags |= ZELK_NFA_ENV_FINALIZED;
    env->final_nfa = nfa;
    return 0;
}

// Returns the environment's own pool, not a copy, so the pointer is valid only until
// zelk_nfa_env_destroy succeeds. Epsilon edges are still in the states lists, so the transition
// table alone does not describe the automaton.
zelk_dfa *zelk_nfa_env_get_dfa(zelk_nfa_env *env) {
    if (!env)
        return nullptr;
    if (!(env->flags & ZELK_NFA_ENV_FINALIZED)) {
        ZELK_DPRINT_INFO(ZELK_NFA_TOPIC, "%s: nfa env not finalized. Cannot return dfa\n",
                         __func__);
        return nullptr;
    }
    return env->pool;
}

// Gives every NFA state an epsilon list from the start, because zelk_nfa_add_epsilon refuses a
// source without one. If the list cannot be made or attached, the new state still stays in the
// pool.
zelk_dfa_state *zelk_nfa_create_state(zelk_nfa_env *env) {
    if (!env)
        return nullptr;
    zelk_dfa_state *s = zelk_dfa_state_create(env->pool);
    if (!s)
        return nullptr;
    zelk_states_list *eps = zelk_states_list_create();
    if (!eps || zelk_dfa_state_set_states_list(s, eps) != 0) {
        zelk_states_list_destroy(eps);
        return nullptr;
    }
    return s;
}

int zelk_nfa_add_epsilon(zelk_dfa_state *from, zelk_dfa_state *to) {
    if (!from || !to || !from->states_list)
        return -1;
    ZELK_DPRINT_NOTICE(ZELK_NFA_TOPIC, "%d--Epsilon-->%d\n", (int)from->id, (int)to->id);
    // A repeated edge counts as success and adds no second entry, so callers need not check for
    // duplicates.
    if (zelk_states_list_in(from->states_list, to))
        return 0;
    return zelk_states_list_add(from->states_list, to);
}

// ---- builders ----

zelk_nfa *zelk_nfa_build_empty_nfa(zelk_nfa_env *env) {
    NFA_ENTERING();
    return two_states(env, true);
}

// Builds a chain with one state more than there are bytes: "ab" gives three states and two edges.
// Length 0 gives a single state that is both start and end, and bytes may then be NULL.
zelk_nfa *zelk_nfa_build_chars(zelk_nfa_env *env, const uint8_t *bytes, uint32_t length) {
    NFA_ENTERING();
    if (!env || (length && !bytes))
        return nullptr;
    zelk_dfa_state *start = zelk_nfa_create_state(env);
    if (!start)
        return nullptr;
    zelk_dfa_state *cur = start;
    for (uint32_t i = 0; i < length; i++) {
        zelk_dfa_state *next = zelk_nfa_create_state(env);
        if (!next || add_edge(env, cur, bytes[i], next) != 0)
            return nullptr;
        cur = next;
    }
    return new_handle(env, start, cur);
}

// Builds two states joined directly by one byte edge per accepted byte, with no epsilon between
// them. The range is only read, so it stays the caller's on success and on failure.
zelk_nfa *zelk_nfa_build_range(zelk_nfa_env *env, zelk_pmglob_range *range) {
    NFA_ENTERING();
    if (!env || !range || range->kind != ZELK_PMGLOB_RANGE_ASCII || !range->body) {
        ZELK_DPRINT_ERR(ZELK_NFA_TOPIC, ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    const auto *r = static_cast<const zelk_pmascii_range *>(range->body);
    zelk_nfa *h = two_states(env, false);
    if (!h)
        return nullptr;
    const bool caseless = zelk_nfa_env_pool_flags(env) & ZELK_NFA_FLAG_CASELESS;
    if (r->negate) {
        // Folding works on a local copy, leaving the range's own table unchanged.
        uint8_t member[256];
        memcpy(member, r->member, sizeof member);
        if (caseless) {
            // Excluding one case must exclude the other before the table is inverted. With only
            // 'a' listed, 'A' would still count as a non-member and get a caseless edge; after
            // folding, neither byte starts one.
            for (int c = 'a'; c <= 'z'; c++) {
                int u = c - 'a' + 'A';
                if (member[c] || member[u])
                    member[c] = member[u] = 1;
            }
        }
        for (int b = 0; b < 256; b++) {
            if (!member[b] && add_edge(env, h->start, (uint8_t)b, h->end) != 0) {
                zelk_nfa_destroy(h);
                return nullptr;
            }
        }
    } else {
        // min and max only bound the walk; the member table decides each byte. The int counter
        // lets a max of 255 end the loop, where a uint8_t would wrap to 0.
        for (int b = r->min; b <= r->max; b++) {
            if (r->member[b] && add_edge(env, h->start, (uint8_t)b, h->end) != 0) {
                zelk_nfa_destroy(h);
                return nullptr;
            }
        }
    }
    return h;
}

// Links a's end to b's start by epsilon and reuses a's handle for the result, so two live handles
// become one. The states are linked in place, not copied.
zelk_nfa *zelk_nfa_build_concat(zelk_nfa *a, zelk_nfa *b) {
    NFA_ENTERING();
    if (!a || !b || zelk_nfa_add_epsilon(a->end, b->start) != 0) {
        zelk_nfa_destroy(a);
        zelk_nfa_destroy(b);
        return nullptr;
    }
    a->end = b->end;
    zelk_nfa_destroy(b);
    return a;
}

// Adds a new start with epsilon edges to both starts, and leads both ends to a new end. For "a" or
// "b", each two states, the result has six states. a's handle carries the result and b's is
// dropped.
zelk_nfa *zelk_nfa_build_alternate(zelk_nfa *a, zelk_nfa *b) {
    NFA_ENTERING();
    if (!a || !b) {
        ZELK_ASSERT_MSG("params are wrong!");
        zelk_nfa_destroy(a);
        zelk_nfa_destroy(b);
        return nullptr;
    }
    zelk_dfa_state *s = zelk_nfa_create_state(a->env);
    zelk_dfa_state *e = s ? zelk_nfa_create_state(a->env) : nullptr;
    if (!e || zelk_nfa_add_epsilon(s, a->start) != 0 || zelk_nfa_add_epsilon(s, b->start) != 0 ||
        zelk_nfa_add_epsilon(a->end, e) != 0 || zelk_nfa_add_epsilon(b->end, e) != 0) {
        zelk_nfa_destroy(a);
        zelk_nfa_destroy(b);
        return nullptr;
    }
    a->start = s;
    a->end = e;
    zelk_nfa_destroy(b);
    return a;
}

// The edge from a's end back to its start allows repetition, and s to e allows zero rounds. Two
// rounds run s, a's start, a's end, a's start, a's end, e. The new outer states keep the loop
// inside: no edge made here enters s or leaves e.
zelk_nfa *zelk_nfa_build_kleene(zelk_nfa *a) {
    NFA_ENTERING();
    if (!a)
        return nullptr;
    zelk_dfa_state *s = zelk_nfa_create_state(a->env);
    zelk_dfa_state *e = s ? zelk_nfa_create_state(a->env) : nullptr;
    if (!e || zelk_nfa_add_epsilon(a->end, a->start) != 0 ||
        zelk_nfa_add_epsilon(s, a->start) != 0 || zelk_nfa_add_epsilon(a->end, e) != 0 ||
        zelk_nfa_add_epsilon(s, e) != 0) {
        zelk_nfa_destroy(a);
        return nullptr;
    }
    a->start = s;
    a->end = e;
    return a;
}

// Repeats a exactly n times by chaining n - 1 copies and then a itself. For n = 4 the first copy
// is made before the loop, i = 2 and i = 3 append one each, and a comes last.
zelk_nfa *zelk_nfa_build_quantify(zelk_nfa *a, uint32_t n) {
    NFA_ENTERING();
    if (!a)
        return nullptr;
    ZELK_DPRINT_NOTICE(ZELK_NFA_TOPIC, "%s: quantifying nfa %p %u times\n", __func__, (void *)a, n);
    if (n == 0) {
        // a's environment is needed for the replacement, so the empty NFA is built before a is
        // destroyed.
        zelk_nfa *empty = zelk_nfa_build_empty_nfa(a->env);
        zelk_nfa_destroy(a);
        if (!empty)
            ZELK_DPRINT_NOTICE(ZELK_NFA_TOPIC, "%s: FAILED\n", __func__);
        return empty;
    }
    if (n == 1)
        return a;
    // a must stay unlinked until the copies are done: zelk_nfa_dup follows every edge from a's
    // start, so an edge out of a's end would pull the chain into each later copy.
    zelk_nfa *result = zelk_nfa_dup(a);
    for (uint32_t i = 2; result && i < n; i++) {
        ZELK_DPRINT_NOTICE(ZELK_NFA_TOPIC, "%s: iteration number %u \n", __func__, i);
        zelk_nfa *copy = zelk_nfa_dup(a);
        // Ownership differs by branch: a failed concat has already destroyed both handles, while a
        // failed dup leaves result to be destroyed here. Either way result becomes NULL and ends
        // the loop.
        result = copy ? zelk_nfa_build_concat(result, copy) : (zelk_nfa_destroy(result), nullptr);
    }
    if (!result) {
        ZELK_DPRINT_NOTICE(ZELK_NFA_TOPIC, "%s: FAILED\n", __func__);
        zelk_nfa_destroy(a);
        return nullptr;
    }
    return zelk_nfa_build_concat(result, a);
}

namespace {

// Calls fn(byte, target) for each byte edge of x, in byte order. Most NFA states have a few
// edges: the rows are read four entries at a time, and runs without an edge are skipped.
// A byte range's state has its edges to one target: it is looked up once per run.
template <class F>
bool each_edge(zelk_dfa *pool, const zelk_dfa_state *x, F &&fn) {
    // Starting from the no-transition value with a null target means leading empty entries need no
    // look-up and produce no call.
    uint16_t last = ZELK_DFA_NO_TRANS;
    zelk_dfa_state *target = nullptr;
    for (int w = 0; w < 256; w += 4) {
        uint64_t four;
        memcpy(&four, &x->next[w], sizeof four);
        // All ones means four entries of 0xFFFF, that is, four bytes without a transition. A
        // single edge on byte 0x42 makes only the word for 0x40 to 0x43 worth scanning.
        if (four == ~uint64_t(0))
            continue;
        for (int b = w; b < w + 4; b++) {
            if (x->next[b] != last) {
                last = x->next[b];
                target = zelk_dfa_target_state(pool, x, last);
            }
            if (target && !fn(b, target))
                return false;
        }
    }
    return true;
}

// Calls fn for each epsilon target in list order and stops at the first false, which it returns.
// fn must not add to the list being walked; zelk_nfa_dup adds only to the copy's list.
template <class F>
bool each_epsilon(const zelk_dfa_state *x, F &&fn) {
    void *element;
    for (lst_pos p = lst_iterate(x->states_list, nullptr, &element); p;
         p = lst_iterate(x->states_list, p, &element))
        if (!fn(static_cast<zelk_dfa_state *>(element)))
            return false;
    return true;
}

} // namespace

// Copies the part of the pool reachable from a's start: first it numbers the states, then it
// creates all the copies, then it writes the edges. Only byte and epsilon edges are carried over,
// not final marks or pattern ids. a is left unchanged and still belongs to the caller.
zelk_nfa *zelk_nfa_dup(zelk_nfa *a) {
    NFA_ENTERING();
    if (!a || !a->start || !a->end)
        return nullptr;
    // The states table must be up, as for every conversion. The map from a source state to
    // its copy is this call's own array, and the copy is sized before it is made: stacked
    // quantifiers copy the automaton over and over, and one that cannot fit under the state
    // limit is refused before a state of it is made.
    if (zelk_nfa_take_conversion_id() < 0)
        return nullptr;
    zelk_nfa_env *env = a->env;
    zelk_dfa *pool = env->pool;
    const uint32_t sources = pool->num_states; // copies come after these
    zelk_nfa *copy = zelk_nfa_env_create_nfa(env);
    if (!copy)
        return nullptr;
    bool ok = true;
    try {
        using index_vec = std::vector<uint32_t, zk::pm_allocator<uint32_t>>;
        using state_vec = std::vector<zelk_dfa_state *, zk::pm_allocator<zelk_dfa_state *>>;
        // No position in order can equal this value, since the pool holds at most 60784 states.
        constexpr uint32_t kUnseen = 0xFFFFFFFFu;
        // The states reachable from the start, in the order their copies are made: from
        // each state in turn, its byte edges by byte and then its epsilon edges.
        index_vec index_of(sources, kUnseen);
        state_vec order;
        auto discover = [&](zelk_dfa_state *x) {
            // index_of has one entry per state that existed at the start, so a larger id would
            // index past its end; it fails the copy instead.
            if (x->id >= sources)
                return false;
            if (index_of[x->id] == kUnseen) {
                index_of[x->id] = static_cast<uint32_t>(order.size());
                order.push_back(x);
            }
            return true;
        };
        ok = discover(a->start);
        // order is both the result and the queue: discover appends to it while the loop runs. The
        // loop therefore goes by index and rereads the size, as an append may move the array.
        for (size_t i = 0; ok && i < order.size(); i++)
            ok = each_edge(pool, order[i], [&](int, zelk_dfa_state *t) { return discover(t); }) &&
                 each_epsilon(order[i], discover);
        // Without this check the end's index would still be kUnseen and would later be used to
        // index copies.
        if (ok && index_of[a->end->id] == kUnseen) {
            ZELK_ASSERT_MSG("No end state");
            ok = false;
        }
        ok = ok && zelk_dfa_has_room(pool, static_cast<uint32_t>(order.size()));
        state_vec copies;
        // copies runs parallel to order, so the copy of state x is copies[index_of[x->id]]. All
        // copies exist before any edge is written, so loops and forward edges find their targets.
        for (size_t i = 0; ok && i < order.size(); i++) {
            zelk_dfa_state *c = zelk_nfa_create_state(env);
            ok = c != nullptr;
            if (ok)
                copies.push_back(c);
        }
        for (size_t i = 0; ok && i < order.size(); i++) {
            zelk_dfa_state *c = copies[i], *x = order[i];
            // the byte edges, written as add_trans writes them, without the per-edge trace
            const zelk_dfa_state *last = nullptr;
            uint16_t last_id = ZELK_DFA_NO_TRANS;
            // The row is walked in runs: a range of 26 letters leading to one target looks up the
            // copy's id once and writes it 26 times. Bytes without an edge are not visited and
            // keep the entry the new state was created with.
            each_edge(pool, x, [&](int b, zelk_dfa_state *t) {
                if (t != last) {
                    last = t;
                    // Stores the plain creation id, which is how zelk_dfa_target_state reads a
                    // target of a state without the transformed flag.
                    last_id = copies[index_of[t->id]]->id;
                }
                c->next[b] = last_id;
                return true;
            });
            ok = each_epsilon(x, [&](zelk_dfa_state *y) {
                return zelk_nfa_add_epsilon(c, copies[index_of[y->id]]) == 0;
            });
        }
        if (ok) {
            copy->start = copies[index_of[a->start->id]];
            copy->end = copies[index_of[a->end->id]];
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    // The vectors allocate and may throw, so failure of any step ends up here. Dropping the handle
    // restores the environment's count; copies already made stay in the pool.
    if (!ok) {
        zelk_nfa_destroy(copy);
        return nullptr;
    }
    return copy;
}
