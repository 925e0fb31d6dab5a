// A small pattern list decoded from the input (strings, expressions of both dialects,
// domains) compiled into a thin NFA matcher, then executed over the rest of the input.
// Input: u32 compile flags, u8 pattern count (at most 8), per pattern u8 kind (string,
// expression, expression with an LSS, domain), u32 flags, a piece of text (an LSS piece
// for the third kind), u32 mask of the patterns switched off, then one execution.
#include "fuzz/fuzz_engines.h"

namespace {

struct Pattern {
    uint8_t kind;
    uint32_t flags;
    std::string text, lss;
};

void add(zelk_pm_patterns *l, const Pattern &p, uint32_t id) {
    const uint32_t n = static_cast<uint32_t>(p.text.size());
    switch (p.kind % 4) {
    case 0:
        zelk_pm_patterns_add_simple_pattern(l, p.text.data(), n, id, p.flags);
        break;
    case 1:
        zelk_pm_patterns_add_pattern(l, p.text.data(), n, id, p.flags);
        break;
    case 2:
        zelk_pm_patterns_add_pattern_with_LSS(l, p.lss.data(), static_cast<uint32_t>(p.lss.size()),
                                              p.text.data(), n, id, p.flags);
        break;
    default:
        zelk_pm_patterns_add_domain_pattern(l, p.text.data(), n, id, p.flags);
        break;
    }
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    const std::vector<std::vector<Pattern>> lists = {
        {{0, 0, "abc", ""}, {0, 0, "{caseless}:QQQQ", ""}},
        {{1, ZELK_PM_PATT_USE_REM, "h[aeiou]t [0-9]+", ""}, {1, 0, "x(y|z)+w", ""}},
        {{3, 0, "{literal}:example.com", ""}, {0, ZELK_PM_PATT_CASELESS, "ABC", ""}},
        {{2, ZELK_PM_PATT_USE_REM, "a.*qqqq", "qqqq"},
         {1, ZELK_PM_PATT_UTF8, "\xc3\xa9t\xc3\xa9", ""}},
        {{1, ZELK_PM_PATT_BOUND, "hot", ""},
         {1, ZELK_PM_PATT_USE_REM, "^an", ""},
         {1, 0, "ABC$", ""},
         {0, 0, "{shortlss}:a", ""}}};
    int n = 0;
    for (const auto &list : lists) {
        for (uint32_t comp : {0u, ZELK_PM_COMP_CASELESS_TIER1 | ZELK_PM_COMP_MULTILINE}) {
            FuzzSeed seed;
            seed.u32(comp).u8(static_cast<uint8_t>(list.size()));
            for (const Pattern &p : list) {
                seed.u8(p.kind).u32(p.flags).piece(p.text);
                if (p.kind == 2)
                    seed.piece(p.lss);
            }
            seed.u32(0);
            fuzz_pm_exec_seed(seed, kFuzzFixedText, n % 2 ? "hot 4" : "", ZELK_PM_EXEC_ALL_MATCHES);
            out.add("list" + std::to_string(n++), seed);
        }
    }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint32_t comp =
        in.u32() & (kFuzzCompFlags | ZELK_PM_COMP_REDUCE_SIZE | ZELK_PM_COMP_EXPORT_PATTERNS);
    const uint32_t count = in.u8() % 9;
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    if (!l)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        Pattern p;
        p.kind = in.u8();
        p.flags = in.u32() & kFuzzPattFlags;
        p.text = in.piece();
        if (p.kind % 4 == 2)
            p.lss = in.piece();
        add(l, p, i + 1);
    }
    const uint32_t off = in.u32();
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_h *pm = zelk_pm_compile(l, fuzz_pm_match, comp, &err, "fuzz");
    zelk_pm_patterns_destroy(l);
    if (!pm)
        return 0;
    zelk_pm_validate(pm);
    zelk_pm_mask *mask = zelk_pm_mask_create(pm);
    zelk_pm_mask_set_all(mask);
    for (uint32_t i = 0; i < count; ++i)
        if (off & (1u << i))
            zelk_pm_mask_unset(mask, i + 1);
    zelk_pm_mask *masks[2] = {mask, nullptr};
    fuzz_pm_exec(pm, in, off ? masks : nullptr, nullptr, nullptr);
    zelk_pm_mask_destroy(mask);
    zelk_pm_destroy(pm);
    return 0;
}
