// The matcher image, read side: a "PZRS" image becomes a listed matcher (once per uuid), a
// "1TRS" image an unlisted first tier. Every field is outside input: each count and length is
// checked against the bytes that remain before it sizes anything, and a refused image leaves
// nothing behind.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "pm/zelk_pm_exported.h"
#include "pm/zelk_pm_image.h"
#include "pm/zelk_pm_patterns.h"
#include "ruledb/zelk_pm_set.h"

namespace {

const char *const kErr = kPmImageErr;
const char *const kAccel = kPmImageAccel;
const char *const kAccelErr = kPmImageAccelErr;

// Allocator bytes taken since the bytes0 snapshot. The total can also have dropped by now, and a
// negative difference cast to unsigned would read as billions, so a drop counts as 0. Growth from
// 5000 to 5600 gives 600.
uint32_t grown_since(int bytes0) {
    const int now = zelk_pmglob_memory_get_alloc_total();
    return now > bytes0 ? static_cast<uint32_t>(now - bytes0) : 0;
}

// The result goes straight back as a section reader's failure code, and the callers test it
// against 0, so it has to stay non-zero.
int refuse(const char *f, const char *field) {
    return zk::image_refuse(f, "matcher", field);
}

// Names end up behind %s in the messages and in the handle's creation, so the entry points replace
// NULL here before either use.
const char *name_or_empty(const char *name) {
    return name ? name : "";
}

// Where a section reader reads: the caller's cursor, length, scatter buffer and position.
struct Source {
    // These point at the entry point's own variables. Each section reader builds a fresh
    // image_reader from them and so continues where the previous section, or an engine's own
    // reader, stopped. Copying the values instead would make every section start at the same
    // place.
    uint8_t **cursor;
    uint32_t *left;
    zelk_vbuf *vbuf;
    zelk_vbuf_iter *pos;
    zk::image_reader reader() const { return zk::image_reader(cursor, left, vbuf, pos); }
};

using PmOwner = zk::owner<zelk_pm_h, zelk_pm_destroy>;

// An engine read as the compile builds one: its statistics get the bytes and time of the read.
struct EngineLoad {
    // Both snapshots are taken when the object is made, so it has to be declared before the engine
    // is read. record() then charges that engine with the growth and time since that moment.
    int bytes0 = zelk_pmglob_memory_get_alloc_total();
    int64_t t0 = zelk_pm_now_us();
    void record(zelk_pm_stats_common *stats) const {
        zelk_pm_stats_common_update_compile(stats, grown_since(bytes0), zelk_pm_us_since(t0), 2);
    }
};

// ---- exported patterns ----

void free_exported(zelk_pm_exported_patterns *exported) {
    // Clearing the parts after the release lets this run again on the same struct. That happens
    // when a load fails in deserialize_exported and the owning handle is destroyed afterwards.
    zelk_pm_destroy_exported_patterns(exported);
    for (zelk_pm_exported_part &p : exported->part)
        p = {};
}

// Reads one part's block: magic, entry count, byte size, then the entries. *out is assigned after
// every check has passed, so a refused block leaves the part as it was and the half-read buffer
// goes away with its owner.
int deserialize_single_exported_patterns(zelk_pm_exported_part *out, const Source &src,
                                         uint32_t part, const char *name) {
    const char *f = "zelk_pm_deserialize_single_exported_patterns";
    // The 12 bytes are the three head words. With them known to be present, the reads of magic,
    // count and size below need no check of their own.
    zk::image_reader r = src.reader();
    if (r.left() < 12) {
        ZELK_DPRINT_ERR(kAccelErr, "%s: Insufficient space for exported patterns deserialization\n",
                        f);
        return -1;
    }
    uint32_t magic = 0, count = 0, bytes = 0;
    r.u32(magic);
    if (magic != ZELK_PM_EXPORTED_MAGIC) {
        ZELK_DPRINT_ERR(kAccelErr, "%s: Wrong serialization magic %x != %x\n", f, magic,
                        ZELK_PM_EXPORTED_MAGIC);
        return -1;
    }
    r.u32(count);
    r.u32(bytes);
    // The entries fill the byte size exactly, each at least its 12-byte head.
    if (bytes > r.left())
        return refuse(f, "exported byte size");
    // An entry takes at least 12 bytes, so 40 bytes can hold at most 3 entries and a count of 4 is
    // refused. Count and size must also be zero together: entries without bytes, or bytes without
    // entries, are refused.
    if (count > bytes / 12 || (count == 0) != (bytes == 0))
        return refuse(f, "exported entry count");
    if (count == 0) {
        ZELK_DPRINT_INFO(kAccel,
                         "%s: No need to deserialize exported patterns buffer, no patterns, for pm "
                         "%s, part %u\n",
                         f, name, part);
        return 0;
    }
    // The size travels with the deleter because the matcher allocator frees by size. Each early
    // return below releases the buffer through this owner.
    zk::pm_unique<uint8_t> entries(static_cast<uint8_t *>(PM_KMALLOC(bytes, f)),
                                   zk::pm_sized_free{bytes, "zelk_pm_destroy_exported_patterns"});
    if (!entries) {
        ZELK_DPRINT_ERR(kAccelErr, "%s: Failed allocating patterns array\n", f);
        return -1;
    }
    // Zeroing first gives a defined value to any byte that the entry reader does not write.
    std::memset(entries.get(), 0, bytes);
    uint8_t *dst = entries.get();
    uint8_t *flat_cursor_stand_in = nullptr; // a scatter-buffer read has no flat cursor
    // With a scatter buffer the position is kept in src.pos, and the caller's flat cursor is not
    // handed on.
    uint8_t **cursor = src.vbuf ? &flat_cursor_stand_in : src.cursor;
    for (uint32_t i = 0; i < count; ++i) {
        // What is left of the destination, recomputed for each entry since dst moves forward. With
        // 60 bytes in total and 24 already written, the next entry may use 36.
        const uint32_t room = bytes - static_cast<uint32_t>(dst - entries.get());
        if (zelk_pm_read_pattern_data_from_buffer(cursor, src.left, src.vbuf, src.pos, &dst,
                                                  room) != 0) {
            ZELK_DPRINT_ERR(kAccelErr, "%s: Insufficient space for pattern deserialization\n", f);
            return -1;
        }
    }
    // Stopping early is refused too: the stored byte size sizes the buffer, and it is also what
    // the writer copies out when this matcher is serialized again.
    if (dst != entries.get() + bytes)
        return refuse(f, "exported entries do not fill their byte size");
    *out = {count, bytes, entries.release()};
    ZELK_DPRINT_INFO(kAccel,
                     "%s: Deserialized %u patterns of size %u. Dumping exported patterns from "
                     "buffer for pm %s, part number %u\n",
                     f, count, bytes, name, part);
    zelk_pm_dump_exported_part(out);
    return 0;
}

int deserialize_exported(zelk_pm_exported_patterns *exported, const Source &src, const char *name) {
    const char *f = "zelk_pm_deserialize_exported_data";
    // Whatever the struct held before is released first, so a reload replaces the old patterns and
    // does not leak them.
    free_exported(exported);
    for (uint32_t part = 0; part < ZELK_PM_MAX_PARTS; ++part) {
        if (deserialize_single_exported_patterns(&exported->part[part], src, part, name) != 0) {
            ZELK_DPRINT_ERR(kAccelErr, "%s: Failed deserializing patterns for part %u, pm %s\n", f,
                            part, name);
            // A failure in a later part also drops the parts read before it, so the caller gets
            // either the full set or empty parts.
            free_exported(exported);
            return -1;
        }
    }
    zk::image_reader r = src.reader();
    uint32_t flags = 0;
    if (!r.u32(flags)) {
        free_exported(exported);
        return refuse(f, "exported compilation flags");
    }
    exported->flags = flags;
    ZELK_DPRINT_INFO(kAccel, "%s: pm %s, deserialized compilation flags 0x%x\n", f, name, flags);
    return 0;
}

// ---- first tier ----

// The nine part records into pm, every present part of pm's first-tier type. 0 or -1.
int deserialize_parts(zelk_pm_h *pm, const Source &src, const char *f) {
    // A presence word leads each part, and an absent part has nothing else. For a present one,
    // zelk_tier1_deserialize also consumes the type word that the writer puts in front of the
    // engine's bytes.
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        zk::image_reader r = src.reader();
        uint32_t present = 0;
        if (!r.u32(present))
            return refuse(f, "first-tier section cut short");
        if (!present)
            continue;
        zelk_tier1_s &part = pm->parts[i];
        const EngineLoad load;
        if (zelk_tier1_deserialize(&part, src.cursor, src.left, src.vbuf, src.pos) != 0) {
            // The slot is reset so that destroying the handle finds no engine here. A part refused
            // for its type further down stays in the slot and is freed with the handle.
            part = {ZELK_TIER1_NONE, nullptr};
            return -1;
        }
        if (part.type != pm->tier1_type)
            return refuse(f, "part of another first-tier type");
        load.record(zelk_tier1_row(&part)->get_common_stats(part.handle));
        // Another presence word must follow every part but the last, so an empty rest is an error
        // here. After the last part it is allowed, because a "1TRS" image ends there.
        if (i + 1 < ZELK_PM_MAX_PARTS && *src.left == 0) {
            ZELK_DPRINT_ERR(kErr, "%s: No space left in the buffer after zelk_tier1_deserialize\n",
                            f);
            return -1;
        }
    }
    return 0;
}

