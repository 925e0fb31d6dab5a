// Execution: part i's first tier scans buffer i (part 0 also the history), each hit is
// reported at once or confirmed by its pattern's second tier, and confirmed matches reach the
// caller's callbacks. Also the first-tier-only run, the flattening of history and buffer 0,
// the reduced window and the flow-profiler hooks.
#include "pm/zelk_pm_exec.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_flofiler.h"
#include "foundation/zelk_tunables.h"
#include "pm/zelk_pm_fbuf_pool.h"
#include "pm/zelk_pm_literal.h"
#include "pm/zelk_pm_mask.h"
#include "pm/zelk_pm_results.h"
#include "ruledb/zelk_kw_states_set.h"
#include "zt_kmem.h"

zelk_flofiler *zelk_pm_active_flof = nullptr;

namespace {

const char *const kErr = "Z_ERROR Z_PM";
constexpr uint32_t kTier1FlagMask = 0xee100000u;

// Flow keys: 1 the component, 2 the PM id + 1.
enum { KEY_COMP = 1, KEY_PM = 2 };
enum { COMP_PM = 0, COMP_TIER1 = 1, COMP_TIER2 = 2, COMP_CALLBACKS = 3 };

// The profiler this execution reports to: chosen once, so that starts and finishes pair.
zelk_flofiler *sampling_flof() {
    zelk_flofiler *f = zelk_pm_active_flof;
    return (f && f->mode == ZELK_FLOF_MODE_SAMPLE) ? f : nullptr;
}

// A nested flow of one component, closed on scope exit.
struct FlowScope {
    zelk_flofiler *f;
    const char *name;
    FlowScope(zelk_flofiler *flof, const char *n, uint32_t comp) : f(flof), name(n) {
        if (f && zelk_flof_start_flow_ex(f, name, nullptr, 0, -1) >= 0)
            zelk_flof_set_key_ex(f, KEY_COMP, comp);
        else
            f = nullptr;
    }
    ~FlowScope() {
        if (f)
            zelk_flof_finish_flow_ex(f, name, -1);
    }
};

// The process-wide profiler of the execution being run on this thread's stack.
thread_local zelk_flofiler *t_exec_flof = nullptr;

uint32_t clamp_sub(uint64_t a, uint64_t b) {
    return a > b ? static_cast<uint32_t>(a - b) : 0;
}

// One execution of zelk_pm_exec: its arguments, filled once, and what its keywords create.
struct ExecRun {
    zelk_pm_h *pm;
    const uint8_t **bufs; // the caller's buffers
    uint32_t *lens;
    uint32_t count;
    zelk_vbuf *vbuf; // the history, or NULL
    zelk_pm_mask **masks;
    void *user_data;
    uint32_t flags; // ZELK_PM_EXEC_*
    uint32_t back_offset;
    zelk_kw_states_set **stream_data;
    uint16_t ctx_flags;
    const zelk_pm_prescan_result *prescan; // cleared when it does not fit this matcher
    zelk_pm_tier1_result *tier1_result;
    void *odp_cache = nullptr; // made by keywords, freed after the execution
};

// The execution being run on this thread's stack: the callbacks report its buffer 0.
thread_local const ExecRun *t_run = nullptr;

int call_on_match(zelk_pm_exec_opq *ctx, uint32_t user_id, uint32_t end, const uint8_t *info,
                  const char *tier) {
    const char *f = "zelk_pm_exec_call_on_match";
    FlowScope flow(t_exec_flof, f, COMP_CALLBACKS);
    zelk_pm_h *pm = ctx->pm_h;
    const ExecRun *run = t_run;
    const uint8_t *buf0 = run ? run->bufs[0] : nullptr;
    const uint32_t len0 = run ? run->lens[0] : 0;
    zelk_pm_cbs &cbs = pm->cbs[zelk_apps_current_instance];
    // A load of this matcher's uuid may bind a new callback while it runs.
    const zelk_pm_match_cb match_cb =
        std::atomic_ref<zelk_pm_match_cb>(cbs.match_cb).load(std::memory_order_relaxed);
    int rc;
    if (cbs.extended_match_cb) {
        ZELK_DPRINT_INFO("Z_PM",
                         "%s: Calling extended cb for pattern %d after %s tier (cb is %p).\n", f,
                         (int)user_id, tier, reinterpret_cast<void *>(cbs.extended_match_cb));
        uint8_t copy[16] = {};
        if (info)
            std::memcpy(copy, info, 16);
        rc = cbs.extended_match_cb(pm, user_id, ctx->user_data, buf0, len0, end, ctx->vbuf,
                                   &ctx->cont, copy);
    } else if (match_cb) {
        ZELK_DPRINT_INFO("Z_PM",
                         "%s: Calling regular cb for pattern %d after %s tier (cb is %p).\n", f,
                         (int)user_id, tier, reinterpret_cast<void *>(match_cb));
        rc = match_cb(pm, user_id, ctx->user_data, buf0, len0, end, ctx->vbuf, &ctx->cont);
    } else {
        ZELK_DPRINT_INFO("Z_PM", "%s: Not calling cb for pattern %d after %s tier (cb is NULL).\n",
                         f, (int)user_id, tier);
        return 0;
    }
    if (rc != 0)
        ZELK_DPRINT_INFO("Z_PM", "%s: user match callback returned ZELK_ERROR\n", f);
    return rc;
}

int tier1_call_on_match(zelk_pm_exec_opq *ctx, uint32_t end, uint8_t *info, int internal_id) {
    zelk_pm_h *pm = ctx->pm_h;
    uint32_t user_id = static_cast<uint32_t>(internal_id);
    // A matcher without records (WM) reports its word ids as they are.
    if (internal_id >= 0 && static_cast<uint32_t>(internal_id) < pm->count) {
        zelk_ex_tier2 &r = pm->elements[internal_id];
        zelk_pm_count_hit(r.reported);
        user_id = r.user_id;
    }
    return call_on_match(ctx, user_id, end, info, "first");
}

int tier2_call_on_match(zelk_pm_exec_opq *ctx, uint32_t end, uint8_t *info, int) {
    zelk_pm_h *pm = ctx->pm_h;
    if (ctx->internal_id >= 0 && static_cast<uint32_t>(ctx->internal_id) < pm->count)
        zelk_pm_count_hit(pm->elements[ctx->internal_id].reported);
    uint8_t local[16] = {};
    if (info)
        std::memcpy(local, info, 16);
    if (ctx->window_shift > 0) {
        end += static_cast<uint32_t>(ctx->window_shift);
        int32_t start;
        std::memcpy(&start, local + 4, 4);
        if (start >= 0) {
            start += ctx->window_shift;
            std::memcpy(local + 4, &start, 4);
        }
        ZELK_DPRINT_INFO("Z_PM",
                         "zelk_pm_exec_tier2_call_on_match: second tier offset of pattern adjusted "
                         "for call to user, added %d, match offset %d, match start offset %d\n",
                         ctx->window_shift, (int)end, (int)start);
    }
    int64_t t0 = zelk_pm_stats_take_exec_time ? zelk_pm_now_us() : 0;
    int rc = call_on_match(ctx, static_cast<uint32_t>(ctx->user_id), end, local, "second");
    if (zelk_pm_stats_take_exec_time)
        ctx->cb_time = static_cast<uint16_t>(ctx->cb_time + (zelk_pm_now_us() - t0));
    return rc;
}

// A first-tier context: the caller's buffers. For the scan itself (hit NULL) it carries the
// pre-scan result; for a hit reported without a second tier, the hit and its pattern.
void first_tier_context(zelk_pm_exec_opq *ctx, const ExecRun &run,
                        const zelk_pmglob_match_data *hit, zelk_vbuf *vbuf, int internal_id) {
    zelk_pm_set_exec_opq(ctx, tier1_call_on_match, run.user_data, run.pm, -1, run.bufs, run.lens,
                         static_cast<uint16_t>(run.count), 0, vbuf, hit ? run.stream_data : nullptr,
                         hit ? hit->offset : 0,
                         hit ? static_cast<uint16_t>(hit->match_start_hint) : 0, nullptr,
                         internal_id, hit ? nullptr : run.prescan);
}

// Frees on scope exit the match queue that engines create through q's address.
auto free_queue_on_exit(zelk_queue *&q) {
    return zk::scope_guard([&q] {
        if (q)
            zelk_queue_cleanup(q);
    });
}

// Queues a hit with the ascending, one-per-id rule: 0 queued, 1 a duplicate, -1 failure.
int enqueue_hit(zelk_queue **q, uint32_t id, uint32_t offset, uint32_t hint) {
    zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
    if (!m)
        return -1;
    zelk_pmglob_match_data_set(m, static_cast<int32_t>(id), offset, 0, hint, nullptr);
    int rc = zelk_pmglob_match_data_enqueue(q, m, 1);
    if (rc != 0)
        zelk_pmglob_match_data_free(m);
    return rc;
}

bool mask_allows(zelk_pm_mask **masks, uint32_t id) {
    if (!masks)
        return true;
    for (int i = 0; i < 2; ++i)
        if (masks[i] && !zelk_pm_mask_allows(masks[i], id))
            return false;
    return true;
}

bool sanity_check(zelk_pm_h *pm, zelk_pm_mask **masks, uint32_t flags, const char *f) {
    if (!pm) {
        ZELK_ASSERT_MSG("%s: Invalid arguments: zelk_pm_h: %p\n", f, static_cast<void *>(pm));
        return false;
    }
    if (pm->magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_ASSERT_MSG("%s: Corrupted pm_handle, magic is '0x%x'\n", f, pm->magic);
        return false;
    }
    for (int i = 0; masks && i < 2; ++i) {
        if (masks[i] && masks[i]->pm_h != pm) {
            ZELK_DPRINT_ERR(kErr,
                            "%s: Trying to execute a zelk_pm_handle (%p) with unsuitable "
                            "zelk_pm_mask (%p)\n",
                            f, static_cast<void *>(pm), static_cast<void *>(masks[i]));
            return false;
        }
    }
    if ((flags & ZELK_PM_EXEC_MATCH_START) &&
        (flags & (ZELK_PM_EXEC_CIRCUMFLEX_BUFFER | ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER))) {
        ZELK_DPRINT_ERR(kErr,
                        "%s: The combination of match start offset and match circumflex is "
                        "currently not supported\n",
                        f);
        return false;
    }
    return true;
}

bool buffers_ok(const uint8_t **bufs, const uint32_t *lens, uint32_t count, const char *f) {
    if (count < 1 || count > ZELK_PM_MAX_PARTS) {
        ZELK_DPRINT_ERR(kErr, "%s: invalid num_of_buffers %d\n", f, (int)count);
        return false;
    }
    if (!bufs || !lens) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!bufs[i] && lens[i]) {
            ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
            return false;
        }
    }
    return true;
}

