// Compilation: the refusals with their messages and error records, the LSS and second-tier
// decisions, keyword LSSs and parts, exported patterns, and the failure paths.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_os.h"
#include "zelk_htab.h"
#include "zelk_us_adaptor.h"
#include "pm/zelk_pm_compile.h"
#include "pm/zelk_pm_exec.h"
#include "ruledb/zelk_pm_set.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/literal_engines.h"
#include "support/output_capture.h"
#include "support/pm_started.h"

namespace {

// Owns one pattern list for the length of a test. The add methods return the object, so calls can
// be chained, and their EXPECT checks let the chain go on after a refused add. Pass it by
// reference: a copy would hold the same pointer, and both destructors would destroy the list.
struct ListPtr {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    ~ListPtr() { zelk_pm_patterns_destroy(l); }
    ListPtr &str(const std::string &s, uint32_t id, uint32_t flags = 0) {
        EXPECT_EQ(zelk_pm_patterns_add_simple_pattern(l, s.data(), static_cast<uint32_t>(s.size()),
                                                      id, flags),
                  0);
        return *this;
    }
    ListPtr &re(const std::string &s, uint32_t id, uint32_t flags = 0) {
        EXPECT_EQ(
            zelk_pm_patterns_add_pattern(l, s.data(), static_cast<uint32_t>(s.size()), id, flags),
            0);
        return *this;
    }
    // The caller supplies the LSS here, so the expression's first-tier string is known to the
    // test. With re the compile has to find one itself.
    ListPtr &re_lss(const std::string &lss, const std::string &s, uint32_t id, uint32_t flags = 0) {
        EXPECT_EQ(zelk_pm_patterns_add_pattern_with_LSS(l, lss.data(),
                                                        static_cast<uint32_t>(lss.size()), s.data(),
                                                        static_cast<uint32_t>(s.size()), id, flags),
                  0);
        return *this;
    }
    ListPtr &word(const std::string &s, uint32_t id) {
        EXPECT_EQ(zelk_pm_patterns_add_word(l, s.data(), static_cast<uint32_t>(s.size()), id, 0),
                  0);
        return *this;
    }
    ListPtr &domain(const std::string &s, uint32_t id) {
        EXPECT_EQ(zelk_pm_patterns_add_domain_pattern(l, s.data(), static_cast<uint32_t>(s.size()),
                                                      id, 0),
                  0);
        return *this;
    }
    // The rule goes in with a null LSS of length 0, so the LSS has to come from the rule's
    // keywords at compile time. The text is passed without a length and must end in a NUL.
    ListPtr &rule(const char *r, uint32_t id) {
        EXPECT_EQ(zelk_pm_patterns_add_pattern_kw(l, nullptr, 0, r, id, 0), 0);
        return *this;
    }
};

// Collects what a scan reports, in the order of the callbacks, so comparing got with a vector also
// checks the delivery order. The end offset is that of the match's last byte: "ab" in "xxab" gives
// 3, not 4.
struct Hits {
    std::vector<std::pair<uint32_t, uint32_t>> got; // (user id, end offset)
    // data is the Hits object that scan passed in. Returning 0 lets the scan continue, which the
    // tests that expect several hits from one text rely on.
    static int cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
                  zelk_vbuf *, int *) {
        static_cast<Hits *>(data)->got.push_back({id, end});
        return 0;
    }
};

// Runs the text through the handle and appends to hits, which is not cleared first, so each scan
// that is compared on its own needs a fresh Hits. The return value is that of the exec call; the
// tests expect 0 with or without matches.
int scan(zelk_pm_h *pm, const std::string &text, Hits &hits, uint32_t flags = 0) {
    return zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                           static_cast<uint32_t>(text.size()), nullptr, nullptr, &hits, flags);
}

