// Exported patterns: what the compile keeps of each part's first-tier list for an
// acceleration engine, the getters and iterator the acceleration side reads them with, and the
// glue that turns a matcher image into the blob of an outside pre-scanner.
#include "pm/zelk_pm_exported.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "management/zelk_ioctl_internal.h"
#include "platform/plat_list.h"
#include "pm/zelk_pm_handle.h"
#include "pm/zelk_thin_nfa_prescan.h"

namespace {
// Packs a part's pattern list into one flat array of variable-length records, held on the matcher
// with its entry count and byte size. The compile side sizes the list in one pass and writes it in
// a second; copying, dumping and the getters then rely on that same layout. The array has no
// terminator, so readers must step through it by count. The pre-scan functions at the end stand
// apart: they find the thin NFA inside a serialized image and pair it with the id of the matcher
// that owns the image's uuid.
const char *const kTrace = "Z2_ACCEL_PM";
const char *const kError = "Z_ERROR | Z_PM | Z2_ACCEL_PM";
} // namespace

// The new array is finished before the part's record is touched, so a failure leaves the earlier
// patterns in place. A null or empty list counts as success and also leaves the record as it was.
int zelk_pm_create_exported_patterns_from_list(zelk_pmglob_patterns *list, zelk_pm_h *pm,
                                               uint32_t part) {
    if (!pm || part >= ZELK_PM_MAX_PARTS)
        return -1;
    int count = list ? lst_nelements(list) : 0;
    if (count <= 0)
        return 0;
    // Each record costs 12 bytes of header plus its pattern, so patterns of 3 and 5 bytes need 15
    // + 17 = 32. The sum is 64-bit so that it cannot wrap before the range check below.
    uint64_t size = 0;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        size += 12 + static_cast<zelk_pmglob_string *>(e)->size;
    ZELK_DPRINT_INFO(kTrace,
                     "%s: calculated patterns array size for pm %s, handle %p, part %u is %u\n",
                     "zelk_pm_calculate_exported_patterns_array_size", pm->name,
                     static_cast<void *>(pm), part, static_cast<uint32_t>(size));
    // The record keeps its byte size in 32 bits, so a larger total skips the allocation and takes
    // the same error path as a failed one.
    uint8_t *buf =
        size <= 0xFFFFFFFFu ? static_cast<uint8_t *>(PM_KMALLOC(size, __func__)) : nullptr;
    if (!buf) {
        ZELK_DPRINT_ERR(kError, "%s: Failed allocating patterns array. pm %s, handle %p, part %u\n",
                        __func__, pm->name, static_cast<void *>(pm), part);
        return -1;
    }
    uint8_t *cursor = buf;
    uint32_t left = static_cast<uint32_t>(size);
    // The writer works through pointers to cursor and left: buf keeps the start of the array, and
    // left shows afterwards how much was not filled.
    zk::image_writer w(&cursor, &left);
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e)) {
        auto *s = static_cast<zelk_pmglob_string *>(e);
        w.u32(static_cast<uint32_t>(s->id));
        w.u32(s->flags);
        w.u32(s->size);
        w.bytes(s->pattern, s->size);
    }
    // Both passes must agree to the byte. Leftover space is an error too, because the stored size
    // would then cover bytes that were never written.
    if (!w.ok() || left != 0) {
        ZELK_DPRINT_ERR(kError,
                        "%s: Failed creating exported patterns for pm %s, handle %p, part %u. "
                        "size left = %u\n",
                        __func__, pm->name, static_cast<void *>(pm), part, left);
        PM_KFREE(buf, size, __func__);
        return -1;
    }
    zelk_pm_exported_part &rec = pm->exported.part[part];
    // The old array is freed with its own recorded size, so this has to come before the record is
    // overwritten. From then on the matcher owns buf.
    if (rec.entries)
        PM_KFREE(rec.entries, rec.bytes, "zelk_pm_destroy_exported_patterns");
    rec = {static_cast<uint32_t>(count), static_cast<uint32_t>(size), buf};
    ZELK_DPRINT_INFO(kTrace, "%s: created %u exported patterns for pm %s, handle %p, part %u\n",
                     __func__, rec.count, pm->name, static_cast<void *>(pm), part);
    ZELK_DPRINT_INFO(kTrace,
                     "%s: Dumping pattern list with %d elements for pm %s, handle %p, part number "
                     "%u:\n",
                     __func__, count, pm->name, static_cast<void *>(pm), part);
    zelk_pm_dump_exported_part(&rec);
    return 0;
}

