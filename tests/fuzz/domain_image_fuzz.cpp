// The DOMAIN word through the DOMAIN row.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    fuzz_load_seeds(out, true, fuzz_tier2_images(ZELK_TIER2_DOMAIN, {"example.com"}),
                    {"http://www.example.com/", "example.com"});
}

ZELK_FUZZ_TARGET(data, size) {
    return fuzz_tier2_load(ZELK_TIER2_DOMAIN, data, size);
}
