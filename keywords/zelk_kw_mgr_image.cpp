// The keyword manager's image "GZRS" (its keywords' "KZRS" headers and bodies inside), the
// duplicate made through it, and the program written back as rule text with part names.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "keywords/zelk_kw_extract.h"
#include "keywords/zelk_kw_jump.h"
#include "keywords/zelk_kw_length.h"
#include "keywords/zelk_kw_mgr.h"
#include "keywords/zelk_kw_stateop.h"
#include "keywords/zelk_kw_test.h"

namespace {

constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "keyword manager";
constexpr uint32_t kMagic = 0x53525a47;   // "GZRS"
constexpr uint32_t kTrailer = 0x53525a53; // "SZRS"
// Magic, count, part counts, trailer and the 8-byte statistics.
constexpr uint32_t kFixedSize = 8 + 4 * ZELK_KW_MAX_PARTS + 4 + 8;

// The kinds whose keywords travel in images, with what the manager's reader checks beyond the
// kind's own reader: the number cells the kind keeps besides the header's (each must name an
// extract keyword that runs before it), whether the keyword fits its place in the program,
// and whether its create always makes it anchored. A kind joins the images by adding its row;
// a type without a row is refused.
struct ImageKind {
    uint32_t type;
    uint32_t (*cells)(const zelk_kw_abs *kw, const zelk_kw_int **out); // may be NULL
    bool (*fits_position)(const zelk_kw_abs *kw, uint32_t position);   // may be NULL
    bool anchored = false;
};
// zelk_kw_cells reads this table as well, so a row with a missing cells function also hides that
// kind's extra cells from the callers of zelk_kw_cells.
constexpr ImageKind kImageKinds[] = {
    {ZELK_KW_TYPE_DATA, nullptr, nullptr},
    {ZELK_KW_TYPE_CONTENT, nullptr, nullptr},
    {ZELK_KW_TYPE_FLOWBITS, zelk_kw_stateop_cells, nullptr, true},
    {ZELK_KW_TYPE_STATEOP_GLOBAL, nullptr, nullptr, true},
    {ZELK_KW_TYPE_STATEOP, zelk_kw_stateop_cells, nullptr, true},
    {ZELK_KW_TYPE_EXTRACT, zelk_kw_extract_cells, zelk_kw_extract_fits_position, true},
    {ZELK_KW_TYPE_LENGTH, zelk_kw_length_cells, nullptr, true},
    {ZELK_KW_TYPE_ISDATAAT, zelk_kw_length_cells, nullptr, true},
    {ZELK_KW_TYPE_TEST, zelk_kw_test_cells, nullptr, true},
    {ZELK_KW_TYPE_BYTE_TEST, zelk_kw_test_cells, nullptr, true},
    {ZELK_KW_TYPE_JUMP, zelk_kw_jump_cells, nullptr, true},
    {ZELK_KW_TYPE_BYTE_JUMP, zelk_kw_jump_cells, nullptr, true},
    {ZELK_KW_TYPE_PCRE, nullptr, nullptr},
    {ZELK_KW_TYPE_RE, nullptr, nullptr},
    {ZELK_KW_TYPE_INSPECT, nullptr, nullptr},
    {ZELK_KW_TYPE_VQCODE, nullptr, nullptr},
    {ZELK_KW_TYPE_NO_MATCH, nullptr, nullptr, true},
};

const ImageKind *image_kind(uint32_t type) {
    for (const ImageKind &k : kImageKinds)
        if (k.type == type)
            return &k;
    return nullptr;
}

// Used in log messages, where the type may be one that has no entry in zelk_kw_types.
const char *type_name(uint32_t type) {
    return type < ZELK_KW_TYPES ? zelk_kw_types[type].name : "invalid";
}

// What a loaded keyword must be, beyond what its kind's reader checked: the kind of its
// entry (execute and destroy dispatch on the header's type), a header the compile could have
// made, cells that name extract keywords before it, and its place. The reason, or NULL.
const char *misfit(const zelk_kw_mgr *mgr, uint32_t position, uint32_t entry_type,
                   const ImageKind &kind) {
    zelk_kw_abs *kw = mgr->keywords[position];
    // Has to come first, because kind was looked up from the entry's type, and the tests below
    // would apply the wrong row to a keyword of another type.
    if (kw->type != entry_type)
        return "keyword of another type than its entry";
    if (!zelk_kw_abs_validate(kw, nullptr))
        return "keyword header the compile refuses";
    // Resumed from a back-track point, a floating keyword must get further than it got: one
    // that does not move the offset, or a kind that examines one position only, would find
    // the same again and again.
    if (zelk_kw_abs_is_floating(kw) && (kind.anchored || !zelk_kw_abs_changes_offset(kw)))
        return "floating keyword that cannot move on";
    // A negated keyword's non-match is its match: it must neither search on nor move.
    if (zelk_kw_abs_is_negated(kw) &&
        (zelk_kw_abs_is_floating(kw) || zelk_kw_abs_changes_offset(kw)))
        return "negated keyword that moves on";
    const zelk_kw_int *cells[ZELK_KW_MAX_CELLS];
    const uint32_t n = zelk_kw_cells(kw, cells);
    for (uint32_t i = 0; i < n; ++i) {
        if (!zelk_kw_int_is_extracted(cells[i]))
            continue;
        // An extracted cell's value is the position of the keyword that fills it. At position 3
        // the values 0 to 2 can pass, while 3 and -1 are refused. The range test also keeps the
        // lookup within loaded entries. Execution depends on this rule, since it does not clear
        // the extraction array before a run.
        const int32_t at = cells[i]->value;
        if (at < 0 || static_cast<uint32_t>(at) >= position ||
            mgr->keywords[at]->type != ZELK_KW_TYPE_EXTRACT)
            return "cell naming no extract keyword before it";
    }
    if (kind.fits_position && !kind.fits_position(kw, position))
        return "keyword out of its place";
    return nullptr;
}

// Also works for a half-read manager: zelk_kw_mgr_create leaves the pointers NULL when it gets no
// keywords, so entries not yet reached are still NULL.
void destroy_loaded(zelk_kw_mgr *mgr, void *shmem) {
    zelk_kw_mgr_destroy(mgr, shmem);
}

} // namespace

