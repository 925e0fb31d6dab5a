// The abstract keyword: the attribute engine and the shared handlers, validation, number
// conversion, values and cells, numbers read from data, arithmetic, the "KZRS" image and the
// rule-text helpers.
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "keywords/zelk_kw.h"
#include "kw_fixture.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"

namespace {

// A numeric kind of its own for the tests: "num," makes the keyword numeric; the other rows
// are the shared handlers.
int num_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    // The row's name includes its comma, so no value is left to read and the cursor argument goes
    // unused.
    zelk_kw_abs_set_numeric(kw);
    return 0;
}
// Names of flag attributes end in their comma, while "depth", "offset" and "part:" are followed by
// a value that their handler reads.
const zelk_kw_attr kTestTable[] = {
    {"num,", num_parse},
    {"nocase,", zelk_kw_abs_nocase_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"keep_offset,", zelk_kw_abs_keep_offset_parse},
    {"nmon,", zelk_kw_abs_nmon_parse},
    {"caret,", zelk_kw_abs_caret_parse},
    {"depth", zelk_kw_abs_depth_parse},
    {"offset", zelk_kw_abs_offset_parse},
    {"part:", zelk_kw_abs_part_parse},
    {"big,", zelk_kw_abs_big_parse},
    {"little,", zelk_kw_abs_little_parse},
    {"string,", zelk_kw_abs_string_parse},
    {"signed,", zelk_kw_abs_signed_parse},
    {"unsigned,", zelk_kw_abs_unsigned_parse},
    {"hex,", zelk_kw_abs_hex_parse},
    {"dec,", zelk_kw_abs_dec_parse},
    {"oct,", zelk_kw_abs_oct_parse},
    {"dce", zelk_kw_abs_dce_parse},
};
// Derived from the table, so a new row enlarges both the flags array in parse() and the count
// passed to the engine.
constexpr uint32_t kRows = sizeof kTestTable / sizeof kTestTable[0];

// Keeps the header, the error and the text as members, so that a test can inspect them after
// parse() has returned. Each parse() starts from a new header, and cases in a loop do not
// influence one another.
class KwAbs : public PmStarted {
  protected:
    // Parses text into a fresh header with properties 0x1d; 0 or -1.
    int parse(const std::string &text, hash_t *extractions = nullptr, zelk_hash *dict = nullptr) {
        // Without this reset, a message from an earlier case would still be there for a case that
        // is refused without one.
        zelk_pm_error_init(&err);
        zelk_kw_abs_init(&kw, 0, 0x1d);
        // The engine takes a writable char *, so it gets this copy and not the caller's constant
        // string.
        buffer = text;
        zelk_kw_creation_data cd{};
        cd.error = &err;
        cd.extractions = extractions;
        cd.part_dictionary = dict;
        // One entry per table row, zeroed for each parse; the engine receives it together with the
        // row count.
        int flags[kRows] = {};
        return zelk_kw_abs_addattrs(&kw, buffer.data(), kTestTable, flags, kRows, &cd);
    }
    std::string message() const { return err.message ? err.message : ""; }
    zelk_kw_abs kw{};
    zelk_pm_error err{};
    std::string buffer;
};

// The limits show up as pairs with the next test: a binary number refuses depth 5, a string number
// refuses depth 12 but takes 11. Offset -1 is refused for an absolute keyword and taken after
// "relative,". "part:p1," fails here because parse() gets no dictionary.
TEST_F(KwAbs, AttributeEngineRefusesWithTheFirstMessage) {
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"", "Keyword's attribute is empty"},
        {" \t\n", "Keyword's attribute is empty"},
        {"nocase,nocase,", "Keyword's attribute cannot be set twice for the same keyword"},
        {"nocase,bogus,", "Keyword's attribute is not supported"},
        {"depth -5,", "The length of the numeric value is illegal"},
        {"depth x,", "Failed to get depth attribute from keyword"},
        {"offset ,", "Failed to get offset attribute from keyword"},
        {"offset -1,", "Illegal offset for absolute keyword"},
        {"num,depth 5,", "Illegal extract length for binary format"},
        {"num,string,depth 12,", "Illegal extract length for string number"},
        {"num,string,little,", "Can't set endianity with string attribute in keyword"},
        {"num,hex,", "The number types attributes (hex, oct and dec) can only be used with "
                     "string attribute in keyword"},
        {"num,string,hex,dec,",
         "Only one number type attribute (dec, hex and oct) is allowed in keyword"},
        {"num,string,unsigned,", "Both signed and unsigned attributes within keyword"},
        {"num,big,little,", "Big and little attributes cannot be used together in keyword"},
        {"dce,", ""}, // refused without a message of its own
        {"part:p1,", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), -1);
        EXPECT_EQ(message(), c.message);
    }
}

