// Running a finalised DFA over the scatter-buffer history and the present buffer, turning
// the final states it passes into match records, and finding where a reported match starts.
#include <cstddef>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_list.h"
#include "pm/zelk_engine_ops.h"
#include "zelk_pm_glue.h"

namespace {

enum : uint32_t {
    EXEC_LAST_PIECE = 0x1,     // the piece ends the data: anchored finals may accept
    EXEC_PRESENT_BUFFER = 0x2, // the piece is the present buffer
    MATCH_START_CANDIDATES = 500,
};

// Line breaks of a DFA built for multiline anchors. A byte of -1 is one the data lacks.
enum newline_form { NL_LF, NL_CR, NL_CRLF, NL_ANY };

newline_form newline_form_of(uint32_t dfa_flags) {
    if (dfa_flags & ZELK_DFA_FLAG_NEWLINE_ANY)
        return NL_ANY;
    if (dfa_flags & ZELK_DFA_FLAG_NEWLINE_CRLF)
        return NL_CRLF;
    return (dfa_flags & ZELK_DFA_FLAG_NEWLINE_CR) ? NL_CR : NL_LF;
}

// Whether a line break begins with the bytes b0, b1.
bool break_at(newline_form nl, int b0, int b1) {
    switch (nl) {
    case NL_CR:
        return b0 == '\r';
    case NL_CRLF:
        return b0 == '\r' && b1 == '\n';
    case NL_ANY:
        return b0 == '\r' || b0 == '\n';
    default:
        return b0 == '\n';
    }
}

// Whether a line begins after the bytes p2, p1 (p1 the nearer).
bool line_after(newline_form nl, int p1, int p2) {
    return nl == NL_CRLF ? (p2 == '\r' && p1 == '\n') : break_at(nl, p1, -1);
}

// Where a scan may begin, that is where the automaton's initial state stands for "nothing
// read yet": anywhere for an expression with a leading ".*"; only at the data's start for
// one anchored there; after a non-word byte for a bounded word (its "^" alternative is the
// word at the scan's start); at a line start under multiline "^".
enum begin_rule { BEGIN_ANYWHERE, BEGIN_AT_START, BEGIN_AFTER_NON_WORD, BEGIN_AT_LINE };

begin_rule begin_rule_of(uint32_t dfa_flags) {
    if (dfa_flags & ZELK_PM_PATT_BOUNDED_NO_CARET)
        return BEGIN_AFTER_NON_WORD;
    if (dfa_flags & ZELK_DFA_FLAG_START_ANCHORED)
        return BEGIN_AT_START;
    return (dfa_flags & ZELK_DFA_FLAG_LINE_START) ? BEGIN_AT_LINE : BEGIN_ANYWHERE;
}

// The data of one execution, by stream offset: the scatter buffer, then the flat buffer.
struct exec_data {
    zelk_vbuf *vbuf;
    uint32_t vsize;
    const uint8_t *flat;
    uint32_t flat_base; // stream offset of the flat buffer's first byte
    uint64_t end;       // stream offset just past the last byte
    int at(int64_t o) const {
        if (o < 0 || (uint64_t)o >= end)
            return -1;
        if (vbuf && o < vsize)
            return zelk_vbuf_get_char_at(vbuf, (uint32_t)o);
        return flat[o - flat_base];
    }
};

bool may_begin(begin_rule rule, newline_form nl, const exec_data &d, uint64_t q) {
    if (q == 0 || rule == BEGIN_ANYWHERE)
        return true;
    switch (rule) {
    case BEGIN_AFTER_NON_WORD:
        return !is_word_character((uint8_t)d.at((int64_t)q - 1));
    case BEGIN_AT_LINE:
        return line_after(nl, d.at((int64_t)q - 1), d.at((int64_t)q - 2));
    default:
        return false;
    }
}

// The ids the run's queue holds a record of. A record without ZELK_PMGLOB_MATCH_ALL_OFFSETS
// is queued only when no record of its id is there, which the enqueue learns by walking the
// whole queue: for a final passed again and again, this set answers first, so that only an
// id's first record pays the walk. Open addressing over id + 1 (0 marks an empty slot); a
// set that cannot grow turns itself off and the walk decides alone.
class queued_ids {
  public:
    queued_ids() = default;
    queued_ids(const queued_ids &) = delete;
    queued_ids &operator=(const queued_ids &) = delete;
    ~queued_ids() {
        if (slots_ != local_)
            PM_KFREE(slots_, cap_ * sizeof(uint64_t), "zelk_dfa_exec_queued_ids");
    }
    // Takes in what the queue already holds, once, before the first question.
    void seed(zelk_queue *queue) {
        if (seeded_)
            return;
        seeded_ = true;
        void *e = nullptr;
        for (lst_pos p = lst_iterate(queue, nullptr, &e); p && on_; p = lst_iterate(queue, p, &e))
            add(uint32_t(static_cast<const zelk_pmglob_match_data *>(e)->id));
    }
    bool holds(uint32_t id) const {
        if (!on_)
            return false;
        const uint64_t key = uint64_t(id) + 1;
        for (uint32_t i = slot_of(key);; i = (i + 1) & (cap_ - 1)) {
            if (slots_[i] == key)
                return true;
            if (slots_[i] == 0)
                return false;
        }
    }
    void add(uint32_t id) {
        if (!on_ || holds(id))
            return;
        if (2 * (size_ + 1) > cap_ && !grow()) {
            on_ = false;
            return;
        }
        place(uint64_t(id) + 1);
        size_++;
    }

