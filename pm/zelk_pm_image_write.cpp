// The matcher image, write side: the size of each section, the writers of the "PZRS" and
// "1TRS" images, and the walks that find sections inside a stored image without loading it.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "pm/zelk_pm_exported.h"
#include "pm/zelk_pm_image.h"

namespace {

const char *const kErr = kPmImageErr;
const char *const kAccel = kPmImageAccel;
const char *const kAccelErr = kPmImageAccelErr;

// The handle decides whether a part is present, not its type. The size computation and the writer
// both ask here, so they agree on which parts the image contains.
const zelk_tier1_ops *present_part(const zelk_tier1_s &p) {
    return p.handle ? zelk_tier1_row(&p) : nullptr;
}
const zelk_tier2_ops *present_tier2(const zelk_ex_tier2 &r) {
    return r.tier2.handle ? zelk_tier2_row(&r.tier2) : nullptr;
}

// Section sizes in 64 bits; -1 when an engine cannot say its size.
int64_t tier1_section_size(const zelk_pm_h *pm) {
    int64_t n = 0;
    for (const zelk_tier1_s &p : pm->parts) {
        const zelk_tier1_ops *row = present_part(p);
        if (!row) {
            // An absent part is its presence word alone. A present one has presence and type
            // words, 8 bytes, ahead of the engine's own. For nine parts with a single engine of
            // 100 bytes that makes 8 * 4 + 108 = 140.
            n += 4;
            continue;
        }
        const int s = row->get_serialize_size(p.handle);
        if (s < 0)
            return -1;
        n += 8 + int64_t(s);
    }
    return n;
}

// Has to follow tier2_serialize field by field, or section_written rejects the result. A record
// with a 3-byte LSS, a 5-byte text and a 100-byte engine takes 32 + 3 + 5 + 4 + 100 = 144 bytes;
// the 4 is the engine's type word, as the presence word is already within the 32.
int64_t tier2_section_size(const zelk_pm_h *pm) {
    int64_t n = 0;
    for (uint32_t i = 0; i < pm->count; ++i) {
        const zelk_ex_tier2 &r = pm->elements[i];
        n += ZELK_PM_IMAGE_RECORD_MIN + int64_t(r.lss ? r.lss_len : 0) + (r.re ? r.re_len : 0);
        if (const zelk_tier2_ops *row = present_tier2(r)) {
            const int s = row->get_serialize_size(r.tier2.handle);
            if (s < 0)
                return -1;
            n += 4 + int64_t(s);
        }
    }
    return n;
}

struct Sizes {
    int64_t tier1 = 0, tier2 = 0, total = 0; // total 0: no image can be written
};

// Adds up the whole image before anything is allocated. When an engine cannot say its size, total
// stays 0, which the callers report as a failure.
Sizes image_sizes(const zelk_pm_h *pm) {
    Sizes s;
    s.tier1 = tier1_section_size(pm);
    s.tier2 = s.tier1 < 0 ? -1 : tier2_section_size(pm);
    if (s.tier2 < 0)
        return s;
    const int64_t total = ZELK_PM_IMAGE_FIXED_SIZE + int64_t(zelk_pm_exported_section_size(pm)) +
                          s.tier1 + s.tier2 + 4 * int64_t(pm->no_lss_count);
    // Image sizes are 32-bit in the interface and in the cursors, so a larger sum also becomes 0
    // and is not cut down to a small, wrong size.
    s.total = total > int64_t(UINT32_MAX) ? 0 : total;
    return s;
}

bool handle_ok(const zelk_pm_h *pm) {
    return pm && pm->magic == ZELK_PM_MAGIC_ALIVE;
}

// The section's bytes must fit before it is written and must come out as computed.
bool section_fits(const char *f, uint32_t left, int64_t need) {
    if (need > int64_t(left)) {
        ZELK_DPRINT_ERR(kErr, "%s: Not enough space in the buffer, buf size (%u) < needed (%u) \n",
                        f, left, static_cast<uint32_t>(need));
        return false;
    }
    return true;
}
// Catches an engine that writes more or fewer bytes than it announced, before the next section is
// written at a shifted place. With 500 bytes left before, 360 after and a need of 140, the section
// is accepted.
bool section_written(const char *f, uint32_t before, uint32_t after, int64_t need) {
    if (int64_t(before) - after != need) {
        ZELK_DPRINT_ERR(kErr, "%s: Serializarion failed, %d-%d != %d\n", f, (int)before, (int)after,
                        (int)need);
        return false;
    }
    return true;
}

int serialize_single_exported_patterns(const zelk_pm_h *pm, uint32_t part, zk::image_writer &w,
                                       const uint32_t *left) {
    const char *f = "zelk_pm_serialize_single_exported_patterns";
    const zelk_pm_exported_part &rec = pm->exported.part[part];
    // Computed in 64 bits, because 12 added to a byte size close to the 32-bit limit would wrap to
    // a small number and pass the space check.
    const uint64_t need = 12 + uint64_t(rec.bytes);
    if (need > *left) {
        ZELK_DPRINT_ERR(kAccelErr,
                        "%s: Not enough space in buffer for serializing exported patterns. pm %s, "
                        "handle %p, part %u. needed %u, available %u\n",
                        f, pm->name, static_cast<const void *>(pm), part,
                        static_cast<uint32_t>(need), *left);
        return -1;
    }
    // A part that claims bytes but has no buffer is refused before its head is written.
    if (rec.bytes && !rec.entries)
        return -1;
    w.u32(ZELK_PM_EXPORTED_MAGIC);
    w.u32(rec.count);
    w.u32(rec.bytes);
    w.bytes(rec.entries, rec.bytes);
    // This branch affects the messages alone. An empty part has already been written as a 12-byte
    // head with count and size 0, which the reader accepts.
    if (rec.count && rec.entries) {
        ZELK_DPRINT_INFO(kAccel,
                         "%s: Serialized %u patterns. Dumping exported patterns from buffer for pm "
                         "%s, handle %p, part number %u\n",
                         f, rec.count, pm->name, static_cast<const void *>(pm), part);
        zelk_pm_dump_exported_part(&rec);
    } else {
        ZELK_DPRINT_INFO(kAccel,
                         "%s: No need to serialize exported patterns buffer, no patterns, for pm "
                         "%s, handle %p, part %u\n",
                         f, pm->name, static_cast<const void *>(pm), part);
    }
    return w.ok() ? 0 : -1;
}

// need is the result of tier1_section_size for the same matcher. It is checked against the free
// space before writing and against the bytes actually used afterwards.
int tier1_serialize(const zelk_pm_h *pm, uint8_t **cursor, uint32_t *left, int64_t need) {
    const char *f = "zelk_ex_tier1_serialize";
    if (!section_fits(f, *left, need))
        return -1;
    const uint32_t before = *left;
    // The writer and the engines' serialize calls advance the same cursor and left, so their
    // output follows on without any copying back of positions.
    zk::image_writer w(cursor, left);
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        const zelk_tier1_s &p = pm->parts[i];
        const zelk_tier1_ops *row = present_part(p);
        w.u32(row ? 1 : 0);
        if (!row)
            continue;
        // deserialize_parts does not read this word itself; it leaves it to
        // zelk_tier1_deserialize, which returns the part with its type filled in.
        w.u32(p.type);
        // The writer's state is tested first, so an engine is not asked to write after a failed
        // presence or type word.
        if (!w.ok() || row->serialize(p.handle, cursor, left) != 0) {
            ZELK_DPRINT_ERR(kErr, "%s: %s of part %u could not be serialized\n", f, row->name, i);
            return -1;
        }
    }
    return w.ok() && section_written(f, before, *left, need) ? 0 : -1;
}

