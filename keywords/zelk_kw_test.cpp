// The keywords test and byte_test: the two main-value syntaxes, the comparison, the image body
// (whose size jump shares) and the writing back as rule text (byte_test as test).
#include "keywords/zelk_kw_test.h"

#include <cstdio>
#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"

namespace {

// Compares a number with a value from the rule, for two keywords that share one record and differ
// in how the main value is written. main_value reads both spellings into the same operator codes,
// so execution, image and text output need not know which was used. The number comes from the
// scanned data, through nbytes and offset, or from compare_with, which replaces the data. A
// negated keyword is only marked as such: the comparison itself is reported uninverted.
constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "test";
// Five fields of 4 bytes: the operator, then flags and value of each of the two cells.
constexpr uint32_t kBodySize = 20;

// Valid because abs is the first member of the record; the keyword's type is not checked.
zelk_kw_test *as_test(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_test *>(kw);
}
const zelk_kw_test *as_test(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_test *>(kw);
}

// Deleter for zk::owner; it passes no shared memory on.
void destroy_record(zelk_kw_test *kw) {
    zelk_kw_test_destroy(&kw->abs, nullptr);
}

// The written character of each code.
constexpr char kOpChars[ZELK_KW_TEST_OPS] = {'=', '<', '>', '&', '^', '|'};

// The code of an operator character in a syntax (byte_test: "^" is or, no "|"); -1 when none.
int op_code(char c, bool byte_test) {
    // Both syntaxes end in the same codes. The character "^" gives OR for byte_test and XOR for
    // test, so the character alone does not tell the operation.
    switch (c) {
    case '=':
        return ZELK_KW_TEST_EQ;
    case '<':
        return ZELK_KW_TEST_LT;
    case '>':
        return ZELK_KW_TEST_GT;
    case '&':
        return ZELK_KW_TEST_AND;
    case '^':
        return byte_test ? ZELK_KW_TEST_OR : ZELK_KW_TEST_XOR;
    case '|':
        return byte_test ? -1 : int(ZELK_KW_TEST_OR);
    default:
        return -1;
    }
}

// nbytes, [!]operator, value, offset: each ends with a comma.
int main_value(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd, bool byte_test) {
    // Reads "4,!>,100,8" as nbytes 4, negated, operator ">", value 100 and offset 8. *cursor is
    // moved only after all four parts were read. Fields set before a failure stay set, which does
    // no harm in create because it drops the record.
    const char *f = byte_test ? "zelk_kw_test_snort_parse" : "zelk_kw_test_parse";
    zelk_kw_test *kw = as_test(abs);
    hash_t *vars = cd ? cd->extractions : nullptr;
    char *p = *cursor;
    // The two syntaxes differ here: test adds the unsigned flag for nbytes, byte_test does not.
    const uint32_t nbytes_flags =
        byte_test ? ZELK_KW_PARSE_BASE10 : ZELK_KW_PARSE_BASE10 | ZELK_KW_PARSE_UNSIGNED;
    // The number of bytes is kept in the common header's depth, and the offset further down in its
    // offset, so both travel with the header and not with the body.
    if (zelk_kw_abs_get_next_value_ex(&p, nbytes_flags, vars, &abs->depth) != 0)
        return zelk_kw_fail(cd, 0,
                            "Failed to retrieve the length of the extracted test value in test "
                            "keyword");
    // Deserialize insists on the numeric bit that belongs to this keyword, so a record without it
    // could not be loaded again.
    zelk_kw_abs_set_numeric(abs);
    // The operator: an optional "!", then one character or none ("=").
    const char *no_operator = "Failed to retrieve the operator in test keyword";
    p = zelk_kw_skip_space(p);
    // Spaces may stand before and after the "!", so "! >" reads like "!>".
    if (*p == '!') {
        zelk_kw_abs_set_negated(abs);
        p = zelk_kw_skip_space(p + 1);
    }
    // Both start at the same place, so a comma found at once leaves an empty operator with comma
    // == op.
    char *op = p, *comma = p;
    if (*p != ',' && zelk_kw_abs_get_next_value(&op, &comma) != 0)
        return zelk_kw_fail(cd, 0, no_operator);
    // Just one character is allowed, so ">=" is refused here and not read as ">".
    if (comma - op > 1)
        return zelk_kw_fail(cd, 0, "Illegal operator length in test keyword");
    // An empty operator means equality: in "4,!,10,0" the "!" is taken first, and what remains is
    // a negated "=".
    const int code = comma == op ? int(ZELK_KW_TEST_EQ) : op_code(*op, byte_test);
    if (code < 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: illigal operator 0x%02x\n", f, (unsigned)(uint8_t)*op);
        return zelk_kw_fail(cd, 0, "Illegal operator in test keyword");
    }
    kw->op = static_cast<uint32_t>(code);
    // comma points at the separator behind the operator, so the value starts one character later.
    p = comma + 1;
    // Only the test syntax passes ZELK_KW_PARSE_IP for its value. The value may also name an
    // extracted variable, which execute resolves.
    if (zelk_kw_abs_get_next_value_ex(&p, byte_test ? 0 : ZELK_KW_PARSE_IP, vars, &kw->value) != 0)
        return zelk_kw_fail(cd, 0, "Failed to retrieve the value in test keyword");
    if (zelk_kw_abs_get_next_value_ex(&p, 0, vars, &abs->offset) != 0)
        return zelk_kw_fail(cd, 0, "Failed to retrieve the offset in test keyword");
    *cursor = p;
    return 0;
}

} // namespace