// "num," alone yields a big-endian unsigned number. Adding "string," drops the byte order and
// makes it signed with base 16, unless oct or another base is named. Numbers in the text may be
// hexadecimal: "offset 0x10" is 16.
TEST_F(KwAbs, AttributesSetTheHeaderAndItsDefaults) {
    // The sum of 0x01 absolute, 0x04 monotonous, 0x08 changes offset and 0x10 order-preserving.
    // relative clears 0x01 (0x1c), depth and nmon clear 0x04 (0x19), caret replaces 0x04 by 0x02
    // (0x1b), and keep_offset replaces 0x08 by 0x02 (0x17).
    const uint32_t kAbsMonChgOrd = 0x1d;
    struct Case {
        const char *text;
        uint32_t properties, attributes, base;
        int32_t offset, depth;
    } cases[] = {
        {"nocase,", kAbsMonChgOrd, ZELK_KW_ATTR_NOCASE, 0, 0, 0},
        {"relative,offset -1,", 0x1c, 0, 0, -1, 0},
        {"depth 7,", 0x19, 0, 0, 0, 7}, // a depth is not monotonous
        {"nmon,", 0x19, 0, 0, 0, 0},
        {"caret,", 0x1b, ZELK_KW_ATTR_CARET, 0, 0, 0},
        // Keeping the offset anchors the keyword and preserves the order.
        {"keep_offset,", 0x17, 0, 0, 0, 0},
        {"num,", kAbsMonChgOrd, ZELK_KW_ATTR_NUMERIC | ZELK_KW_ATTR_BIG | ZELK_KW_ATTR_UNSIGNED, 0,
         0, 0},
        {"num,little,signed,depth 2,", 0x19,
         ZELK_KW_ATTR_NUMERIC | ZELK_KW_ATTR_LITTLE | ZELK_KW_ATTR_SIGNED, 0, 0, 2},
        {"num,string,", kAbsMonChgOrd,
         ZELK_KW_ATTR_NUMERIC | ZELK_KW_ATTR_STRING | ZELK_KW_ATTR_SIGNED, 16, 0, 0},
        {"num,string,oct, depth 11,", 0x19,
         ZELK_KW_ATTR_NUMERIC | ZELK_KW_ATTR_STRING | ZELK_KW_ATTR_SIGNED, 8, 0, 11},
        {"  offset 0x10, nocase,", kAbsMonChgOrd, ZELK_KW_ATTR_NOCASE, 0, 16, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(parse(c.text), 0) << message();
        EXPECT_EQ(kw.properties, c.properties);
        EXPECT_EQ(kw.attributes, c.attributes);
        EXPECT_EQ(kw.base, c.base);
        EXPECT_EQ(kw.offset.value, c.offset);
        EXPECT_EQ(kw.depth.value, c.depth);
        // The depth cell is unsigned whether or not the text gives a depth.
        EXPECT_EQ(kw.depth.flags, ZELK_KW_INT_UNSIGNED);
    }
}

TEST_F(KwAbs, PartNamesComeFromTheDictionary) {
    // p31 and p32 stand on either side of the limit: index 31 is accepted, while 32 is refused
    // although the dictionary knows the name.
    PartDict dict{{"p1", 1}, {"p31", 31}, {"p32", 32}};
    // The blank behind "part:" is skipped, and the handler takes just its own value, so nocase is
    // still parsed afterwards.
    ASSERT_EQ(parse("part: p31,nocase,", nullptr, dict.get()), 0) << message();
    EXPECT_EQ(kw.part, 31u);
    EXPECT_EQ(kw.attributes, ZELK_KW_ATTR_NOCASE);
    // An index above the limit, a name the dictionary lacks, and an opening quote that is not
    // closed. These refusals leave the message empty.
    for (const char *text : {"part:p32,", "part:nope,", "part:\"p1,"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text, nullptr, dict.get()), -1);
        EXPECT_EQ(message(), "");
    }
    // A name of 512 characters must come back as an ordinary refusal; the message is not checked.
    const std::string long_name = "part:" + std::string(512, 'p') + ",";
    EXPECT_EQ(parse(long_name, nullptr, dict.get()), -1);
}

