// LSS records and the finder's hidden helpers.
#pragma once

#include <cstdint>

#include "platform/plat_list.h"
#include "zelk_pm.h"

enum : uint32_t {
    ZELK_PM_LSS_CAND_START = 1, // touches the start of the (sub)expression it came from
    ZELK_PM_LSS_CAND_END = 2,   // touches its end
};
enum : uint32_t {
    ZELK_PM_LSS_USED_INSTEAD_OF_RE = 1, // the candidates stand for the whole expression
    ZELK_PM_LSS_NEED_TIER2 = 2,         // a digit class was folded to '0'
};

struct zelk_pm_lss_candidate {
    char *string; // owned, length bytes from the matcher allocator; NULL when length is 0
    uint32_t length;
    uint32_t flags; // ZELK_PM_LSS_CAND_*
};

struct zelk_pm_lss {
    zelk_pm_lss_candidate *prefix;  // the last added candidate touching the start
    zelk_pm_lss_candidate *suffix;  // the last added candidate touching the end
    zelk_pm_lss_candidate *longest; // the first added of the greatest length
    lst_t *candidates;              // owns them, in the order of addition
    uint32_t flags;                 // ZELK_PM_LSS_USED_INSTEAD_OF_RE, ZELK_PM_LSS_NEED_TIER2
};

// The single pass over an already trimmed REM text: every candidate it kept, before the
// finder reduces them to the longest. NULL when the parse fails.
zelk_pm_lss *zelk_pm_lss_find_single_candidates(const char *text, uint32_t length, uint32_t flags,
                                                zelk_pm_error *error);
