// The keyword manager's run side: the per-execution environment, each keyword's window, the
// two-level decision with its back-track stack, parts fetched on demand from the host, and the
// report of a match to the matcher core.
#include <emmintrin.h>

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "keywords/zelk_kw_mgr.h"

namespace {

constexpr const char *kTopic = "Z_KW";

// Saves the current keyword with the end of its window and the offset its match has just set, so
// that a later non-match can resume it. In a run a keyword has at most one point on the stack: the
// program moves up one keyword at a time, and a point is popped before its keyword runs again. A
// program of 100 keywords therefore fits.
int push(zelk_kw_exec_env *env) {
    if (env->depth >= ZELK_KW_MAX_KEYWORDS) {
        ZELK_KW_EXEC_PRINT("%s: stack is full\n", "zelk_kw_mgr_decision");
        return -1;
    }
    env->stack[env->depth++] = {env->offset, env->end, env->current};
    return 0;
}

} // namespace

const char *zelk_kw_decision_name(int decision) {
    switch (decision) {
    case ZELK_KW_DECISION_NONE:
        return "NONE";
    case ZELK_KW_DECISION_PASS:
        return "PASS";
    case ZELK_KW_DECISION_PASS_COME_BACK:
        return "PASS_COME_BACK";
    case ZELK_KW_DECISION_PASS_MARKER:
        return "PASS_MARKER";
    case ZELK_KW_DECISION_PASS_MARKER_COME_BACK:
        return "PASS_MARKER_COME_BACK";
    case ZELK_KW_DECISION_BACKTRACK:
        return "BACKTRACK";
    case ZELK_KW_DECISION_NO_MATCH:
        return "NO_MATCH";
    default:
        return "Unknown";
    }
}

// ---- the environment ----

zelk_kw_exec_env *zelk_kw_mgr_prepare_exec_env(const zelk_kw_mgr *mgr) {
    const char *f = "zelk_kw_mgr_prepare_exec_env";
    // The block is treated as holding garbage, so a field is either set below or left on purpose.
    // Private words past mgr->count stay unset, as no keyword has such an index.
    auto *env = static_cast<zelk_kw_exec_env *>(ZT_KMALLOC(sizeof(zelk_kw_exec_env), f));
    if (!env) {
        ZELK_KW_EXEC_PRINT("%s: zt_kmalloc() failed\n", f);
        return nullptr;
    }
    // The extractions stay as they are: a cell names only an extract keyword that runs first.
    for (uint32_t i = 0; i < mgr->count; ++i)
        env->kw_state[i] = 0;
    env->offset = 0;
    env->end = 0;
    // Starting at keyword 0 without looking at the count relies on a manager holding at least one
    // keyword.
    env->current = 0;
    env->depth = 0;
    env->reserved = -1;
    // 128 bytes in eight 16-byte stores, written out: the compiler turns a loop of them into
    // a string instruction, which costs more to start than the stores take.
    static_assert(sizeof env->part_offsets == 8 * 16);
    auto *o = reinterpret_cast<__m128i *>(env->part_offsets);
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(o + 0, zero);
    _mm_storeu_si128(o + 1, zero);
    _mm_storeu_si128(o + 2, zero);
    _mm_storeu_si128(o + 3, zero);
    _mm_storeu_si128(o + 4, zero);
    _mm_storeu_si128(o + 5, zero);
    _mm_storeu_si128(o + 6, zero);
    _mm_storeu_si128(o + 7, zero);
    return env;
}

// ---- the window ----