// Overflow is not an error: the result is clamped and the digits are still consumed. The negative
// side clamps the magnitude first, so "-2147483649" gives -2147483647, while "-2147483648" fits
// and gives INT_MIN. Base 0 takes its base from the prefix ("017" is 15). Empty or blank text
// returns 0 without touching end, whereas "-" sets end to the start of the text. An unsupported
// base such as 7 returns -1.
TEST_F(KwAbs, StrtolConvertsAsSpecified) {
    struct Case {
        const char *text;
        uint32_t base;
        int rc;
        int32_t value;
        int end; // characters consumed; -1: *end untouched
    } cases[] = {
        {"0x", 0, 0, 0, 1},       // the end stands on the x
        {"0x1F", 16, 0, 31, 4},   //
        {"0X1f", 0, 0, 31, 4},    //
        {"0x10", 8, 0, 0, 1},     // bases 8 and 10 never skip 0x
        {"017", 0, 0, 15, 3},     //
        {"017", 10, 0, 17, 3},    //
        {"  +12z", 10, 0, 12, 5}, //
        {"-", 10, 0, 0, 0},       //
        {"", 10, 0, 0, -1},       //
        {" \t", 10, 0, 0, -1},    //
        {"g", 16, 0, 0, 0},       //
        {"Ff", 16, 0, 255, 2},    //
        {"2147483647", 10, 0, INT_MAX, 10},
        {"2147483648", 10, 0, INT_MAX, 10},
        {"-2147483648", 10, 0, INT_MIN, 11},
        {"-2147483649", 10, 0, -INT_MAX, 11},
        {"99999999999", 10, 0, INT_MAX, 11}, // the carry past 32 bits
        {"-99999999999", 0, 0, -INT_MAX, 12},
        {"12", 7, -1, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        // Gives end a known address outside the text, which tells "left untouched" apart from "set
        // to the start of the text".
        char sentinel = 0;
        char *end = &sentinel;
        uint32_t out = 0xdeadbeef;
        ASSERT_EQ(zelk_kw_abs_strtol(c.text, &end, c.base, &out), c.rc);
        // After a failure neither the value nor the end is specified by these cases.
        if (c.rc != 0)
            continue;
        // The number arrives in an unsigned word; the cast brings the sign back, for example
        // 0x80000001 as -2147483647.
        EXPECT_EQ(static_cast<int32_t>(out), c.value);
        if (c.end < 0)
            EXPECT_EQ(end, &sentinel);
        else
            EXPECT_EQ(end, c.text + c.end);
    }
}

TEST_F(KwAbs, ValuesAreNumbersAddressesOrVariables) {
    // Maps variable names to their index in the extractions. A name found here gives a cell that
    // holds the index, to be resolved when the rule runs.
    hash_t *vars = zelk_pm_mgr_build_extractions_dictionary();
    ASSERT_NE(vars, nullptr);
    // Fifty characters is the longest variable name accepted; with one more the lookup must fail
    // and not fall back to the first fifty.
    const std::string fifty(50, 'v');
    for (const char *name : {"len", fifty.c_str()}) {
        char *key = zelk_pm_mgr_create_extraction_key(name, static_cast<uint32_t>(strlen(name)));
        // Both names get index 7, the same number as the constant in the "7," case. The flags tell
        // the two apart: ZELK_KW_INT_EXTRACTED marks the index.
        ASSERT_NE(hash_insert(vars, reinterpret_cast<uintptr_t>(key), 7, "test"), 0);
    }
    const std::string fifty_one = fifty + "v,";
    const std::string fifty_comma = fifty + ",";
    struct Case {
        std::string text;
        uint32_t flags;
        int rc;
        uint32_t cell_flags;
        int32_t value;
    } cases[] = {
        {"10.1.2.3,", ZELK_KW_PARSE_IP, 0, ZELK_KW_INT_SIGNED, 0x0a010203},
        {"10.1.2.3,", 0, -1, 0, 0},
        {"10.1,", ZELK_KW_PARSE_IP, -1, 0, 0}, // not four dotted decimals
        {"7,", ZELK_KW_PARSE_UNSIGNED, 0, ZELK_KW_INT_UNSIGNED, 7},
        {"10,", ZELK_KW_PARSE_BASE16, 0, ZELK_KW_INT_SIGNED, 16},
        {"0x10,", ZELK_KW_PARSE_BASE10, -1, 0, 0},
        {" len,", 0, 0, ZELK_KW_INT_SIGNED | ZELK_KW_INT_EXTRACTED, 7},
        {"len,", ZELK_KW_PARSE_CONST_ONLY, -1, 0, 0},
        {fifty_comma, 0, 0, ZELK_KW_INT_SIGNED | ZELK_KW_INT_EXTRACTED, 7},
        {fifty_one, 0, -1, 0, 0}, // its first 50 characters name a variable: still none
        {",", 0, -1, 0, 0},
        {"12", 0, -1, 0, 0}, // no comma
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The parser advances a char * through the text, so each case works on its own writable
        // copy.
        std::string text = c.text;
        char *cursor = text.data();
        zelk_kw_int cell{};
        ASSERT_EQ(zelk_kw_abs_get_next_value_ex(&cursor, c.flags, vars, &cell), c.rc);
        // A refusal promises nothing about the cell or the cursor, so neither is looked at.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(cell.flags, c.cell_flags);
        EXPECT_EQ(cell.value, c.value);
        EXPECT_EQ(cursor, text.data() + text.size()); // behind the comma
    }
    // Quotes hide commas; an escaped quote does not close them.
    std::string quoted = " \"a,\\\"b,\"x, rest";
    // On return cursor stands on the opening quote, past the leading blank, and end on the comma
    // behind x. The text between the closing quote and that comma still belongs to the value.
    char *cursor = quoted.data(), *end = nullptr;
    ASSERT_EQ(zelk_kw_abs_get_next_value(&cursor, &end), 0);
    EXPECT_EQ(std::string(cursor, end), "\"a,\\\"b,\"x");
    uint32_t length = 0;
    // Here the value ends at a semicolon. The one inside the quotes does not count, and the two
    // backslashes are an escaped backslash, so the quote behind them does close. The value is six
    // characters long.
    std::string names = " \"p;\\\\\";x";
    cursor = names.data();
    // Reports success as 1 and gives a length, unlike zelk_kw_abs_get_next_value, which returns 0
    // and gives an end pointer.
    ASSERT_EQ(zelk_kw_abs_get_value(&cursor, &length), 1);
    EXPECT_EQ(std::string(cursor, length), "\"p;\\\\\"");
    zelk_pm_mgr_destory_extractions_dictionary(vars);
}

// Runs the address conversion from 16 threads with different inputs; a result kept in shared
// storage could show up as another thread's address.
TEST_F(KwAbs, AddressesParseOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own element, so the counters need
    // no lock.
    std::vector<int> wrong(16, 0);
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([t, &wrong] {
            const std::string text = "192.168." + std::to_string(t) + "." + std::to_string(t + 1);
            for (int i = 0; i < 3000; ++i) {
                uint32_t out = 0;
                if (zelk_kw_abs_get_next_value_ip(text.data(), static_cast<uint32_t>(text.size()),
                                                  &out) != 0 ||
                    out != (0xc0a80000u | uint32_t(t) << 8 | uint32_t(t + 1)))
                    ++wrong[t];
            }
        });
    // The counters may be read only after every thread has been joined.
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(16, 0));
}

