// PM sets inside the library: the record, and what only the matcher core calls (start-up and
// shut-down, the sharing of the set list with another loaded copy, and the two operations that
// need the list lock held). The host-facing calls are in the public zelk_pm_set.h.
#pragma once

#include <atomic>
#include <cstdint>

#include <zelk_pm_set.h> // the public header (include/ comes first on the search path)

#include "ruledb/zelk_kw_inspect_data.h"
#include "ruledb/zelk_kw_states_data.h"

struct zelk_pm_set {
    zelk_pmglob_uuid uuid;
    zelk_kw_states_data *states_data;   // owned
    zelk_kw_inspect_data *inspect_data; // owned
    std::atomic<int32_t> ref_count;     // changed under the list lock; freed at 0 or below
    zelk_pm_set *prev; // the set this one was derived from (one reference owned), or NULL
    zelk_pm_set *next; // the global list
};

// Creates the list lock once. 0, or -1 when no mutex can be made.
int zelk_pm_set_init(void);
// Warns when sets are still listed; frees nothing and keeps the lock.
void zelk_pm_set_fini(void);
// This copy's own list storage, for another loaded copy.
zelk_pm_set_globals *zelk_pm_set_get_global_data(void);
// Uses another copy's lock, flag and list from now on. NULL (or a NULL pointer in the record)
// is refused: "Illegal arguments", -1.
int zelk_pm_set_set_global_data(const zelk_pm_set_globals *record);
// The caller holds the list lock: the first listed set of uuid, 0; or -1 with *out NULL.
int zelk_pm_set_get_instance(const zelk_pmglob_uuid *uuid, zelk_pm_set **out);
// The caller holds the list lock: one more reference. 0.
int zelk_pm_set_increase_refcount_locked(zelk_pm_set *set);

// ---- seams for tests (hidden) ----
// Sets alive in this process.
int zelk_pm_set_test_count(void);
// The set's reference count (0 for NULL).
int zelk_pm_set_test_refcount(const zelk_pm_set *set);
