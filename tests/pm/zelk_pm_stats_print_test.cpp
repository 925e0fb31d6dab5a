// Matcher statistics output: the match ratio and the sort orders, the levels and formats, the
// build-time and run-time selection, per-pattern counts over two parts, a text golden, a
// matcher without records and the failure paths.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_tunables.h"
#include "pm/zelk_pm_stats_print.h"
#include "support/alloc_failures.h"
#include "support/fake_clock.h"
#include "support/output_capture.h"
#include "support/pm_started.h"

namespace {

// Does nothing but return 0: the tests read their figures from the matcher's statistics, not from
// what a callback saw.
int no_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *, int *) {
    return 0;
}

const uint8_t *u8(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}

// Newlines are dropped, and one at the very end adds no empty line, but blank lines in between are
// kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines, which matters to tests that
// count them.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The tag is field 0, so the first value is field 1, and the closing braces stay on the last
// field, as in "0}}". Quotes mean nothing here: a pattern holding a semicolon would shift the
// fields after it.
std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ';');)
        out.push_back(f);
    return out;
}

// The lines that start with prefix.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    // rfind with position 0 can match at the start of the line alone, so this is a prefix test
    // that does not search the rest of the line.
    for (const std::string &l : lines_of(text))
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

// Execution statistics on while the test's matchers are compiled and run; times from a clock
// that stands still, so that every time figure is 0.
class StatsPrint : public PmStarted {
  protected:
    void SetUp() override {
        PmStarted::SetUp();
        // Set after the base set-up and before a test compiles anything, so that matchers are both
        // built and run with statistics on.
        zelk_pm_stats_take_exec_time = 1;
    }
    void TearDown() override {
        // The switch is global, so it is put back for the next test, including the 0 that one of
        // the tests below writes into it.
        zelk_tunables_reset_defaults();
        PmStarted::TearDown();
    }
    // Uses EXPECT because ASSERT cannot leave a function that returns a value; callers therefore
    // have to check the returned pointer themselves. The message is reached just on failure, when
    // the compile has filled in the error.
    static zelk_pm_h *compile(PmList &l, const char *name = "stats") {
        zelk_pm_error err;
        zelk_pm_h *pm = zelk_pm_compile(l.l, no_cb, 0, &err, name);
        EXPECT_NE(pm, nullptr) << (err.message ? err.message : "");
        return pm;
    }
    // Returns what one call printed and, if asked, its return code. For what, 0 selects the build
    // figures, 1 the run figures and 2 both; a tier2 of 0 leaves out the per-pattern level
    // whatever the options say.
    static std::string printed(zelk_pm_h *pm, int what, int tier2,
                               const zelk_pm_stats_print_options *o, int *rc = nullptr) {
        OutputCapture out;
        const int r = zelk_pm_stats_print_ex(pm, what, tier2, o);
        if (rc)
            *rc = r;
        return out.text();
    }
    // As a member it is constructed before SetUp, so the clock already stands still when a matcher
    // is compiled.
    FakeClock clock;
};

// The engine's size is read back and not written as a number in the expected text. The id must be
// that of a pattern with a second tier, such as the expression in the callers.
uint32_t engine_memory(zelk_pm_h *pm, uint32_t internal_id) {
    zelk_tier2_s &t2 = pm->elements[internal_id].tier2;
    return zelk_tier2_get_common_stats(&t2)->memory;
}

