// The keyword manager's compile: rule text, keywords and their limits, the properties the
// execution relies on, the rule's LSS, and the manager record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kw_fixture.h"
#include "platform/plat_hash.h"
#include "support/alloc_failures.h"

namespace {

// Compiles rule text through the Rule fixture and checks the keywords, properties, LSS or error
// message that come out, then calls the manager's creation, text copying, keyword scanning and
// extraction dictionary helpers directly. The larger tests are tables: one loop builds each row's
// input, and the row's text is attached to failures through SCOPED_TRACE. Leaks are found by
// reading the allocation total before an object exists and again after it is destroyed, so a scope
// must close, or a destroy call must run, before the second reading.
std::string repeat(const std::string &keyword, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += keyword;
    return out;
}

class KwCompile : public PmStarted {};

TEST_F(KwCompile, RulesCompileIntoKeywordsAndAnLss) {
    PartDict dict{{"p1", 1}, {"p9", 9}};
    struct Case {
        std::string rule;
        uint32_t flags = 0;
        bool user_lss = false;
        // An empty text stands for the general "Keyword rule given by the user is illegal"
        // message, which the loop fills in.
        const char *error = nullptr; // must fail with this message
        // A negative value leaves the error's type unchecked.
        int error_type = -1;
        // The length matters too: it is the number of keywords the rule must compile into.
        std::vector<uint32_t> properties = {}; // of each keyword, when it compiles
        // Compared from the first keyword on, as far as the list goes; a row without patterns
        // leaves the literals unchecked.
        std::vector<std::string> patterns = {};
        const char *lss = nullptr; // the rule's own LSS, NULL for none
        // Compared only when lss is set.
        uint32_t lss_part = 0;
    } cases[] = {
        {.rule = "data:\"a;b\";", .properties = {0x3d}, .patterns = {"a;b"}, .lss = "a;b"},
        {.rule = "data:\"a\\\"b\";", .properties = {0x3d}, .patterns = {"a\"b"}, .lss = "a\"b"},
        {.rule = "data:\"a\\\\\"b\";", .error = "Keyword rule given by the user is illegal"},
        {.rule = "delim=' ;data:'abc';", .properties = {0x3d}, .patterns = {"abc"}, .lss = "abc"},
        {.rule = "  data:\"a b\" ,nocase ;  ",
         .properties = {0x3d},
         .patterns = {"a b"},
         .lss = "a b"},
        {.rule = "data:\"a\"",
         .error = "Keyword rule given by the user is illegal",
         .error_type = 1},
        {.rule = "dta:\"a\";", .error = "Rule contains illegal keyword name", .error_type = 0},
        // no keyword names a literal, and no LSS is given
        {.rule = "pcre:\"/a/\";", .error = "Keyword rule given by the user is illegal"},
        {.rule = "data:\"abc\",lss; data:\"x\",relative,caret;",
         .properties = {0x3d, 0x1a},
         .patterns = {"abc", "x"},
         .lss = "abc"},
        {.rule = "data:\"a\"; data:\"b\",relative; data:\"c\",part:p1; data:\"d\",relative;",
         .properties = {0x3d, 0x7c, 0x3d, 0x3c},
         .lss = "a"},
        // The first keyword a first tier can scan names the LSS.
        {.rule = "data:!\"n\"; data:\"x\",part:p9; data:\"c\",part:p1;",
         .properties = {0x33, 0x3d, 0x3d},
         .lss = "c",
         .lss_part = 1},
        {.rule = "data:\"a\",lss; data:\"b\",lss;", .error = ""},
        {.rule = "data:!\"a\",lss;", .error = ""},
        {.rule = "data:\"a\",lss,part:p9;", .error = ""},
        {.rule = "data:\"abc\",lss:only; data:\"x\",relative;",
         .properties = {0x3c},
         .patterns = {"x"},
         .lss = "abc"},
        {.rule = "data:\"abc\",lss:only; data:\"x\",relative;",
         .flags = ZELK_PM_COMP_REDUCE_SIZE,
         .properties = {0x3d, 0x7c},
         .patterns = {"abc", "x"},
         .lss = "abc"},
        {.rule = "data:\"abc\",lss:only;",
         .error = "Failed to allocate memory for rule",
         .error_type = 1},
        {.rule = "data:\"\";", .error = "Empty data keyword", .error_type = 0},
        {.rule = "data:!\"a\";", .error = ""},
        {.rule = "data:!\"a\";", .user_lss = true, .properties = {0x33}},
        // A user LSS leaves the keywords' literals unused unless one is designated.
        {.rule = "data:\"a\";", .user_lss = true, .properties = {0x3d}},
        {.rule = "content:\"abcd\",fast_pattern:1,2;", .properties = {0x3d}, .lss = "bc"},
        {.rule = "content:\"abcd\",fast_pattern:3,2;", .error = ""},
        {.rule = "content:\"abcd\",fast_pattern:1,-2;",
         .error = "Failed to get lss attribute from keyword"},
        {.rule = "content:\"x\",http_cookie;", .error = ""},
        {.rule = repeat("data:\"a\";", 100),
         .properties = std::vector<uint32_t>(100, 0),
         .lss = "a"},
        {.rule = repeat("data:\"a\";", 101),
         .error = "Rule contains too many keywords",
         .error_type = 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule.substr(0, 80) + (c.flags ? " (reduce size)" : ""));
        // Read before the Rule exists, so that everything the compile allocates counts as a
        // difference.
        const int before = zelk_pmglob_memory_get_alloc_total();
        {
            // The inner block ends the Rule's life before the total is read again; without it the
            // live manager would show up as a leak.
            Rule r(c.rule, c.flags, dict.get(), c.user_lss);
            if (c.error) {
                EXPECT_EQ(r.mgr, nullptr);
                // A failed compile must not report an LSS either, even where the text designates
                // one, as with lss on a negated keyword.
                EXPECT_FALSE(r.has_lss);
                EXPECT_EQ(r.message(),
                          *c.error ? c.error : "Keyword rule given by the user is illegal");
                if (c.error_type >= 0) {
                    EXPECT_EQ(r.err.type, c.error_type);
                }
                continue;
            }
            // An assertion is needed here because the checks below read through the manager; it
            // ends the whole test, so later rows do not run.
            ASSERT_NE(r.mgr, nullptr) << r.message();
            // Must hold before the loop below, which indexes the expected properties by keyword
            // number.
            ASSERT_EQ(r.count(), c.properties.size());
            // The row of 100 keywords lists 100 zeros just to state its count, so rows of that
            // size skip the comparison of values.
            for (uint32_t i = 0; i < r.count() && c.properties.size() < 100; ++i)
                EXPECT_EQ(r.kw(i)->properties, c.properties[i]) << "keyword " << i;
            for (uint32_t i = 0; i < c.patterns.size(); ++i)
                EXPECT_EQ(r.pattern(i), c.patterns[i]) << "keyword " << i;
            EXPECT_EQ(r.has_lss, c.lss != nullptr);
            if (c.lss) {
                EXPECT_EQ(r.lss, c.lss);
                EXPECT_EQ(r.lss_part, c.lss_part);
            }
        }
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
    }
}

// The dictionary turns a part name into the index that is counted. A keyword without a part counts
// under 0, so here "a" gives 1 at index 0, "c" gives 1 at index 1, and "b" and "d" give 2 at index
// 31.
TEST_F(KwCompile, KeywordsCountPerPart) {
    PartDict dict{{"p1", 1}, {"p31", 31}};
    Rule r("data:\"a\"; data:\"b\",part:p31; data:\"c\",part:p1; data:\"d\",part:p31;", 0,
           dict.get());
    ASSERT_NE(r.mgr, nullptr) << r.message();
    EXPECT_EQ(r.mgr->part_counts[0], 1u);
    EXPECT_EQ(r.mgr->part_counts[1], 1u);
    EXPECT_EQ(r.mgr->part_counts[31], 2u);
    // Parts past the table, or keyword counts outside 1..100, are refused.
    EXPECT_EQ(zelk_kw_mgr_create(nullptr, 0), nullptr);
    EXPECT_EQ(zelk_kw_mgr_create(nullptr, 101), nullptr);
    zelk_kw_abs outside;
    zelk_kw_abs_init(&outside, 0, 0x1d);
    // One past 31, the highest index used above.
    outside.part = 32;
    zelk_kw_abs *one[] = {&outside};
    EXPECT_EQ(zelk_kw_mgr_create(one, 1), nullptr);
    // A count within 1..100 without an array of keywords is accepted and gives a manager whose
    // slots are empty; index 2 is the last of the three.
    zelk_kw_mgr *empty = zelk_kw_mgr_create(nullptr, 3);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->keywords[2], nullptr);
    zelk_kw_mgr_destroy(empty, nullptr);
}