// The build's engines, with the thin NFA or the SM engine in first-tier row 1: both give the
// same results.
class BuildEngines : public ::testing::TestWithParam<Row1> {
  protected:
    // The row is selected before zelk_pm_init, so the engines start with the choice made. The byte
    // count is taken before both start-up calls, because TearDown expects the total to return to
    // it once they are undone.
    void SetUp() override {
        row1_select(GetParam());
        bytes0 = zelk_pmglob_memory_get_alloc_total();
        // start-up step 4: the REM row creates its states table in the registry
        ASSERT_EQ(zelk_htab_ini(), 0);
        ASSERT_EQ(zelk_pm_init(), 0);
        zelk_pm_error_init(&err);
    }
    void TearDown() override {
        // Undoes SetUp in reverse, the engines before the registry that holds the REM states
        // table. The byte comparison has to come last: before the two fini calls, the start-up
        // allocations would still be counted.
        zelk_pm_fini();
        zelk_htab_fini();
        zelk_tunables_reset_defaults();
        zelk_pm_engines_test_reset_pairs();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes0);
    }
    int bytes0 = 0;
    zelk_pm_error err{};
};
// Runs every BuildEngines test once for each of the two row 1 engines, with the same expected hits
// for both.
INSTANTIATE_TEST_SUITE_P(Row1, BuildEngines, ::testing::Values(Row1::ThinNfa, Row1::Sm), row1_name);

// Literal engines in the thin NFA, PCRE, REM and KW rows.
class Literal : public ::testing::Test {
  protected:
    void SetUp() override {
        bytes0 = zelk_pmglob_memory_get_alloc_total();
        // Created after the byte count is taken and deleted in TearDown before the comparison, so
        // whatever the engines allocate must be given back for a test to pass.
        engines = new LiteralEngines;
        ASSERT_TRUE(engines->ok());
        zelk_pm_error_init(&err);
    }
    void TearDown() override {
        delete engines;
        zelk_tunables_reset_defaults();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes0);
    }
    // Uses the mappings entry point when a part map is given and the plain one otherwise. Both
    // write to the fixture's err, which the next compile uses again, so check err before compiling
    // anything else.
    zelk_pm_h *compile(ListPtr &l, uint32_t flags = 0, zelk_pm_mappings *m = nullptr) {
        return m ? zelk_pm_compile_with_mappings(l.l, m, Hits::cb, flags, &err, "t")
                 : zelk_pm_compile(l.l, Hits::cb, flags, &err, "t");
    }
    LiteralEngines *engines = nullptr;
    int bytes0 = 0;
    zelk_pm_error err{};
};

// Tells a refusal of the whole list, reported with pattern id -1, from a refusal of one pattern,
// reported with that pattern's id, here 0.
TEST_F(Literal, RefusedListsNameTheMessageAndThePattern) {
    ListPtr empty, words, exprs;
    words.word("alpha", 0);
    exprs.re_lss("abc", "abc", 0);
    struct Case {
        const char *what;
        zelk_pm_h *pm;
        const char *message;
        int pattern;
    } cases[] = {
        {"empty list", zelk_pm_compile(empty.l, Hits::cb, 0, &err, "t"),
         "Illegal number of patterns and words", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.pm, nullptr) << c.what;
        ASSERT_NE(err.message, nullptr);
        EXPECT_STREQ(err.message, c.message) << c.what;
        EXPECT_EQ(err.pattern_id, c.pattern) << c.what;
    }
    // Words do not fit the tier that the plain compile builds, and expressions do not fit the one
    // that compile_with_wm builds. Both directions give the same message and name the offending
    // pattern.
    EXPECT_EQ(zelk_pm_compile(words.l, Hits::cb, 0, &err, "t"), nullptr);
    EXPECT_STREQ(err.message, "pattern type is different from the pm tier1_type");
    EXPECT_EQ(err.pattern_id, 0);
    EXPECT_EQ(zelk_pm_compile_with_wm(exprs.l, Hits::cb, 0, &err, "t"), nullptr);
    EXPECT_STREQ(err.message, "pattern type is different from the pm tier1_type");
    EXPECT_EQ(err.pattern_id, 0);
    {
        OutputCapture out;
        // A null list and null mappings must return null instead of crashing. The capture keeps
        // whatever is logged out of the test's output.
        EXPECT_EQ(zelk_pm_compile(nullptr, Hits::cb, 0, &err, "caller"), nullptr);
        EXPECT_EQ(zelk_pm_compile_with_mappings(empty.l, nullptr, Hits::cb, 0, &err, "caller"),
                  nullptr);
    }
    // None of the refused compiles may leave a handle registered in the list of pms.
    EXPECT_EQ(pm_list_length(), 0);
}

