// Matcher statistics output: the PM level (the matcher's statistics words and sums over its
// engines), the TIER1 level (each part's engine and its per-pattern counters) and the TIER2
// level (each pattern with its second tier, optionally sorted), as text or CSV-like lines.
#include "pm/zelk_pm_stats_print.h"

#include <cstdio>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_pm_stats.h"
#include "zelk_pm_glue.h"

using zk::stat_average;
using zk::stat_average_ns;
using zk::stat_load;

namespace {

const char *const kErr = "Z_ERROR Z_PM";
const char *const kStars = "**********************************************************\n";
const char *const kPartStars = "*********************************************************\n";

// Together with run_figures this reads the caller's choice: 0 prints build figures only, 1 prints
// run figures only, and any other value prints both.
bool build_figures(int what) {
    return what != 1;
}
bool run_figures(int what) {
    return what != 0;
}

// The current instance's execution counters of an engine, or NULL when it keeps none.
const uint32_t *instance_counters(const zelk_pm_stats_common *s) {
    // The instance number indexes the array, so it is checked against the number of instances
    // first. The cast to unsigned turns a negative number into a huge one, which fails the same
    // test.
    if (!s || !s->exec || static_cast<uint32_t>(zelk_apps_current_instance) >= s->instances)
        return nullptr;
    return s->exec[zelk_apps_current_instance].counters;
}

// Gives null both for a part without a known engine type and for one whose engine was never built,
// so callers need a single test.
const zelk_pm_stats_common *part_stats(const zelk_tier1_s &part) {
    const zelk_tier1_ops *row = zelk_tier1_row(&part);
    return row && part.handle ? row->get_common_stats(part.handle) : nullptr;
}

// An engine's figures as the levels print them: build figures and the execution counters
// aggregated over the instances, with their averages.
struct EngineFigures {
    uint32_t memory = 0, compile_us = 0;
    uint32_t c[ZELK_PM_STATS_EXEC_COUNTERS] = {};
    uint32_t avg_buffer = 0, avg_engine_ns = 0, avg_callback_ns = 0;
};

// Without statistics it returns all zeros, so callers can print the figures without testing for
// null.
EngineFigures figures_of(const zelk_pm_stats_common *s) {
    EngineFigures f;
    if (!s)
        return f;
    f.memory = s->memory;
    f.compile_us = s->compile_time;
    // The aggregate starts from zero and the instances are added to it. The averages are then
    // taken from the summed counters, which weights busy instances properly, unlike an average of
    // averages.
    zelk_pm_stats_exec agg{};
    zelk_pm_stats_common_aggregate(&agg, s);
    std::memcpy(f.c, agg.counters, sizeof f.c);
    // The divisor is the number of sampled buffers, not the number executed. The times below
    // likewise use the count of timed runs.
    f.avg_buffer =
        stat_average(f.c[ZELK_PM_STATS_EXEC_BYTES], f.c[ZELK_PM_STATS_EXEC_BYTE_SAMPLES]);
    f.avg_engine_ns =
        stat_average_ns(f.c[ZELK_PM_STATS_EXEC_ENGINE_TIME], f.c[ZELK_PM_STATS_EXEC_TIMED]);
    f.avg_callback_ns =
        stat_average_ns(f.c[ZELK_PM_STATS_EXEC_CALLBACK_TIME], f.c[ZELK_PM_STATS_EXEC_TIMED]);
    return f;
}

const zelk_pm_stats_pattern_elm *elm(void *p) {
    return static_cast<const zelk_pm_stats_pattern_elm *>(p);
}

// The comparators' shape: 1 equal, -1 below, 0 above.
template <class T>
int order(T a, T b) {
    return a == b ? 1 : (a < b ? -1 : 0);
}

// The size and tag repeat those of the allocation, where the tag is the allocating function's own
// name. Renaming that function means changing this string too.
void free_elm(void *p) {
    PM_KFREE(p, sizeof(zelk_pm_stats_pattern_elm), "zelk_pm_stats_sort_create_pattarns_list");
}

} // namespace

// ---- context ----

int zelk_pm_stats_print_ctx_init(zelk_pm_stats_print_ctx *ctx, zelk_pm_h *pm, int what) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->pm = pm;
    ctx->what = what;
    if (!pm || pm->count == 0)
        return 0;
    const size_t bytes = sizeof(zelk_pm_stats_tier1_pattern) * size_t(pm->count);
    ctx->agg.patterns =
        static_cast<zelk_pm_stats_tier1_pattern *>(PM_KMALLOC(bytes, "zelk_pm_stats_print"));
    if (!ctx->agg.patterns) {
        ZELK_DPRINT_ERR(kErr, "%s: Cannot allocate tier1 stats aggregation for PM %s\n",
                        "zelk_pm_stats_print", pm->name);
        return -1;
    }
    std::memset(ctx->agg.patterns, 0, bytes);
    // Kept beside the array so that clearing and freeing use the allocated size without looking at
    // the matcher again.
    ctx->agg.count = pm->count;
    return 0;
}

