// The REM engine, row 0 of the second-tier table: expressions compile through NFA, subset
// construction and minimisation into a finalised DFA, which the DFA module runs, copies,
// serialises and dumps.
#include <atomic>

#include "foundation/zelk_debug.h"
#include "pattern/zelk_dfa_internal.h"
#include "pattern/zelk_nfa_internal.h"
#include "pm/zelk_engine_ops.h"
#include "zelk_rem.h"
#include "zelk_sm.h"
#include "zt_kmem.h"

namespace {

// Implements the engine's operations table and the functions behind it. Compiling does the real
// work here: the pattern becomes an NFA, then a DFA, which is minimised, finalised and tagged with
// flags; the other operations mostly cast the opaque handle back to that DFA and forward to the
// DFA module. Init registers the table and brings up the NFA and parser modules, and a flag
// records that both are up, so that fini undoes only a completed init.
#define REM_TOPIC "Z_REM"

std::atomic<bool> g_initialized{false};

// The cast is unchecked, so handles passed to these functions must come from this engine's
// compile, duplicate or deserialize.
zelk_dfa *dfa_of(void *h) {
    return static_cast<zelk_dfa *>(h);
}

int rem_exec(void *h, const uint8_t **bufs, uint32_t *lens, uint32_t count, zelk_vbuf *vbuf,
             uint32_t start, zelk_queue **matches, uint32_t exec_flags, zelk_pm_exec_opq *ctx) {
    return zelk_dfa_tier2_exec(dfa_of(h), bufs, lens, count, vbuf, start, matches, exec_flags, ctx);
}

void dump_both(const char *func, const char *stage, zelk_dfa *dfa, bool csv) {
    // Tested first so that the DFA is not walked and printed when the dump topic is off.
    if (!zelk_debug_printable(ZELK_DEBUG_SEVERITY_ERR, "Z_PMDUMP"))
        return;
    zelk_us_adaptor_kdprintf("%s: %s\n", func, stage);
    zelk_dfa_dump_xml(dfa);
    if (csv)
        zelk_dfa_dump_csv(dfa);
}

// The statistics slots are the SM engine's: both engines' handles are DFAs.
constexpr zelk_tier2_ops k_rem_ops = {
    .name = "REM",
    .caps = ZELK_TIER2_CAP_REUSE,
    .compile = zelk_rem_compile,
    .exec = rem_exec,
    .is_start_anchored = zelk_rem_is_start_anchored,
    .find_match_start = zelk_rem_match_start_find,
    .duplicate = zelk_rem_duplicate,
    .get_serialize_size = zelk_rem_get_serialized_size,
    .serialize = zelk_rem_serialize,
    .deserialize = zelk_rem_deserialize,
    .is_valid = zelk_rem_is_valid,
    .destroy = zelk_rem_destroy,
    .stats_print = zelk_sm_stats_print,
    .get_common_stats = zelk_sm_get_common_stats,
    .dump = zelk_rem_dump,
    .decompile = nullptr,
    .decompile_size = nullptr,
};

} // namespace

int zelk_rem_init(void) {
    // The table has static storage, so the address handed over does not dangle after this function
    // returns.
    zelk_tier2_register(ZELK_TIER2_REM, &k_rem_ops);
    if (g_initialized.load()) {
        ZELK_ASSERT_MSG("called when already initialized\n");
        return -1;
    }
    if (zelk_nfa_init() != 0)
        return -1;
    if (zelk_rem_pattern2nfa_init() != 0) {
        // Undoes the first step, so a failed init leaves nothing up and the flag unset, and a
        // later call can start over.
        zelk_nfa_fini();
        return -1;
    }
    // Set last: fini takes the flag as proof that both modules were brought up.
    g_initialized = true;
    return 0;
}

void zelk_rem_fini(void) {
    if (!g_initialized.load())
        return;
    zelk_nfa_fini();
    zelk_rem_pattern2nfa_fini();
    g_initialized = false;
}

