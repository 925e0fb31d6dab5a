// PM sets: the reference-counted data that the matchers of one policy share.
#pragma once

#include <cstdint>

#include "zelk_pmglob.h"

struct zelk_pm_set;

// The PM-set list lock (start-up and shut-down of the matcher core). 0 or -1.
int zelk_pm_set_init(void);
void zelk_pm_set_fini(void);
// This copy's list storage for another loaded copy, and the adoption of another copy's.
void *zelk_pm_set_get_global_data(void);
int zelk_pm_set_set_global_data(void *data);
// A new set with one reference and a fresh uuid; NULL on failure.
zelk_pm_set *zelk_pm_set_new(void);
// 0 with the set's uuid, or -1.
int zelk_pm_set_get_uuid(const zelk_pm_set *set, zelk_pmglob_uuid *out);
// One more reference. 0 or -1.
int zelk_pm_set_increase_refcount(zelk_pm_set *set);
// The listed set of uuid with one more reference for the caller: 0, or -1 with *out NULL.
int zelk_pm_set_add_ref_to_instance(const zelk_pmglob_uuid *uuid, zelk_pm_set **out);
// Drops one reference; the last one frees the set.
void zelk_pm_set_destroy(zelk_pm_set *set);

// The matcher core's flat-buffer pool (start-up and shut-down). 0 or -1.
int zelk_pm_fbuf_pool_init(void);
void zelk_pm_fbuf_pool_fini(void);

// ---- seams for tests (hidden) ----
// Sets alive in this process.
int zelk_pm_set_test_count(void);
// The set's reference count (0 for NULL).
int zelk_pm_set_test_refcount(const zelk_pm_set *set);
