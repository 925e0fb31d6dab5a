// Exported patterns: what the compile keeps of each part's first-tier list for an
// acceleration engine.
#include "pm/zelk_pm_exported.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "platform/plat_list.h"
#include "pm/zelk_pm_handle.h"

namespace {
const char *const kTrace = "Z2_ACCEL_PM";
const char *const kError = "Z_ERROR | Z_PM | Z2_ACCEL_PM";
} // namespace

int zelk_pm_create_exported_patterns_from_list(zelk_pmglob_patterns *list, zelk_pm_h *pm,
                                               uint32_t part) {
    if (!pm || part >= ZELK_PM_MAX_PARTS)
        return -1;
    int count = list ? lst_nelements(list) : 0;
    if (count <= 0)
        return 0;
    uint64_t size = 0;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        size += 12 + static_cast<zelk_pmglob_string *>(e)->size;
    ZELK_DPRINT_INFO(kTrace,
                     "%s: calculated patterns array size for pm %s, handle %p, part %u is %u\n",
                     "zelk_pm_calculate_exported_patterns_array_size", pm->name,
                     static_cast<void *>(pm), part, static_cast<uint32_t>(size));
    uint8_t *buf =
        size <= 0xFFFFFFFFu ? static_cast<uint8_t *>(PM_KMALLOC(size, __func__)) : nullptr;
    if (!buf) {
        ZELK_DPRINT_ERR(kError, "%s: Failed allocating patterns array. pm %s, handle %p, part %u\n",
                        __func__, pm->name, static_cast<void *>(pm), part);
        return -1;
    }
    uint8_t *cursor = buf;
    uint32_t left = static_cast<uint32_t>(size);
    zk::image_writer w(&cursor, &left);
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e)) {
        auto *s = static_cast<zelk_pmglob_string *>(e);
        w.u32(static_cast<uint32_t>(s->id));
        w.u32(s->flags);
        w.u32(s->size);
        w.bytes(s->pattern, s->size);
    }
    if (!w.ok() || left != 0) {
        ZELK_DPRINT_ERR(kError,
                        "%s: Failed creating exported patterns for pm %s, handle %p, part %u. "
                        "size left = %u\n",
                        __func__, pm->name, static_cast<void *>(pm), part, left);
        PM_KFREE(buf, size, __func__);
        return -1;
    }
    zelk_pm_exported_part &rec = pm->exported.part[part];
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
    pm->exported.flags = flags;
    ZELK_DPRINT_INFO(kTrace, "%s: pm %s, handle %p, was set with compilation flags 0x%x\n",
                     __func__, pm->name, static_cast<void *>(pm), flags);
}

uint64_t zelk_pm_calculate_exported_data_size(const zelk_pm_h *pm) {
    if (!pm)
        return 0;
    uint64_t total = 4;
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        const uint64_t one = 12 + uint64_t(pm->exported.part[i].bytes);
        ZELK_DPRINT_INFO(kTrace,
                         "%s: total calculated size for single exported patterns pm %s, handle %p, "
                         "part %u, is %u\n",
                         "zelk_pm_calculate_single_exported_patterns_size", pm->name,
                         static_cast<const void *>(pm), i, static_cast<uint32_t>(one));
        total += one;
    }
    ZELK_DPRINT_INFO(kTrace, "%s: total size of exported data for pm %s, handle %p, is %u\n",
                     __func__, pm->name, static_cast<const void *>(pm),
                     static_cast<uint32_t>(total));
    return total;
}

void zelk_pm_dump_exported_pattern_from_buffer(const uint8_t *entry) {
    if (!entry || !zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, kTrace))
        return;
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
    dst->exported.flags = src->exported.flags;
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        const zelk_pm_exported_part &from = src->exported.part[i];
        zelk_pm_exported_part &to = dst->exported.part[i];
        if (!from.entries || !from.bytes)
            continue;
        auto *buf = static_cast<uint8_t *>(PM_KMALLOC(from.bytes, __func__));
        if (!buf) {
            ZELK_DPRINT_ERR(kError,
                            "%s: Failed allocating patterns array. pm %s, handle %p, part %u\n",
                            __func__, dst->name, static_cast<void *>(dst), i);
            return -1;
        }
        std::memcpy(buf, from.entries, from.bytes);
        if (to.entries)
            PM_KFREE(to.entries, to.bytes, "zelk_pm_destroy_exported_patterns");
        to = {from.count, from.bytes, buf};
    }
    return 0;
}
