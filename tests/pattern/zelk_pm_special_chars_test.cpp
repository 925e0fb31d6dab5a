// User LSS normalisation: escaped special characters, alternatives, what is refused, the
// literal and digit-folding options, and memory under failed allocations.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pattern/zelk_pm_lss_finder.h"
#include "support/alloc_failures.h"
#include "zelk_pm.h"

namespace {

// Checks how a user's own LSS text is turned into plain candidates. Each case goes through
// normalise(), which wraps the text in a user string, makes the call, and returns the record, the
// anchor bits and the string's bytes afterwards. The user string is destroyed before the result is
// read, so candidates must not depend on its memory. texts() copies the candidates out and also
// expects each to carry no flags. The caller of normalise() owns the record and destroys it.
std::vector<std::string> texts(const zelk_pm_lss *lss) {
    std::vector<std::string> out;
    lst_pos pos = nullptr;
    void *e;
    while ((pos = lst_iterate(zelk_pm_lss_get_candidates_list(lss), pos, &e))) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        out.emplace_back(c->string ? c->string : "", c->length);
        EXPECT_EQ(c->flags, 0u);
    }
    return out;
}

class SpecialChars : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(zelk_pm_special_chars_init(), 0); }
    static void TearDownTestSuite() { zelk_pm_special_chars_fini(); }

    struct Result {
        // Null when the text was refused or the user string could not be created. The struct does
        // not free it, so destroy the old record before assigning a new Result.
        zelk_pm_lss *lss;
        uint32_t anchors;
        std::string text_after; // the user string's bytes after the call
    };
    static Result normalise(const std::string &text, int literal = 0, int digitless = 0,
                            uint32_t flags = 0) {
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(text.data(), uint32_t(text.size()), -1, flags);
        Result r{nullptr, 0xdead, {}};
        // Creation can fail when allocations are made to fail. The null record returned here can
        // still go to destroy.
        if (!s)
            return r;
        r.lss = zelk_pm_special_chars_create_normalized_lss(s, literal, digitless, &r.anchors);
        // Taken before the string is destroyed, so that a test can see whether the call altered
        // the user's bytes.
        r.text_after.assign(s->pattern, s->size);
        zelk_pmglob_string_destroy(s);
        return r;
    }
};

// Escapes are resolved to the bytes they stand for, so \x2A becomes a literal *, and \| does not
// split alternatives. Parentheses around plain text disappear, as do a leading ".*" and the outer
// anchors, which are reported as flags.
TEST_F(SpecialChars, AlternativesOfPlainStringsBecomeCandidates) {
    struct Case {
        const char *text;
        std::vector<std::string> lss;
        uint32_t anchors;
    } cases[] = {
        {"a\\.b|c\\x2Ad", {"a.b", "c*d"}, 0},
        {"(ab)c", {"abc"}, 0},
        {"\\x41\\x42", {"AB"}, 0},
        {"abc|def", {"abc", "def"}, 0},
        {"a\\|b\\n", {"a|b\n"}, 0},
        {"^abc$", {"abc"}, ZELK_PM_PATT_START_ANCHORED | ZELK_PM_PATT_END_ANCHORED},
        {".*abc", {"abc"}, 0},
    };
    for (const auto &c : cases) {
        Result r = normalise(c.text);
        ASSERT_NE(r.lss, nullptr) << c.text;
        EXPECT_EQ(texts(r.lss), c.lss) << c.text;
        EXPECT_EQ(r.anchors, c.anchors) << c.text;
        EXPECT_FALSE(zelk_pm_lss_digitless_is_need_second_tier(r.lss)) << c.text;
        zelk_pm_lss_destroy(r.lss);
    }
}

// Repeats, classes, the dot, choices inside a group and empty alternatives such as "a|" have no
// plain-string form. "^" is refused because nothing remains once the anchor is taken off.
TEST_F(SpecialChars, AnythingButPlainStringsIsRefused) {
    const char *refused[] = {"(a|b)c", "a*",  "a?", "a{2}", "a+", "[ab]", "()",
                             "a.b",    "\\d", "",   "^",    "a|", "[^a]"};
    for (const char *t : refused) {
        Result r = normalise(t);
        EXPECT_EQ(r.lss, nullptr) << t;
        // A refusal must leave the user's text as it was, byte for byte.
        EXPECT_EQ(r.text_after, t);
    }
    uint32_t anchors;
    EXPECT_EQ(zelk_pm_special_chars_create_normalized_lss(nullptr, 0, 0, &anchors), nullptr);
}

// With literal set, operators and anchors are ordinary bytes: "a|b*" stays one candidate of four
// bytes, and "^a$" keeps both its outer characters.
TEST_F(SpecialChars, LiteralTextIsOneCandidateAsWritten) {
    Result r = normalise("a|b*", 1);
    ASSERT_NE(r.lss, nullptr);
    EXPECT_EQ(texts(r.lss), std::vector<std::string>{"a|b*"});
    EXPECT_EQ(r.anchors, 0u);
    zelk_pm_lss_destroy(r.lss);
    r = normalise("^a$", 1);
    EXPECT_EQ(texts(r.lss), std::vector<std::string>{"^a$"});
    zelk_pm_lss_destroy(r.lss);
}

TEST_F(SpecialChars, DigitsUnderDigitlessNeedTheSecondTier) {
    struct Case {
        const char *text;
        // The second tier is needed only if digitless is on and some candidate has a digit. In
        // "xy|ab1" the second alternative alone is enough, and literal text follows the same rule.
        int literal, digitless, need;
    } cases[] = {
        {"ab1", 0, 1, 1}, {"ab1", 0, 0, 0}, {"xy|ab1", 0, 1, 1},
        {"abc", 0, 1, 0}, {"ab1", 1, 1, 1}, {"ab", 1, 1, 0},
    };
    for (const auto &c : cases) {
        Result r = normalise(c.text, c.literal, c.digitless);
        ASSERT_NE(r.lss, nullptr) << c.text;
        EXPECT_EQ(zelk_pm_lss_digitless_is_need_second_tier(r.lss), c.need) << c.text;
        zelk_pm_lss_destroy(r.lss);
    }
}

TEST_F(SpecialChars, Utf8CharactersKeepTheirBytes) {
    Result r = normalise("\xC3\xA9|\\x{263A}", 0, 0, ZELK_PM_PATT_UTF8);
    ASSERT_NE(r.lss, nullptr);
    // The raw two-byte character passes through unchanged. The escape U+263A is encoded as three
    // bytes: its bits 0010 011000 111010 give E2 98 BA.
    EXPECT_EQ(texts(r.lss), (std::vector<std::string>{"\xC3\xA9", "\xE2\x98\xBA"}));
    zelk_pm_lss_destroy(r.lss);
}

TEST_F(SpecialChars, FailedAllocationsLeakNothing) {
    // The first text builds three candidates; the second is one that is refused, so cleanup on
    // that path is exercised as well.
    for (const char *t : {"a\\.b|c\\x2Ad|(ef)g", "(a|b)c"})
        with_alloc_failures([&] { zelk_pm_lss_destroy(normalise(t, 0, 1).lss); });
    // Covers the literal path, with a digit that sets the second-tier mark.
    with_alloc_failures([&] { zelk_pm_lss_destroy(normalise("ab1", 1, 1).lss); });
}

} // namespace