void zelk_pm_stats_print_ctx_fini(zelk_pm_stats_print_ctx *ctx) {
    if (ctx->agg.patterns)
        PM_KFREE(ctx->agg.patterns, sizeof(zelk_pm_stats_tier1_pattern) * size_t(ctx->agg.count),
                 "zelk_pm_stats_print");
    // Resetting the pair makes a second call harmless.
    ctx->agg = {0, nullptr};
}

namespace {
// Each pass counts its own hits: the records start from zero.
void clear_agg(zelk_pm_stats_print_ctx *ctx) {
    if (ctx->agg.patterns)
        std::memset(ctx->agg.patterns, 0, sizeof(zelk_pm_stats_tier1_pattern) * ctx->agg.count);
}
} // namespace

// ---- ratio and comparators ----

int zelk_pm_stats_get_match_ratio(const zelk_ex_tier2 *rec, uint32_t *ratio) {
    const uint32_t hits = rec->tier1_hits.load(std::memory_order_relaxed);
    const uint32_t reported = rec->reported.load(std::memory_order_relaxed);
    *ratio = 0;
    if (hits == 0)
        return 0;
    *ratio = reported ? hits / reported : 0;
    return 1;
}

// The text lives in the context and is overwritten by the next call. For the ratio 14 it reads
// "1/14".
const char *zelk_pm_stats_match_ratio_text(zelk_pm_stats_print_ctx *ctx, const zelk_ex_tier2 *rec) {
    uint32_t ratio = 0;
    if (!zelk_pm_stats_get_match_ratio(rec, &ratio))
        std::snprintf(ctx->ratio, sizeof ctx->ratio, "N/A");
    else if (ratio == 0)
        std::snprintf(ctx->ratio, sizeof ctx->ratio, "0");
    else
        std::snprintf(ctx->ratio, sizeof ctx->ratio, "1/%u", ratio);
    return ctx->ratio;
}

// User ids are compared as signed numbers, matching the %d they are printed with, so an id with
// its top bit set sorts below 0.
int zelk_pm_stats_sort_id_cmp(void *a, void *b) {
    return order(static_cast<int32_t>(elm(a)->rec->user_id),
                 static_cast<int32_t>(elm(b)->rec->user_id));
}

int zelk_pm_stats_sort_tier1_cmp(void *a, void *b) {
    return order(elm(a)->rec->tier1_hits.load(std::memory_order_relaxed),
                 elm(b)->rec->tier1_hits.load(std::memory_order_relaxed));
}

int zelk_pm_stats_sort_matches_cmp(void *a, void *b) {
    return order(elm(a)->rec->reported.load(std::memory_order_relaxed),
                 elm(b)->rec->reported.load(std::memory_order_relaxed));
}

// From below to above, the order is: patterns with ratio 0, then falling ratios, then patterns
// without hits. So 1/100 ranks below 1/10, which ranks below 1/1, and N/A comes last.
int zelk_pm_stats_sort_performance_cmp(void *a, void *b) {
    uint32_t r1 = 0, r2 = 0;
    const int a1 = zelk_pm_stats_get_match_ratio(elm(a)->rec, &r1);
    const int a2 = zelk_pm_stats_get_match_ratio(elm(b)->rec, &r2);
    // Both the ratio and the has-hits answer must agree. A pattern without hits also leaves ratio
    // 0, and must not count as equal to one whose hits led to no report.
    if (r1 == r2 && a1 == a2)
        return 1;
    if (!a1)
        return 0;
    // The first pattern is known to have hits here. It ranks below one without hits, and a ratio
    // of 0 ranks below every other ratio.
    if (!a2 || r1 == 0)
        return -1;
    if (r2 != 0)
        return r1 >= r2 ? -1 : 0;
    return 0;
}

int zelk_pm_stats_sort_internal_id_cmp(void *a, void *b) {
    return order(elm(a)->internal_id, elm(b)->internal_id);
}

