// Stand-in engine records for engines this build does not carry yet: they keep the tables'
// rows named, refuse compilation and images loudly and everything else quietly.
#include "pm/zelk_pm_engine_placeholders.h"

#include "foundation/zelk_debug.h"
#include "pm/zelk_engine_ops.h"

namespace {

void report_missing(const char *func, const char *name) {
    ZELK_DPRINT_NOTICE("Z_ERROR", "%s: %s engine is not available in this build\n", func, name);
}

// One set of slots per engine, so that each message names its engine; the error record
// keeps its message text, so that text is static too.
template <int Tier, int Row>
struct names;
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
int not_anchored(void *) {
    return 0;
}
int no_match_start(void *, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t,
                   zelk_pmglob_match_data *, uint32_t, uint32_t) {
    return -2;
}
int refuse_decompile(void *, char *, uint32_t, char **, uint32_t) {
    return -1;
}
int refuse_decompile_size(void *, int *, char **, uint32_t) {
    return -1;
}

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
    zelk_pm_error_set_details(p ? p->err : nullptr, 1, names<2, Row>::missing);
    return nullptr;
}
template <int Row>
void *tier2_deserialize(zelk_pm_set *, zelk_deserialize_reader *) {
    report_missing("zelk_pm_placeholder_deserialize", names<2, Row>::name);
    return nullptr;
}

template <int Row>
int register_tier1() {
    static const zelk_tier1_ops ops = {
        names<1, Row>::name,
        tier1_compile<Row>,
        refuse_exec1,
        refuse_dup1,
        refuse_size,
        refuse_serialize,
        tier1_deserialize<Row>,
        refuse_valid,
        ignore,
        ignore,
        no_stats,
        refuse_dump,
    };
    return zelk_tier1_register(Row, &ops);
}

// Only the keyword engine writes patterns back as text; the others leave 15 and 16 empty.
template <int Row>
int register_tier2(uint32_t caps, bool decompiles) {
    static const zelk_tier2_ops ops = {
        names<2, Row>::name,
        caps,
        tier2_compile<Row>,
        refuse_exec2,
        not_anchored,
        no_match_start,
        refuse_dup2,
        refuse_size,
        refuse_serialize,
        tier2_deserialize<Row>,
        refuse_valid,
        ignore_destroy2,
        ignore,
        no_stats,
        refuse_dump,
        decompiles ? refuse_decompile : nullptr,
        decompiles ? refuse_decompile_size : nullptr,
    };
    return zelk_tier2_register(Row, &ops);
}

} // namespace

int zelk_pm_placeholder_wm_init(void) {
    return register_tier1<ZELK_TIER1_WM>();
}
int zelk_pm_placeholder_kw_init(void) {
    return register_tier2<ZELK_TIER2_KW>(ZELK_TIER2_CAP_FLAT_BUFFER, true);
}
void zelk_pm_placeholder_fini(void) {}
