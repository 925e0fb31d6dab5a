// Masks of a matcher's patterns: the core's mask helpers (the record and its per-hit test are in
// zelk_engine_ops.h, for the engines that apply masks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pm/zelk_engine_ops.h" // the record and zelk_pm_mask_allows
#include "zelk_pm.h"

inline size_t zelk_pm_mask_bytes(uint32_t mask_size) {
    return offsetof(zelk_pm_mask, bits) + sizeof(uint32_t) * mask_size;
}

// The first record of pm (in internal-id order) with that user id, or -1 (reported with the
// caller's name when pm has none).
int zelk_pm_find_internal_id(const zelk_pm_h *pm, uint32_t user_id, const char *caller);

// The bytes zelk_pm_mask_info_serialize needs for pm: 4 per record. 0, or -1 for NULL.
int zelk_pm_mask_info_get_serialized_len(const zelk_pm_h *pm, uint32_t *length);