// Builds a list with one element per pattern, already in the wanted order, because sorting happens
// on insertion. The elements point into pm->elements, so the matcher must outlive the list. The
// caller releases it with lst_destroy.
lst_t *zelk_pm_stats_sort_create_pattarns_list(zelk_pm_h *pm, uint32_t sort, uint32_t ascending) {
    const char *f = __func__;
    // Indexed by the sort value, so the order has to match the numbers in kSortValues: 0 for ID up
    // to 4 for INTERNAL_ID.
    static constexpr lst_cmp_fn kComparators[] = {
        zelk_pm_stats_sort_id_cmp, zelk_pm_stats_sort_tier1_cmp, zelk_pm_stats_sort_matches_cmp,
        zelk_pm_stats_sort_performance_cmp, zelk_pm_stats_sort_internal_id_cmp};
    // Any value from 5 up means unsorted. Patterns are then appended, which keeps the matcher's
    // own order, and the ascending choice has no effect.
    const lst_cmp_fn cmp = sort < 5 ? kComparators[sort] : nullptr;
    lst_t *list = lst_create_destr(free_elm, f);
    if (!list) {
        ZELK_DPRINT_ERR(kErr, "%s: Failed to create patterns list\n", f);
        return nullptr;
    }
    if (cmp)
        lst_set_comparator(list, cmp);
    for (uint32_t i = 0; i < pm->count; ++i) {
        auto *e = static_cast<zelk_pm_stats_pattern_elm *>(
            PM_KMALLOC(sizeof(zelk_pm_stats_pattern_elm), f));
        if (!e) {
            ZELK_DPRINT_ERR(kErr, "%s: Cannot allocate pattern_elm\n", f);
            lst_destroy(list);
            return nullptr;
        }
        *e = {&pm->elements[i], i};
        const int ok = !cmp ? lst_insert_at_end(list, e, f)
                            : (ascending ? lst_insert_ascending(list, e, f)
                                         : lst_insert_descending(list, e, f));
        if (!ok) {
            ZELK_DPRINT_ERR(kErr,
                            cmp ? "%s: Failed to insert pattern handle to list \n"
                                : "%s: Failed to insert pattern handle to list at end\n",
                            f);
            // An element that could not be inserted is not in the list, so it is freed by hand.
            // The list's destructor takes care of the earlier ones.
            free_elm(e);
            lst_destroy(list);
            return nullptr;
        }
    }
    return list;
}

// ---- sums over the engines ----

void zelk_pm_get_tier1_stats(const zelk_pm_h *pm, zelk_pm_tier1_sums *out) {
    *out = {};
    for (const zelk_tier1_s &part : pm->parts) {
        const zelk_pm_stats_common *s = part_stats(part);
        if (!s)
            continue;
        out->compile_us += s->compile_time;
        if (const uint32_t *c = instance_counters(s)) {
            out->matches += stat_load(c[ZELK_PM_STATS_EXEC_MATCHES]);
            const uint32_t m = stat_load(c[ZELK_PM_STATS_EXEC_MAX_MATCHES]);
            // The largest per-engine maximum is kept, not a sum: maxima of 3 and 5 give 5.
            out->max_matches = m > out->max_matches ? m : out->max_matches;
        }
    }
}

// Patterns without a second tier are skipped. As with the first tier, only the current instance's
// counters are read.
void zelk_pm_get_tier2_stats(const zelk_pm_h *pm, zelk_pm_tier2_sums *out) {
    *out = {};
    for (uint32_t i = 0; i < pm->count; ++i) {
        zelk_tier2_s &t2 = pm->elements[i].tier2;
        if (!t2.handle)
            continue;
        const uint32_t *c = instance_counters(zelk_tier2_get_common_stats(&t2));
        if (!c)
            continue;
        out->matches += stat_load(c[ZELK_PM_STATS_EXEC_MATCHES]);
        const uint32_t m = stat_load(c[ZELK_PM_STATS_EXEC_MAX_MATCHES]);
        out->max_matches = m > out->max_matches ? m : out->max_matches;
        // A second tier counts as having run once it has executed at least one buffer, whether or
        // not it matched.
        if (stat_load(c[ZELK_PM_STATS_EXEC_BUFFERS]) != 0)
            ++out->ran;
    }
}

// ---- option vocabulary ----

namespace {
// The null name ends the list. Its value 5 is the first one that the list builder takes as
// unsorted.
constexpr zelk_pm_stats_option_value kSortValues[] = {
    {"ID", 0}, {"TIER1", 1}, {"MATCHES", 2}, {"PERF", 3}, {"INTERNAL_ID", 4}, {nullptr, 5}};
constexpr zelk_pm_stats_option_value kFormatValues[] = {{"TEXT", 0}, {"CSV", 1}, {nullptr, 0}};
// The values are single bits, so that several levels can be combined in one number.
constexpr zelk_pm_stats_option_value kLevelValues[] = {
    {"PM", 1}, {"TIER1", 2}, {"TIER2", 4}, {nullptr, 0}};
// Each row holds the option's text, the length of that text, its kind, its value names, the option
// field it sets and a fixed value. Kind 1 takes no value: D stores its fixed 0 in ascending, which
// turns the sort to descending.
constexpr zelk_pm_stats_option kVocabulary[] = {
    {"S=", 2, 2, kSortValues, &zelk_pm_stats_print_options::sort, 0},
    {"D", 1, 1, nullptr, &zelk_pm_stats_print_options::ascending, 0},
    {"FORMAT=", 7, 2, kFormatValues, &zelk_pm_stats_print_options::format, 0},
    {"LEVEL=", 6, 3, kLevelValues, &zelk_pm_stats_print_options::levels, 0},
};
} // namespace

