// Stand-in engine records for engines this build does not carry yet: they keep the tables'
// rows named, refuse compilation and images loudly and everything else quietly.
#include "pm/zelk_pm_engine_placeholders.h"

#include "foundation/zelk_debug.h"
#include "pm/zelk_engine_ops.h"

namespace {

// Supplies engine records for first-tier row WM and second-tier row KW that register like real
// engines but never yield an engine handle. The init functions hand the constant records to the
// registration functions, which copy them into the engine tables. Compile and deserialise print a
// notice and return null, which the dispatchers turn into a failure; the remaining slots defined
// here return a fixed refusal or do nothing, and none of them keeps state.
void report_missing(const char *func, const char *name) {
    ZELK_DPRINT_NOTICE("Z_ERROR", "%s: %s engine is not available in this build\n", func, name);
}

// One set of slots per engine, so that each message names its engine; the error record
// keeps its message text, so that text is static too.
template <int Tier, int Row>
struct names;
// The primary template is only declared, so instantiating the compile or deserialise slot for a
// row without a specialization fails at build time.
template <>
struct names<1, ZELK_TIER1_WM> {
    static constexpr const char *name = "WM";
    static constexpr const char *missing = "WM engine is not available";
};
template <>
struct names<2, ZELK_TIER2_KW> {
    static constexpr const char *name = "KW";
    static constexpr const char *missing = "KW engine is not available";
};

// Quiet refusals, shared by every stand-in.
int refuse_size(void *) {
    // Differs from the -1 of the other integer refusals, so a caller comparing return codes can
    // tell the two apart.
    return -4;
}
int refuse_valid(void *) {
    return 0;
}
int refuse_dump(void *, int) {
    return -1;
}
int refuse_serialize(void *, uint8_t **, uint32_t *) {
    return -1;
}
void *refuse_dup1(void *) {
    return nullptr;
}
void *refuse_dup2(zelk_pm_set *, void *, void *) {
    return nullptr;
}
// Serves as destroy and as stats_print. Compile and deserialise here never return a handle, so
// there is nothing to release.
void ignore(void *) {}
void ignore_destroy2(void *, void *) {}
zelk_pm_stats_common *no_stats(void *) {
    return nullptr;
}
int refuse_exec1(void *, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t, zelk_queue **, uint32_t,
                 zelk_pm_mask **, zelk_pm_exec_opq *) {
    return -1;
}
int refuse_exec2(void *, const uint8_t **, uint32_t *, uint32_t, zelk_vbuf *, uint32_t,
                 zelk_queue **, uint32_t, zelk_pm_exec_opq *) {
    return -1;
}
int refuse_decompile(void *, char *, uint32_t, char **, uint32_t) {
    return -1;
}
int refuse_decompile_size(void *, int *, char **, uint32_t) {
    return -1;
}

// A slot receives no pointer to its record, so the row is a template argument; that is how the
// message finds the right engine name.
template <int Row>
void *tier1_compile(zelk_pmglob_patterns *, uint32_t, zelk_pm_error *err) {
    report_missing("zelk_pm_placeholder_compile", names<1, Row>::name);
    zelk_pm_error_set_details(err, 1, names<1, Row>::missing);
    return nullptr;
}
template <int Row>
void *tier1_deserialize(uint8_t **, uint32_t *, zelk_vbuf *, zelk_vbuf_iter *) {
    report_missing("zelk_pm_placeholder_deserialize", names<1, Row>::name);
    return nullptr;
}
template <int Row>
void *tier2_compile(zelk_tier2_compile_params *p) {
    report_missing("zelk_pm_placeholder_compile", names<2, Row>::name);
    // With a null p, a null error record is passed on instead of p being dereferenced.
    zelk_pm_error_set_details(p ? p->err : nullptr, 1, names<2, Row>::missing);
    return nullptr;
}
template <int Row>
void *tier2_deserialize(zelk_pm_set *, zelk_deserialize_reader *) {
    report_missing("zelk_pm_placeholder_deserialize", names<2, Row>::name);
    return nullptr;
}

// Every slot must be filled: zelk_tier1_register turns down a record with any null slot, which is
// why even refused operations have a function here.
constexpr zelk_tier1_ops k_wm_placeholder_ops = {
    .name = names<1, ZELK_TIER1_WM>::name,
    .compile = tier1_compile<ZELK_TIER1_WM>,
    .exec = refuse_exec1,
    .duplicate = refuse_dup1,
    .get_serialize_size = refuse_size,
    .serialize = refuse_serialize,
    .deserialize = tier1_deserialize<ZELK_TIER1_WM>,
    .is_valid = refuse_valid,
    .destroy = ignore,
    .stats_print = ignore,
    .get_common_stats = no_stats,
    .dump = refuse_dump,
};

// Only the keyword engine writes patterns back as text, so its stand-in fills 15 and 16.
constexpr zelk_tier2_ops k_kw_placeholder_ops = {
    .name = names<2, ZELK_TIER2_KW>::name,
    .caps = ZELK_TIER2_CAP_FLAT_BUFFER,
    .compile = tier2_compile<ZELK_TIER2_KW>,
    .exec = refuse_exec2,
    .is_start_anchored = zelk_engine_not_anchored,
    .find_match_start = zelk_engine_no_match_start,
    .duplicate = refuse_dup2,
    .get_serialize_size = refuse_size,
    .serialize = refuse_serialize,
    .deserialize = tier2_deserialize<ZELK_TIER2_KW>,
    .is_valid = refuse_valid,
    .destroy = ignore_destroy2,
    .stats_print = ignore,
    .get_common_stats = no_stats,
    .dump = refuse_dump,
    .decompile = refuse_decompile,
    .decompile_size = refuse_decompile_size,
};

} // namespace

int zelk_pm_placeholder_wm_init(void) {
    return zelk_tier1_register(ZELK_TIER1_WM, &k_wm_placeholder_ops);
}
int zelk_pm_placeholder_kw_init(void) {
    return zelk_tier2_register(ZELK_TIER2_KW, &k_kw_placeholder_ops);
}
// Nothing to undo: the records are static and registration allocates nothing. The copied rows stay
// in the tables.
void zelk_pm_placeholder_fini(void) {}
