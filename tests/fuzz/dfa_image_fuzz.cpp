// The DFA loader ("DZRS") through the REM row.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const auto images = fuzz_tier2_images(
        ZELK_TIER2_REM, {"abc", "a(b|c)*d", "^x[0-9]{2,4}$", "foo.*bar", "[^a-z]+q"});
    fuzz_load_seeds(out, true, images, {"abcd abbd x123 foo-bar", "x12"});
}

ZELK_FUZZ_TARGET(data, size) {
    return fuzz_tier2_load(ZELK_TIER2_REM, data, size);
}