// Collects pointers into the keyword itself, so they last as long as it does. The header's offset
// and depth come first, then what the kind adds: a kind with two cells of its own gives 4, and a
// type without a row or without a cells function gives 2.
uint32_t zelk_kw_cells(const zelk_kw_abs *kw, const zelk_kw_int *out[ZELK_KW_MAX_CELLS]) {
    out[0] = &kw->offset;
    out[1] = &kw->depth;
    const ImageKind *kind = image_kind(kw->type);
    return 2 + (kind && kind->cells ? kind->cells(kw, out + 2) : 0);
}

// ---- the image ----

int zelk_kw_mgr_serialize_get_size(void *h) {
    const char *f = "zelk_kw_mgr_serialize_get_size";
    const auto *mgr = static_cast<const zelk_kw_mgr *>(h);
    if (!mgr) {
        ZELK_DPRINT_NOTICE(kTopic, "%s:mgr object is NULL\n", f);
        return 0;
    }
    // Summed in 64 bits, so that the sizes of up to 100 keywords cannot wrap before the limit is
    // tested at the end.
    int64_t size = kFixedSize;
    for (uint32_t i = 0; i < mgr->count; ++i) {
        const zelk_kw_abs *kw = mgr->keywords[i];
        const zelk_kw_vtable *ops = zelk_kw_ops(kw);
        const uint32_t n = ops ? ops->get_serialized_size(kw) : 0;
        // One keyword without a size makes the whole image impossible, so no partial sum is
        // returned.
        if (n == 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: failed to get serialize size for keyword %d (%s)\n", f,
                               (int)i, kw ? type_name(kw->type) : "NULL");
            return 0;
        }
        // The 4 bytes are the type word in front of the keyword. Two keywords of 60 and 44 bytes
        // give 148 + 64 + 48 = 260.
        size += 4 + int64_t(n);
    }
    // A sum that does not fit the int result is reported as 0, which callers already treat as
    // failure.
    return size > INT32_MAX ? 0 : static_cast<int>(size);
}