TEST_F(StatsPrint, MatchRatioAndThePerformanceOrder) {
    struct Rec {
        uint32_t hits, reported;
    };
    auto fill = [](zelk_ex_tier2 &r, Rec v) {
        r.tier1_hits = v.hits;
        r.reported = v.reported;
    };
    // The ratio is hits per reported match, rounded down: 10 hits and 3 reported give 1/3. No
    // reported match gives "0", and no hits give "N/A" even with 4 reported.
    const struct {
        Rec r;
        const char *text;
    } ratios[] = {{{10, 3}, "1/3"}, {{10, 0}, "0"}, {{0, 0}, "N/A"}, {{0, 4}, "N/A"}};
    zelk_pm_stats_print_ctx ctx{};
    for (const auto &c : ratios) {
        zelk_ex_tier2 r{};
        fill(r, c.r);
        EXPECT_STREQ(zelk_pm_stats_match_ratio_text(&ctx, &r), c.text) << c.r.hits;
    }
    // The results are not the usual negative, zero and positive: 0 stands for a smaller first
    // ratio, 5/... style equality gives 1, and a larger first ratio gives -1. With {10, 5} and
    // {10, 2} the ratios are 2 and 5, hence 0; swapped they give -1. The exact values are pinned
    // for that reason.
    const struct {
        Rec a, b;
        int want;
    } perf[] = {
        {{10, 3}, {9, 3}, 1},   // equal ratios, both available
        {{0, 0}, {10, 3}, 0},   // first not available
        {{10, 2}, {0, 0}, -1},  // second not available
        {{5, 0}, {10, 3}, -1},  // r1 = 0
        {{10, 2}, {10, 5}, -1}, // r1 >= r2
        {{10, 5}, {10, 2}, 0},  // r1 < r2
    };
    for (const auto &c : perf) {
        zelk_ex_tier2 ra{}, rb{};
        fill(ra, c.a);
        fill(rb, c.b);
        zelk_pm_stats_pattern_elm a{&ra, 0}, b{&rb, 1};
        EXPECT_EQ(zelk_pm_stats_sort_performance_cmp(&a, &b), c.want)
            << c.a.hits << "/" << c.a.reported << " vs " << c.b.hits << "/" << c.b.reported;
    }
}

TEST_F(StatsPrint, TheTier2ListInEachSortOrder) {
    PmList l;
    // user ids 7, -3, 5, -1; hits 30, 10, 40, 20; reported 1, 4, 2, 3
    l.str("alpha", 7)
        .str("bravo", static_cast<uint32_t>(-3))
        .str("charlie", 5)
        .str("delta", uint32_t(-1));
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    // The counters are written straight into the records, so each order follows from known numbers
    // without a run. The ratios come out as 30/1 = 30, 10/4 = 2, 40/2 = 20 and 20/3 = 6.
    const uint32_t hits[] = {30, 10, 40, 20}, reported[] = {1, 4, 2, 3};
    for (int i = 0; i < 4; ++i) {
        // Elements are indexed by internal id, which follows the order in which the patterns were
        // added: 0 is user id 7 and 3 is user id -1.
        pm->elements[i].tier1_hits = hits[i];
        pm->elements[i].reported = reported[i];
    }
    // No two patterns share a value under a key, so each row has one right order. The performance
    // sort runs opposite to the others: with ascending set it starts at ratio 30 and ends at 2.
    const struct {
        uint32_t sort, ascending;
        std::vector<int> ids; // user ids in print order
    } cases[] = {
        {ZELK_PM_STATS_SORT_TIER1, 1, {-3, -1, 7, 5}},       // increasing hits
        {ZELK_PM_STATS_SORT_TIER1, 0, {5, 7, -1, -3}},       // "D": decreasing hits
        {ZELK_PM_STATS_SORT_NONE, 1, {7, -3, 5, -1}},        // internal-id order
        {ZELK_PM_STATS_SORT_ID, 1, {-3, -1, 5, 7}},          // signed user ids
        {ZELK_PM_STATS_SORT_MATCHES, 1, {7, 5, -1, -3}},     // increasing reported
        {ZELK_PM_STATS_SORT_INTERNAL_ID, 0, {-1, 5, -3, 7}}, // internal ids, down
        {ZELK_PM_STATS_SORT_PERF, 0, {-3, -1, 5, 7}},        // ratios 2, 6, 20, 30
        {ZELK_PM_STATS_SORT_PERF, 1, {7, 5, -1, -3}},
    };
    for (const auto &c : cases) {
        zelk_pm_stats_print_options o{c.sort, c.ascending, ZELK_PM_STATS_FORMAT_CSV,
                                      ZELK_PM_STATS_LEVEL_TIER2};
        std::vector<int> ids;
        // Field 3 is the user id, after the tag, the matcher id and the name. It has to be printed
        // signed: -3 as 4294967293 would not fit stoi. The prefix keeps the title row out.
        for (const std::string &line : lines_with(printed(pm, 2, 1, &o), "{{TIER2;"))
            ids.push_back(std::stoi(fields_of(line)[3]));
        EXPECT_EQ(ids, c.ids) << "sort " << c.sort << " ascending " << c.ascending;
    }
    zelk_pm_destroy(pm);
}