// ---- pattern records ----

int read_text(zk::image_reader &r, uint32_t n, uint8_t **out, const char *f, const char *field,
              const char *no_memory) {
    if (n > r.left())
        return refuse(f, field);
    // An empty text allocates nothing and leaves *out alone, so the record keeps a NULL pointer. A
    // non-empty length has already been checked against the remaining bytes, which bounds the
    // allocation by the size of the image.
    if (n == 0)
        return 0;
    *out = static_cast<uint8_t *>(PM_KMALLOC(n, "zelk_pm_destroy_tier2"));
    if (!*out) {
        ZELK_DPRINT_ERR(kErr, no_memory, f);
        return -1;
    }
    return r.bytes(*out, n) ? 0 : -1;
}

// Reads one pattern record in exactly the field order of tier2_serialize. The fixed fields add up
// to 32 bytes, the minimum by which do_deserialize bounds the pattern count; a field added on one
// side changes the other side and that constant as well.
int deserialize_record(zelk_pm_h *pm, uint32_t index, const Source &src, const char *f) {
    zelk_ex_tier2 &rec = pm->elements[index];
    zk::image_reader r = src.reader();
    uint32_t magic = 0;
    r.u32(magic);
    if (magic != ZELK_PM_RECORD_MAGIC) {
        ZELK_DPRINT_ERR(kErr, "%s: Wrong serialization magic (%x) at the buffer\n", f, magic);
        return -1;
    }
    uint16_t k = 0;
    uint32_t m = 0;
    if (!r.u32(rec.user_id) || !r.u32(rec.flags) || !r.u16(k))
        return refuse(f, "pattern record cut short");
    // The record owns each text as soon as it exists: a later failure frees it with the handle.
    if (read_text(r, k, &rec.lss, f, "LSS length", "%s: Could not allocate lss string\n") != 0)
        return -1;
    // The length is taken from the pointer, so a record without a text has length 0 as well.
    rec.lss_len = rec.lss ? k : 0;
    if (!r.u32(m))
        return refuse(f, "pattern record cut short");
    if (read_text(r, m, &rec.re, f, "pattern text length",
                  "%s: Could not allocate pattern string\n") != 0)
        return -1;
    rec.re_len = rec.re ? m : 0;
    uint32_t present = 0;
    if (!r.u32(rec.type) || !r.u32(rec.fixed_len) || !r.u16(rec.ctx_flags) || !r.u32(present))
        return refuse(f, "pattern record cut short");
    // The set is passed on to the engine's reader, which is why do_deserialize resolves pm_set
    // before it reads any record.
    if (present) {
        const EngineLoad load;
        if (zelk_tier2_deserialize(pm->pm_set, &rec.tier2, src.cursor, src.left, src.vbuf, src.pos,
                                   pm->shmem) != 0) {
            // As with a first-tier part, the slot is cleared so that the handle's destruction
            // meets no partly read engine.
            rec.tier2 = {ZELK_TIER2_NONE, nullptr};
            ZELK_DPRINT_ERR(kErr, "%s: Could not deserialize Second tier (%u)\n", f, index);
            return -1;
        }
        load.record(zelk_tier2_get_common_stats(&rec.tier2));
    }
    // This comes last because it looks at the LSS text, the flags, the type, the fixed length and
    // the second-tier handle, all of which must be in place.
    zelk_pm_restore_record(rec);
    return 0;
}

