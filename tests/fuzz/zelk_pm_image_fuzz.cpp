// Fuzz target of the matcher image readers (libFuzzer): each input goes through
// zelk_pm_deserialize, zelk_pm_deserialize_tier1 and the section walks; a matcher that loads
// scans a fixed 1 KiB text with history, is serialised and destroyed, and its image loaded
// and destroyed again. A leak of matcher or zt bytes aborts. Links the test support library.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ruledb/zelk_pm_set.h"
#include "support/pm_image.h"
#include "support/pm_set_descriptors.h"
#include "support/test_host.h"
#include "zelk_apps.h"
#include "zelk_pm.h"

namespace {

int quiet_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    return 0;
}

// A PM set under a fixed uuid, listed for the whole run, so that images naming it load.
void list_fuzz_set() {
    zelk_pm_set *set = nullptr;
    if (zelk_pm_set_new(&set, nullptr) != 0 || zelk_pm_set_compile(set) != 0)
        std::abort();
    uint32_t len = 0;
    if (zelk_pm_set_get_flat_serialized_len(set, &len) != 0)
        std::abort();
    std::vector<uint8_t> flat(len);
    zelk_pm_set_flat_serialize_to_user(set, flat.data(), len);
    zelk_pm_set_destroy(set);
    const zelk_pmglob_uuid fixed = {{0x7a656c6b, 0x66757a7a, 0x696d6167, 0x65736574}};
    std::copy(reinterpret_cast<const uint8_t *>(&fixed),
              reinterpret_cast<const uint8_t *>(&fixed) + sizeof fixed, flat.begin());
    static UserDescriptors user = UserDescriptors::from_pm_set(flat);
    zelk_pm_set *listed = nullptr; // kept for the run
    if (!user.ok() || zelk_pm_set_copy_from_user(user.pm_set(), &listed) != 0)
        std::abort();
}

// One pass over an image of every landed engine kind, so that whatever a first run makes
// lazily exists before the counters are taken.
void warm_up() {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 1, 0);
    zelk_pm_patterns_add_simple_pattern(l, "{caseless}:Hello", 16, 2, 0);
    zelk_pm_patterns_add_pattern(l, "x[yz]+w", 7, 3, 0);
    zelk_pm_patterns_add_pattern(l, "q(rs|tu)v", 9, 4, ZELK_PM_PATT_USE_REM);
    zelk_pm_patterns_add_domain_pattern(l, "{literal}:ex.com", 16, 5, 0);
    zelk_pm_patterns_add_pattern_kw(l, nullptr, 0,
                                    "data:\"xyzw\",lss; extract:offset 0,len 1,var v,relative; "
                                    "data:\"q\",relative,offset v;",
                                    6, 0);
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_compile(l, quiet_cb, ZELK_PM_COMP_ACCEL_PM, &err, "fuzz");
    zelk_pm_patterns_destroy(l);
    if (!pm)
        std::abort();
    const Bytes image = pm_image(pm);
    zelk_pm_destroy(pm);
    if (!pm_image_one_input(image.data(), image.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static TestHost host;
    if (zelk_apps_init(host.table()) != 0)
        std::abort();
    list_fuzz_set();
    warm_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pm_image_one_input(data, size))
        std::abort();
    return 0;
}
