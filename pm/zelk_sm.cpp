// Statistics slots of the SM engine, shared with the REM row.
#include "pm/zelk_sm.h"

#include "zelk_dfa.h"

void zelk_sm_stats_print(void *h) {
    zelk_dfa_stats_print(static_cast<zelk_dfa *>(h), 2);
}

zelk_pm_stats_common *zelk_sm_get_common_stats(void *h) {
    return zelk_dfa_get_common_stats(static_cast<zelk_dfa *>(h));
}
