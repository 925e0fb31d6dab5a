// The exported patterns a compile keeps for an acceleration engine: per part, the part's
// first-tier strings packed as {u32 id, u32 flags, u32 length, bytes}.
#pragma once

#include <cstdint>

#include "zelk_pm.h"
#include "zelk_pmglob.h"

// Stores a copy of the list as part's exported patterns. 0 or -1.
int zelk_pm_create_exported_patterns_from_list(zelk_pmglob_patterns *list, zelk_pm_h *pm,
                                               uint32_t part);
// The same when the matcher's compile flags ask for exported patterns; else nothing. 0 or -1.
int zelk_pm_handle_accel_pm_context(zelk_pm_h *pm, zelk_pmglob_patterns *list, uint32_t part);
void zelk_pm_set_exported_data_compilation_flags(zelk_pm_h *pm, uint32_t flags);
// Copies src's exported patterns and their flags into dst (replacing what dst had). 0, or -1
// with what was copied so far left to dst's destroy.
int zelk_pm_copy_exported_patterns(zelk_pm_h *dst, const zelk_pm_h *src);
