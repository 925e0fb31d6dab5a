// Kernel-message buffers as one read of a device brings them: the buffer walk and the default
// handler, which finds each trap's registration by its id and calls it with the trap's data or
// its unpacked arguments. Registered for the run: raw traps of any size and of 8 bytes, and
// formatted traps of 0, 1, 3 and 23 arguments, each with and without the context. Handlers
// read everything they are handed.
// Input: u8 options (bit 0: the default handler receives no context), the buffer to the end.
#include <cstring>
#include <utility>

#include "fuzz/fuzz_target.h"
#include "management/zelk_kmsg_internal.h"
#include "support/fake_device.h"

namespace {

uint32_t g_sum; // keeps the handlers' reads

void read_bytes(const void *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        g_sum += static_cast<const uint8_t *>(p)[i];
}

void raw(const void *data, uint32_t length, uint32_t id, void *) {
    read_bytes(data, length);
    g_sum += id;
}
void raw_ctx(const void *data, uint32_t length, uint32_t id, void *opaque, void *) {
    raw(data, length, id, opaque);
}

template <size_t>
using word = uint32_t;
template <size_t... I>
void formatted(word<I>... args, const void *area, uint32_t area_length) {
    g_sum += (0u + ... + args);
    if (area)
        read_bytes(area, area_length);
}
template <size_t... I>
void formatted_ctx(word<I>... args, const void *area, uint32_t area_length, void *) {
    formatted<I...>(args..., area, area_length);
}
// The handler of n arguments, through its exact type.
template <bool Ctx, size_t... I>
ztkmsg_trap_fn formatted_fn(std::index_sequence<I...>) {
    if constexpr (Ctx)
        return reinterpret_cast<ztkmsg_trap_fn>(&formatted_ctx<I...>);
    else
        return reinterpret_cast<ztkmsg_trap_fn>(&formatted<I...>);
}

// Trap ids: raw 100 (any size), 101 (8 bytes); formatted 200 + n for n arguments; the same
// plus 1000 with the context.
void register_traps() {
    static const bool done = [] {
        fuzz_start();
        for (bool ctx : {false, true}) {
            const uint32_t base = ctx ? 1000 : 0;
            const ztkmsg_trap_fn raw_fn = ctx ? reinterpret_cast<ztkmsg_trap_fn>(&raw_ctx)
                                              : reinterpret_cast<ztkmsg_trap_fn>(&raw);
            const ztkmsg_trap entries[] = {
                {base + 100, ZTKMSG_RAW_TRAP, raw_fn, -1, &g_sum},
                {base + 101, ZTKMSG_RAW_TRAP, raw_fn, 8, nullptr},
                {base + 200, ZTKMSG_FORMATTED_TRAP,
                 ctx ? formatted_fn<true>(std::make_index_sequence<0>())
                     : formatted_fn<false>(std::make_index_sequence<0>()),
                 0, nullptr},
                {base + 201, ZTKMSG_FORMATTED_TRAP,
                 ctx ? formatted_fn<true>(std::make_index_sequence<1>())
                     : formatted_fn<false>(std::make_index_sequence<1>()),
                 1, nullptr},
                {base + 203, ZTKMSG_FORMATTED_TRAP,
                 ctx ? formatted_fn<true>(std::make_index_sequence<3>())
                     : formatted_fn<false>(std::make_index_sequence<3>()),
                 3, nullptr},
                {base + 223, ZTKMSG_FORMATTED_TRAP,
                 ctx ? formatted_fn<true>(std::make_index_sequence<23>())
                     : formatted_fn<false>(std::make_index_sequence<23>()),
                 23, nullptr},
                {},
            };
            if ((ctx ? ztkmsg_register_with_context(entries) : ztkmsg_register(entries)) != 0)
                std::abort();
        }
        return true;
    }();
    (void)done;
}

// A formatted trap's payload: id, count, the arguments, then the area's length and bytes.
std::string formatted_payload(uint32_t id, std::vector<uint32_t> args, const std::string &area) {
    std::vector<uint32_t> words = {id, static_cast<uint32_t>(args.size())};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(static_cast<uint32_t>(area.size()));
    return kmsg_words(words) + area;
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    register_traps();
    const std::string buffer =
        kmsg_record(ZTKMSG_RAW_TRAP, kmsg_words({100, 1, 2, 3})) +
        kmsg_record(ZTKMSG_RAW_TRAP, kmsg_words({1101, 7, 8})) +
        kmsg_record(ZTKMSG_FORMATTED_TRAP, formatted_payload(203, {1, 2, 3}, "")) +
        kmsg_record(ZTKMSG_FORMATTED_TRAP, formatted_payload(1201, {9}, "area")) +
        kmsg_record(ZTKMSG_FORMATTED_TRAP,
                    formatted_payload(223, std::vector<uint32_t>(23, 5), "")) +
        kmsg_record(ZTKMSG_RAW_TRAP, kmsg_words({999}));
    out.add("traps", FuzzSeed().u8(0).bytes(buffer));
    out.add("traps_no_context", FuzzSeed().u8(1).bytes(buffer));
}

ZELK_FUZZ_TARGET(data, size) {
    register_traps();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t options = in.u8();
    const std::string rest = in.rest();
    // 4-byte aligned, at most 3 bytes longer than the buffer.
    std::vector<uint32_t> words((rest.size() + 3) / 4);
    if (!rest.empty())
        std::memcpy(words.data(), rest.data(), rest.size());
    ztkmsg_dispatcher d{};
    d.handler.with_context = zt_handle_kmsg;
    int context = 0;
    d.context = options & 1 ? nullptr : &context;
    d.flags = ZTKMSG_DISPATCH_CONTEXT;
    kmsg_handle_local(&d, words.data(), static_cast<uint32_t>(rest.size()));
    return 0;
}