// Whether part i scans buffer i. Buffer 0 without history and of length 0 is skipped too:
// the first tiers refuse empty input.
bool part_scans(const zelk_pm_h *pm, uint32_t i, const uint32_t *lens, const zelk_vbuf *vbuf) {
    if (lens[i] == 0 && (i > 0 || !vbuf || zelk_vbuf_size(vbuf) == 0))
        return false;
    return pm->parts[i].type < ZELK_TIER1_ROWS && pm->parts[i].handle;
}

// The first-tier result's hits, checked as outside input; false leaves *q empty.
bool queue_result(zelk_pm_h *pm, const zelk_pm_tier1_result *r, uint64_t data_len, zelk_queue **q,
                  const char *f) {
    for (uint32_t i = 0; i < r->matches_num; ++i) {
        const zelk_pm_tier1_match &m = r->matches[i];
        if (m.id >= pm->count || m.offset >= data_len) {
            ZELK_DPRINT_ERR(kErr,
                            "%s: Invalid first tier result (id %u, offset %u) - ignoring it\n", f,
                            m.id, m.offset);
            return false;
        }
        int rc = enqueue_hit(q, m.id, m.offset, pm->elements[m.id].tier1_len);
        if (rc != 0) {
            ZELK_DPRINT_ERR("Z_ERROR",
                            rc < 0 ? "%s: Failed to allocate match data for id %u offset %u (%d)"
                                   : "%s: Failed to enqueue match data for id %u offset %u (%d)",
                            f, m.id, m.offset, rc);
            return false;
        }
    }
    return true;
}

