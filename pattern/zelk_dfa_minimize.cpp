// DFA minimisation: merges the states that no byte string tells apart (finals against
// non-finals), by partition refinement with the smaller-half rule, so that large DFAs cost
// O(256 n log n) time and O(256 n) memory instead of a pair matrix. Every state takes part,
// reached or not; each class is represented by its lowest id and the result numbers the
// classes in the order of their representatives.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_dfa_internal.h"

namespace {

const char *const kTag = "zelk_dfa_partitions";

// An array from the matcher allocator, freed with its size on scope exit.
template <class T>
class pm_array {
  public:
    explicit pm_array(size_t n)
        : n_(n ? n : 1), p_(static_cast<T *>(PM_KMALLOC(n_ * sizeof(T), kTag))) {}
    ~pm_array() {
        if (p_)
            PM_KFREE(p_, n_ * sizeof(T), kTag);
    }
    pm_array(const pm_array &) = delete;
    pm_array &operator=(const pm_array &) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    T &operator[](size_t i) { return p_[i]; }
    T *get() { return p_; }

  private:
    size_t n_;
    T *p_;
};

// The partitions of the input's n states into classes of equivalent states.
struct zelk_dfa_partitions {
    zelk_dfa_partitions(uint32_t n, uint32_t bytes)
        : n(n), elems(n), pos(n), cls(n), first(n), end(n), marked(n), in_work(n), work(n),
          touched(n), in_off(n + 1), in_src((size_t)n * bytes), in_byte((size_t)n * bytes),
          splitter(n), cursor(n) {}
    bool ok() {
        return elems && pos && cls && first && end && marked && in_work && work && touched &&
               in_off && in_src && in_byte && splitter && cursor;
    }