// ---- the handlers ----

int zelk_kw_test_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    return main_value(kw, cursor, cd, false);
}

int zelk_kw_test_snort_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    return main_value(kw, cursor, cd, true);
}

int zelk_kw_test_compare_with_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    // Execute takes non-zero flags in this cell as the sign that the attribute was given.
    return zelk_kw_cell_parse(&as_test(kw)->compare_with, cursor, 0, cd,
                              "Failed to retrieve the compare_with value in test keyword");
}

// ---- create ----

namespace {

// Holds both main-value spellings, so one create function serves both keywords. Each handler
// passes its own syntax on to main_value.
constexpr zelk_kw_attr kTestTable[] = {
    {"test:", zelk_kw_test_parse},
    {"byte_test:", zelk_kw_test_snort_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"big,", zelk_kw_abs_big_parse},
    {"little,", zelk_kw_abs_little_parse},
    {"hex,", zelk_kw_abs_hex_parse},
    {"dec,", zelk_kw_abs_dec_parse},
    {"oct,", zelk_kw_abs_oct_parse},
    {"string,", zelk_kw_abs_string_parse},
    {"signed,", zelk_kw_abs_signed_parse},
    {"unsigned,", zelk_kw_abs_unsigned_parse},
    {"dce", zelk_kw_abs_dce_parse},
    {"compare_with", zelk_kw_test_compare_with_parse},
    {"part:", zelk_kw_abs_part_parse},
};
// Catches a row added or lost by accident; the number has to be changed along with the table.
static_assert(std::size(kTestTable) == 14);

// For an extracted variable, value holds a position and not the number itself, so position 0 must
// not pass as a zero.
bool constant_zero(const zelk_kw_int &cell) {
    return !zelk_kw_int_is_extracted(&cell) && cell.value == 0;
}

} // namespace

