// Human-readable views of a DFA: a text table, a CSV table and two XML files for the JFLAP
// automaton editor, plus the statistics print. Every dump walks breadth first from the
// initial state over the letters 'a' to 'z', decoding each target by its own state's form,
// so an unfinalised multi-block DFA dumps as safely as a finalised one.
#include <algorithm>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_dfa_internal.h"
#include "zelk_pm_glue.h"

// Prints a DFA's structure and counters through the debug printf. The text, CSV and XML dumps
// share one pattern: check() refuses an unusable DFA, a bfs object is built and tested with ok(),
// then next() hands out states while target() and reach() queue their successors. The loop must
// call reach() on targets, or the walk ends after the initial state. Output starts only once the
// walk's memory is there, so a -1 return means nothing was printed.
#define P zelk_us_adaptor_kdprintf

namespace {

const char *const kTag = "zelk_dfa_dump";

// The breadth-first walk: a level per state (-1 until reached) and the queue of states in
// visiting order, in one block from the matcher allocator.
class bfs {
  public:
    // On allocation failure the object is left empty with queue_ null; callers must test ok()
    // before any other method.
    explicit bfs(zelk_dfa *dfa) : dfa_(dfa), n_(dfa->num_states) {
        words_ = static_cast<int32_t *>(PM_KMALLOC(bytes(), kTag));
        if (!words_)
            return;
        for (uint32_t i = 0; i < n_; i++)
            words_[i] = -1;
        // The block's second half is the queue: with 10 states, words 0 to 9 hold levels and words
        // 10 to 19 hold queued ids.
        queue_ = reinterpret_cast<uint32_t *>(words_ + n_);
        reach(dfa->initial, 0);
    }
    ~bfs() {
        if (words_)
            PM_KFREE(words_, bytes(), kTag);
    }
    // The destructor frees words_, so a copy would free the same block twice.
    bfs(const bfs &) = delete;
    bfs &operator=(const bfs &) = delete;
    bool ok() const { return words_ != nullptr; }

    // First in, first out order makes the walk breadth first, so a state's level is its shortest
    // distance from the initial state over the walked letters.
    zelk_dfa_state *next() {
        return head_ < tail_ ? zelk_dfa_state_by_id(dfa_, queue_[head_++]) : nullptr;
    }
    // The target of s on c, or NULL when it has none.
    zelk_dfa_state *target(zelk_dfa_state *s, int c) const {
        return zelk_dfa_target_state(dfa_, s, s->next[c]);
    }
    bool seen(const zelk_dfa_state *s) const { return words_[s->id] >= 0; }
    int level(const zelk_dfa_state *s) const { return words_[s->id]; }
    // Enters s at a level when first reached; true when it is new.
    bool reach(zelk_dfa_state *s, int level) {
        if (seen(s))
            return false;
        words_[s->id] = level;
        queue_[tail_++] = s->id;
        return true;
    }