// Writes the records in index order. The no-LSS ids stored later refer to these positions, so the
// order must be kept.
int tier2_serialize(const zelk_pm_h *pm, uint8_t **cursor, uint32_t *left, int64_t need) {
    const char *f = "zelk_ex_tier2_serialize";
    if (!section_fits(f, *left, need))
        return -1;
    const uint32_t before = *left;
    zk::image_writer w(cursor, left);
    for (uint32_t i = 0; i < pm->count; ++i) {
        const zelk_ex_tier2 &r = pm->elements[i];
        const zelk_tier2_ops *row = present_tier2(r);
        // A missing text is written with length 0 even if the record holds another length, just as
        // tier2_section_size counts it. Otherwise the reader would take the following fields for
        // text.
        const uint16_t k = r.lss ? r.lss_len : 0;
        const uint32_t m = r.re ? r.re_len : 0;
        w.u32(ZELK_PM_RECORD_MAGIC);
        w.u32(r.user_id);
        w.u32(r.flags);
        w.u16(k);
        w.bytes(r.lss, k);
        w.u32(m);
        w.bytes(r.re, m);
        w.u32(r.type);
        w.u32(r.fixed_len);
        w.u16(r.ctx_flags);
        // The hit counters are left out of the record; zelk_pm_restore_record sets them to zero
        // after a load.
        w.u32(row ? 1 : 0);
        if (!row)
            continue;
        w.u32(r.tier2.type);
        if (!w.ok() || row->serialize(r.tier2.handle, cursor, left) != 0) {
            ZELK_DPRINT_ERR(kErr, "%s: %s of pattern %u could not be serialized\n", f, row->name,
                            i);
            return -1;
        }
    }
    return w.ok() && section_written(f, before, *left, need) ? 0 : -1;
}

