// Keyword-manager images ("GZRS"): each input goes through kw_image_one_input of the test
// support (loads flat, in chunks and with a shared-memory context against a set of its own; a
// manager that loads runs over a payload, is written back as rule text, serialised, loaded
// again and destroyed). Seeds: the keyword managers of a matcher of rules.
#include <cstdlib>

#include "fuzz/fuzz_engines.h"
#include "keywords/zelk_kw_mgr.h"
#include "pm/zelk_pm_handle.h"
#include "support/kw_image.h"

ZELK_FUZZ_SEEDS(out) {
    fuzz_start();
    const char *rules[] = {
        "content:\"GET\"; content:\"index\",distance 1,within 8;",
        ("data:\"GET\",lss; extract:offset 0,len 2,var v,relative,divide 3,ceil; "
         "data:\"x\",offset v,relative;"),
        "content:\"id=\",nocase; content:!\"admin\",distance 0,within 20;",
        "data:\"\",lss:only; data:\"an\",offset 0,depth 2;",
        "content:\"|00 01|\",offset 2,depth 4; content:\"USER\",nocase,distance 0,within 8;",
    };
    // One matcher a rule, so that a rule the build refuses says so and leaves the others.
    for (size_t k = 0; k < sizeof rules / sizeof rules[0]; ++k) {
        const char *r = rules[k];
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        zelk_pm_patterns_add_pattern_kw(l, nullptr, 0, r, 1, 0);
        zelk_pm_error err;
        zelk_pm_h *pm = zelk_pm_compile(l, fuzz_pm_match, 0, &err, "fuzz");
        zelk_pm_patterns_destroy(l);
        if (!pm) {
            std::fprintf(stderr, "fuzz: %s does not compile: %s\n", r,
                         err.message ? err.message : "?");
            std::abort();
        }
        for (uint32_t i = 0; i < pm->count; ++i) {
            const zelk_tier2_s &t2 = pm->elements[i].tier2;
            if (t2.type == ZELK_TIER2_KW && t2.handle)
                out.add("rule" + std::to_string(k),
                        kw_mgr_image(static_cast<const zelk_kw_mgr *>(t2.handle)));
        }
        zelk_pm_destroy(pm);
    }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    if (!kw_image_one_input(data, size))
        std::abort();
    return 0;
}
