// The kernel's answers to the management commands, through the simulated kernel: each
// answer, once written, is overwritten from the input where the kernel may write (a
// parameter, hash-table or handle-table block whole, with the entries after a hash-table
// block; a debug control block's words and the option records it was offered, never the
// library's pointers), or the request fails.
// Input: u8 command, then per request u8 (odd: the request fails) and a piece of answer
// bytes; a debug answer takes a second piece for its option records.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "zelk_debug.h"
#include "zelk_handles.h"
#include "zelk_htab.h"
#include "zelk_params.h"

namespace {

using Words = std::vector<std::string>;

int run(const Words &words, int (*command)(int, char **)) {
    std::vector<std::string> text = words;
    std::vector<char *> argv;
    for (std::string &w : text)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return command(static_cast<int>(words.size()), argv.data());
}

int ctl_debug(int argc, char **argv) {
    return zelk_debug_command(argc, argv, 1);
}

// Copies a piece over [from, to) of an answer.
void patch(uint8_t *answer, size_t from, size_t to, const std::string &bytes) {
    std::memcpy(answer + from, bytes.data(), std::min(bytes.size(), to - from));
}

constexpr uint8_t kCommands = 12;

} // namespace

ZELK_FUZZ_SEEDS(out) {
    for (uint8_t command = 0; command < kCommands; ++command) {
        FuzzSeed seed;
        seed.u8(command);
        for (int i = 0; i < 4; ++i)
            seed.u8(0).piece("").piece("");
        out.add("command" + std::to_string(command), seed);
    }
    FuzzSeed long_names;
    long_names.u8(0).u8(0).piece("").piece("");
    long_names.u8(0).piece(std::string(4, '\0') + std::string(32, 'M')).piece(std::string(80, 'o'));
    out.add("long_names", long_names);
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t command = in.u8() % kCommands;
    fuzz_host_reset();
    KernelSim &sim = fuzz_kernel();
    sim.modules = {{"zt", {"a", "b"}, {"a"}, 2, 5}, {"mod", {"x"}, {}, 1, 3}};
    sim.buffer_bytes = 1 << 20;
    sim.set_param("p", sim_int(5));
    sim.set_param("s", sim_string("text"));
    sim.set_param("z", sim_size(1u << 20));
    sim.set_param("num_of_pzl_devices", sim_int(1));
    sim.fail_if = [&](const SimRequest &) { return in.u8() & 1 ? EIO : 0; };
    sim.tamper = [&](const SimRequest &r, zelk_ioctl_request *req) {
        auto *answer = static_cast<uint8_t *>(req->data);
        const std::string bytes = in.piece();
        if (r.cmd == ZELK_IOCTL_PARAMS || r.cmd == ZELK_IOCTL_HTAB ||
            r.cmd == ZELK_IOCTL_HANDLE_DATA) {
            patch(answer, 0, req->data_len, bytes);
        } else if (r.cmd == ZELK_IOCTL_DEBUG && req->data_len >= sizeof(kdebug_p)) {
            auto *b = reinterpret_cast<kdebug_p *>(answer);
            const uint32_t offered = r.debug.num_options;
            patch(answer, offsetof(kdebug_p, answer), offsetof(kdebug_p, options), bytes);
            const std::string records = in.piece();
            if (b->options)
                patch(reinterpret_cast<uint8_t *>(b->options), 0,
                      offered * sizeof(zelk_kdebug_option), records);
        }
    };
    int value = 0;
    switch (command) {
    case 0:
        run({}, ctl_debug);
        break;
    case 1:
        run({"-m", "zt"}, ctl_debug);
        break;
    case 2:
        run({"-m", "zt", "-t", "2", "a"}, ctl_debug);
        break;
    case 3:
        run({"int", "p"}, zelk_params_user_ctl_get);
        break;
    case 4:
        run({"string", "s", "-a"}, zelk_params_user_ctl_get);
        break;
    case 5:
        run({"size", "z"}, zelk_params_user_ctl_get);
        break;
    case 6:
        zelk_get_num_of_pzl_devices();
        break;
    case 7:
        zelk_params_user_get_param_int("p", &value);
        break;
    case 8:
        zelk_htab_user_print_table("table", 0, 0);
        break;
    case 9:
        zelk_htab_user_print_table("table", 3, 0);
        break;
    case 10:
        zelk_htab_user_print_table("table", 0, 1);
        break;
    default:
        zelk_handles_get_data();
        break;
    }
    sim.fail_if = nullptr;
    sim.tamper = nullptr;
    return 0;
}
