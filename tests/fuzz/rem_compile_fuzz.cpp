// REM compilation through the REM row (parser, NFA builder, subset construction,
// minimisation), then the DFA's run and match-start search over the input's text.
// Input: u32 compile flags, u32 pattern flags, a piece of expression, the text to the end.
#include "fuzz/fuzz_engines.h"

#include "zelk_pmglob.h"

ZELK_FUZZ_SEEDS(out) {
    const char *res[] = {"abc",        "a(b|c)*d",        "^x[0-9]{2,4}$",   "foo.*bar",
                         "[^a-z]+q",   "(ab|cd){3}e?",    "\\x41\\d\\w\\s.", "a{0,}b{1,}c?",
                         "((a|b)*c)+", "[\\x00-\\x1f]z$", "h.llo|w.rld",     "\xc3\xa9t\xc3\xa9"};
    int n = 0;
    for (const char *re : res)
        for (uint32_t patt : {0u, ZELK_PM_PATT_CASELESS, ZELK_PM_PATT_UTF8}) {
            const int k = n++;
            out.add("re" + std::to_string(k), FuzzSeed()
                                                  .u32(k % 2 ? ZELK_PM_COMP_MULTILINE : 0)
                                                  .u32(patt)
                                                  .piece(re)
                                                  .bytes("xx abd acbd x123 foo bar\nhello"));
        }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t comp = in.u32() & kFuzzCompFlags;
    const uint32_t patt = in.u32() & kFuzzPattFlags;
    const std::string re = in.piece();
    const std::string text = in.rest();
    void *h = fuzz_tier2_compile(ZELK_TIER2_REM, re, patt, comp);
    if (!h)
        return 0;
    const zelk_tier2_ops &row = zelk_tier2_table[ZELK_TIER2_REM];
    if (!text.empty()) {
        const uint32_t len = static_cast<uint32_t>(text.size());
        fuzz_tier2_run(ZELK_TIER2_REM, h, text, nullptr, 0, ZELK_PM_EXEC_ALL_MATCHES, len - 1, 0);
        zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
        if (m) {
            zelk_pmglob_match_data_set(m, 0, len - 1, 0, 0, nullptr);
            row.find_match_start(h, reinterpret_cast<const uint8_t *>(text.data()), len, nullptr, 0,
                                 m, len, patt);
            zelk_pmglob_match_data_free(m);
        }
    }
    row.destroy(h, nullptr);
    return 0;
}
