// The matcher image readers ("PZRS" and "1TRS"): each input goes through zelk_pm_deserialize,
// zelk_pm_deserialize_tier1 and the section walks (pm_image_one_input of the test support);
// a matcher that loads scans a fixed text with history, is serialised and destroyed, and its
// image loaded and destroyed again. Seeds: images of matchers of every landed engine kind.
#include <cstdlib>

#include "fuzz/fuzz_engines.h"
#include "fuzz/fuzz_ruledb.h"
#include "support/pm_image.h"

namespace {

// A PM set under a fixed uuid, listed for the whole run, so that images naming it load.
void list_fuzz_set() {
    const zelk_pmglob_uuid fixed = {{0x7a656c6b, 0x66757a7a, 0x696d6167, 0x65736574}};
    fuzz_listed_set(&fixed); // kept for the run
}

zelk_pm_h *compile(uint32_t flags) {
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
    zelk_pm_h *pm = zelk_pm_compile(l, fuzz_pm_match, flags, &err, "fuzz");
    zelk_pm_patterns_destroy(l);
    if (!pm)
        std::abort();
    return pm;
}

// The set listed and one pass over an image, so that whatever a first run makes lazily
// exists before an input's counters are taken.
void start() {
    static const bool started = [] {
        fuzz_start();
        list_fuzz_set();
        zelk_pm_h *pm = compile(ZELK_PM_COMP_ACCEL_PM);
        const Bytes image = pm_image(pm);
        zelk_pm_destroy(pm);
        if (!pm_image_one_input(image.data(), image.size()))
            std::abort();
        return true;
    }();
    (void)started;
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    start();
    for (uint32_t flags : {0u, uint32_t(ZELK_PM_COMP_ACCEL_PM)}) {
        zelk_pm_h *pm = compile(flags);
        out.add("image" + std::to_string(flags), pm_image(pm));
        out.add("tier1_" + std::to_string(flags), pm_tier1_image(pm));
        zelk_pm_destroy(pm);
    }
}

ZELK_FUZZ_TARGET(data, size) {
    start();
    if (!pm_image_one_input(data, size))
        std::abort();
    return 0;
}
