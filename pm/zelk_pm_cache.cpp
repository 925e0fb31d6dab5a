// The compile cache: a compiled matcher kept by the caller as an opaque buffer beside what it
// was built from (a version text, the part map, the PM set's names, the mask-info table and a
// digest of the list), handed back instead of compiling when a later call's inputs match.
#include "pm/zelk_pm_cache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "platform/plat_hash.h"
#include "platform/plat_list.h"
#include "pm/zelk_pm_mask.h"
#include "pm/zelk_pm_one_pattern.h"

namespace {

const char *const kTopic = "zelk_debug_multi_flag_define_debug_flag(0x00000200, 0)";
// Log topic for failures while building the digest block; the cache buffer code from walk_cache on
// logs under kTopic instead.
const char *const kDigestTopic = "Z_PM";
constexpr int kDigestKind = 1;        // SHA-256
// Two u32 marks (8), then user_id, fixed_len, flags and type as u32 (16) and ctx_flags as u16 (2),
// which makes 26. A field added to feed_entry must be added here too, or the writer runs out of
// room and the digest fails.
constexpr uint32_t kRecordFixed = 26; // both marks and the entry's words
// The set uuid starts at offset 24 and the image must reach offset 40, so take_hit can patch both
// uuids once this length has been checked.
constexpr uint32_t kMinImage = 40;    // the header up to the end of the set uuid
constexpr uint32_t kImageUuidAt = 4, kImageSetUuidAt = 24;

// ---- the digest ----

// The scratch buffer the records are built in, grown as they need (zt allocator).
class Scratch {
  public:
    ~Scratch() {
        if (data_)
            ZT_KFREE(data_, cap_, "zelk_pm_cache_add_patterns");
    }
    // Returns a buffer of at least `need` bytes, or null on failure. A need of 0 on a fresh object
    // would also return null, but the callers ask for at least 26 and 4 bytes. The pointer is good
    // until the next call that has to grow the buffer.
    uint8_t *reserve(uint64_t need) {
        if (need <= cap_)
            return data_;
        // The capacity is kept in 32 bits, so larger needs are refused here. That is also what
        // makes the callers' narrowing of `need` to uint32_t lossless.
        if (need > UINT32_MAX) {
            ZELK_DPRINT_NOTICE(kDigestTopic, "realloc() failed, %d\n", -1);
            return nullptr;
        }
        void *grown = data_ ? ZT_KREALLOC(data_, cap_, need, "zelk_pm_cache_add_patterns")
                            : ZT_KMALLOC(need, "zelk_pm_cache_add_patterns");
        if (!grown) {
            ZELK_DPRINT_NOTICE(kDigestTopic, "realloc() failed, %d\n", static_cast<int>(need));
            return nullptr;
        }
        // The members change only after the allocation succeeded, so the destructor frees with the
        // size that belongs to the pointer it holds.
        data_ = static_cast<uint8_t *>(grown);
        cap_ = static_cast<uint32_t>(need);
        return data_;
    }