TEST_F(Literal, MinimumLssSizeAndShortLssMetadata) {
    // With a minimum of 3, the two-byte "ab" is refused and the error record carries the pattern's
    // id and bytes. The {shortlss} prefix lifts the minimum for its own pattern, and the prefix is
    // not part of the string: "ab" matches in "xxab" at end offset 3.
    zelk_pm_min_lss_size = 3;
    ListPtr shortl, meta;
    shortl.str("ab", 4);
    zelk_pm_h *pm = compile(shortl);
    EXPECT_EQ(pm, nullptr);
    EXPECT_STREQ(err.message, "The pattern's LSS is too short");
    EXPECT_EQ(err.pattern_id, 4);
    ASSERT_NE(err.pattern_buf, nullptr);
    // Compares exactly two bytes, so the check does not depend on a terminator in pattern_buf.
    EXPECT_EQ(std::string(err.pattern_buf, 2), "ab");
    meta.str("{shortlss}:ab", 4);
    pm = compile(meta);
    ASSERT_NE(pm, nullptr);
    Hits h;
    EXPECT_EQ(scan(pm, "xxab", h), 0);
    EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 3}}));
    zelk_pm_destroy(pm);
}

TEST_F(Literal, OverlongLssAndOversizedPartMap) {
    ListPtr big;
    // 65536 is the first length that a 16-bit field cannot hold: it would become 0, as the
    // expected message shows. The compile must notice this and fail.
    big.str(std::string(65536, 'q'), 1);
    {
        // The message is looked for in captured output, so all topics must be printable while the
        // compile runs. The inner scope ends both helpers before the second half of the test
        // creates its own pair.
        AllTopicsPrintable loud;
        OutputCapture out;
        EXPECT_EQ(compile(big), nullptr);
        EXPECT_TRUE(out.contains("cast from u_int to u_short of lss_length failed, u_int was: "
                                 "65536 u_short was: 0"))
            << out.text().substr(0, 2000);
    }
    // 33 entries is one more than the limit of 32, so the compile is refused for the map's length
    // although the list itself is valid.
    std::vector<zelk_pm_part_map_entry> map(33, zelk_pm_part_map_entry{"p", 0, 0, 0});
    zelk_pm_mappings m{map.data(), 33, nullptr};
    ListPtr l;
    l.str("abc", 1);
    AllTopicsPrintable loud;
    OutputCapture out;
    EXPECT_EQ(compile(l, 0, &m), nullptr);
    EXPECT_TRUE(out.contains("_part_map_len 33  is out of range [1 ,ZELK_PM_PARTS_COUNT(32)]"))
        << out.text().substr(0, 2000);
    EXPECT_EQ(pm_list_length(), 0);
}

