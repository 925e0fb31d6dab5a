// The engine tables: their start-up in the fixed engine order, registration of the rows,
// the dispatchers the core reaches engines through, and the execution context.
#include "pm/zelk_pm_engines.h"

#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "zelk_sm.h"
#include "zt_kmem.h"

// Holds one table of engine records per tier and routes each engine call through it. Start-up runs
// the init function of each row's pair, and engines place their records in the tables through the
// register functions, which reject incomplete ones. After that a dispatcher uses the type stored
// in a tier object to pick the row and passes the object's handle to the matching slot. Start-up
// must therefore come before any dispatch, since the row lookup checks the type's range and not
// whether the row was filled. Execution can also be timed, and a context initialiser prepares the
// state that second-tier runs and their callbacks share.
zelk_tier1_ops zelk_tier1_table[ZELK_TIER1_ROWS];
zelk_tier2_ops zelk_tier2_table[ZELK_TIER2_ROWS];

namespace {

// The build's engine selector of row 1: 1 the thin NFA, 0 the SM engine.
constexpr int k_tier1_engine_selector = 1;

// Each engine's {init, fini}, row by row.
constexpr zelk_pm_engine_pair kTier1Pairs[ZELK_TIER1_ROWS] = {
    {zelk_wm_init, zelk_wm_fini}, // WM
    k_tier1_engine_selector == 1 ? zelk_pm_engine_pair{zelk_thin_nfa_init, zelk_thin_nfa_fini}
                                 : zelk_pm_engine_pair{zelk_sm_register, zelk_sm_fini},
};
// Position is the row number: start-up and shutdown index this list by row, so its order must
// follow the ZELK_TIER2 row constants.
constexpr zelk_pm_engine_pair kTier2Pairs[ZELK_TIER2_ROWS] = {
    {zelk_rem_init, zelk_rem_fini},                          // REM
    {zelk_pcre_init, zelk_pcre_fini},                        // PCRE
    {zelk_kw_mgr_init, zelk_kw_mgr_fini},                    // KW
    {zelk_domain_init, zelk_domain_fini},                    // DOMAIN
};

// Writable copies of the constant lists. Start-up and shutdown read these, so a test can swap a
// pair and later restore it from the constants.
zelk_pm_engine_pair g_tier1_pairs[ZELK_TIER1_ROWS] = {kTier1Pairs[0], kTier1Pairs[1]};
zelk_pm_engine_pair g_tier2_pairs[ZELK_TIER2_ROWS] = {kTier2Pairs[0], kTier2Pairs[1],
                                                      kTier2Pairs[2], kTier2Pairs[3]};

void report_empty_slot(const char *func, const char *name, int slot) {
    ZELK_DPRINT_ERR("Z_ERROR", "%s: engine %s leaves slot %d empty\n", func, name ? name : "(null)",
                    slot);
}

// Index of the first NULL among the given slots, or -1.
template <class... Slots>
int first_empty(Slots... slots) {
    // The slots have different function pointer types, so a comma fold compares them one by one,
    // left to right. Once found is set, later nulls no longer change it: with the second and
    // fourth slots null, the result is 1.
    int i = 0, found = -1;
    ((found < 0 &&slots == nullptr ? found = i : 0, ++i), ...);
    return found;
}

uint32_t elapsed_us(const int t0[2], const int t1[2]) {
    // Element 0 counts seconds and element 1 microseconds. The second difference may be negative:
    // from {10, 900000} to {11, 100000} gives 1000000 - 800000 = 200000.
    return static_cast<uint32_t>((t1[0] - t0[0]) * 1000000 + (t1[1] - t0[1]));
}

} // namespace

// ---- registration and start-up ----