  private:
    uint8_t *data_ = nullptr;
    uint32_t cap_ = 0;
};

// A missing string and a string without a pattern both count as length 0, so they digest the same
// as an empty text.
uint32_t text_len(const zelk_pmglob_string *s) {
    return s && s->pattern ? s->size : 0;
}

// Feeds one pattern as lss, mark, re, mark and the fixed words. With a 3-byte lss and a 5-byte re
// the record is 3 + 5 + 26 = 34 bytes. The entry's `extra` is left out here and goes into the
// trailer, so that lists which don't use it keep their digest.
int feed_entry(vqDigest *digest, Scratch &scratch, const zelk_pm_one_pattern *e) {
    const uint32_t lss = text_len(e->lss), re = text_len(e->re);
    const uint64_t need = uint64_t(lss) + re + kRecordFixed;
    uint8_t *buf = scratch.reserve(need);
    if (!buf)
        return -1;
    zk::image_writer w(buf, static_cast<uint32_t>(need));
    // Without the mark after each text, lss "ab" with re "c" and lss "a" with re "bc" would feed
    // the same bytes.
    w.bytes(lss ? e->lss->pattern : nullptr, lss);
    w.u32(ZELK_PM_CACHE_TEXT_MARK);
    w.bytes(re ? e->re->pattern : nullptr, re);
    w.u32(ZELK_PM_CACHE_TEXT_MARK);
    w.u32(e->user_id);
    w.u32(e->fixed_len);
    w.u32(e->flags);
    w.u16(e->ctx_flags);
    w.u32(e->type);
    return w.ok() && vqDigestUpdate(digest, buf, need) == 0 ? 0 : -1;
}

using Params = std::vector<std::pair<const char *, uint32_t>>;

// The global parameters (name -> id), sorted by name: the hash's own order is its buckets'.
int sorted_params(void *hash, Params &out) {
    auto *h = static_cast<hash_t *>(hash);
    if (!h || hash_nelements(h) <= 0)
        return 0;
    hash_iter_t *it = hash_iterator_create(h, "zelk_pm_cache_add_patterns");
    if (!it)
        return -1;
    // The vector may throw while the iterator is open; catching here lets the iterator be
    // destroyed and turns the exception into the -1 that callers expect.
    try {
        out.reserve(static_cast<size_t>(hash_nelements(h)));
        while (hash_iterator_next_ent(it)) {
            const auto *name = reinterpret_cast<const char *>(hash_iterator_get_key(it));
            out.emplace_back(name ? name : "", static_cast<uint32_t>(hash_iterator_get_val(it)));
        }
    } catch (const std::bad_alloc &) {
        hash_iterator_destroy(it);
        return -1;
    }
    hash_iterator_destroy(it);
    std::sort(out.begin(), out.end(),
              [](const auto &a, const auto &b) { return std::strcmp(a.first, b.first) < 0; });
    return 0;
}

// Feeds the inputs that the per-pattern records don't carry: each pattern's extra, the part map's
// indexes and the sorted global parameters. The map's names, reserved and no_lss values are not
// digested; same_part_map compares those against the cache buffer, so a change of index alone is
// caught here.
int feed_trailer(vqDigest *digest, Scratch &scratch, zelk_pm_patterns *list,
                 const zelk_pm_mappings *mappings) {
    const auto *map = mappings && mappings->part_map_len
                          ? static_cast<const zelk_pm_part_map_entry *>(mappings->part_map)
                          : nullptr;
    const uint32_t map_len = map ? mappings->part_map_len : 0;
    Params params;
    if (sorted_params(mappings ? mappings->global_params : nullptr, params) != 0)
        return -1;
    bool any_extra = false;
    void *e = nullptr;
    // A first pass over the list finds out whether any extra is set. If a trailer is needed for
    // any reason, the extras of all patterns are written, zeros included, so a value stays tied to
    // its pattern's position.
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        any_extra = any_extra || static_cast<const zelk_pm_one_pattern *>(e)->extra != 0;
    // Lists without these inputs digest as they always did.
    if (!any_extra && map_len == 0 && params.empty())
        return 0;
    // The mark, one word per pattern, one per map entry, then name, terminator and id per
    // parameter. Three patterns, two map entries and one parameter "port" need 4 + 12 + 8 + 9 = 33
    // bytes. This sum must match the writes below.
    uint64_t need = 4 + 4 * uint64_t(lst_nelements(list)) + 4 * uint64_t(map_len);
    for (const auto &[name, id] : params)
        need += std::strlen(name) + 1 + 4;
    uint8_t *buf = scratch.reserve(need);
    if (!buf)
        return -1;
    zk::image_writer w(buf, static_cast<uint32_t>(need));
    w.u32(ZELK_PM_CACHE_TRAILER_MARK);
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        w.u32(static_cast<const zelk_pm_one_pattern *>(e)->extra);
    for (uint32_t i = 0; i < map_len; ++i)
        w.u32(map[i].index);
    for (const auto &[name, id] : params) {
        // The terminator is written too, so it separates the name from the id that follows.
        w.bytes(name, static_cast<uint32_t>(std::strlen(name) + 1));
        w.u32(id);
    }
    return w.ok() && vqDigestUpdate(digest, buf, need) == 0 ? 0 : -1;
}

} // namespace

// Patterns are fed in list order, so the same patterns in another order give another digest. After
// a -1 the digest may already hold some records and must be dropped, not finished.
int zelk_pm_cache_add_patterns(vqDigest *digest, zelk_pm_patterns *list,
                               const zelk_pm_mappings *mappings) {
    if (!digest || !list)
        return -1;
    Scratch scratch;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e))
        if (feed_entry(digest, scratch, static_cast<const zelk_pm_one_pattern *>(e)) != 0)
            return -1;
    return feed_trailer(digest, scratch, list, mappings);
}