int zelk_kw_mgr_serialize(void *h, uint8_t **cursor, uint32_t *left) {
    const char *f = "zelk_kw_mgr_serialize";
    const auto *mgr = static_cast<const zelk_kw_mgr *>(h);
    if (!mgr || !cursor || !*cursor || !left) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_INVALID_ARGS, f);
        return -1;
    }
    // Measuring first means that a keyword that cannot be written or a short buffer is found
    // before the first byte goes out. A failure further down can leave part of an image behind and
    // the cursor moved.
    const int size = zelk_kw_mgr_serialize_get_size(h);
    if (size <= 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to get kw_mgr serialization buf size\n", f);
        return -1;
    }
    if (*left < static_cast<uint32_t>(size)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: serialization buffer is too small (%d < %d)\n", f,
                           (int)*left, size);
        return -1;
    }
    // The writer works on the caller's cursor and left, so its words and the bytes written by the
    // keywords' own serialize functions follow each other without any copying back.
    zk::image_writer w(cursor, left);
    w.u32(kMagic);
    w.u32(mgr->count);
    for (uint32_t count : mgr->part_counts)
        w.u32(count);
    for (uint32_t i = 0; i < mgr->count; ++i) {
        const zelk_kw_abs *kw = mgr->keywords[i];
        // The type goes in front of the keyword because the reader needs it to choose the
        // deserialize function before it sees the keyword.
        w.u32(kw->type);
        // The vtable is used without a test because the size pass above has already failed for a
        // keyword that has none.
        if (!w.ok() || zelk_kw_ops(kw)->serialize(kw, cursor, left) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: failed to serialize keyword %d (%s)\n", f, (int)i,
                               type_name(kw->type));
            return -1;
        }
    }
    w.u32(kTrailer);
    if (!w.ok() || zelk_pm_stats_common_serialize(&mgr->stats, cursor, left) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: statistics serialization failed\n", f);
        return -1;
    }
    return 0;
}