// For an engine that has landed, the case must compile and report "abc" in "xxabcx" at end offset
// 4. A case with a message must instead fail with nothing left allocated.
TEST_P(BuildEngines, EnginesNotInThisBuildFailCleanly) {
    struct Case {
        const char *what;
        std::function<void(ListPtr &)> add;
        bool wm;
        const char *message; // NULL: the engine has landed, the list compiles and matches
    } cases[] = {
        {"rule", [](ListPtr &l) { l.rule("data:\"abc\";", 3); }, false, nullptr},
    };
    for (const Case &c : cases) {
        ListPtr l;
        c.add(l);
        // Both counts are taken after the list is filled, so the list's own memory belongs to the
        // baseline and only what the compile leaves behind would show.
        const int sets = zelk_pm_set_test_count();
        const int before = zelk_pmglob_memory_get_alloc_total();
        zelk_pm_h *pm = c.wm ? zelk_pm_compile_with_wm(l.l, Hits::cb, 0, &err, "t")
                             : zelk_pm_compile(l.l, Hits::cb, 0, &err, "t");
        if (!c.message) {
            ASSERT_NE(pm, nullptr) << c.what << ": " << (err.message ? err.message : "");
            Hits h;
            EXPECT_EQ(scan(pm, "xxabcx", h), 0);
            EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 4}})) << c.what;
            zelk_pm_destroy(pm);
            continue;
        }
        ASSERT_EQ(pm, nullptr) << c.what;
        ASSERT_NE(err.message, nullptr) << c.what;
        EXPECT_STREQ(err.message, c.message) << c.what;
        if (!c.wm) { // a part's compile fails for the whole list, not for one word
            EXPECT_EQ(err.pattern_id, 3) << c.what;
            EXPECT_NE(err.pattern_buf, nullptr) << c.what;
        }
        EXPECT_EQ(pm_list_length(), 0) << c.what;
        EXPECT_EQ(zelk_pm_set_test_count(), sets) << c.what;
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before) << c.what;
    }
}

// The REM engine has landed: its row confirms the first tier's hit at the match end.
TEST_P(BuildEngines, RemExpressionIsConfirmedByRowZero) {
    ListPtr l;
    // The first tier looks for "a" alone, which occurs three times in the text. REM then confirms
    // "a12c", ending at 4, and "a7c", ending at 11, and rejects the "a" of "ab".
    l.re_lss("a", "a[0-9]+c", 3, ZELK_PM_PATT_USE_REM);
    zelk_pm_h *pm = zelk_pm_compile(l.l, Hits::cb, 0, &err, "t");
    ASSERT_NE(pm, nullptr) << (err.message ? err.message : "");
    EXPECT_EQ(pm->elements[0].tier2.type, static_cast<uint32_t>(ZELK_TIER2_REM));
    Hits h;
    EXPECT_EQ(scan(pm, "xa12c ab a7c", h, ZELK_PM_EXEC_ALL_MATCHES), 0);
    EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 4}, {3, 11}}));
    zelk_pm_destroy(pm);
}

TEST_F(Literal, CaselessListGivesCaseSensitiveStringsASecondTier) {
    ListPtr l;
    // One caseless pattern makes the first tier fold case for the whole list. "xyz" needs no more
    // than that, but "Abc" now also hits on "abc" and "ABC", so a PCRE second tier has to confirm
    // the exact case.
    l.str("{caseless}:xyz", 1).str("Abc", 2);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(pm->count, 2u);
    EXPECT_EQ(pm->elements[0].tier2.handle, nullptr);
    EXPECT_NE(pm->elements[1].tier2.handle, nullptr);
    EXPECT_EQ(pm->elements[1].tier2.type, static_cast<uint32_t>(ZELK_TIER2_PCRE));
    Hits h;
    EXPECT_EQ(scan(pm, "abc ABC Abc XYZ", h, ZELK_PM_EXEC_ALL_MATCHES), 0);
    // Id 1 is expected before id 2 although its match ends later, at 14 against 10. The vectors
    // are compared in order, so this checks the delivery order too.
    EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 14}, {2, 10}}));
    zelk_pm_destroy(pm);
}