namespace {

// The loop of an execution takes the window, the decisions and the advance inline; the
// exported functions are these.
[[gnu::always_inline]] inline int window(const zelk_kw_abs *kw, zelk_kw_exec_env *env, uint32_t len,
                                         int came_back, uint32_t *start, uint32_t *size,
                                         const int32_t *extractions) {
    const char *f = "zelk_kw_mgr_find_start_offset";
    // A resumed keyword skips its offset and depth, which were applied when it first ran and would
    // shift the window a second time. If the first window ran from 10 to 30 and the match ended at
    // 18, the point holds 18 and 30, and the search goes on at 18 with 12 bytes left.
    if (came_back) {
        // The point's window, from the end of the previous match; it lies inside its part.
        if (env->end < env->offset || env->end > len)
            return -1;
        *start = env->offset;
        *size = env->end - env->offset;
        return 0;
    }
    // An absolute keyword starts at the first byte of its part whatever matched before, any other
    // at the offset its part was left at. Either way start + size equals len, and the shift by the
    // offset below keeps that sum.
    if (zelk_kw_abs_is_absolute(kw)) {
        *start = 0;
        *size = len;
    } else {
        if (env->offset > len)
            return -1;
        *start = env->offset;
        *size = len - env->offset;
    }
    // Extracted cells are known now only, and checked now.
    const bool offset_extracted = kw->offset.flags & ZELK_KW_INT_EXTRACTED;
    if (offset_extracted && !zelk_kw_validate_offset(kw, 0, extractions, nullptr)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_validate_offset failed\n", f);
        return -1;
    }
    // Held in signed 64 bits so that it can be negated and compared with the unsigned start and
    // size without wrapping. With len 100 and a current offset of 40, a value of -10 gives start
    // 30 and size 70, and a value of 5 gives start 45 and size 55.
    const int64_t v =
        offset_extracted ? zelk_kw_int_get_value(&kw->offset, extractions) : kw->offset.value;
    // The sum below would wrap to a huge position if this passed. An absolute keyword has start 0
    // here, so a negative offset makes it a non-match.
    if (v < 0 && -v > *start) {
        ZELK_KW_EXEC_PRINT("%s: Out of range. negative offset from keyword %d is greater than the "
                           "current offset %u\n",
                           f, env->current, *start);
        return -1;
    }
    // A value equal to the size passes and leaves an empty window at the end of the part, so a
    // kind's execute has to cope with size 0.
    if (v > 0 && v > *size) {
        ZELK_KW_EXEC_PRINT("%s: Out of range. offset from keyword %d exceeds the remaining length "
                           "%u\n",
                           f, env->current, *size);
        return -1;
    }
    *start = static_cast<uint32_t>(*start + v);
    *size = static_cast<uint32_t>(*size - v);
    const bool depth_extracted = kw->depth.flags & ZELK_KW_INT_EXTRACTED;
    if (depth_extracted && !zelk_kw_validate_depth_new(kw, 0, extractions, nullptr)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_validate_depth failed\n", f);
        return -1;
    }
    const uint32_t d = static_cast<uint32_t>(
        depth_extracted ? zelk_kw_int_get_value(&kw->depth, extractions) : kw->depth.value);
    // A depth of 0 sets no limit, and one larger than the rest of the part has no effect. With
    // start 30 and size 70, a depth of 20 gives size 20, while a depth of 90 leaves 70.
    if (d != 0 && d < *size)
        *size = d;
    // push copies this end into the keyword's point before the next keyword's window overwrites
    // it, so a resumed search still stops where the depth first put it.
    env->end = *start + *size;
    return 0;
}

// Turns a result and the property bits into one decision. On a match two independent questions
// pick among four values: whether the keyword is a marker, and whether it is anchored, in which
// case it leaves no point to come back to. A non-match goes back to the last point unless the
// keyword is flagged to end the whole program.
[[gnu::always_inline]] inline int keyword_decision(const zelk_kw_abs *kw, int matched) {
    const uint32_t p = kw->properties;
    if (!matched)
        return (p & ZELK_KW_PROP_GIVE_UP_NO_MATCH) ? ZELK_KW_DECISION_NO_MATCH
                                                   : ZELK_KW_DECISION_BACKTRACK;
    const bool marker = (p & ZELK_KW_PROP_ABSOLUTE) && (p & ZELK_KW_PROP_CHANGES_OFFSET);
    const bool anchored = p & ZELK_KW_PROP_ANCHORED;
    if (marker)
        return anchored ? ZELK_KW_DECISION_PASS_MARKER : ZELK_KW_DECISION_PASS_MARKER_COME_BACK;
    return anchored ? ZELK_KW_DECISION_PASS : ZELK_KW_DECISION_PASS_COME_BACK;
}

// Offsets are kept per part, so switching parts loses no position: if a keyword leaves part 0 at
// 40 and the next examines part 1 for the first time, that one starts at 0, and a later keyword of
// part 0 goes on from 40. At the end of the program env->offset is left alone, because the match
// offset is taken from it.
[[gnu::always_inline]] inline void advance(const zelk_kw_mgr *mgr, zelk_kw_exec_env *env) {
    if (env->current + 1 >= static_cast<int32_t>(mgr->count)) {
        env->current = -1;
        return;
    }
    ++env->current;
    // A part out of range ends the program at that keyword (it reads no offset).
    const uint32_t part = mgr->keywords[env->current]->part;
    env->offset = part < ZELK_KW_MAX_PARTS ? env->part_offsets[part] : 0;
}

[[gnu::always_inline]] inline int decide(const zelk_kw_mgr *mgr, zelk_kw_exec_env *env,
                                         int *came_back, int matched) {
    const char *f = "zelk_kw_mgr_decision";
    *came_back = 0;
    const zelk_kw_abs *kw = mgr->keywords[env->current];
    const int decision = keyword_decision(kw, matched);
    if (zelk_kw_printable())
        zelk_us_adaptor_kdprintf("%s: keyword %d decision %s\n", f, env->current,
                                 zelk_kw_decision_name(decision));
    // The decision says that the keyword could act as a marker; this separate bit says whether the
    // stack may really be cleared for it.
    const bool marker = kw->properties & ZELK_KW_PROP_MARKER_POSSIBLE;
    switch (decision) {
    case ZELK_KW_DECISION_PASS:
        break;
    case ZELK_KW_DECISION_PASS_COME_BACK:
        if (push(env) != 0)
            return -1;
        break;
    // Dropping the points means that a later non-match cannot go back to a keyword before this
    // one.
    case ZELK_KW_DECISION_PASS_MARKER:
        if (marker)
            env->depth = 0;
        break;
    // The stack is cleared before the push. The other way round the keyword would drop its own
    // point and could not be resumed.
    case ZELK_KW_DECISION_PASS_MARKER_COME_BACK:
        if (marker)
            env->depth = 0;
        if (push(env) != 0)
            return -1;
        break;
    case ZELK_KW_DECISION_BACKTRACK:
        // With no point left there is nothing else to try. The caller's result is still the
        // non-match that led here, so the program ends as NO_MATCH.
        if (env->depth == 0) {
            env->current = -1;
            return 0;
        } else {
            const zelk_kw_exec_point &point = env->stack[--env->depth];
            env->offset = point.offset;
            env->end = point.end;
            env->current = point.keyword;
            // The part's own offset goes back with the point, since advance reads part_offsets and
            // not env->offset when it sets up a keyword. The index is in range because
            // zelk_kw_mgr_exec checks a keyword's part before running it, and a point is pushed
            // only after that.
            env->part_offsets[mgr->keywords[point.keyword]->part] = point.offset;
            *came_back = 1;
            return 0;
        }
    // Ends the program even if points are left on the stack, so no other position of an earlier
    // keyword is tried.
    case ZELK_KW_DECISION_NO_MATCH:
        env->current = -1;
        return 0;
    default:
        ZELK_KW_EXEC_PRINT("%s: Invalid keyword rc %d\n", f, decision);
        return -1;
    }
    // The four passing decisions meet here. The other two have returned, as they choose the next
    // keyword themselves.
    advance(mgr, env);
    return 0;
}

} // namespace