TEST_F(KwCompile, CopyRuleNormalisesTheText) {
    struct Case {
        const char *text;
        int rc;
        const char *copy;
    } cases[] = {
        {"data:\"a , b\" , nocase ;", 0, "data:\"a , b\", nocase;"},
        {" delim=| ;data:|x;y| ;", 0, "data:\"x;y\";"},
        {"delim=' x;", -1, ""},
        {"data:\"a\\\" ;\" ;", 0, "data:\"a\\\" ;\";"},
        {"data:\"a\\\\\" ;", 0, "data:\"a\\\\\";"},
        {"data:\"a\"\t\n;", 0, "data:\"a\";"},
        {"data:\"a\"\r;", 0, "data:\"a\"\r;"}, // a carriage return is no whitespace
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The copy needs room for the text and its terminator at most, as the normalised forms
        // here are no longer than their input. The 0xff fill makes a missing terminator visible in
        // the comparison.
        std::string dst(std::strlen(c.text) + 1, '\xff');
        ASSERT_EQ(
            zelk_kw_mgr_copy_rule(c.text, static_cast<uint32_t>(std::strlen(c.text)), dst.data()),
            c.rc);
        // After a failure the contents of the buffer are not looked at.
        if (c.rc == 0) {
            EXPECT_STREQ(dst.c_str(), c.copy);
        }
    }
    std::string rule = "data:\"a;\\\"b\";rest";
    char *end = nullptr;
    ASSERT_EQ(zelk_kw_mgr_next_kw(rule.data(), 0, &end), 0);
    // Index 12 is the semicolon that ends the keyword. The one at 7 lies inside the quotes, and
    // the quote at 9 is escaped, so neither ends it.
    EXPECT_EQ(end - rule.data(), 12);
}