// History and buffer 0 as one flat buffer, for engines that want one.
struct FlatBuffer {
    uint8_t *data = nullptr;
    uint32_t size = 0;  // bytes of history and buffer 0
    uint32_t alloc = 0; // bytes allocated (a pool buffer: the pool's size)
    bool from_pool = false;
    bool made = false;
    ~FlatBuffer() { zelk_pm_fbuf_pool_free(data, alloc, from_pool); }

    bool make(const uint8_t *buf0, uint32_t len0, const zelk_vbuf *vbuf) {
        const char *f = "zelk_pm_exec_flatten_buffer";
        const uint64_t history = zelk_vbuf_size(vbuf);
        const uint64_t total = history + len0;
        if (total > 0xFFFFFFFFu) {
            ZELK_DPRINT_ERR(kErr, "%s: failed to allocate flattened buffer of size %u\n", f,
                            static_cast<uint32_t>(total));
            return false;
        }
        size = static_cast<uint32_t>(total);
        if (size <= ZELK_PM_FBUF_SIZE) {
            data = zelk_pm_fbuf_pool_get();
            from_pool = data != nullptr;
            alloc = from_pool ? static_cast<uint32_t>(ZELK_PM_FBUF_SIZE) : 0u;
        }
        if (!data) {
            alloc = size ? size : 1;
            data = static_cast<uint8_t *>(ZT_KMALLOC(alloc, f));
        }
        if (!data) {
            alloc = 0;
            ZELK_DPRINT_ERR(kErr, "%s: failed to allocate flattened buffer of size %u\n", f, size);
            return false;
        }
        uint32_t got = zelk_vbuf_defrag(vbuf, 0, static_cast<uint32_t>(history), data, alloc);
        if (got < history) {
            ZELK_DPRINT_ERR(kErr, "%s: failed to defrag vbuf\n", f);
            return false;
        }
        if (len0)
            std::memcpy(data + history, buf0, len0);
        made = true;
        return true;
    }
    uint32_t length() const { return made ? size : 0; }
};

} // namespace

