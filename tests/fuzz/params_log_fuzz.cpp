// The replay of the kernel-parameter set log, through the simulated kernel: a virtual
// system in user mode reads its context's log, or else the global one.
// Input: u8 which log (bit 0: the global one), the log's text to the end.
#include "fuzz/fuzz_management.h"
#include "fuzz/fuzz_target.h"
#include "platform/plat_config.h"
#include "zelk_params.h"

ZELK_FUZZ_SEEDS(out) {
    const char *logs[] = {
        "int,A,1\n", "int,A,1\nint,B,2,mod\nip,C,10.0.0.1,mod,-p,6\nstring,s,hello\n",
        "size,A,4096\nint,E,5", "int,A,1,-a\nsz,B,12,mod,-p,4\n\nbad line\nint,,\n",
        "str,s,x y\nint,A,-1\nint,B,99999999999\n"};
    int n = 0;
    for (const char *log : logs)
        for (uint8_t global : {0, 1})
            out.add("log" + std::to_string(n++), FuzzSeed().u8(global).bytes(log));
}

ZELK_FUZZ_TARGET(data, size) {
    const std::string &root = fuzz_product_root();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const bool global = in.flag();
    const std::string log = in.rest();
    fuzz_host_reset();
    TestHost &host = fuzz_host();
    KernelSim &sim = fuzz_kernel();
    plat_set_user_mode(1);
    host.vs_usermode = 1;
    host.current_ctx = 2;
    for (const char *name : {"A", "B", "C", "s", "E"})
        sim.set_param(name, sim_int(0), SimPlace::ctx(2));
    sim.set_param("B", sim_int(0), SimPlace::ctx(2), "mod");
    sim.set_param("C", sim_int(0), SimPlace::ctx(2), "mod", 2);
    const std::string ctx_log = root + "/tmp/2/zt_ctl_set.log";
    const std::string global_log = root + "/tmp/0/zt_ctl_set.global.log";
    std::remove(ctx_log.c_str());
    std::remove(global_log.c_str());
    fuzz_write_file(global ? global_log : ctx_log, log);
    zelk_params_user_set_from_log(0);
    plat_set_user_mode(0);
    host.vs_usermode = 0;
    host.current_ctx = 0;
    return 0;
}