    uint32_t n;
    uint32_t classes = 0;
    pm_array<uint16_t> elems;              // states, grouped by class
    pm_array<uint32_t> pos;                // where each state stands in elems
    pm_array<uint32_t> cls;                // class of each state
    pm_array<uint32_t> first, end, marked; // per class: its range in elems, marked prefix
    pm_array<uint8_t> in_work;
    pm_array<uint32_t> work;
    uint32_t work_len = 0;
    pm_array<uint32_t> touched;
    uint32_t touched_len = 0;
    // Incoming transitions on the column bytes, grouped by target, each group in byte order.
    pm_array<uint32_t> in_off;
    pm_array<uint16_t> in_src;
    pm_array<uint8_t> in_byte;
    pm_array<uint16_t> splitter; // a copy of the class being split by
    pm_array<uint32_t> cursor;   // per splitter state: its next incoming transition
};

void push_work(zelk_dfa_partitions &p, uint32_t c) {
    if (p.in_work[c])
        return;
    p.in_work[c] = 1;
    p.work[p.work_len++] = c;
}

void mark(zelk_dfa_partitions &p, uint32_t s) {
    uint32_t c = p.cls[s];
    uint32_t edge = p.first[c] + p.marked[c];
    if (p.pos[s] < edge)
        return;
    uint16_t other = p.elems[edge];
    p.elems[p.pos[s]] = other;
    p.pos[other] = p.pos[s];
    p.elems[edge] = (uint16_t)s;
    p.pos[s] = edge;
    if (p.marked[c]++ == 0)
        p.touched[p.touched_len++] = c;
}

// Splits every touched class into its marked and unmarked parts; the smaller part gets the
// new class, so every state changes class O(log n) times.
void split_touched(zelk_dfa_partitions &p) {
    for (uint32_t k = 0; k < p.touched_len; k++) {
        uint32_t c = p.touched[k];
        uint32_t m = p.marked[c];
        uint32_t size = p.end[c] - p.first[c];
        p.marked[c] = 0;
        if (m == size)
            continue;
        uint32_t d = p.classes++;
        if (m <= size - m) {
            p.first[d] = p.first[c];
            p.end[d] = p.first[c] + m;
            p.first[c] += m;
        } else {
            p.first[d] = p.first[c] + m;
            p.end[d] = p.end[c];
            p.end[c] = p.first[d];
        }
        p.marked[d] = 0;
        p.in_work[d] = 0;
        for (uint32_t i = p.first[d]; i < p.end[d]; i++)
            p.cls[p.elems[i]] = d;
        // Refining by the smaller part is enough unless the whole class still waits.
        if (p.in_work[c])
            push_work(p, d);
        else
            push_work(p, p.end[d] - p.first[d] <= p.end[c] - p.first[c] ? d : c);
    }
    p.touched_len = 0;
}

// Bytes whose targets agree in every state split every class alike, so one byte of each such
// column stands for all of them. Fills columns with the distinct bytes; returns their count.
uint32_t distinct_columns(zelk_dfa *dfa, uint8_t columns[ZELK_DFA_NUM_TRANS]) {
    const uint32_t n = dfa->num_states;
    uint64_t hash[ZELK_DFA_NUM_TRANS];
    for (uint32_t b = 0; b < ZELK_DFA_NUM_TRANS; b++)
        hash[b] = 1469598103934665603ull;
    for (uint32_t s = 0; s < n; s++) {
        const uint16_t *next = zelk_dfa_state_by_id(dfa, s)->next;
        for (uint32_t b = 0; b < ZELK_DFA_NUM_TRANS; b++)
            hash[b] = (hash[b] ^ next[b]) * 1099511628211ull;
    }
    uint32_t count = 0;
    for (uint32_t b = 0; b < ZELK_DFA_NUM_TRANS; b++) {
        bool seen = false;
        for (uint32_t k = 0; k < count && !seen; k++) {
            uint32_t c = columns[k];
            if (hash[c] != hash[b])
                continue;
            seen = true;
            for (uint32_t s = 0; s < n && seen; s++) {
                const uint16_t *next = zelk_dfa_state_by_id(dfa, s)->next;
                seen = next[c] == next[b];
            }
        }
        if (!seen)
            columns[count++] = (uint8_t)b;
    }
    return count;
}

void refine(zelk_dfa_partitions &p, zelk_dfa *dfa, const uint8_t *columns, uint32_t bytes) {
    uint32_t n = p.n;
    // Incoming transitions: count per target, then fill column by column so that each
    // target's group is in column order.
    memset(p.in_off.get(), 0, (n + 1) * sizeof(uint32_t));
    for (uint32_t s = 0; s < n; s++) {
        const zelk_dfa_state *st = zelk_dfa_state_by_id(dfa, s);
        for (uint32_t k = 0; k < bytes; k++)
            p.in_off[st->next[columns[k]] + 1]++;
    }
    for (uint32_t t = 0; t < n; t++)
        p.in_off[t + 1] += p.in_off[t];
    for (uint32_t t = 0; t < n; t++)
        p.cursor[t] = p.in_off[t];
    for (uint32_t k = 0; k < bytes; k++) {
        for (uint32_t s = 0; s < n; s++) {
            uint32_t at = p.cursor[zelk_dfa_state_by_id(dfa, s)->next[columns[k]]]++;
            p.in_src[at] = (uint16_t)s;
            p.in_byte[at] = (uint8_t)k;
        }
    }

    // Finals and non-finals; the anchored flag and the pattern ids take no part.
    uint32_t finals = 0;
    for (uint32_t s = 0; s < n; s++)
        if (zelk_dfa_state_by_id(dfa, s)->flags & ZELK_DFA_STATE_FINAL)
            finals++;
    uint32_t f = 0, nf = finals;
    for (uint32_t s = 0; s < n; s++) {
        bool fin = zelk_dfa_state_by_id(dfa, s)->flags & ZELK_DFA_STATE_FINAL;
        uint32_t at = fin ? f++ : nf++;
        p.elems[at] = (uint16_t)s;
        p.pos[s] = at;
    }
    p.classes = 0;
    if (finals > 0) {
        p.first[p.classes] = 0;
        p.end[p.classes] = finals;
        p.classes++;
    }
    if (finals < n) {
        p.first[p.classes] = finals;
        p.end[p.classes] = n;
        p.classes++;
    }
    for (uint32_t c = 0; c < p.classes; c++) {
        p.marked[c] = 0;
        p.in_work[c] = 0;
        for (uint32_t i = p.first[c]; i < p.end[c]; i++)
            p.cls[p.elems[i]] = c;
    }
    if (p.classes == 2)
        push_work(p, finals <= n - finals ? 0 : 1);

    while (p.work_len > 0) {
        uint32_t c = p.work[--p.work_len];
        p.in_work[c] = 0;
        uint32_t size = p.end[c] - p.first[c];
        for (uint32_t i = 0; i < size; i++) {
            uint16_t t = p.elems[p.first[c] + i];
            p.splitter[i] = t;
            p.cursor[i] = p.in_off[t];
        }
        for (uint32_t b = 0; b < bytes; b++) {
            for (uint32_t i = 0; i < size; i++) {
                uint32_t t = p.splitter[i];
                uint32_t k = p.cursor[i], stop = p.in_off[t + 1];
                for (; k < stop && p.in_byte[k] == b; k++)
                    mark(p, p.in_src[k]);
                p.cursor[i] = k;
            }
            split_touched(p);
        }
    }
}

void release_all_lists(zelk_dfa *a, zelk_dfa *b) {
    zelk_dfa_clean_states_list(a);
    if (b)
        zelk_dfa_clean_states_list(b);
}

// Adds state to the states list of owner, creating the list on first use.
int list_add(zelk_dfa_state *owner, zelk_dfa_state *state) {
    zelk_states_list *list = zelk_dfa_state_get_states_list(owner);
    if (!list) {
        list = zelk_states_list_create();
        if (!list)
            return -1;
        zelk_dfa_state_set_states_list(owner, list);
    }
    return zelk_states_list_add(list, state);
}

} // namespace