  private:
    uint32_t slot_of(uint64_t key) const {
        return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (cap_ - 1);
    }
    void place(uint64_t key) {
        uint32_t i = slot_of(key);
        while (slots_[i] != 0)
            i = (i + 1) & (cap_ - 1);
        slots_[i] = key;
    }
    bool grow() {
        const uint32_t old_cap = cap_;
        uint64_t *old = slots_;
        auto *bigger = static_cast<uint64_t *>(
            PM_KMALLOC(2 * size_t(old_cap) * sizeof(uint64_t), "zelk_dfa_exec_queued_ids"));
        if (bigger == nullptr)
            return false;
        std::memset(bigger, 0, 2 * size_t(old_cap) * sizeof(uint64_t));
        slots_ = bigger;
        cap_ = 2 * old_cap;
        for (uint32_t i = 0; i < old_cap; i++)
            if (old[i] != 0)
                place(old[i]);
        if (old != local_)
            PM_KFREE(old, old_cap * sizeof(uint64_t), "zelk_dfa_exec_queued_ids");
        return true;
    }

    uint64_t local_[32] = {};
    uint64_t *slots_ = local_;
    uint32_t cap_ = 32;
    uint32_t size_ = 0;
    bool on_ = true;
    bool seeded_ = false;
};

struct exec_run {
    zelk_dfa *dfa;
    const zelk_dfa_state *initial;
    const zelk_dfa_state *cur;
    zelk_queue **queue_ptr;
    zelk_pm_mask **masks;
    uint32_t restart; // where the scan that finds the next match began
    exec_data data{};
    begin_rule rule = BEGIN_ANYWHERE;
    newline_form nl = NL_LF;
    bool line_end = false; // anchored finals also accept before a line break
    bool seeking = false;  // no scan runs: looking for the next place one may begin
    bool stopped = false;
    queued_ids queued{};
};

// Whether an anchored final reached at stream offset a accepts there.
bool anchored_accepts(const exec_run &run, uint64_t a) {
    if (a + 1 == run.data.end)
        return true;
    return run.line_end &&
           break_at(run.nl, run.data.at((int64_t)a + 1), run.data.at((int64_t)a + 2));
}

// The first position from pos of a piece at which a scan may begin, or len.
uint32_t seek(const exec_run &run, uint32_t pos, uint32_t len, uint32_t base) {
    while (pos < len && !may_begin(run.rule, run.nl, run.data, (uint64_t)base + pos))
        pos++;
    return pos;
}

bool masked_out(zelk_pm_mask **masks, uint32_t id) {
    if (!masks)
        return false;
    for (int i = 0; i < 2; i++)
        if (masks[i] && !zelk_pm_mask_allows(masks[i], id))
            return true;
    return false;
}

// Takes the last `count` records out of the queue again: a non-ascending enqueue appends,
// so they are its tail. The queue's destructor frees them.
void unqueue_tail(zelk_queue *queue, int count) {
    for (; count > 0; count--)
        lst_delete(queue, lst_last(queue));
}

// Queues the accepted patterns of a final state reached at position pos of a piece of len
// bytes starting at stream offset base. -1 on a failure (with nothing of this state's left
// queued), else 0; *accepted tells whether any pattern was accepted.
int insert_matches(exec_run &run, const zelk_dfa_state *state, const uint8_t *piece, uint32_t pos,
                   uint32_t len, uint32_t base, uint32_t flags, bool *accepted) {
    const uint32_t a = base + pos;
    const bool last_byte = pos + 1 == len;
    const bool dfa_bound = run.dfa->flags & ZELK_PM_PATT_BOUND;
    int queued = 0;
    *accepted = false;
    for (const zelk_dfa_pattern_id *node = state->pattern_ids; node; node = node->next) {
        if (masked_out(run.masks, node->id))
            continue;
        const uint32_t pf = node->flags;
        if (pf & ZELK_PM_PATT_START_ANCHORED) {
            bool at_stream_start = node->aux == a + 1 && !(flags & ZELK_PM_EXEC_CIRCUMFLEX_BUFFER);
            bool at_piece_start =
                (flags & (ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER | ZELK_PM_EXEC_CIRCUMFLEX_BUFFER)) &&
                node->aux == pos + 1;
            if (!at_stream_start && !at_piece_start)
                continue;
        }
        if ((pf & ZELK_PM_PATT_END_ANCHORED) && !last_byte)
            continue;
        bool bound = ((pf & ZELK_PM_PATT_BOUND) && !(pf & ZELK_PM_PATT_HAS_TIER2)) || dfa_bound;
        if (bound && !last_byte && is_word_character(piece[pos + 1]))
            continue;

        *accepted = true;
        const bool all_offsets =
            (flags & ZELK_PM_EXEC_ALL_MATCHES) && !(pf & ZELK_PM_PATT_HAS_TIER2);
        if (run.queue_ptr && *run.queue_ptr) {
            run.queued.seed(*run.queue_ptr);
            if (!all_offsets && run.queued.holds(node->id)) {
                if (flags & ZELK_PM_EXEC_STOP_AT_FIRST)
                    return 0;
                continue; // the enqueue would find the id's record and refuse this one
            }
        }
        zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
        if (!m) {
            if (run.queue_ptr && *run.queue_ptr)
                unqueue_tail(*run.queue_ptr, queued);
            return -1;
        }
        uint32_t mflags = 0;
        if (all_offsets)
            mflags |= ZELK_PMGLOB_MATCH_ALL_OFFSETS;
        if ((flags & EXEC_PRESENT_BUFFER) && a == pos)
            mflags |= ZELK_PMGLOB_MATCH_IN_PRESENT_BUFFER;
        uint32_t hint = (pf & ZELK_PM_PATT_AUX_IS_LENGTH) ? node->aux : run.restart;
        zelk_pmglob_match_data_set(m, (int32_t)node->id, a, mflags, hint, nullptr);
        int r = zelk_pmglob_match_data_enqueue(run.queue_ptr, m, 0);
        if (r == 0) {
            queued++;
            run.queued.seed(*run.queue_ptr);
            run.queued.add(node->id);
        } else {
            zelk_pmglob_match_data_free(m);
            if (r < 0) {
                if (*run.queue_ptr)
                    unqueue_tail(*run.queue_ptr, queued);
                return -1;
            }
        }
        if (flags & ZELK_PM_EXEC_STOP_AT_FIRST)
            return 0;
    }
    return 0;
}

// One piece: positions pos .. len-1, stream offset base + position. The hot loop is one
// lookup and one final test per byte. A DFA laid out for execution (one block, or one
// region at block << 13) turns a target into its state's offset with two single-cycle steps
// (x 9, x 64), and a finalised one tests the target's final bit, so that a byte reads one
// line of a state instead of two.
enum scan_kind { SCAN_FLAT, SCAN_FLAT_BITS };

template <scan_kind Kind>
int scan(exec_run &run, const uint8_t *piece, uint32_t pos, uint32_t len, uint32_t base,
         uint32_t flags) {
    const uint8_t *const block0 = reinterpret_cast<const uint8_t *>(run.dfa->blocks[0]);
    const uint8_t *const columns = block0 + offsetof(zelk_dfa_state, next);
    const uint8_t *const bits = run.dfa->final_bits;
    const zelk_dfa_state *cur = run.cur;
    if (run.seeking) {
        pos = seek(run, pos, len, base);
        if (pos == len)
            return 0;
        run.seeking = false;
        cur = run.initial;
        run.restart = base + pos;
    }
    size_t at = reinterpret_cast<const uint8_t *>(cur) - block0;
    for (; pos < len; pos++) {
        // The byte's column does not wait for the state: the state's offset is the only input
        // of the next lookup.
        const uint8_t *column = columns + 2 * size_t(piece[pos]);
        uint16_t t;
        memcpy(&t, column + at, sizeof(t));
        at = size_t(t) * sizeof(zelk_dfa_state);
        if constexpr (Kind == SCAN_FLAT_BITS) {
            if (__builtin_expect(!((bits[t >> 3] >> (t & 7)) & 1), 1))
                continue;
            cur = reinterpret_cast<const zelk_dfa_state *>(block0 + at);
        } else {
            cur = reinterpret_cast<const zelk_dfa_state *>(block0 + at);
            if (__builtin_expect(!(cur->flags & ZELK_DFA_STATE_FINAL), 1))
                continue;
        }
        if ((cur->flags & ZELK_DFA_STATE_ANCHORED_FINAL) &&
            !(run.line_end ? anchored_accepts(run, (uint64_t)base + pos)
                           : pos + 1 == len && (flags & EXEC_LAST_PIECE)))
            continue;
        bool accepted = false;
        if (insert_matches(run, cur, piece, pos, len, base, flags, &accepted) != 0) {
            run.cur = cur;
            return -1;
        }
        if (!accepted)
            continue;
        if (flags & ZELK_PM_EXEC_STOP_AT_FIRST) {
            run.stopped = true;
            run.cur = cur;
            return 0;
        }
        if ((flags & ZELK_PM_EXEC_ALL_MATCHES) && !(flags & ZELK_PM_EXEC_QUEUE_MATCHES)) {
            // The next scan begins after the match, where the expression may begin.
            if (run.rule == BEGIN_AT_START) {
                run.stopped = true;
                run.cur = cur;
                return 0;
            }
            uint32_t next = seek(run, pos + 1, len, base);
            if (next == len) {
                run.seeking = true;
                run.cur = cur;
                return 0;
            }
            cur = run.initial;
            at = reinterpret_cast<const uint8_t *>(cur) - block0;
            run.restart = base + next;
            pos = next - 1;
        }
    }
    run.cur = reinterpret_cast<const zelk_dfa_state *>(block0 + at);
    return 0;
}

int scan_piece(exec_run &run, const uint8_t *piece, uint32_t pos, uint32_t len, uint32_t base,
               uint32_t flags) {
    if (run.dfa->final_bits)
        return scan<SCAN_FLAT_BITS>(run, piece, pos, len, base, flags);
    return scan<SCAN_FLAT>(run, piece, pos, len, base, flags);
}

bool queue_has_match(zelk_queue **queue_ptr) {
    return *queue_ptr && zelk_queue_size(*queue_ptr) > 0;
}

} // namespace