const zelk_pm_stats_option *zelk_pm_stats_print_vocabulary(uint32_t *count) {
    *count = sizeof kVocabulary / sizeof kVocabulary[0];
    return kVocabulary;
}

// The value replaces the field and is not merged into it. To select the PM and TIER1 levels
// together, the caller has to pass the combined value 3.
void zelk_pm_stats_option_apply(zelk_pm_stats_print_options *opts, const zelk_pm_stats_option *opt,
                                uint32_t value) {
    opts->*(opt->field) = opt->kind == 1 ? opt->fixed : value;
}

// ---- the levels ----

namespace {

// Takes two kinds of figures: the matcher's own statistics words, copied into w, and sums made now
// over its engines. Both are gathered before any printing, so the text and CSV forms show the same
// numbers.
int print_pm_level(zelk_pm_stats_print_ctx *ctx, bool csv, bool header) {
    const zelk_pm_h *pm = ctx->pm;
    uint32_t w[ZELK_PM_STATS_WORDS];
    zelk_pm_copy_stats(pm, w);
    zelk_pm_tier1_sums t1;
    zelk_pm_tier2_sums t2;
    zelk_pm_get_tier1_stats(pm, &t1);
    zelk_pm_get_tier2_stats(pm, &t2);
    if (csv) {
        if (header) {
            zelk_us_adaptor_kdprintf("PM id;PM name;");
            if (build_figures(ctx->what))
                zelk_us_adaptor_kdprintf(
                    "Patterns #;Tier2 #;Memory consumption (bytes);PM compilation time "
                    "(microsecs);Tier1 compilation time (microsecs);PM update time "
                    "(microsecs);PM serialization time (microsecs);PM de-serialization time "
                    "(microsecs);");
            if (run_figures(ctx->what))
                zelk_us_adaptor_kdprintf(
                    "Tier1 matches #;Tier2 matches #;Max Tier1 matches in buffer;Max Tier2 "
                    "matches in buffer;Tier2 that ran #;");
            zelk_us_adaptor_kdprintf("\n");
        }
        zelk_us_adaptor_kdprintf(
            "{{PM;%d;%s;%u;%u;%u;%u;%u;%u;%u;%u;%u;%u;%u;%u;%u}}\n", (int)pm->pm_id, pm->name,
            w[ZELK_PM_STAT_PATTERNS], w[ZELK_PM_STAT_COMPILED], w[ZELK_PM_STAT_MEMORY],
            w[ZELK_PM_STAT_COMPILE_US], t1.compile_us, w[ZELK_PM_STAT_UPDATE_US],
            w[ZELK_PM_STAT_SERIALIZE_US], w[ZELK_PM_STAT_DESERIALIZE_US], t1.matches, t2.matches,
            t1.max_matches, t2.max_matches, t2.ran);
        return 0;
    }
    zelk_us_adaptor_kdprintf("%s", kStars);
    zelk_us_adaptor_kdprintf("Printing PM %d stats ( %s )\n", (int)pm->pm_id, pm->name);
    if (build_figures(ctx->what)) {
        zelk_us_adaptor_kdprintf("Number of patterns in PM: %u\n", w[ZELK_PM_STAT_PATTERNS]);
        zelk_us_adaptor_kdprintf("Number of compiled second tiers in PM: %u\n",
                                 w[ZELK_PM_STAT_COMPILED]);
        zelk_us_adaptor_kdprintf("Allocated memory for PM: %u bytes\n", w[ZELK_PM_STAT_MEMORY]);
        zelk_us_adaptor_kdprintf("Compilation time for PM: %u micro-seconds\n",
                                 w[ZELK_PM_STAT_COMPILE_US]);
        zelk_us_adaptor_kdprintf("Compilation time for TIER1 in PM: %u micro-seconds\n",
                                 t1.compile_us);
        zelk_us_adaptor_kdprintf("Update time for PM: %u micro-seconds\n",
                                 w[ZELK_PM_STAT_UPDATE_US]);
        zelk_us_adaptor_kdprintf("Serialization time for PM: %u micro-seconds\n",
                                 w[ZELK_PM_STAT_SERIALIZE_US]);
        zelk_us_adaptor_kdprintf("De-serialization time for PM: %u micro-seconds\n",
                                 w[ZELK_PM_STAT_DESERIALIZE_US]);
    }
    if (run_figures(ctx->what)) {
        zelk_us_adaptor_kdprintf("Number of matches in first tier: %u\n", t1.matches);
        zelk_us_adaptor_kdprintf("Number of matches in second tier: %u\n", t2.matches);
        zelk_us_adaptor_kdprintf("Maximal number of matches in one buffer in first tier: %u\n",
                                 t1.max_matches);
        zelk_us_adaptor_kdprintf("Maximal number of matches in one buffer in second tier: %u\n",
                                 t2.max_matches);
        zelk_us_adaptor_kdprintf("Number of second tiers which ran is: %u\n", t2.ran);
    }
    zelk_us_adaptor_kdprintf("%s", kStars);
    return 0;
}

// The part's first-tier patterns with hits, from the engine's per-pattern counters.
void print_tier1_patterns(zelk_pm_stats_print_ctx *ctx, const zelk_pm_stats_common *s, bool csv) {
    const zelk_pm_h *pm = ctx->pm;
    // Takes the highest pattern count any instance has recorded. It is compared with the matcher's
    // count below, because each id must fit both the aggregation array and pm->elements.
    uint32_t engine_count = 0;
    for (uint32_t i = 0; i < s->instances; ++i)
        engine_count = s->tier1[i].count > engine_count ? s->tier1[i].count : engine_count;
    clear_agg(ctx);
    if (!ctx->agg.patterns || engine_count > pm->count ||
        zelk_pm_stats_tier1_aggregate(&ctx->agg, s) != 0) {
        zelk_us_adaptor_kdprintf(
            "Failed to initialize tier1 stats aggregation structure, not printing individual "
            "tier1 pattern stats: num_tier2=%u, num_tier1_patterns=%u\n",
            pm->count, engine_count);
        return;
    }
    for (uint32_t id = 0; id < ctx->agg.count; ++id) {
        const uint32_t *c = ctx->agg.patterns[id].counters;
        // Patterns that were never hit are left out, so a large matcher prints only its active
        // entries.
        if (c[ZELK_PM_STATS_T1_HITS] == 0)
            continue;
        // The engine's pattern id is also the index of the pattern in the matcher, which is how a
        // counter record finds its string and user id.
        const zelk_ex_tier2 &rec = pm->elements[id];
        const char *lss = pm_str_printable_quoted(rec.lss, rec.lss ? rec.lss_len : 0);
        if (csv)
            zelk_us_adaptor_kdprintf(
                "<<TIER1_ENTRY;%u;%d;%s;%u;%u;%u;%u;%u;%u>>\n", id, (int)rec.user_id, lss,
                c[ZELK_PM_STATS_T1_HITS], c[ZELK_PM_STATS_T1_PM_FILTERED],
                c[ZELK_PM_STATS_T1_START_ANCHORED], c[ZELK_PM_STATS_T1_END_ANCHORED],
                c[ZELK_PM_STATS_T1_PRESCAN_FILTERED], c[ZELK_PM_STATS_T1_MULTIPLE_ADDS]);
        else
            zelk_us_adaptor_kdprintf(
                "\tInternal ID: %u -- LSS: %s -- Matches: %u -- Caret: %u -- Dollar: %u -- "
                "Prescan: %u -- Already_Added: %u\n",
                id, lss, c[ZELK_PM_STATS_T1_HITS], c[ZELK_PM_STATS_T1_START_ANCHORED],
                c[ZELK_PM_STATS_T1_END_ANCHORED], c[ZELK_PM_STATS_T1_PRESCAN_FILTERED],
                c[ZELK_PM_STATS_T1_MULTIPLE_ADDS]);
    }
}

} // namespace