// Builds the block that stands for a call's inputs: flags, pattern count, then the digest. With
// SHA-256 that is 4 + 4 + 32 = 40 bytes. On success the caller owns the block and frees it with
// the returned length under the tag "zelk_pm_gen_cache_buf"; on failure after the first check the
// outputs are null and 0.
int zelk_pm_gen_cache_buf_with_mappings(zelk_pm_patterns *list, uint32_t flags,
                                        const zelk_pm_mappings *mappings, uint8_t **block,
                                        uint32_t *length) {
    if (!block || !length)
        return -1;
    *block = nullptr;
    *length = 0;
    zk::owner<vqDigest, vqDeleteDigest> digest(vqNewDigest(kDigestKind));
    if (!digest || vqDigestInit(digest.get()) != 0) {
        ZELK_DPRINT_NOTICE(kDigestTopic, "vqNewDigest() failed\n");
        return -1;
    }
    // This also refuses a null list, before its element count is read below.
    if (zelk_pm_cache_add_patterns(digest.get(), list, mappings) != 0) {
        ZELK_DPRINT_NOTICE(kDigestTopic, "zelk_pm_cache_add_patterns() failed\n");
        return -1;
    }
    const uint32_t size = 8 + static_cast<uint32_t>(vqDigestDigestSize(digest.get()));
    zk::zt_unique<uint8_t> out(static_cast<uint8_t *>(ZT_KMALLOC(size, "zelk_pm_gen_cache_buf")),
                               zk::zt_sized_free{size, "zelk_pm_gen_cache_buf"});
    if (!out) {
        ZELK_DPRINT_NOTICE(kDigestTopic, "zt_kmalloc() failed, %d\n", static_cast<int>(size));
        return -1;
    }
    // The writer covers just the two leading words; vqDigestFinal puts the digest straight behind
    // them.
    zk::image_writer w(out.get(), 8);
    w.u32(flags);
    w.u32(static_cast<uint32_t>(lst_nelements(list)));
    if (vqDigestFinal(digest.get(), out.get() + 8) != 0)
        return -1;
    *block = out.release();
    *length = size;
    return 0;
}

// Builds a fresh block and compares it with the cached one. A difference is not a failure: the
// result is 0 with *equal at 0, and the fresh block passes to the caller, who can store it without
// digesting again. On a match the fresh block is freed and *new_block is null.
int zelk_pm_cache_cmp_with_mappings(zelk_pm_patterns *list, uint32_t flags,
                                    const zelk_pm_mappings *mappings, const uint8_t *cached,
                                    uint32_t cached_len, int *equal, uint8_t **new_block,
                                    uint32_t *new_length) {
    if (!equal || !new_block || !new_length)
        return -1;
    *equal = 0;
    uint8_t *block = nullptr;
    uint32_t len = 0;
    if (zelk_pm_gen_cache_buf_with_mappings(list, flags, mappings, &block, &len) != 0) {
        ZELK_DPRINT_NOTICE(kDigestTopic, "zelk_pm_gen_cache_buf() failed\n");
        return -1;
    }
    // A null cached block counts as different, and the length test comes first so that memcmp
    // stays inside both blocks.
    if (cached && cached_len == len && std::memcmp(cached, block, len) == 0) {
        ZT_KFREE(block, len, "zelk_pm_gen_cache_buf");
        *equal = 1;
        *new_block = nullptr;
        *new_length = 0;
        return 0;
    }
    *new_block = block;
    *new_length = len;
    return 0;
}

// Without mappings the digest gets a trailer only if some pattern has a nonzero extra, so the
// result equals that of a call with an empty part map and no global parameters.
int zelk_pm_gen_cache_buf(zelk_pm_patterns *list, uint32_t flags, uint8_t **block,
                          uint32_t *length) {
    return zelk_pm_gen_cache_buf_with_mappings(list, flags, nullptr, block, length);
}

int zelk_pm_cache_cmp(zelk_pm_patterns *list, uint32_t flags, const uint8_t *cached,
                      uint32_t cached_len, int *equal, uint8_t **new_block, uint32_t *new_length) {
    return zelk_pm_cache_cmp_with_mappings(list, flags, nullptr, cached, cached_len, equal,
                                           new_block, new_length);
}

