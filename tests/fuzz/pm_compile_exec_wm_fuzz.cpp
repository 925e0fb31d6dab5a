// A word list decoded from the input compiled into a WM matcher, then executed over the
// rest of the input. Input: u32 compile flags, u8 word count (at most 16), per word u32
// flags and a piece, then one execution.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const std::vector<std::vector<std::string>> lists = {
        {"abc"}, {"alpha", "beta", "gamma"}, {"hot", "at", "an", "example"}, {"x", "xy", "xyz"}};
    int n = 0;
    for (const auto &list : lists) {
        FuzzSeed seed;
        seed.u32(n % 2 ? ZELK_PM_COMP_CASELESS_TIER1 : 0).u8(static_cast<uint8_t>(list.size()));
        for (const std::string &w : list)
            seed.u32(0).piece(w);
        fuzz_pm_exec_seed(seed, "an alpha, a beta: hot at example abc xy", n % 2 ? "gam" : "",
                          ZELK_PM_EXEC_ALL_MATCHES);
        out.add("words" + std::to_string(n++), seed);
    }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t comp = in.u32() & kFuzzCompFlags;
    const uint32_t count = in.u8() % 17;
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    if (!l)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t flags = in.u32() & kFuzzPattFlags;
        const std::string w = in.piece();
        zelk_pm_patterns_add_word(l, w.data(), static_cast<uint32_t>(w.size()), i + 1, flags);
    }
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_h *pm = zelk_pm_compile_with_wm(l, fuzz_pm_match, comp, &err, "fuzz");
    zelk_pm_patterns_destroy(l);
    if (!pm)
        return 0;
    fuzz_pm_exec(pm, in, nullptr, nullptr, nullptr);
    zelk_pm_destroy(pm);
    return 0;
}