int zelk_tier1_register(int row, const zelk_tier1_ops *ops) {
    // A rejected record leaves the row as it was, because the table is written only after all
    // checks have passed.
    if (row < 0 || row >= ZELK_TIER1_ROWS || !ops) {
        ZELK_DPRINT_ERR("Z_ERROR", ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    if (!ops->name) {
        report_empty_slot(__func__, ops->name, 0);
        return -1;
    }
    int empty = first_empty(ops->compile, ops->exec, ops->duplicate, ops->get_serialize_size,
                            ops->serialize, ops->deserialize, ops->is_valid, ops->destroy,
                            ops->stats_print, ops->get_common_stats, ops->dump);
    if (empty >= 0) {
        // The name is slot 0 and the checked list starts at slot 1, so a null exec, at index 1, is
        // reported as slot 2.
        report_empty_slot(__func__, ops->name, empty + 1);
        return -1;
    }
    // The record is copied, so the caller's need not outlive the call. Registering a row again
    // replaces its contents.
    zelk_tier1_table[row] = *ops;
    return 0;
}

int zelk_tier2_register(int row, const zelk_tier2_ops *ops) {
    if (row < 0 || row >= ZELK_TIER2_ROWS || !ops) {
        ZELK_DPRINT_ERR("Z_ERROR", ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    if (!ops->name) {
        report_empty_slot(__func__, ops->name, 0);
        return -1;
    }
    // Slot 1 is a word; 15 and 16 are optional.
    int empty = first_empty(ops->compile, ops->exec, ops->is_start_anchored, ops->find_match_start,
                            ops->duplicate, ops->get_serialize_size, ops->serialize,
                            ops->deserialize, ops->is_valid, ops->destroy, ops->stats_print,
                            ops->get_common_stats, ops->dump);
    if (empty >= 0) {
        // Name and caps occupy slots 0 and 1, so the list starts at 2: a null exec, at index 1, is
        // reported as slot 3, and a null dump, at index 12, as slot 14.
        report_empty_slot(__func__, ops->name, empty + 2);
        return -1;
    }
    zelk_tier2_table[row] = *ops;
    return 0;
}

// Starts WM and then row 1, whichever engine the selector bound there. If the second fails, the
// first is shut down again and the failing code is returned unchanged.
int zelk_pm_tier1_init(void) {
    int rc = g_tier1_pairs[ZELK_TIER1_WM].init();
    if (rc != 0)
        return rc;
    rc = g_tier1_pairs[ZELK_TIER1_THIN_NFA].init();
    if (rc != 0) {
        g_tier1_pairs[ZELK_TIER1_WM].fini();
        return rc;
    }
    return 0;
}

// Shuts down in the reverse of the start-up order.
void zelk_pm_tier1_fini(void) {
    g_tier1_pairs[ZELK_TIER1_THIN_NFA].fini();
    g_tier1_pairs[ZELK_TIER1_WM].fini();
}

int zelk_pm_tier2_init(void) {
    for (int row = 0; row < ZELK_TIER2_ROWS; ++row) {
        if (g_tier2_pairs[row].init() != 0) {
            // Undoes only the rows that had started, newest first: if row 2 fails, rows 1 and 0
            // are shut down. The failing row's own fini is not called, so an init that fails must
            // clean up after itself.
            while (--row >= 0)
                g_tier2_pairs[row].fini();
            return -1;
        }
    }
    return 0;
}

void zelk_pm_tier2_fini(void) {
    for (int row = ZELK_TIER2_ROWS - 1; row >= 0; --row)
        g_tier2_pairs[row].fini();
}

// Takes effect at the next start-up or shutdown, not on rows already registered. Swapping between
// the two would pair one engine's init with another's fini. An unknown tier or row is ignored.
void zelk_pm_engines_test_set_pair(int tier, int row, zelk_pm_engine_pair pair) {
    if (tier == 1 && row >= 0 && row < ZELK_TIER1_ROWS)
        g_tier1_pairs[row] = pair;
    else if (tier == 2 && row >= 0 && row < ZELK_TIER2_ROWS)
        g_tier2_pairs[row] = pair;
}

void zelk_pm_engines_test_reset_pairs(void) {
    for (int row = 0; row < ZELK_TIER1_ROWS; ++row)
        g_tier1_pairs[row] = kTier1Pairs[row];
    for (int row = 0; row < ZELK_TIER2_ROWS; ++row)
        g_tier2_pairs[row] = kTier2Pairs[row];
}

// ---- dispatchers ----

const zelk_tier1_ops *zelk_tier1_row(const zelk_tier1_s *t1) {
    // Null for a null object or a type outside the table, which callers turn into their own
    // failure value. An in-range type gives a row even if no engine has registered there.
    return (t1 && t1->type < ZELK_TIER1_ROWS) ? &zelk_tier1_table[t1->type] : nullptr;
}

const zelk_tier2_ops *zelk_tier2_row(const zelk_tier2_s *t2) {
    return (t2 && t2->type < ZELK_TIER2_ROWS) ? &zelk_tier2_table[t2->type] : nullptr;
}

const char *zelk_tier1_type_name(uint32_t type) {
    // Also covers a row that no engine has filled, whose name is still null, so the result can
    // always be printed.
    if (type >= ZELK_TIER1_ROWS || !zelk_tier1_table[type].name)
        return "INVALID";
    return zelk_tier1_table[type].name;
}

int zelk_tier1_exec(zelk_tier1_s *t1, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                    uint32_t vbuf_offset, zelk_queue **matches, uint32_t exec_flags,
                    zelk_pm_mask **masks, zelk_pm_exec_opq *ctx) {
    const zelk_tier1_ops *row = zelk_tier1_row(t1);
    if (!row)
        return -1;
    // The untimed path skips both clock reads and the statistics lookup.
    if (!zelk_pm_stats_take_exec_time)
        return row->exec(t1->handle, buf, len, vbuf, vbuf_offset, matches, exec_flags, masks, ctx);
    int t0[2], t1_end[2];
    zelk_time_get_hrtime(t0);
    int rc = row->exec(t1->handle, buf, len, vbuf, vbuf_offset, matches, exec_flags, masks, ctx);
    zelk_time_get_hrtime(t1_end);
    // The first tier reports no callback time, hence the 0; zelk_tier2_exec passes the context's
    // figure instead.
    zelk_pm_stats_common_update_exec_time(row->get_common_stats(t1->handle), elapsed_us(t0, t1_end),
                                          0);
    return rc;
}

int zelk_tier1_deserialize(zelk_tier1_s *out, uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                           zelk_vbuf_iter *vbuf_pos) {
    // The reader holds the caller's own cursor and left pointers, so what it consumes for the type
    // is already accounted for when the engine's deserialise gets the same pointers. The first
    // tier has no shared memory argument, hence the last null.
    zelk_deserialize_reader r{cursor, left, vbuf, vbuf_pos, nullptr};
    uint32_t type = ZELK_TIER1_NONE; // an unreadable type counts as no engine
    zelk_deserialize_read_u32(&r, &type);
    if (type >= ZELK_TIER1_ROWS) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Invalid first tier type %d\n", __func__, (int)type);
        return -1;
    }
    // The type is stored before the engine runs, so after a failed load out holds a valid type
    // with a null handle. A type that is out of range leaves out untouched.
    out->type = type;
    out->handle = zelk_tier1_table[type].deserialize(cursor, left, vbuf, vbuf_pos);
    return out->handle ? 0 : -1;
}

int zelk_tier2_compile(zelk_pm_set *set, zelk_tier2_s *t2, zelk_pmglob_string *pattern,
                       uint32_t comp_flags, uint32_t patt_flags, char **lss, uint32_t *lss_len,
                       uint32_t *lss_part, uint32_t has_user_lss, zelk_hash *part_dict,
                       void *global_params, uint32_t patt_extra, uint32_t user_id,
                       zelk_pm_error *err) {
    // The type must already be set, normally by zelk_tier2_set_type, because it selects the engine
    // that compiles.
    const zelk_tier2_ops *row = zelk_tier2_row(t2);
    if (!row)
        return -1;
    zelk_tier2_compile_params p{};
    p.pm_set = set;
    p.pattern = pattern;
    p.comp_flags = comp_flags;
    p.patt_flags = patt_flags;
    p.has_user_lss = has_user_lss;
    p.part_dict = part_dict;
    p.global_params = global_params;
    p.patt_extra = patt_extra;
    p.user_id = user_id;
    // lss_len works both ways: its incoming value reaches the engine through p, and whatever p
    // holds after compile is written back.
    p.lss_len = lss_len ? *lss_len : 0;
    p.err = err;
    t2->handle = row->compile(&p);
    // The outputs are written even when compilation fails, so success must be judged by the return
    // value. Only the early return for a type without a row leaves them untouched.
    if (lss)
        *lss = p.lss;
    if (lss_len)
        *lss_len = p.lss_len;
    if (lss_part)
        *lss_part = p.lss_part;
    return t2->handle ? 0 : -1;
}

int zelk_tier2_exec(zelk_tier2_s *t2, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                    zelk_vbuf *vbuf, uint32_t start, zelk_queue **matches, uint32_t exec_flags,
                    zelk_pm_exec_opq *ctx) {
    const zelk_tier2_ops *row = zelk_tier2_row(t2);
    if (!row)
        return -1;
    if (!zelk_pm_stats_take_exec_time)
        return row->exec(t2->handle, bufs, lens, count, vbuf, start, matches, exec_flags, ctx);
    int t0[2], t1[2];
    zelk_time_get_hrtime(t0);
    int rc = row->exec(t2->handle, bufs, lens, count, vbuf, start, matches, exec_flags, ctx);
    zelk_time_get_hrtime(t1);
    // Passes the callback time gathered in the context alongside the elapsed time, or 0 when there
    // is no context.
    zelk_pm_stats_common_update_exec_time(row->get_common_stats(t2->handle), elapsed_us(t0, t1),
                                          ctx ? ctx->cb_time : 0);
    return rc;
}

int zelk_tier2_deserialize(zelk_pm_set *set, zelk_tier2_s *out, uint8_t **cursor, uint32_t *left,
                           zelk_vbuf *vbuf, zelk_vbuf_iter *vbuf_pos, void *shmem) {
    zelk_deserialize_reader r{cursor, left, vbuf, vbuf_pos, shmem};
    uint32_t type = ZELK_TIER2_NONE; // an unreadable type counts as none: never row 0
    zelk_deserialize_read_u32(&r, &type);
    // Fails without a message, unlike the first tier, and leaves out unchanged.
    if (type >= ZELK_TIER2_ROWS)
        return -1;
    out->type = type;
    out->handle = zelk_tier2_table[type].deserialize(set, &r);
    // As in the first tier, a failed load leaves the type set and the handle null.
    return out->handle ? 0 : -1;
}

zelk_pm_stats_common *zelk_tier2_get_common_stats(zelk_tier2_s *t2) {
    const zelk_tier2_ops *row = zelk_tier2_row(t2);
    return row ? row->get_common_stats(t2->handle) : nullptr;
}

namespace {
void report_unsupported(const char *func, const zelk_tier2_ops *row) {
    // Copes with both ways of getting here: no row for the object, printed as Unknown, or a row
    // whose engine left the optional slot null.
    ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Unsupported operation for tier2 of type %s\n", func,
                       (row && row->name) ? row->name : "Unknown");
}
} // namespace

int zelk_tier2_decompile(zelk_tier2_s *t2, uintptr_t, char *buf, uint32_t size, char **part_names,
                         uint32_t part_count) {
    const zelk_tier2_ops *row = zelk_tier2_row(t2);
    // Registration does not insist on this slot, so it has to be tested before the call. The
    // unnamed uintptr_t argument is ignored.
    if (!row || !row->decompile) {
        report_unsupported(__func__, row);
        return -1;
    }
    return row->decompile(t2->handle, buf, size, part_names, part_count);
}

int zelk_tier2_decompile_size(zelk_tier2_s *t2, int *size, char **part_names, uint32_t part_count) {
    const zelk_tier2_ops *row = zelk_tier2_row(t2);
    if (!row || !row->decompile_size) {
        report_unsupported(__func__, row);
        return -1;
    }
    return row->decompile_size(t2->handle, size, part_names, part_count);
}

// Picks the engine row from the pattern type and leaves the handle alone. Only type 0 looks at the
// flags: with ZELK_PM_PATT_USE_REM set it goes to REM, otherwise to PCRE. An unknown type returns
// -1 and keeps the old type.
int zelk_tier2_set_type(zelk_tier2_s *t2, uint32_t patt_type, uint32_t patt_flags) {
    switch (patt_type) {
    case 0:
        t2->type = (patt_flags & ZELK_PM_PATT_USE_REM) ? ZELK_TIER2_REM : ZELK_TIER2_PCRE;
        return 0;
    case 1:
        t2->type = ZELK_TIER2_KW;
        return 0;
    case 3:
        t2->type = ZELK_TIER2_DOMAIN;
        return 0;
    default: // words have no second tier
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Unknown pattern type\n", __func__);
        return -1;
    }
}

// ---- the execution context ----

void zelk_pm_set_exec_opq(zelk_pm_exec_opq *ctx, zelk_pm_on_match_fn on_match, void *user_data,
                          zelk_pm_h *pm_h, int user_id, const uint8_t **bufs, uint32_t *lens,
                          uint16_t count, int window_shift, zelk_vbuf *vbuf,
                          zelk_kw_states_set **stream_data, uint32_t tier1_offset,
                          uint16_t start_hint, const zelk_pm_cbs *cbs, int internal_id,
                          const void *prescan_result) {
    if (!ctx)
        return;
    // Pointers are stored as given and nothing they point to is copied, so the buffers, lengths
    // and user data must stay valid while the context is in use.
    ctx->on_match = on_match;
    ctx->user_data = user_data;
    ctx->pm_h = pm_h;
    ctx->user_id = user_id;
    ctx->stream_data = stream_data;
    ctx->tier1_offset = tier1_offset;
    ctx->vbuf = vbuf;
    ctx->bufs = bufs;
    ctx->lens = lens;
    ctx->num_bufs = count;
    // cb_time, cont and match_start do not come from arguments; they are reset on each call so
    // that a reused context carries nothing over from an earlier run.
    ctx->cb_time = 0;
    ctx->start_hint = start_hint;
    ctx->cont = 1;
    ctx->window_shift = window_shift;
    // The first-tier context has no callback record.
    ctx->stateop_global_match_cb = cbs ? cbs->stateop_global_match_cb : nullptr;
    ctx->stateop_global_op_cb = cbs ? cbs->stateop_global_op_cb : nullptr;
    ctx->inspect_cb = cbs ? cbs->inspect_cb : nullptr;
    ctx->config_cb = cbs ? cbs->config_cb : nullptr;
    ctx->get_on_demand_part_cb = cbs ? cbs->get_on_demand_part_cb : nullptr;
    ctx->internal_id = internal_id;
    ctx->match_start = -2;
    ctx->prescan_result = prescan_result;
}