int zelk_dfa_exec(zelk_dfa *dfa, const uint8_t *data, uint32_t len, zelk_vbuf *vbuf, uint32_t start,
                  zelk_queue **queue_ptr, uint32_t flags, zelk_pm_mask **masks, int count_stats) {
    const bool has_flat = data && len > 0;
    if (!dfa || !dfa->initial || !queue_ptr || (!has_flat && !vbuf) ||
        (vbuf && start > zelk_vbuf_size(vbuf))) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    // Several blocks run only finalised: in one region, with execution targets. Build-time
    // ids would be read past the first block.
    if (dfa->num_blocks > 1 &&
        (!dfa->region || !(dfa->initial->flags & ZELK_DFA_STATE_TRANSFORMED))) {
        ZELK_ASSERT_MSG("%s: Illegal arguments: dfa %p of %d blocks is not finalized\n", __func__,
                        (void *)dfa, (int)dfa->num_blocks);
        return -1;
    }
    exec_run run{dfa, dfa->initial, dfa->initial, queue_ptr, masks, start};
    const uint32_t vsize = vbuf ? zelk_vbuf_size(vbuf) : 0;
    run.data = {vbuf, vsize, has_flat ? data : nullptr, vsize,
                uint64_t(vsize) + (has_flat ? len : 0)};
    run.rule = begin_rule_of(dfa->flags);
    run.nl = newline_form_of(dfa->flags);
    run.line_end = dfa->flags & ZELK_DFA_FLAG_LINE_END;
    // A scan from `start` sees the bytes before it: it begins there only where the
    // expression may begin, else at the next such place.
    if (!may_begin(run.rule, run.nl, run.data, start)) {
        run.seeking = true;
        run.stopped = run.rule == BEGIN_AT_START;
    }
    int r = 0;
    bool stopped = run.stopped;
    uint32_t stats_bytes = has_flat && !stopped ? len : 0;
    uint32_t offset = start;
    if (vbuf && !stopped) {
        const uint32_t total = zelk_vbuf_size(vbuf);
        uint32_t piece_flags = flags;
        zelk_vbuf_iter it{};
        const uint8_t *chunk = nullptr;
        uint32_t chunk_len = 0;
        while (offset < total && zelk_vbuf_iterate(vbuf, &it, start, &chunk, &chunk_len)) {
            if (chunk_len == 0)
                continue;
            if (!has_flat && zelk_vbuf_is_in_last_buffer(vbuf, offset + chunk_len - 1))
                piece_flags |= EXEC_LAST_PIECE;
            r = scan_piece(run, chunk, 0, chunk_len, offset, piece_flags);
            offset += chunk_len;
            if (r != 0 || run.stopped ||
                ((flags & ZELK_PM_EXEC_STOP_AT_FIRST) && queue_has_match(queue_ptr))) {
                stopped = true;
                stats_bytes = total;
                break;
            }
        }
    }
    if (has_flat && !stopped) {
        uint32_t flat_flags = flags | EXEC_LAST_PIECE | EXEC_PRESENT_BUFFER;
        r = vbuf ? scan_piece(run, data, 0, len, offset, flat_flags)
                 : scan_piece(run, data, start, len, 0, flat_flags);
    }
    if (count_stats)
        zelk_pm_stats_common_update_exec(&dfa->stats.common, stats_bytes,
                                         *queue_ptr ? (uint32_t)zelk_queue_size(*queue_ptr) : 0);
    return r;
}