// The rules without an LSS: count, then that many internal ids, each naming a record.
int deserialize_no_lss(zelk_pm_h *pm, const Source &src, const char *f) {
    zk::image_reader r = src.reader();
    uint32_t count = 0;
    if (!r.u32(count))
        return refuse(f, "no-LSS count");
    // Dividing the remaining bytes avoids an overflow that count * 4 could have in 32 bits. With
    // 40 bytes left, a count of 10 passes and 11 is refused.
    if (count > r.left() / 4)
        return refuse(f, "no-LSS count");
    if (count == 0)
        return 0;
    auto *ids = static_cast<uint32_t *>(PM_KMALLOC(sizeof(uint32_t) * count, "zelk_pm_no_lss_add"));
    if (!ids) {
        ZELK_DPRINT_ERR(kErr, "%s: failed to allocate pm_internal_id array (count %d)\n", f,
                        (int)count);
        return -1;
    }
    // The array joins the handle before its ids are read, so a bad id further down needs no
    // separate free.
    pm->no_lss_ids = ids;
    pm->no_lss_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.u32(ids[i]))
            return refuse(f, "no-LSS id");
        // The ids name records by index, so they run from 0 to count - 1: with 5 records, 4 is
        // accepted and 5 is refused.
        if (ids[i] >= pm->count)
            return refuse(f, "no-LSS id");
    }
    return 0;
}