TEST_F(StatsPrint, LevelsFormatsAndRefusals) {
    PmList l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    int rc = 0;
    // Sort 5 is no sorting and format 0 is text. With the tier2 argument at 0 the one level asked
    // for is suppressed, which is an empty print and not an error.
    zelk_pm_stats_print_options tier2_only{5, 1, 0, ZELK_PM_STATS_LEVEL_TIER2};
    EXPECT_EQ(printed(pm, 2, 0, &tier2_only, &rc), "");
    EXPECT_EQ(rc, 0);
    // 7 asks for all three levels, yet the error line is the whole output, so the format has to be
    // refused before any level prints.
    zelk_pm_stats_print_options bad_format{5, 1, 2, 7};
    EXPECT_EQ(printed(pm, 2, 1, &bad_format, &rc), "Error: Unknown format 2\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed(nullptr, 2, 1, nullptr, &rc), "");
    EXPECT_EQ(rc, -1);

    // The plain printer is the text of all three levels with the defaults.
    const std::string defaults = printed(pm, 2, 1, nullptr);
    // 3 is the matcher and first-tier levels together, that is 7 without the 4 of the per-pattern
    // level.
    zelk_pm_stats_print_options no_tier2{5, 1, 0, 3};
    const std::string pm_and_tier1 = printed(pm, 2, 1, &no_tier2);
    OutputCapture out;
    EXPECT_EQ(zelk_pm_stats_print(pm, 2, 1), 0);
    EXPECT_EQ(out.text(), defaults);
    out.clear();
    // Leaving out the second tier by argument must give the same text as leaving it out by level.
    EXPECT_EQ(zelk_pm_stats_print(pm, 2, 0), 0);
    EXPECT_EQ(out.text(), pm_and_tier1);
    // Joining the two strings before the search shows that the first pattern follows directly on
    // the first-tier text, with nothing in between.
    EXPECT_NE(defaults.find(pm_and_tier1 + "Pattern id: 1 "), std::string::npos) << defaults;
    zelk_pm_destroy(pm);
}

TEST_F(StatsPrint, WhatSelectsTheFigures) {
    PmList l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l, "what");
    ASSERT_NE(pm, nullptr);
    // "abc" occurs twice here, yet one first-tier match is expected below: a pattern counts once
    // for a buffer, however often its string is hit.
    ASSERT_EQ(zelk_pm_exec_ex(pm, u8("abc abc"), 7, nullptr, nullptr, nullptr, 0), 0);
    zelk_pm_stats_print_options text{5, 1, 0, ZELK_PM_STATS_LEVEL_PM};
    zelk_pm_stats_print_options csv{5, 1, 1, ZELK_PM_STATS_LEVEL_PM};
    const std::string stars(58, '*');
    // The memory figure is asked of the matcher because its size is not fixed, while the times are
    // exact zeros thanks to the standing clock.
    const std::vector<std::string> build = {
        "Number of patterns in PM: 1",
        "Number of compiled second tiers in PM: 0",
        "Allocated memory for PM: " + std::to_string(zelk_pm_get_memory_consumption(pm)) + " bytes",
        "Compilation time for PM: 0 micro-seconds",
        "Compilation time for TIER1 in PM: 0 micro-seconds",
        "Update time for PM: 0 micro-seconds",
        "Serialization time for PM: 0 micro-seconds",
        "De-serialization time for PM: 0 micro-seconds"};
    const std::vector<std::string> run = {
        "Number of matches in first tier: 1", "Number of matches in second tier: 0",
        "Maximal number of matches in one buffer in first tier: 1",
        "Maximal number of matches in one buffer in second tier: 0",
        "Number of second tiers which ran is: 0"};
    // The title row names the id and name plus the chosen figures: 2 + 8 for the build, 2 + 5 for
    // the run, 2 + 13 for both.
    const struct {
        int what;
        std::vector<std::string> middle;
        size_t csv_titles;
    } cases[] = {{0, build, 2 + 8}, {1, run, 2 + 5}, {2, {}, 2 + 13}};
    for (const auto &c : cases) {
        std::vector<std::string> want = {stars, "Printing PM 0 stats ( what )"};
        std::vector<std::string> middle = c.middle;
        // The row for both leaves its lines empty in the table and gets them here, the build
        // figures ahead of the run figures.
        if (c.what == 2) {
            middle = build;
            middle.insert(middle.end(), run.begin(), run.end());
        }
        want.insert(want.end(), middle.begin(), middle.end());
        want.push_back(stars);
        EXPECT_EQ(lines_of(printed(pm, c.what, 1, &text)), want) << "what " << c.what;
        const std::vector<std::string> rows = lines_of(printed(pm, c.what, 1, &csv));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(fields_of(rows[0]).size(), c.csv_titles) << rows[0];
        // Unlike the titles, the value row has the same width for all three selections: the tag,
        // the id, the name and thirteen figures.
        EXPECT_EQ(fields_of(rows[1]).size(), 16u) << rows[1]; // the tag and fifteen values
    }
    zelk_pm_destroy(pm);
}

