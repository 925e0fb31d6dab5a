// PM sets: the reference-counted data that the matchers of one policy share.
#pragma once

struct zelk_pm_set;

// The PM-set list lock (start-up and shut-down of the matcher core). 0 or -1.
int zelk_pm_set_init(void);
void zelk_pm_set_fini(void);
// This copy's list storage for another loaded copy, and the adoption of another copy's.
void *zelk_pm_set_get_global_data(void);
int zelk_pm_set_set_global_data(void *data);
// Drops one reference.
void zelk_pm_set_destroy(zelk_pm_set *set);

// The matcher core's flat-buffer pool (start-up and shut-down). 0 or -1.
int zelk_pm_fbuf_pool_init(void);
void zelk_pm_fbuf_pool_fini(void);