int zelk_kw_mgr_find_start_offset(const zelk_kw_abs *kw, zelk_kw_exec_env *env, uint32_t len,
                                  int came_back, uint32_t *start, uint32_t *size,
                                  const int32_t *extractions) {
    return window(kw, env, len, came_back, start, size, extractions);
}

int zelk_kw_keyword_decision(const zelk_kw_abs *kw, int matched) {
    return keyword_decision(kw, matched);
}

void zelk_kw_mgr_advance(const zelk_kw_mgr *mgr, zelk_kw_exec_env *env) {
    advance(mgr, env);
}

int zelk_kw_mgr_decision(const zelk_kw_mgr *mgr, zelk_kw_exec_env *env, int *came_back,
                         int matched) {
    return decide(mgr, env, came_back, matched);
}

// ---- parts on demand ----

int zelk_kw_create_odp_cache(zelk_pm_exec_opq *ctx) {
    const char *f = "zelk_kw_create_odp_cache";
    // zelk_kw_mgr_exec passes ctx on unchecked, so for a keyword with an on-demand part a NULL one
    // is stopped here.
    if (!ctx) {
        ZELK_KW_EXEC_PRINT("%s: exec_opq is empty\n", f);
        return -1;
    }
    // The cache stays in ctx once made, so further on-demand keywords of the same ctx share its
    // entries.
    if (ctx->odp_cache)
        return 0;
    const size_t size = sizeof(zelk_pm_odp_entry) * ZELK_PM_ODP_CACHE_ENTRIES;
    void *cache = ZT_KMALLOC(size, f);
    if (!cache) {
        ZELK_KW_EXEC_PRINT("%s: failed allocating odp_cache_arr\n", f);
        return -1;
    }
    // The host's callback is handed these entries, and the failure path of zelk_kw_get_odp_buff
    // reads valid and data, so an unused entry has to read as empty.
    std::memset(cache, 0, size);
    ZELK_KW_EXEC_PRINT("%s: allocated space for odp_cache_arr\n", f);
    ctx->odp_cache = cache;
    return 0;
}

