// Masks of a matcher's patterns: the record and the test that the engines apply per hit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelk_pm.h"

struct zelk_pm_mask {
    zelk_pm_h *pm_h;    // NULL for a mask made from mask info
    uint32_t mask_size; // in 32-bit words
    uint32_t bits[];    // bit i of word i / 32 stands for internal id i
};

inline size_t zelk_pm_mask_bytes(uint32_t mask_size) {
    return offsetof(zelk_pm_mask, bits) + sizeof(uint32_t) * mask_size;
}

// Whether a hit of internal id passes the mask; an id beyond the mask has no bit to pass by.
inline bool zelk_pm_mask_allows(const zelk_pm_mask *mask, uint32_t id) {
    uint32_t word = id / 32;
    return word < mask->mask_size && ((mask->bits[word] >> (id % 32)) & 1u);
}

// The first record of pm (in internal-id order) with that user id, or -1 (reported with the
// caller's name when pm has none).
int zelk_pm_find_internal_id(const zelk_pm_h *pm, uint32_t user_id, const char *caller);
