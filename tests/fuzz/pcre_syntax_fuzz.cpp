// The reading of PCRE syntax with REM rules, and the LSS finder on what it gives.
// Input: u32 flags (EXTENDED), u8 edge anchors and UTF-8, the PCRE expression to the end.
#include "fuzz/fuzz_engines.h"

#include "pattern/zelk_pm_pcre_syntax.h"

ZELK_FUZZ_SEEDS(out) {
    const char *res[] = {
        "abc",       "(?i)abc",       "a(?=b)c",      "(?:ab|cd)+",      "\\bword\\b",
        "a{2,}?",    "(?<n>x)\\k<n>", "[[:alpha:]]+", "x # comment\n y", "^(a)\\1$",
        "\\Qa.b\\E", "a++b",          "(?>ab)c"};
    int n = 0;
    for (const char *re : res)
        for (uint8_t opts : {0, 1, 2}) {
            const int k = n++;
            out.add("re" + std::to_string(k),
                    FuzzSeed().u32(k % 4 == 0 ? ZELK_PM_COMP_EXTENDED : 0).u8(opts).bytes(re));
        }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t flags = in.u32() & ZELK_PM_COMP_EXTENDED;
    const uint8_t opts = in.u8();
    const std::string re = in.rest();
    zelk_pm_string rem;
    if (zelk_pm_pcre_to_rem(re.data(), static_cast<uint32_t>(re.size()), flags, opts & 1,
                            (opts & 2) != 0, &rem) != 0)
        return 0;
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_lss_destroy(
        zelk_pm_lss_find(rem.data(), static_cast<uint32_t>(rem.size()), 0, &err, nullptr));
    return 0;
}
