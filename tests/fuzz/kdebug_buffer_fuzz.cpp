// Kernel debug buffers: every record of a buffer printed, with each time mode and field set.
// Input: u8 time mode, u32 fields, u8 tool, the buffer to the end.
#include "fuzz/fuzz_kdebug.h"
#include "fuzz/fuzz_target.h"
#include "management/zelk_kdebug_internal.h"

ZELK_FUZZ_SEEDS(out) {
    int n = 0;
    for (const std::string &b : fuzz_kdebug_buffers())
        for (uint8_t mode : {0, 1, 2}) {
            const uint32_t fields = ++n % 2 ? 0xFFFFFFFFu : 0;
            out.add("buffer" + std::to_string(n - 1),
                    FuzzSeed().u8(mode).u32(fields).u8(1).bytes(b));
        }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const int mode = in.u8() % 3;
    const uint32_t fields = in.u32();
    const int tool = in.u8() % 3;
    const std::string rest = in.rest();
    const std::vector<uint8_t> buffer(rest.begin(), rest.end());
    zelk_debug_report(buffer.data(), buffer.size(), mode, fields, tool, 0, -1);
    zelk_kdebug_output_release();
    return 0;
}