namespace {

// The host hands back an entry of its choice: it must be one of the cache's.
bool in_cache(const zelk_pm_odp_entry *entry, const void *cache) {
    const auto *first = static_cast<const zelk_pm_odp_entry *>(cache);
    // Comparing with each entry's address also refuses a pointer into the middle of an entry,
    // which a simple range test would let through.
    for (int i = 0; i < ZELK_PM_ODP_CACHE_ENTRIES; ++i)
        if (entry == first + i)
            return true;
    return false;
}

void print_part(const char *f, const zelk_pm_odp_entry &e, uint32_t len) {
    if (!zelk_kw_printable())
        return;
    // Strings from the host are not printed: they may hold secrets and need not end.
    if (e.kind == 1) {
        zelk_us_adaptor_kdprintf("%s: get_on_demand_part_cb returned a string of %u bytes\n", f,
                                 len);
        return;
    }
    unsigned long long v = 0;
    // A 4-byte value is taken as big-endian, other sizes as they lie in memory: the bytes 00 00 01
    // 02 print as 258, the two bytes 01 02 as 513. At most 8 bytes are copied, and v starts at 0
    // so that a shorter value leaves no stray high bytes.
    if (e.data && e.size == 4) {
        uint32_t word = 0;
        std::memcpy(&word, e.data, 4);
        v = __builtin_bswap32(word);
    } else if (e.data) {
        std::memcpy(&v, e.data, e.size < 8 ? e.size : 8);
    }
    zelk_us_adaptor_kdprintf("%s: get_on_demand_part_cb returned %llu\n", f, v);
}

} // namespace