// The "SZRS" trailer: the statistics words when all 28 bytes are there, and nothing after them.
int deserialize_stats(zelk_pm_h *pm, const Source &src, const char *f) {
    zk::image_reader r = src.reader();
    uint32_t magic = 0;
    r.u32(magic);
    if (magic != ZELK_PM_STATS_MAGIC) {
        ZELK_DPRINT_ERR(kErr, "%s: Wrong serialization magic (%x) at the buffer (2)\n", f, magic);
        return -1;
    }
    // Fewer than 28 remaining bytes, none included, are accepted as a trailer without statistics.
    // That return comes before the check for leftover bytes below.
    if (r.left() < 4 * ZELK_PM_STATS_WORDS)
        return 0; // the handle keeps the words it was made with
    for (std::atomic<uint32_t> &word : pm->stats) {
        uint32_t v = 0;
        r.u32(v);
        word.store(v, std::memory_order_relaxed);
    }
    if (r.left() != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: wrong serialization buffer size, left %u bytes\n", f, r.left());
        return -1;
    }
    return 0;
}

// The writer stores sixteen zero bytes for a matcher without a PM set, so an all-zero uuid means
// there is no set to look up.
bool all_zero(const zelk_pmglob_uuid &u) {
    return (u.words[0] | u.words[1] | u.words[2] | u.words[3]) == 0;
}

// The matcher holds a reference on the listed PM set its image names.
int take_set(zelk_pm_h *pm, const char *f) {
    zelk_pm_set *set = nullptr;
    // A call that reports success but gives no set counts as a failure too. pm_set is stored once
    // the reference exists, so a handle destroyed after a failure does not carry a set it holds no
    // reference on.
    if (zelk_pm_set_add_ref_to_instance(&pm->set_uuid, &set) != 0 || !set) {
        const uint32_t *u = pm->uuid.words, *s = pm->set_uuid.words;
        ZELK_DPRINT_ERR(kErr,
                        "%s: zelk_pm_set_add_ref_to_instance() failed,  pm uid <%u, %u, %u, %u>, "
                        "with pm set <%u, %u, %u, %u>\n",
                        f, u[0], u[1], u[2], u[3], s[0], s[1], s[2], s[3]);
        return -1;
    }
    pm->pm_set = set;
    return 0;
}