  private:
    // The free must pass the same size as the allocation, hence one function over the unchanging
    // n_. Zero states still ask for room for one.
    size_t bytes() const { return (size_t)(n_ ? n_ : 1) * 2 * sizeof(int32_t); }
    zelk_dfa *dfa_;
    uint32_t n_;
    int32_t *words_ = nullptr;
    uint32_t *queue_ = nullptr;
    uint32_t head_ = 0, tail_ = 0;
};

bool check(zelk_dfa *dfa) {
    if (!dfa || !dfa->initial) {
        ZELK_ASSERT_MSG("Illegal arguments: NULL DFA or DFA_MACHINE");
        return false;
    }
    return true;
}

char kind(const zelk_dfa_state *s) {
    return (s->flags & ZELK_DFA_STATE_FINAL) ? 'F' : 's';
}

// The initial state is written here at (0, 0), because the bfs constructor has already marked it
// seen and print_new will never get it.
void xml_head(const zelk_dfa_state *initial) {
    P("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    P("<!--Created with JFLAP 6.0.--> ");
    P("<structure>\n");
    P("\t<type>fa</type>\n");
    P("\t<automaton>\n");
    P("\t\t<!--The list of states.-->\n");
    P("\t\t<state id=\"%d\" name=\"q%d\">\n", (int)initial->id, (int)initial->id);
    P("\t\t\t<x>%d</x>\n", 0);
    P("\t\t\t<y>%d</y>\n", 0);
    P("\t\t\t<initial/>\n");
    P("\t\t</state>\n");
}

void xml_tail() {
    P("\t</automaton>\n");
    P("</structure>\n");
}

// Column by column placement: each state taken from the queue that discovered anything
// moves the next discoveries one column right; rows go 0, 100, -100, 200, -200 ...
struct placement {
    int x = 100, y = 0, marker = 1;
    bool discovered = false;
    // Must run before each state is taken from the queue: it acts on what the previous state
    // discovered. A state that found nothing new leaves the column and row as they are, so the
    // next discoveries continue there.
    void before_next() {
        if (discovered) {
            x += 100;
            marker = 1;
            y = 0;
        }
        discovered = false;
    }
    void print_new(const zelk_dfa_state *s) {
        discovered = true;
        // The marker alternates two steps. From y = 0, marker 1: -0 gives 0, then 100 - 0 = 100,
        // then -100, then 100 + 100 = 200, then -200.
        if (marker == 1) {
            marker = -1;
            y = -y;
        } else {
            marker = 1;
            y = 100 - y;
        }
        P("\t\t<state id=\"%d\" name=\"q%d\">\n", (int)s->id, (int)s->id);
        P("\t\t\t<x>%d</x>\n", x);
        P("\t\t\t<y>%d</y>\n", y);
        if (s->flags & ZELK_DFA_STATE_FINAL)
            P("\t\t\t<final/>\n");
        P("\t\t</state>\n");
    }
};

void xml_transition_open(const zelk_dfa_state *from, const zelk_dfa_state *to) {
    P("\t\t<transition>\n");
    P("\t\t\t<from>%d</from>\n", (int)from->id);
    P("\t\t\t<to>%d</to>\n", (int)to->id);
    P("\t\t\t<read>");
}

void xml_transition_close() {
    P("</read>\n");
    P("\t\t</transition>\n");
}

// Grouped output merges the letters that lead to one target into a single transition; otherwise
// each letter with a target gets its own.
int dump_xml(zelk_dfa *dfa, bool grouped) {
    if (!check(dfa))
        return -1;
    bfs walk(dfa);
    if (!walk.ok())
        return -1;
    xml_head(dfa->initial);
    placement place;
    while (true) {
        place.before_next();
        zelk_dfa_state *s = walk.next();
        if (!s)
            break;
        int level = walk.level(s) + 1;
        // The target of s on c, its state element printed when it is new.
        auto discover = [&](int c) {
            zelk_dfa_state *t = walk.target(s, c);
            if (t && walk.reach(t, level))
                place.print_new(t);
            return t;
        };
        if (!grouped) {
            for (int c = 'a'; c <= 'z'; c++) {
                zelk_dfa_state *t = discover(c);
                if (!t)
                    continue;
                xml_transition_open(s, t);
                P("%c", c);
                xml_transition_close();
            }
            continue;
        }
        // Grouped: the new targets first, then one transition per target in ascending id.
        zelk_dfa_state *targets[26];
        int counts[26];
        int distinct = 0;
        for (int c = 'a'; c <= 'z'; c++) {
            zelk_dfa_state *t = discover(c);
            if (!t)
                continue;
            int k = 0;
            while (k < distinct && targets[k] != t)
                k++;
            if (k == distinct) {
                targets[distinct] = t;
                counts[distinct++] = 0;
            }
            counts[k]++;
        }
        // Sorts indices rather than the targets, so that targets, counts and best keep matching
        // positions.
        int order[26];
        for (int k = 0; k < distinct; k++)
            order[k] = k;
        std::sort(order, order + distinct,
                  [&](int a, int b) { return targets[a]->id < targets[b]->id; });
        // The target reached by strictly the most letters is written as OTHER instead of a long
        // list. Counts 20, 4, 2 pick the first; counts 3, 3 tie, so best returns to -1 and both
        // are spelled out. A sole target always becomes OTHER.
        int best = -1;
        for (int k = 0; k < distinct; k++) {
            if (best < 0 || counts[k] > counts[best])
                best = k;
        }
        for (int k = 0; k < distinct && best >= 0; k++)
            if (k != best && counts[k] == counts[best])
                best = -1;
        for (int i = 0; i < distinct; i++) {
            int k = order[i];
            xml_transition_open(s, targets[k]);
            if (k == best) {
                P("OTHER");
            } else {
                bool first = true;
                // Walks the letters again, since only their number was kept. Letters a, c and d
                // come out as "a|c|d".
                for (int c = 'a'; c <= 'z'; c++) {
                    if (walk.target(s, c) != targets[k])
                        continue;
                    if (first && is_print(c))
                        P("%c", c);
                    else if (first)
                        P("%u", (unsigned)c);
                    else
                        P("|%c", c);
                    first = false;
                }
            }
            xml_transition_close();
        }
    }
    xml_tail();
    return 0;
}

} // namespace

int zelk_dfa_dump(zelk_dfa *dfa) {
    if (!check(dfa))
        return -1;
    bfs walk(dfa);
    if (!walk.ok())
        return -1;
    P("------- DUMPING DFA %p -------\n\n", (void *)dfa);
    P("Number of states in dfa: %d\n", (int)dfa->num_states);
    P("dfa initial state is %d\n", (int)dfa->initial->id);
    // Nine blanks match a row's label when id and level have one digit: "s3(1" is four characters
    // and the padded bracket five. Longer numbers push that row right.
    P("%9s", "");
    for (int c = 'a'; c <= 'z'; c++)
        P("%-5c", c);
    P("\n");
    while (zelk_dfa_state *s = walk.next()) {
        P("\n%c%d(%d%-5c", kind(s), (int)s->id, walk.level(s), ')');
        for (int c = 'a'; c <= 'z'; c++) {
            zelk_dfa_state *t = walk.target(s, c);
            if (!t) {
                P("%-5c", '-');
                continue;
            }
            // The result is ignored: a table row needs no separate output for a new state, only
            // its place in the queue.
            walk.reach(t, walk.level(s) + 1);
            P("%c%-4d", kind(t), (int)t->id);
        }
    }
    P("\n\n---FINISHED DUMPING DFA %p ---\n\n", (void *)dfa);
    return 0;
}

int zelk_dfa_dump_csv(zelk_dfa *dfa) {
    if (!check(dfa))
        return -1;
    bfs walk(dfa);
    if (!walk.ok())
        return -1;
    // This counts all states of the DFA; rows appear only for those reachable over the walked
    // letters, so there may be fewer.
    P("The dfa has %u states.\n", dfa->num_states);
    P("state_id,level,is_final");
    for (int c = 'a'; c <= 'z'; c++) {
        if (is_print(c) && is_not_special(c))
            P(",%c", c);
        else
            P(",\\%d", c);
    }
    P("\n");
    while (zelk_dfa_state *s = walk.next()) {
        P("%d,%d,%d", (int)s->id, walk.level(s), (s->flags & ZELK_DFA_STATE_FINAL) ? 1 : 0);
        for (int c = 'a'; c <= 'z'; c++) {
            zelk_dfa_state *t = walk.target(s, c);
            if (!t) {
                // A missing target leaves a single space in its cell, keeping later columns in
                // place.
                P(", ");
                continue;
            }
            walk.reach(t, walk.level(s) + 1);
            P(",%d", (int)t->id);
        }
        P("\n");
    }
    return 0;
}

int zelk_dfa_dump_xml(zelk_dfa *dfa) {
    return dump_xml(dfa, true);
}

int zelk_dfa_dump_xml_all(zelk_dfa *dfa) {
    return dump_xml(dfa, false);
}

// A what of 0 prints the first section only, 1 the second only, and other values both.
void zelk_dfa_stats_print(zelk_dfa *dfa, int what) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return;
    }
    if (what != 1) {
        zelk_pm_stats_common_print(&dfa->stats.common, 0, 0, 0);
        P("Number of states is %u\n", dfa->stats.states_created);
        P("Number of blocks used is %u\n", (unsigned)dfa->num_blocks);
        // Bytes follow the block's capacity, not the states used, so a partly filled block reports
        // its full size.
        for (uint16_t b = 0; b < dfa->num_blocks; b++)
            P("Block %d: %d states used, %lu bytes allocated\n", (int)b, (int)dfa->block_used[b],
              (unsigned long)(sizeof(zelk_dfa_state) * dfa->block_capacity[b]));
        P("Number of final states is %u\n", dfa->stats.final_markings);
    }
    if (what != 0)
        zelk_pm_stats_common_print(&dfa->stats.common, 1, 0, 0);
    // Depends on the debug setting alone, not on what. The dump's result is dropped, so its
    // failure does not reach the caller.
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_ERR, "Z_PMDUMP")) {
        P("dfa-machine is dumped as jff\n");
        zelk_dfa_dump_xml(dfa);
    }
}