zelk_kw_abs *zelk_kw_test_create(zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_test_create";
    auto *kw = static_cast<zelk_kw_test *>(
        zelk_kw_create_record(cd, sizeof(zelk_kw_test), f, ZELK_DEBUG_SEVERITY_NOTICE,
                              "failed to allocate test keyword"));
    if (!kw)
        return nullptr;
    // Frees the record on each refusal below.
    zk::owner<zelk_kw_test, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type, ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED);
    int set_flags[std::size(kTestTable)] = {};
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, kTestTable, set_flags, std::size(kTestTable),
                             cd) != 0)
        return nullptr;
    // With compare_with the data is not read, so nbytes and offset would be ignored. Both must be
    // written as constant zeros: "0,=,5,0" can go with compare_with, "4,=,5,0" cannot. The check
    // has to wait until all attributes are parsed.
    if (kw->compare_with.flags != 0 &&
        (!constant_zero(kw->abs.depth) || !constant_zero(kw->abs.offset))) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: Invalid rule. Cannot define nbytes (depth)/offset along with a "
                           "'compare_with' value\n",
                           f);
        return nullptr;
    }
    return &record.release()->abs;
}

// ---- execute ----

int zelk_kw_test_execute(zelk_kw_abs *abs, const uint8_t *buf, uint32_t, zelk_vbuf *,
                         uint32_t start, uint32_t size, int, uint32_t *, uint32_t *next_offset,
                         int *is_match, zelk_pm_exec_opq *, int32_t *extractions) {
    const char *f = "zelk_kw_test_execute";
    const zelk_kw_test *kw = as_test(abs);
    *next_offset = start;
    *is_match = 0;
    uint32_t actual = 0;
    // Takes the number from the cell, either a constant or an extracted variable, and skips the
    // data completely.
    if (kw->compare_with.flags != 0) {
        actual = static_cast<uint32_t>(zelk_kw_int_get_value(&kw->compare_with, extractions));
    } else {
        int not_found = 0;
        // Two outcomes are kept apart: a non-zero return is an error that ends the execution,
        // while not_found just means the data is too short for the number.
        if (zelk_kw_abs_extract(abs, buf, start, size, &not_found, &actual, extractions) != 0) {
            ZELK_KW_EXEC_PRINT("%s: value extraction failed\n", f);
            return -1;
        }
        if (not_found) {
            // After the manager's inversion of a negated keyword this is a non-match too.
            ZELK_KW_EXEC_PRINT("%s: Out of range. extract_len %d is larger than size_to_scan %d\n",
                               f, (int)zelk_kw_int_get_value(&abs->depth, extractions), (int)size);
            *is_match = zelk_kw_abs_is_negated(abs) ? 1 : 0;
            return 0;
        }
    }
    const auto value = static_cast<uint32_t>(zelk_kw_int_get_value(&kw->value, extractions));
    // The same bits can compare differently. For actual 0xffffffff and value 1, "<" holds when
    // signed, because -1 < 1, and fails when unsigned. The attribute matters for "<" and ">" only.
    const bool is_signed = abs->attributes & ZELK_KW_ATTR_SIGNED;
    switch (kw->op) {
    case ZELK_KW_TEST_EQ:
        *is_match = actual == value;
        return 0;
    case ZELK_KW_TEST_LT:
        *is_match = is_signed ? int32_t(actual) < int32_t(value) : actual < value;
        return 0;
    case ZELK_KW_TEST_GT:
        *is_match = is_signed ? int32_t(actual) > int32_t(value) : actual > value;
        return 0;
    // Matches when at least one bit is shared: 6 and 2 give 2, a match, while 4 and 2 give 0. A
    // value of 0 therefore never matches.
    case ZELK_KW_TEST_AND:
        *is_match = (value & actual) != 0;
        return 0;
    // The result is zero only when both are equal, so this acts as "not equal".
    case ZELK_KW_TEST_XOR:
        *is_match = (value ^ actual) != 0;
        return 0;
    // Fails only when both numbers are 0; with a non-zero value in the rule it matches whatever
    // was read.
    case ZELK_KW_TEST_OR:
        *is_match = (value | actual) != 0;
        return 0;
    // The parser and deserialize both limit op to the known codes, so neither lets a record arrive
    // here.
    default:
        ZELK_KW_EXEC_PRINT("%s: unknown operator\n", f);
        return -1;
    }
}