TEST_F(KwCompile, ExtractionDictionaryFreesItsKeys) {
    hash_t *h = zelk_pm_mgr_build_extractions_dictionary();
    ASSERT_NE(h, nullptr);
    // Taken after the dictionary is built, so that the difference below is down to the key.
    const int before = zelk_pmglob_memory_get_alloc_total();
    char *key = zelk_pm_mgr_create_extraction_key("abcdef", 3);
    ASSERT_STREQ(key, "abc");
    // The key is stored as a pointer cast to an integer, with 4 as its value; the dictionary owns
    // the string from here on.
    ASSERT_NE(hash_insert(h, reinterpret_cast<uintptr_t>(key), 4, "test"), 0);
    // Three characters and the terminator make 4 bytes; the insertion itself adds nothing to this
    // total.
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before + 4);
    uint32_t position = 0;
    // The literal is another pointer than the stored key, so the lookup has to compare the text.
    EXPECT_EQ(zelk_kw_abs_get_hash_value("abc", 3, h, &position, "test"), 0);
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(zelk_kw_abs_get_hash_value("abd", 3, h, &position, "test"), -1);
    // Frees the inserted key along with the table, so the test must not free it itself.
    zelk_pm_mgr_destory_extractions_dictionary(h);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
    zelk_pm_mgr_destory_extractions_dictionary(nullptr);
}

TEST_F(KwCompile, FailuresLeaveNothingBehind) {
    PartDict dict{{"p1", 1}};
    // The rules take different paths: a chain of relative contents, an lss:only literal beside a
    // keyword with a part, and a pattern given as bytes.
    for (const char *rule :
         {"content:\"GET \",depth 4; content:\"/login\",distance 0,within 12; "
          "content:\"pass=\",nocase,distance 0;",
          "data:\"abc\",lss:only; data:\"x\",relative,part:p1;", "data:\"|00 01|\",caret;"}) {
        SCOPED_TRACE(rule);
        // The Rule is built and destroyed within the callback, so each run cleans up after itself
        // whether or not it compiled.
        with_alloc_failures([&] { Rule r(rule, 0, dict.get()); });
    }
}

} // namespace