int zelk_kw_get_odp_buff(uint32_t part, zelk_pm_exec_opq *ctx, const uint8_t **buf, uint32_t *len) {
    const char *f = "zelk_kw_get_odp_buff";
    *buf = nullptr;
    *len = 0;
    if (zelk_kw_create_odp_cache(ctx) != 0) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_create_odp_cache failed.\n", f);
        return -1;
    }
    auto *cache = static_cast<zelk_pm_odp_entry *>(ctx->odp_cache);
    zelk_pm_odp_entry *entry = nullptr;
    const int rc = ctx->get_on_demand_part_cb
                       ? ctx->get_on_demand_part_cb(part, ctx->user_data, cache, &entry)
                       : -1;
    // A foreign pointer is dropped before anything reads or frees through it, and the call then
    // fails like one that returned no entry.
    if (entry && !in_cache(entry, cache))
        entry = nullptr;
    if (rc != 0 || !entry) {
        ZELK_KW_EXEC_PRINT("%s: get_on_demand_parser_attrib_cb failed.\n", f);
        // On failure the data of a valid entry is released here, so the callback must have
        // allocated it with the zt allocator and recorded the size it used. Clearing data and
        // valid keeps the entry from being freed again.
        if (entry && entry->valid && entry->data) {
            ZT_KFREE(entry->data, entry->size, f);
            entry->data = nullptr;
            entry->valid = 0;
        }
        return -1;
    }
    *buf = static_cast<const uint8_t *>(entry->data);
    // The size of a kind 1 entry counts one byte more than the text handed out: size 6 gives a
    // length of 5. Size 0 is tested first, since 0 - 1 would wrap to the largest length.
    if (entry->kind == 1)
        *len = entry->data && entry->size ? entry->size - 1 : 0;
    else
        *len = entry->data ? entry->size : 0;
    print_part(f, *entry, *len);
    return 0;
}

// ---- the program ----