// Prints the figures of one part's engine, then its per-pattern counters if the engine keeps them
// and run figures were asked for. The part number must be below ZELK_PM_MAX_PARTS, as it is not
// checked here.
void zelk_pm_stats_print_tier1_part(zelk_pm_stats_print_ctx *ctx, uint32_t part, bool csv) {
    const zelk_pm_h *pm = ctx->pm;
    const zelk_tier1_s &p = pm->parts[part];
    if (pm->count == 0 || !zelk_tier1_row(&p) || !p.handle) {
        zelk_us_adaptor_kdprintf("Illegal PM handle, not printing: %p\n",
                                 static_cast<const void *>(pm));
        return;
    }
    const zelk_pm_stats_common *s = part_stats(p);
    const EngineFigures e = figures_of(s);
    const uint32_t *c = e.c;
    if (csv) {
        // The maximum times are kept in microseconds and the column is in nanoseconds, so three
        // zeros are printed after the number. A maximum of 7 appears as 7000. Multiplying instead
        // would wrap in 32 bits from 4294968 microseconds on.
        zelk_us_adaptor_kdprintf(
            "{{TIER1;%u;%d;%s;%s;%u;%u;%u;%u;%u;%u;%u000;%u;%u000;%u;%u}}\n", part, (int)pm->pm_id,
            pm->name, zelk_tier1_type_name(p.type), e.memory, e.compile_us,
            c[ZELK_PM_STATS_EXEC_BUFFERS], c[ZELK_PM_STATS_EXEC_MAX_BUFFER], e.avg_buffer,
            c[ZELK_PM_STATS_EXEC_MATCHES], e.avg_engine_ns, c[ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME],
            e.avg_callback_ns, c[ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME], 0u);
    } else {
        if (build_figures(ctx->what)) {
            zelk_us_adaptor_kdprintf("Memory comsumption for this handle is %u bytes\n", e.memory);
            zelk_us_adaptor_kdprintf("Compilation time for this handle is %u micro-seconds\n",
                                     e.compile_us);
        }
        if (run_figures(ctx->what)) {
            zelk_us_adaptor_kdprintf("Number of executed buffers is %u\n",
                                     c[ZELK_PM_STATS_EXEC_BUFFERS]);
            zelk_us_adaptor_kdprintf("Max buffer length is %u\n", c[ZELK_PM_STATS_EXEC_MAX_BUFFER]);
            zelk_us_adaptor_kdprintf("Avg buffer length is %u\n", e.avg_buffer);
            zelk_us_adaptor_kdprintf("Number of matches is %u\n", c[ZELK_PM_STATS_EXEC_MATCHES]);
            zelk_us_adaptor_kdprintf("Avg execution time is %u ns for PM, %u ns for callbacks.\n",
                                     e.avg_engine_ns, e.avg_callback_ns);
            zelk_us_adaptor_kdprintf(
                "Max execution time is %u000 ns for PM, %u000 ns for callbacks.\n",
                c[ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME], c[ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME]);
        }
    }
    // The statistics are tested again because figures_of accepts null, while the per-pattern
    // printer reads them directly.
    if (s && s->tier1 && run_figures(ctx->what))
        print_tier1_patterns(ctx, s, csv);
}

