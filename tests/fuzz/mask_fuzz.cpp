// Masks from outside: a mask's bit words read for the fixed matcher, and a mask-info table
// (a user id per internal id) read and made into a mask; each mask then guards an execution.
// Input: u8 kind (0 bit words, 1 mask info), u16 form length, the form, then one execution.
#include "fuzz/fuzz_engines.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "pm/zelk_pm_handle.h"

ZELK_FUZZ_SEEDS(out) {
    zelk_pm_h *pm = fuzz_fixed_matcher();
    zelk_pm_mask *mask = zelk_pm_mask_create(pm);
    zelk_pm_mask_set_all(mask);
    zelk_pm_mask_unset(mask, 3);
    void *bits = nullptr;
    int bits_len = 0;
    if (zelk_pm_mask_serialize(mask, &bits, &bits_len) == 0) {
        std::vector<uint8_t> form(static_cast<uint8_t *>(bits),
                                  static_cast<uint8_t *>(bits) + bits_len);
        PM_KFREE(bits, static_cast<uint32_t>(bits_len), "zelk_pm_mask_serialize");
        FuzzSeed seed;
        seed.u8(0).u16(static_cast<uint16_t>(form.size())).bytes(form);
        fuzz_pm_exec_seed(seed, kFuzzFixedText, "", ZELK_PM_EXEC_ALL_MATCHES);
        out.add("bits", seed);
    }
    zelk_pm_mask_destroy(mask);
    std::vector<uint32_t> ids(pm->count);
    if (zelk_pm_mask_info_serialize(pm, ids.data(), static_cast<uint32_t>(4 * ids.size())) == 0) {
        FuzzSeed seed;
        seed.u8(1).u16(static_cast<uint16_t>(4 * ids.size()));
        for (uint32_t id : ids)
            seed.u32(id);
        fuzz_pm_exec_seed(seed, kFuzzFixedText, "", ZELK_PM_EXEC_ALL_MATCHES);
        out.add("info", seed);
    }
}

ZELK_FUZZ_TARGET(data, size) {
    zelk_pm_h *pm = fuzz_fixed_matcher();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t kind = in.u8() % 2;
    const std::string bytes = in.bytes(in.u16());
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    zelk_pm_mask *mask = nullptr;
    if (kind == 0) {
        const std::vector<uint8_t> form(bytes.begin(), bytes.end());
        mask = zelk_pm_mask_deserialize(form.data(), len, pm);
    } else {
        // The table is u32 words in caller memory: an exact copy, aligned.
        std::vector<uint32_t> words((len + 3) / 4);
        if (len)
            std::memcpy(words.data(), bytes.data(), len);
        zelk_pm_mask_info *info = nullptr;
        if (zelk_pm_mask_info_deserialize(words.data(), len, &info) == 0 && info) {
            mask = zelk_pm_create_mask_with_info(info);
            if (mask)
                for (uint32_t id = 0; id < 8; ++id)
                    zelk_pm_mask_set_with_info(mask, id, info);
            zelk_pm_mask_info_destroy(info);
        }
    }
    if (!mask)
        return 0;
    zelk_pm_mask *masks[2] = {mask, nullptr};
    fuzz_pm_exec(pm, in, masks, nullptr, nullptr);
    zelk_pm_mask_destroy(mask);
    return 0;
}