void zelk_pm_exec_reduce_window(const uint8_t *buf, uint32_t len, uint32_t e, uint32_t e2,
                                uint32_t b, uint32_t *begin, uint32_t *end) {
    const char *f = "zelk_pm_exec_reduce_buffer_length_for_second_tier";
    auto continuation = [&](int64_t at) { return at >= 0 && at < len && (buf[at] & 0xC0) == 0x80; };
    const int64_t half = b / 2;
    if (e > len)
        e = len;
    if (e2 < e)
        e2 = e;
    int64_t start = static_cast<int64_t>(e) - half;
    if (start > 5) {
        for (int i = 0; i < 6 && continuation(start); ++i)
            --start;
    }
    uint32_t from = 0;
    if (start > 0 && start < e) {
        from = static_cast<uint32_t>(start);
        ZELK_DPRINT_INFO("Z_PM",
                         "%s: Reduced: %d chars from buffer start. Tier1 offset: %u, buffer: %p, "
                         "tier2_buffer: %p, tier2 buffer len: %u. \n",
                         f, (int)from, e, static_cast<const void *>(buf),
                         static_cast<const void *>(buf + from), e - from);
    }
    int64_t stop = static_cast<int64_t>(e2) + half;
    uint32_t to = len;
    if (stop < len) {
        for (int i = 0; i < 6 && continuation(stop); ++i)
            --stop;
        if (static_cast<int64_t>(e2) < stop) {
            to = static_cast<uint32_t>(stop);
            ZELK_DPRINT_INFO("Z_PM",
                             "%s: Clipped end of buffer. Tier1 last offset: %u, buffer: %p, "
                             "tier2_buffer: %p, tier2 buffer len: %u. \n",
                             f, e2, static_cast<const void *>(buf),
                             static_cast<const void *>(buf + from), to - from);
        }
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: successfully reduced %u chars from second tier scanning", f,
                     len - (to - from));
    *begin = from;
    *end = to;
}

void zelk_pm_clean_odp_cache(void *cache) {
    if (!cache)
        return;
    auto *entries = static_cast<zelk_pm_odp_entry *>(cache);
    for (int i = 0; i < ZELK_PM_ODP_CACHE_ENTRIES; ++i) {
        zelk_pm_odp_entry &e = entries[i];
        if (e.present && e.valid && e.size && e.data)
            ZT_KFREE(e.data, e.size, "zelk_pm_clean_odp_cache");
        e = {};
    }
    ZELK_DPRINT_INFO("Z_KW", "%s: freeing odp_cache_arr\n", "zelk_pm_clean_odp_cache");
    ZT_KFREE(cache, sizeof(zelk_pm_odp_entry) * ZELK_PM_ODP_CACHE_ENTRIES,
             "zelk_pm_clean_odp_cache");
}

