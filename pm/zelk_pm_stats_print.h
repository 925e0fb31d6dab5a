// Matcher statistics output, internal side: the print context, the TIER2 list and its
// comparators, the match ratio, the sums over a matcher's engines and the option vocabulary.
#pragma once

#include <cstdint>

#include "platform/plat_list.h"
#include "pm/zelk_pm_handle.h"
#include "zelk_pm.h"

// What one print call carries from level to level.
struct zelk_pm_stats_print_ctx {
    // One zeroed per-pattern record per pattern of the matcher, into which every aggregation
    // adds; patterns is NULL for a matcher without records or when it could not be made.
    zelk_pm_stats_tier1 agg;
    zelk_pm_h *pm;
    int what;       // 0 build-time figures, 1 run-time figures, else both
    char ratio[20]; // the match ratio's text, per context so that printers may run in parallel
};

// 0, or -1 when the aggregation records cannot be made (the context is usable all the same:
// the per-pattern figures then say so). Free it with zelk_pm_stats_print_ctx_fini.
int zelk_pm_stats_print_ctx_init(zelk_pm_stats_print_ctx *ctx, zelk_pm_h *pm, int what);
void zelk_pm_stats_print_ctx_fini(zelk_pm_stats_print_ctx *ctx);

// An element of the TIER2 list.
struct zelk_pm_stats_pattern_elm {
    const zelk_ex_tier2 *rec;
    uint32_t internal_id;
};

// Comparators of two elements (ordered platform list: 1 equal keys, -1 first below, 0 above).
int zelk_pm_stats_sort_id_cmp(void *a, void *b); // user id, signed
int zelk_pm_stats_sort_tier1_cmp(void *a, void *b);
int zelk_pm_stats_sort_matches_cmp(void *a, void *b);
int zelk_pm_stats_sort_performance_cmp(void *a, void *b);
int zelk_pm_stats_sort_internal_id_cmp(void *a, void *b);

// One element per pattern in internal-id order, inserted in the order sort 0 to 4 names
// (ascending or not), appended for any other sort. The list owns its elements (destroy it
// with lst_destroy). NULL on failure, reported.
lst_t *zelk_pm_stats_sort_create_pattarns_list(zelk_pm_h *pm, uint32_t sort, uint32_t ascending);

// 1 with *ratio = first-tier hits / reported matches (0 without reported matches), or 0 when
// the pattern had no first-tier hits (no ratio).
int zelk_pm_stats_get_match_ratio(const zelk_ex_tier2 *rec, uint32_t *ratio);
// The ratio as printed: "N/A", "0" or "1/N", in ctx->ratio.
const char *zelk_pm_stats_match_ratio_text(zelk_pm_stats_print_ctx *ctx, const zelk_ex_tier2 *rec);

// Sums over the current instance's counters of a matcher's engines.
struct zelk_pm_tier1_sums {
    uint32_t compile_us = 0;  // compile times of the parts' engines
    uint32_t matches = 0;     // counter 1, summed
    uint32_t max_matches = 0; // the largest counter 2
};
struct zelk_pm_tier2_sums {
    uint32_t matches = 0;
    uint32_t max_matches = 0;
    uint32_t ran = 0; // engines whose executed-buffers counter is not 0
};
void zelk_pm_get_tier1_stats(const zelk_pm_h *pm, zelk_pm_tier1_sums *out);
void zelk_pm_get_tier2_stats(const zelk_pm_h *pm, zelk_pm_tier2_sums *out);

// The print-option vocabulary (for a command that reads options): keyword, its length, kind
// (1 no value, 2 one value, 3 a level) and values; applying an entry writes its field.
struct zelk_pm_stats_option_value {
    const char *name; // NULL ends the table
    uint32_t value;
};
struct zelk_pm_stats_option {
    const char *keyword;
    uint32_t length;
    uint32_t kind;
    const zelk_pm_stats_option_value *values; // NULL for kind 1
    uint32_t zelk_pm_stats_print_options::*field;
    uint32_t fixed; // the value kind 1 writes
};
// The table and its number of entries.
const zelk_pm_stats_option *zelk_pm_stats_print_vocabulary(uint32_t *count);
// Writes the option's effect into opts: its fixed value (kind 1) or value.
void zelk_pm_stats_option_apply(zelk_pm_stats_print_options *opts, const zelk_pm_stats_option *opt,
                                uint32_t value);

// A part's figures (and its per-pattern lines), and the TIER2 level: the printers the entry
// points run, level by level.
void zelk_pm_stats_print_tier1_part(zelk_pm_stats_print_ctx *ctx, uint32_t part, bool csv);
int zelk_pm_stats_print_tier2_level(zelk_pm_stats_print_ctx *ctx,
                                    const zelk_pm_stats_print_options *opts, bool csv, bool header);
