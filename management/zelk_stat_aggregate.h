// Statistics summed over every kernel instance: a fetch per instance of the host's IPv4
// instance range (slot 4) and an add of each further instance's data into the first's.
#pragma once

#include <cstdint>

// Reads instance's data into buffer: negative on failure (errno left as the failure set it).
typedef int (*zelk_stat_fetch_fn)(int instance, void *buffer, void *arg);
// Adds addend into total.
typedef void (*zelk_stat_aggregate_fn)(void *total, const void *addend, void *arg);

// total[i] += addend[i] over length / 4 (length / 8) words, wrapping. The buffers may be
// unaligned; they must not overlap.
void zelk_stat_aggregate_add_all_ints(void *total, const void *addend, uint32_t length);
void zelk_stat_aggregate_add_all_ints64(void *total, const void *addend, uint32_t length);
// The same as aggregate functions: arg points at the u32 length.
void zelk_stat_aggregate_add_all_ints_wrapper(void *total, const void *addend, void *length);
void zelk_stat_aggregate_add_all_ints64_wrapper(void *total, const void *addend, void *length);

// fetch(first, total) and, for every further instance i, fetch(i, scratch) then
// aggregate(total, scratch). 0, or -1 when a function is missing, the range is empty (last
// below first) or a fetch fails (the fetches after it are not made).
int zelk_stat_aggregate_data_from_all_instances(zelk_stat_fetch_fn fetch, void *fetch_arg,
                                                zelk_stat_aggregate_fn aggregate,
                                                void *aggregate_arg, void *total, void *scratch);