// A constant cell holds its value and an extracted one an index into the extractions. Index 99 is
// the last valid one; 100, -1 or a missing array reads as 0 with an assertion in the output.
TEST_F(KwAbs, CellsReadConstantsAndExtractions) {
    int32_t extractions[ZELK_KW_INT_EXTRACTIONS] = {};
    extractions[5] = -9;
    extractions[99] = 42;
    struct Case {
        zelk_kw_int cell;
        const int32_t *extractions;
        int32_t value;
        const char *text;
    } cases[] = {
        {{0, 0}, nullptr, 0, "uninitialized"},
        {{ZELK_KW_INT_SIGNED, -7}, nullptr, -7, "-7"},
        {{ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_SIGNED, 5}, extractions, -9, "(ext_id=5)"},
        {{ZELK_KW_INT_EXTRACTED, 99}, extractions, 42, "(ext_id=99)"},
        // Outside the extractions, or without them: the assertion, and 0.
        {{ZELK_KW_INT_EXTRACTED, 100}, extractions, 0, "(ext_id=100)"},
        {{ZELK_KW_INT_EXTRACTED, -1}, extractions, 0, "(ext_id=-1)"},
        {{ZELK_KW_INT_EXTRACTED, 5}, nullptr, 0, "(ext_id=5)"},
    };
    std::vector<const char *> texts;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Lives for one case, so an assertion printed by an earlier case cannot satisfy or spoil
        // this one.
        OutputCapture out;
        EXPECT_EQ(zelk_kw_int_get_value(&c.cell, c.extractions), c.value);
        // Repeats the condition for the assertion independently, so that it is checked to appear
        // for bad indexes and to stay away for good ones.
        const bool outside = zelk_kw_int_is_extracted(&c.cell) &&
                             (!c.extractions || c.cell.value < 0 || c.cell.value > 99);
        EXPECT_EQ(out.contains("Assert at"), outside) << out.text();
        // The pointers are kept and compared after the loop. The seven results stay within the
        // eight that can be held at once; a ninth case would break the comparison of the first.
        texts.push_back(zelk_kw_int_format(&c.cell));
    }
    // Up to eight results share one message.
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_STREQ(texts[i], cases[i].text);

    zelk_kw_int cell{};
    // Matches no base used here, so the check below shows that zelk_kw_int_init writes it.
    uint32_t base = 99;
    zelk_kw_int_init(&cell, ZELK_KW_PARSE_UNSIGNED | ZELK_KW_PARSE_BASE16, &base);
    EXPECT_EQ(cell.flags, ZELK_KW_INT_UNSIGNED);
    EXPECT_EQ(base, 16u);
    // Without ZELK_KW_PARSE_UNSIGNED the cell becomes signed, replacing the unsigned flag left by
    // the call before.
    zelk_kw_int_init(&cell, ZELK_KW_PARSE_BASE8, &base);
    EXPECT_EQ(cell.flags, ZELK_KW_INT_SIGNED);
    EXPECT_EQ(base, 8u);
    zelk_kw_int_set_const(&cell, 12);
    EXPECT_EQ(cell.flags, ZELK_KW_INT_SIGNED);
    EXPECT_EQ(cell.value, 12);
}