int zelk_kw_mgr_exec(const zelk_kw_mgr *mgr, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                     int *matched, uint32_t *match_offset, zelk_pm_exec_opq *ctx) {
    const char *f = "zelk_kw_mgr_exec";
    // The manager is const to its callers, but each run still updates its counters.
    auto *stats = const_cast<zelk_pm_stats_common *>(&mgr->stats);
    const uint32_t bytes = count && lens ? lens[0] : 0;
    *matched = 0;
    *match_offset = 0;
    zelk_kw_exec_env *env = zelk_kw_mgr_prepare_exec_env(mgr);
    if (!env) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_mgr_prepare_exec_env() failed\n", f);
        zelk_pm_stats_common_update_exec(stats, bytes, 0);
        return -1;
    }
    // result holds the outcome of the keyword that ran last. rc tells a run that broke down from
    // one that simply did not match.
    int rc = 0, came_back = 0, result = 1;
    while (env->current != -1) {
        const uint32_t index = static_cast<uint32_t>(env->current);
        zelk_kw_abs *kw = mgr->keywords[index];
        // Ends as a non-match and not as an error. The test must come before part_offsets is
        // indexed with the part.
        if (kw->part >= ZELK_KW_MAX_PARTS) {
            ZELK_KW_EXEC_PRINT("%s: kw->part is out of range (kw->part %u >= %d )\n", f, kw->part,
                               (int)ZELK_KW_MAX_PARTS);
            result = 0;
            break;
        }
        const uint8_t *buf = nullptr;
        uint32_t len = 0;
        // Parts below count come from the caller's arrays, and a NULL buffer among them counts as
        // empty. Higher parts are asked from the host, and a failure there ends the run with an
        // error.
        if (kw->part < count) {
            buf = bufs[kw->part];
            len = buf ? lens[kw->part] : 0;
        } else {
            ZELK_KW_EXEC_PRINT("%s: on demand part %u found\n", f, kw->part);
            if (zelk_kw_get_odp_buff(kw->part, ctx, &buf, &len) != 0) {
                rc = -1;
                break;
            }
        }
        uint32_t start = 0, size = 0;
        // A window that does not fit is a non-match for a negated keyword too, because the
        // negation below applies only to a keyword that was executed.
        if (window(kw, env, len, came_back, &start, &size, env->extractions) != 0) {
            result = 0;
        } else {
            uint32_t next = 0;
            int is_match = 0;
            const zelk_kw_vtable *ops = zelk_kw_ops(kw);
            // The keyword gets its own private word by index, and that word keeps its value when
            // the keyword is resumed from a point.
            if (!ops ||
                ops->execute(kw, buf, len, nullptr, start, size, came_back, &env->kw_state[index],
                             &next, &is_match, ctx, env->extractions) != 0) {
                ZELK_KW_EXEC_PRINT("%s: failed to execute keyword %d (%s)\n", f, (int)index,
                                   ops ? zelk_kw_types[kw->type].name : "?");
                rc = -1;
                break;
            }
            if (zelk_kw_abs_is_negated(kw))
                is_match = !is_match;
            if (is_match && zelk_kw_abs_changes_offset(kw)) {
                if (next > len) {
                    ZELK_KW_EXEC_PRINT("%s: Out of range. next_offset %u is greater than the "
                                       "buffer size %u\n",
                                       f, next, len);
                    is_match = 0;
                } else if (came_back && next <= start) {
                    // Resumed from its point, the keyword must end past it: a match that
                    // does not would push the same point again, and the rule never ends.
                    ZELK_KW_EXEC_PRINT("%s: keyword %u resumed at %u ends at %u\n", f, index, start,
                                       next);
                    is_match = 0;
                } else {
                    // Both copies are set before decide runs: push takes env->offset as the place
                    // to resume from, and advance reads part_offsets for the next keyword of this
                    // part.
                    env->offset = next;
                    env->part_offsets[kw->part] = next;
                }
            }
            result = is_match;
        }
        // decide either moves env->current on or sets it to -1. The program can end by passing its
        // last keyword or by a non-match with nowhere to go back to, so the last result is also
        // the result of the whole program.
        if (decide(mgr, env, &came_back, result) != 0) {
            ZELK_KW_EXEC_PRINT("%s: mgr decision failed\n", f);
            rc = -1;
            break;
        }
    }
    // The stored offset is one past the match, so a match ending at 12 is reported as 11. An
    // offset of 0 stays 0 and does not wrap.
    if (rc == 0) {
        *matched = result;
        *match_offset = result && env->offset > 0 ? env->offset - 1 : env->offset;
        ZELK_KW_EXEC_PRINT("%s: Final return %s, offset=%u\n\n", f, result ? "MATCH" : "NO_MATCH",
                           *match_offset);
    }
    // A run that broke down is still counted as executed, but without a match.
    zelk_pm_stats_common_update_exec(stats, bytes, rc == 0 && result ? 1 : 0);
    ZT_KFREE(env, sizeof *env, "zelk_kw_mgr_prepare_exec_env");
    return rc;
}

// ---- the report ----

int zelk_kw_mgr_tier2_exec(void *h, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                           zelk_vbuf *, uint32_t, zelk_queue **, uint32_t, zelk_pm_exec_opq *ctx) {
    const char *f = "zelk_kw_mgr_tier2_exec";
    const auto *mgr = static_cast<const zelk_kw_mgr *>(h);
    if (!mgr || !bufs || !lens || count == 0 || !ctx || !ctx->on_match) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_KW", ZELK_INVALID_ARGS, f);
        return -1;
    }
    int matched = 0;
    uint32_t offset = 0;
    if (zelk_kw_mgr_exec(mgr, bufs, lens, count, &matched, &offset, ctx) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to execute the mgr\n", f);
        return -1;
    }
    // A non-match is a successful run, and the callback does not hear of it.
    if (!matched)
        return 0;
    // The match information lives on this stack frame, so the callback has to copy what it wants
    // to keep.
    int32_t info[4] = {0, ctx->match_start, 0, 0};
    if (ctx->on_match(ctx, offset, reinterpret_cast<uint8_t *>(info), -1) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: user match callback returned ZELK_ERROR\n", f);
        return -1;
    }
    return 0;
}
