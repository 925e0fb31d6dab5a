// A simulated kernel side, installed as TestHost::ioctl: debug modules and kernel parameters
// in tables the test fills, every request recorded decoded (with the option records and the
// strings a debug control block points to), and failures on demand.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_host.h"
#include "zelk_ioctl.h"

// Where a request landed: a context (slot 9 with a negative target), an instance (slot 9
// with target >= 0) or the kernel driver (slots 10 and 12, and slots 0, 3 and 11).
struct SimPlace {
    enum Kind { Context, Instance, Kernel } kind = Context;
    int id = 0;
    auto operator<=>(const SimPlace &) const = default;
    static SimPlace ctx(int id) { return {Context, id}; }
    static SimPlace instance(int id) { return {Instance, id}; }
    static SimPlace kernel() { return {Kernel, 0}; }
};

struct SimModule {
    std::string name;
    std::vector<std::string> available, enabled;
    int32_t type_thr = 2, freq_thr = 5;
};

struct SimParam {
    uint32_t type = ZELK_PARAMS_INT; // the answer's type: int or size; or string
    int32_t value = 0;
    uint64_t size = 0;
    std::string text;
    bool operator==(const SimParam &) const = default;
};

// One buffer record of a debug read, as it arrived.
struct SimBuffer {
    uint32_t zero = 0, accel_mode = 0, capacity = 0;
    int32_t device = -1;
};

// A kernel keyed hash table: the summary as the kernel answers it (name aside) and its
// entries, handed out in order.
struct SimHtab {
    zelk_htab_ioctl_block summary{};
    std::vector<zelk_htab_kernel_entry> entries;
};

struct zelk_stat_producer;
struct zelk_stat_producer_db;

struct SimRequest {
    int slot = -1, target = 0, context = 0, instance = 0;
    SimPlace place;
    uint32_t cmd = 0;
    int result = 0, err = 0; // the answer
    // ZELK_IOCTL_DEBUG, as it arrived
    kdebug_p debug{};
    std::vector<std::string> options; // the records of a change request
    bool has_halt = false, has_fishing = false;
    std::string halt, fishing;
    // ZELK_IOCTL_PARAMS, as it arrived
    zelk_params_block params{};
    // ZELK_IOCTL_DEBUG_READ: the buffer records
    std::vector<SimBuffer> buffers;
    // ZELK_IOCTL_HANDLE_DATA and ZELK_IOCTL_HTAB, as they arrived
    zelk_handle_data handle{};
    zelk_htab_ioctl_block htab{};
    uint32_t data_len = 0;
    // ZELK_IOCTL_STAT: the command, and where it went (-1: the driver, slots 10 and 12)
    zelk_stat_ioctl_cmd stat{};
    int stat_instance = 0;
};

class KernelSim {
  public:
    explicit KernelSim(TestHost &host); // answers the host's ioctl slots from here on
    ~KernelSim();                       // frees the statistics producers
    KernelSim(const KernelSim &) = delete;
    KernelSim &operator=(const KernelSim &) = delete;

    // ---- debug ----
    std::vector<SimModule> modules;                       // the host's, by module index
    std::map<int, std::vector<SimModule>> device_modules; // an acceleration device's
    uint32_t buffer_bytes = 0;                            // the kernel debug buffer
    SimModule *module(const std::string &name, int device = -1);

    // ---- parameters, keyed by name, module, family and place ----
    using ParamKey = std::tuple<std::string, std::string, uint32_t, SimPlace>;
    std::map<ParamKey, SimParam> params;
    void set_param(const std::string &name, const SimParam &value, SimPlace place = {},
                   const std::string &module = "", uint32_t family = 3);
    // The value at that key, or nullptr.
    const SimParam *param(const std::string &name, SimPlace place = {},
                          const std::string &module = "", uint32_t family = 3) const;

    // ---- debug buffers: what the next reads of a place hand out, one entry per read with
    // each buffer's bytes in order (buffers past the list, and reads past the queue, come
    // back empty; bytes past a buffer's capacity are cut). An acceleration device's buffers
    // are kernel reads keyed by its index; the host's by -1.
    using ReadKey = std::pair<SimPlace, int>;
    std::map<ReadKey, std::deque<std::vector<std::string>>> debug_reads;
    void queue_read(SimPlace place, std::vector<std::string> buffers, int device = -1);

    // ---- handle tables of each instance (slot 3's instance): index i answers the i-th
    // (name and counters), "more" while one follows; past the end ENOENT ----
    std::map<int, std::vector<zelk_handle_data>> handle_tables;

    // ---- kernel keyed hash tables by name; an unknown name fails with ENOENT ----
    std::map<std::string, SimHtab> htabs;

    // ---- statistics servers: the producers of each kernel instance (slots 3 and 11 by their
    // instance; -1 the driver, slots 10 and 12), flattened and laid out by the registry's own
    // code. Operations 0 to 4 are answered from them as a kernel server would. ----
    std::map<int, std::vector<zelk_stat_producer_db *>> stat_producers;
    // Registers producer on instance (the producer stays the caller's): false when it does not
    // flatten. A producer of the same name is replaced (registered again).
    bool add_stat_producer(int instance, const zelk_stat_producer *producer);
    void remove_stat_producer(int instance, const std::string &name);

    // The next count requests of cmd (on slot, or on any slot when -1) fail with err.
    void fail_next(uint32_t cmd, int count, int err, int slot = -1);
    // Fails every request for which it gives an errno (0: answer it).
    std::function<int(const SimRequest &)> fail_if;
    // Runs after an answer is written, to spoil it.
    std::function<void(const SimRequest &, zelk_ioctl_request *)> tamper;

    std::vector<SimRequest> requests;
    // The requests of one command.
    std::vector<SimRequest> of(uint32_t cmd) const;

  private:
    struct Failure {
        uint32_t cmd;
        int count, err, slot;
    };
    std::vector<Failure> failures_;
    int answer(const HostCall &call, zelk_ioctl_request *req);
    int debug(SimRequest &r, kdebug_p *b);
    int parameter(SimRequest &r, zelk_params_block *b);
    int debug_read(const SimRequest &r, zelk_ioctl_request *req);
    int handle_data(const SimRequest &r, zelk_handle_data *d);
    int htab(const SimRequest &r, zelk_ioctl_request *req);
    int stat(const SimRequest &r, zelk_stat_ioctl_cmd *cmd);
};

// Shorthand for parameter values.
SimParam sim_int(int32_t value);
SimParam sim_size(uint64_t size);
SimParam sim_string(const std::string &text);