// A new handle from the image after the matcher uuid (which the caller copies in).
zelk_pm_h *do_deserialize(const zelk_pmglob_uuid *uuid, const Source &src,
                          zelk_pm_match_cb match_cb, const char *name) {
    // Reads the sections in the order in which zelk_pm_serialize writes them. The result is
    // unlisted; zelk_pm_deserialize_once decides whether it enters the list or is destroyed.
    const char *f = "zelk_pm_do_deserialize";
    zk::image_reader r = src.reader();
    uint32_t magic = 0;
    r.u32(magic);
    if (magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_DPRINT_ERR(kErr, "%s (%s): Wrong PM magic (%x) at the buffer\n", f, name, magic);
        return nullptr;
    }
    zelk_pmglob_uuid set_uuid{};
    r.bytes(&set_uuid, sizeof set_uuid);
    // Taken before the handle is created, so that the memory figure stored at the end includes the
    // handle itself as well as its texts and engines.
    const int bytes0 = zelk_pmglob_memory_get_alloc_total();
    uint32_t tier1_type = ZELK_TIER1_NONE, flags = 0, count = 0;
    if (!r.u32(tier1_type) || !r.u32(flags) || !r.u32(count)) {
        refuse(f, "header cut short");
        return nullptr;
    }
    // Types run below ZELK_TIER1_ROWS. deserialize_parts later requires each present part to have
    // this same type.
    if (tier1_type >= ZELK_TIER1_ROWS) {
        refuse(f, "first-tier type");
        return nullptr;
    }
    // Every record takes at least its fixed fields: the count is checked before it sizes the
    // handle's array.
    if (count > r.left() / ZELK_PM_IMAGE_RECORD_MIN) {
        refuse(f, "pattern count");
        return nullptr;
    }
    // An empty pattern list is worth a warning but does not stop the load; the record loop below
    // then has nothing to do.
    if (count == 0)
        ZELK_DPRINT_WRN(kErr,
                        "%s (%s): Number of patterns (num_tier2) in the buffer is 0 (illegal)\n", f,
                        name);
    // From here on each early return destroys the handle together with everything already attached
    // to it, until release() gives it to the caller.
    PmOwner pm(zelk_pm_create_handle(count, match_cb, flags, name));
    if (!pm) {
        ZELK_DPRINT_ERR(kErr, "%s: failed to create pm_handle\n", f);
        return nullptr;
    }
    zelk_pmglob_uuid_cpy(&pm->uuid, uuid);
    zelk_pmglob_uuid_cpy(&pm->set_uuid, &set_uuid);
    // The reference is taken before the records are read, because second tiers are read with the
    // set at hand.
    if (!all_zero(set_uuid) && take_set(pm.get(), f) != 0)
        return nullptr;
    pm->tier1_type = tier1_type;
    if (deserialize_exported(&pm->exported, src, pm->name) != 0 ||
        deserialize_parts(pm.get(), src, f) != 0)
        return nullptr;
    for (uint32_t i = 0; i < pm->count; ++i)
        if (deserialize_record(pm.get(), i, src, "zelk_ex_tier2_deserialize") != 0)
            return nullptr;
    // At least the no-LSS count and the statistics magic still have to follow the records.
    if (*src.left == 0) {
        ZELK_DPRINT_ERR(kErr, "%s: No space left in the buffer after zelk_ex_tier2_deserialize\n",
                        f);
        return nullptr;
    }
    if (deserialize_no_lss(pm.get(), src, f) != 0 || deserialize_stats(pm.get(), src, f) != 0)
        return nullptr;
    // This must come after deserialize_stats, which fills all seven words from the image. The
    // stored memory figure belongs to the matcher that was written, and this load replaces it with
    // its own.
    pm->stats[ZELK_PM_STAT_MEMORY].store(grown_since(bytes0), std::memory_order_relaxed);
    return pm.release();
}

