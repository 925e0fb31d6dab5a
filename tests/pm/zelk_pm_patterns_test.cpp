// Pattern lists: the metadata grammar with its quirks, the add functions, the bounded-word
// rewrite and the pre-processing copy, the exported-record reader, and their failure paths.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_tunables.h"
#include "platform/plat_list.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_patterns.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"

namespace {

const char kIgnoring[] = "zelk_pm_patterns_parse_metadata: ignoring metadata flag\n";

// One row gives the parser's input, the flags it starts with and what must come out. For lss,
// nullptr means that none was read, while an empty string means that LSS() was present with
// nothing inside.
struct MetaCase {
    std::string text;
    uint32_t flags_in;
    bool allow_lss;
    int rc;
    uint32_t flags;
    const char *lss; // nullptr: none read
    std::string rest;
    const char *message; // nullptr: nothing printed
};

// Unknown words such as foo are skipped with a message, but a known word with extra letters, such
// as casex or boundary, fails the parse. The first LSS wins and a second one is reported and
// ignored. A semicolon inside LSS(...) belongs to its text. Only one leading block is read, so in
// {}:{foo} the second pair of braces stays in the pattern.
TEST(Metadata, ParserFollowsTheGrammar) {
    // Flags are changed in the order they are written and start from flags_in: case clears a
    // caseless bit passed in by the caller, and case;caseless ends with the bit set.
    const uint32_t CL = ZELK_PM_PATT_CASELESS;
    const std::vector<MetaCase> cases = {
        {"{caseless;LSS(abc)}:a.*bc", 0, true, 0, CL, "abc", "a.*bc", nullptr},
        {"{LSS(abc);LSS(x)}:", 0, true, 0, 0, "abc", "", kIgnoring},
        {"{case}:x", CL, true, 0, 0, nullptr, "x", nullptr},
        {"{case;caseless}:x", 0, true, 0, CL, nullptr, "x", nullptr},
        {"{literal;shortlss}:x", 0, true, 0, 0x60000000, nullptr, "x", nullptr},
        {"{foo;bound}:x", 0, true, 0, ZELK_PM_PATT_BOUND, nullptr, "x", kIgnoring},
        {"{LSS()}:x", 0, true, 0, 0, "", "x", nullptr},
        {"{LSS(a;b)}:x", 0, true, 0, 0, "a;b", "x", nullptr},
        {"{LSS(abc)}:x", 0, false, 0, 0, nullptr, "x", kIgnoring},
        {"{}:{foo}", 0, true, 0, 0, nullptr, "{foo}", kIgnoring},
        {"{casex}:", 0, true, -1, 0, nullptr, "", "metadata ending was not found"},
        {"{boundary}:x", 0, true, -1, 0, nullptr, "", "metadata ending was not found"},
        {"{caseless}", 0, true, -1, 0, nullptr, "", "metadata ending was not found"},
        {"{caseless", 0, true, -1, 0, nullptr, "", "metadata ending was not found"},
        {"{bound", 0, true, -1, 0, nullptr, "",
         "zelk_pm_patterns_parse_metadata: invalid metadata"},
        {"{LSS(", 0, true, -1, 0, nullptr, "", "zelk_pm_patterns_parse_metadata: invalid metadata"},
        {"{LSS(abc", 0, true, -1, 0, nullptr, "", "no closing braces for LSS flag"},
        {"abc", 0, true, 0, 0, nullptr, "abc", nullptr},
        {"", 0, true, 0, 0, nullptr, "", nullptr},
    };
    AllTopicsPrintable loud;
    for (const MetaCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Text, length and flags are both input and output. On success the first two describe what
        // follows the metadata, still inside the caller's string, as nothing is copied.
        const char *text = c.text.data();
        uint32_t len = static_cast<uint32_t>(c.text.size());
        uint32_t flags = c.flags_in;
        const char *lss = nullptr;
        uint32_t lss_len = 0;
        // A new capture for each row keeps a message printed by one row from satisfying the check
        // of another.
        OutputCapture out;
        ASSERT_EQ(zelk_pm_patterns_parse_metadata(&lss, &lss_len, &text, &len, &flags,
                                                  c.allow_lss ? 1 : 0),
                  c.rc);
        if (c.message) {
            EXPECT_TRUE(out.contains(c.message)) << out.text();
        } else {
            EXPECT_EQ(out.text(), "");
        }
        if (c.rc != 0) {
            EXPECT_EQ(text, c.text.data()); // nothing advanced on failure
            continue;
        }
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(std::string(text, len), c.rest);
        // The null test tells a missing LSS from an empty one: {LSS()} must give a non-null
        // pointer with length 0.
        if (c.lss) {
            ASSERT_NE(lss, nullptr);
            EXPECT_EQ(std::string(lss, lss_len), c.lss);
        } else {
            EXPECT_EQ(lss, nullptr);
        }
    }
}

// The answer depends on what the metadata yields, not on whether a block is present. {case} only
// clears a flag that is not set, and LSS() is empty, so both answer 0. On a parse error has keeps
// the -1 it was given.
TEST(Metadata, HasMetadataAsksForAFlagOrAnLss) {
    struct Case {
        const char *text;
        int rc, has;
    } cases[] = {
        {"{case}:", 0, 0},   {"{shortlss}:", 0, 1}, {"{LSS()}:", 0, 0},
        {"{LSS(a)}:", 0, 1}, {"{casex}:", -1, -1},  {"plain", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int has = -1;
        EXPECT_EQ(zelk_pm_pattern_has_metadata(c.text, std::strlen(c.text), &has), c.rc);
        EXPECT_EQ(has, c.has);
    }
    int has = -1;
    // Null text, zero length and a null output pointer are each refused, so an empty pattern is an
    // error here although the parser above accepts one.
    EXPECT_EQ(zelk_pm_pattern_has_metadata(nullptr, 3, &has), -1);
    EXPECT_EQ(zelk_pm_pattern_has_metadata("{case}:", 0, &has), -1);
    EXPECT_EQ(zelk_pm_pattern_has_metadata("{case}:", 7, nullptr), -1);
}

// ---- lists ----

class Patterns : public ::testing::Test {
  protected:
    void SetUp() override {
        // The allocation total is taken before the list exists and compared after it is destroyed.
        // A test therefore has to release any entry it creates outside the list before its body
        // ends, or TearDown fails.
        start = zelk_pmglob_memory_get_alloc_total();
        list = zelk_pm_patterns_create();
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override {
        zelk_pm_patterns_destroy(list);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
    }
    // Returns the newest entry, as the add functions append at the tail. The list keeps ownership,
    // so the pointer must not be destroyed by the test.
    zelk_pm_one_pattern *last() const {
        lst_pos p = lst_last(list);
        return p ? static_cast<zelk_pm_one_pattern *>(lst_data(p)) : nullptr;
    }
    // Uses the stored size so that NUL bytes inside the text survive, and gives a marker for a
    // null string so that it differs from an empty one.
    static std::string str(const zelk_pmglob_string *s) {
        return s ? std::string(s->pattern, s->size) : std::string("<none>");
    }
    zelk_pm_patterns *list = nullptr;
    int start = 0;
};

TEST_F(Patterns, AddFunctionsMakeTheirEntries) {
    const char rule[] = "delim=;data:x;";
    // The length covers the metadata as well: 11 bytes of {caseless}: plus 3 of abc make 14. What
    // remains becomes the LSS, and fixed_len counts only those 3 bytes.
    ASSERT_EQ(zelk_pm_patterns_add_simple_pattern(list, "{caseless}:abc", 14, 1, 0), 0);
    zelk_pm_one_pattern *e = last();
    EXPECT_EQ(str(e->lss), "abc");
    EXPECT_EQ(e->re, nullptr);
    EXPECT_EQ(e->fixed_len, 3u);
    EXPECT_EQ(e->flags, ZELK_PM_PATT_CASELESS);
    EXPECT_EQ(e->type, ZELK_PM_TYPE_RE);
    EXPECT_EQ(e->user_id, 1u);
    EXPECT_EQ(e->lss->id, -1);

    ASSERT_EQ(zelk_pm_patterns_add_word(list, "{caseless}:abc", 14, 2, 0), 0);
    e = last();
    EXPECT_EQ(str(e->lss), "{caseless}:abc"); // words take no metadata
    EXPECT_EQ(e->fixed_len, 14u);
    EXPECT_EQ(e->flags, 0u);
    EXPECT_EQ(e->type, ZELK_PM_TYPE_WORD);

    // A pattern goes to re with the LSS from its metadata beside it. fixed_len stays 0, since
    // a.*bc has no single length.
    ASSERT_EQ(zelk_pm_patterns_add_pattern(list, "{LSS(bc)}:a.*bc", 15, 3, 0), 0);
    e = last();
    EXPECT_EQ(str(e->lss), "bc");
    EXPECT_EQ(str(e->re), "a.*bc");
    EXPECT_EQ(e->fixed_len, 0u);

    // An LSS in the metadata takes precedence over the one passed as argument, so bc replaces zz.
    // The argument is used when the metadata has none or an empty one, as the next two calls show.
    ASSERT_EQ(zelk_pm_patterns_add_pattern_with_LSS(list, "zz", 2, "{LSS(bc)}:a.*bc", 15, 4, 0), 0);
    EXPECT_EQ(str(last()->lss), "bc");
    ASSERT_EQ(zelk_pm_patterns_add_pattern_with_LSS(list, "zz", 2, "a.*zz", 5, 5, 0), 0);
    EXPECT_EQ(str(last()->lss), "zz");
    ASSERT_EQ(zelk_pm_patterns_add_pattern_with_LSS(list, "zz", 2, "{LSS()}:a.*zz", 13, 5, 0), 0);
    EXPECT_EQ(str(last()->lss), "zz"); // an empty LSS(...) gives none

    ASSERT_EQ(zelk_pm_patterns_add_domain_pattern(list, "{bound}:x.com", 13, 6, 0), 0);
    e = last();
    EXPECT_EQ(str(e->lss), "x.com");
    EXPECT_EQ(e->fixed_len, 5u);
    EXPECT_EQ(e->flags, ZELK_PM_PATT_BOUND);
    EXPECT_EQ(e->type, ZELK_PM_TYPE_DOMAIN);

    // Keyword rules are passed without a length and stored whole in re. The LSS is optional, and
    // the last argument ends up in extra.
    ASSERT_EQ(zelk_pm_patterns_add_pattern_kw(list, nullptr, 0, rule, 7, 77), 0);
    e = last();
    EXPECT_EQ(str(e->re), rule);
    EXPECT_EQ(e->lss, nullptr);
    EXPECT_EQ(e->type, ZELK_PM_TYPE_KW);
    EXPECT_EQ(e->extra, 77u);
    EXPECT_EQ(e->ctx_flags, 0u);
    // Attributes go to ctx_flags and leave flags at 0. The nohistory variant below sets a bit in
    // flags as well, so the two fields have to be kept apart.
    ASSERT_EQ(zelk_pm_patterns_add_pattern_kw_with_attribs(list, "ab", 2, rule, 8, 0x12, 78), 0);
    e = last();
    EXPECT_EQ(str(e->lss), "ab");
    EXPECT_EQ(e->ctx_flags, 0x12u);
    EXPECT_EQ(e->flags, 0u);
    ASSERT_EQ(zelk_pm_patterns_add_pattern_kw_nohistory(list, "ab", 2, rule, 9, 0x3, 79), 0);
    e = last();
    EXPECT_EQ(e->flags, ZELK_PM_PATT_NO_HISTORY);
    EXPECT_EQ(e->fixed_len, 0u);
    EXPECT_EQ(e->ctx_flags, 0x3u);

    EXPECT_EQ(lst_nelements(list), 10);
    EXPECT_EQ(zelk_pm_one_pattern_get_lss_size(e), 2u);
    EXPECT_STREQ(zelk_pm_one_pattern_get_lss_str(e), "ab");
    // sizeof counts the terminating NUL of the array, which the stored size leaves out.
    EXPECT_EQ(zelk_pm_one_pattern_get_re_size(e), sizeof rule - 1);
    EXPECT_STREQ(zelk_pm_one_pattern_get_re_str(e), rule);
}

// Every call has to be refused before anything is appended, which the element count of 0 after
// them confirms.
TEST_F(Patterns, BadArgumentsLeaveTheListUnchanged) {
    AllTopicsPrintable loud;
    OutputCapture out;
    EXPECT_EQ(zelk_pm_patterns_add_simple_pattern(list, nullptr, 3, 1, 0), -1);
    EXPECT_EQ(zelk_pm_patterns_add_simple_pattern(list, "", 0, 1, 0), -1);
    // Taking the metadata away leaves neither an LSS nor an expression, so the entry would have
    // nothing to match.
    EXPECT_EQ(zelk_pm_patterns_add_pattern(list, "{LSS()}:", 8, 1, 0), -1);
    EXPECT_EQ(zelk_pm_patterns_add_pattern(list, "{casex}:a", 9, 1, 0), -1);
    EXPECT_EQ(zelk_pm_patterns_add_word(list, "abc", 0, 1, 0), -1);
    EXPECT_EQ(zelk_pm_patterns_add_pattern_kw(list, nullptr, 0, nullptr, 1, 0), -1);
    EXPECT_EQ(zelk_pm_patterns_add_simple_pattern(nullptr, "abc", 3, 1, 0), -1);
    EXPECT_EQ(lst_nelements(list), 0);
    // The message carries the name of the function with the longest argument list although none of
    // the calls above names it, so the shorter add functions hand their arguments on to it.
    EXPECT_TRUE(out.contains("zelk_pm_patterns_add_pattern_with_LSS_with_attribs: Invalid "
                             "arguments: pattern: "))
        << out.text();
    EXPECT_EQ(zelk_pm_one_pattern_get_lss_str(nullptr), nullptr);
    EXPECT_EQ(zelk_pm_one_pattern_get_re_size(nullptr), 0u);
    EXPECT_TRUE(out.contains("zelk_pm_one_pattern_get_lss_str: Ilegal arguments")) << out.text();
}

TEST_F(Patterns, NulBytesAreReportedAndKept) {
    AllTopicsPrintable loud;
    OutputCapture out;
    // An LSS keeps the raw NUL byte and its length of 3, and the message does not make the call
    // fail.
    ASSERT_EQ(zelk_pm_patterns_add_simple_pattern(list, "a\0b", 3, 1, 0), 0);
    EXPECT_TRUE(out.contains("NULL character is not supported in LSS - please use \\x00 instead. "
                             "problematic LSS: "))
        << out.text();
    EXPECT_EQ(str(last()->lss), std::string("a\0b", 3));
    out.clear();
    // In an expression the NUL is replaced by the four characters \x00, so 3 bytes become 6. A
    // reader that stops at a NUL still sees the whole pattern.
    ASSERT_EQ(zelk_pm_patterns_add_pattern(list, "a\0b", 3, 2, 0), 0);
    EXPECT_TRUE(out.contains("problematic RE: ")) << out.text();
    EXPECT_EQ(str(last()->re), "a\\x00b"); // the expression parsers see an escape
    out.clear();
    // The switch is global, so it is set back to 0 right after the call and does not leak into
    // other tests.
    zelk_pm_allow_null_in_pattern = 1;
    ASSERT_EQ(zelk_pm_patterns_add_simple_pattern(list, "a\0b", 3, 1, 0), 0);
    zelk_pm_allow_null_in_pattern = 0;
    EXPECT_FALSE(out.contains("NULL character")) << out.text();
}

// Entries are numbered from 1 in list order, a missing LSS or RE is printed as NULL, and flags
// appear as eight hex digits. The note about finding an LSS later belongs to the entry that has
// only an expression.
TEST_F(Patterns, DumpListsEveryEntry) {
    ASSERT_EQ(zelk_pm_patterns_add_pattern(list, "a.*b", 4, 5, ZELK_PM_PATT_CASELESS), 0);
    ASSERT_EQ(zelk_pm_patterns_add_simple_pattern(list, "xy", 2, 6, 0), 0);
    OutputCapture out;
    EXPECT_EQ(zelk_pm_patterns_dump(list), 0);
    const std::string dashes(44, '-');
    const std::string expect =
        "Number of patterns in this pm_patterns is: 2\n" + dashes + "\n" +
        "     Pattern num: 1\n     LSS: NULL (we'll try to find it during PM compilation)\n"
        "     RE: a.*b\n     Pattern id: 5, flags: 0x10000000\n" +
        dashes +
        "\n     Pattern num: 2\n     LSS: xy\n     RE: NULL\n"
        "     Pattern id: 6, flags: 0x00000000\n" +
        dashes + "\n";
    // Only the fixed start of the heading is compared, as the text after it is not part of the
    // expectation. The body is matched as one piece, which also pins the order of the entries.
    EXPECT_NE(out.text().find("----- DUMPING PM_PATTERNS at "), std::string::npos) << out.text();
    EXPECT_NE(out.text().find(expect), std::string::npos) << out.text();
}

// ---- pre-processing ----

TEST_F(Patterns, BoundedRewriteUsesTheAnchorTemplates) {
    struct Case {
        const char *re, *result;
        bool no_caret;
    } cases[] = {
        {"abc", "^(abc)|.*\\W(abc)", true},   {"^abc", "^(abc)", false},
        {"abc$", "^(abc)|.*\\W(abc)$", true}, {"^abc$", "^(abc)$", false},
        {"x$", "^(x)|.*\\W(x)$", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.re);
        zelk_pm_one_pattern *entry = zelk_pm_patterns_one_pattern_create(
            0, nullptr, std::strlen(c.re), c.re, 4, 0, ZELK_PM_PATT_BOUND, 0, 0, 0);
        ASSERT_NE(entry, nullptr);
        zelk_pm_one_pattern *copy = nullptr;
        // The rewrite replaces the expression in place, so it is run on a copy, and the checks
        // below confirm that the caller's entry keeps its text and flags.
        ASSERT_EQ(zelk_pm_copy_users_curr_patt(entry, &copy), 0);
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(zelk_pm_create_bounded_patt(copy), 0);
        EXPECT_EQ(str(copy->re), c.result);
        EXPECT_EQ(copy->re->size, std::strlen(c.result));
        EXPECT_EQ(copy->re->id, entry->re->id);
        EXPECT_EQ(copy->re->flags, entry->re->flags);
        // The flag marks the two-part form and is set on the copy only when the source expression
        // had no caret.
        EXPECT_EQ((copy->flags & ZELK_PM_PATT_BOUNDED_NO_CARET) != 0, c.no_caret);
        // The caller's entry stays as it was.
        EXPECT_EQ(str(entry->re), c.re);
        EXPECT_EQ(entry->flags, ZELK_PM_PATT_BOUND);
        zelk_pm_patterns_one_pattern_destroy(copy);
        zelk_pm_patterns_one_pattern_destroy(entry);
    }
    // Counted by hand, 6 for ^(abc), 1 for the bar, 4 for .*\W and 5 for (abc) make 16, which ties
    // the size check in the loop to a known number.
    EXPECT_EQ(std::strlen("^(abc)|.*\\W(abc)"), 16u);
}

TEST_F(Patterns, CopyOnlyForUtf8OrBound) {
    zelk_pm_one_pattern *plain = zelk_pm_patterns_one_pattern_create(
        2, "ab", 3, "a.b", 9, 0, ZELK_PM_PATT_CASELESS, 0, 5, 8);
    zelk_pm_one_pattern *utf8 =
        zelk_pm_patterns_one_pattern_create(2, "ab", 3, "a.b", 9, 0, ZELK_PM_PATT_UTF8, 0, 5, 8);
    zelk_pm_one_pattern *empty =
        zelk_pm_patterns_one_pattern_create(0, nullptr, 0, nullptr, 9, 0, 0, 0, 0, 0);
    ASSERT_TRUE(plain && utf8 && empty);
    // Starting from a non-null value shows that the call itself writes the null. A pattern that
    // needs no rewriting gives success without a copy, so callers have to test the pointer as well
    // as the result.
    zelk_pm_one_pattern *copy = plain;
    EXPECT_EQ(zelk_pm_copy_users_curr_patt(plain, &copy), 0);
    EXPECT_EQ(copy, nullptr);
    ASSERT_EQ(zelk_pm_copy_users_curr_patt(utf8, &copy), 0);
    ASSERT_NE(copy, nullptr);
    // Different string objects with equal text show a deep copy, so either entry can be destroyed
    // without harming the other.
    EXPECT_NE(copy->re, utf8->re);
    EXPECT_EQ(str(copy->re), "a.b");
    EXPECT_EQ(str(copy->lss), "ab");
    EXPECT_EQ(copy->user_id, 9u);
    EXPECT_EQ(copy->ctx_flags, 5u);
    EXPECT_EQ(copy->flags, ZELK_PM_PATT_UTF8);
    EXPECT_EQ(copy->extra, 8u);
    AllTopicsPrintable loud;
    OutputCapture out;
    // copy still holds the UTF-8 copy here and is destroyed through the same variable below. A
    // failing call that overwrote it would lose that entry, and the allocation check in TearDown
    // would report it.
    EXPECT_EQ(zelk_pm_copy_users_curr_patt(empty, &copy), -1);
    EXPECT_TRUE(out.contains("zelk_pm_copy_users_curr_patt: Invalid params")) << out.text();
    EXPECT_EQ(zelk_pm_create_bounded_patt(empty), -1);
    EXPECT_TRUE(out.contains("bounded patterns supported only when given RE")) << out.text();
    for (zelk_pm_one_pattern *e : {plain, utf8, empty, copy})
        zelk_pm_patterns_one_pattern_destroy(e);
}

// ---- exported records ----

std::vector<uint8_t> record(uint32_t id, uint32_t flags, const std::string &data) {
    std::vector<uint8_t> r;
    for (uint32_t w : {id, flags, static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; ++i)
            r.push_back(uint8_t(w >> (8 * i)));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(ExportedRecord, ReadsWithinTheImageAndTheDestination) {
    // Three words of 4 bytes plus the 5 bytes of hello make 17. The rows use this to cut the image
    // inside the header or one byte before the end, and to shrink the room to one byte too few or
    // to less than the header.
    const std::vector<uint8_t> rec = record(7, 0x10000000, "hello");
    const uint32_t full = static_cast<uint32_t>(rec.size()); // 17
    struct Case {
        const char *name;
        uint32_t image, room;
        int rc;
    } cases[] = {
        {"fits", full, full, 0},
        {"11 bytes", 11, 64, -1},
        {"12 + L - 1 bytes", full - 1, 64, -1},
        {"destination one short", full, full - 1, -1},
        {"destination below the header", full, 11, -1},
    };
    AllTopicsPrintable loud;
    for (const Case &c : cases) {
        // With 6 the first chunk holds the id word and the first two bytes of the flags word, so a
        // header field lies across the two chunks and must be put together from both.
        for (uint32_t split : {0u, 6u}) { // flat, then two chunks split inside the length word
            SCOPED_TRACE(testing::Message() << c.name << (split ? " two chunks" : " flat"));
            std::vector<uint8_t> image(rec.begin(), rec.begin() + c.image);
            // The 8 bytes beyond the room stay within the vector, so a write past the room shows
            // up as a changed 0xEE and not as undefined behaviour of the test itself.
            std::vector<uint8_t> dst(c.room + 8, 0xEE); // guard bytes after the room
            uint8_t *out = dst.data();
            uint8_t *cursor = image.data();
            uint32_t left = c.image;
            zelk_vbuf *vbuf = nullptr;
            zelk_vbuf_iter pos{};
            if (split) {
                vbuf = zelk_vbuf_create(64, 0);
                ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, image.data(), split, nullptr, 0), 0);
                ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, image.data() + split, c.image - split,
                                                  nullptr, 0),
                          0);
                // A null cursor makes the reader take its bytes from the vbuf at pos. left still
                // gives the number of bytes available, and it must reach 0 in both forms.
                cursor = nullptr;
            }
            OutputCapture capture;
            EXPECT_EQ(
                zelk_pm_read_pattern_data_from_buffer(&cursor, &left, vbuf, &pos, &out, c.room),
                c.rc);
            if (c.rc == 0) {
                // Success moves the output pointer past the record, ready for the next one, and
                // the copied bytes equal the source including the header.
                EXPECT_EQ(out, dst.data() + full);
                EXPECT_EQ(std::memcmp(dst.data(), rec.data(), full), 0);
                EXPECT_EQ(left, 0u);
            } else {
                EXPECT_TRUE(capture.contains("zelk_pm_read_pattern_data_from_buffer: "
                                             "Insufficient space for pattern deserialization\n"))
                    << capture.text();
                // A refused record leaves the output pointer at its start, so the caller's
                // position stays valid.
                EXPECT_EQ(out, dst.data());
            }
            for (size_t i = c.room; i < dst.size(); ++i)
                ASSERT_EQ(dst[i], 0xEE) << "written past the room at " << i;
            // Only rows with too little room are held to an untouched destination. When the image
            // is short but the room is large enough, the test makes no demand on the bytes inside
            // the room.
            if (c.rc != 0 && c.room < full) {
                for (uint32_t i = 0; i < c.room; ++i)
                    ASSERT_EQ(dst[i], 0xEE) << "written before refusing, at " << i;
            }
            zelk_vbuf_destroy(vbuf);
        }
    }
}

// ---- fail injection ----

TEST(PatternsUnderFailures, NothingLeaks) {
    // The body runs repeatedly while allocations fail, so each result may be an error and the code
    // has to go on from there. A run that cannot even create the list ends at once.
    int runs = with_alloc_failures([] {
        zelk_pm_patterns *list = zelk_pm_patterns_create();
        if (!list)
            return;
        // A failed add leaves the list as it was.
        int expected = 0;
        // Counts the successful adds and compares after each call, so an entry appended by a
        // failed add, or missing after a successful one, is caught at the call that caused it.
        auto add = [list, &expected](int rc) {
            if (rc == 0)
                ++expected;
            EXPECT_EQ(lst_nelements(list), expected);
        };
        add(zelk_pm_patterns_add_simple_pattern(list, "{caseless}:abc", 14, 1, 0));
        add(zelk_pm_patterns_add_pattern(list, "{LSS(bc)}:a.*bc", 15, 2, 0));
        // The NUL in this expression also takes the run through the path that builds the escaped
        // text, where allocations can fail too.
        add(zelk_pm_patterns_add_pattern_with_LSS(list, "zz", 2, "a\0zz", 4, 3, 0));
        add(zelk_pm_patterns_add_word(list, "word", 4, 4, 0));
        add(zelk_pm_patterns_add_domain_pattern(list, "x.com", 5, 5, 0));
        add(zelk_pm_patterns_add_pattern_kw(list, "ab", 2, "delim=;", 6, 0));
        add(zelk_pm_patterns_add_pattern_kw_with_attribs(list, "ab", 2, "delim=;", 7, 1, 0));
        add(zelk_pm_patterns_add_pattern_kw_nohistory(list, nullptr, 0, "delim=;", 8, 1, 0));
        int has = -1;
        // The answer is checked only after success, because a failed call may leave has at -1.
        if (zelk_pm_pattern_has_metadata("{shortlss}:x", 12, &has) == 0) {
            EXPECT_EQ(has, 1);
        }
        zelk_pm_one_pattern *entry = zelk_pm_patterns_one_pattern_create(
            1, "a", 3, "a.b", 9, 0, ZELK_PM_PATT_BOUND, 0, 0, 0);
        zelk_pm_one_pattern *copy = nullptr;
        // The copy can be missing because creating the entry or copying it failed, and the rewrite
        // needs a copy to work on.
        if (entry && zelk_pm_copy_users_curr_patt(entry, &copy) == 0 && copy) {
            const bool done = zelk_pm_create_bounded_patt(copy) == 0;
            // The rewrite takes effect completely or not at all: after a failure the copy must
            // still hold a.b with its old size, so it can be read and destroyed as usual.
            EXPECT_EQ(std::string(copy->re->pattern, copy->re->size),
                      done ? "^(a.b)|.*\\W(a.b)" : "a.b"); // a failure changes nothing
        }
        // Either pointer may be null after a failure, so destroy has to accept null.
        zelk_pm_patterns_one_pattern_destroy(copy);
        zelk_pm_patterns_one_pattern_destroy(entry);
        zelk_pm_patterns_destroy(list);
    });
    // Guards against a test that passes without doing its work: with so many allocations in the
    // body, a low number of runs would mean that most of them were never made to fail.
    EXPECT_GT(runs, 10);
}

} // namespace