int zelk_dfa_tier1_exec(zelk_dfa *dfa, const uint8_t *data, uint32_t len, zelk_vbuf *vbuf,
                        uint32_t vbuf_offset, zelk_queue **queue_ptr, uint32_t flags,
                        zelk_pm_mask **masks, zelk_pm_exec_opq *exec_opq) {
    return zelk_dfa_exec(dfa, data, len, vbuf, vbuf_offset, queue_ptr, flags, masks, 1);
}

int zelk_dfa_tier2_exec(zelk_dfa *dfa, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                        zelk_vbuf *vbuf, uint32_t start, zelk_queue **queue_ptr, uint32_t flags,
                        zelk_pm_exec_opq *exec_opq) {
    const uint8_t *data = (bufs && lens && count > 0) ? bufs[0] : nullptr;
    uint32_t len = data ? lens[0] : 0;
    return zelk_dfa_exec(dfa, data, len, vbuf, start, queue_ptr, flags, nullptr, 1);
}

// ---------------------------------------------------------------- match start

namespace {

struct start_search {
    zelk_dfa *dfa;
    begin_rule rule; // BEGIN_AFTER_NON_WORD (word mode), BEGIN_AT_LINE, else BEGIN_ANYWHERE
    newline_form nl;
    exec_data bytes;