void *zelk_kw_mgr_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_mgr_deserialize";
    // A NULL buffer behind the cursor is accepted only when the image is read from a vbuf.
    if (!r || !r->cursor || !r->left || (!r->vbuf && !*r->cursor)) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_INVALID_ARGS, f);
        return nullptr;
    }
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    uint32_t magic = 0, count = 0;
    if (!rd.u32(magic) || magic != kMagic) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Wrong serialization magic (%x) at the buffer\n", f,
                           magic);
        return nullptr;
    }
    if (!rd.u32(count))
        return zk::image_refused(f, kImage, "short image");
    // Checked before the manager is created, so that a count from the image cannot decide the size
    // of the allocation. A count of 0 is left to zelk_kw_mgr_create, which takes 1 to 100.
    if (count > ZELK_KW_MAX_KEYWORDS) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: keywords number is too big (%d > %d)\n", f, (int)count,
                           (int)ZELK_KW_MAX_KEYWORDS);
        return nullptr;
    }
    zelk_kw_mgr *mgr = zelk_kw_mgr_create(nullptr, count);
    if (!mgr) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to create the mgr\n", f);
        return nullptr;
    }
    // Whatever was read goes again, from where it was read to, unless the whole image reads.
    zk::scope_guard undo([&] { destroy_loaded(mgr, r->shmem); });
    // These reads are not checked one by one. As count is at least 1, an image that ends here is
    // caught at the first keyword's type.
    for (uint32_t &part_count : mgr->part_counts)
        rd.u32(part_count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0;
        if (!rd.u32(type))
            return zk::image_refused(f, kImage, "short image");
        // Must precede the use of type as an index into zelk_kw_types, both in the messages and
        // for the deserialize call.
        if (type >= ZELK_KW_TYPES) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: can't add keyword, invalid keyword type %d\n", f,
                               (int)type);
            return nullptr;
        }
        // A type within the range can still have no row here. It is refused before its deserialize
        // slot is touched.
        const ImageKind *kind = image_kind(type);
        if (!kind)
            return zk::image_refused(f, kImage, "keyword of a kind without an image");
        // Stored in the manager at once, so that undo destroys the keyword together with the
        // others if misfit refuses it.
        mgr->keywords[i] = zelk_kw_types[type].ops->deserialize(set, r);
        if (!mgr->keywords[i]) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: failed to deserialize keyword %d (%s)\n", f, (int)i,
                               zelk_kw_types[type].name);
            return nullptr;
        }
        if (const char *why = misfit(mgr, i, type, *kind))
            return zk::image_refused(f, kImage, why);
    }
    // Cleared so that a failed read logs 0 and not the opening magic left from above.
    magic = 0;
    if (!rd.u32(magic) || magic != kTrailer) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Wrong serialization magic (%x) at the buffer\n", f, magic);
        return nullptr;
    }
    if (zelk_pm_stats_common_deserialize(&mgr->stats, r->cursor, r->left, r->vbuf, r->vbuf_pos) !=
        0)
        return zk::image_refused(f, kImage, "statistics cut short");
    // Comes after the last step that can fail. From here on the manager belongs to the caller.
    undo.dismiss();
    return mgr;
}

void *zelk_kw_mgr_duplicate(zelk_pm_set *set, void *h, void *shmem) {
    const char *f = "zelk_kw_mgr_duplicate";
    // Going through the image gives the copy the same checks as a loaded manager. It also means
    // that a manager holding a keyword of a kind without a row in kImageKinds cannot be
    // duplicated.
    const int size = zelk_kw_mgr_serialize_get_size(h);
    if (size <= 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to get kw_mgr serialization buf size\n", f);
        return nullptr;
    }
    auto *image = static_cast<uint8_t *>(ZT_KMALLOC(size_t(size), f));
    if (!image) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate %u bytes for kw mgr serialized buffer\n",
                           f, (unsigned)size);
        return nullptr;
    }
    // Frees the buffer on each way out below, with the size it was allocated with.
    zk::zt_unique<uint8_t> owner(image, zk::zt_sized_free{size_t(size), f});
    uint8_t *cursor = image;
    uint32_t left = static_cast<uint32_t>(size);
    if (zelk_kw_mgr_serialize(h, &cursor, &left) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to serialize kw mgr\n", f);
        return nullptr;
    }
    // Serializing has moved the cursor to the end and used up left, so both are set back before
    // the same bytes are read.
    cursor = image;
    left = static_cast<uint32_t>(size);
    // No vbuf is given, so the image is read straight from the buffer. shmem is passed on for
    // reading the keywords and for destroying them if the read fails.
    zelk_deserialize_reader r{&cursor, &left, nullptr, nullptr, shmem};
    void *copy = zelk_kw_mgr_deserialize(set, &r);
    if (!copy)
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to deserialize kw mgr\n", f);
    return copy;
}

// ---- rule text ----