namespace {

constexpr int kNotLiteral = 1;

// A string's hit confirmed byte for byte: its literal's occurrences from `start` on, each
// reported as the PCRE engine reports a match (the first alone without ALL_MATCHES). 0, -1
// on a failure or a callback's non-zero value, or kNotLiteral when the record's text does
// not read as a literal (its engine then runs).
int confirm_literal(const zelk_ex_tier2 &rec, const zelk_pm_literal_text &text, uint32_t start,
                    uint32_t flags, zelk_pm_exec_opq &ctx) {
    zelk_pm_literal lit;
    const int read = zelk_pm_literal_of(rec, lit);
    if (read <= 0)
        return read == 0 ? kNotLiteral : -1;
    int rc = 0;
    auto report = [&](uint64_t end) {
        uint32_t info[4] = {0, 0, 0, 0};
        if (flags & ZELK_PM_EXEC_MATCH_START) {
            info[1] = static_cast<uint32_t>(end + 1 - lit.len);
            ctx.match_start = static_cast<int>(info[1]);
        }
        rc = tier2_call_on_match(&ctx, static_cast<uint32_t>(end),
                                 reinterpret_cast<uint8_t *>(info), -1);
        return rc == 0 && ctx.cont && (flags & ZELK_PM_EXEC_ALL_MATCHES);
    };
    if (zelk_pm_literal_each(lit, text, start, report) != 0)
        return -1;
    return rc == 0 ? 0 : -1;
}

// What the second tier of one hit sees: buffer 0 flattened with the history or cut to the
// reduced window, and the history it is given.
struct Tier2View {
    const uint8_t *bufs[ZELK_PM_MAX_PARTS];
    uint32_t lens[ZELK_PM_MAX_PARTS];
    bool history;                    // the pattern looks at the history
    zelk_vbuf *engine_vbuf;          // the history the engine reads, NULL once flattened
    zelk_vbuf *cb_vbuf;              // the history the callbacks are given
    uint32_t shift = 0;              // bytes the reduced window cut from buffer 0
    const uint8_t *window = nullptr; // the reduced window, or NULL
    uint32_t window_len = 0;
};

// 0, or -1 when the flat buffer cannot be made or the window does not apply.
int make_view(const ExecRun &run, const zelk_ex_tier2 &rec, const zelk_tier2_ops *row,
              const zelk_pmglob_match_data *hit, FlatBuffer &flat, Tier2View &v) {
    const char *f = "zelk_pm_exec";
    std::memcpy(v.bufs, run.bufs, sizeof(*run.bufs) * run.count);
    std::memcpy(v.lens, run.lens, sizeof(*run.lens) * run.count);
    v.history = !(rec.flags & ZELK_PM_PATT_NO_HISTORY);
    v.engine_vbuf = v.history ? run.vbuf : nullptr;
    v.cb_vbuf = v.engine_vbuf;
    if (v.history && run.vbuf && (row->caps & ZELK_TIER2_CAP_FLAT_BUFFER)) {
        if (!flat.made && !flat.make(run.bufs[0], run.lens[0], run.vbuf))
            return -1;
        v.bufs[0] = flat.data;
        v.lens[0] = flat.length();
        v.engine_vbuf = nullptr;
    } else if (v.history && (run.flags & ZELK_PM_EXEC_REDUCED_WINDOW)) {
        if (run.count != 1 || run.vbuf) {
            ZELK_DPRINT_ERR(kErr, "%s: reduced window needs one buffer and no history\n", f);
            return -1;
        }
        uint32_t from = 0, to = 0;
        zelk_pm_exec_reduce_window(run.bufs[0], run.lens[0], hit->offset, hit->first_offset,
                                   run.back_offset, &from, &to);
        v.shift = from;
        v.window = run.bufs[0] + from;
        v.window_len = to - from;
        v.bufs[0] = v.window;
        v.lens[0] = v.window_len;
    }
    return 0;
}

// The second-tier context of a hit of pattern id, over the engine's view.
void second_tier_context(zelk_pm_exec_opq *ctx, const ExecRun &run, uint32_t id,
                         const zelk_pmglob_match_data *hit, Tier2View &v) {
    zelk_pm_set_exec_opq(ctx, tier2_call_on_match, run.user_data, run.pm,
                         static_cast<int>(run.pm->elements[id].user_id), v.bufs, v.lens,
                         static_cast<uint16_t>(run.count), static_cast<int>(v.shift), v.cb_vbuf,
                         run.stream_data, clamp_sub(hit->offset, v.shift),
                         static_cast<uint16_t>(hit->match_start_hint),
                         &run.pm->cbs[zelk_apps_current_instance], static_cast<int>(id), nullptr);
}

// Runs the engine from the fixed-length match's start; an anchored pattern over history
// runs on the whole data and, when asked, on the current buffer alone. 0, else failure.
int run_engine(const ExecRun &run, zelk_ex_tier2 &rec, const zelk_pmglob_match_data *hit,
               Tier2View &v, zelk_pm_exec_opq &ctx, zelk_queue **matches) {
    FlowScope flow(t_exec_flof, "zelk_pm_exec_run_tier2", COMP_TIER2);
    const zelk_tier2_ops *row = zelk_tier2_row(&rec.tier2);
    const uint32_t flags = run.flags;
    // The start of a fixed-length match, in the engine's view of buffer 0.
    uint32_t start = 0;
    if (rec.fixed_len)
        start =
            clamp_sub(static_cast<uint64_t>(hit->offset) + 1, rec.fixed_len + uint64_t(v.shift));
    if (rec.literal_tier2) {
        const int literal =
            confirm_literal(rec, {v.engine_vbuf, v.bufs[0], v.lens[0]}, start, flags, ctx);
        if (literal != kNotLiteral)
            return literal;
    }
    if (!(row->is_start_anchored(rec.tier2.handle) && v.history && run.vbuf))
        return zelk_tier2_exec(&rec.tier2, v.bufs, v.lens, run.count, v.engine_vbuf, start, matches,
                               flags, &ctx);
    int rc = 0;
    if (!(flags & ZELK_PM_EXEC_CIRCUMFLEX_BUFFER))
        rc = zelk_tier2_exec(&rec.tier2, v.bufs, v.lens, run.count, v.engine_vbuf, start, matches,
                             flags, &ctx);
    if (rc == 0 && ctx.cont &&
        (flags & (ZELK_PM_EXEC_CIRCUMFLEX_BUFFER | ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER))) {
        ctx.vbuf = nullptr;
        ctx.bufs = run.bufs;
        ctx.lens = run.lens;
        rc = zelk_tier2_exec(&rec.tier2, run.bufs, run.lens, run.count, nullptr, 0, matches, flags,
                             &ctx);
    }
    return rc;
}

// Reports the matches the engine queued (REM), with their starts when asked. 0 to go on,
// else the callback's value; *stop when the caller cleared the continue flag.
int report_queued(const ExecRun &run, const zelk_ex_tier2 &rec, const Tier2View &v,
                  zelk_pm_exec_opq &ctx, zelk_queue *q, bool *stop) {
    const zelk_tier2_ops *row = zelk_tier2_row(&rec.tier2);
    while (q) {
        auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q));
        if (!m)
            break;
        if (zelk_pmglob_is_match_offset_in_present_buffer(m) && run.vbuf && v.history)
            m->offset += zelk_vbuf_size(run.vbuf);
        if (run.flags & ZELK_PM_EXEC_MATCH_START) {
            int32_t s = row->find_match_start(rec.tier2.handle, v.window ? v.window : run.bufs[0],
                                              v.window ? v.window_len : run.lens[0], v.engine_vbuf,
                                              run.flags, m, run.back_offset, rec.flags);
            std::memcpy(m->extra + 4, &s, 4);
        }
        if (m->id != -1)
            ZELK_ASSERT_MSG("tier2 pattern id (%d) is different from ZELK_PM_REM_DEFAULT_ID (%d)\n",
                            m->id, -1);
        int cb = tier2_call_on_match(&ctx, m->offset, m->extra, -1);
        zelk_pmglob_match_data_free(m);
        if (cb != 0)
            return cb;
        if (!ctx.cont) {
            *stop = true;
            return 0;
        }
    }
    return 0;
}

