// The PCRE blob through the PCRE row.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    const auto images = fuzz_tier2_images(
        ZELK_TIER2_PCRE, {"abc", "(?i)h[aeiou]t [0-9]+", "a(?=b)", "(a|bc)+?d", "^\\w+$"});
    fuzz_load_seeds(out, true, images, {"abc HOT 42 ab bcbcd", "word"});
}

ZELK_FUZZ_TARGET(data, size) {
    return fuzz_tier2_load(ZELK_TIER2_PCRE, data, size);
}
