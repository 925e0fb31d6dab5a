// The verifier a management tool runs on a user's expression: the restricted-syntax compile
// and the check that both engines read the expression alike.
// Input: u32 compile flags, u32 pattern flags, the expression to the end.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const char *res[] = {"abc",        "a(b|c)*d", "(?i)abc",     "a{2,3}?b", "\\x41[\\d\\w]",
                         "a(?=b)",     "^x$",      "[[:alpha:]]", "a|b|",     "(a)\\1",
                         "\\bword\\b", "a.*?b",    "\xc3\xa9+"};
    int n = 0;
    for (const char *re : res)
        for (uint32_t patt : {0u, ZELK_PM_PATT_UTF8 | ZELK_PM_PATT_CASELESS})
            out.add("re" + std::to_string(n++), FuzzSeed().u32(0).u32(patt).bytes(re));
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    static zelk_pm_regexp_verify_handle *verifier = zelk_pm_regexp_verify_init();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t comp = in.u32() & kFuzzCompFlags;
    const uint32_t patt = in.u32() & kFuzzPattFlags;
    const std::string re = in.rest();
    const uint32_t len = static_cast<uint32_t>(re.size());
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_verify_syntax(re.data(), len, comp, patt, &err);
    if (verifier) {
        zelk_pm_regexp_verify_result result{};
        zelk_pm_regexp_verify_identical_meaning(verifier, re.data(), len, comp, patt, &result);
    }
    return 0;
}