namespace {

int print_tier1_level(zelk_pm_stats_print_ctx *ctx, bool csv, bool header) {
    if (!csv) {
        zelk_us_adaptor_kdprintf("TIER1 stats\n");
    } else if (header) {
        zelk_us_adaptor_kdprintf("PM id;PM name;Tier1 type;");
        // An empty record is enough here, since this call is made for the column titles and not
        // for any figures.
        zelk_pm_stats_common titles{};
        zelk_pm_stats_common_print(&titles, ctx->what, 1, 1);
        zelk_us_adaptor_kdprintf("\n");
    }
    for (uint32_t part = 0; part < ZELK_PM_MAX_PARTS; ++part) {
        const zelk_tier1_s &p = ctx->pm->parts[part];
        // Unused part slots are skipped, which also keeps the part printer from reporting them as
        // illegal.
        if (!zelk_tier1_row(&p) || !p.handle)
            continue;
        if (!csv)
            zelk_us_adaptor_kdprintf("TIER1 type: %s part: %d\n", zelk_tier1_type_name(p.type),
                                     (int)part);
        zelk_pm_stats_print_tier1_part(ctx, part, csv);
        if (!csv)
            zelk_us_adaptor_kdprintf("%s", kPartStars);
    }
    return 0;
}

// Every part's per-pattern counters, once, into the context.
void aggregate_parts(zelk_pm_stats_print_ctx *ctx) {
    clear_agg(ctx);
    if (!ctx->agg.patterns)
        return;
    for (const zelk_tier1_s &part : ctx->pm->parts) {
        const zelk_pm_stats_common *s = part_stats(part);
        if (!s || !s->tier1)
            continue;
        if (zelk_pm_stats_tier1_aggregate(&ctx->agg, s) != 0)
            ZELK_DPRINT_ERR("Z_PM", "%s: Failed to aggregate tier1 stats for PM %s\n",
                            "zelk_pm_stats_print_tier2_level", ctx->pm->name);
    }
}

// First-tier hits that reached the core: the hits less the ones the engine dropped.
uint32_t lss_matches(const zelk_pm_stats_print_ctx *ctx, uint32_t id) {
    if (!ctx->agg.patterns || id >= ctx->agg.count)
        return 0;
    const uint32_t *c = ctx->agg.patterns[id].counters;
    // The sum is widened to 64 bits, because five 32-bit counters can add up to more than 32 bits
    // hold.
    const uint64_t dropped = uint64_t(c[ZELK_PM_STATS_T1_PM_FILTERED]) +
                             c[ZELK_PM_STATS_T1_START_ANCHORED] + c[ZELK_PM_STATS_T1_END_ANCHORED] +
                             c[ZELK_PM_STATS_T1_PRESCAN_FILTERED] +
                             c[ZELK_PM_STATS_T1_MULTIPLE_ADDS];
    // Counters of concurrent scans are not a snapshot: never print a wrapped difference.
    return c[ZELK_PM_STATS_T1_HITS] > dropped
               ? static_cast<uint32_t>(c[ZELK_PM_STATS_T1_HITS] - dropped)
               : 0;
}

// Prints one pattern in pieces that together make one CSV record, or a block of text ending in a
// star line. A pattern without a second tier has no engine figures, so its CSV record ends right
// after the FALSE of the "Tier2 exists" column.
void print_tier2_element(zelk_pm_stats_print_ctx *ctx, const zelk_pm_stats_pattern_elm &el,
                         bool csv) {
    const zelk_pm_h *pm = ctx->pm;
    const zelk_ex_tier2 &rec = *el.rec;
    const bool literal = rec.flags & ZELK_PM_PATT_LITERAL;
    // A pattern may have no second tier, which the text output describes as not needed. Everything
    // that touches the engine below depends on this test.
    const bool has_tier2 = rec.tier2.handle != nullptr;
    const uint32_t reported = rec.reported.load(std::memory_order_relaxed);
    const char *ratio = zelk_pm_stats_match_ratio_text(ctx, &rec);
    const char *lss = reinterpret_cast<const char *>(rec.lss);
    const char *re = reinterpret_cast<const char *>(rec.re);
    if (csv) {
        zelk_us_adaptor_kdprintf("{{TIER2;%d;%s;%d;%u;0x%.8x;%u;%u;%s;", (int)pm->pm_id, pm->name,
                                 (int)rec.user_id, el.internal_id, rec.flags,
                                 lss_matches(ctx, el.internal_id), reported, ratio);
        zelk_us_adaptor_kdprintf("\"%s\";%s;",
                                 lss ? pm_str_printable_quoted(lss, rec.lss_len) : "N/A",
                                 literal ? "TRUE" : "FALSE");
        zelk_us_adaptor_kdprintf("\"%s\";%s", re ? pm_str_printable_quoted(re, rec.re_len) : "N/A",
                                 has_tier2 ? "TRUE" : "FALSE");
    } else {
        zelk_us_adaptor_kdprintf("Pattern id: %d (internal %u) (flags: 0x%.8x) is:\n",
                                 (int)rec.user_id, el.internal_id, rec.flags);
        zelk_us_adaptor_kdprintf(
            "LSS (matched: %u, matches that resulted in pm match: %u, match ratio: %s ):",
            rec.tier1_hits.load(std::memory_order_relaxed), reported, ratio);
        if (lss) {
            pm_dump_bytes(lss, rec.lss_len);
            zelk_us_adaptor_kdprintf("%s", literal ? " (Literal LSS)\n" : "\n");
        } else {
            zelk_us_adaptor_kdprintf("N/A\n");
        }
        zelk_us_adaptor_kdprintf("RE is ");
        if (re) {
            pm_dump_bytes(re, rec.re_len);
            zelk_us_adaptor_kdprintf("%s",
                                     has_tier2 ? "\n" : " No second tier handle - not needed\n");
        } else {
            zelk_us_adaptor_kdprintf("N/A\n");
        }
    }
    if (has_tier2) {
        // The record is const here, so the second-tier calls get a local copy of the reference. It
        // holds the same handle and so reaches the same engine's statistics.
        zelk_tier2_s t2 = rec.tier2;
        const char *name = zelk_tier2_row(&t2)->name;
        if (csv)
            zelk_us_adaptor_kdprintf(";%s;", name);
        else
            zelk_us_adaptor_kdprintf("TIER2 type: %s\n", name);
        const EngineFigures e = figures_of(zelk_tier2_get_common_stats(&t2));
        const uint32_t *c = e.c;
        zelk_us_adaptor_kdprintf("%u;%u;%u;%u;%u;%u;%u;%u000;%u;%u000;%u", e.memory, e.compile_us,
                                 c[ZELK_PM_STATS_EXEC_BUFFERS], c[ZELK_PM_STATS_EXEC_MAX_BUFFER],
                                 e.avg_buffer, c[ZELK_PM_STATS_EXEC_MAX_MATCHES], e.avg_engine_ns,
                                 c[ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME], e.avg_callback_ns,
                                 c[ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME], 0u);
        // In text the figures get a line of their own, ahead of the star line.
        if (!csv)
            zelk_us_adaptor_kdprintf("\n");
    }
    zelk_us_adaptor_kdprintf("%s", csv ? "}}\n" : kStars);
}

} // namespace

