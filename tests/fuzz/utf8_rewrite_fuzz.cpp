// UTF-8 rewriting of an expression into a byte expression of the same meaning.
// Input: u32 compile flags, u32 pattern flags, the expression to the end.
#include "fuzz/fuzz_engines.h"

#include "pm/zelk_pm_one_pattern.h"
#include "zelk_pmglob.h"

ZELK_FUZZ_SEEDS(out) {
    const char *res[] = {"caf\xc3\xa9", "[\xc3\xa0-\xc3\xbf]+", "\xe2\x82\xac{2}",
                         ".x.",         "[^\xce\xb1]b",         "(\xf0\x9f\x98\x80|a)*",
                         "\\x{263a}",   "[a-z\xc3\x80]"};
    int n = 0;
    for (const char *re : res)
        for (uint32_t patt : {ZELK_PM_PATT_USE_REM, 0u, ZELK_PM_PATT_CASELESS})
            out.add("re" + std::to_string(n++), FuzzSeed().u32(0).u32(patt).bytes(re));
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t comp = in.u32() & kFuzzCompFlags;
    const uint32_t patt = (in.u32() & kFuzzPattFlags) | ZELK_PM_PATT_UTF8;
    const std::string text = in.rest();
    zelk_pm_one_pattern entry{};
    entry.flags = patt;
    entry.re = zelk_pmglob_string_create(text.data(), static_cast<uint32_t>(text.size()), 1, patt);
    if (!entry.re)
        return 0;
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_utf8_RE_to_simple_RE(&entry, &err, comp);
    zelk_pmglob_string_destroy(entry.re);
    return 0;
}
