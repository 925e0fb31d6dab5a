// The LSS finder: the multi and single passes, trimming and anchors, the PCRE reading, the
// records, the first-tier text, and memory under failed allocations.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pattern/zelk_pm_lss_finder.h"
#include "pattern/zelk_pm_pcre_syntax.h"
#include "support/alloc_failures.h"
#include "zelk_pm.h"

namespace {

// Checks the finder by running small expressions through it and comparing the candidate texts,
// flags, anchor bits and the can-stand-for-the-expression answer with tables. Results are read
// through candidates(), which copies the record's list into Cand values, and texts(), which keeps
// the strings alone. The suite fixture initialises the finder once before the first test, and each
// record a test obtains is destroyed by that test. Other tests skip the search and drive the
// PCRE-to-REM conversion, the record functions and the joined first-tier text directly, building
// their records by hand.
struct Cand {
    std::string text;
    uint32_t flags;
    bool operator==(const Cand &o) const { return text == o.text && flags == o.flags; }
};

// Walks the list by passing the last position back to lst_iterate: a null position starts the walk
// and a null return ends it. The strings are copied, so the returned vector stays valid after the
// record is destroyed.
std::vector<Cand> candidates(const zelk_pm_lss *lss) {
    std::vector<Cand> out;
    lst_pos pos = nullptr;
    void *e;
    while ((pos = lst_iterate(zelk_pm_lss_get_candidates_list(lss), pos, &e))) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        // The explicit length keeps embedded zero bytes. A null string is swapped for "" because
        // std::string may not be built from a null pointer; this relies on its length being 0.
        out.push_back({std::string(c->string ? c->string : "", c->length), c->flags});
    }
    return out;
}

std::vector<std::string> texts(const zelk_pm_lss *lss) {
    std::vector<std::string> out;
    for (const Cand &c : candidates(lss))
        out.push_back(c.text);
    return out;
}

class LssFinder : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so the tests share one initialised finder and must not
    // finalise it themselves.
    static void SetUpTestSuite() { ASSERT_EQ(zelk_pm_lss_finder_init(), 0); }
    static void TearDownTestSuite() { zelk_pm_lss_finder_fini(); }
};

const uint32_t kRem = ZELK_PM_PATT_USE_REM, kDigitless = ZELK_PM_COMP_DIGITLESS,
               kCaseless = ZELK_PM_PATT_CASELESS, kStart = ZELK_PM_PATT_START_ANCHORED,
               kEnd = ZELK_PM_PATT_END_ANCHORED;

// The three outcomes: none is a null result, multi is a list that can replace the expression, and
// single is text that matches must contain but that does not replace the expression.
enum class Kind { none, multi, single };

