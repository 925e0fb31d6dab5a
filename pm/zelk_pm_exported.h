// The exported patterns a compile keeps for an acceleration engine: per part, the part's
// first-tier strings packed as {u32 id, u32 flags, u32 length, bytes}. The getters, the
// pre-scan glue and the sizes are in zelk_pm.h.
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

// The size of the matcher's exported-patterns image section: 4 + the sum over the nine parts
// of 12 + their byte size, in 64 bits so that no sum of parts wraps; with the size traces.
uint64_t zelk_pm_exported_section_size(const zelk_pm_h *pm);
// The debug lines of a part's count entries, walked within its byte size.
void zelk_pm_dump_exported_part(const zelk_pm_exported_part *part);
// Copies src's exported patterns and their flags into dst (replacing what dst had). 0, or -1
// with what was copied so far left to dst's destroy.
int zelk_pm_copy_exported_patterns(zelk_pm_h *dst, const zelk_pm_h *src);

// The matcher's pre-scan id: its PM id, asked of the kernel through the host (request 9) or,
// in test mode, found on the PM list. 0 with *id, or -1 with *id = -1.
int zelk_pm_get_prescan_id(const zelk_pmglob_uuid *uuid, uint32_t *id);