// One hit confirmed by its second tier. 0 to go on, else the execution's result; *stop
// when the caller cleared the continue flag.
int run_second_tier(ExecRun &run, uint32_t id, zelk_pmglob_match_data *hit, FlatBuffer &flat,
                    bool *stop) {
    zelk_ex_tier2 &rec = run.pm->elements[id];
    const zelk_tier2_ops *row = zelk_tier2_row(&rec.tier2);
    if (!row)
        return -1;
    Tier2View v;
    if (make_view(run, rec, row, hit, flat, v) != 0)
        return -1;
    zelk_pm_exec_opq ctx{};
    ctx.odp_cache = run.odp_cache;
    second_tier_context(&ctx, run, id, hit, v);
    zelk_queue *rem_matches = nullptr;
    auto free_rem_matches = free_queue_on_exit(rem_matches);
    int rc = run_engine(run, rec, hit, v, ctx, &rem_matches);
    run.odp_cache = ctx.odp_cache;
    if (rc != 0)
        return -1;
    if (!ctx.cont) {
        *stop = true;
        return 0;
    }
    return report_queued(run, rec, v, ctx, rem_matches, stop);
}

// The hits of a first-tier result the caller gave, when it is sound. false: scan instead.
bool hits_from_result(const ExecRun &run, zelk_queue **hits) {
    const zelk_pm_tier1_result *r = run.tier1_result;
    if (!r || zelk_pm_tier1_result_is_error(r))
        return false;
    uint64_t longest = 0;
    for (uint32_t i = 0; i < run.count; ++i)
        longest = run.lens[i] > longest ? run.lens[i] : longest;
    const uint64_t data_len = longest + (run.vbuf ? zelk_vbuf_size(run.vbuf) : 0);
    if (queue_result(run.pm, r, data_len, hits, "zelk_pm_exec"))
        return true;
    if (*hits) {
        zelk_queue_cleanup(*hits);
        *hits = nullptr;
    }
    return false;
}

// Every part scans its buffer; patterns without an LSS are hits at offset 0. 0 to go on,
// else the execution's result; *stop when the caller cleared the continue flag.
int scan_first_tiers(ExecRun &run, zelk_queue **hits, bool *stop) {
    FlowScope flow(t_exec_flof, "zelk_pm_exec_run_tier", COMP_TIER1);
    const char *ft = "zelk_pm_exec_run_tier";
    zelk_pm_h *pm = run.pm;
    if (run.prescan && run.prescan->count > ZELK_PM_PRESCAN_MAX_MATCHES) {
        ZELK_DPRINT_ERR(kErr, "%s: Invalid prescan result - ignoring it\n", ft);
        run.prescan = nullptr;
    }
    if (run.prescan && run.prescan->pm_id != pm->pm_id) {
        ZELK_DPRINT_INFO("Z_PM", "%s: Pre-scanned with PM %x, current PM is %x\n", ft,
                         run.prescan->pm_id, pm->pm_id);
        run.prescan = nullptr;
    }
    zelk_pm_exec_opq ctx{};
    first_tier_context(&ctx, run, nullptr, run.vbuf, -1);
    const char *fq = "zelk_pm_no_lss_enqueue";
    for (uint32_t i = 0; i < pm->no_lss_count; ++i) {
        const uint32_t id = pm->no_lss_ids[i];
        if (!mask_allows(run.masks, id)) {
            ZELK_DPRINT_INFO("Z_PM", "%s: pattern masked out %d\n", fq, (int)id);
            continue;
        }
        int rc = enqueue_hit(hits, id, 0, 0);
        if (rc < 0) {
            ZELK_DPRINT_ERR(kErr, "%s: failed to enqueue match data for id %d (ret %d)\n", fq,
                            (int)id, rc);
            return -1;
        }
    }
    const uint32_t t1flags = (run.flags & kTier1FlagMask) | ZELK_PM_EXEC_QUEUE_MATCHES;
    for (uint32_t i = 0; i < run.count; ++i) {
        if (!part_scans(pm, i, run.lens, run.vbuf))
            continue;
        int rc = zelk_tier1_exec(&pm->parts[i], run.bufs[i], run.lens[i],
                                 i == 0 ? run.vbuf : nullptr, 0, hits, t1flags, run.masks, &ctx);
        // A WM part's value is its callback's; a thin NFA failure is -1 already.
        if (rc != 0)
            return rc;
        if (!ctx.cont) {
            *stop = true;
            return 0;
        }
    }
    return 0;
}

