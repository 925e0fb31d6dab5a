// The compile cache's buffer from outside: a fixed list compiled through
// zelk_pm_compile_with_cache with the input as the cached buffer, against a listed PM set of
// its own or none, with or without the mask-info table. Whatever image the call hands back
// (the patched cached one on a hit, a fresh one on a miss) is loaded, scanned and destroyed.
// Input: u8 options (bit 0: a set, bit 1: the mask-info table), the cache buffer to the end.
#include <cstdlib>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "fuzz/fuzz_engines.h"
#include "fuzz/fuzz_ruledb.h"
#include "support/pm_image.h"

namespace {

const char kVersion[] = "fuzz 1";

zelk_pm_patterns *fixed_list() {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 1, 0);
    zelk_pm_patterns_add_simple_pattern(l, "{caseless}:QQQQ", 15, 2, 0);
    zelk_pm_patterns_add_pattern(l, "h[aeiou]t [0-9]+", 16, 3, 0);
    return l;
}

// One call; new_cache, when asked for, receives the buffer a miss built.
void one_call(uint8_t options, uint8_t *cache, uint32_t cache_len, Bytes *new_cache) {
    zelk_pm_patterns *list = fixed_list();
    zelk_pm_set *set = options & 1 ? fuzz_listed_set() : nullptr;
    zelk_pm_mask_info *mask = nullptr;
    zelk_pm_error err;
    uint8_t *built = nullptr, *image = nullptr;
    uint32_t built_len = 0, image_len = 0;
    const int rc = zelk_pm_compile_with_cache(list, set, 0, nullptr, cache, cache_len, kVersion,
                                              (options >> 1) & 1, &mask, &err, "fuzz", &built,
                                              &built_len, &image, &image_len);
    if (rc == 0) {
        if (zelk_pm_h *pm = zelk_pm_deserialize(image, image_len, fuzz_pm_match, "fuzz")) {
            const uint8_t *text = reinterpret_cast<const uint8_t *>(kFuzzFixedText);
            zelk_pm_exec_ex(pm, text, static_cast<uint32_t>(std::strlen(kFuzzFixedText)), nullptr,
                            nullptr, nullptr, ZELK_PM_EXEC_ALL_MATCHES);
            zelk_pm_destroy(pm);
        } else if (built) {
            std::abort(); // an image the call compiled itself must load
        }
    }
    if (new_cache && built)
        *new_cache = Bytes(built, built + built_len);
    if (built)
        zt_kfree_(built, built_len, "fuzz", __FILE__, __LINE__);
    zelk_pm_mask_info_destroy(mask);
    if (set)
        zelk_pm_set_destroy(set);
    zelk_pm_patterns_destroy(list);
}

// One miss and one hit of each kind, so that whatever a first call makes lazily exists
// before an input's counters are taken.
void start() {
    static const bool started = [] {
        fuzz_start();
        for (uint8_t options = 0; options < 4; ++options) {
            Bytes buffer;
            one_call(options, nullptr, 0, &buffer);
            one_call(options, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        }
        return true;
    }();
    (void)started;
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    start();
    for (uint8_t options = 0; options < 4; ++options) {
        Bytes buffer;
        one_call(options, nullptr, 0, &buffer);
        out.add("options" + std::to_string(options), FuzzSeed().u8(options).bytes(buffer));
    }
}

ZELK_FUZZ_TARGET(data, size) {
    start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t options = in.u8();
    const std::string rest = in.rest();
    Bytes cache(rest.begin(), rest.end()); // patched in place on a hit
    one_call(options, cache.empty() ? nullptr : cache.data(), static_cast<uint32_t>(cache.size()),
             nullptr);
    return 0;
}
