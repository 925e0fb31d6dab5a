// Compilation internals shared with duplication, the image and the tests.
#pragma once

#include <cstdint>

#include "pm/zelk_pm_handle.h"
#include "zelk_pm.h"

// Copies every record of src into pm (which has as many): second tiers through their row's
// duplicate slot, texts and LSSs copied, hit counts zero. 0 or -1.
int zelk_pm_array_duplicate(zelk_pm_h *pm, const zelk_pm_h *src);
// Appends an internal id to the matcher's no-LSS list. 0 or -1.
int zelk_pm_no_lss_add(zelk_pm_h *pm, uint32_t internal_id);
// The matcher takes a reference on set and records the set's uuid (f names the caller in
// messages). 0 or -1.
int zelk_pm_join_set(zelk_pm_h *pm, zelk_pm_set *set, const char *f);
