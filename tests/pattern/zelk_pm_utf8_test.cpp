// UTF-8 rewriting: the byte texts of characters, sets and quantifiers, the PCRE reading
// first, a failed rewrite leaving the pattern alone, and memory under failed allocations.
// What the byte texts mean is checked against PCRE by zelk_pm_utf8_oracle.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pm/zelk_pm_one_pattern.h"
#include "support/alloc_failures.h"
#include "zelk_pm.h"

namespace {

// Runs zelk_pm_utf8_RE_to_simple_RE on one expression at a time and checks the return code, the
// byte text left in the pattern and the error record. The tests go through rewrite(), which builds
// a fresh entry, copies out what the call left and then frees the string, so no pattern passes
// from one case to the next. zelk_pm_utf8_init runs once before the first test and
// zelk_pm_special_chars_fini once after the last, so the tests share that setup.
class Utf8Rewriting : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(zelk_pm_utf8_init(), 0); }
    static void TearDownTestSuite() { zelk_pm_special_chars_fini(); }

    struct Result {
        int rc;
        std::string text;
        bool same_string; // the pattern still holds the string it had
        zelk_pm_error error;
    };
    static Result rewrite(const std::string &text, uint32_t flags = ZELK_PM_PATT_USE_REM,
                          uint32_t compile_flags = 0) {
        // rc starts at -2, so a string that could not be created is told apart from a rewrite that
        // returned 0 or -1.
        Result r{-2, {}, false, {}};
        zelk_pm_error_init(&r.error);
        zelk_pm_one_pattern entry{};
        entry.flags = flags | ZELK_PM_PATT_UTF8;
        entry.re = zelk_pmglob_string_create(text.data(), uint32_t(text.size()), 7, entry.flags);
        if (!entry.re)
            return r;
        zelk_pmglob_string *before = entry.re;
        r.rc = zelk_pm_utf8_RE_to_simple_RE(&entry, &r.error, compile_flags);
        // Only the addresses are compared. After a successful rewrite entry.re is a different
        // string, and that one is what gets freed below.
        r.same_string = entry.re == before;
        r.text.assign(entry.re->pattern, entry.re->size);
        // Id and flags must survive whether the string was replaced or kept.
        EXPECT_EQ(entry.re->id, 7);
        EXPECT_EQ(entry.re->flags, entry.flags);
        zelk_pmglob_string_destroy(entry.re);
        return r;
    }
};

TEST_F(Utf8Rewriting, QuantifiedOperandsAreParenthesised) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"ab", "ab"},
        {"a|b", "a|b"},
        {"\\x2e", "\\x2e"},
        {"\\.", "\\."},
        {"x*", "(x)*"},
        {"x+", "(x){1,}"},
        {"x?", "(x){0,1}"},
        {"x{2,3}", "(x){2,3}"},
        {"x{2}", "(x){2}"},
        {"x{2,}", "(x){2,}"},
        {"(ab)*", "(ab())*"},
        {"\xC3\xA9*", "(\xC3\xA9)*"},
        {"[\xC3\xA9\xC3\xBC]", "(\\xc3\\xa9|\\xc3\\xbc)"},
        {"\\x{263A}", "\\xe2\\x98\\xba"},
        {"a.b", nullptr},
    };
    for (const auto &c : cases) {
        Result r = rewrite(c.in);
        EXPECT_EQ(r.rc, 0) << c.in;
        if (!c.out) {
            // The dot's rendering is the ranges' business: only its shape matters here.
            EXPECT_EQ(r.text.substr(0, 2), "a(") << r.text;
            EXPECT_EQ(r.text.substr(r.text.size() - 2), ")b") << r.text;
            // \xf4 leads the UTF-8 form of U+100000 to U+10FFFF, so finding it shows the dot
            // reaches the top of Unicode.
            EXPECT_NE(r.text.find("\\xf4"), std::string::npos) << r.text;
            continue;
        }
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_FALSE(r.same_string) << c.in;
    }
}

TEST_F(Utf8Rewriting, PcreExpressionsAreReadAsPcreFirst) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"(?:ab|c)", "(ab|c)"},
        {"^ab$", "^ab$"},
        {"[\\w.-]x", nullptr},
        {"x{,3}", "x\\{,3}"},
        {"\\Q\xC3\xA9.\\E", "\xC3\xA9\\x2e"},
    };
    for (const auto &c : cases) {
        // Flags 0 leave out ZELK_PM_PATT_USE_REM, which selects the PCRE reading.
        Result r = rewrite(c.in, 0);
        EXPECT_EQ(r.rc, 0) << c.in;
        if (c.out) {
            EXPECT_EQ(r.text, c.out) << c.in;
        }
    }
    // The same texts with REM rules: '(' is a literal and "[\w.-]" is refused.
    Result r = rewrite("[\\w.-]x");
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(r.error.message, "Illegal use of '-' inside brackets");
}

TEST_F(Utf8Rewriting, AFailedRewriteLeavesThePatternAsItWas) {
    // In order: a cut-off sequence, an overlong NUL, a stray continuation byte, reversed bounds,
    // \c before a non-ASCII character, and an empty text.
    const char *bad[] = {"a\xC3", "\xC0\x80", "\x80x", "x{3,1}", "\\c\xC3\xA9", ""};
    for (const char *t : bad) {
        Result r = rewrite(t);
        EXPECT_EQ(r.rc, -1) << t;
        EXPECT_TRUE(r.same_string) << t;
        EXPECT_EQ(r.text, t);
    }
    zelk_pm_error err;
    EXPECT_EQ(zelk_pm_utf8_RE_to_simple_RE(nullptr, &err, 0), -1);
    zelk_pm_one_pattern no_re{};
    EXPECT_EQ(zelk_pm_utf8_RE_to_simple_RE(&no_re, &err, 0), -1);
}

TEST_F(Utf8Rewriting, FailedAllocationsLeakNothing) {
    for (const char *t : {"(\xC3\xA9|\xE2\x82\xAC){2}[^\\w]+.x?", "[\xC3\xA9-\xC3\xBC]*\\D"})
        for (uint32_t flags : {uint32_t(ZELK_PM_PATT_USE_REM), 0u})
            with_alloc_failures([&] {
                Result r = rewrite(t, flags);
                // With -2 there was no pattern to compare, and with 0 it was replaced, so the
                // check applies to -1 alone.
                if (r.rc == -1) {
                    EXPECT_TRUE(r.same_string);
                }
            });
}

} // namespace