// The listed matcher of uuid with one more reference and the caller's callback; the caller
// holds the list lock.
zelk_pm_h *take_listed(const zelk_pmglob_uuid *uuid, zelk_pm_match_cb match_cb) {
    zelk_pm_h *pm = zelk_pm_lookup_in_list(uuid);
    if (!pm)
        return nullptr;
    // The new reference is counted while the lock is still held, so the matcher found by the
    // lookup already has this caller counted when the lock is released.
    ++pm->refcount;
    // Just the slot of the current instance is rebound, and callbacks of other instances stay. The
    // listed matcher also keeps its own name, since the name given for this load is not passed
    // here.
    std::atomic_ref<zelk_pm_match_cb>(pm->cbs[zelk_apps_current_instance].match_cb)
        .store(match_cb, std::memory_order_relaxed);
    return pm;
}

// Checks the image magic and takes the matcher uuid, then leaves the rest to
// zelk_pm_deserialize_once. Those first fields are 20 bytes, so a 1000-byte image is passed on as
// 980 bytes.
zelk_pm_h *deserialize_from(const Source &src, zelk_pm_match_cb match_cb, const char *name) {
    const char *f = "zelk_pm_deserialize";
    const int64_t t0 = zelk_pm_now_us();
    name = name_or_empty(name);
    zk::image_reader r = src.reader();
    uint32_t magic = 0;
    r.u32(magic);
    if (magic != ZELK_PM_IMAGE_MAGIC) {
        ZELK_DPRINT_ERR(kErr, "%s (%s): Wrong serialization magic (%x)\n", f, name, magic);
        return nullptr;
    }
    zelk_pmglob_uuid uuid{};
    r.bytes(&uuid, sizeof uuid);
    zelk_pm_h *pm = zelk_pm_deserialize_once(&uuid, src.vbuf ? nullptr : r.cursor(), src.vbuf,
                                             r.left(), match_cb, name);
    // The time is stored for a matcher found in the list as well, where it replaces the value of
    // an earlier load.
    if (pm)
        pm->stats[ZELK_PM_STAT_DESERIALIZE_US].store(zelk_pm_us_since(t0),
                                                     std::memory_order_relaxed);
    return pm;
}

} // namespace

// ---- records beyond the image ----

void zelk_pm_restore_record(zelk_ex_tier2 &rec) {
    // The start hint is the length of the record's one first-tier string. The stored LSS
    // text also holds the anchors and the '|' between candidates, which the record's flags do
    // not always say: such a text gives no hint (an unknown start, never a wrong one).
    const uint8_t *t = rec.lss;
    // Without a text n is 0, and the tests below stop before touching t. Examples: "abc" without
    // the multi-LSS flag gives a hint of 3, while "^abc", "abc$" and "abc|de" each give 0.
    const uint32_t n = t ? rec.lss_len : 0;
    const bool one_plain_string = n > 0 && !(rec.flags & ZELK_PM_PATT_MULTI_LSS) && t[0] != '^' &&
                                  t[n - 1] != '$' && !std::memchr(t, '|', n);
    rec.tier1_len = one_plain_string ? static_cast<uint16_t>(n) : 0;
    // A plain string carries its length as its fixed length (expressions and rules carry 0);
    // with one candidate and a second tier, that tier is there only for its bytes.
    rec.literal_tier2 = rec.type == ZELK_PM_TYPE_RE && rec.tier2.handle && rec.fixed_len != 0 &&
                        !(rec.flags & ZELK_PM_PATT_MULTI_LSS);
    // Hit counts are not part of the image, so a loaded record starts counting from zero.
    rec.tier1_hits.store(0, std::memory_order_relaxed);
    rec.reported.store(0, std::memory_order_relaxed);
}

// ---- the readers ----