// Sums the first-tier counters, sorts the patterns and prints each one. A matcher without patterns
// returns 0 before the column titles. Returns -1 only when the sorted list cannot be built.
int zelk_pm_stats_print_tier2_level(zelk_pm_stats_print_ctx *ctx,
                                    const zelk_pm_stats_print_options *opts, bool csv,
                                    bool header) {
    zelk_pm_h *pm = ctx->pm;
    if (pm->count == 0)
        return 0;
    aggregate_parts(ctx);
    lst_t *list = zelk_pm_stats_sort_create_pattarns_list(pm, opts->sort, opts->ascending);
    if (!list) {
        zelk_us_adaptor_kdprintf("Failed to sort patterns\n");
        return -1;
    }
    if (csv && header)
        zelk_us_adaptor_kdprintf(
            "PM id;PM name;Pattern id;Inetrnal pattern id;flags;LSS matches #;Real LSS matches # "
            "that resulted in pm match;LSS match ratio;LSS string;Literal LSS;RE string;Tier2 "
            "exists;Tier2 type;Executed buffers #;Max buffer length;Avg buffer length;Max "
            "matches on buffer;Avg PM exec time (ns);Max PM exec time (ns);Avg callback exec "
            "time (ns);Max callback exec time (ns);Total PM Exec Time\n");
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        print_tier2_element(ctx, *static_cast<const zelk_pm_stats_pattern_elm *>(e), csv);
    // The elements belong to the list and go with it; the pattern records they point to stay with
    // the matcher.
    lst_destroy(list);
    return 0;
}

