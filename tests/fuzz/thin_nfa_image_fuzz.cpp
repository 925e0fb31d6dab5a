// The thin NFA loader ("NZRS") through its first-tier row.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const auto images = fuzz_tier1_images(
        ZELK_TIER1_THIN_NFA,
        {{"abc"}, {"he", "she", "his", "hers"}, {"a", "ab", "abc", std::string("\0\xff", 2)}},
        {0u, ZELK_PM_COMP_CASELESS_TIER1});
    fuzz_load_seeds(out, false, images, {"ushers his abc", "ABC"});
}

ZELK_FUZZ_TARGET(data, size) {
    return fuzz_tier1_load(ZELK_TIER1_THIN_NFA, data, size);
}