// A hit of a pattern without a second tier goes to the caller as it is, with the start
// its hint gives when asked. 0 to go on, else the callback's value; *stop as above.
int report_hit(const ExecRun &run, uint32_t id, const zelk_pmglob_match_data *m, bool *stop) {
    const zelk_ex_tier2 &rec = run.pm->elements[id];
    uint8_t info[16];
    std::memcpy(info, m->extra, 16);
    if (run.flags & ZELK_PM_EXEC_MATCH_START) {
        const uint32_t hint = m->match_start_hint;
        int32_t start = (hint == 0 || static_cast<uint64_t>(m->offset) + 1 < hint)
                            ? -2
                            : static_cast<int32_t>(m->offset - hint + 1);
        std::memcpy(info + 4, &start, 4);
    }
    zelk_pm_exec_opq ctx{};
    first_tier_context(&ctx, run, m, (rec.flags & ZELK_PM_PATT_NO_HISTORY) ? nullptr : run.vbuf,
                       static_cast<int>(id));
    int rc = ctx.on_match(&ctx, m->offset, info, static_cast<int>(id));
    if (rc == 0 && !ctx.cont)
        *stop = true;
    return rc;
}

int exec_body(ExecRun &run) {
    const char *f = "zelk_pm_exec";
    zelk_pm_h *pm = run.pm;
    zelk_queue *hits = nullptr;
    auto free_hits = free_queue_on_exit(hits);
    bool stop = false;
    if (!hits_from_result(run, &hits)) {
        int rc = scan_first_tiers(run, &hits, &stop);
        if (rc != 0 || stop)
            return rc;
    }
    FlatBuffer flat;
    while (zelk_queue *q = hits) {
        auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q));
        if (!m)
            break;
        zk::owner<zelk_pmglob_match_data, zelk_pmglob_match_data_free> free_match(m);
        if (m->id < 0 || static_cast<uint32_t>(m->id) >= pm->count) {
            ZELK_DPRINT_ERR(kErr, "%s: first tier reported id %d of %u patterns - ignoring it\n", f,
                            (int)m->id, pm->count);
            continue;
        }
        const uint32_t id = static_cast<uint32_t>(m->id);
        zelk_ex_tier2 &rec = pm->elements[id];
        zelk_pm_count_hit(rec.tier1_hits);
        if (rec.ctx_flags && !(rec.ctx_flags & run.ctx_flags))
            continue;
        int rc = rec.tier2.handle ? run_second_tier(run, id, m, flat, &stop)
                                  : report_hit(run, id, m, &stop);
        if (rc != 0 || stop)
            return rc;
    }
    return 0;
}

} // namespace

int zelk_pm_exec(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                 zelk_vbuf *vbuf, zelk_pm_mask **masks, void *user_data, uint32_t flags,
                 uint32_t back_offset, zelk_kw_states_set **stream_data, uint16_t ctx_flags,
                 const zelk_pm_prescan_result *prescan, zelk_pm_tier1_result *tier1_result) {
    const char *f = "zelk_pm_exec";
    ZELK_DPRINT_INFO("Z_PM", "%s: num_of_buffers is %d\n", f, (int)count);
    if (!buffers_ok(bufs, lens, count, f))
        return -1;
    zelk_flofiler *flof = sampling_flof();
    zelk_flofiler *outer = t_exec_flof;
    if (flof && zelk_flof_start_flow_ex(flof, f, nullptr, 0, -1) < 0)
        flof = nullptr;
    if (flof) {
        zelk_flof_set_key_ex(flof, KEY_COMP, COMP_PM);
        zelk_flof_set_key_ex(flof, KEY_PM, pm ? pm->pm_id + 1 : 0);
    }
    int rc = -1;
    if (sanity_check(pm, masks, flags, f)) {
        t_exec_flof = flof;
        ExecRun run{pm,    bufs,        lens,        count,     vbuf,    masks,       user_data,
                    flags, back_offset, stream_data, ctx_flags, prescan, tier1_result};
        const ExecRun *outer_run = t_run;
        t_run = &run;
        rc = exec_body(run);
        zelk_pm_clean_odp_cache(run.odp_cache);
        t_run = outer_run;
        if (rc != 0)
            ZELK_DPRINT_ERR(kErr, "%s: PM: %s. execution failed\n", f, pm->name);
    }
    t_exec_flof = outer;
    if (flof)
        zelk_flof_finish_flow_ex(flof, f, -1);
    return rc;
}

// ---- the exported executions ----

int zelk_pm_exec_ex(zelk_pm_h *pm, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                    zelk_pm_mask **masks, void *user_data, uint32_t flags) {
    return zelk_pm_exec_ex2(
        pm, buf, len, vbuf, masks, user_data, flags,
        static_cast<uint32_t>(zelk_pm_default_back_offset_to_search_match_start));
}

