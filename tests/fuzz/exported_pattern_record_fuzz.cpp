// Exported-pattern records read from an image, one after another, into a destination of a
// given room. Input: u16 room, u8 chunk size (0: flat), the records to the end.
#include "fuzz/fuzz_engines.h"

#include "zelk_vbuf.h"

// Feeds packed records to a reader that advances shared positions. The seeds hold three records
// back to back, 15, 12 and 31 bytes long, with three rooms, flat and in chunks of 5. The target
// then reads record after record until no bytes are left, the reader fails or the write position
// passes the room.
ZELK_FUZZ_SEEDS(out) {
    FuzzSeed records;
    for (const char *p : {"abc", "", "longer pattern text"}) {
        const std::string s(p);
        records.u32(7).u32(0x10000000).u32(static_cast<uint32_t>(s.size())).bytes(s);
    }
    for (uint16_t room : {64, 20, 1000})
        for (uint8_t chunk : {0, 5})
            out.add("room" + std::to_string(room) + "_" + std::to_string(chunk),
                    FuzzSeed().u16(room).u8(chunk).bytes(records.data));
}

ZELK_FUZZ_TARGET(data, size) {
    fuzz_start();
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint16_t room = in.u16();
    const uint8_t chunk = in.u8();
    const std::string rest = in.rest();
    std::vector<uint8_t> image(rest.begin(), rest.end());
    std::vector<uint8_t> dst(room);
    zelk_vbuf *vbuf = fuzz_scatter(image, chunk);
    zelk_vbuf_iter pos{};
    uint8_t *cursor = image.data();
    uint32_t left = static_cast<uint32_t>(image.size());
    uint8_t *to = dst.data();
    // The bound keeps the unsigned subtraction below from wrapping; a destination filled exactly
    // still gets a call, with 0 bytes free.
    while (left > 0 && to <= dst.data() + dst.size()) {
        const uint32_t free_room = static_cast<uint32_t>(dst.data() + dst.size() - to);
        if (zelk_pm_read_pattern_data_from_buffer(vbuf ? nullptr : &cursor, &left, vbuf,
                                                  vbuf ? &pos : nullptr, &to, free_room) != 0)
            break;
    }
    zelk_vbuf_destroy(vbuf);
    return 0;
}