int read_serialized_pm_header(uint8_t **cursor, uint32_t *left, zelk_pmglob_uuid *uuid) {
    const char *f = __func__;
    zk::image_reader r(cursor, left, nullptr, nullptr);
    uint32_t magic = 0;
    if (!r.u32(magic) || magic != ZELK_PM_IMAGE_MAGIC) {
        ZELK_DPRINT_ERR(kErr, "%s: Wrong serialization magic (%x)\n", f, magic);
        return -1;
    }
    zelk_pmglob_uuid read{};
    // A missing uuid goes through the same exit as a wrong PM magic, and the message then shows
    // the magic as 0.
    const bool have_uuid = r.bytes(&read, sizeof read);
    uint32_t pm_magic = 0;
    if (!have_uuid || !r.u32(pm_magic) || pm_magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_DPRINT_ERR(kErr, "%s: Wrong PM magic (%x) at the buffer\n", f, pm_magic);
        return -1;
    }
    // The uuid is copied out after both magics have matched, so a refused header leaves the
    // caller's uuid untouched.
    if (uuid)
        zelk_pmglob_uuid_cpy(uuid, &read);
    // The result is not tested, which is how a header cut short here still returns 0. Magic, uuid
    // and PM magic are 24 bytes and this skip is 28, together the 52 of the full header.
    r.skip(sizeof(zelk_pmglob_uuid) + 12); // set uuid, first-tier type, flags, pattern count
    return 0;
}

// The list is searched twice because the lock is not held while the image is read. The first
// search avoids the work when the matcher is already listed; the second catches a thread that
// listed the same uuid in the meantime.
zelk_pm_h *zelk_pm_deserialize_once(const zelk_pmglob_uuid *uuid, const uint8_t *image,
                                    zelk_vbuf *vbuf, uint32_t size, zelk_pm_match_cb match_cb,
                                    const char *name) {
    const char *f = __func__;
    name = name_or_empty(name);
    if (size == 0 || (!image && !vbuf))
        ZELK_ASSERT_MSG("%s:Got us_buffer (%x) and buffer (%p) with size (%u)", f,
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(vbuf)),
                        static_cast<const void *>(image), size);
    bool taken = zelk_pm_list_take(f);
    zelk_pm_h *listed = take_listed(uuid, match_cb);
    zelk_pm_list_release(taken);
    if (listed) {
        ZELK_DPRINT_INFO("Z_PM", "%s: PM was found in pm_list, no need for deserializing\n", f);
        return listed;
    }
    const uint32_t *u = uuid->words;
    ZELK_DPRINT_INFO("Z_PM",
                     "%s: PM was not found in pm_list (uuid=%u,%u,%u,%u), deserializing...\n", f,
                     u[0], u[1], u[2], u[3]);
    uint8_t *cursor = const_cast<uint8_t *>(image);
    uint32_t left = size;
    zelk_vbuf_iter pos{};
    if (vbuf) {
        // The image's rest is the end of the scatter buffer.
        const uint32_t total = zelk_vbuf_size(vbuf);
        // The smaller of the two, so the subtraction below cannot wrap. For a buffer of 1000 bytes
        // and a size of 980, the position moves past the first 20.
        left = size < total ? size : total;
        zk::image_reader skip(vbuf, &pos, total);
        skip.skip(total - left);
    } else if (!image) {
        // With no bytes to read, do_deserialize refuses at its magic and does not follow the NULL
        // cursor.
        left = 0;
    }
    const Source src{&cursor, &left, vbuf, vbuf ? &pos : nullptr};
    zelk_pm_h *pm = do_deserialize(uuid, src, match_cb, name);
    if (!pm)
        return nullptr;
    // Lookup and insertion share one hold of the lock. If it were released between them, two
    // threads could both miss the uuid and list two matchers for it.
    taken = zelk_pm_list_take(f);
    listed = take_listed(uuid, match_cb);
    if (!listed)
        zelk_pm_insert_to_pm_list(pm);
    zelk_pm_list_release(taken);
    if (listed) {
        ZELK_DPRINT_INFO("Z_PM", "%s: Destroying PM\n", f);
        // This copy was not listed, so no other thread holds it. The caller gets the listed
        // matcher, whose reference take_listed has already added.
        zelk_pm_destroy(pm);
        ZELK_DPRINT_INFO("Z_PM", "%s: Deserialized PM is found in pm_list\n", f);
        return listed;
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: Deserialized PM is inserted to the pm_list\n", f);
    return pm;
}

