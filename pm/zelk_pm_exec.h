// Execution internals: the worker behind the exported execution functions, and the pieces
// the tests reach directly.
#pragma once

#include <cstdint>

#include "pm/zelk_pm_handle.h"
#include "zelk_pm.h"

// The worker. 0, -1 on failure, or a match callback's (or a first tier's) non-zero value.
int zelk_pm_exec(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                 zelk_vbuf *vbuf, zelk_pm_mask **masks, void *user_data, uint32_t flags,
                 uint32_t back_offset, zelk_kw_states_set **stream_data, uint16_t ctx_flags,
                 const zelk_pm_prescan_result *prescan, zelk_pm_tier1_result *tier1_result);

// The reduced window around a hit ending at e (first reported at e2) in a buffer of length
// len, b bytes of back offset: [*begin, *end) with begin the shift. Reads only inside the
// buffer.
void zelk_pm_exec_reduce_window(const uint8_t *buf, uint32_t len, uint32_t e, uint32_t e2,
                                uint32_t b, uint32_t *begin, uint32_t *end);

// The on-demand part cache an execution's keywords made: 17 entries of zelk_pm_odp_entry;
// the array and the data of the valid, present entries (size bytes) are zt allocations.
void zelk_pm_clean_odp_cache(void *cache);

// The matcher's active profiler (zelk_pm_flof_set_active_flof).
struct zelk_flofiler;
extern zelk_flofiler *zelk_pm_active_flof;