// Part 1 gets a first tier of its own holding one of part 0's strings: each part's lines show
// its own hits only, and the TIER2 level counts every part once, whatever printed before it.
TEST_F(StatsPrint, TwoPartsCountEachPatternOnce) {
    PmList l;
    l.str("abc", 10).str("xyz", 11);
    zelk_pm_h *pm = compile(l, "parts");
    ASSERT_NE(pm, nullptr);
    zelk_pmglob_patterns *list = zelk_pmglob_patterns_create();
    // The 1 is the internal id of "xyz" in the matcher, so hits in the new part are credited to
    // that pattern's record.
    zelk_pmglob_string *s = zelk_pmglob_string_create("xyz", 3, 1, 0);
    zelk_pmglob_patterns_add(list, s);
    zelk_pmglob_string_destroy(s);
    zelk_pm_error err;
    // The hand-made tier goes into the matcher's own part table, and the test does not release it
    // separately; destroying the matcher is its one release. The string and the list are dropped
    // beforehand, so the compiled handle must not depend on them.
    pm->parts[1] = {ZELK_TIER1_THIN_NFA,
                    zelk_tier1_table[ZELK_TIER1_THIN_NFA].compile(list, 0, &err)};
    zelk_pmglob_patterns_destroy(list);
    ASSERT_NE(pm->parts[1].handle, nullptr);
    // Each buffer is searched by the part of the same index. Part 0 also knows "xyz", but its
    // buffer holds just "abc", so the lines below tell the parts apart.
    const uint8_t *bufs[2] = {u8("abc"), u8("xyz-xyz")};
    uint32_t lens[2] = {3, 7};
    ASSERT_EQ(
        zelk_pm_exec_with_state(pm, bufs, lens, 2, nullptr, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    zelk_pm_stats_print_options t1{5, 1, 0, ZELK_PM_STATS_LEVEL_TIER1};
    const std::vector<std::string> entries = lines_with(printed(pm, 2, 1, &t1), "\tInternal ID:");
    // "xyz-xyz" hits twice: the first hit adds the pattern and the second finds it already added,
    // hence Matches 2 and Already_Added 1.
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "\tInternal ID: 0 -- LSS: abc -- Matches: 1 -- Caret: 0 -- Dollar: 0 -- "
                           "Prescan: 0 -- Already_Added: 0",
                           "\tInternal ID: 1 -- LSS: xyz -- Matches: 2 -- Caret: 0 -- Dollar: 0 -- "
                           "Prescan: 0 -- Already_Added: 1"}));

    zelk_pm_stats_print_options csv_t2{5, 1, 1, ZELK_PM_STATS_LEVEL_TIER2};
    zelk_pm_stats_print_options csv_all{5, 1, 1, 7};
    const std::vector<std::string> alone = lines_with(printed(pm, 2, 1, &csv_t2), "{{TIER2;");
    const std::vector<std::string> after = lines_with(printed(pm, 2, 1, &csv_all), "{{TIER2;");
    // The second print goes through the first-tier level before the list. Equal rows show that
    // gathering the counts for one level does not add them again for the next.
    EXPECT_EQ(after, alone);
    ASSERT_EQ(alone.size(), 2u);
    // Field 6 is the hit count, after the tag, matcher id, name, user id, internal id and flags.
    EXPECT_EQ(fields_of(alone[0])[6], "1") << alone[0];
    EXPECT_EQ(fields_of(alone[1])[6], "1") << alone[1]; // two hits, one of them a second add
    zelk_pm_destroy(pm);
}

