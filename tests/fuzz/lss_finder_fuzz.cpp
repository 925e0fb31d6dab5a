// The LSS finder: the literals every match of an expression holds, the first-tier text made
// from them, and the trimming of edge anchors.
// Input: u32 flags (pattern flags, DIGITLESS, MULTILINE, EXTENDED, with anchors), the
// expression to the end.
#include "fuzz/fuzz_engines.h"

#include "foundation/zelk_alloc.h"
#include "platform/plat_list.h"
#include "zelk_queue.h"

ZELK_FUZZ_SEEDS(out) {
    const char *res[] = {"abc",      "a(bcd|bce)f", "^x(yz)+$", ".*hello.*",  "(foo|bar)baz",
                         "ab?cd*ef", "[ab]cdef",    "\\d+abc",  "(a|b)(c|d)", "q{3,5}rst"};
    int n = 0;
    for (const char *re : res)
        for (uint32_t flags : {0u, ZELK_PM_LSS_WITH_ANCHORS, ZELK_PM_COMP_DIGITLESS})
            out.add("re" + std::to_string(n++), FuzzSeed().u32(flags).bytes(re));
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t flags =
        in.u32() & (kFuzzPattFlags | ZELK_PM_COMP_DIGITLESS | ZELK_PM_COMP_MULTILINE |
                    ZELK_PM_COMP_EXTENDED | ZELK_PM_LSS_WITH_ANCHORS);
    const std::string re = in.rest();
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    uint32_t anchors = 0;
    zelk_pm_lss *lss =
        zelk_pm_lss_find(re.data(), static_cast<uint32_t>(re.size()), flags, &err, &anchors);
    if (lss) {
        uint32_t total = 0;
        zelk_queue *cans = zelk_pm_lss_get_candidates_list(lss);
        void *e = nullptr;
        for (lst_pos p = lst_iterate(cans, nullptr, &e); p; p = lst_iterate(cans, p, &e))
            total += zelk_pm_lss_candidate_get_len(static_cast<zelk_pm_lss_candidate *>(e));
        uint32_t length = 0;
        char *text = zelk_pm_lss_create_str(lss, anchors, total, &length);
        if (text)
            PM_KFREE(text, length, "zelk_pm_lss_create_str");
        zelk_pm_lss_destroy(lss);
    }
    // Trimming works in place on a copy of its own.
    std::vector<char> copy(re.begin(), re.end());
    char *p = copy.data();
    uint32_t len = static_cast<uint32_t>(copy.size());
    uint32_t trimmed = 0;
    if (len)
        zelk_pm_lss_trim_patttern(&p, &len, &trimmed, flags);
    return 0;
}