// The second-tier text of a plain string means the same bytes to an expression engine.
TEST_F(Literal, StringSecondTierTextEscapesSyntax) {
    ListPtr l;
    // The caseless "q" is there to force a second tier on the other three strings; it does not
    // occur in the text. Each of those holds a character with a meaning in expressions, which must
    // come out as its hex code: + as \x2b, ( as \x28 and | as \x7c.
    l.str("{caseless}:q", 0).str("{literal}:a+b", 1).str("{literal}:(x", 2).str("{literal}:a|b", 3);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    const char *expected[] = {nullptr, "a\\x2bb", "\\x28x", "a\\x7cb"};
    // Starts at 1 because element 0 has no second-tier text, and its null entry must not be
    // compared with a std::string.
    for (uint32_t i = 1; i < 4; ++i) {
        const zelk_ex_tier2 &r = pm->elements[i];
        ASSERT_NE(r.re, nullptr) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r.re), r.re_len), expected[i]) << i;
    }
    Hits h;
    EXPECT_EQ(scan(pm, "abc ABC Abc xa+by (x a|b", h, ZELK_PM_EXEC_ALL_MATCHES), 0);
    EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 15}, {2, 19}, {3, 23}}));
    zelk_pm_destroy(pm);
}

TEST_F(Literal, DigitlessFoldsTheFirstTierAndConfirmsDigits) {
    ListPtr l;
    l.str("ab1", 9);
    // With digits folded, the first tier cannot tell "ab7" from "ab1". The second tier must drop
    // the first and keep the second, which ends at 6.
    zelk_pm_h *pm = compile(l, ZELK_PM_COMP_DIGITLESS);
    ASSERT_NE(pm, nullptr);
    EXPECT_NE(pm->elements[0].tier2.handle, nullptr);
    Hits h;
    EXPECT_EQ(scan(pm, "ab7 ab1", h), 0);
    EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{9, 6}}));
    zelk_pm_destroy(pm);
}

TEST_F(Literal, ExportedPatternsPackEachPartsStrings) {
    ListPtr l;
    l.str("abc", 1).str("defgh", 2);
    zelk_pm_h *pm = compile(l, ZELK_PM_COMP_EXPORT_PATTERNS);
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->exported.part[0].count, 2u);
    // Each entry is a 12-byte header followed by the string without padding: 12 + 3 for "abc" and
    // 12 + 5 for "defgh" make 32.
    EXPECT_EQ(pm->exported.part[0].bytes, 32u);
    EXPECT_EQ(pm->exported.flags, ZELK_PM_COMP_EXPORT_PATTERNS);
    uint32_t second[3];
    // The second entry starts at byte 15, which is not aligned for a uint32_t, so its header is
    // copied out instead of being read through a cast pointer. The first word is the index 1, not
    // the user id 2, and the third is the string's length.
    std::memcpy(second, pm->exported.part[0].entries + 15, 12);
    EXPECT_EQ(second[0], 1u); // internal id
    EXPECT_EQ(second[2], 5u);
    EXPECT_EQ(pm->exported.part[1].count, 0u);
    zelk_pm_destroy(pm);
    ListPtr plain;
    plain.str("abc", 1);
    pm = compile(plain);
    ASSERT_NE(pm, nullptr);
    // Without the export flag, no entries are kept on the handle.
    EXPECT_EQ(pm->exported.part[0].entries, nullptr);
    zelk_pm_destroy(pm);
}

// The knobs decide whether the KW engine names an LSS and which one, so the rule's own text has no
// bearing on the hits. An empty LSS must still report the rule once, at end offset 0, and naming
// none must fail the compile with the rule's id.
TEST_F(Literal, KeywordRulesTakeTheLssTheirKeywordsName) {
    struct Case {
        const char *what;
        bool names;
        const char *lss;
        const char *text;
        std::vector<std::pair<uint32_t, uint32_t>> hits;
        const char *message;
    } cases[] = {
        {"names abc", true, "abc", "xxabcx", {{5, 4}}, nullptr},
        {"names abc, text without it", true, "abc", "xxxxxx", {}, nullptr},
        {"names an empty LSS", true, "", "zzz", {{5, 0}}, nullptr},
        {"names none", false, "", "", {}, "expecting to find LSS in kw"},
    };
    for (const Case &c : cases) {
        // The knobs keep their values between cases, so both are set for each one before the
        // compile reads them.
        literal_knobs().kw_names_lss = c.names;
        literal_knobs().kw_lss = c.lss;
        ListPtr l;
        l.rule("data:whatever;", 5);
        zelk_pm_h *pm = compile(l);
        if (c.message) {
            EXPECT_EQ(pm, nullptr) << c.what;
            EXPECT_STREQ(err.message, c.message) << c.what;
            EXPECT_EQ(err.pattern_id, 5) << c.what;
            continue;
        }
        ASSERT_NE(pm, nullptr) << c.what;
        // The second run checks that a scan leaves nothing in the handle that would change the
        // next result.
        for (int run = 0; run < 2; ++run) {
            Hits h;
            EXPECT_EQ(scan(pm, c.text, h), 0) << c.what;
            EXPECT_EQ(h.got, c.hits) << c.what << " run " << run;
        }
        zelk_pm_destroy(pm);
    }
}

