// The keywords jump and byte_jump: the attribute table, the jump computed in 64 bits with its
// overflow checks, the image body and the writing back as rule text (byte_jump as jump).
#include "keywords/zelk_kw_jump.h"

#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "keywords/zelk_kw_test.h"

namespace {

constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "jump";

// Valid only while the header is the first member of zelk_kw_jump.
zelk_kw_jump *as_jump(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_jump *>(kw);
}
const zelk_kw_jump *as_jump(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_jump *>(kw);
}

// Passes no shared memory: the owners that use this hold a record only until it is returned or
// handed to zelk_kw_image_place.
void destroy_record(zelk_kw_jump *kw) {
    zelk_kw_jump_destroy(&kw->abs, nullptr);
}

} // namespace

// ---- the handlers ----

int zelk_kw_jump_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    // The number's byte length comes first and its place second, so "jump: 2, 4" gives depth 2 and
    // offset 4. Only the length is parsed with the unsigned flag.
    if (zelk_kw_cell_parse(&kw->depth, cursor, ZELK_KW_PARSE_BASE10 | ZELK_KW_PARSE_UNSIGNED, cd,
                           "Failed to retrieve the length in jump keyword") != 0)
        return -1;
    // Marks the header as describing a number. Deserialize refuses a jump image without this mark.
    zelk_kw_abs_set_numeric(kw);
    return zelk_kw_cell_parse(&kw->offset, cursor, ZELK_KW_PARSE_BASE10, cd,
                              "Failed to retrieve the offset in jump keyword");
}

int zelk_kw_jump_align_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    // The bit is added with OR, so align and from_beginning can be combined in either order. The
    // attribute has no value, so the cursor is left alone.
    as_jump(kw)->flags |= ZELK_KW_JUMP_ALIGN;
    return 0;
}

int zelk_kw_jump_from_beginning_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    as_jump(kw)->flags |= ZELK_KW_JUMP_FROM_BEGINNING;
    return 0;
}

int zelk_kw_jump_multiplier_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    // Overwrites the default of 1 from create. The cell may name an extracted variable instead of
    // a constant, so its value is settled only at execution.
    return zelk_kw_cell_parse(&as_jump(kw)->multiplier, cursor, ZELK_KW_PARSE_BASE10, cd,
                              "Failed to retrieve the multiplier in jump keyword");
}

int zelk_kw_jump_post_offset_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    // This value is added last, after multiplying and aligning, so it can move the target off a
    // 4-byte boundary.
    return zelk_kw_cell_parse(&as_jump(kw)->post_offset, cursor, ZELK_KW_PARSE_BASE10, cd,
                              "Failed to retrieve the post offset in jump keyword");
}

// ---- create ----

namespace {

// Both keyword names lead to the same handler, which reads the two numbers after the colon.
// multiplier and post_offset are listed without a comma because a value follows them, as in
// "multiplier 4".
constexpr zelk_kw_attr kJumpTable[] = {
    {"jump:", zelk_kw_jump_parse},
    {"byte_jump:", zelk_kw_jump_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"big,", zelk_kw_abs_big_parse},
    {"little,", zelk_kw_abs_little_parse},
    {"hex,", zelk_kw_abs_hex_parse},
    {"dec,", zelk_kw_abs_dec_parse},
    {"oct,", zelk_kw_abs_oct_parse},
    {"align,", zelk_kw_jump_align_parse},
    {"from_beginning,", zelk_kw_jump_from_beginning_parse},
    {"string,", zelk_kw_abs_string_parse},
    {"multiplier", zelk_kw_jump_multiplier_parse},
    {"post_offset", zelk_kw_jump_post_offset_parse},
    {"signed,", zelk_kw_abs_signed_parse},
    {"unsigned,", zelk_kw_abs_unsigned_parse},
    {"dce", zelk_kw_abs_dce_parse},
    {"part:", zelk_kw_abs_part_parse},
};
static_assert(std::size(kJumpTable) == 17);

} // namespace

