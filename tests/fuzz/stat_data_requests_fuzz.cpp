// Data requests of statistics clients served by this process's server, inline and through
// shared memory, against a registered producer (and, through its map, the map requests).
// Input: u8 mode (bit 0: shared memory), u8 request count (at most 4), per request u8
// producer choice (0: the registered one), a piece of producer name, u8 category choice
// (0 to 2: a category's name, else the piece that follows), a piece of category name, u32
// data length (the room that follows an inline header: at most 256 bytes are laid out),
// u32 index, u8 timestamp choice (0: the registration's), u32 timestamp.
#include <cstring>
#include <unistd.h>

#include "fuzz/fuzz_management.h"
#include "fuzz/fuzz_target.h"
#include "management/zelk_stat_conf.h"
#include "zelk_stat.h"

namespace {

uint32_t g_small = 7;
const char g_five[] = "12345";
uint64_t count_up() {
    static uint64_t n = 0;
    return ++n;
}
uint32_t times_three(uint32_t row) {
    return row * 3;
}
const char *const kCategories[] = {"alpha", "gamma", "beta"};
const uint32_t kSizes[] = {16, 5, 24};

struct Registered {
    std::string name;
    uint32_t timestamp = 0;
};

// Registered once: alpha {uint, uint64 callback} 16 bytes; gamma {string(5)} 5; beta
// {table(2) {uint column}, string(5)} 24.
const Registered &registered() {
    static const Registered r = [] {
        const std::string &root = fuzz_product_root();
        zelk_stat_conf_init();
        zelk_stat_conf_set_path((root + "/QMV_conf.requests").c_str());
        Registered out;
        out.name = "fuzzprod" + std::to_string(getpid());
        zelk_stat_producer *p = zelk_stat_create_producer(out.name.c_str());
        zelk_stat_add_uint_stat(p, "alpha", "small", &g_small, 0);
        zelk_stat_add_uint64_stat_callback(p, "alpha", "count", count_up, 0, 16);
        zelk_stat_add_string_stat(p, "gamma", "five", 5, g_five);
        zelk_stat_add_table(p, "beta", "rows", 2);
        zelk_stat_add_uint_column_callback(p, "beta", "rows", "x3", times_three, 0, 16);
        zelk_stat_add_string_stat(p, "beta", "tail", 5, g_five);
        static int owner;
        if (zelk_stat_server_register_producer(&owner, p) != 0) {
            std::fprintf(stderr, "fuzz: the producer does not register\n");
            std::abort();
        }
        zelk_stat_destroy_producer(p);
        zelk_stat_map_entry entry{};
        std::snprintf(entry.producer, sizeof entry.producer, "%s", out.name.c_str());
        std::vector<uint8_t> room(sizeof(zelk_stat_category_desc) + 4 * sizeof(zelk_stat_desc));
        entry.stat_count = 4;
        entry.mapping = room.data();
        uint32_t count = 1;
        zelk_stat_map_entry all[3] = {entry, entry, entry};
        std::vector<uint8_t> rooms[3] = {room, room, room};
        for (int i = 0; i < 3; ++i)
            all[i].mapping = rooms[i].data();
        count = 3;
        if (zelk_stat_server_get_categories_map(all, &count, ZELK_STAT_MAP_VERSION) == 0) {
            zelk_stat_category_desc d;
            std::memcpy(&d, rooms[0].data(), sizeof d);
            out.timestamp = d.timestamp;
        }
        return out;
    }();
    return r;
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    for (uint8_t mode : {0, 1}) {
        FuzzSeed seed;
        seed.u8(mode).u8(3);
        for (uint8_t c = 0; c < 3; ++c)
            seed.u8(0).piece("").u8(c).piece("").u32(kSizes[c]).u32(c).u8(0).u32(0);
        out.add(mode ? "shm" : "inline", seed);
    }
    FuzzSeed stale;
    stale.u8(0).u8(2).u8(0).piece("").u8(1).piece("").u32(5).u32(2).u8(0).u32(0);
    stale.u8(1).piece("nobody").u8(0).piece("").u32(16).u32(0).u8(1).u32(3);
    out.add("refused", stale);
}

ZELK_FUZZ_TARGET(data, size) {
    const Registered &reg = registered();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const bool shm = in.flag();
    const uint32_t count = in.u8() % 5;
    std::vector<uint8_t> bytes;
    for (uint32_t k = 0; k < count; ++k) {
        zelk_stat_data_entry h{};
        const uint8_t pc = in.u8();
        const std::string producer = in.piece();
        const uint8_t cc = in.u8();
        const std::string category = in.piece();
        std::memcpy(
            h.producer, pc == 0 ? reg.name.data() : producer.data(),
            std::min<size_t>(sizeof h.producer, pc == 0 ? reg.name.size() : producer.size()));
        const std::string cat = cc < 3 ? kCategories[cc] : category;
        std::memcpy(h.category, cat.data(), std::min(sizeof h.category, cat.size()));
        h.data_length = in.u32();
        h.index = in.u32();
        const uint8_t tc = in.u8();
        h.timestamp = in.u32();
        if (tc == 0)
            h.timestamp = reg.timestamp;
        h.status = 99;
        // The caller lays the entries out at its own lengths; this one gives a header room
        // for at most 256 bytes of data, and names no more than that.
        if (!shm && h.data_length > 256)
            h.data_length %= 257;
        const size_t at = bytes.size();
        bytes.resize(at + sizeof h + (shm ? 0 : h.data_length), 0xCD);
        std::memcpy(bytes.data() + at, &h, sizeof h);
    }
    zelk_stat_server_get_categories_data(bytes.empty() ? nullptr : bytes.data(), count, shm,
                                         "fuzz");
    return 0;
}