// The image block of the matcher allocator, freed unless handed to the caller.
struct ImageBlock {
    // While data is set, the block belongs to this object, and every failed return of a writer
    // frees it through the destructor.
    uint8_t *data = nullptr;
    uint32_t size = 0;
    ~ImageBlock() {
        if (data)
            PM_KFREE(data, size, "zelk_pm_serialize");
    }
    bool allocate(const char *f, uint32_t n) {
        data = static_cast<uint8_t *>(PM_KMALLOC(n, "zelk_pm_serialize"));
        if (!data) {
            ZELK_DPRINT_ERR(kErr, "%s: Could not allocate needed size (%u) for serialization\n", f,
                            n);
            return false;
        }
        // The size is recorded once the allocation has succeeded, and the destructor passes the
        // same number to the sized free.
        size = n;
        return true;
    }
    void hand_over(uint8_t **image, uint32_t *out_size) {
        *image = data;
        *out_size = size;
        // Giving up the pointer keeps the destructor from freeing what the caller now owns. The
        // caller also receives the size, which the allocator needs for the free.
        data = nullptr;
    }
};

bool out_args(const char *f, zelk_pm_h *pm, uint8_t **image, uint32_t *size) {
    // The outputs are cleared before any check, so each failure of a serialize call leaves the
    // caller with NULL and 0 wherever it passed a pointer.
    if (image)
        *image = nullptr;
    if (size)
        *size = 0;
    if (!handle_ok(pm) || !image || !size) {
        ZELK_DPRINT_ERR(kErr, "%s: Invalid arguments NULL pm_h\n", f);
        return false;
    }
    return true;
}

void report_no_size(const char *f) {
    ZELK_DPRINT_ERR(kErr, "%s: Could not calculate needed size for serialization\n", f);
}

// A bounded walk over an exported-patterns section: false when a block does not fit.
bool skip_exported_section(zk::image_reader &r) {
    // The byte size in each 12-byte head steers the walk, and the skip is bounded by what remains
    // of the image.
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        uint32_t magic = 0, count = 0, bytes = 0;
        if (!r.u32(magic) || !r.u32(count) || !r.u32(bytes) || !r.skip(bytes))
            return false;
    }
    // The last four bytes are the compilation flags that close the section.
    return r.skip(4);
}

} // namespace

// ---- sizes ----

uint32_t zelk_pm_calculate_size(zelk_pm_h *pm) {
    if (!pm) {
        ZELK_DPRINT_ERR(kErr, "%s: Invalid arguments, NULL pm_handle\n", __func__);
        return 0;
    }
    const Sizes s = image_sizes(pm);
    // A return of 0 means failure. It cannot be mistaken for a real size, since even an empty
    // matcher's image has 88 fixed bytes.
    if (s.total == 0)
        report_no_size(__func__);
    return static_cast<uint32_t>(s.total);
}

// ---- writers ----