// Binary numbers take depth bytes in the given order and extend the sign when signed: 81 02 is
// 0x8102, or 0xffff8102 signed. If len differs from depth, or both are 0, the number is not found,
// which is not an error. String numbers use the window instead: offset 4, length 4 is " -17", and
// "17x" in base 16 stops at x and gives 0x17.
TEST_F(KwAbs, NumbersAreReadFromData) {
    const uint8_t data[] = {0x81, 0x02, 0x03, 0x04, ' ', '-', '1', '7', 'x'};
    struct Case {
        uint32_t attributes, base;
        int32_t depth;
        uint32_t offset, len;
        int rc, not_found;
        uint32_t value;
    } cases[] = {
        {ZELK_KW_ATTR_BIG, 0, 2, 0, 2, 0, 0, 0x8102},
        {ZELK_KW_ATTR_LITTLE, 0, 4, 0, 4, 0, 0, 0x04030281},
        {ZELK_KW_ATTR_BIG | ZELK_KW_ATTR_SIGNED, 0, 2, 0, 2, 0, 0, 0xffff8102},
        {ZELK_KW_ATTR_LITTLE | ZELK_KW_ATTR_SIGNED, 0, 1, 0, 1, 0, 0, 0xffffff81},
        {ZELK_KW_ATTR_BIG | ZELK_KW_ATTR_SIGNED, 0, 4, 0, 4, 0, 0, 0x81020304},
        {ZELK_KW_ATTR_BIG, 0, 3, 0, 2, 0, 1, 0}, // the window is not the number's length
        {ZELK_KW_ATTR_BIG, 0, 0, 0, 0, 0, 1, 0},
        {ZELK_KW_ATTR_STRING, 10, 4, 4, 4, 0, 0, uint32_t(-17)},
        {ZELK_KW_ATTR_STRING, 16, 0, 6, 3, 0, 0, 0x17},
        {ZELK_KW_ATTR_STRING, 7, 0, 6, 2, -1, 0, 0},
    };
    for (const Case &c : cases) {
        zelk_kw_abs kw;
        zelk_kw_abs_init(&kw, 3, 0x03);
        kw.attributes = c.attributes | ZELK_KW_ATTR_NUMERIC;
        kw.base = c.base;
        kw.depth.value = c.depth;
        // The starting values -1 and 1 differ from what the not-found cases expect, so both
        // outputs must really be written there.
        int not_found = -1;
        uint32_t value = 1;
        EXPECT_EQ(zelk_kw_abs_extract(&kw, data, c.offset, c.len, &not_found, &value, nullptr),
                  c.rc);
        // A failed conversion, here base 7, leaves the outputs unspecified.
        if (c.rc == 0) {
            EXPECT_EQ(not_found, c.not_found);
            EXPECT_EQ(value, c.value);
        }
    }
    // A longer string window reads its first 11 bytes only.
    const std::string digits = "123456789012345";
    zelk_kw_abs kw;
    zelk_kw_abs_init(&kw, 3, 0x03);
    kw.attributes = ZELK_KW_ATTR_NUMERIC | ZELK_KW_ATTR_STRING;
    kw.base = 10;
    int not_found = 0;
    uint32_t value = 0;
    ASSERT_EQ(zelk_kw_abs_extract(&kw, reinterpret_cast<const uint8_t *>(digits.data()), 0, 15,
                                  &not_found, &value, nullptr),
              0);
    // Too large a number is clamped to INT_MAX and not reported as a failure or as not found.
    EXPECT_EQ(value, 0x7fffffffu); // 12345678901 does not fit
}

// The result is the low 32 bits even on overflow. 0x10000 * 0x10000 is 2^32, which leaves 0;
// -46341 * 46341 is -2147488281, and adding 2^32 gives 2147479015.
TEST_F(KwAbs, ArithmeticFlagsOverflowAndKeepsTheLowWord) {
    struct Case {
        int32_t (*op)(int32_t, int32_t, int *);
        int32_t a, b, result;
        int overflow;
    } cases[] = {
        {zelk_kw_abs_add_overflow, INT_MAX, 1, INT_MIN, 1},
        {zelk_kw_abs_add_overflow, -5, 3, -2, 7},
        {zelk_kw_abs_sub_overflow, INT_MIN, 1, INT_MAX, 1},
        {zelk_kw_abs_sub_overflow, 3, 5, -2, 7},
        {zelk_kw_abs_mul_overflow, 0x10000, 0x10000, 0, 1},
        {zelk_kw_abs_mul_overflow, -46341, 46341, -2147488281 + 0x100000000LL, 1},
        {zelk_kw_abs_mul_overflow, -4, 5, -20, 7},
    };
    for (const Case &c : cases) {
        int overflow = 7; // left alone when the result fits
        EXPECT_EQ(c.op(c.a, c.b, &overflow), c.result) << c.a << " " << c.b;
        EXPECT_EQ(overflow, c.overflow) << c.a << " " << c.b;
    }
}

