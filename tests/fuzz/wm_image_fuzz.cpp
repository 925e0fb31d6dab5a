// The WM loader ("HZRS") through its first-tier row.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const auto images = fuzz_tier1_images(
        ZELK_TIER1_WM, {{"word"}, {"alpha", "beta", "gamma", "be"}, {"x", "longer words here"}},
        {0u});
    fuzz_load_seeds(out, false, images, {"a word, beta and gamma", "x"});
}

ZELK_FUZZ_TARGET(data, size) {
    return fuzz_tier1_load(ZELK_TIER1_WM, data, size);
}