// Valid LSS parts are 0 to 8. Part 8 is accepted even though the map has four records, 9 and 31
// are refused with the pattern's id, and 3 is accepted but redirected by its record.
TEST_F(Literal, KeywordLssPartsBeyondTheNineAreRefused) {
    // A map shorter than the part: its records are read only below its length (ASan sees any
    // read past the four).
    std::vector<zelk_pm_part_map_entry> map = {
        {"p0", 0, 0, 0}, {"p1", 0, 0, 1}, {"p2", 0, 0, 2}, {"p3", 1, 0, 3}};
    zelk_pm_mappings m{map.data(), static_cast<uint32_t>(map.size()), nullptr};
    for (uint32_t part : {8u, 9u, 31u, 3u}) {
        literal_knobs().kw_lss_part = part;
        ListPtr l;
        l.rule("data:abc;", 6);
        OutputCapture out;
        // Errors are made printable just for the compile, so the refusal reaches the capture. The
        // setting is changed back before the first ASSERT, which could leave the test early.
        plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
        zelk_pm_h *pm = compile(l, 0, &m);
        plat_td_set_all_printable(-1);
        if (part >= 9) {
            EXPECT_EQ(pm, nullptr) << part;
            EXPECT_TRUE(out.contains("LSS part " + std::to_string(part) +
                                     " of pattern ID 6 is out of range"))
                << out.text();
            EXPECT_EQ(err.pattern_id, 6);
            continue;
        }
        ASSERT_NE(pm, nullptr) << part;
        // Part 3's record keeps rule LSSs out: the LSS goes to part 0.
        const uint32_t expect_part = part == 3 ? 0 : part;
        EXPECT_NE(pm->parts[expect_part].handle, nullptr) << part;
        // All nine parts get a buffer, but the one expected to hold the LSS is the one containing
        // "abc"; the rest hold "--". An LSS placed in another part would give no hit. The end
        // offset 2 counts from the start of that part's buffer.
        std::vector<const uint8_t *> bufs(9, reinterpret_cast<const uint8_t *>("--"));
        std::vector<uint32_t> lens(9, 2);
        bufs[expect_part] = reinterpret_cast<const uint8_t *>("abc");
        lens[expect_part] = 3;
        Hits h;
        EXPECT_EQ(zelk_pm_exec_with_state(pm, bufs.data(), lens.data(), 9, nullptr, nullptr, &h, 0,
                                          200, nullptr, 0),
                  0);
        EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{6, 2}})) << part;
        zelk_pm_destroy(pm);
    }
}