    // Whether the rule lets a match begin at p: at the start, or after a non-word byte in
    // word mode, after a line break under multiline "^".
    bool boundary(uint32_t p) const { return may_begin(rule, nl, bytes, p); }
    bool by_boundary() const { return rule != BEGIN_ANYWHERE; }
};

// Adds every candidate among n positions from `from`: a byte that moves the initial state
// elsewhere, or, when the rule names where a match begins, a position where it may.
// -1 beyond the list's room.
int collect(const start_search &ss, uint32_t from, uint32_t n, uint32_t *list, uint32_t *count) {
    const zelk_dfa_state *initial = ss.dfa->initial;
    auto consider = [&](uint32_t offset, uint8_t byte) {
        bool candidate = ss.by_boundary() ? ss.boundary(offset)
                                          : zelk_dfa_target_state(ss.dfa, initial,
                                                                  initial->next[byte]) != initial;
        if (!candidate)
            return 0;
        if (*count >= MATCH_START_CANDIDATES)
            return -1;
        list[(*count)++] = offset;
        return 0;
    };
    uint32_t offset = from;
    if (ss.bytes.vbuf && offset < ss.bytes.vsize) {
        zelk_vbuf_iter it{};
        const uint8_t *chunk = nullptr;
        uint32_t chunk_len = 0;
        while (n > 0 && zelk_vbuf_iterate(ss.bytes.vbuf, &it, from, &chunk, &chunk_len)) {
            uint32_t take = chunk_len < n ? chunk_len : n;
            for (uint32_t i = 0; i < take; i++)
                if (consider(offset + i, chunk[i]) != 0)
                    return -1;
            offset += take;
            n -= take;
        }
    }
    if (n > 0 && ss.bytes.flat) {
        uint32_t i = offset - ss.bytes.vsize;
        for (; n > 0 && ss.bytes.flat_base + i < ss.bytes.end; i++, n--)
            if (consider(ss.bytes.vsize + i, ss.bytes.flat[i]) != 0)
                return -1;
    }
    return 0;
}

} // namespace

