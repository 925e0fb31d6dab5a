// Keyword-manager images ("GZRS"): each input goes through kw_image_one_input of the test
// support (loads flat, in chunks and with a shared-memory context against a set of its own; a
// manager that loads runs over a payload, is written back as rule text, serialised, loaded
// again and destroyed). Seeds: the keyword managers of a matcher of rules.
#include <cstdio>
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
        ("data:\"GET\",lss; pcre:\"/a(b|c)/iR\",nmon; re:\"/x[0-9]+/\"; isdataat:2,relative; "
         "pcre:!\"/^x/msxE\",offset 2,depth 3;"),
        "content:\"|00 01|\"; jump:2,0,relative; test:1,=,5,0,relative; isdataat:!4,relative;",
        ("data:\"GET\",lss; length:8,min; byte_test:1,=,0x20,3; byte_jump:2,0,little,relative,"
         "multiplier 2,align; data:\"x\",relative;"),
        ("data:\"GET\",lss; test:3,=,017,0,string,oct; jump:1,0,relative,post_offset 1; "
         "extract:offset 0,len 1,var n; length:n,min,relative;"),
        "data:\"ab\"; inspect:,func:F,relative; vqcode:,filter:F,maintain_offset; no_match;",
        "data:\"id=\"; inspect:,func:G,relative; data:\"z\",relative,depth 1; no_match;",
    };
    // One matcher a rule, so that a rule the build refuses is named.
    for (size_t k = 0; k < sizeof rules / sizeof rules[0]; ++k) {
        zelk_pm_h *pm = fuzz_kw_seed_compile({{"", rules[k]}});
        for (uint32_t i = 0; i < pm->count; ++i) {
            const zelk_tier2_s &t2 = pm->elements[i].tier2;
            if (t2.type != ZELK_TIER2_KW || !t2.handle)
                continue;
            std::vector<uint8_t> image = kw_mgr_image(static_cast<const zelk_kw_mgr *>(t2.handle));
            if (image.empty()) {
                std::fprintf(stderr, "fuzz: no image of %s\n", rules[k]);
                std::abort();
            }
            out.add("rule" + std::to_string(k), image);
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