zelk_kw_abs *zelk_kw_jump_create(zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_jump_create";
    auto *kw = static_cast<zelk_kw_jump *>(zelk_kw_create_record(
        cd, sizeof(zelk_kw_jump), f, ZELK_DEBUG_SEVERITY_NOTICE, "Error in allocating the kw"));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_jump, destroy_record> record(kw);
    // These are the starting properties. They are set before the attributes are parsed, so that
    // "relative," can change them.
    zelk_kw_abs_init(&kw->abs, cd->type,
                     ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED | ZELK_KW_PROP_CHANGES_OFFSET);
    // Must come before the attributes, so that a multiplier in the rule replaces it. With 0 here,
    // a rule that names no multiplier would turn each number it reads into 0.
    kw->multiplier.value = 1;
    // One entry for each row of the table, all starting at 0.
    int set_flags[std::size(kJumpTable)] = {};
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, kJumpTable, set_flags, std::size(kJumpTable),
                             cd) != 0)
        return nullptr;
    return &record.release()->abs;
}

// ---- execute ----

int zelk_kw_jump_execute(zelk_kw_abs *abs, const uint8_t *buf, uint32_t, zelk_vbuf *,
                         uint32_t start, uint32_t size, int, uint32_t *, uint32_t *next_offset,
                         int *is_match, zelk_pm_exec_opq *, int32_t *extractions) {
    // The target is base + align(number * multiplier) + post_offset. With number 5, multiplier 3,
    // align, post_offset 2 and start 100, it goes 15, 16, 18 and ends at 118, or at 18 with
    // from_beginning. A jump that cannot be made returns 0 with is_match 0 and next_offset at
    // start; -1 is kept for a failed extraction.
    const char *f = "zelk_kw_jump_execute";
    const zelk_kw_jump *kw = as_jump(abs);
    *next_offset = start;
    *is_match = 0;
    // Both cells are resolved against the extractions on each execution, since a variable's value
    // depends on the data scanned.
    const int32_t m = zelk_kw_int_get_value(&kw->multiplier, extractions);
    const int32_t p = zelk_kw_int_get_value(&kw->post_offset, extractions);
    uint32_t number = 0;
    int not_found = 0;
    if (zelk_kw_abs_extract(abs, buf, start, size, &not_found, &number, extractions) != 0) {
        ZELK_KW_EXEC_PRINT("%s: value extraction failed\n", f);
        return -1;
    }
    // Data too short to hold the number is an ordinary no match, not an error.
    if (not_found) {
        ZELK_KW_EXEC_PRINT("%s: Out of range. extract len %u is larger than the size_to_scan %u\n",
                           f, (unsigned)zelk_kw_int_get_value(&abs->depth, extractions), size);
        return 0;
    }
    int overflow = 0;
    // The number's 32 bits are taken as signed here: 0xFFFFFFFE counts as -2, which with
    // multiplier 4 gives a jump of -8.
    int32_t j = zelk_kw_abs_mul_overflow(static_cast<int32_t>(number), m, &overflow);
    if (overflow) {
        ZELK_KW_EXEC_PRINT("%s: (value(%d) * multiplier(%d)) overflowed. Setting NO_MATCH\n", f,
                           (int)number, (int)m);
        return 0;
    }
    // Adding 3 and clearing the two low bits rounds up to a multiple of 4: 5 becomes 8, 8 stays 8,
    // and -5 becomes -4. It is the distance that is aligned, not the resulting offset, so from
    // start 2 a distance of 5 leads to 10.
    if (kw->flags & ZELK_KW_JUMP_ALIGN)
        j = zelk_kw_abs_add_overflow(j, 3, &overflow) & ~int32_t(3);
    j = zelk_kw_abs_add_overflow(j, p, &overflow);
    if (overflow) {
        ZELK_KW_EXEC_PRINT("%s: (value(%d) + post_offset(%d)) overflowed. Setting NO_MATCH\n", f,
                           (int)j, (int)p);
        return 0;
    }
    const bool from_beginning = kw->flags & ZELK_KW_JUMP_FROM_BEGINNING;
    // In 64 bits: the target of a jump back by INT32_MIN, or forward past 2^32, is no offset.
    const int64_t target = (from_beginning ? 0 : int64_t(start)) + j;
    // From start 20, a jump of -20 is still allowed and lands on 0, while -21 is refused. With
    // from_beginning the base is 0, so any negative jump fails.
    if (target < 0) {
        if (from_beginning)
            ZELK_KW_EXEC_PRINT("%s: Out of range. negative jump_value %d and from_beginning\n", f,
                               (int)j);
        else
            ZELK_KW_EXEC_PRINT("%s: Out of range. negative jump_value %d is greater than the "
                               "current offset %u\n",
                               f, (int)j, start);
        return 0;
    }
    // The one upper bound applied to the target here is that it fits next_offset; UINT32_MAX
    // itself is accepted. Without it the cast below would wrap to a small offset.
    if (target > int64_t(UINT32_MAX)) {
        ZELK_KW_EXEC_PRINT("%s: Out of range. jump_value %d from offset %u\n", f, (int)j, start);
        return 0;
    }
    *next_offset = static_cast<uint32_t>(target);
    *is_match = 1;
    ZELK_KW_EXEC_PRINT("%s: jump_value %d, from_beginning %d, next_offset %u\n", f, (int)j,
                       from_beginning ? 1 : 0, *next_offset);
    return 0;
}