// ---- the cache buffer ----

namespace {

// Where the fields of a cache buffer lie, every length checked against what remains.
struct CacheView {
    const uint8_t *version = nullptr;
    uint32_t version_len = 0;
    const uint8_t *part_map = nullptr;
    uint32_t part_map_len = 0;
    const uint8_t *pm_data = nullptr;
    uint32_t pm_data_len = 0;
    uint32_t mask_flag = 0;
    const uint8_t *mask = nullptr;
    uint32_t mask_len = 0;
    const uint8_t *digest = nullptr;
    uint32_t digest_len = 0;
    uint8_t *image = nullptr;
    uint32_t image_len = 0;
};

// Returns -1 so that a caller can log and leave in one statement.
int refuse(const char *f, const char *what) {
    ZELK_DPRINT_NOTICE(kTopic, "%s: invalid format, %s\n", f, what);
    return -1;
}

// A field of len bytes followed by `after` bytes of length words: *at points at it.
bool field(zk::image_reader &r, uint32_t len, uint32_t after, const uint8_t **at) {
    if (uint64_t(len) + after > r.left())
        return false;
    *at = r.cursor();
    return r.skip(len);
}

// Reads the sections in the order take_miss writes them: version, part map, PM data, mask flag and
// mask, digest block, image. Each has a length word in front, and the mask flag sits before the
// mask's length. A change of layout must be made in both functions.
int walk_cache(uint8_t *buf, uint32_t len, CacheView &v, const char *f) {
    zk::image_reader r(buf, len);
    if (!r.u32(v.version_len))
        return refuse(f, "01");
    if (!field(r, v.version_len, 0, &v.version))
        return refuse(f, "illegal ver len");
    if (!r.u32(v.part_map_len) || !field(r, v.part_map_len, 4, &v.part_map))
        return refuse(f, "02");
    // The result needs no check, since field() has just made sure that 4 bytes follow the part
    // map. The later words rest on the same rule: 8 bytes after the PM data, 4 after the mask and
    // 4 after the digest.
    r.u32(v.pm_data_len);
    if (!field(r, v.pm_data_len, 8, &v.pm_data))
        return refuse(f, "2");
    r.u32(v.mask_flag);
    r.u32(v.mask_len);
    if (!field(r, v.mask_len, 4, &v.mask))
        return refuse(f, "2");
    r.u32(v.digest_len);
    if (!field(r, v.digest_len, 4, &v.digest))
        return refuse(f, "3");
    r.u32(v.image_len);
    // The image must fill the rest exactly, so a truncated buffer and one with trailing bytes are
    // both refused.
    if (v.image_len != r.left())
        return refuse(f, "4");
    v.image = buf + (r.cursor() - buf); // the caller's buffer, patched on a hit
    // The stored version may lack a terminator, so the print is bounded by its length.
    ZELK_DPRINT_NOTICE(kTopic, "%s: curr_cached_ver=%.*s\n", f, static_cast<int>(v.version_len),
                       reinterpret_cast<const char *>(v.version));
    return 0;
}

// The stored length counts the terminator: "1.0" matches a section of 4 bytes.
bool same_version(const CacheView &v, const char *version) {
    const size_t n = std::strlen(version) + 1;
    return v.version_len == n && std::memcmp(v.version, version, n) == 0;
}

// A null map and a length of 0 both come out as null with *len 0, so callers can loop on the
// length without testing the pointer.
const zelk_pm_part_map_entry *part_map_of(const zelk_pm_mappings *m, uint32_t *len) {
    *len = m && m->part_map ? m->part_map_len : 0;
    return *len ? static_cast<const zelk_pm_part_map_entry *>(m->part_map) : nullptr;
}

// Every entry of the call's map, in order, as the section holds it, and nothing more.
bool same_part_map(const CacheView &v, const zelk_pm_mappings *mappings) {
    uint32_t n = 0;
    const zelk_pm_part_map_entry *map = part_map_of(mappings, &n);
    zk::image_reader r(v.part_map, v.part_map_len);
    for (uint32_t i = 0; i < n; ++i) {
        if (!map[i].name)
            return false;
        const size_t name = std::strlen(map[i].name) + 1;
        uint32_t third = 0, second = 0;
        // The length is tested first, so the two reads and the memcmp stay inside the section.
        // After the reads the cursor stands on the stored name.
        if (r.left() < 8 + name || !r.u32(third) || !r.u32(second) || third != map[i].reserved ||
            second != map[i].no_lss || std::memcmp(r.cursor(), map[i].name, name) != 0)
            return false;
        r.skip(static_cast<uint32_t>(name));
    }
    // Leftover bytes mean that the cached map had more entries than this call's.
    return r.left() == 0;
}

// The 9 is the two words plus the name's terminator. The total must agree with what write_part_map
// writes, since take_miss sizes its allocation by it and fails if any byte is left over.
uint64_t part_map_section_size(const zelk_pm_mappings *mappings) {
    uint32_t n = 0;
    const zelk_pm_part_map_entry *map = part_map_of(mappings, &n);
    uint64_t size = 0;
    for (uint32_t i = 0; i < n; ++i)
        size += 9 + std::strlen(map[i].name ? map[i].name : "");
    return size;
}

void write_part_map(zk::image_writer &w, const zelk_pm_mappings *mappings) {
    uint32_t n = 0;
    const zelk_pm_part_map_entry *map = part_map_of(mappings, &n);
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = map[i].name ? map[i].name : "";
        w.u32(map[i].reserved);
        w.u32(map[i].no_lss);
        w.bytes(name, static_cast<uint32_t>(std::strlen(name) + 1));
    }
}