// Owns one intermediate object at a time: each stage's input is destroyed before its result is
// checked, so the error returns have nothing left to free. The caller receives the finalised DFA
// and releases it with zelk_rem_destroy.
void *zelk_rem_compile(zelk_tier2_compile_params *params) {
    ZELK_DPRINT_INFO(REM_TOPIC, "%s: start\n", __func__);
    if (!params || !params->pattern) {
        ZELK_ASSERT_MSG("pattern is NULL");
        return nullptr;
    }
    zelk_pm_error *err = params->err;
    // Of the pattern flags only the caseless bit reaches the parser; the full set is stored on the
    // finished DFA at the end.
    zelk_nfa_env *env = zelk_rem_pattern2nfa(
        params->pattern, (params->patt_flags & ZELK_PM_PATT_CASELESS) | params->comp_flags, err);
    if (!env) {
        ZELK_DPRINT_ERR(REM_TOPIC, "%s: zelk_rem_pattern2nfa returned NULL\n", __func__);
        return nullptr;
    }
    zelk_dfa *dfa = zelk_nfa2dfa(env, params->pattern->id, err);
    zelk_nfa_env_destroy(env);
    if (!dfa) {
        ZELK_DPRINT_ERR(REM_TOPIC, "%s: zelk_nfa2dfa returned NULL\n", __func__);
        return nullptr;
    }
    dump_both(__func__, "after nfa2dfa", dfa, true);
    ZELK_DPRINT_INFO(REM_TOPIC, "%s: dfa with %u states\n", __func__,
                     zelk_dfa_get_num_of_states(dfa));
    // Asked once, so both time stamps are taken or neither, even if the debug level changes in
    // between.
    const bool timed = zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, "Z_PM | Z_REM");
    int t0[2] = {0, 0}, t1[2] = {0, 0};
    if (timed)
        zelk_time_get_hrtime(t0);
    zelk_dfa *minimised = zelk_dfa_minimize(dfa);
    if (timed) {
        zelk_time_get_hrtime(t1);
        // Element 0 is scaled by 1000000 and element 1 added as is, so a negative second
        // difference works out: {5, 900000} to {6, 100000} gives 1000000 - 800000 = 200000.
        ZELK_DPRINT_INFO("Z_PM | Z_REM", "%s: zelk_dfa_minimize time: %u micro seconds\n", __func__,
                         (unsigned)((t1[0] - t0[0]) * 1000000 + (t1[1] - t0[1])));
    }
    zelk_dfa_destroy(dfa);
    if (!minimised) {
        // Minimising and finalising are not given err, so the message is set here; the two earlier
        // stages receive err themselves.
        zelk_pm_error_set_details(err, 1, zelk_rem_no_memory);
        ZELK_DPRINT_ERR(REM_TOPIC, "%s: zelk_dfa_minimize returned NULL\n", __func__);
        return nullptr;
    }
    ZELK_DPRINT_INFO(REM_TOPIC, "%s: After minimize:  dfa with %u states\n", __func__,
                     zelk_dfa_get_num_of_states(minimised));
    dump_both(__func__, "after zelk_dfa_minimize", minimised, false);
    // finalize destroys the DFA when it fails
    zelk_dfa *final_dfa = zelk_dfa_finalize(minimised);
    if (!final_dfa) {
        zelk_pm_error_set_details(err, 1, zelk_rem_no_memory);
        ZELK_DPRINT_ERR(REM_TOPIC, "%s: zelk_dfa_finalize returned NULL\n", __func__);
        return nullptr;
    }
    zelk_dfa_add_flags(final_dfa, params->patt_flags |
                                      zelk_rem_line_flags(params->pattern, params->comp_flags));
    return final_dfa;
}

int zelk_rem_is_start_anchored(void *h) {
    // The null test covers the whole condition: a null handle gives 0, and a set flag bit is
    // reduced to 1.
    return h && (zelk_dfa_get_flags(dfa_of(h)) & ZELK_DFA_FLAG_START_ANCHORED) ? 1 : 0;
}

int zelk_rem_match_start_find(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                              uint32_t flags, zelk_pmglob_match_data *match, uint32_t back_offset,
                              uint32_t pattern_flags) {
    // The anchoring is read from the DFA's own flags, so callers do not have to supply it.
    return zelk_dfa_match_start_find(dfa_of(h), buf, len, vbuf, flags, match, back_offset,
                                     zelk_rem_is_start_anchored(h), pattern_flags);
}

void *zelk_rem_duplicate(zelk_pm_set *, void *h, void *) {
    return zelk_dfa_duplicate(dfa_of(h));
}

int zelk_rem_get_serialized_size(void *h) {
    int size = zelk_dfa_calculate_size(dfa_of(h));
    // A size of 0 counts as a failure too, so callers get either a positive size or -4.
    return size > 0 ? size : -4;
}

int zelk_rem_serialize(void *h, uint8_t **cursor, uint32_t *left) {
    return zelk_dfa_serialize(dfa_of(h), cursor, left);
}

void *zelk_rem_deserialize(zelk_pm_set *, zelk_deserialize_reader *reader) {
    if (!reader)
        return nullptr;
    return zelk_dfa_deserialize(reader->cursor, reader->left, reader->vbuf, reader->vbuf_pos);
}

int zelk_rem_is_valid(void *h) {
    return zelk_dfa_is_valid(dfa_of(h));
}

// The second argument is unnamed because the DFA is released without it.
void zelk_rem_destroy(void *h, void *) {
    zelk_dfa_destroy(dfa_of(h));
}

int zelk_rem_dump(void *h, int format) {
    switch (format) {
    case 0:
        return zelk_dfa_dump_xml(dfa_of(h));
    case 1:
        return zelk_dfa_dump_csv(dfa_of(h));
    // Format 2 is recognised but refused with its own message; like an unknown number it returns
    // -1 without touching the handle.
    case 2:
        ZELK_DPRINT_ERR("Z_ERROR", "%s: WIKI format unsupported\n", __func__);
        return -1;
    default:
        ZELK_DPRINT_ERR("Z_ERROR", "%s: Invalid dump format %d\n", __func__, format);
        return -1;
    }
}