// ---- image ----

namespace {

// Five 32-bit words after the header, each cell as its flags and then its value. Deserialize reads
// them in this same order.
void write_body(const zelk_kw_abs *abs, zk::image_writer &w) {
    const zelk_kw_jump *kw = as_jump(abs);
    zelk_kw_abs_write(abs, w);
    w.u32(kw->flags);
    w.u32(kw->multiplier.flags);
    w.i32(kw->multiplier.value);
    w.u32(kw->post_offset.flags);
    w.i32(kw->post_offset.value);
}

} // namespace

int zelk_kw_jump_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    // The size comes from the test keyword's function, which also stands in the vtable below. A
    // word added to write_body therefore needs a size function of its own here and there.
    return zelk_kw_image_write(abs, zelk_kw_test_get_serialized_size(abs), cursor, remaining,
                               write_body);
}

zelk_kw_abs *zelk_kw_jump_deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_jump_deserialize";
    auto *kw = as_jump(zelk_kw_image_read_record(r, sizeof(zelk_kw_jump), f));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_jump, destroy_record> record(kw);
    // The body is read from where zelk_kw_image_read_record left the reader after the header.
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    if (!rd.u32(kw->flags) || !rd.u32(kw->multiplier.flags) || !rd.i32(kw->multiplier.value) ||
        !rd.u32(kw->post_offset.flags) || !rd.i32(kw->post_offset.value))
        return zk::image_refused(f, kImage, "short image");
    // One deserialize serves both keywords, so either type is accepted.
    if (kw->abs.type != ZELK_KW_TYPE_JUMP && kw->abs.type != ZELK_KW_TYPE_BYTE_JUMP)
        return zk::image_refused(f, kImage, "not a jump keyword");
    // A bit outside ZELK_KW_JUMP_FLAGS is refused instead of ignored, so a new flag has to be
    // added to that mask before images that use it can be loaded.
    if (kw->flags & ~uint32_t(ZELK_KW_JUMP_FLAGS))
        return zk::image_refused(f, kImage, "flags");
    // Without the numeric bit the header's checks skip the number's length, which reading
    // the number relies on.
    if (!(kw->abs.attributes & ZELK_KW_ATTR_NUMERIC))
        return zk::image_refused(f, kImage, "not numeric");
    // The owner lets go before the call, so it does not free the record a second time, whatever
    // zelk_kw_image_place returns. The address of shared is passed along because destroy needs
    // that field later.
    return zelk_kw_image_place(r, &record.release()->abs, sizeof(zelk_kw_jump), &kw->shared, f);
}