void put_bytes(uint8_t *at, const void *src, size_t n) {
    std::memcpy(at, src, n);
}

// What one call holds until it returns; everything is released on the way out.
struct CacheCall {
    const char *f;
    zelk_pm_patterns *list;
    zelk_pm_set *set;
    uint32_t flags;
    const zelk_pm_mappings *mappings;
    const char *version;
    int32_t mask_flag;
    zelk_pm_mask_info **mask_info;
    zelk_pm_error *err;
    const char *name;

    uint8_t *block = nullptr; // the digest block of this call's inputs
    uint32_t block_len = 0;
    zelk_pm_h *pm = nullptr;
    uint8_t *image = nullptr;
    uint32_t image_len = 0;

    ~CacheCall() {
        if (block)
            ZT_KFREE(block, block_len, "zelk_pm_gen_cache_buf");
        if (image)
            PM_KFREE(image, image_len, "zelk_pm_serialize");
        if (pm)
            zelk_pm_destroy(pm);
    }

    int build_block() {
        // After a digest mismatch is_hit has already left the fresh block here, so it is reused.
        // Without a cache, or when version, mask flag or part map differed, it is built now.
        if (block)
            return 0;
        if (zelk_pm_gen_cache_buf_with_mappings(list, flags, mappings, &block, &block_len) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_gen_cache_buf() failed\n", f);
            return -1;
        }
        return 0;
    }

    // 1 for a hit, 0 for a miss, -1 on failure.
    int is_hit(const CacheView &v) {
        if (!same_version(v, version) || v.mask_flag != static_cast<uint32_t>(mask_flag) ||
            !same_part_map(v, mappings))
            return 0;
        int equal = 0;
        if (zelk_pm_cache_cmp_with_mappings(list, flags, mappings, v.digest, v.digest_len, &equal,
                                            &block, &block_len) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_cache_cmp() failed\n", f);
            return -1;
        }
        return equal;
    }