int zelk_pm_handle_accel_pm_context(zelk_pm_h *pm, zelk_pmglob_patterns *list, uint32_t part) {
    if (!pm)
        return -1;
    // Without the flag this is a success that stores nothing, so a return of 0 does not prove that
    // the part has exported patterns.
    if (!(pm->compile_flags & ZELK_PM_COMP_ACCEL_PM)) {
        ZELK_DPRINT_INFO(kTrace,
                         "%s: No need to store patterns on pm %s, handle %p, part number %d\n",
                         __func__, pm->name, static_cast<void *>(pm), (int)part);
        return 0;
    }
    ZELK_DPRINT_INFO(kTrace,
                     "%s: Creating exportetd patterns information for accel PM on pm %s, handle "
                     "%p, part number %d\n",
                     __func__, pm->name, static_cast<void *>(pm), (int)part);
    return zelk_pm_create_exported_patterns_from_list(list, pm, part);
}

void zelk_pm_set_exported_data_compilation_flags(zelk_pm_h *pm, uint32_t flags) {
    if (!pm)
        return;
    // One value serves the whole matcher, not one part. It is separate from compile_flags, which
    // decides whether patterns are kept at all.
    pm->exported.flags = flags;
    ZELK_DPRINT_INFO(kTrace, "%s: pm %s, handle %p, was set with compilation flags 0x%x\n",
                     __func__, pm->name, static_cast<void *>(pm), flags);
}

uint64_t zelk_pm_exported_section_size(const zelk_pm_h *pm) {
    if (!pm)
        return 0;
    uint64_t parts = 0;
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        // A part without patterns still adds its 12 bytes. With nine parts, an empty matcher gives
        // 4 + 9 * 12 = 112, and one part holding 32 bytes of entries raises that to 144.
        const uint64_t one = 12 + uint64_t(pm->exported.part[i].bytes);
        ZELK_DPRINT_INFO(kTrace,
                         "%s: total calculated size for single exported patterns pm %s, handle %p, "
                         "part %u, is %u\n",
                         "zelk_pm_calculate_single_exported_patterns_size", pm->name,
                         static_cast<const void *>(pm), i, static_cast<uint32_t>(one));
        parts += one;
    }
    ZELK_DPRINT_INFO(kTrace,
                     "%s: total calculated size for all exported patterns pm %s, handle %p, is "
                     "%u\n",
                     "zelk_pm_calculate_exported_patterns_total_size", pm->name,
                     static_cast<const void *>(pm), static_cast<uint32_t>(parts));
    const uint64_t total = 4 + parts;
    ZELK_DPRINT_INFO(kTrace, "%s: total size of exported data for pm %s, handle %p, is %u\n",
                     "zelk_pm_calculate_exported_data_size", pm->name,
                     static_cast<const void *>(pm), static_cast<uint32_t>(total));
    return total;
}

uint32_t zelk_pm_calculate_exported_data_size(const zelk_pm_h *pm) {
    const uint64_t total = zelk_pm_exported_section_size(pm);
    // A total that does not fit in 32 bits is reported as 0 instead of being truncated. A null
    // matcher gives 0 as well, so callers cannot tell the two apart.
    return total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
}

void zelk_pm_dump_exported_pattern_from_buffer(const uint8_t *entry) {
    if (!entry || !zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, kTrace))
        return;
    // Only the id and flags are read, so the caller must guarantee just the first 8 bytes of the
    // entry.
    zk::image_reader r(entry, 8);
    uint32_t id = 0, flags = 0;
    r.u32(id);
    r.u32(flags);
    zelk_us_adaptor_kdprintf("%s: pattern id %d, flags 0x%x\n",
                             "zelk_pm_dump_exported_pattern_data", static_cast<int>(id), flags);
}

void zelk_pm_dump_exported_part(const zelk_pm_exported_part *part) {
    if (!part || !part->entries || !zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, kTrace))
        return;
    zk::image_reader r(part->entries, part->bytes);
    for (uint32_t i = 0; i < part->count; ++i) {
        // The entry's start is saved before the reader moves on, and it is printed only once its
        // header and pattern are known to lie within the part's bytes. A record that runs past the
        // end stops the dump.
        const uint8_t *entry = r.cursor();
        uint32_t len = 0;
        if (!r.skip(8) || !r.u32(len) || !r.skip(len))
            return;
        zelk_pm_dump_exported_pattern_from_buffer(entry);
    }
}