// A handle compiled without a set creates one and is its sole holder, so destroying the handle
// removes the set. A set passed in by the caller gains a second reference and must outlive the
// handle.
TEST_F(Literal, PartIndicesAndSetsHoldTheirReferences) {
    ListPtr l;
    l.str("abc", 1);
    const zelk_pm_part_map_entry map[1] = {{"main", 0, 0, 0}};
    const int sets = zelk_pm_set_test_count();
    zelk_pm_h *pm = zelk_pm_compile_with_part_indices(l.l, Hits::cb, 0, map, 1, &err, "t");
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->compile_flags & ZELK_PM_COMP_PART_INDICES, ZELK_PM_COMP_PART_INDICES);
    EXPECT_EQ(zelk_pm_set_test_count(), sets + 1);
    EXPECT_EQ(zelk_pm_set_test_refcount(pm->pm_set), 1);
    zelk_pm_destroy(pm);
    EXPECT_EQ(zelk_pm_set_test_count(), sets);

    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    pm = zelk_pm_compile_with_set(set, l.l, Hits::cb, 0, &err, "t");
    ASSERT_NE(pm, nullptr);
    // One reference belongs to the test and one to the handle. Destroying the handle gives back
    // its own, and the test still has to destroy the set.
    EXPECT_EQ(zelk_pm_set_test_refcount(set), 2);
    zelk_pmglob_uuid *uuid = nullptr;
    ASSERT_EQ(zelk_pm_set_get_uuid(set, &uuid), 0);
    EXPECT_EQ(uuid, &set->uuid); // the set's own uuid
    EXPECT_EQ(zelk_pmglob_uuid_cmp(uuid, &pm->set_uuid), 0);
    zelk_pm_destroy(pm);
    EXPECT_EQ(zelk_pm_set_test_refcount(set), 1);
    zelk_pm_set_destroy(set);
}

// The old handle is passed to the new compile so that second tiers can be carried over. Id 1 is
// the same in both lists and id 2 changes from "xyz" to "qqq", so the compiled count is 2 for the
// first handle and 1 for the second.
TEST_F(Literal, RecompileReusesUnchangedSecondTiers) {
    ListPtr l;
    l.re_lss("abc", "abc", 1, ZELK_PM_PATT_USE_REM).re_lss("xyz", "xyz", 2, ZELK_PM_PATT_USE_REM);
    zelk_pm_h *old = compile(l);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->stats[ZELK_PM_STAT_COMPILED], 2u);
    ListPtr l2;
    l2.re_lss("abc", "abc", 1, ZELK_PM_PATT_USE_REM).re_lss("qqq", "qqq", 2, ZELK_PM_PATT_USE_REM);
    zelk_pm_h *pm = zelk_pm_compile_ex(old, nullptr, l2.l, ZELK_TIER1_THIN_NFA, Hits::cb, 0,
                                       nullptr, &err, "t2");
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->stats[ZELK_PM_STAT_COMPILED], 1u);
    Hits h;
    EXPECT_EQ(scan(pm, "abc qqq", h), 0);
    EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 6}}));
    // Asking for the WM tier with this list and old handle is refused. The caller keeps ownership
    // of the old handle whether the recompile works or fails, and destroys it below.
    EXPECT_EQ(
        zelk_pm_compile_ex(old, nullptr, l2.l, ZELK_TIER1_WM, Hits::cb, 0, nullptr, &err, "t3"),
        nullptr);
    zelk_pm_destroy(pm);
    zelk_pm_destroy(old);
}

TEST_F(Literal, ValidateAsksEveryHandle) {
    ListPtr l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(zelk_pm_validate(pm), 1);
    // A null handle is reported as not valid, with 0, instead of being dereferenced.
    EXPECT_EQ(zelk_pm_validate(nullptr), 0);
    zelk_pm_destroy(pm);
}

TEST_F(Literal, ArrayDuplicateCopiesRecords) {
    ListPtr l;
    // The caseless "q" gives "abc" a second tier, so there is one to duplicate.
    l.str("{caseless}:q", 0).str("abc", 7);
    zelk_pm_h *src = compile(l);
    ASSERT_NE(src, nullptr);
    // The target is created with the source's element count, so there is a record for each one
    // copied.
    zelk_pm_h *copy = zelk_pm_create_handle(src->count, nullptr, 0, "copy");
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(zelk_pm_array_duplicate(copy, src), 0);
    EXPECT_EQ(copy->elements[1].user_id, 7u);
    EXPECT_NE(copy->elements[1].tier2.handle, nullptr);
    // The copy must have a second-tier handle of its own, because both pms are destroyed below and
    // each releases what it holds.
    EXPECT_NE(copy->elements[1].tier2.handle, src->elements[1].tier2.handle);
    EXPECT_EQ(
        std::string(reinterpret_cast<char *>(copy->elements[1].lss), copy->elements[1].lss_len),
        "abc");
    zelk_pm_destroy(copy);
    zelk_pm_destroy(src);
}

