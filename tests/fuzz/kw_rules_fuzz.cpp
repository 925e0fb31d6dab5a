// Keyword rules from outside: rule text (and an LSS of the caller's) compiled into a thin NFA
// matcher beside a string, then executed over the rest of the input.
// Input: u8 rule count (at most 4), per rule a piece of LSS (empty: none) and a piece of rule
// text (read up to its first NUL, as the add functions do), then one execution.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const char *rules[] = {
        ("content:\"GET \",depth 4; content:\"/login\",distance 0,within 12; "
         "content:\"pass=\",nocase,distance 0;"),
        "content:\"|00 01|\",offset 2,depth 4; content:\"USER\",nocase,distance 0,within 8;",
        "content:\"Host:\",nocase; content:!\"example.com\",distance 0,within 20;",
        "content:\"User-Agent:\",fast_pattern; content:\"zkit/\",nocase,distance 0,within 12;",
        "data:\"\",lss:only; data:\"xyz\",offset 5,depth 3;",
        "content:\"id=\",nocase; content:\"'\",distance 0,within 4;",
        "data:!\"root\";",
        "data:x;"};
    const std::string payload = "GET /login?user=a&PASS=x HTTP/1.1\r\nHost: Example.com\r\n"
                                "User-Agent: ZKit/1.0 id='1 xyzxyz admin";
    int n = 0;
    for (const char *rule : rules) {
        FuzzSeed seed;
        seed.u8(1).piece(n == 6 ? "admin" : "").piece(rule);
        fuzz_pm_exec_seed(seed, payload, n % 2 ? "GET /lo" : "", ZELK_PM_EXEC_ALL_MATCHES);
        out.add("rule" + std::to_string(n++), seed);
    }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t count = in.u8() % 5;
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    if (!l)
        return 0;
    zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 100, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string lss = in.piece();
        const std::string rule = in.piece();
        zelk_pm_patterns_add_pattern_kw(l, lss.empty() ? nullptr : lss.data(),
                                        static_cast<uint32_t>(lss.size()), rule.c_str(), i + 1, 0);
    }
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_h *pm = zelk_pm_compile(l, fuzz_pm_match, 0, &err, "fuzz");
    zelk_pm_patterns_destroy(l);
    if (!pm)
        return 0;
    fuzz_pm_exec(pm, in, nullptr, nullptr, nullptr);
    zelk_pm_destroy(pm);
    return 0;
}
