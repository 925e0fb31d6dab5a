// The entries of a caller's pattern list, as the compile reads them.
#pragma once

#include <cstdint>

#include "zelk_pm.h"
#include "zelk_pmglob.h"

// Pattern types of an entry.
enum : uint32_t {
    ZELK_PM_TYPE_RE = 0,     // expression or plain string
    ZELK_PM_TYPE_KW = 1,     // keyword rule
    ZELK_PM_TYPE_WORD = 2,   // word (WM first tier)
    ZELK_PM_TYPE_DOMAIN = 3, // domain
    ZELK_PM_TYPE_NONE = 4,   // unset
};

struct zelk_pm_one_pattern {
    zelk_pmglob_string *lss; // NULL: the compile finds it (id -1, flags = the entry's)
    zelk_pmglob_string *re;  // expression or rule text; NULL for strings, words, domains
    uint32_t user_id;
    uint32_t fixed_len; // length of every match when known; 0 under ZELK_PM_PATT_NO_HISTORY
    uint32_t flags;     // ZELK_PM_PATT_*
    uint16_t ctx_flags; // non-zero: counts only in executions sharing a bit
    uint32_t type;      // ZELK_PM_TYPE_*
    uint32_t extra;     // handed to the second-tier compile
};