// ---- image ----

namespace {

// Deserialize reads these fields in the same order. The shared member describes where the record
// lives and is not written.
void write_body(const zelk_kw_abs *abs, zk::image_writer &w) {
    const zelk_kw_test *kw = as_test(abs);
    zelk_kw_abs_write(abs, w);
    w.u32(kw->op);
    w.u32(kw->value.flags);
    w.i32(kw->value.value);
    w.u32(kw->compare_with.flags);
    w.i32(kw->compare_with.value);
}

} // namespace

uint32_t zelk_kw_test_get_serialized_size(const zelk_kw_abs *) {
    return ZELK_KW_ABS_IMAGE_SIZE + kBodySize;
}

int zelk_kw_test_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    return zelk_kw_image_write(abs, zelk_kw_test_get_serialized_size(abs), cursor, remaining,
                               write_body);
}

zelk_kw_abs *zelk_kw_test_deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_test_deserialize";
    auto *kw = as_test(zelk_kw_image_read_record(r, sizeof(zelk_kw_test), f));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_test, destroy_record> record(kw);
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    // Must mirror write_body field by field; if the image ends early the record is dropped.
    if (!rd.u32(kw->op) || !rd.u32(kw->value.flags) || !rd.i32(kw->value.value) ||
        !rd.u32(kw->compare_with.flags) || !rd.i32(kw->compare_with.value))
        return zk::image_refused(f, kImage, "short image");
    // Both keywords use this record, so either type is accepted. The type comes from the header
    // that was read before.
    if (kw->abs.type != ZELK_KW_TYPE_TEST && kw->abs.type != ZELK_KW_TYPE_BYTE_TEST)
        return zk::image_refused(f, kImage, "not a test keyword");
    // The code later indexes kOpChars, so it must be below the number of operators.
    if (kw->op >= ZELK_KW_TEST_OPS)
        return zk::image_refused(f, kImage, "operator");
    // Without the numeric bit the header's checks skip the number's length, which reading
    // the number relies on.
    if (!(kw->abs.attributes & ZELK_KW_ATTR_NUMERIC))
        return zk::image_refused(f, kImage, "not numeric");
    // The guard gives the record up before the call, so from here zelk_kw_image_place is
    // responsible for it. It also receives the address of shared, which destroy passes on when the
    // record is freed.
    return zelk_kw_image_place(r, &record.release()->abs, sizeof(zelk_kw_test), &kw->shared, f);
}

// Accepts null. The size must be that of the whole record, the same one used when it was created.
void zelk_kw_test_destroy(zelk_kw_abs *abs, void *shmem) {
    if (abs)
        zelk_kw_record_free(abs, sizeof(zelk_kw_test), as_test(abs)->shared, shmem,
                            "zelk_kw_test_destroy");
}

// Hands out the two number cells that lie outside the common header. out needs room for two
// pointers; they point into the record and end with it. The count is fixed, so compare_with is
// listed even when it was not given.
uint32_t zelk_kw_test_cells(const zelk_kw_abs *abs, const zelk_kw_int **out) {
    out[0] = &as_test(abs)->value;
    out[1] = &as_test(abs)->compare_with;
    return 2;
}

// ---- writing back as rule text ----

int zelk_kw_test_get_op(const zelk_kw_abs *abs, char *out) {
    // Fails on an unknown code and then leaves *out unset, so the result has to be checked first.
    const uint32_t op = as_test(abs)->op;
    if (op >= ZELK_KW_TEST_OPS) {
        ZELK_DPRINT_NOTICE(kTopic, "zelk_kw_test_get_op: invalid operator (%d)\n", (int)op);
        return -1;
    }
    *out = kOpChars[op];
    return 0;
}