int zelk_pm_serialize_exported_data(zelk_pm_h *pm, uint8_t **cursor, uint32_t *left) {
    // Writes one block per part and then the flags word. A failure part-way leaves the cursor
    // behind the blocks already written, so the caller has to discard the buffer, as
    // zelk_pm_serialize does.
    const char *f = __func__;
    if (!pm || !cursor || !*cursor || !left) {
        ZELK_DPRINT_ERR(kAccelErr, ZELK_INVALID_ARGS, f);
        return -1;
    }
    zk::image_writer w(cursor, left);
    for (uint32_t part = 0; part < ZELK_PM_MAX_PARTS; ++part)
        if (serialize_single_exported_patterns(pm, part, w, left) != 0)
            return -1;
    if (*left < 4) {
        ZELK_DPRINT_ERR(kAccelErr,
                        "%s: Not enough space in buffer for serializing compilation flags. pm %s, "
                        "handle %p. needed %u, available %u\n",
                        f, pm->name, static_cast<void *>(pm), 4u, *left);
        return -1;
    }
    w.u32(pm->exported.flags);
    ZELK_DPRINT_INFO(kAccel, "%s: pm %s, handle %p, serialized compilation flags 0x%x\n", f,
                     pm->name, static_cast<void *>(pm), pm->exported.flags);
    return w.ok() ? 0 : -1;
}

int zelk_pm_serialize(zelk_pm_h *pm, uint8_t **image, uint32_t *size) {
    const char *f = __func__;
    if (!out_args(f, pm, image, size))
        return -1;
    const int64_t t0 = zelk_pm_now_us();
    // The sizes are computed once; they set the allocation and also serve as the expected length
    // of the two tier sections.
    const Sizes s = image_sizes(pm);
    if (s.total == 0) {
        report_no_size(f);
        return -1;
    }
    ImageBlock block;
    if (!block.allocate(f, static_cast<uint32_t>(s.total)))
        return -1;
    uint8_t *cursor = block.data;
    uint32_t left = block.size;
    zk::image_writer w(&cursor, &left);
    w.u32(ZELK_PM_IMAGE_MAGIC);
    w.bytes(&pm->uuid, sizeof pm->uuid);
    w.u32(ZELK_PM_MAGIC_ALIVE);
    // Sixteen zero bytes stand for no PM set, and the reader then skips its set lookup. The uuid
    // takes the same room either way, so the header stays at 52 bytes.
    if (pm->pm_set)
        w.bytes(&pm->set_uuid, sizeof pm->set_uuid);
    else
        w.zeros(sizeof pm->set_uuid);
    w.u32(pm->tier1_type);
    w.u32(pm->compile_flags);
    w.u32(pm->count);
    if (!w.ok() || zelk_pm_serialize_exported_data(pm, &cursor, &left) != 0 ||
        tier1_serialize(pm, &cursor, &left, s.tier1) != 0 ||
        tier2_serialize(pm, &cursor, &left, s.tier2) != 0)
        return -1;
    w.u32(pm->no_lss_count);
    for (uint32_t i = 0; i < pm->no_lss_count; ++i)
        w.u32(pm->no_lss_ids[i]);
    w.u32(ZELK_PM_STATS_MAGIC);
    // The image carries the time of its own writing.
    pm->stats[ZELK_PM_STAT_SERIALIZE_US].store(zelk_pm_us_since(t0), std::memory_order_relaxed);
    // Exactly the 28 bytes of the seven statistics words must remain. This checks the sum of all
    // sections, including the exported patterns, whose length is not compared on its own.
    if (!w.ok() || left != 4 * ZELK_PM_STATS_WORDS) {
        ZELK_DPRINT_ERR(kErr, "%s: wrong serialization buffer size, left %d bytes\n", f,
                        static_cast<int>(left) - 4 * ZELK_PM_STATS_WORDS);
        return -1;
    }
    uint32_t stats[ZELK_PM_STATS_WORDS];
    // Copied after the serialize time has been stored, so that the image carries the new value and
    // not that of an earlier write.
    zelk_pm_copy_stats(pm, stats);
    for (uint32_t v : stats)
        w.u32(v);
    if (!w.ok())
        return -1;
    block.hand_over(image, size);
    return 0;
}