int zelk_pm_copy_exported_patterns(zelk_pm_h *dst, const zelk_pm_h *src) {
    if (!dst || !src)
        return -1;
    // The flags are copied before any part, so they are already changed in dst if a later
    // allocation fails.
    dst->exported.flags = src->exported.flags;
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        const zelk_pm_exported_part &from = src->exported.part[i];
        zelk_pm_exported_part &to = dst->exported.part[i];
        // A source part without entries is passed over, which avoids a zero-size allocation and
        // leaves dst's record for that part alone.
        if (!from.entries || !from.bytes)
            continue;
        auto *buf = static_cast<uint8_t *>(PM_KMALLOC(from.bytes, __func__));
        if (!buf) {
            ZELK_DPRINT_ERR(kError,
                            "%s: Failed allocating patterns array. pm %s, handle %p, part %u\n",
                            __func__, dst->name, static_cast<void *>(dst), i);
            return -1;
        }
        // The bytes can be copied as they are because the records hold lengths and no pointers.
        // The old array in dst is released only after this, so a failed allocation never costs dst
        // the part it had.
        std::memcpy(buf, from.entries, from.bytes);
        if (to.entries)
            PM_KFREE(to.entries, to.bytes, "zelk_pm_destroy_exported_patterns");
        to = {from.count, from.bytes, buf};
    }
    return 0;
}

// ---- getters and the iterator ----

namespace {
// Reads in the machine's own byte order and checks no bounds; the caller must know that 4 bytes
// exist at that offset. After a 5-byte pattern, for instance, the next record starts 17 bytes
// further on.
uint32_t entry_word(const uint8_t *entry, uint32_t at) {
    uint32_t v;
    std::memcpy(&v, entry + at, sizeof v); // entries are packed: no alignment
    return v;
}
} // namespace

zelk_pm_exported_part *zelk_pm_get_exported_patterns(zelk_pm_h *pm) {
    if (!pm) {
        ZELK_DPRINT_ERR(kError, "%s: Invalid pm handle argument\n", __func__);
        return nullptr;
    }
    // This is the matcher's own array of ZELK_PM_MAX_PARTS records, not a copy, so it must not be
    // used after the matcher is gone.
    return pm->exported.part;
}

int zelk_pm_get_exported_data_compilation_flags(const zelk_pm_h *pm, uint32_t *flags) {
    if (!pm || !flags) {
        ZELK_DPRINT_ERR(kError, ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    *flags = pm->exported.flags;
    return 0;
}

int zelk_pm_get_number_of_active_parts(const zelk_pm_exported_part *parts) {
    if (!parts) {
        ZELK_DPRINT_ERR(kError, "%s: Invalid exported patterns argument\n", __func__);
        return 0;
    }
    int n = 0;
    // The loop covers the full set of parts, so the argument must be the first record of the array
    // and not a pointer to a single part.
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i)
        n += zelk_pm_is_active_part(&parts[i]);
    return n;
}

// Here n counts active parts from zero, while *part_index receives the position in the full array.
// If only parts 0 and 3 are active, n = 1 passes part 0, lowers n to 0 and returns part 3 with
// index 3. A negative or too large n returns null and leaves *part_index unwritten.
zelk_pm_exported_part *zelk_pm_get_active_part_by_order(zelk_pm_exported_part *parts, int32_t n,
                                                        uint32_t *part_index) {
    if (!parts || !part_index) {
        ZELK_DPRINT_ERR(kError, ZELK_INVALID_ARGS, __func__);
        return nullptr;
    }
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS && n >= 0; ++i) {
        if (!zelk_pm_is_active_part(&parts[i]))
            continue;
        if (n-- == 0) {
            *part_index = i;
            return &parts[i];
        }
    }
    return nullptr;
}

int zelk_pm_get_number_of_exported_patterns(const zelk_pm_exported_part *part, uint32_t *count) {
    if (!part || !count) {
        ZELK_DPRINT_ERR(kError,
                        "%s: Failed to extract number of exported patterns. Invalid arguments\n",
                        __func__);
        return -1;
    }
    *count = part->count;
    return 0;
}

const uint8_t *zelk_pm_get_exported_pattern_array(const zelk_pm_exported_part *part) {
    // A part with no entries is treated like a bad argument and logs an error, so callers should
    // look at the count first.
    if (!part || !part->entries) {
        ZELK_DPRINT_ERR(kError, "%s: Failed to extract exported pattern array. Invalid arguments\n",
                        __func__);
        return nullptr;
    }
    return part->entries;
}

// The entry is taken at its word: its length is not compared with the part's size. The data
// pointer leads into the part's array, lives only as long as that array, and has no terminating
// zero.
int zelk_pm_extract_exported_pattern_data(const uint8_t *entry, uint32_t *id, uint32_t *flags,
                                          uint32_t *length, const uint8_t **data) {
    if (!entry || !id || !flags || !length || !data) {
        ZELK_DPRINT_ERR(kError, "%s: Failed to extract data, incorrect arguments\n", __func__);
        return -1;
    }
    *id = entry_word(entry, 0);
    *flags = entry_word(entry, 4);
    *length = entry_word(entry, 8);
    *data = entry + 12;
    return 0;
}