TEST_F(StatsPrint, WithoutExecutionStatisticsTheRunFiguresAreZero) {
    // Undoes the fixture's setting before the compile, so this matcher is both built and run with
    // statistics off.
    zelk_pm_stats_take_exec_time = 0;
    PmList l;
    l.str("abc", 1).re("ab+c[0-9]", 2);
    zelk_pm_h *pm = compile(l, "off");
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(zelk_pm_exec_ex(pm, u8("xabc abbc7"), 10, nullptr, nullptr, nullptr, 0), 0);
    zelk_pm_stats_print_options csv{5, 1, 1, ZELK_PM_STATS_LEVEL_PM | ZELK_PM_STATS_LEVEL_TIER1};
    const std::string text = printed(pm, 2, 1, &csv);
    const std::vector<std::string> pm_row = fields_of(lines_with(text, "{{PM;")[0]);
    // Fields 3 to 10 are the pattern counts, the memory and the five times; the run figures start
    // at 11. Just the first character is compared because the last field reads "0}}".
    for (size_t i = 11; i < pm_row.size(); ++i)
        EXPECT_EQ(pm_row[i].substr(0, 1), "0") << i << ": " << text;
    const std::vector<std::string> t1_row = fields_of(lines_with(text, "{{TIER1;")[0]);
    // Skips the tag, ids, name, type, memory and compilation time, leaving the nine run figures.
    // The maximum times print as "0000" even when nothing was measured.
    const std::vector<std::string> run(t1_row.begin() + 7, t1_row.end());
    EXPECT_EQ(run, (std::vector<std::string>{"0", "0", "0", "0", "0000", "0", "0000", "0", "0}}"}));
    // The text did contain both strings, but with nothing counted no string gets a row of its own.
    EXPECT_TRUE(lines_with(text, "<<TIER1_ENTRY").empty()) << text;
    zelk_pm_destroy(pm);
}

TEST_F(StatsPrint, TextGoldenOfAStringAndAnExpression) {
    PmList l;
    l.str("abc", 1).re("ab+c[0-9]", 2);
    zelk_pm_h *pm = compile(l, "golden");
    ASSERT_NE(pm, nullptr);
    // In these 14 characters "abc" occurs twice and "bc", the string taken from the expression,
    // three times. Each pattern counts once for the buffer, so the first tier reports 2 matches,
    // and the repeats appear as Already_Added 1 and 2. The expression itself matches once, at
    // "abbc7".
    ASSERT_EQ(zelk_pm_exec_ex(pm, u8("xabc abbc7 abc"), 14, nullptr, nullptr, nullptr, 0), 0);
    const std::string stars(58, '*');
    const std::string nfa_memory = std::to_string(
        zelk_tier1_table[ZELK_TIER1_THIN_NFA].get_common_stats(pm->parts[0].handle)->memory);
    // The whole output is compared line by line, so widths matter too: the stars that close the
    // first-tier part number 57, all other rows 58. A plain string shows "RE is N/A" and has no
    // engine lines, whereas the expression goes on with its engine type and figures.
    const std::vector<std::string> want = {
        stars,
        "Printing PM 0 stats ( golden )",
        "Number of patterns in PM: 2",
        "Number of compiled second tiers in PM: 1",
        "Allocated memory for PM: " + std::to_string(zelk_pm_get_memory_consumption(pm)) + " bytes",
        "Compilation time for PM: 0 micro-seconds",
        "Compilation time for TIER1 in PM: 0 micro-seconds",
        "Update time for PM: 0 micro-seconds",
        "Serialization time for PM: 0 micro-seconds",
        "De-serialization time for PM: 0 micro-seconds",
        "Number of matches in first tier: 2",
        "Number of matches in second tier: 1",
        "Maximal number of matches in one buffer in first tier: 2",
        "Maximal number of matches in one buffer in second tier: 1",
        "Number of second tiers which ran is: 1",
        stars,
        "TIER1 stats",
        "TIER1 type: Thin NFA part: 0",
        "Memory comsumption for this handle is " + nfa_memory + " bytes",
        "Compilation time for this handle is 0 micro-seconds",
        "Number of executed buffers is 1",
        "Max buffer length is 14",
        "Avg buffer length is 14",
        "Number of matches is 2",
        "Avg execution time is 0 ns for PM, 0 ns for callbacks.",
        "Max execution time is 0000 ns for PM, 0000 ns for callbacks.",
        "\tInternal ID: 0 -- LSS: abc -- Matches: 2 -- Caret: 0 -- Dollar: 0 -- Prescan: 0 -- "
        "Already_Added: 1",
        "\tInternal ID: 1 -- LSS: bc -- Matches: 3 -- Caret: 0 -- Dollar: 0 -- Prescan: 0 -- "
        "Already_Added: 2",
        std::string(57, '*'),
        "Pattern id: 1 (internal 0) (flags: 0x00000000) is:",
        "LSS (matched: 1, matches that resulted in pm match: 1, match ratio: 1/1 ):abc",
        "RE is N/A",
        stars,
        "Pattern id: 2 (internal 1) (flags: 0x00000000) is:",
        "LSS (matched: 1, matches that resulted in pm match: 1, match ratio: 1/1 ):bc",
        "RE is ab+c[0-9]",
        "TIER2 type: PCRE",
        std::to_string(engine_memory(pm, 1)) + ";0;1;14;14;1;0;0000;0;0000;0",
        stars,
    };
    OutputCapture out;
    EXPECT_EQ(zelk_pm_stats_print(pm, 2, 1), 0);
    EXPECT_EQ(lines_of(out.text()), want);
    zelk_pm_destroy(pm);
}