zelk_dfa *zelk_dfa_minimize(zelk_dfa *dfa) {
    if (!dfa) {
        ZELK_ASSERT_MSG("zelk_dfa_minimize called with NULL dfa");
        return nullptr;
    }
    uint32_t n = dfa->num_states;
    if (!dfa->initial || n == 0) {
        ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC, "%s: dfa %p has no initial state\n", __func__,
                        (void *)dfa);
        return nullptr;
    }
    // Every target must name a state before anything is built on it.
    for (uint32_t s = 0; s < n; s++) {
        const zelk_dfa_state *st = zelk_dfa_state_by_id(dfa, s);
        for (uint32_t b = 0; b < ZELK_DFA_NUM_TRANS; b++) {
            if (st->next[b] >= n) {
                ZELK_DPRINT_ERR(ZELK_DFA_PM_TOPIC,
                                "%s: state %u has no valid transition on %u, can't minimize\n",
                                __func__, s, b);
                return nullptr;
            }
        }
    }

    zelk_dfa *min = zelk_dfa_create_block_dfa(dfa->flags, dfa->err, n, dfa->index_size, __func__);
    if (!min)
        return nullptr;
    uint8_t columns[ZELK_DFA_NUM_TRANS];
    uint32_t bytes = distinct_columns(dfa, columns);
    zelk_dfa_partitions p(n, bytes);
    if (!p.ok()) {
        zelk_dfa_destroy(min);
        return nullptr;
    }
    refine(p, dfa, columns, bytes);

    // The lowest id of each class represents it.
    pm_array<uint32_t> rep(p.classes);
    if (!rep) {
        zelk_dfa_destroy(min);
        return nullptr;
    }
    for (uint32_t c = 0; c < p.classes; c++)
        rep[c] = n;
    for (uint32_t s = 0; s < n; s++)
        if (rep[p.cls[s]] == n)
            rep[p.cls[s]] = s;

    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, ZELK_DFA_TOPIC)) {
        for (uint32_t s = 0; s < n; s++)
            if (rep[p.cls[s]] == s)
                zelk_us_adaptor_kdprintf("new group: %u\n", s);
        zelk_us_adaptor_kdprintf("-------GROUPS: -----------\n");
        for (uint32_t s = 0; s < n; s++)
            zelk_us_adaptor_kdprintf("index: %u ID: %u group: %d\n", s,
                                     (unsigned)zelk_dfa_state_by_id(dfa, s)->id,
                                     (int)rep[p.cls[s]]);
    }

    auto fail = [&]() -> zelk_dfa * {
        release_all_lists(dfa, min);
        zelk_dfa_destroy(min);
        return nullptr;
    };

    // The result state of each class, and the representative of each result state.
    pm_array<uint32_t> result_of(p.classes), rep_of(p.classes);
    if (!result_of || !rep_of)
        return fail();
    for (uint32_t i = 0; i < n; i++) {
        zelk_dfa_state *in = zelk_dfa_state_by_id(dfa, i);
        uint32_t r = rep[p.cls[i]];
        zelk_dfa_state *out;
        if (r == i) {
            out = zelk_dfa_state_create(min);
            if (!out)
                return fail();
            result_of[p.cls[i]] = out->id;
            rep_of[out->id] = i;
            if (in->flags & ZELK_DFA_STATE_FINAL) {
                if (in->pattern_ids) {
                    if (zelk_dfa_state_set_final_ex(out, in->pattern_ids->id,
                                                    zelk_dfa_state_is_anchored_final(in)) == -1)
                        return fail();
                } else {
                    out->flags |=
                        in->flags & (ZELK_DFA_STATE_FINAL | ZELK_DFA_STATE_ANCHORED_FINAL);
                }
            }
            if (list_add(out, in) != 0)
                return fail();
        } else {
            out = zelk_states_list_first(
                zelk_dfa_state_get_states_list(zelk_dfa_state_by_id(dfa, r)));
        }
        if (list_add(in, out) != 0)
            return fail();
    }

    zelk_dfa_state *initial = zelk_states_list_first(dfa->initial->states_list);
    if (zelk_dfa_set_initial_state(min, initial) != 0)
        return fail();

    // Each result state takes its representative's transitions, led to the classes' result
    // states (what the states lists say, read from the arrays that built them).
    for (uint32_t id = 0; id < min->num_states; id++) {
        zelk_dfa_state *out = zelk_dfa_state_by_id(min, id);
        const uint16_t *next = zelk_dfa_state_by_id(dfa, rep_of[id])->next;
        for (uint32_t b = 0; b < ZELK_DFA_NUM_TRANS; b++) {
            zelk_dfa_state *target = zelk_dfa_state_by_id(min, result_of[p.cls[next[b]]]);
            if (zelk_dfa_state_add_trans_ex(out, (uint8_t)b, target, 1) != 0)
                return fail();
        }
    }

    ZELK_DPRINT_NOTICE("Z_DFA | Z_PM", "%s: minimized from %u states to %u states\n", __func__, n,
                       min->num_states);
    release_all_lists(dfa, min);
    return min;
}
