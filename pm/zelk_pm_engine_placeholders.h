// Stand-in engines: each registers a record with its engine's name and caps whose compile
// and deserialise say the engine is not in this build. An engine's own init replaces its
// line in the pair lists of zelk_pm_engines.cpp.
#pragma once

int zelk_pm_placeholder_wm_init(void);
int zelk_pm_placeholder_kw_init(void);
void zelk_pm_placeholder_fini(void);