TEST_F(StatsPrint, CsvRowsOfTheSameMatcher) {
    PmList l;
    // The literal prefix is taken off the string and appears as flag 0x20000000 in the per-pattern
    // row. The quote inside the string is there for the escaping: it must come out as \x22, as the
    // field itself is quoted.
    l.str("{literal}:a\"c", 1).re("ab+c[0-9]", 2);
    zelk_pm_h *pm = compile(l, "csv");
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(zelk_pm_exec_ex(pm, u8("a\"c abbc7"), 9, nullptr, nullptr, nullptr, 0), 0);
    zelk_pm_stats_print_options csv{5, 1, 1, 7};
    const std::vector<std::string> rows = lines_of(printed(pm, 2, 1, &csv));
    const std::string pm_memory = std::to_string(zelk_pm_get_memory_consumption(pm));
    const std::string nfa_memory = std::to_string(
        zelk_tier1_table[ZELK_TIER1_THIN_NFA].get_common_stats(pm->parts[0].handle)->memory);
    // Two rows for the matcher, four for the first tier (titles, values and one for each string)
    // and three for the patterns (titles and one each). Checked first, since the rows are then
    // read by index.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[1], "{{PM;0;csv;2;1;" + pm_memory + ";0;0;0;0;0;2;1;2;1;1}}");
    EXPECT_EQ(rows[2].rfind("PM id;PM name;Tier1 type;Memory consumption;", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3], "{{TIER1;0;0;csv;Thin NFA;" + nfa_memory + ";0;1;9;9;2;0000;0;0000;0;0}}");
    EXPECT_EQ(rows[4], "<<TIER1_ENTRY;0;1;a\\x22c;1;0;0;0;0;0>>");
    EXPECT_EQ(rows[5], "<<TIER1_ENTRY;1;2;bc;1;0;0;0;0;0>>");
    EXPECT_EQ(rows[6].rfind("PM id;PM name;Pattern id;Inetrnal pattern id;flags;", 0), 0u);
    // The row of a plain string ends after its expression columns, while the next one carries on
    // with the engine type and eleven figures, so rows under the same titles differ in length.
    EXPECT_EQ(rows[7], "{{TIER2;0;csv;1;0;0x20000000;1;1;1/1;\"a\\x22c\";TRUE;\"N/A\";FALSE}}");
    EXPECT_EQ(rows[8],
              "{{TIER2;0;csv;2;1;0x00000000;1;1;1/1;\"bc\";FALSE;\"ab+c[0-9]\";TRUE;PCRE;" +
                  std::to_string(engine_memory(pm, 1)) + ";0;1;9;9;1;0;0000;0;0000;0}}");
    zelk_pm_destroy(pm);
}

TEST_F(StatsPrint, AWordMatcherHasNoRecordsToPrint) {
    PmList l;
    l.word("alpha", 1).word("beta", 2);
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_compile_with_wm(l.l, no_cb, 0, &err, "words");
    ASSERT_NE(pm, nullptr);
    const std::string text = printed(pm, 2, 1, nullptr);
    char illegal[64];
    // The address is formatted with the same %p as the expected message, so the comparison does
    // not depend on how the platform writes pointers.
    std::snprintf(illegal, sizeof illegal, "Illegal PM handle, not printing: %p",
                  static_cast<void *>(pm));
    const std::vector<std::string> lines = lines_of(text);
    // Sixteen lines for the matcher (two rows of stars, the title, eight build and five run
    // figures) and four for the first tier. That leaves none for the patterns, though the defaults
    // ask for that level.
    ASSERT_EQ(lines.size(), 20u) << text;
    EXPECT_EQ(lines[1], "Printing PM 0 stats ( words )");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"TIER1 stats", "TIER1 type: WM part: 0", illegal,
                                        std::string(57, '*')}));
    zelk_pm_destroy(pm);
}

