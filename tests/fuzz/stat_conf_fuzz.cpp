// The statistics configuration file: read, walked, written and read again, then changed by
// the registry's operations. Input: u8 operation, a piece of producer name, a piece of server
// key, u32 timestamp, the file's text to the end.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_management.h"
#include "fuzz/fuzz_target.h"
#include "management/zelk_stat_conf.h"

namespace {

// Reads the file and walks every element; the element count, or -1 when it is refused.
int walk() {
    zelk_stat_conf conf{};
    if (zelk_stat_read_conf(&conf) != 0)
        return -1;
    char producer[32], server[32];
    int timestamp = 0, more = conf.set != nullptr;
    int n = 0;
    while (more && zelk_stat_conf_read_next_producer(&conf, producer, sizeof producer, server,
                                                     sizeof server, &timestamp, &more) == 0)
        ++n;
    zelk_stat_destroy_conf(&conf);
    return n;
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    const char *files[] = {"QMV_CONF 1\n", "QMV_CONF 1\nprod\tserver,0x1234\t17\n",
                           "QMV_CONF 1\na\ts1\t1\nb\ts2\t0\na%09b\ts%25\t-5\n",
                           "QMV_CONF 2\nx\ty\t1\n", ""};
    int n = 0;
    for (const char *f : files)
        for (uint8_t op : {0, 1, 2, 3})
            out.add("conf" + std::to_string(n++),
                    FuzzSeed().u8(op).piece("a").piece("s1").u32(42).bytes(f));
}

ZELK_FUZZ_TARGET(data, size) {
    const std::string &root = fuzz_product_root();
    static const bool path_set =
        zelk_stat_conf_init() == 0 && zelk_stat_conf_set_path((root + "/QMV_conf.C").c_str()) == 0;
    (void)path_set;
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t op = in.u8() % 4;
    const std::string producer = in.piece(), server = in.piece();
    const int timestamp = static_cast<int>(in.u32());
    fuzz_write_file(zelk_stat_conf_path(), in.rest());
    const int before = walk();
    if (before >= 0) {
        // What a file that reads gives is what the file written from it gives.
        zelk_stat_conf conf{};
        zelk_stat_read_conf(&conf);
        if (zelk_stat_write_conf(&conf) == 0 && walk() != before) {
            std::fprintf(stderr, "fuzz: a configuration written back reads otherwise\n");
            std::abort();
        }
        zelk_stat_destroy_conf(&conf);
    }
    switch (op) {
    case 0:
        zelk_stat_add_producer_to_conf(producer.c_str(), server.c_str(), timestamp);
        break;
    case 1:
        zelk_stat_set_timestamp_in_conf(producer.empty() ? nullptr : producer.c_str(),
                                        server.empty() ? nullptr : server.c_str(), timestamp);
        break;
    case 2:
        zelk_stat_remove_server_from_conf(server.c_str(), server.size());
        break;
    default:
        break;
    }
    walk();
    return 0;
}