// Multi rows spell the whole expression out, as "ab{3}c" gives "abbbc". Single rows keep only a
// common part: "ab{2,3}c" matches abbc or abbbc, and both contain "bbc". The same text can differ
// by reading: a, two backslashes and $ end in an anchor under PCRE, but under kRem the $ stays in
// the candidate and no anchor is reported.
TEST_F(LssFinder, FindsTheLssOfEachExpression) {
    // 16383 copies of four bytes make 65532 bytes, the last whole copy count below 64 KiB. The
    // next test takes the count one higher.
    const std::string copies16383 = [] {
        std::string s;
        for (int i = 0; i < 16383; i++)
            s += "abcd";
        return s;
    }();
    struct Case {
        const char *text;
        uint32_t flags;
        Kind kind;
        // Expected candidates in list order. Rows other than none need at least one entry, because
        // the loop reads lss[0] once a result exists.
        std::vector<std::string> lss;
        uint32_t anchors;
        // Under digitless, digits fold to 0. "[0-9]x" becomes "0x" with nothing lost, so 0 is
        // expected; "[1-3]x" also becomes "0x", which no longer tells 1 from 7, so a second tier
        // is needed.
        int need_tier2; // -1: not checked
    } cases[] = {
        {"abc", 0, Kind::multi, {"abc"}, 0, 0},
        {"abc|def", 0, Kind::multi, {"abc", "def"}, 0, 0},
        {"x(abc|def)", 0, Kind::single, {"x"}, 0, -1},
        {"x(abc|abd)", 0, Kind::single, {"xab"}, 0, -1},
        {"ab{3}c", 0, Kind::multi, {"abbbc"}, 0, 0},
        {"ab{2,3}c", 0, Kind::single, {"bbc"}, 0, -1},
        {"xa{2,5}y", 0, Kind::single, {"aay"}, 0, -1},
        {"a.c", 0, Kind::single, {"a"}, 0, -1},
        {"(abc|xyz)d", 0, Kind::single, {"d"}, 0, -1},
        {".*abc.*", 0, Kind::multi, {"abc"}, 0, 0},
        {"^abc$", 0, Kind::multi, {"abc"}, kStart | kEnd, 0},
        {"a*", 0, Kind::none, {}, 0, -1},
        {"^", 0, Kind::none, {}, 0, -1},
        {"(ab|cd){2}", 0, Kind::none, {}, 0, -1},
        {"(ab|cd){2}x", 0, Kind::single, {"x"}, 0, -1},
        {"[0-9]x", kDigitless, Kind::multi, {"0x"}, 0, 0},
        {"[1-3]x", kDigitless, Kind::multi, {"0x"}, 0, 1},
        {"[1-3]x|y", kDigitless, Kind::multi, {"0x", "y"}, 0, 1},
        {"A", kCaseless, Kind::multi, {"a"}, 0, 0},
        {"a\\\\$", 0, Kind::multi, {"a\\"}, kEnd, 0},
        {"a\\\\$", kRem, Kind::multi, {"a\\$"}, 0, 0},
        {"(?i)abc", 0, Kind::none, {}, 0, -1},
        {"x(?i)abc", 0, Kind::single, {"x"}, 0, -1},
        {"foo(?!bar)", 0, Kind::single, {"foo"}, 0, -1},
        {"(?:abc|def)", 0, Kind::multi, {"abc", "def"}, 0, 0},
        {"(?:abc)", kRem, Kind::single, {":abc"}, 0, -1},
        {"[[:digit:]]+x", 0, Kind::single, {"x"}, 0, -1},
        {"(?<n>ab)\\k<n>", 0, Kind::single, {"ab"}, 0, -1},
        {"(?>abc)", 0, Kind::single, {"abc"}, 0, -1},
        {"a b c", ZELK_PM_COMP_EXTENDED, Kind::multi, {"abc"}, 0, 0},
        {"a b #c\nd", ZELK_PM_COMP_EXTENDED, Kind::multi, {"abd"}, 0, 0},
        {"user@[\\w.-]+\\.com", 0, Kind::single, {"user@"}, 0, -1},
        {"[a-]x", 0, Kind::single, {"x"}, 0, -1},
        {"x{,3}y", 0, Kind::multi, {"x{,3}y"}, 0, 0},
        {"\\Qa.b\\E", 0, Kind::multi, {"a.b"}, 0, 0},
        {"(abcd){16383}", 0, Kind::multi, {copies16383}, 0, 0},
        {"(abcd){1073741824}", 0, Kind::none, {}, 0, -1},
    };
    for (const auto &c : cases) {
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        // A value no row expects, so rows with 0 anchors also prove that the finder wrote the
        // output.
        uint32_t anchors = 0xdead;
        zelk_pm_lss *lss =
            zelk_pm_lss_find(c.text, uint32_t(std::strlen(c.text)), c.flags, &err, &anchors);
        ASSERT_EQ(lss != nullptr, c.kind != Kind::none) << c.text;
        // Only none rows get here with a null result, since the assertion above stops the test on
        // any mismatch. They have nothing to inspect or destroy.
        if (!lss)
            continue;
        // For the 65532-byte row the lengths are compared first, so a wrong copy count shows up as
        // two numbers and not only as two huge strings.
        if (c.lss[0].size() > 100) {
            EXPECT_EQ(texts(lss)[0].size(), c.lss[0].size()) << c.text;
        }
        EXPECT_EQ(texts(lss), c.lss) << c.text;
        EXPECT_EQ(zelk_pm_lss_can_be_used_instead_of_RE(lss), c.kind == Kind::multi) << c.text;
        EXPECT_EQ(anchors, c.anchors) << c.text;
        if (c.need_tier2 >= 0) {
            EXPECT_EQ(zelk_pm_lss_digitless_is_need_second_tier(lss), c.need_tier2) << c.text;
        }
        // With several alternatives, each candidate must carry no start or end flag. The flags of
        // a lone candidate are not checked here.
        if (c.kind == Kind::multi && c.lss.size() > 1) {
            for (const Cand &cand : candidates(lss))
                EXPECT_EQ(cand.flags, 0u) << c.text;
        }
        zelk_pm_lss_destroy(lss);
    }
}

