// The keywords length and isdataat: both attribute tables, the comparison, the image body and
// the writing back as rule text (isdataat as length).
#include "keywords/zelk_kw_length.h"

#include <cstring>
#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"

namespace {

// Compares the byte count of a keyword's window with a value. Creation runs the keyword's text
// through an attribute table whose handlers fill the value cell and set bits in the comparison
// word, then refuses the record unless exactly one comparison bit is set. Execution relies on that
// rule, so the image reader checks it again for records that never went through the handlers. Both
// kinds use the same record, so a change to its layout touches the image body and the writing back
// as well.
constexpr const char *kTopic = "Z_KW";

// The cast relies on abs being the first member of zelk_kw_length, so that both pointers name the
// same address.
zelk_kw_length *as_length(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_length *>(kw);
}
const zelk_kw_length *as_length(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_length *>(kw);
}

constexpr const char *kValueMessage = "Failed to retrieve the length value in the length keyword";

// Gives zk::owner the one-argument form it needs; the owners use it until create or deserialize
// releases the record.
void destroy_record(zelk_kw_length *kw) {
    zelk_kw_length_destroy(&kw->abs, nullptr);
}

// Fails for 0 and for mixed bits, such as 0x3 when exact and min are both given.
bool one_comparison(uint32_t c) {
    return c == ZELK_KW_LENGTH_EXACT || c == ZELK_KW_LENGTH_MIN || c == ZELK_KW_LENGTH_MAX;
}

} // namespace

// ---- the handlers ----

int zelk_kw_length_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    // Fills the value only. The comparison has to come from another attribute, so a bare
    // "length:10" is refused later by create.
    return zelk_kw_cell_parse(&as_length(kw)->length, cursor, ZELK_KW_PARSE_UNSIGNED, cd,
                              kValueMessage);
}

// Reads the value and picks the comparison in one go: "10" stores at least 10, "!10" stores at
// most 10. The comparison is assigned, not ored, so it holds exactly one bit and passes the check
// in create.
int zelk_kw_isdataat_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    char *p = zelk_kw_skip_space(*cursor);
    if (*p == '!') {
        as_length(kw)->comparison = ZELK_KW_LENGTH_MAX;
        p = zelk_kw_skip_space(p + 1);
    } else {
        as_length(kw)->comparison = ZELK_KW_LENGTH_MIN;
        // If a window is too short for the minimum, a smaller one is too. The manager's
        // adjust_properties reads this mark when it decides on GIVE_UP_NO_MATCH.
        zelk_kw_abs_set_monotonous(kw);
    }
    // Works on the local p, so *cursor moves only after the value has been read. Only a constant
    // is accepted here, unlike in the length handler.
    if (zelk_kw_abs_get_next_value_ex(&p, ZELK_KW_PARSE_CONST_ONLY, nullptr,
                                      &as_length(kw)->length) != 0)
        return zelk_kw_fail(cd, 0, kValueMessage);
    *cursor = p;
    return 0;
}

// Ors its bit in, as min and max do, so that a second comparison stays visible: "exact,min" leaves
// 0x3 for create to refuse.
int zelk_kw_length_exact_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    as_length(kw)->comparison |= ZELK_KW_LENGTH_EXACT;
    return 0;
}

int zelk_kw_length_min_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    as_length(kw)->comparison |= ZELK_KW_LENGTH_MIN;
    // Same reason as in the isdataat handler: a minimum that fails also fails for smaller windows.
    zelk_kw_abs_set_monotonous(kw);
    return 0;
}

// Sets no monotonous mark, because a window too long for the maximum says nothing about a shorter
// one, which may fit.
int zelk_kw_length_max_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    as_length(kw)->comparison |= ZELK_KW_LENGTH_MAX;
    return 0;
}

// Returns success without touching the record, so a rule that carries this attribute still
// compiles.
int zelk_kw_length_rawbytes_parse(zelk_kw_abs *, char **, zelk_kw_creation_data *) {
    ZELK_DPRINT_NOTICE(kTopic, "zelk_kw_length_rawbytes_parse: ignoring rawbytes attribute\n");
    return 0;
}

// ---- create ----

namespace {

// The flag names include their comma. They match even as the last attribute because the manager
// replaces the keyword's semicolon with a comma before it calls create.
constexpr zelk_kw_attr kLengthTable[] = {
    {"length:", zelk_kw_length_parse},      {"relative,", zelk_kw_abs_relative_parse},
    {"exact,", zelk_kw_length_exact_parse}, {"min,", zelk_kw_length_min_parse},
    {"max,", zelk_kw_length_max_parse},     {"part:", zelk_kw_abs_part_parse},
};

// Has no rows for exact, min or max, since the value handler sets the comparison itself.
constexpr zelk_kw_attr kIsdataatTable[] = {
    {"isdataat:", zelk_kw_isdataat_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"rawbytes,", zelk_kw_length_rawbytes_parse},
};

} // namespace

