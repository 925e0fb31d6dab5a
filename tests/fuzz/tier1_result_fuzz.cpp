// First-tier results from outside: the serialised form read back, compared with one the
// matcher makes, and fed to an execution of the fixed matcher.
// Input: u16 form length, the form, then one execution.
#include "fuzz/fuzz_engines.h"

ZELK_FUZZ_SEEDS(out) {
    zelk_pm_h *pm = fuzz_fixed_matcher();
    const std::string text = kFuzzFixedText;
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(text.data());
    uint32_t len = static_cast<uint32_t>(text.size());
    zelk_pm_tier1_result *r = nullptr;
    if (zelk_pm_exec_tier1(pm, &buf, &len, 1, nullptr, nullptr, &r) != 0)
        return;
    std::vector<uint8_t> form(zelk_pm_tier1_result_get_serialized_size(r));
    int n = 0;
    zelk_pm_tier1_result_serialize(r, form.data(), &n);
    zelk_pm_tier1_result_destroy(r);
    FuzzSeed seed;
    // The u16 length lets the target cut the form off the front, so the execution fields that
    // follow start at the right byte.
    seed.u16(static_cast<uint16_t>(form.size())).bytes(form);
    fuzz_pm_exec_seed(seed, text, "", ZELK_PM_EXEC_ALL_MATCHES);
    out.add("hits", seed);
    FuzzSeed empty;
    // Length 12 covers the three zero words, 3 * 4 bytes; changing their number means changing it
    // too.
    empty.u16(12).u32(0).u32(0).u32(0);
    fuzz_pm_exec_seed(empty, text);
    out.add("none", empty);
}

ZELK_FUZZ_TARGET(data, size) {
    // Fetched before the balance is taken, so that what a first call builds is not counted against
    // this input.
    zelk_pm_h *pm = fuzz_fixed_matcher();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const std::string bytes = in.bytes(in.u16());
    const std::vector<uint8_t> form(bytes.begin(), bytes.end());
    int len = static_cast<int>(form.size());
    zelk_pm_tier1_result *r = zelk_pm_tier1_result_deserialize(form.data(), &len);
    if (!r)
        return 0;
    zelk_pm_tier1_result_get_matches_num(r);
    const std::string text = kFuzzFixedText;
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(text.data());
    uint32_t text_len = static_cast<uint32_t>(text.size());
    zelk_pm_tier1_result *own = nullptr;
    if (zelk_pm_exec_tier1(pm, &buf, &text_len, 1, nullptr, nullptr, &own) == 0) {
        // The input's result may well differ from the matcher's own, so the outcome is ignored:
        // only the comparison itself is exercised.
        zelk_pm_tier1_validate_soc_result(own, r);
        zelk_pm_tier1_result_destroy(own);
    }
    // Reads its execution from what is left of the input after the form, and uses r, which must
    // therefore outlive the call.
    fuzz_pm_exec(pm, in, nullptr, nullptr, r);
    zelk_pm_tier1_result_destroy(r);
    return 0;
}