// Steps over the header and pattern, so a 5-byte entry at offset 15 moves to 15 + 17 = 32. Null is
// returned only for null input; after the last entry the result points just past the array, so the
// caller must stop by count.
const uint8_t *zelk_pm_move_to_next_exported_pattern(const uint8_t **entry) {
    if (!entry || !*entry)
        return nullptr;
    *entry += 12 + uint64_t(entry_word(*entry, 8));
    return *entry;
}

// ---- the pre-scan glue ----

int zelk_pm_get_prescan_id(const zelk_pmglob_uuid *uuid, uint32_t *id) {
    const char *f = __func__;
    if (!uuid || !id) {
        ZELK_DPRINT_ERR(kError, ZELK_INVALID_ARGS, f);
        return -1;
    }
    *id = UINT32_MAX;
    if (zelk_pm_test_mode) {
        // The id is read while the list is still held; after the release, pm is only tested for
        // null.
        const bool taken = zelk_pm_list_take(f);
        const zelk_pm_h *pm = zelk_pm_lookup_in_list(uuid);
        if (pm)
            *id = pm->pm_id;
        zelk_pm_list_release(taken);
        return pm ? 0 : -1;
    }
    // {u32 0, the uuid, i32 -1}: the kernel writes the id over the -1.
    uint8_t body[24];
    // The id is read back at offset 20, which requires the uuid to fill exactly the 16 bytes
    // between the two integers.
    zk::image_writer w(body, sizeof body);
    w.u32(0);
    w.bytes(uuid, sizeof *uuid);
    w.i32(-1);
    zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_PM_PRESCAN_ID, body, sizeof body);
    // On failure *id keeps the UINT32_MAX stored earlier, so a stale value is never left behind.
    if (zelk_ioctl_to_host(&req, -1) < 0)
        return -1;
    *id = entry_word(body, 20);
    return 0;
}

namespace {
// The thin NFA image of a "PZRS" image, with the bytes from it to the image's end.
const uint8_t *thin_nfa_of(const uint8_t *image, uint32_t size, zelk_pmglob_uuid *uuid,
                           uint32_t *rest, const char *f) {
    // The uuid may be null when the caller has no use for it. On failure *rest is not written.
    const uint8_t *t1 = zelk_pm_serialized_get_tier1(image, size, ZELK_TIER1_THIN_NFA, uuid);
    if (!t1) {
        ZELK_DPRINT_ERR(kError, "%s: No tier1 handle found\n", f);
        return nullptr;
    }
    *rest = static_cast<uint32_t>(image + size - t1);
    return t1;
}
} // namespace

int zelk_pm_get_prescan_pm_len(const uint8_t *image, uint32_t size, uint32_t *length) {
    const char *f = __func__;
    if (!length) {
        ZELK_DPRINT_ERR(kError, ZELK_INVALID_ARGS, f);
        return -1;
    }
    uint32_t rest = 0;
    // The length does not depend on the matcher's id, so no uuid is requested and the kernel is
    // not asked.
    const uint8_t *t1 = thin_nfa_of(image, size, nullptr, &rest, f);
    if (!t1)
        return -1;
    if (zelk_thin_nfa_get_prescan_pm_len(t1, rest, length) != 0) {
        ZELK_DPRINT_ERR(kError, "%s: Failed to get length\n", f);
        return -1;
    }
    return 0;
}

int zelk_pm_get_prescan_pm(const uint8_t *image, uint32_t size, uint8_t *dst, uint32_t dst_len) {
    const char *f = __func__;
    zelk_pmglob_uuid uuid{};
    uint32_t rest = 0, id = 0;
    const uint8_t *t1 = thin_nfa_of(image, size, &uuid, &rest, f);
    // Order matters: finding the thin NFA also fills in the uuid that the id request needs. If
    // either step fails, dst has not been touched.
    if (!t1 || zelk_pm_get_prescan_id(&uuid, &id) != 0)
        return -1;
    return zelk_thin_nfa_get_prescan_pm(t1, rest, dst, dst_len, id) == 0 ? 0 : -1;
}

int zelk_pm_is_prescan_relevant(const zelk_pm_prescan_result *result, const zelk_pm_h *pm,
                                const uint8_t *data, uint32_t length) {
    // The ids are compared first, so the coverage test runs only for a result made for this
    // matcher. A null result or matcher simply means not relevant.
    return result && pm && result->pm_id == pm->pm_id &&
                   zelk_pm_prescan_covers(result, data, length)
               ? 1
               : 0;
}