void zelk_kw_jump_destroy(zelk_kw_abs *abs, void *shmem) {
    // shared is read from the record before it is freed and goes to zelk_kw_record_free together
    // with shmem. A null record is ignored.
    if (abs)
        zelk_kw_record_free(abs, sizeof(zelk_kw_jump), as_jump(abs)->shared, shmem,
                            "zelk_kw_jump_destroy");
}

// The caller's array needs room for two pointers. They point into the record, so they are valid
// only as long as it lives. The header's own cells, depth and offset, are not listed.
uint32_t zelk_kw_jump_cells(const zelk_kw_abs *abs, const zelk_kw_int **out) {
    out[0] = &as_jump(abs)->multiplier;
    out[1] = &as_jump(abs)->post_offset;
    return 2;
}

// ---- writing back as rule text ----

int zelk_kw_construct_kw_jump(const zelk_kw_abs *abs, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name) {
    const char *f = "zelk_kw_construct_kw_jump";
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, f) != 0)
        return -1;
    const zelk_kw_jump *kw = as_jump(abs);
    // The text below is made of plain decimal numbers, and a cell that reads a variable has no
    // fixed number to print, so such a rule is refused before anything is appended.
    if (zelk_kw_int_is_extracted(&kw->multiplier) || zelk_kw_int_is_extracted(&kw->post_offset)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: cannot use extractions\n", f);
        return -1;
    }
    // Turns the append's 0 for success into true, so that the calls can be chained and stop at the
    // first failure.
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    // The multiplier is always written: a 0 left out would read back as 1.
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total,
                                  kw_name ? kw_name : zelk_kw_types[ZELK_KW_TYPE_JUMP].name) != 0 ||
        zelk_kw_construct_append_format(dst, remaining, total, f, "%d, %d", (int)abs->depth.value,
                                        (int)abs->offset.value) != 0 ||
        zelk_kw_construct_genral_attributes(abs, dst, remaining, total, ZELK_KW_GEN_RELATIVE) !=
            0 ||
        zelk_kw_construct_append_format(dst, remaining, total, f, ",multiplier %d",
                                        (int)kw->multiplier.value) != 0 ||
        zelk_kw_construct_genral_attributes(abs, dst, remaining, total,
                                            ZELK_KW_GEN_ENDIAN | ZELK_KW_GEN_SIGN |
                                                ZELK_KW_GEN_STRING) != 0 ||
        ((kw->flags & ZELK_KW_JUMP_ALIGN) && !put(",align")) ||
        ((kw->flags & ZELK_KW_JUMP_FROM_BEGINNING) && !put(",from_beginning")))
        return -1;
    // A 0 can be left out because adding it does not change the jump. A negative value is written
    // with its sign, as in ",post_offset -4".
    if (kw->post_offset.value != 0 &&
        zelk_kw_construct_append_format(dst, remaining, total, f, ",post_offset %d",
                                        (int)kw->post_offset.value) != 0)
        return -1;
    // The part is written only when the caller names one.
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

// ---- the record, for jump and byte_jump ----

constexpr zelk_kw_vtable zelk_kw_jump_vtable = {
    .create = zelk_kw_jump_create,
    .execute = zelk_kw_jump_execute,
    .get_serialized_size = zelk_kw_test_get_serialized_size,
    .serialize = zelk_kw_jump_serialize,
    .deserialize = zelk_kw_jump_deserialize,
    .destroy = zelk_kw_jump_destroy,
    .construct = zelk_kw_construct_kw_jump,
};