int zelk_pm_exec_ex2(zelk_pm_h *pm, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                     zelk_pm_mask **masks, void *user_data, uint32_t flags, uint32_t back_offset) {
    const uint8_t *bufs[1] = {buf};
    uint32_t lens[1] = {len};
    return zelk_pm_exec(pm, bufs, lens, 1, vbuf, masks, user_data, flags, back_offset, nullptr, 0,
                        nullptr, nullptr);
}

int zelk_pm_exec_with_state(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                            zelk_vbuf *vbuf, zelk_pm_mask **masks, void *user_data, uint32_t flags,
                            uint32_t back_offset, zelk_kw_states_set **stream_data,
                            uint16_t ctx_flags) {
    return zelk_pm_exec(pm, bufs, lens, count, vbuf, masks, user_data, flags, back_offset,
                        stream_data, ctx_flags, nullptr, nullptr);
}

int zelk_pm_exec_with_state_prescan(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens,
                                    uint32_t count, zelk_vbuf *vbuf, zelk_pm_mask **masks,
                                    void *user_data, uint32_t flags, uint32_t back_offset,
                                    zelk_kw_states_set **stream_data, uint16_t ctx_flags,
                                    const zelk_pm_prescan_result *prescan,
                                    zelk_pm_tier1_result *tier1_result) {
    return zelk_pm_exec(pm, bufs, lens, count, vbuf, masks, user_data, flags, back_offset,
                        stream_data, ctx_flags, prescan, tier1_result);
}

namespace {
// A first-tier-only run queues what a WM part reports, as the thin NFA queues its hits.
int tier1_only_on_match(zelk_pm_exec_opq *ctx, uint32_t end, uint8_t *, int id) {
    if (id < 0)
        return 0;
    auto *q = static_cast<zelk_queue **>(ctx->user_data);
    return enqueue_hit(q, static_cast<uint32_t>(id), end, 0) < 0 ? -1 : 0;
}
} // namespace

int zelk_pm_exec_tier1(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                       zelk_vbuf *vbuf, zelk_pm_mask **masks, zelk_pm_tier1_result **out) {
    const char *f = "zelk_pm_exec_tier1";
    if (!out) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return -1;
    }
    *out = nullptr;
    // The same checks as a full execution: a foreign mask would be read out of bounds.
    if (!buffers_ok(bufs, lens, count, f) || !sanity_check(pm, masks, 0, f))
        return -1;
    zelk_queue *hits = nullptr;
    auto free_hits = free_queue_on_exit(hits);
    zelk_pm_exec_opq ctx{};
    ctx.on_match = tier1_only_on_match;
    ctx.user_data = &hits;
    ctx.pm_h = pm;
    ctx.user_id = ctx.internal_id = -1;
    ctx.bufs = bufs;
    ctx.lens = lens;
    ctx.num_bufs = static_cast<uint16_t>(count);
    ctx.cont = 1;
    ctx.match_start = -2;
    for (uint32_t i = 0; i < count; ++i) {
        if (!part_scans(pm, i, lens, vbuf))
            continue;
        if (zelk_tier1_exec(&pm->parts[i], bufs[i], lens[i], i == 0 ? vbuf : nullptr, 0, &hits,
                            ZELK_PM_EXEC_QUEUE_MATCHES, masks, &ctx) != 0) {
            ZELK_DPRINT_ERR("Z_ERROR", "%s: ERROR while exec tier 1 (pm_handle %p)", f,
                            static_cast<void *>(pm));
            return -1;
        }
    }
    free_hits.dismiss();
    return zelk_pm_convert_tier1_result(hits, out);
}

void zelk_pm_stream_data_destroy(zelk_kw_states_set *states) {
    if (!states) {
        ZELK_DPRINT_INFO("Z_PM", "%s: conn_data is NULL\n", __func__);
        return;
    }
    zelk_kw_states_set_destroy(states);
}

// ---- flow-profiler hooks ----

zelk_flofiler *zelk_pm_flof_set_active_flof(zelk_flofiler *flof) {
    zelk_pm_active_flof = flof;
    return flof;
}

const char *zelk_pm_flof_comp_to_str(uint32_t key) {
    switch (key) {
    case COMP_PM:
        return "PM";
    case COMP_TIER1:
        return "PM tier 1";
    case COMP_TIER2:
        return "PM tier 2";
    case COMP_CALLBACKS:
        return "PM callbacks";
    default:
        return "PM_N/A";
    }
}

const char *zelk_pm_flof_pm_id_to_str(uint32_t key) {
    if (key == 0)
        return "PM_ID_UNKNOWN";
    // A copy: once the list lock is released, a destroy may free the matcher and its name.
    thread_local char name[ZELK_PM_NAME_SIZE];
    return zelk_pm_copy_name_of_pm_id(key - 1, name, sizeof name) ? name : "PM_ID_UNKNOWN";
}