TEST_F(Literal, CompileFailuresLeaveNothingBehind) {
    ListPtr l;
    // The list mixes a caseless string, a string that needs a second tier because of it, and a
    // rule. Together with the exported patterns, this takes the sweep through several kinds of
    // allocation, each of which has to be undone on failure.
    l.str("{caseless}:q", 0).str("abc", 1).rule("data:x;", 2);
    literal_knobs().kw_lss = "kwl";
    const int sets = zelk_pm_set_test_count();
    with_alloc_failures([&] {
        zelk_pm_h *pm = zelk_pm_compile(l.l, Hits::cb, ZELK_PM_COMP_EXPORT_PATTERNS, &err, "sweep");
        // Either outcome is accepted under failing allocations. The scan's result is not checked,
        // since an allocation may fail there too; what counts is that no pm stays registered, no
        // set remains, and TearDown finds the byte total unchanged.
        if (pm) {
            Hits h;
            scan(pm, "abc kwl q", h);
            zelk_pm_destroy(pm);
        }
        EXPECT_EQ(pm_list_length(), 0);
    });
    EXPECT_EQ(zelk_pm_set_test_count(), sets);
}

// With the real engines: MULTILINE and EXTENDED reach the LSS finder and PCRE.
TEST_P(BuildEngines, MultilineAndExtendedReachTheFinderAndPcre) {
    struct Case {
        const char *re;
        uint32_t flags;
        const char *text;
        uint32_t end;
    } cases[] = {{"^abc", ZELK_PM_COMP_MULTILINE, "x\nabc", 4},
                 {"a b c", ZELK_PM_COMP_EXTENDED, "abc", 2}};
    for (const Case &c : cases) {
        ListPtr l;
        l.re(c.re, 1);
        zelk_pm_h *pm = zelk_pm_compile(l.l, Hits::cb, c.flags, &err, "t");
        if (!pm)
            GTEST_SKIP() << "thin NFA, LSS finder or PCRE not in this build: " << err.message;
        Hits h;
        EXPECT_EQ(scan(pm, c.text, h), 0);
        EXPECT_EQ(h.got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, c.end}})) << c.re;
        zelk_pm_destroy(pm);
    }
}

TEST_P(BuildEngines, CaselessExpressionAndLiteralsWithRealEngines) {
    ListPtr l;
    // The caseless expression makes the first tier fold case for the literals as well. It has no
    // match of its own, since no x in the text is followed by a digit. "Abc" must still be found
    // just once, at 10, and not at "abc" or "ABC".
    l.re("{caseless}:x[0-9]+y", 1)
        .str("Abc", 2)
        .str("{literal}:a+b", 3)
        .str("{literal}:(x", 4)
        .str("{literal}:a|b", 5);
    zelk_pm_h *pm = zelk_pm_compile(l.l, Hits::cb, 0, &err, "t");
    if (!pm)
        GTEST_SKIP() << "thin NFA, LSS finder or PCRE not in this build: " << err.message;
    Hits h;
    EXPECT_EQ(scan(pm, "abc ABC Abc xa+by (x a|b", h, ZELK_PM_EXEC_ALL_MATCHES), 0);
    // Sorted and stripped of repeats, so the test checks which matches are found, not their order
    // or how often each is reported.
    std::sort(h.got.begin(), h.got.end());
    h.got.erase(std::unique(h.got.begin(), h.got.end()), h.got.end());
    EXPECT_EQ(h.got,
              (std::vector<std::pair<uint32_t, uint32_t>>{{2, 10}, {3, 15}, {4, 19}, {5, 23}}));
    zelk_pm_destroy(pm);
}

} // namespace
