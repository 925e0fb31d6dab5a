// Stand-ins until PM sets and the flat-buffer pool are built: no set exists, so there is
// no list to guard, no data to share and nothing to release.
#include "ruledb/zelk_pm_set.h"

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
void zelk_pm_set_destroy(zelk_pm_set *) {}

int zelk_pm_fbuf_pool_init(void) {
    return 0;
}
void zelk_pm_fbuf_pool_fini(void) {}