// Writes a header with a different value in most fields, compares the image byte by byte, reads it
// back and then damages it. The distinct values make swapped fields visible.
TEST_F(KwAbs, HeaderImageRoundTripsAndRefusesBadImages) {
    zelk_kw_abs kw;
    zelk_kw_abs_init(&kw, 1, 0x3d);
    kw.attributes = 0x15;
    kw.offset = {ZELK_KW_INT_SIGNED, -3};
    kw.depth = {ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_UNSIGNED, 99};
    kw.base = 10;
    kw.part = 7;
    // Four bytes of magic and nine 32-bit words.
    ASSERT_EQ(zelk_kw_abs_get_serialized_size(&kw), 40u);
    // Four bytes longer than the image, so the leftover count can be checked.
    std::vector<uint8_t> image(44, 0xEE);
    uint8_t *cursor = image.data();
    // One byte short: the call must fail before it writes anything or moves the cursor.
    uint32_t left = 39;
    EXPECT_EQ(zelk_kw_abs_serialize(&kw, &cursor, &left), -1);
    EXPECT_EQ(cursor, image.data());
    EXPECT_EQ(image[0], 0xEE);
    left = 44;
    ASSERT_EQ(zelk_kw_abs_serialize(&kw, &cursor, &left), 0);
    EXPECT_EQ(left, 4u);
    // Words are stored low byte first, so -3 is fd ff ff ff. Behind the magic come the type,
    // properties, attributes, offset flags and value, base, depth flags and value, and the part.
    // The base stands between the two cells, an order the reader depends on.
    const uint8_t expect[40] = {'K', 'Z', 'R', 'S', 1,  0, 0,    0,    0x3d, 0,    0,  0, 0x15, 0,
                                0,   0,   4,   0,   0,  0, 0xfd, 0xff, 0xff, 0xff, 10, 0, 0,    0,
                                3,   0,   0,   0,   99, 0, 0,    0,    7,    0,    0,  0};
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 40),
              std::vector<uint8_t>(expect, expect + 40));

    // Takes the bytes by value because the reader wants a writable cursor; the caller's image
    // stays intact for the next case. n may be smaller than the vector, to imitate a truncated
    // image.
    auto read = [](std::vector<uint8_t> bytes, uint32_t n, zelk_kw_abs *out, uint32_t *left_out) {
        uint8_t *c = bytes.data();
        uint32_t l = n;
        zelk_deserialize_reader r{&c, &l, nullptr, nullptr, nullptr};
        int rc = zelk_kw_abs_deserialize(out, &r);
        *left_out = l;
        return rc;
    };
    zelk_kw_abs back;
    // Starts with values other than the written ones, so a field the reader skips shows up in the
    // comparison.
    zelk_kw_abs_init(&back, 9, 9);
    ASSERT_EQ(read(image, 44, &back, &left), 0);
    EXPECT_EQ(std::memcmp(&back, &kw, sizeof kw), 0);
    EXPECT_EQ(left, 4u);
    // Fewer than 36 bytes behind the magic: a short image, the header unread.
    zelk_kw_abs untouched;
    zelk_kw_abs_init(&untouched, 9, 9);
    back = untouched;
    // A short image returns 0 like a complete one, uses up the remaining bytes and leaves the
    // header as it was. The return value alone therefore does not say that a header was read.
    EXPECT_EQ(read(image, 39, &back, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(std::memcmp(&back, &untouched, sizeof back), 0);
    std::vector<uint8_t> bad = image;
    bad[3] = 'X';
    EXPECT_EQ(read(bad, 44, &back, &left), -1);
    bad = image;
    bad[32] = 100; // an extracted depth beyond the rule's positions
    EXPECT_EQ(read(bad, 44, &back, &left), -1);
    // A null cursor is refused even though 44 bytes are claimed to remain.
    uint8_t *none = nullptr;
    left = 44;
    zelk_deserialize_reader nothing{&none, &left, nullptr, nullptr, nullptr};
    EXPECT_EQ(zelk_kw_abs_deserialize(&back, &nothing), -1);
}

TEST_F(KwAbs, TextFollowsTheAppendRule) {
    zelk_kw_abs kw;
    zelk_kw_abs_init(&kw, 3, 0x10); // relative, not monotonous
    kw.attributes = ZELK_KW_ATTR_NOCASE | ZELK_KW_ATTR_CARET | ZELK_KW_ATTR_BIG |
                    ZELK_KW_ATTR_UNSIGNED | ZELK_KW_ATTR_STRING;
    kw.offset = {ZELK_KW_INT_SIGNED, -4};
    kw.depth = {ZELK_KW_INT_UNSIGNED, 9};
    kw.base = 8;
    // The order of the attributes is fixed by the writer, not by the order of the assignments
    // above. The name is written with ": " and every attribute brings its own leading comma.
    const std::string all =
        "test: ,nocase,offset -4,depth 9,caret,relative,big,unsigned,string,oct";
    // The size pass: without a destination both calls add to the same total, which must equal the
    // length of the text without its terminator.
    int32_t total = 0;
    ASSERT_EQ(zelk_kw_construct_kw_name(&kw, nullptr, nullptr, &total, "test"), 0);
    ASSERT_EQ(zelk_kw_construct_genral_attributes(&kw, nullptr, nullptr, &total, 0xff), 0);
    EXPECT_EQ(total, static_cast<int32_t>(all.size()));
    // Must start as an empty string, because both calls get the same pointer and append behind
    // what is already there.
    char text[128] = "";
    int32_t remaining = sizeof text;
    ASSERT_EQ(zelk_kw_construct_kw_name(&kw, text, &remaining, nullptr, "test"), 0);
    ASSERT_EQ(zelk_kw_construct_genral_attributes(&kw, text, &remaining, nullptr, 0xff), 0);
    EXPECT_EQ(text, all);
    // The room still includes the byte for the terminator; a buffer of exactly total + 1 would end
    // with 1 remaining.
    EXPECT_EQ(remaining, static_cast<int32_t>(sizeof text - all.size()));
    // Only the selected groups; a base the text cannot say fails.
    text[0] = '\0';
    remaining = sizeof text;
    // The mask picks groups of attributes: 0x01 is nocase and 0x10 is relative. The others stay
    // out of the text although the header has them set.
    ASSERT_EQ(zelk_kw_construct_genral_attributes(&kw, text, &remaining, nullptr, 0x11), 0);
    EXPECT_STREQ(text, ",nocase,relative");
    kw.base = 0;
    // 0x80 selects the string format with its base. Base 0 has no word among hex, dec and oct, so
    // the call fails.
    EXPECT_EQ(zelk_kw_construct_genral_attributes(&kw, text, &remaining, nullptr, 0x80), -1);
    kw.attributes |= ZELK_KW_ATTR_LITTLE;
    // 0x20 selects the byte order, and big and little together cannot be written. The base is
    // still 0 but does not matter under this mask.
    EXPECT_EQ(zelk_kw_construct_genral_attributes(&kw, text, &remaining, nullptr, 0x20), -1);

    // A destination too small takes what fits and the call fails.
    char small[8] = "";
    remaining = sizeof small;
    // Eight bytes hold seven letters and the terminator. The full length is subtracted all the
    // same, 8 - 10 = -2, so the count shows that the text did not fit.
    EXPECT_EQ(zelk_kw_construct_append_str(small, &remaining, nullptr, "abcdefghij", "t"), -1);
    EXPECT_STREQ(small, "abcdefg");
    EXPECT_EQ(remaining, -2);

    struct Case {
        bool kw, dst, remaining, total, caller;
        int32_t room;
        uint32_t offset_flags;
        int rc;
    } cases[] = {
        {true, true, true, false, true, 8, 0, 0},
        {true, false, false, true, true, 0, 0, 0},
        {false, true, true, false, true, 8, 0, -1},
        {true, true, true, false, false, 8, 0, -1},
        {true, false, false, false, true, 0, 0, -1},
        {true, true, false, false, true, 0, 0, -1},
        {true, true, true, false, true, 0, 0, -1},
        {true, true, true, true, true, 0, 0, 0},
        {true, true, true, false, true, 8, ZELK_KW_INT_EXTRACTED, -1},
    };
    // A keyword and a caller name are required, plus either a destination with room or a total.
    // Zero room is refused for a destination alone but accepted when a total is given as well. An
    // offset that is an extracted variable is refused.
    for (const Case &c : cases) {
        zelk_kw_abs h;
        zelk_kw_abs_init(&h, 0, 0x1d);
        h.offset.flags = c.offset_flags;
        char d[8] = "";
        int32_t room = c.room, sum = 0;
        EXPECT_EQ(zelk_kw_validate_string_construction_params(
                      c.kw ? &h : nullptr, c.dst ? d : nullptr, c.remaining ? &room : nullptr,
                      c.total ? &sum : nullptr, c.caller ? "caller" : nullptr),
                  c.rc)
            << &c - cases;
    }
}

// The record of each row of the table, and the variants that differ from a twin in create.
const zelk_kw_vtable *const kRecords[17] = {
    &zelk_kw_data_vtable,    &zelk_kw_content_vtable,  &zelk_kw_length_vtable,
    &zelk_kw_test_vtable,    &zelk_kw_re_vtable,       &zelk_kw_jump_vtable,
    &zelk_kw_pcre_vtable,    &zelk_kw_stateop_vtable,  &zelk_kw_test_vtable,
    &zelk_kw_jump_vtable,    &zelk_kw_isdataat_vtable, &zelk_kw_stateop_global_vtable,
    &zelk_kw_stateop_vtable, &zelk_kw_no_match_vtable, &zelk_kw_inspect_vtable,
    &zelk_kw_vqcode_vtable,  &zelk_kw_extract_vtable,
};
// Pairs with separate records. byte_test, byte_jump and flowbits are not listed because their rows
// use the very same record as test, jump and stateop, and the check for a different create would
// fail.
const std::pair<const zelk_kw_vtable *, const zelk_kw_vtable *> kTwins[] = {
    {&zelk_kw_data_vtable, &zelk_kw_content_vtable},
    {&zelk_kw_length_vtable, &zelk_kw_isdataat_vtable},
    {&zelk_kw_inspect_vtable, &zelk_kw_vqcode_vtable},
    {&zelk_kw_pcre_vtable, &zelk_kw_re_vtable},
};

// A row's position is its type index, so the names, the records and the dictionary must stay in
// the same order; inserting a row shifts the expectations behind it.
TEST_F(KwAbs, TableRowsNamesAndWrittenBackTypes) {
    EXPECT_EQ(zelk_kw_types_count, 17u);
    const char *names[] = {"data",     "content",        "length",   "test",      "re",
                           "jump",     "pcre",           "flowbits", "byte_test", "byte_jump",
                           "isdataat", "stateop_global", "stateop",  "no_match",  "inspect",
                           "vqcode",   "extract"};
    // Variants are written back as their main type: content (1) as data (0), flowbits (7) as
    // stateop (12), byte_test (8) as test (3), byte_jump (9) as jump (5) and isdataat (10) as
    // length (2). The remaining rows keep their own index, re and vqcode included.
    const int written[] = {0, 0, 2, 3, 4, 5, 6, 12, 3, 5, 2, 11, 12, 13, 14, 15, 16};
    for (uint32_t row = 0; row < 17; ++row) {
        EXPECT_STREQ(zelk_kw_types[row].name, names[row]);
        EXPECT_EQ(zelk_kw_get_type_index_by_dictionary(row, zelk_kw_type_dictionary, 17),
                  written[row]);
        EXPECT_EQ(zelk_kw_types[row].ops, kRecords[row]) << row;
    }
    // 17 is one past the last row, and the lookup must answer -1 for it.
    EXPECT_EQ(zelk_kw_get_type_index_by_dictionary(17, zelk_kw_type_dictionary, 17), -1);
    // The variants' records differ from their twins' in the create only.
    for (const auto &[twin, variant] : kTwins) {
        // A different create with the same execute and image functions means that the variants
        // differ in how they are parsed, not in how they run or are stored.
        EXPECT_NE(twin->create, variant->create);
        EXPECT_EQ(twin->execute, variant->execute);
        EXPECT_EQ(twin->deserialize, variant->deserialize);
        EXPECT_EQ(twin->get_serialized_size, variant->get_serialized_size);
    }
}

TEST_F(KwAbs, PrintersWritePropertiesAndFlags) {
    zelk_kw_abs kw;
    // 0x3d is 0x1d plus 0x20, which is printed as "give up no match". Clear properties are spelled
    // out too: floating and not marker possible.
    zelk_kw_abs_init(&kw, 3, 0x3d);
    // Neither signed nor unsigned is set, and the printer then says unsigned. The depth is not set
    // either and appears as 0.
    kw.attributes = ZELK_KW_ATTR_NUMERIC | ZELK_KW_ATTR_STRING | ZELK_KW_ATTR_NEGATED;
    kw.base = 16;
    kw.offset = {ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_SIGNED, 2};
    AllTopicsPrintable loud;
    // Has to exist before the printers run, because their output is checked through it.
    OutputCapture out;
    zelk_kw_abs_print_properties(&kw);
    zelk_kw_abs_print_attributes(&kw);
    EXPECT_TRUE(out.contains("Properties: absolute, floating, monotonous, changes offset, "
                             "order-preserving, give up no match, not marker possible\n"))
        << out.text();
    EXPECT_TRUE(out.contains("Flags: user_offset:(ext_id=2), depth:0, negated, string format "
                             "(base Hex) unsigned\n"))
        << out.text();
}

} // namespace