// ---- the entry points ----

int zelk_pm_stats_print_ex(zelk_pm_h *pm, int what, int print_tier2,
                           const zelk_pm_stats_print_options *options) {
    // Used when the caller gives no options: unsorted text output of all three levels.
    static constexpr zelk_pm_stats_print_options kDefaults = {
        ZELK_PM_STATS_SORT_NONE, 1, ZELK_PM_STATS_FORMAT_TEXT,
        ZELK_PM_STATS_LEVEL_PM | ZELK_PM_STATS_LEVEL_TIER1 | ZELK_PM_STATS_LEVEL_TIER2};
    const zelk_pm_stats_print_options &opts = options ? *options : kDefaults;
    // The magic word is checked before anything else is read, so a matcher that is not marked
    // alive is refused.
    if (!pm || pm->magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    // The TIER2 level needs both the caller's print_tier2 argument and its bit in the levels, so
    // either one can switch it off.
    const bool tier2 = print_tier2 && (opts.levels & ZELK_PM_STATS_LEVEL_TIER2);
    const uint32_t levels = opts.levels & (ZELK_PM_STATS_LEVEL_PM | ZELK_PM_STATS_LEVEL_TIER1);
    // Having nothing to print counts as success. It is decided before the format is looked at, so
    // an unknown format is reported only when there is something to print.
    if (!levels && !tier2)
        return 0;
    if (opts.format != ZELK_PM_STATS_FORMAT_TEXT && opts.format != ZELK_PM_STATS_FORMAT_CSV) {
        zelk_us_adaptor_kdprintf("Error: Unknown format %d\n", (int)opts.format);
        return -1;
    }
    const bool csv = opts.format == ZELK_PM_STATS_FORMAT_CSV;
    zelk_pm_stats_print_ctx ctx;
    // One context serves all the levels below. They run one after another and each clears the
    // shared counters before using them.
    zelk_pm_stats_print_ctx_init(&ctx, pm, what);
    int rc = 0;
    if (levels & ZELK_PM_STATS_LEVEL_PM)
        rc = print_pm_level(&ctx, csv, csv);
    if (levels & ZELK_PM_STATS_LEVEL_TIER1)
        rc = print_tier1_level(&ctx, csv, csv);
    if (tier2)
        rc = zelk_pm_stats_print_tier2_level(&ctx, &opts, csv, csv);
    zelk_pm_stats_print_ctx_fini(&ctx);
    return rc;
}

int zelk_pm_stats_print(zelk_pm_h *pm, int what, int print_tier2) {
    return zelk_pm_stats_print_ex(pm, what, print_tier2, nullptr);
}
