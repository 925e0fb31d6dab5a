// The statistics client's checks of kernel answers: an op-3 map answer against the stat
// counts the op-2 answer gave, and an op-4 data answer walked entry by entry (inline data or
// shared-memory headers). Every entry the walk hands out is read whole.
// Input: u8 mode (bit 0: a data answer, bit 1: shared memory), u8 count (at most 16); for a
// map answer count u16 stat counts; the answer to the end.
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "management/zelk_stat_client.h"
#include "zelk_stat.h"

namespace {

template <typename T>
void put(std::vector<uint8_t> &out, const T &v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// One category's map entry as the kernel lays it out: the entry, the category, its stats.
void map_entry(std::vector<uint8_t> &out, const char *producer, const char *category,
               const std::vector<uint32_t> &kinds) {
    zelk_stat_map_entry e{};
    std::strncpy(e.producer, producer, sizeof e.producer - 1);
    e.stat_count = static_cast<uint32_t>(kinds.size());
    put(out, e);
    zelk_stat_category_desc d{};
    std::strncpy(d.name, category, sizeof d.name - 1);
    std::strncpy(d.producer, producer, sizeof d.producer - 1);
    d.data_size = 16;
    d.stat_count = e.stat_count;
    put(out, d);
    uint32_t offset = 0;
    for (uint32_t kind : kinds) {
        zelk_stat_desc s{};
        std::strncpy(s.name, kind == ZELK_STAT_KIND_COLUMN ? "col" : "stat", sizeof s.name - 1);
        s.kind = kind;
        s.type = kind == ZELK_STAT_KIND_TABLE ? 0 : ZELK_STAT_TYPE_UINT;
        s.size = 4;
        s.offset = offset;
        offset += 4;
        put(out, s);
    }
}

void data_entry(std::vector<uint8_t> &out, const char *category, const std::string &data,
                bool shm) {
    zelk_stat_data_entry e{};
    std::strncpy(e.category, category, sizeof e.category - 1);
    std::strncpy(e.producer, "prod", sizeof e.producer - 1);
    e.data_length = static_cast<uint32_t>(data.size());
    put(out, e);
    if (!shm)
        out.insert(out.end(), data.begin(), data.end());
}

uint32_t g_sum; // keeps the reads of the entries

bool visit(const uint8_t *entry, uint32_t index, void *ctx) {
    zelk_stat_data_entry e;
    std::memcpy(&e, entry, sizeof e);
    g_sum += e.data_length + index + static_cast<uint8_t>(e.category[0]);
    if (!*static_cast<bool *>(ctx)) { // an inline entry's data follows its header
        const uint8_t *data = entry + sizeof e;
        for (uint32_t i = 0; i < e.data_length; ++i)
            g_sum += data[i];
    }
    return (index & 7) != 7; // now and then the visitor stops the walk
}

} // namespace

ZELK_FUZZ_SEEDS(out) {
    std::vector<uint8_t> map;
    map_entry(map, "prod", "alpha", {ZELK_STAT_KIND_STAT, ZELK_STAT_KIND_STAT});
    map_entry(map, "prod", "beta",
              {ZELK_STAT_KIND_TABLE, ZELK_STAT_KIND_COLUMN, ZELK_STAT_KIND_COLUMN});
    out.add("map", FuzzSeed().u8(0).u8(2).u16(2).u16(3).bytes(map));
    for (bool shm : {false, true}) {
        std::vector<uint8_t> data;
        data_entry(data, "alpha", std::string(8, '\1'), shm);
        data_entry(data, "beta", std::string(12, '\2'), shm);
        out.add(shm ? "data_shm" : "data",
                FuzzSeed().u8(static_cast<uint8_t>(1 | (shm ? 2 : 0))).u8(2).bytes(data));
    }
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const uint32_t count = in.u8() % 17;
    std::vector<zelk_stat_map_entry> sizes(count);
    if (!(mode & 1))
        for (zelk_stat_map_entry &e : sizes)
            e.stat_count = in.u16();
    const std::string rest = in.rest();
    // An exact copy: a read past the answer's end is a finding.
    std::vector<uint8_t> answer(rest.begin(), rest.end());
    const uint8_t *at = answer.empty() ? nullptr : answer.data();
    if (mode & 1) {
        bool shm = mode & 2;
        zelk_stat_walk_data_entries(at, static_cast<uint32_t>(answer.size()), count, shm, visit,
                                    &shm);
    } else {
        zelk_stat_check_kernel_map(at, answer.size(), sizes.data(), count);
    }
    return 0;
}