int zelk_dfa_exec_match_start_is_match_at_offset(zelk_dfa *dfa, const uint8_t *data, uint32_t len,
                                                 zelk_vbuf *vbuf, uint32_t flags, int32_t id,
                                                 uint32_t end, uint32_t s) {
    if (!dfa) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -2;
    }
    // The question is whether a match ending at `end` starts at s or later, so every final
    // the run passes must be recorded: no restart, no stop at the first, every offset kept.
    uint32_t run_flags =
        (flags & ~ZELK_PM_EXEC_STOP_AT_FIRST) | ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_QUEUE_MATCHES;
    uint32_t vsize = vbuf ? zelk_vbuf_size(vbuf) : 0;
    zelk_queue *queue = nullptr;
    int r;
    uint32_t want;
    if (vbuf && s < vsize) {
        r = zelk_dfa_exec(dfa, data, len, vbuf, s, &queue, run_flags, nullptr, 0);
        want = end;
    } else {
        uint32_t cut = end + 1 < len ? end + 1 : len;
        r = (data && cut > 0)
                ? zelk_dfa_exec(dfa, data, cut, nullptr, s - vsize, &queue, run_flags, nullptr, 0)
                : 0;
        want = end - vsize;
    }
    int found = -1;
    if (r != 0) {
        ZELK_DPRINT_NOTICE(
            "Z_ERROR", "%s: can't find match start offset to zelk_dfa_exec failure\n", __func__);
        found = -2;
    } else if (queue) {
        void *e = nullptr;
        for (lst_pos p = lst_iterate(queue, nullptr, &e); p; p = lst_iterate(queue, p, &e)) {
            auto *m = static_cast<zelk_pmglob_match_data *>(e);
            if (m->offset == want && m->id == id) {
                found = 1;
                break;
            }
        }
    }
    if (queue)
        zelk_queue_cleanup(queue);
    return found;
}

