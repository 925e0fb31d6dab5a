// Special-character normalisation of a user LSS: REM text of plain alternatives read into
// candidates. Input: u8 literal, u8 digitless, u32 pattern flags, the user LSS to the end.
#include "fuzz/fuzz_engines.h"

#include "zelk_pmglob.h"

ZELK_FUZZ_SEEDS(out) {
    const char *lsses[] = {"abc",   "ab|cd",      "^start", "end$",
                           "a\\|b", "\\x41\\x42", "(x|y)z", "caf\xc3\xa9"};
    int n = 0;
    for (const char *lss : lsses)
        for (uint8_t literal : {0, 1}) {
            const int k = n++;
            out.add("lss" + std::to_string(k),
                    FuzzSeed().u8(literal).u8(k % 3 == 0).u32(0).bytes(lss));
        }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const int literal = in.flag();
    const int digitless = in.flag();
    const uint32_t flags = in.u32() & kFuzzPattFlags;
    const std::string text = in.rest();
    zelk_pmglob_string *s =
        zelk_pmglob_string_create(text.data(), static_cast<uint32_t>(text.size()), -1, flags);
    if (!s)
        return 0;
    uint32_t anchors = 0;
    zelk_pm_lss_destroy(
        zelk_pm_special_chars_create_normalized_lss(s, literal, digitless, &anchors));
    zelk_pmglob_string_destroy(s);
    return 0;
}
