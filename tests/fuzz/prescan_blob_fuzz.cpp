// The pre-scan export of a matcher image: the blob's length, then the blob written into a
// destination of exactly that length or a few bytes off it. The PM list answers the pre-scan
// id (test mode), so images of the two matchers kept for the run export in full.
// Input: i8 change of the destination's size, the "PZRS" image to the end.
#include <cstdlib>

#include "fuzz/fuzz_engines.h"
#include "support/pm_image.h"

namespace {

// A second listed matcher beside the fixed one: plain strings only, so its first tier has
// no translation map, compiled for an acceleration engine.
zelk_pm_h *plain_matcher() {
    static zelk_pm_h *pm = [] {
        fuzz_start();
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 1, 0);
        zelk_pm_patterns_add_simple_pattern(l, "hers", 4, 2, 0);
        zelk_pm_error err;
        zelk_pm_h *h = zelk_pm_compile(l, fuzz_pm_match, ZELK_PM_COMP_ACCEL_PM, &err, "fuzz");
        zelk_pm_patterns_destroy(l);
        if (!h)
            std::abort();
        return h;
    }();
    return pm;
}

void start() {
    static const bool started = [] {
        fuzz_start();
        zelk_pm_set_test_mode(1);
        fuzz_fixed_matcher();
        plain_matcher();
        return true;
    }();
    (void)started;
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    start();
    for (zelk_pm_h *pm : {fuzz_fixed_matcher(), plain_matcher()}) {
        const Bytes image = pm_image(pm);
        for (int8_t change : {0, -1, 3})
            out.add(std::string(pm == plain_matcher() ? "plain" : "fixed") + "_" +
                        std::to_string(change),
                    FuzzSeed().u8(static_cast<uint8_t>(change)).bytes(image));
    }
}

ZELK_FUZZ_TARGET(data, size) {
    start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const int change = static_cast<int8_t>(in.u8());
    const std::string rest = in.rest();
    const Bytes image(rest.begin(), rest.end());
    const auto n = static_cast<uint32_t>(image.size());
    uint32_t len = 0;
    if (zelk_pm_get_prescan_pm_len(image.data(), n, &len) != 0)
        return 0;
    // The blob is the header, a part of the image and a trailer: never much more than it.
    if (len > image.size() + 64)
        std::abort();
    const int64_t room = int64_t{len} + change;
    Bytes dst(room > 0 ? static_cast<size_t>(room) : 0);
    const int rc =
        zelk_pm_get_prescan_pm(image.data(), n, dst.data(), static_cast<uint32_t>(dst.size()));
    // A destination of another size than the blob's is refused.
    if (rc == 0 && dst.size() != len)
        std::abort();
    return 0;
}