TEST_F(StatsPrint, FailuresLeaveNothingBehind) {
    PmList l;
    l.str("abc", 1).re("ab+c[0-9]", 2).str("zz", 3);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    // The matcher is compiled and run before any failure is provoked, so just the printing meets
    // failing allocations. All three patterns have hits in these 12 characters.
    ASSERT_EQ(zelk_pm_exec_ex(pm, u8("abc abbc7 zz"), 12, nullptr, nullptr, nullptr, 0), 0);
    // Both formats are driven with a real sort, decreasing first-tier hits, so that the path that
    // builds and sorts the pattern list is taken.
    for (uint32_t format : {0u, 1u}) {
        zelk_pm_stats_print_options o{ZELK_PM_STATS_SORT_TIER1, 0, format, 7};
        with_alloc_failures([&] {
            OutputCapture out;
            zelk_pm_stats_print_ex(pm, 2, 1, &o);
            // The levels print what they can: without its records the TIER2 list says so.
            if (lines_with(out.text(), "Failed to sort patterns").empty()) {
                // The list is all or nothing: either the message about sorting appears or all
                // three patterns are printed. A shortened list would pass for a complete one.
                EXPECT_EQ(lines_with(out.text(), format ? "{{TIER2;" : "Pattern id:").size(), 3u);
            }
        });
    }
    zelk_pm_destroy(pm);
}

TEST(StatsPrintOptions, TheVocabularyWritesTheOptions) {
    uint32_t n = 0;
    const zelk_pm_stats_option *table = zelk_pm_stats_print_vocabulary(&n);
    ASSERT_EQ(n, 4u);
    // The values end at an entry with a null name, and an option that takes no value may have no
    // list at all, hence the test of v itself. An unknown name is recorded as a failure and yields
    // 0, so the loop below can go on.
    auto value_of = [](const zelk_pm_stats_option &o, const char *name) {
        for (const zelk_pm_stats_option_value *v = o.values; v && v->name; ++v)
            if (std::strcmp(v->name, name) == 0)
                return v->value;
        ADD_FAILURE() << o.keyword << " has no value " << name;
        return 0u;
    };
    // The options are carried from row to row, so the order of the rows matters and each expected
    // value includes the earlier ones: "D" clears ascending and keeps sort 2, and the last row
    // changes the sort to 4 and keeps the rest.
    zelk_pm_stats_print_options o{5, 1, 0, 7};
    const struct {
        const char *keyword, *value; // NULL: no value
        uint32_t kind;
        zelk_pm_stats_print_options want;
    } cases[] = {
        {"S=", "MATCHES", 2, {2, 1, 0, 7}},     {"D", nullptr, 1, {2, 0, 0, 7}},
        {"FORMAT=", "CSV", 2, {2, 0, 1, 7}},    {"LEVEL=", "TIER2", 3, {2, 0, 1, 4}},
        {"S=", "INTERNAL_ID", 2, {4, 0, 1, 4}},
    };
    for (const auto &c : cases) {
        const zelk_pm_stats_option *opt = nullptr;
        for (uint32_t i = 0; i < n; ++i)
            if (std::strcmp(table[i].keyword, c.keyword) == 0)
                opt = &table[i];
        ASSERT_NE(opt, nullptr) << c.keyword;
        // The length covers the equals sign but no terminator, so "S=" has length 2.
        EXPECT_EQ(opt->length, std::strlen(c.keyword));
        EXPECT_EQ(opt->kind, c.kind);
        zelk_pm_stats_option_apply(&o, opt, c.value ? value_of(*opt, c.value) : 0);
        // Comparing the whole structure also catches an option that changes a field other than its
        // own.
        EXPECT_EQ(std::memcmp(&o, &c.want, sizeof o), 0) << c.keyword;
    }
    // Relies on the sort option being first in the table. The walk stops at the entry with the
    // null name, whose value is still meaningful: it is the 5 that the tests pass for no sorting.
    const zelk_pm_stats_option_value *v = table[0].values;
    while (v->name)
        ++v;
    EXPECT_EQ(v->value, 5u); // the sort values end with "no sorting"
}

} // namespace