TEST_F(LssFinder, ASixtyFourKibiByteCopyIsLeftToTheCompilesCheck) {
    const char text[] = "(abcd){16384}";
    // Error and anchor outputs are optional: both are passed as null here.
    zelk_pm_lss *lss = zelk_pm_lss_find(text, uint32_t(std::strlen(text)), 0, nullptr, nullptr);
    ASSERT_NE(lss, nullptr);
    // 16384 copies of four bytes give 65536, one more than 16 bits can hold. The finder still
    // returns the full text as a multi result and does not refuse it.
    EXPECT_EQ(zelk_pm_lss_candidate_get_len(lss->longest), 65536u);
    EXPECT_TRUE(zelk_pm_lss_can_be_used_instead_of_RE(lss));
    zelk_pm_lss_destroy(lss);
}

TEST_F(LssFinder, TextsThatTrimToNothingHaveNoLss) {
    const char *texts_[] = {".*", "^.*", "$", "^$", "^", ".*$", "^.*$"};
    for (const char *t : texts_)
        for (uint32_t flags : {0u, kRem, uint32_t(ZELK_PM_LSS_WITH_ANCHORS)}) {
            // With this flag only ".*" is tried, as the six other texts contain ^ or $. That
            // leaves seven texts under each of the first two flag values and one under the third.
            if (flags == ZELK_PM_LSS_WITH_ANCHORS && std::strcmp(t, ".*") != 0)
                continue;
            uint32_t anchors;
            EXPECT_EQ(zelk_pm_lss_find(t, uint32_t(std::strlen(t)), flags, nullptr, &anchors),
                      nullptr)
                << t << " flags " << flags;
        }
    uint32_t anchors = 0;
    char *text = nullptr;
    uint32_t length = 0;
    // A null text of length 0 is refused with -1, not treated as text that trimmed to nothing.
    EXPECT_EQ(zelk_pm_lss_trim_patttern(&text, &length, &anchors, 0), -1);
}

TEST_F(LssFinder, MultilineAnchorsAreNotAnchors) {
    const char text[] = "^abc";
    uint32_t anchors = 7;
    zelk_pm_lss *lss = zelk_pm_lss_find(text, 4, ZELK_PM_COMP_MULTILINE, nullptr, &anchors);
    ASSERT_NE(lss, nullptr);
    EXPECT_EQ(texts(lss), std::vector<std::string>{"abc"});
    // In multiline mode ^ also matches after a newline, so "abc" with a start anchor would be too
    // strict and "abc" alone too loose. The candidate is kept, but it may not replace the
    // expression and no anchor is reported.
    EXPECT_FALSE(zelk_pm_lss_can_be_used_instead_of_RE(lss));
    EXPECT_EQ(anchors, 0u);
    zelk_pm_lss_destroy(lss);
    // Without a trimmed anchor the multi result still stands for the expression.
    lss = zelk_pm_lss_find("abc", 3, ZELK_PM_COMP_MULTILINE, nullptr, &anchors);
    ASSERT_NE(lss, nullptr);
    EXPECT_TRUE(zelk_pm_lss_can_be_used_instead_of_RE(lss));
    zelk_pm_lss_destroy(lss);
}

