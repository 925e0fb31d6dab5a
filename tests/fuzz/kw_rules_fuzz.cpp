// Keyword rules from outside: rule text (and an LSS of the caller's) compiled into a thin NFA
// matcher beside a string, against a PM set of its own, then executed over the rest of the input.
// Input: u8 rule count (at most 4), per rule a piece of LSS (empty: none) and a piece of rule
// text (read up to its first NUL, as the add functions do), then one execution.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const std::string http = "GET /login?user=a&PASS=x HTTP/1.1\r\nHost: Example.com\r\n"
                             "User-Agent: ZKit/1.0 id='1 xyzxyz admin";
    static const char bytes[] = "ab\x00\x01\x00\x02zz\x05\x07xyz id=017 0042 GET root";
    const std::string binary(bytes, sizeof bytes - 1);
    const struct {
        const char *lss, *rule;
        const std::string &payload;
    } rules[] = {
        {"",
         ("content:\"GET \",depth 4; content:\"/login\",distance 0,within 12; "
          "content:\"pass=\",nocase,distance 0;"),
         http},
        {"", "content:\"|00 01|\",offset 2,depth 4; content:\"USER\",nocase,distance 0,within 8;",
         http},
        {"", "content:\"Host:\",nocase; content:!\"example.com\",distance 0,within 20;", http},
        {"", "content:\"User-Agent:\",fast_pattern; content:\"zkit/\",nocase,distance 0,within 12;",
         http},
        {"", "data:\"\",lss:only; data:\"xyz\",offset 5,depth 3;", http},
        {"", "content:\"id=\",nocase; content:\"'\",distance 0,within 4;", http},
        {"admin", "data:!\"root\";", http},
        {"", "data:x;", http},
        {"",
         ("data:\"GET\",lss; pcre:\"/lo(g|c)in/R\"; re:\"/pass=[a-z]+/i\"; "
          "isdataat:4,relative; pcre:!\"/^x/msxE\",offset 2,depth 3,nmon;"),
         http},
        {"", "content:\"|00 01|\"; jump:2,0,relative; test:1,=,5,0,relative; isdataat:2,relative;",
         binary},
        {"",
         ("data:\"ab\",lss; length:8,min; byte_test:1,=,0x01,3; byte_jump:1,0,relative,"
          "post_offset 1; data:\"zz\",relative,depth 4; isdataat:!40,relative;"),
         binary},
        {"",
         ("data:\"id=\"; test:3,=,017,0,string,oct,relative; jump:2,0,relative,little,align; "
          "extract:offset 0,len 1,var n; length:n,min,relative;"),
         binary},
        {"zz", "data:\"ab\"; inspect:,func:F,relative; vqcode:,filter:F,maintain_offset; no_match;",
         binary},
        {"", "data:\"GET\"; byte_test:2,>,0x4000,0,relative; no_match;", binary},
    };
    const std::string refused = "data:x;"; // the one seed of a rule the build refuses
    int n = 0;
    for (const auto &r : rules) {
        if (r.rule != refused)
            zelk_pm_destroy(fuzz_kw_seed_compile({{r.lss, r.rule}}));
        FuzzSeed seed;
        seed.u8(1).piece(r.lss).piece(r.rule);
        fuzz_pm_exec_seed(seed, r.payload, n % 2 ? "GET /lo" : "", ZELK_PM_EXEC_ALL_MATCHES);
        out.add("rule" + std::to_string(n++), seed);
    }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t count = in.u8() % 5;
    std::vector<FuzzKwRule> rules;
    for (uint32_t i = 0; i < count; ++i) {
        FuzzKwRule r;
        r.lss = in.piece();
        r.text = in.piece();
        rules.push_back(std::move(r));
    }
    zelk_pm_error err;
    zelk_pm_h *pm = fuzz_kw_compile(rules, &err);
    if (!pm)
        return 0;
    fuzz_pm_exec(pm, in, nullptr, nullptr, nullptr);
    zelk_pm_destroy(pm);
    return 0;
}