    // The cached image, patched to be a new matcher of the caller's set.
    int take_hit(const CacheView &v) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: equals to cached pm, no need to compile\n", f);
        // Checked before the set is touched: a short image must not leave names behind.
        if (v.image_len < kMinImage)
            return refuse(f, "5");
        // Stays all zero when there is no set, which overwrites any set uuid the cached image
        // carried.
        zelk_pmglob_uuid set_uuid{};
        if (set) {
            zelk_pmglob_uuid *u = nullptr;
            if (zelk_pm_set_get_uuid(set, &u) != 0 || !u) {
                ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_set_get_uuid() failed\n", f);
                return -1;
            }
            set_uuid = *u;
        }
        if (mask_flag && zelk_pm_mask_info_deserialize(reinterpret_cast<const uint32_t *>(v.mask),
                                                       v.mask_len, mask_info) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_serialize_mask_info() failed\n", f);
            return -1;
        }
        // A buffer built without a set has no names to give back.
        if (set && v.pm_data_len && zelk_pm_set_add_pm_data(set, v.pm_data, v.pm_data_len) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_set_add_pm_data() failed\n", f);
            return -1;
        }
        zelk_pmglob_uuid fresh{};
        zelk_pmglob_uuid_build(&fresh);
        // The patch changes the caller's buffer itself. That doesn't spoil later hits, because
        // is_hit never looks at the image, but a later hit on the same buffer also rewrites the
        // uuids in an image returned earlier.
        put_bytes(v.image + kImageUuidAt, &fresh, sizeof fresh);
        put_bytes(v.image + kImageSetUuidAt, &set_uuid, sizeof set_uuid);
        return 0;
    }

    // Compiles, serialises and builds the new cache buffer around the image.
    int take_miss(uint8_t **out, uint32_t *out_len, uint32_t *image_at) {
        if (build_block() != 0)
            return -1;
        pm = zelk_pm_compile_ex(nullptr, set, list, ZELK_PM_TIER1_THIN_NFA, nullptr, flags,
                                const_cast<zelk_pm_mappings *>(mappings), err, name);
        if (!pm) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_compile_ex() failed\n", f);
            return -1;
        }
        if (zelk_pm_serialize(pm, &image, &image_len) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_serialize() failed\n", f);
            return -1;
        }
        // Both lengths stay 0 without a set or a mask flag; the sections are then empty but their
        // words are still written.
        uint32_t pm_data = 0, mask = 0;
        if (set && zelk_pm_set_get_pm_data_serialized_len(set, &pm_data) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: pm_set_get_pm_data_serialized_len() failed\n", f);
            return -1;
        }
        if (mask_flag && zelk_pm_mask_info_get_serialized_len(pm, &mask) != 0)
            return -1;
        const uint32_t version_len = static_cast<uint32_t>(std::strlen(version) + 1);
        const uint64_t part_map = part_map_section_size(mappings);
        // The 28 is seven words: six lengths and the mask flag. Version "1.0" (4), one map entry
        // "abc" (12), no PM data or mask, a block of 40 and an image of 100 give 28 + 4 + 12 + 40
        // + 100 = 184.
        const uint64_t size =
            28 + uint64_t(version_len) + part_map + pm_data + mask + block_len + image_len;
        uint8_t *buf = size <= UINT32_MAX
                           ? static_cast<uint8_t *>(ZT_KMALLOC(size, "zelk_pm_compile_with_cache"))
                           : nullptr;
        if (!buf) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zt_kmalloc() failed, %d\n", f, static_cast<int>(size));
            return -1;
        }
        // Frees the buffer on the early returns below, until release() passes it to the caller.
        zk::zt_unique<uint8_t> owned(buf, zk::zt_sized_free{size, "zelk_pm_compile_with_cache"});
        uint8_t *cursor = buf;
        uint32_t left = static_cast<uint32_t>(size);
        // The writer works through pointers to cursor and left, so its writes and the moves made
        // by pass() advance the same position.
        zk::image_writer w(&cursor, &left);
        // The PM data and the mask info are written in place by their owners: the writer's
        // cursor is moved past them by hand.
        auto pass = [&](uint32_t n) {
            cursor += n;
            left -= n;
        };
        w.u32(version_len);
        w.bytes(version, version_len);
        w.u32(static_cast<uint32_t>(part_map));
        write_part_map(w, mappings);
        w.u32(pm_data);
        // The room must be checked before an owner writes in place, because pass() subtracts from
        // left without a check of its own.
        if (!w.ok() || left < pm_data)
            return -1;
        if (set && zelk_pm_set_get_pm_data_serialize(set, cursor, pm_data) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: pm_set_get_pm_data_serialized_len() failed\n", f);
            return -1;
        }
        pass(pm_data);
        w.u32(static_cast<uint32_t>(mask_flag));
        w.u32(mask);
        if (!w.ok() || left < mask || (mask_flag && write_mask_info(cursor, mask) != 0))
            return -1;
        pass(mask);
        w.u32(block_len);
        w.bytes(block, block_len);
        // The position after this word is where the image starts; in the example above that is 84,
        // leaving 184 - 84 = 100 bytes for the image.
        w.u32(image_len);
        *image_at = static_cast<uint32_t>(cursor - buf);
        w.bytes(image, image_len);
        // Nothing may be left over: the caller computes the image length as the total minus
        // image_at, and walk_cache demands an exact fit when the buffer comes back.
        if (!w.ok() || left != 0)
            return -1;
        *out = owned.release();
        *out_len = static_cast<uint32_t>(size);
        return 0;
    }

    // The mask info written in place, and read back into the caller's table.
    int write_mask_info(uint8_t *at, uint32_t len) {
        if (zelk_pm_mask_info_serialize(pm, reinterpret_cast<uint32_t *>(at), len) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_mask_info_serialize() failed\n", f);
            return -1;
        }
        if (zelk_pm_mask_info_deserialize(reinterpret_cast<const uint32_t *>(at), len, mask_info) !=
            0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_serialize_mask_info() failed\n", f);
            return -1;
        }
        ZELK_DPRINT_NOTICE(kTopic, "%s: _mask_info %p\n", f, static_cast<void *>(*mask_info));
        return 0;
    }
};

} // namespace

