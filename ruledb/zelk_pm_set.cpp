// Stand-ins until PM sets are built: a set is only its uuid and reference count, so there
// is no list to guard and no data to share.
#include "ruledb/zelk_pm_set.h"

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"

struct zelk_pm_set {
    zelk_pmglob_uuid uuid;
    int refcount;
};

namespace {
int g_sets_alive = 0;
} // namespace

int zelk_pm_set_init(void) {
    return 0;
}
void zelk_pm_set_fini(void) {}
void *zelk_pm_set_get_global_data(void) {
    return nullptr;
}
int zelk_pm_set_set_global_data(void *) {
    return 0;
}

zelk_pm_set *zelk_pm_set_new(void) {
    auto *set = static_cast<zelk_pm_set *>(PM_KMALLOC(sizeof(zelk_pm_set), "zelk_pm_set_new"));
    if (!set)
        return nullptr;
    zelk_pmglob_uuid_build(&set->uuid);
    set->refcount = 1;
    ++g_sets_alive;
    return set;
}

int zelk_pm_set_get_uuid(const zelk_pm_set *set, zelk_pmglob_uuid *out) {
    if (!set || !out) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    zelk_pmglob_uuid_cpy(out, &set->uuid);
    return 0;
}

int zelk_pm_set_increase_refcount(zelk_pm_set *set) {
    if (!set || set->refcount <= 0) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    ++set->refcount;
    return 0;
}

int zelk_pm_set_add_ref_to_instance(const zelk_pmglob_uuid *uuid, zelk_pm_set **out) {
    if (out)
        *out = nullptr;
    // No set is listed yet: no uuid names one.
    ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: no PM set of this uuid\n", __func__);
    (void)uuid;
    return -1;
}

void zelk_pm_set_destroy(zelk_pm_set *set) {
    if (!set)
        return;
    if (--set->refcount > 0)
        return;
    --g_sets_alive;
    PM_KFREE(set, sizeof(zelk_pm_set), "zelk_pm_set_new");
}

int zelk_pm_set_test_count(void) {
    return g_sets_alive;
}

int zelk_pm_set_test_refcount(const zelk_pm_set *set) {
    return set ? set->refcount : 0;
}