// Calls the single pass directly, so even "abc|abd" is reduced to its common part instead of being
// split into alternatives. For "ab{2,3}c", every match starts with "abb" and ends with "bbc"; both
// are kept, each with the flag of the end it touches.
TEST_F(LssFinder, TheSinglePassKeepsCandidatesTouchingEachEnd) {
    struct Case {
        const char *text;
        std::vector<Cand> list;
    } cases[] = {
        {"ab{2,3}c", {{"bbc", ZELK_PM_LSS_CAND_END}, {"abb", ZELK_PM_LSS_CAND_START}}},
        {"xa{2,5}y", {{"aay", ZELK_PM_LSS_CAND_END}, {"xaa", ZELK_PM_LSS_CAND_START}}},
        {"abc|abd", {{"ab", ZELK_PM_LSS_CAND_START}}},
        {"abc|xyz", {}},
        {"a.c", {{"a", ZELK_PM_LSS_CAND_START}, {"c", ZELK_PM_LSS_CAND_END}}},
    };
    for (const auto &c : cases) {
        zelk_pm_lss *lss =
            zelk_pm_lss_find_single_candidates(c.text, uint32_t(std::strlen(c.text)), 0, nullptr);
        // Finding nothing in common is not a failure: "abc|xyz" must still give a record, with an
        // empty list.
        ASSERT_NE(lss, nullptr) << c.text;
        EXPECT_EQ(candidates(lss), c.list) << c.text;
        zelk_pm_lss_destroy(lss);
    }
}

TEST_F(LssFinder, ParseErrorsReachTheCaller) {
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    EXPECT_EQ(zelk_pm_lss_find("a{5,3}", 6, kRem, &err, nullptr), nullptr);
    EXPECT_STREQ(err.message, "illegal parameters in {min,max}: min > max");
    // Type 0 goes with a bad expression. FailedAllocationsLeakNothing expects type 1 when memory
    // runs out, so callers can tell the two apart.
    EXPECT_EQ(err.type, 0);
}

TEST_F(LssFinder, ThePcreReadingLeavesValidRemAlone) {
    // Texts that mean the same in both syntaxes must come out byte for byte, including their
    // escapes and hex forms.
    const char *same[] = {"abc|def",    "a{2,3}", "[a-c\\d_]", "a\\.b",     "\\x41",
                          "x(ab){2,}y", "[^a-z]", "a\\\\b",    "\\x{263A}", "[\\x41-\\x43]"};
    for (const char *t : same) {
        zelk_pm_string out;
        ASSERT_EQ(zelk_pm_pcre_to_rem(t, uint32_t(std::strlen(t)), 0, false, false, &out), 0);
        EXPECT_EQ(std::string(out.data(), out.size()), t);
    }
    // What REM cannot express becomes "()*", which splits the text around it: "a(?i:b)c" turns
    // into "a()*c", so no candidate can run from a to c. An inline (?i) affects the rest of its
    // group, later alternatives included, hence "(a(?i)b|c)d" gives "(a()*|()*)d". Groups that
    // change nothing become plain ones, comments vanish, and quoted text turns into hex escapes so
    // that its | stays literal.
    struct Case {
        const char *in, *out;
        // When set, a ^ at the very start and a $ at the very end are kept, while inner ones still
        // become "()*". When clear, the outer ones are replaced too.
        bool keep_edges;
    } cases[] = {
        {"(?:ab|c)", "(ab|c)", false},
        {"(?>ab)c", "(ab)()*c", false},
        {"a(?#note)b", "ab", false},
        {"(?s)ab", "ab", false},
        {"(?-i:ab)", "(ab)", false},
        {"a(?i:b)c", "a()*c", false},
        {"(a(?i)b|c)d", "(a()*|()*)d", false},
        {"\\Qa|b\\E", "\\x61\\x7c\\x62", false},
        {"[-a-c-]", "[\\-a-c\\-]", false},
        {"[\\w-.]", "[\\w\\-.]", false},
        {"[]a]", "()*", false},
        {"[\\p{L}]", "()*", false},
        {"a{,3}", "a\\{,3}", false},
        {"{foo}", "\\{foo}", false},
        {"(a)\\1b", "(a)()*b", false},
        {"\\pLx\\R", "()*x()*", false},
        {"^a^b$c$", "^a()*b()*c$", true},
        {"^a$", "()*a()*", false},
        {"(*UTF8)ab", "()*ab", false},
        {"a\\Eb", "ab", false},
    };
    for (const auto &c : cases) {
        zelk_pm_string out;
        ASSERT_EQ(
            zelk_pm_pcre_to_rem(c.in, uint32_t(std::strlen(c.in)), 0, c.keep_edges, false, &out),
            0);
        EXPECT_EQ(std::string(out.data(), out.size()), c.out) << c.in;
    }
}