// Returns an image on both paths, but its storage differs. On a hit it lies inside the caller's
// `cache` and *new_cache stays null, so that buffer must be kept. On a miss it is the tail of
// *new_cache, which the caller then owns. Either way the image is not a separate allocation and
// must not be freed by itself.
int zelk_pm_compile_with_cache(zelk_pm_patterns *list, zelk_pm_set *set, uint32_t flags,
                               zelk_pm_mappings *mappings, uint8_t *cache, uint32_t cache_len,
                               const char *version, int32_t mask_info_flag,
                               zelk_pm_mask_info **mask_info, zelk_pm_error *err, const char *name,
                               uint8_t **new_cache, uint32_t *new_cache_len, uint8_t **image,
                               uint32_t *image_len) {
    const char *f = __func__;
    if (err)
        std::memset(err, 0, sizeof *err);
    if (new_cache)
        *new_cache = nullptr;
    if (new_cache_len)
        *new_cache_len = 0;
    if (image)
        *image = nullptr;
    if (image_len)
        *image_len = 0;
    bool ok = false;
    // Runs on the returns that leave ok false, so a caller never gets a mask table along with a
    // failure, and a given err has a non-null message. `call` is declared later and is therefore
    // destroyed first, with its pm, before this guard runs.
    zk::scope_guard on_failure([&] {
        if (ok)
            return;
        if (mask_info && *mask_info) {
            zelk_pm_mask_info_destroy(*mask_info);
            *mask_info = nullptr;
        }
        if (err && !err->message)
            err->message = "";
    });
    // This must stay the only return between the guard and the clearing of *mask_info: here
    // mask_info is null, so the guard doesn't read a value the caller may not have initialised.
    if (mask_info_flag && !mask_info) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: _mask_info is NULL\n", f);
        return -1;
    }
    if (mask_info)
        *mask_info = nullptr;
    if (!list || !new_cache || !new_cache_len || !image || !image_len) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_INVALID_ARGS, f);
        return -1;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: _version_str=%s\n", f, version ? version : "(null)");
    // The reset has to come before take_hit, which adds the cached PM data to this same set.
    if (set && zelk_pm_set_reset_pm_data(set) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: pm_set_reset_pm_data() failed\n", f);
        return -1;
    }
    if (!version) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid _version_str\n", f);
        return -1;
    }
    CacheCall call{f, list, set, flags, mappings, version, mask_info_flag, mask_info, err, name};
    if (cache) {
        CacheView v;
        // A malformed cache fails the call; it is not treated as a miss. To get a compile, the
        // caller has to pass a null cache.
        if (walk_cache(cache, cache_len, v, f) != 0)
            return -1;
        const int hit = call.is_hit(v);
        if (hit < 0)
            return -1;
        if (hit) {
            if (call.take_hit(v) != 0)
                return -1;
            *image = v.image;
            *image_len = v.image_len;
            ok = true;
            return 0;
        }
    }
    // Reached without a cache or after a miss; `call` may already hold the digest block from the
    // comparison.
    uint8_t *buf = nullptr;
    uint32_t len = 0, image_at = 0;
    if (call.take_miss(&buf, &len, &image_at) != 0)
        return -1;
    *new_cache = buf;
    *new_cache_len = len;
    *image = buf + image_at;
    *image_len = len - image_at;
    ok = true;
    return 0;
}