// Makes a zeroed record, lets zelk_kw_abs_addattrs drive the table's handlers over it, and checks
// the outcome. rows must be the table's true length, as it also sizes the flag array, one int per
// row. The caller owns the returned record; null means failure.
zelk_kw_abs *zelk_kw_length_create_ex(zelk_kw_creation_data *cd, const zelk_kw_attr *table,
                                      uint32_t rows) {
    const char *f = "zelk_kw_length_create_ex";
    if (!cd || !cd->kw_text || !table) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, f);
        return nullptr;
    }
    const size_t flags_size = sizeof(int) * rows;
    auto *set_flags = static_cast<int *>(PM_KMALLOC(flags_size, f));
    if (!set_flags) {
        zelk_kw_fail(cd, 1, "Failed to allocate the length set_attrs");
        return nullptr;
    }
    zk::pm_unique<int> flags_owner(set_flags, zk::pm_sized_free{flags_size, f});
    std::memset(set_flags, 0, flags_size);
    auto *kw = static_cast<zelk_kw_length *>(PM_KMALLOC(sizeof(zelk_kw_length), f));
    if (!kw) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate the length keyword\n", f);
        return nullptr;
    }
    // Must come before the owner takes the record, because destroying it reads the shared field.
    // It also gives comparison the starting 0 that the handlers or their bits into.
    std::memset(kw, 0, sizeof *kw);
    zk::owner<zelk_kw_length, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type, ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED);
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, table, set_flags, rows, cd) != 0)
        return nullptr;
    // Zero means that no comparison handler ran, as with "length:10" alone.
    if (kw->comparison == 0) {
        zelk_kw_fail(cd, 0, "None of attributes (exact, min, max) was set in length keyword");
        return nullptr;
    }
    // Catches pairs such as "min,max", which leave 0x6.
    if (!one_comparison(kw->comparison)) {
        zelk_kw_fail(cd, 0, "More than one attribute (exact, min, max) was set in length keyword");
        return nullptr;
    }
    return &record.release()->abs;
}

zelk_kw_abs *zelk_kw_length_create(zelk_kw_creation_data *cd) {
    return zelk_kw_length_create_ex(cd, kLengthTable, std::size(kLengthTable));
}

zelk_kw_abs *zelk_kw_isdataat_create(zelk_kw_creation_data *cd) {
    return zelk_kw_length_create_ex(cd, kIsdataatTable, std::size(kIsdataatTable));
}

// ---- execute ----

int zelk_kw_length_execute(zelk_kw_abs *abs, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t start,
                           uint32_t size, int, uint32_t *, uint32_t *next_offset, int *is_match,
                           zelk_pm_exec_opq *, int32_t *extractions) {
    // The verdict goes into *is_match, while the return value tells only whether the keyword could
    // be run. Both outputs are set first, so they are defined on the error path too.
    const zelk_kw_length *kw = as_length(abs);
    *next_offset = start;
    *is_match = 0;
    // The comparison is unsigned: an extracted -1 becomes 4294967295, which at most accepts for
    // any window size.
    const auto v = static_cast<uint32_t>(zelk_kw_int_get_value(&kw->length, extractions));
    // With a value of 10, a window of 10 bytes meets all three comparisons, one of 9 only at most,
    // and one of 11 only at least.
    switch (kw->comparison) {
    case ZELK_KW_LENGTH_EXACT:
        *is_match = size == v;
        return 0;
    case ZELK_KW_LENGTH_MIN:
        *is_match = size >= v;
        return 0;
    case ZELK_KW_LENGTH_MAX:
        *is_match = v >= size;
        return 0;
    // Reached only if the one-comparison rule kept by create and deserialize was broken. The -1
    // sets it apart from a plain mismatch, which returns 0.
    default:
        ZELK_KW_EXEC_PRINT("%s: Invalid length comparison %x", "zelk_kw_length_execute",
                           kw->comparison);
        return -1;
    }
}

// ---- image ----

namespace {

constexpr const char *kImage = "length";
// Three words of 4 bytes each: the cell's flags, its value, and the comparison. It has to change
// together with write_body.
constexpr uint32_t kBodySize = 12;

// Writes the header and then the three words in the order in which deserialize reads them.
void write_body(const zelk_kw_abs *abs, zk::image_writer &w) {
    const zelk_kw_length *kw = as_length(abs);
    zelk_kw_abs_write(abs, w);
    w.u32(kw->length.flags);
    w.i32(kw->length.value);
    w.u32(kw->comparison);
}

} // namespace

uint32_t zelk_kw_length_get_serialized_size(const zelk_kw_abs *) {
    return ZELK_KW_ABS_IMAGE_SIZE + kBodySize;
}

int zelk_kw_length_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    return zelk_kw_image_write(abs, ZELK_KW_ABS_IMAGE_SIZE + kBodySize, cursor, remaining,
                               write_body);
}