TEST_F(LssFinder, RecordsTrackPrefixSuffixAndLongest) {
    zelk_pm_lss *lss = zelk_pm_lss_create("test");
    ASSERT_NE(lss, nullptr);
    struct Add {
        const char *text;
        uint32_t flags;
    } adds[] = {{"ab", 1}, {"cd", 1}, {"xyz", 2}, {"uvw", 3}};
    zelk_pm_lss_candidate *uvw = nullptr;
    for (const auto &a : adds) {
        zelk_pm_lss_candidate *c =
            zelk_pm_lss_candidate_create(a.text, uint32_t(std::strlen(a.text)), a.flags);
        // Saved before the add, because a successful add takes the candidate over and sets the
        // caller's pointer to null. After the loop this holds the last one, "uvw".
        uvw = c;
        ASSERT_EQ(zelk_pm_lss_add_candidate(lss, &c), 0);
        EXPECT_EQ(c, nullptr);
    }
    // Flag value 3 sets both ends, so the latest flagged candidate replaces the earlier prefix and
    // suffix.
    EXPECT_EQ(lss->prefix, uvw);
    EXPECT_EQ(lss->suffix, uvw);
    // "uvw" is as long as "xyz" but came later, so a tie keeps the earlier candidate.
    EXPECT_EQ(std::string(lss->longest->string, 3), "xyz");
    EXPECT_EQ(zelk_pm_lss_remove_candidate(lss, uvw), 0);
    // Removal clears both pointers without picking a successor, although "ab", "cd" and "xyz"
    // still carry end flags.
    EXPECT_EQ(lss->prefix, nullptr);
    EXPECT_EQ(lss->suffix, nullptr);
    EXPECT_EQ(zelk_pm_lss_cans_num(lss), 3);

    zelk_pm_lss *to = zelk_pm_lss_create("test");
    zelk_pm_lss_digitless_set_need_second_tier(lss);
    // The last argument is a mask on the flags: 1 & 2 gives 0 for "ab" and "cd", and 2 & 2 leaves
    // 2 on "xyz". Order is kept, the source ends up empty, and its second-tier mark goes along.
    // The emptied source must still be destroyed.
    ASSERT_EQ(zelk_pm_lss_migrate_candidates(lss, to, 2), 0);
    EXPECT_EQ(candidates(to), (std::vector<Cand>{{"ab", 0}, {"cd", 0}, {"xyz", 2}}));
    EXPECT_EQ(zelk_pm_lss_cans_num(lss), 0);
    EXPECT_TRUE(zelk_pm_lss_digitless_is_need_second_tier(to));

    zelk_pm_lss_candidate *c = static_cast<zelk_pm_lss_candidate *>(
        lst_data(lst_last(zelk_pm_lss_get_candidates_list(to))));
    // Growing is refused: "xyz" has 3 bytes, so 4 returns -1. Cutting to 2 drops the last byte,
    // and with it the end flag.
    EXPECT_EQ(zelk_pm_lss_candidate_truncate(c, 4), -1);
    ASSERT_EQ(zelk_pm_lss_candidate_truncate(c, 2), 0);
    EXPECT_EQ(candidates(to).back(), (Cand{"xy", 0}));
    EXPECT_FALSE(zelk_pm_lss_candidate_is_digit_in_range(c));
    zelk_pm_lss_candidate *d = zelk_pm_lss_candidate_create_simple("a1", 2);
    EXPECT_TRUE(zelk_pm_lss_candidate_is_digit_in_range(d));
    // This candidate was never added to a record, so no record will free it.
    zelk_pm_lss_candidate_destroy(d);
    zelk_pm_lss_candidate *none = nullptr;
    EXPECT_EQ(zelk_pm_lss_add_candidate(to, &none), -1);
    zelk_pm_lss_destroy(lss);
    zelk_pm_lss_destroy(to);
}

