// The entries of a caller's pattern list, as the compile reads them: the record is in
// pm/zelk_pm_one_pattern.h, the pattern types here.
#pragma once

#include <cstdint>

#include "pm/zelk_pm_one_pattern.h"
#include "zelk_pm.h"

// Pattern types of an entry.
enum : uint32_t {
    ZELK_PM_TYPE_RE = 0,     // expression or plain string
    ZELK_PM_TYPE_KW = 1,     // keyword rule
    ZELK_PM_TYPE_WORD = 2,   // word (WM first tier)
    ZELK_PM_TYPE_DOMAIN = 3, // domain
    ZELK_PM_TYPE_NONE = 4,   // unset
};