int zelk_kw_construct_kw_test(const zelk_kw_abs *abs, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name) {
    const char *f = "zelk_kw_construct_kw_test";
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, f) != 0)
        return -1;
    const zelk_kw_test *kw = as_test(abs);
    // Both cells are written below as plain numbers. For an extracted variable that number is its
    // position, and the text would then state a constant.
    if (zelk_kw_int_is_extracted(&kw->value) || zelk_kw_int_is_extracted(&kw->compare_with)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: cannot use extractions\n", f);
        return -1;
    }
    char op = 0;
    // The character comes from the test syntax whichever keyword was parsed: a byte_test with "^"
    // is stored as OR and written as "|".
    if (zelk_kw_test_get_op(abs, &op) != 0)
        return -1;
    // A value is read back in base 0 (the text chooses): octal keeps its leading 0, and a
    // negative one is written in decimal, which reads back as it is.
    const int32_t v = kw->value.value;
    // The longest octal form fits: a comma, the leading 0, 11 digits for 2147483647 and the
    // terminator make 14 bytes.
    char value[16];
    std::snprintf(value, sizeof value, ",%d", (int)v);
    if (abs->attributes & ZELK_KW_ATTR_STRING) {
        // Checked before anything is written to dst, so an unusable base leaves the text as it
        // was.
        if (abs->base != 8 && abs->base != 10 && abs->base != 16) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: illegal base (%d)", f, (int)abs->base);
            return -1;
        }
        // Replaces the decimal form made above: 8 becomes ",010" in base 8, and 255 becomes
        // ",0xff" in base 16.
        if (v >= 0 && abs->base == 8)
            std::snprintf(value, sizeof value, ",0%o", (unsigned)v);
        else if (v >= 0 && abs->base == 16)
            std::snprintf(value, sizeof value, ",0x%x", (unsigned)v);
    }
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    // Without negation the first character is already the terminator, so an empty string is
    // appended and the call needs no condition of its own.
    const char negation[2] = {zelk_kw_abs_is_negated(abs) ? '!' : '\0', '\0'};
    const char op_text[2] = {op, '\0'};
    // The operands run from left to right, which writes nbytes, operator, value and offset in the
    // order main_value reads them. The first failure ends the chain and leaves the pieces already
    // written in dst. Without a kw_name the name of test is used, to suit the operator characters.
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total,
                                  kw_name ? kw_name : zelk_kw_types[ZELK_KW_TYPE_TEST].name) != 0 ||
        zelk_kw_construct_append_format(dst, remaining, total, f, "%d,", (int)abs->depth.value) !=
            0 ||
        !put(negation) || !put(op_text) || !put(value) ||
        zelk_kw_construct_append_format(dst, remaining, total, f, ",%d", (int)abs->offset.value) !=
            0 ||
        zelk_kw_construct_genral_attributes(abs, dst, remaining, total,
                                            ZELK_KW_GEN_RELATIVE | ZELK_KW_GEN_ENDIAN |
                                                ZELK_KW_GEN_SIGN | ZELK_KW_GEN_STRING) != 0)
        return -1;
    // Without its compare_with constant the keyword would read the data.
    if (kw->compare_with.flags != 0 &&
        zelk_kw_construct_append_format(dst, remaining, total, f, ",compare_with %d",
                                        (int)kw->compare_with.value) != 0)
        return -1;
    // The part name is optional and comes last, after the other attributes and before the closing
    // semicolon.
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

// ---- the record, for test and byte_test ----

constexpr zelk_kw_vtable zelk_kw_test_vtable = {
    .create = zelk_kw_test_create,
    .execute = zelk_kw_test_execute,
    .get_serialized_size = zelk_kw_test_get_serialized_size,
    .serialize = zelk_kw_test_serialize,
    .deserialize = zelk_kw_test_deserialize,
    .destroy = zelk_kw_test_destroy,
    .construct = zelk_kw_construct_kw_test,
};