// Builds a record with one unflagged candidate per string, in order. The caller owns the record,
// and destroying it covers the candidates too.
zelk_pm_lss *lss_of(std::vector<const char *> items) {
    zelk_pm_lss *lss = zelk_pm_lss_create("test");
    for (const char *t : items) {
        zelk_pm_lss_candidate *c = zelk_pm_lss_candidate_create_simple(t, uint32_t(std::strlen(t)));
        zelk_pm_lss_add_candidate(lss, &c);
    }
    return lss;
}

// An anchor is reported when the two longest candidates differ by just that character: "^abc"
// against "abc" gives the start flag. Other differences, such as "^abcd" against "abc", succeed
// with no flags, while an empty candidate on either side is an error.
TEST_F(LssFinder, AnchorFlagsCompareTheLongestCandidates) {
    struct Case {
        const char *with, *without;
        int rc;
        uint32_t out;
    } cases[] = {
        {"^abc", "abc", 0, kStart}, {"abc$", "abc", 0, kEnd}, {"^abc$", "abc", 0, kStart | kEnd},
        {"xyz$", "abc", 0, 0},      {"^abcd", "abc", 0, 0},   {"", "abc", -1, 0},
        {"^abc", "", -1, 0},
    };
    for (const auto &c : cases) {
        zelk_pm_lss *with = lss_of({c.with}), *without = lss_of({c.without});
        uint32_t out = 0xdead;
        EXPECT_EQ(zelk_pm_lss_get_anchor_flags(with, without, &out), c.rc) << c.with;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.out) << c.with;
        }
        zelk_pm_lss_destroy(with);
        zelk_pm_lss_destroy(without);
    }
    zelk_pm_lss *empty = zelk_pm_lss_create("test");
    uint32_t out;
    // A record with no candidates has no longest one to compare, so it fails like a null record
    // does.
    EXPECT_EQ(zelk_pm_lss_get_anchor_flags(empty, empty, &out), -1);
    EXPECT_EQ(zelk_pm_lss_get_anchor_flags(nullptr, empty, &out), -1);
    zelk_pm_lss_destroy(empty);
}

TEST_F(LssFinder, FirstTierTextJoinsTheCandidates) {
    zelk_pm_lss *lss = lss_of({"ab", "cd"});
    uint32_t length = 0;
    // The caller passes the summed candidate lengths, 2 + 2 = 4. One separator and two anchor
    // characters are added on top, giving the 7 bytes returned in length.
    char *text = zelk_pm_lss_create_str(lss, kStart | kEnd, 4, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), "^ab|cd$");
    EXPECT_EQ(length, 7u);
    // The buffer is released with the length that the create call reported.
    zelk_pmglob_memory_kfree_ex_(text, length, "test", __FILE__, __LINE__);
    text = zelk_pm_lss_create_str(lss, 0, 4, &length);
    EXPECT_EQ(std::string(text, length), "ab|cd");
    zelk_pmglob_memory_kfree_ex_(text, length, "test", __FILE__, __LINE__);
    // A total that disagrees with the candidates is refused, not written past.
    EXPECT_EQ(zelk_pm_lss_create_str(lss, 0, 2, &length), nullptr);
    zelk_pm_lss_destroy(lss);
}

TEST_F(LssFinder, FailedAllocationsLeakNothing) {
    struct Case {
        const char *text;
        uint32_t flags;
    } cases[] = {
        {"x(abc|abd)y{2,3}", 0},
        {"abc|def[0-3]", kDigitless},
        {"(?:ab)[\\w-]x{2}(?i)z", 0},
        {"^ab(c|d)*e$", kRem},
        {"a{2,}b+", kRem},
    };
    for (const auto &c : cases)
        with_alloc_failures([&] {
            zelk_pm_error err;
            zelk_pm_error_init(&err);
            zelk_pm_lss *lss =
                zelk_pm_lss_find(c.text, uint32_t(std::strlen(c.text)), c.flags, &err, nullptr);
            // Under failed allocations a null result is allowed, but only when the error says type
            // 1.
            if (!lss) {
                EXPECT_EQ(err.type, 1) << c.text;
            }
            // Reached with a null record after a failure too, so destroy has to accept null.
            zelk_pm_lss_destroy(lss);
        });
}

} // namespace