zelk_pm_h *zelk_pm_deserialize(const uint8_t *image, uint32_t size, zelk_pm_match_cb match_cb,
                               const char *name) {
    uint8_t *cursor = const_cast<uint8_t *>(image);
    // A NULL image is treated as zero bytes whatever size says, and is then refused at the magic
    // check.
    uint32_t left = image ? size : 0;
    return deserialize_from({&cursor, &left, nullptr, nullptr}, match_cb, name);
}

zelk_pm_h *zelk_pm_test_deserialize_vbuf(zelk_vbuf *vbuf, zelk_pm_match_cb match_cb,
                                         const char *name) {
    uint8_t *cursor = nullptr;
    uint32_t left = vbuf ? zelk_vbuf_size(vbuf) : 0;
    // The position starts at the front and moves over the magic and the uuid.
    // zelk_pm_deserialize_once does not receive it and finds the place again by counting from the
    // end of the buffer.
    zelk_vbuf_iter pos{};
    return deserialize_from({&cursor, &left, vbuf, &pos}, match_cb, name);
}

int zelk_pm_deserialize_exported_data(zelk_pm_exported_patterns *exported, uint8_t **cursor,
                                      uint32_t *left, zelk_vbuf *vbuf, zelk_vbuf_iter *vbuf_pos,
                                      const char *name) {
    // A scatter read needs a position and a flat read needs a non-NULL cursor. Rejected arguments
    // leave the struct unchanged, whereas a failure inside the read leaves its parts empty.
    if (!exported || !cursor || !left || !name || (vbuf && !vbuf_pos) || (!vbuf && !*cursor)) {
        ZELK_DPRINT_ERR(kAccelErr, "%s: Failed to deserialize exported data, incorrect arguments\n",
                        __func__);
        return -1;
    }
    return deserialize_exported(exported, {cursor, left, vbuf, vbuf ? vbuf_pos : nullptr}, name);
}

zelk_pm_h *zelk_pm_deserialize_tier1(const uint8_t *image, uint32_t size, const char *name) {
    const char *f = __func__;
    const int64_t t0 = zelk_pm_now_us();
    name = name_or_empty(name);
    uint8_t *cursor = const_cast<uint8_t *>(image);
    uint32_t left = image ? size : 0;
    const Source src{&cursor, &left, nullptr, nullptr};
    zk::image_reader r = src.reader();
    uint32_t magic = 0, type = ZELK_TIER1_NONE;
    r.u32(magic);
    if (magic != ZELK_PM_IMAGE_TIER1_MAGIC) {
        ZELK_DPRINT_ERR(kErr, "%s (%s): Wrong serialization magic (%x)\n", f, name, magic);
        return nullptr;
    }
    r.u32(type);
    // The handle gets no patterns and no callback: it carries first-tier parts alone and is
    // returned without entering the PM list.
    PmOwner pm(zelk_pm_create_handle(0, nullptr, 0, name));
    if (!pm) {
        ZELK_DPRINT_ERR(kErr, "%s: failed to create pm_handle\n", f);
        return nullptr;
    }
    // Set before the parts are read, since deserialize_parts compares each part's type with it.
    pm->tier1_type = type;
    if (deserialize_parts(pm.get(), src, f) != 0)
        return nullptr;
    // The image ends with its last part, so leftover bytes mean it does not have the expected
    // layout.
    if (left != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: wrong serialization buffer size, left %u bytes\n", f, left);
        return nullptr;
    }
    pm->stats[ZELK_PM_STAT_DESERIALIZE_US].store(zelk_pm_us_since(t0), std::memory_order_relaxed);
    // Each engine that was read is asked whether its handle is valid. One that is not makes the
    // whole load fail, and the owner destroys all parts.
    for (zelk_tier1_s &part : pm->parts) {
        const zelk_tier1_ops *row = part.handle ? zelk_tier1_row(&part) : nullptr;
        if (row && !row->is_valid(part.handle)) {
            ZELK_DPRINT_ERR(kErr, "%s: %s handle is NOT valid\n", f,
                            zelk_tier1_type_name(part.type));
            return nullptr;
        }
    }
    return pm.release();
}