zelk_kw_abs *zelk_kw_length_deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_length_deserialize";
    // The record comes back with its header already filled, so only the body is left to read.
    auto *kw = as_length(zelk_kw_image_read_record(r, sizeof(zelk_kw_length), f));
    if (!kw)
        return nullptr;
    // Each refusal below returns through this owner, which frees the half-read record.
    zk::owner<zelk_kw_length, destroy_record> record(kw);
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    if (!rd.u32(kw->length.flags) || !rd.i32(kw->length.value) || !rd.u32(kw->comparison))
        return zk::image_refused(f, kImage, "short image");
    // Both kinds are accepted because both vtables use this function.
    if (kw->abs.type != ZELK_KW_TYPE_LENGTH && kw->abs.type != ZELK_KW_TYPE_ISDATAAT)
        return zk::image_refused(f, kImage, "not a length keyword");
    // Create makes exactly one comparison; execution would fail on any other word.
    if (!one_comparison(kw->comparison))
        return zk::image_refused(f, kImage, "comparison");
    // Ownership passes on here. kw still points to the record, since release gives up the owner
    // and not the memory.
    return zelk_kw_image_place(r, &record.release()->abs, sizeof(zelk_kw_length), &kw->shared, f);
}

// Accepts null. The shared field goes along with shmem because it records where the memory came
// from.
void zelk_kw_length_destroy(zelk_kw_abs *abs, void *shmem) {
    if (abs)
        zelk_kw_record_free(abs, sizeof(zelk_kw_length), as_length(abs)->shared, shmem,
                            "zelk_kw_length_destroy");
}

// The pointer leads into the record itself, so it is valid only as long as the record; out needs
// room for one entry.
uint32_t zelk_kw_length_cells(const zelk_kw_abs *abs, const zelk_kw_int **out) {
    out[0] = &as_length(abs)->length;
    return 1;
}

// ---- writing back as rule text ----

int zelk_kw_length_get_length(const zelk_kw_abs *abs, int *out) {
    const zelk_kw_length *kw = as_length(abs);
    // An extracted cell has no constant to report, so *out is left untouched.
    if (zelk_kw_int_is_extracted(&kw->length)) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "zelk_kw_length_get_length: cannot use extracted kw. abotring\n");
        return -1;
    }
    *out = kw->length.value;
    return 0;
}

int zelk_kw_construct_kw_length(const zelk_kw_abs *abs, char *dst, int32_t *remaining,
                                int32_t *total, const char *kw_name, const char *part_name) {
    // Appends the name, value, general attributes, comparison, part and semicolon in that order. A
    // failure midway returns -1 with the earlier pieces already appended.
    const char *f = "zelk_kw_construct_kw_length";
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, f) != 0)
        return -1;
    const zelk_kw_length *kw = as_length(abs);
    int value = 0;
    if (zelk_kw_length_get_length(abs, &value) != 0)
        return -1;
    // An isdataat with "!10" holds the value 10 and at most, so it is written as a length keyword
    // with ",max".
    const char *word = kw->comparison == ZELK_KW_LENGTH_EXACT ? ",exact"
                       : kw->comparison == ZELK_KW_LENGTH_MIN ? ",min"
                       : kw->comparison == ZELK_KW_LENGTH_MAX ? ",max"
                                                              : "";
    // A word of 0 is let through and adds no text; mixed bits are refused before the first append.
    if (kw->comparison != 0 && !one_comparison(kw->comparison)) {
        auto on = [kw](uint32_t bit) { return (kw->comparison & bit) ? "TRUE" : "FALSE"; };
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: only one of min / max / exact should be on (min = %s, max = %s, "
                           "exact = %s)\n",
                           f, on(ZELK_KW_LENGTH_MIN), on(ZELK_KW_LENGTH_MAX),
                           on(ZELK_KW_LENGTH_EXACT));
        return -1;
    }
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    // The || chain keeps the pieces in order and stops at the first append that fails.
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total,
                                  kw_name ? kw_name : zelk_kw_types[ZELK_KW_TYPE_LENGTH].name) !=
            0 ||
        zelk_kw_construct_append_format(dst, remaining, total, f, "%d", value) != 0 ||
        zelk_kw_construct_genral_attributes(abs, dst, remaining, total, ZELK_KW_GEN_RELATIVE) !=
            0 ||
        !put(word))
        return -1;
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

// ---- the records ----

constexpr zelk_kw_vtable zelk_kw_length_vtable = {
    .create = zelk_kw_length_create,
    .execute = zelk_kw_length_execute,
    .get_serialized_size = zelk_kw_length_get_serialized_size,
    .serialize = zelk_kw_length_serialize,
    .deserialize = zelk_kw_length_deserialize,
    .destroy = zelk_kw_length_destroy,
    .construct = zelk_kw_construct_kw_length,
};

// isdataat differs in its create only.
constexpr zelk_kw_vtable zelk_kw_isdataat_vtable = [] {
    // Copying the whole table means that a slot changed for length changes here too.
    zelk_kw_vtable ops = zelk_kw_length_vtable;
    ops.create = zelk_kw_isdataat_create;
    return ops;
}();
