/* Flow profiler (zelk_flof_*): nested flows of up to 30 depths, each with key and value
 * words, aggregated into a hash of elements keyed through up to 8 pivot masks. A profiler
 * serves one thread: nothing in it is locked. */
#ifndef ZELK_FLOF_H
#define ZELK_FLOF_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

typedef struct zelk_flofiler zelk_flofiler;

/* Prints count words with sep between them. */
typedef void (*zelk_flof_format_fn)(const uint32_t *words, uint32_t count, const char *sep);
/* One element: non-zero stops the walk. */
typedef int (*zelk_flof_stats_fn)(const uint32_t *keys, uint32_t ksz, const uint32_t *values,
                                  uint32_t vsz, uint64_t cycles, uint64_t agg_cycles,
                                  uint32_t events, uint64_t period_cycles, uint32_t elapsed_us);

/* ksz 1 to 15 key words, vsz value words, a hash of the next power of two at or above
 * hash_size elements. NULL on failure. */
ZELK_API zelk_flofiler *zelk_flof_init(uint32_t ksz, uint32_t vsz, uint32_t hash_size,
                                       const char *name, int instance);
ZELK_API void zelk_flof_fini(zelk_flofiler *flof, int instance); /* accepts NULL */
/* depth -1 opens the next depth; *out_depth (may be NULL) gets the depth or -1. Returns it. */
ZELK_API int zelk_flof_start_flow_ex(zelk_flofiler *flof, const char *name, int *out_depth,
                                     int reset_keys, int depth);
ZELK_API void zelk_flof_set_key_ex(zelk_flofiler *flof, uint32_t index, uint32_t value);
/* mode 0 sets, 1 adds. */
ZELK_API void zelk_flof_set_val_ex(zelk_flofiler *flof, uint32_t index, uint32_t value, int mode);
/* depth -1 closes the current flow. The new current depth, 1 when a pending reset ran. */
ZELK_API int zelk_flof_finish_flow_ex(zelk_flofiler *flof, const char *name, int depth);
/* At most 8 masks (bit j selects key word j; bit 0 is always added). 0 or -1. */
ZELK_API int zelk_flof_update_pivot_db_mask(zelk_flofiler *flof, const uint32_t *masks,
                                            uint32_t count);
ZELK_API void zelk_flof_copy_pivot_masks_to_flof(zelk_flofiler *dst, const zelk_flofiler *src);
/* NULL selects a default. */
ZELK_API void zelk_flof_set_formatting(zelk_flofiler *flof, zelk_flof_format_fn key_format,
                                       zelk_flof_format_fn value_format,
                                       zelk_flof_stats_fn stats_cb);
/* The title arrays are kept by pointer. */
ZELK_API void zelk_flof_set_titles(zelk_flofiler *flof, const char **key_titles, uint32_t ksz,
                                   const char **value_titles, uint32_t vsz);
/* Makes the listed profiler of flof's name active and applies the command setting to it. */
ZELK_API void zelk_flof_start_counting_flow(zelk_flofiler *flof);
ZELK_API void zelk_flof_reset(zelk_flofiler *flof);
/* The number of elements of that pivot handed to the statistics callback. */
ZELK_API int zelk_flof_get_stats(zelk_flofiler *flof, uint32_t pivot);
/* Adds src's elements of a pivot into dst, cycles normalised to V per period. 0 or -1. */
ZELK_API int zelk_flof_add_normalized_stats_to_flof(zelk_flofiler *dst, const zelk_flofiler *src,
                                                    uint32_t pivot, uint32_t *out_elapsed_us,
                                                    uint64_t normalizing_cycles);
/* Microseconds since the start (until the disable time when disabled, unless force_now). */
ZELK_API uint32_t zelk_flof_calc_diff_current_time(const zelk_flofiler *flof, int force_now);

ZELK_END_DECLS

#endif
