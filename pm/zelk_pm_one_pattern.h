// One entry of a pattern list (zelk_pm_patterns): what the compile pre-processes and
// compiles. The pattern-list module owns its creation and destruction.
#pragma once

#include <cstdint>

#include "zelk_pm.h"

struct zelk_pm_one_pattern {
    zelk_pmglob_string *lss; // the user's LSS, or NULL for the compile to find one
    zelk_pmglob_string *re;  // the expression or rule text, or NULL
    uint32_t user_id;
    uint32_t fixed_len; // length of every match when known, else 0
    uint32_t flags;     // ZELK_PM_PATT_*
    uint16_t ctx_flags;
    uint32_t type; // 0 expression or string, 1 keyword rule, 2 word, 3 domain
    uint32_t extra;
};