int zelk_pm_serialize_tier1(zelk_pm_h *pm, uint8_t **image, uint32_t *size) {
    const char *f = __func__;
    if (!out_args(f, pm, image, size))
        return -1;
    const int64_t t0 = zelk_pm_now_us();
    const int64_t section = tier1_section_size(pm);
    // Covers an engine that cannot say its size as well as a sum too large for 32 bits. The added
    // 8 bytes are the image magic and the first-tier type.
    if (section < 0 || section + 8 > int64_t(UINT32_MAX)) {
        report_no_size(f);
        return -1;
    }
    ImageBlock block;
    if (!block.allocate(f, static_cast<uint32_t>(section + 8)))
        return -1;
    uint8_t *cursor = block.data;
    uint32_t left = block.size;
    zk::image_writer w(&cursor, &left);
    w.u32(ZELK_PM_IMAGE_TIER1_MAGIC);
    w.u32(pm->tier1_type);
    if (!w.ok() || tier1_serialize(pm, &cursor, &left, section) != 0)
        return -1;
    pm->stats[ZELK_PM_STAT_SERIALIZE_US].store(zelk_pm_us_since(t0), std::memory_order_relaxed);
    // The block was sized to the byte, and zelk_pm_deserialize_tier1 refuses an image with
    // anything after its last part.
    if (left != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: wrong serialization buffer size, left %d bytes\n", f,
                        static_cast<int>(left));
        return -1;
    }
    block.hand_over(image, size);
    return 0;
}

// ---- sections of a stored image ----

const uint8_t *zelk_pm_serialized_get_exported_data(const uint8_t *image, uint32_t size) {
    uint8_t *cursor = const_cast<uint8_t *>(image);
    uint32_t left = image ? size : 0;
    // A header cut short has no section after it.
    if (read_serialized_pm_header(&cursor, &left, nullptr) != 0 ||
        size < ZELK_PM_IMAGE_HEADER_SIZE) {
        ZELK_DPRINT_ERR(kErr, "%s: Failed to read headers\n", __func__);
        return nullptr;
    }
    // This points into the caller's image, with nothing copied, and so is valid only as long as
    // that image.
    return cursor;
}

uint32_t zelk_pm_serialized_calculate_exported_data_size(const uint8_t *section) {
    if (!section)
        return 0;
    // The caller found the section in an image: the walk trusts its byte sizes.
    uint64_t total = 4;
    // The byte size lies 8 bytes into each head, behind the magic and the count, and it leads to
    // the next block. For nine parts, one of them with 40 bytes of entries, the total is 4 + 9 *
    // 12 + 40 = 152.
    const uint8_t *p = section;
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        zk::image_reader r(p + 8, 4);
        uint32_t bytes = 0;
        r.u32(bytes);
        total += 12 + uint64_t(bytes);
        p += 12 + uint64_t(bytes);
    }
    return static_cast<uint32_t>(total);
}

const uint8_t *zelk_pm_serialized_get_tier1(const uint8_t *image, uint32_t size,
                                            uint32_t tier1_type, zelk_pmglob_uuid *uuid) {
    const char *f = __func__;
    uint8_t *cursor = const_cast<uint8_t *>(image);
    uint32_t left = image ? size : 0;
    // The uuid is filled in here, before the parts are searched, so a NULL result further down can
    // still leave it set.
    if (read_serialized_pm_header(&cursor, &left, uuid) != 0)
        return nullptr;
    zk::image_reader r(&cursor, &left, nullptr, nullptr);
    if (!skip_exported_section(r)) {
        ZELK_DPRINT_ERR(kErr, "%s: No space left for tier1 handle\n", f);
        return nullptr;
    }
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        uint32_t present = 0, type = 0;
        // The 8 bytes cover the presence and the type word, so the type read below cannot run
        // short. An absent part uses up 4 of them and the loop moves on.
        if (r.left() < 8 || !r.u32(present)) {
            ZELK_DPRINT_ERR(kErr, "%s: No space left for tier1 handle\n", f);
            return nullptr;
        }
        if (!present)
            continue;
        r.u32(type);
        // The first present part settles the result: another type ends the search, and later parts
        // are not looked at.
        if (type != tier1_type) {
            ZELK_DPRINT_ERR(kErr, "%s: Incorrect 1st tier type (%d != %d)\n", f, (int)type,
                            (int)tier1_type);
            return nullptr;
        }
        // The cursor is now past the type word, so the caller gets the start of the engine's own
        // bytes inside the image.
        return r.cursor();
    }
    ZELK_DPRINT_ERR(kErr, "%s: No tier1 handle found\n", f);
    return nullptr;
}
