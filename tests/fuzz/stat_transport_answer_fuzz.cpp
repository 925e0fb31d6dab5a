// Answers of the acceleration statistics transport, as its trap subscriber hands them over:
// each goes to the receive slot its index names, or is ignored. Both families' transports are
// open for the run over fake trap devices; slots 0 to 7 are set or cleared per input.
// Input: u8 family (bit 0: IPv6), u8 slots to set (bit i: slot i), u8 shift of the answer
// from a 4-byte boundary (0 to 3), the answer to the end.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "management/zelk_stat_transport.h"
#include "platform/plat_event.h"
#include "support/fake_device.h"

namespace {

uint32_t g_sum; // keeps what the slot's callback reads

// The callback is not told the data's length: it reads the words it is handed.
void on_answer(void *, uint32_t w0, uint32_t w4, uint32_t w8, uint32_t zero, const void *,
               uint32_t *word20, uint32_t, uint32_t, uint32_t) {
    g_sum += w0 + w4 + w8 + zero + *word20;
    *word20 = g_sum;
}

vqview_transport *transport(int ipv6) {
    static vqview_transport *open[2] = {};
    static const bool started = [] {
        fuzz_start();
        static FakeDevice zt0{"/dev/zt0"}, zt6{"/dev/zt6v0"};
        fuzz_host().tsid_first = 7;
        fuzz_host().tsid_last = 30;
        T_event_env *env = T_event_env_create(); // kept for the run
        int tsid = 0;
        open[0] = vqview_transport_init_ex(env, &tsid, 0);
        open[1] = vqview_transport_init_ex(env, &tsid, 1);
        if (!open[0] || !open[1])
            std::abort();
        return true;
    }();
    (void)started;
    return open[ipv6];
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    transport(0);
    const std::string answer = kmsg_words({11, 12, 13, 3, 0, 77}) + "answer!!";
    for (uint8_t family : {0, 1})
        for (uint8_t shift : {0, 1})
            out.add("slot3_" + std::to_string(family) + "_" + std::to_string(shift),
                    FuzzSeed().u8(family).u8(0x0f).u8(shift).bytes(answer));
    out.add("cleared", FuzzSeed().u8(0).u8(0x07).u8(0).bytes(kmsg_words({1, 2, 3, 3, 0, 5})));
}

ZELK_FUZZ_TARGET(data, size) {
    FuzzInput in(data, size);
    const int ipv6 = in.u8() & 1;
    vqview_transport *t = transport(ipv6);
    FuzzBalance balance;
    const uint8_t slots = in.u8();
    const uint32_t shift = in.u8() % 4;
    for (uint32_t i = 0; i < 8; ++i) {
        if (slots & (1u << i))
            t->set_slot(t, i, &g_sum, on_answer, 0, 0);
        else
            t->clear_slot(t, i);
    }
    const std::string rest = in.rest();
    std::vector<uint32_t> words((rest.size() + shift + 3) / 4 + 1);
    char *at = reinterpret_cast<char *>(words.data()) + shift;
    if (!rest.empty())
        std::memcpy(at, rest.data(), rest.size());
    zelk_stat_transport_receive(at, static_cast<uint32_t>(rest.size()), ipv6);
    return 0;
}
