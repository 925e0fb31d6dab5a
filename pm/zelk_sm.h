// The SM engine's statistics slots, which the REM row shares: both engines' handles are DFAs.
#pragma once

#include "zelk_pm.h"

// Prints the DFA's build and execution statistics.
void zelk_sm_stats_print(void *h);
// The DFA's common statistics (borrowed), or NULL.
zelk_pm_stats_common *zelk_sm_get_common_stats(void *h);
