// The pre-scan export: a serialised thin NFA's header, translation map and BNFA, rewritten as
// the "CSRP" blob of an outside pre-scanner. It reads the image itself: the pre-scanner's form
// must not change with the engine's in-memory layout.
#include "pm/zelk_thin_nfa_prescan.h"

#include <cstring>

#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"

namespace {

const char *const kErr = "Z_ERROR";
constexpr uint32_t kThinNfaMagic = 0x53525a4e; // "NZRS"
constexpr uint32_t kPrescanMagic = 0x50525343; // "CSRP"
constexpr uint32_t kXlationFlag = 0x1;
// magic, pattern-id count, flags, match states, min and max offset, depth
constexpr uint32_t kHeaderSize = 28;
constexpr uint32_t kXlationSize = 256;
constexpr uint32_t kBlobFixed = 24; // both marks, id, offsets, flags

uint64_t blob_size(const zelk_thin_nfa_prescan_header &h) {
    return kBlobFixed + uint64_t(h.bnfa_len) + ((h.flags & kXlationFlag) ? kXlationSize : 0);
}

// Takes need bytes of the destination for the named piece.
uint8_t *prescan_get_space(uint8_t **cursor, uint32_t *left, uint32_t need, const char *piece) {
    if (*left < need) {
        ZELK_DPRINT_ERR(kErr, "%s: Buffer too small for %s (%u < %u)\n", "prescan_get_space", piece,
                        *left, need);
        return nullptr;
    }
    uint8_t *at = *cursor;
    *cursor += need;
    *left -= need;
    return at;
}

void put_u32(uint8_t *at, uint32_t v) {
    zk::image_writer w(at, 4);
    w.u32(v);
}

} // namespace

int read_serialized_thinnfa_header(const uint8_t *image, uint32_t len,
                                   zelk_thin_nfa_prescan_header *out) {
    const char *f = __func__;
    if (!out)
        return -1;
    zk::image_reader r(image, image ? len : 0);
    uint32_t magic = 0, flags = 0;
    int32_t min_offset = 0, max_offset = 0;
    r.u32(magic);
    if (magic != kThinNfaMagic) {
        ZELK_DPRINT_ERR(kErr, "%s: Incorrect magic (%x != %x)\n", f, magic, kThinNfaMagic);
        return -1;
    }
    r.skip(4);
    r.u32(flags);
    r.skip(4);
    r.i32(min_offset);
    r.i32(max_offset);
    // A BNFA runs from min_offset up to max_offset: offsets that run backwards would make its
    // length wrap.
    if (r.ok() && max_offset < min_offset) {
        ZELK_DPRINT_ERR(kErr, "%s: Invalid offsets (min %d, max %d)\n", f, min_offset, max_offset);
        return -1;
    }
    const uint64_t bnfa = r.ok() ? uint64_t(int64_t(max_offset) - int64_t(min_offset)) : 0;
    const uint64_t after = len > kHeaderSize ? len - kHeaderSize : 0;
    if (!r.ok() || len < kHeaderSize || after < kXlationSize + bnfa) {
        ZELK_DPRINT_ERR(kErr, "%s: Size too small for translation table + BNFA (%u < %u+%u)\n", f,
                        static_cast<uint32_t>(after), kXlationSize, static_cast<uint32_t>(bnfa));
        return -1;
    }
    *out = {flags, min_offset, max_offset, static_cast<uint32_t>(bnfa)};
    return 0;
}

int zelk_thin_nfa_get_prescan_pm_len(const uint8_t *image, uint32_t len, uint32_t *size) {
    zelk_thin_nfa_prescan_header h{};
    if (!size || read_serialized_thinnfa_header(image, len, &h) != 0)
        return -1;
    // The BNFA lies inside an image of 32-bit length, so the blob's size fits in 32 bits.
    const uint64_t total = blob_size(h);
    *size = static_cast<uint32_t>(total);
    ZELK_DPRINT_INFO("Z_PM", "%s: Prescan PM will require %lu + %d + %d = %d bytes\n", __func__,
                     static_cast<unsigned long>(kBlobFixed), static_cast<int>(h.bnfa_len),
                     (h.flags & kXlationFlag) ? static_cast<int>(kXlationSize) : 0,
                     static_cast<int>(total));
    return 0;
}

int zelk_thin_nfa_get_prescan_pm(const uint8_t *image, uint32_t len, uint8_t *dst, uint32_t dst_len,
                                 uint32_t prescan_id) {
    const char *f = __func__;
    zelk_thin_nfa_prescan_header h{};
    if (read_serialized_thinnfa_header(image, len, &h) != 0)
        return -1;
    if (!dst) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return -1;
    }
    uint8_t *cursor = dst;
    uint32_t left = dst_len;
    uint8_t *at = prescan_get_space(&cursor, &left, 4, "magic");
    if (!at)
        return -1;
    put_u32(at, kPrescanMagic);
    if (!(at = prescan_get_space(&cursor, &left, 16, "header")))
        return -1;
    zk::image_writer w(at, 16);
    w.u32(prescan_id);
    w.i32(h.min_offset);
    w.i32(h.max_offset);
    w.u32(h.flags);
    if (!(at = prescan_get_space(&cursor, &left, h.bnfa_len, "BNFA")))
        return -1;
    std::memcpy(at, image + kHeaderSize + kXlationSize, h.bnfa_len);
    if (h.flags & kXlationFlag) {
        if (!(at = prescan_get_space(&cursor, &left, kXlationSize, "translation table")))
            return -1;
        std::memcpy(at, image + kHeaderSize, kXlationSize);
    }
    if (!(at = prescan_get_space(&cursor, &left, 4, "magic")))
        return -1;
    put_u32(at, kPrescanMagic);
    if (left != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: Buffer size not zero at end (%d)\n", f, static_cast<int>(left));
        return -1;
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: Got prescan PM %p\n", f, static_cast<void *>(dst));
    return 0;
}