int construct_kw_string(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                        const char *part_name) {
    const char *f = "construct_kw_string";
    if (zelk_kw_validate_string_construction_params(kw, dst, remaining, total, f) != 0)
        return -1;
    // The type a keyword is written back under can differ from its own, so the vtable and the name
    // are both taken from the mapped type and not from kw->type.
    const int written = zelk_kw_get_type_index_by_dictionary(kw->type, zelk_kw_type_dictionary,
                                                             zelk_kw_types_count);
    // The lookup reports failure through its result, and that result is about to index
    // zelk_kw_types, so both ends of the range are tested.
    if (written < 0 || written >= static_cast<int>(ZELK_KW_TYPES)) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: zelk_kw_get_type_index_by_dictionary returned invalid kw type (%d) "
                           "for kw type %d, types range is between 0 and %d\n",
                           f, written, (int)kw->type, (int)ZELK_KW_TYPES - 1);
        return -1;
    }
    const zelk_kw_vtable *ops = zelk_kw_types[written].ops;
    if (!ops) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: vtable for kw type %d is invald\n", f, written);
        return -1;
    }
    if (!ops->construct) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: decompile function for kw type %d is invald\n", f, written);
        return -1;
    }
    if (ops->construct(kw, dst, remaining, total, zelk_kw_types[written].name, part_name) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: construction function failed for kw of type %d\n", f,
                           written);
        return -1;
    }
    return 0;
}

namespace {

// One walk for both passes: dst and remaining write, total counts.
int write_back(const zelk_kw_mgr *mgr, char *dst, int32_t *remaining, int32_t *total,
               char **part_names, uint32_t name_count) {
    const char *f = "zelk_kw_mgr_decompile_keywords";
    for (uint32_t i = 0; i < mgr->count; ++i) {
        const zelk_kw_abs *kw = mgr->keywords[i];
        const uint32_t part = kw->part;
        // The upper limit is tested for both passes before the part is looked up in the caller's
        // name array.
        if (part >= ZELK_KW_MAX_PARTS) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: invalid kw part (%u) for kw %d\n", f, part, (int)i);
            return -1;
        }
        // Part 0 is written without a name, so it needs none in the map.
        if (part != 0 && (part >= name_count || !part_names || !part_names[part])) {
            ZELK_DPRINT_NOTICE(kTopic,
                               "%s: parts map is too short (%u) and kw %d part %u is out of its' "
                               "range\n",
                               f, name_count, (int)i, part);
            return -1;
        }
        if (construct_kw_string(kw, dst, remaining, total, part ? part_names[part] : nullptr) !=
            0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_construct_kw_string failed for kw %d\n", f,
                               (int)i);
            return -1;
        }
    }
    return 0;
}

} // namespace

int zelk_kw_mgr_decompile_keywords(void *h, char *buf, uint32_t size, char **part_names,
                                   uint32_t name_count) {
    const auto *mgr = static_cast<const zelk_kw_mgr *>(h);
    // The room left is counted in a signed 32-bit number, so a larger buffer size is refused and
    // not cut down.
    if (!mgr || !buf || size == 0 || size > INT32_MAX) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid argument: tier2_h: %p, _buf: %p, _buf_size = %d\n",
                           "zelk_kw_mgr_decompile_keywords", h, static_cast<void *>(buf),
                           static_cast<int>(size));
        return -1;
    }
    // The first keyword is appended like the others, so the buffer has to start as an empty
    // string. If a later keyword fails, the text of the earlier ones stays in it.
    std::memset(buf, 0, size);
    int32_t remaining = static_cast<int32_t>(size);
    return write_back(mgr, buf, &remaining, nullptr, part_names, name_count);
}

int zelk_kw_mgr_decompile_keywords_size(void *h, int *size, char **part_names,
                                        uint32_t name_count) {
    const char *f = "zelk_kw_mgr_decompile_keywords_size";
    const auto *mgr = static_cast<const zelk_kw_mgr *>(h);
    if (!mgr || !size) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_INVALID_ARGS, f);
        return -1;
    }
    // Counted in a local, so *size keeps its old value when the walk fails.
    int32_t total = 0;
    if (write_back(mgr, nullptr, nullptr, &total, part_names, name_count) != 0)
        return -1;
    ZELK_DPRINT_NOTICE(kTopic, "\n\n%s: decompiled size is:%d\n", f, (int)total);
    *size = total;
    return 0;
}
