// Pre-scan results from outside fed to an execution of the fixed matcher: the scanned
// range, the PM id and the hits are the pre-scanner's word. Input: u16 range start and end
// (offsets into buffer 0, which may lie past it), u8 PM id choice (0: the matcher's), u32
// another id, u8 hit count, ten i32 list offsets and u16 positions, u32 execution flags,
// buffer 0 to the end.
#include "fuzz/fuzz_engines.h"

#include "pm/zelk_pm_handle.h"
#include "pm/zelk_thin_nfa.h"

ZELK_FUZZ_SEEDS(out) {
    zelk_pm_h *pm = fuzz_fixed_matcher();
    const auto *nfa = static_cast<const zelk_thin_nfa *>(pm->parts[0].handle);
    std::vector<int32_t> starts;
    for (uint32_t off = 0; off < 4096 && starts.size() < ZELK_PM_PRESCAN_MAX_MATCHES; ++off)
        if (zelk_thin_nfa_is_list_start(nfa, off))
            starts.push_back(static_cast<int32_t>(off));
    const std::string text = kFuzzFixedText;
    for (uint8_t count :
         {uint8_t(0), uint8_t(starts.size() < 3 ? starts.size() : 3), uint8_t(starts.size())}) {
        FuzzSeed seed;
        seed.u16(0).u16(static_cast<uint16_t>(text.size())).u8(0).u32(0).u8(count);
        for (int i = 0; i < ZELK_PM_PRESCAN_MAX_MATCHES; ++i) {
            seed.u32(static_cast<uint32_t>(i < int(starts.size()) ? starts[i] : 0));
            seed.u16(static_cast<uint16_t>(5 * i + 4));
        }
        seed.u32(ZELK_PM_EXEC_ALL_MATCHES).bytes(text);
        out.add("hits" + std::to_string(count), seed);
    }
}

ZELK_FUZZ_TARGET(data, size) {
    zelk_pm_h *pm = fuzz_fixed_matcher();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint16_t from = in.u16(), to = in.u16();
    const uint8_t own_id = in.u8();
    const uint32_t other_id = in.u32();
    zelk_pm_prescan_result pr{};
    pr.pm_id = own_id == 0 ? pm->pm_id : other_id;
    pr.count = in.u8();
    for (int i = 0; i < ZELK_PM_PRESCAN_MAX_MATCHES; ++i) {
        pr.list_offsets[i] = static_cast<int32_t>(in.u32());
        pr.positions[i] = in.u16();
    }
    const uint32_t flags = in.u32() & kFuzzExecFlags;
    const std::string rest = in.rest();
    std::vector<uint8_t> buf(rest.begin(), rest.end());
    // Offsets beyond the buffer stand for a range that ends past it (or starts there): the
    // pointers are made from the buffer's start, never dereferenced by this target.
    const uintptr_t base = reinterpret_cast<uintptr_t>(buf.data());
    pr.start = reinterpret_cast<const uint8_t *>(base + from);
    pr.end = reinterpret_cast<const uint8_t *>(base + to);
    const uint8_t *bufs[1] = {buf.data()};
    uint32_t lens[1] = {static_cast<uint32_t>(buf.size())};
    zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, nullptr, flags, 200,
                                    nullptr, 0, &pr, nullptr);
    return 0;
}