int zelk_dfa_match_start_find(zelk_dfa *dfa, const uint8_t *data, uint32_t len, zelk_vbuf *vbuf,
                              uint32_t flags, zelk_pmglob_match_data *match, uint32_t back_offset,
                              int start_anchored, uint32_t pattern_flags) {
    if (!dfa || !dfa->initial || !match) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    const bool word = pattern_flags & ZELK_PM_PATT_BOUNDED_NO_CARET;
    const uint32_t end = match->offset;
    const uint32_t hint = match->match_start_hint;
    if (start_anchored && !word)
        return 0;
    const begin_rule rule = word                                      ? BEGIN_AFTER_NON_WORD
                            : (dfa->flags & ZELK_DFA_FLAG_LINE_START) ? BEGIN_AT_LINE
                                                                      : BEGIN_ANYWHERE;
    const uint32_t vsize = vbuf ? zelk_vbuf_size(vbuf) : 0;
    const start_search ss{dfa, rule, newline_form_of(dfa->flags),
                          exec_data{vbuf, vsize, data, vsize, uint64_t(vsize) + (data ? len : 0)}};
    uint32_t lowest = end > back_offset ? end - back_offset : 0;
    if (hint > lowest)
        lowest = hint;
    if (lowest > end)
        return -1;

    auto *list = static_cast<uint32_t *>(
        ZT_KMALLOC(MATCH_START_CANDIDATES * sizeof(uint32_t), "zelk_dfa_match_start_find"));
    zk::zt_unique<uint32_t> guard(
        list, {MATCH_START_CANDIDATES * sizeof(uint32_t), "zelk_dfa_match_start_find"});
    uint32_t count = 0;
    bool use_list = list && collect(ss, lowest, end - lowest + 1, list, &count) == 0;
    uint32_t lo, hi;
    if (use_list) {
        if (count == 0)
            return -1;
        lo = 0;
        hi = count;
    } else {
        lo = lowest;
        hi = end + 1;
    }
    auto value = [&](uint32_t i) { return use_list ? list[i] : i; };
    auto test = [&](uint32_t i) {
        return zelk_dfa_exec_match_start_is_match_at_offset(dfa, data, len, vbuf, flags, match->id,
                                                            end, value(i));
    };
    const bool move = ss.by_boundary() && !use_list;
    if (move) {
        while (lo < hi && !ss.boundary(lo))
            lo++;
        if (lo == hi)
            return -1;
    }
    int r = test(lo);
    if (r == -2)
        return -2;
    if (r != 1)
        return -1;
    while (lo + 1 < hi) {
        uint32_t mid = (lo + hi + 1) / 2;
        if (move && !ss.boundary(mid)) {
            uint32_t span = mid - lo > hi - mid ? mid - lo : hi - mid;
            uint32_t found = 0;
            bool any = false;
            for (uint32_t i = 0; i <= span && !any; i++) {
                if (lo + i < mid && ss.boundary(mid - i)) {
                    found = mid - i;
                    any = true;
                } else if (mid + i < hi && ss.boundary(mid + i)) {
                    found = mid + i;
                    any = true;
                }
            }
            if (!any)
                break;
            mid = found;
        }
        r = test(mid);
        if (r == -2)
            return -2;
        if (r == 1)
            lo = mid;
        else
            hi = mid;
    }
    return (int)value(lo);
}
