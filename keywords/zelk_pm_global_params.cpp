// The host's table of global parameters: parameter name to id, the string-keyed hash that the
// extract keyword's fromglobal: looks names up in while a rule compiles.
#include <cstring>

#include "foundation/zelk_debug.h"
#include "keywords/zelk_kw_mgr.h"
#include "zelk_pm.h"

// The same table as a compile's extraction dictionary: string keys, freed with it.
void *zelk_pm_global_params_create(void) {
    return zelk_pm_mgr_build_extractions_dictionary();
}

int zelk_pm_global_params_add(void *params, const char *name, uint32_t id) {
    const char *f = "zelk_pm_global_params_add";
    auto *h = static_cast<hash_t *>(params);
    // Names are looked up as extraction keys are, which are never longer.
    if (!h || !name || std::strlen(name) > ZELK_KW_MAX_VAR_NAME) {
        ZELK_DPRINT_NOTICE("Z_PM", ZELK_ILLEGAL_ARGS, f);
        return -1;
    }
    if (hash_findaddr(h, reinterpret_cast<uintptr_t>(name))) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: %s is already a global parameter\n", f, name);
        return -1;
    }
    char *copy = zelk_pm_mgr_create_extraction_key(name, static_cast<uint32_t>(std::strlen(name)));
    if (!copy)
        return -1;
    if (!hash_insert(h, reinterpret_cast<uintptr_t>(copy), id, f)) {
        zelk_pm_mgr_destroy_extraction_key(copy);
        return -1;
    }
    return 0;
}

void zelk_pm_global_params_destroy(void *params) {
    hash_destroy(static_cast<hash_t *>(params));
}
