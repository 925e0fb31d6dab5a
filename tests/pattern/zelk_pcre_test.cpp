// The PCRE engine's compile and run sides: pre-processing, flag mapping, the restricted
// syntax, the refusal of what the DFA matcher cannot run, and the reports of a confirmation.
#include "pattern/zelk_pcre.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pattern/zelk_pcre_opcodes.h"
#include "pcre_fixture.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"

// The linked copy's own tables, to pin ours against.
extern "C" const uint8_t _pcre_OP_lengths[];
// Sets lie end to end here, each closed by 0xffffffff, so a set can only be found by the index of
// its first entry, which is what kCaselessSetStarts holds.
extern "C" const uint32_t _pcre_ucd_caseless_sets[];

using pcre_test::PcreTest;
using pcre_test::Recorder;

namespace {

constexpr const char *kRecursive = "Recursive operations are not supported in PM for pcre_dfa_exec";

// A null result comes back as the text "(null)", so a failed pre-process shows up as an ordinary
// mismatch in the caller's EXPECT_EQ.
std::string text_of(const char *pattern, uint32_t flags) {
    char *t = zelk_pcre_compile_pre_process_pattern(pattern, flags);
    std::string s = t ? t : "(null)";
    // The release call takes the block's size, which is the text plus its terminator; the length
    // must be read before the block is gone.
    if (t)
        zelk_pmglob_memory_kfree_ex_(t, std::strlen(t) + 1, "test", __FILE__, __LINE__);
    return s;
}

// Asks PCRE itself which options it stored, so a test sees what reached pcre_compile and not just
// what the flag mapping produced. The check is an EXPECT because gtest's ASSERT macros need a
// function that returns void.
unsigned long options_of(zelk_pcre_handle *h) {
    unsigned long o = 0;
    EXPECT_EQ(pcre_fullinfo(h->re, h->extra, PCRE_INFO_OPTIONS, &o), 0);
    return o;
}

} // namespace

TEST(PcreOpcodes, PinnedTablesMatchTheLinkedBuild) {
    // A wrong length would make a walk over compiled code land in the middle of an item, so each
    // entry is compared with the linked library's own.
    for (int op = 0; op < zk_pcre::OP_TABLE_LENGTH; ++op)
        EXPECT_EQ(zk_pcre::kOpLengths[op], _pcre_OP_lengths[op]) << "opcode " << op;
    // Each caseless set begins right after the end mark of the one before.
    for (uint8_t start : zk_pcre::kCaselessSetStarts)
        EXPECT_EQ(_pcre_ucd_caseless_sets[start - 1], 0xffffffffu) << "set at " << int(start);
    // Counts end marks until there are as many as known set starts; sizeof gives the number of
    // starts because they are bytes. Counting from 1 leaves out the mark at entry 0, which only
    // precedes the first set. The loop's ++i still runs after the last mark is found, so that mark
    // sits at i - 1, here 78.
    uint32_t sets = 0, i = 1;
    for (; sets < sizeof zk_pcre::kCaselessSetStarts; ++i)
        if (_pcre_ucd_caseless_sets[i] == 0xffffffffu)
            ++sets;
    EXPECT_EQ(i - 1, 78u) << "the last set ends the table";
    // PCRE builds the link size into the offsets in its compiled code, and so into the opcode
    // lengths; the pinned table holds only for 2-byte links. The 64 bytes of pcre_extra are eight
    // 8-byte fields, which assumes 64-bit longs and pointers.
    int link = 0;
    ASSERT_EQ(pcre_config(PCRE_CONFIG_LINK_SIZE, &link), 0);
    EXPECT_EQ(link, 2);
    EXPECT_EQ(sizeof(pcre_extra), 64u);
}

TEST_F(PcreTest, InitRegistersRowOneAndAFrameInRange) {
    const zelk_tier2_ops &row = zelk_tier2_table[ZELK_TIER2_PCRE];
    EXPECT_STREQ(row.name, "PCRE");
    EXPECT_EQ(row.caps, 3u);
    EXPECT_EQ(row.exec, &zelk_pcre_exec);
    EXPECT_EQ(row.decompile, nullptr);
    EXPECT_EQ(row.decompile_size, nullptr);
    EXPECT_EQ(row.is_start_anchored(nullptr), 0);
    EXPECT_EQ(row.dump(nullptr, 0), 0);
    // The row has to fill this slot, but the engine finds match starts during exec; a call here
    // only prints a message and returns 0.
    OutputCapture out;
    EXPECT_EQ(row.find_match_start(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), 0);
    EXPECT_TRUE(out.contains("zelk_pcre_match_start_find: this function shouldn't be called for "
                             "pcre\n"));
    // The lower bound keeps the division below away from zero and the upper one keeps its result
    // at 1 or more. A frame of 500 bytes, for example, gives a recursion limit of 512000 / 500 =
    // 1024.
    EXPECT_GE(zelk_pcre_match_frame_size, 1u);
    EXPECT_LE(zelk_pcre_match_frame_size, 512000u);
    EXPECT_EQ(zelk_pcre_recursion_limit, 512000u / zelk_pcre_match_frame_size);
    EXPECT_EQ(pcre_malloc, &pcre_malloc_do);
    EXPECT_EQ(pcre_free, &pcre_free_do);
}

TEST_F(PcreTest, HooksCountInTheMatcherAllocator) {
    // The counter grows by 116 for a request of 100, so a block from this hook costs 16 bytes more
    // than PCRE asked for. The block must also arrive zero-filled, which plain malloc would not
    // promise.
    void *p = pcre_malloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), counter_start_ + 116);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(static_cast<uint8_t *>(p)[i], 0);
    pcre_free(p);
    pcre_free(nullptr);
}

// The body goes into a group while a leading ^ and an unescaped trailing $ stay outside, so the
// anchors bind to the whole body even if it holds alternatives. Whether $ is escaped depends on
// the backslashes before it: one makes it a literal dollar and nothing changes, two are a literal
// backslash followed by a real anchor. BOUND puts its \b pair between anchors and group, and
// LITERAL text passes through untouched.
TEST(PcrePreProcess, AnchorsAndBounds) {
    struct Case {
        const char *in;
        uint32_t flags;
        const char *out;
    } cases[] = {
        {"^abc$", 0, "^(abc)$"},
        {"^a$", ZELK_PM_PATT_LITERAL, "^a$"},
        {"abc\\$", 0, "abc\\$"},
        {"abc\\\\$", 0, "(abc\\\\)$"},
        {"abc", ZELK_PM_PATT_BOUND, "\\b(abc)\\b"},
        {"^abc$", ZELK_PM_PATT_BOUND, "^\\b(abc)\\b$"},
        {"abc", 0, "abc"},
        {"^a", 0, "^(a)"},
        {"$", 0, "()$"},
        {"^", 0, "^()"},
        {"", 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text_of(c.in, c.flags), c.out) << c.in;
}

// 0x1204 is the base set from the first row: no auto capture, ungreedy and dotall. Dotall is on
// unless NOT_DOTALL is given. When several newline flags are set just one is used: LF wins over
// CR, and CR wins over ANY.
TEST(PcreFlags, MapsEachMatcherFlag) {
    struct Case {
        uint32_t flags;
        int options;
    } cases[] = {
        {0, PCRE_NO_AUTO_CAPTURE | PCRE_UNGREEDY | PCRE_DOTALL},
        {ZELK_PM_COMP_NOT_DOTALL, PCRE_NO_AUTO_CAPTURE | PCRE_UNGREEDY},
        {ZELK_PM_PATT_UTF8 | ZELK_PM_PATT_CASELESS | ZELK_PM_COMP_MULTILINE,
         0x1204 | PCRE_UTF8 | PCRE_CASELESS | PCRE_MULTILINE},
        {ZELK_PM_COMP_NEWLINE_LF | ZELK_PM_COMP_NEWLINE_CR, 0x1204 | PCRE_NEWLINE_LF},
        {ZELK_PM_COMP_NEWLINE_CR | ZELK_PM_COMP_NEWLINE_ANY, 0x1204 | PCRE_NEWLINE_CR},
        {ZELK_PM_COMP_NEWLINE_CRLF, 0x1204 | PCRE_NEWLINE_CRLF},
        {ZELK_PM_COMP_NEWLINE_ANY, 0x1204 | PCRE_NEWLINE_ANY},
        {ZELK_PM_COMP_EXTENDED | ZELK_PM_COMP_DOLLAR_ENDONLY,
         0x1204 | PCRE_EXTENDED | PCRE_DOLLAR_ENDONLY},
    };
    for (const Case &c : cases) {
        int o = -1;
        EXPECT_EQ(zelk_pm_flags_to_pcre_flags(c.flags, &o), 0);
        EXPECT_EQ(o, c.options) << std::hex << c.flags;
    }
    // Contradictory dotall flags must fail before the output is written, so the caller's 12345 has
    // to survive.
    int o = 12345;
    EXPECT_EQ(zelk_pm_flags_to_pcre_flags(ZELK_PM_COMP_DOTALL | ZELK_PM_COMP_NOT_DOTALL, &o), -1);
    EXPECT_EQ(o, 12345);
}

TEST_F(PcreTest, CompileOptionsAndInvalidFlags) {
    zelk_pcre_handle *h = compile("abc");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(options_of(h), 0x1204u);
    EXPECT_EQ(h->flags, 0u);

    // The capture and the print level are set up before the failing compile, because the message
    // is printed during that call.
    zelk_pm_error err;
    OutputCapture out;
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
    EXPECT_EQ(compile("abc", 0, ZELK_PM_COMP_DOTALL | ZELK_PM_COMP_NOT_DOTALL, &err), nullptr);
    EXPECT_STREQ(err.message, "invalid flags");
    EXPECT_TRUE(out.contains("both ZELK_PM_COMP_NOT_DOTALL and ZELK_PM_COMP_DOTALL are set"));
}

// "a(b" has no anchors, so pre-processing leaves it as it is and the unclosed group is found by
// PCRE, whose message must arrive word for word.
TEST_F(PcreTest, PcreErrorsReachTheErrorRecord) {
    zelk_pm_error err;
    EXPECT_EQ(compile("a(b", 0, 0, &err), nullptr);
    ASSERT_NE(err.message, nullptr);
    EXPECT_STREQ(err.message, "missing )");
    EXPECT_EQ(err.type, 0);
}

// The index is the byte position of the offending character: in "a+?" the ? is at 2, in "[[a]" the
// inner bracket is at 1. The check reads the pre-processed text, as the last row shows: "abc" with
// BOUND becomes "\b(abc)\b", and the added \b is itself refused at index 0.
TEST_F(PcreTest, RestrictedSyntax) {
    struct Case {
        const char *pattern;
        uint32_t flags;
        const char *message;
        int index;
    } cases[] = {
        {"a(?:b)", 0, "'(?' is not supported", 1},
        {"a(*FAIL)", 0, "'(*' is not supported", 1},
        {"a+?", 0,
         "Question mark '?' after one of the quantifiers '+', '*', '?' or '}' is not supported", 2},
        {"a*+", 0, "Plus '+' after one of the quantifiers '+', '*', '?' or '}' is not supported",
         2},
        {"[a-]", 0, "Hyphen '-' in the beginning or end of a character class is not supported", 2},
        {"[-a]", 0, "Hyphen '-' in the beginning or end of a character class is not supported", 1},
        {"[^-a]", 0, "Hyphen '-' in the beginning or end of a character class is not supported", 2},
        {"[[a]", 0, "Opening bracket '[' inside a character class is not supported", 1},
        {"a]", 0, "Closing bracket ']' that is not closing a character class is not supported", 1},
        {"a^b", 0, "Circumflex '^' in the middle of a pattern is not supported", 1},
        {"[a^]", 0, "Circumflex '^' in the middle of a character class is not supported", 2},
        {"[^^a]", 0, "Circumflex '^' in the middle of a character class is not supported", 2},
        {"a$b", 0, "Dollar '$' in the middle of a pattern is not supported", 1},
        {"\\q", 0, "Invalid letter after backslash", 0},
        {"abc", ZELK_PM_PATT_BOUND, "Invalid letter after backslash", 0},
    };
    for (const Case &c : cases) {
        zelk_pm_error err;
        EXPECT_EQ(compile(c.pattern, c.flags | ZELK_PM_PATT_VERIFY_SYNTAX, 0, &err), nullptr)
            << c.pattern;
        ASSERT_NE(err.message, nullptr) << c.pattern;
        EXPECT_STREQ(err.message, c.message) << c.pattern;
        EXPECT_EQ(err.index, c.index) << c.pattern;
        EXPECT_EQ(err.pattern_id, -1) << c.pattern;
    }
    // What the restricted syntax lets through.
    for (const char *ok : {"^a[^b-c]\\d+x{2}\\.$", "[a\\-]", "(ab|cd)*e", "a\\$"})
        EXPECT_NE(compile(ok, ZELK_PM_PATT_VERIFY_SYNTAX), nullptr) << ok;
}

// Each of these patterns is valid for PCRE but refused while the DFA setting is on, and with one
// shared message whatever the construct. The same table is then compiled with the setting off,
// which proves that the refusal comes from the setting and not from the syntax.
TEST_F(PcreTest, DfaSettingRefusesWhatItCannotRun) {
    struct Case {
        const char *pattern;
        uint32_t flags;
    } refused[] = {
        {"a(?=b)", 0},
        {"(?>a)b", 0},
        {"(?(?=a)b|c)", 0},
        {"(?<q>a)\\k<q>", 0},
        {"a\\Kb", 0},
        {"a(*COMMIT)b", 0},
        {"\xc3\xa9+\xc3\xbc(?=x)", ZELK_PM_PATT_UTF8},
        {"a(?R)?b", 0},
        {"(?<=a)b", 0},
        {"a(*MARK:m)b", 0},
        {"a(*SKIP)b", 0},
        {"a(*ACCEPT)b", 0},
        {"a\\Cb", ZELK_PM_PATT_UTF8},
        {"a\\C*b", ZELK_PM_PATT_UTF8},
        // The scan must step over multi-byte operands, property pairs, classes and verb
        // names to see what follows them.
        {"[^\xc3\xa9]+x(?=y)", ZELK_PM_PATT_UTF8},
        {"\xc3\xa9{2,3}(?=y)", ZELK_PM_PATT_UTF8},
        {"\p{Lu}*x(?=y)", ZELK_PM_PATT_UTF8},
        {"\P{Greek}{2}x(?=y)", ZELK_PM_PATT_UTF8},
        {"[\\x{100}-\\x{200}\\p{N}]x(?=y)", ZELK_PM_PATT_UTF8},
        {"[a-z]+(?=y)", 0},
        {"(*MARK:abcdef)x(?=y)", 0},
    };
    for (const Case &c : refused) {
        zelk_pm_error err;
        EXPECT_EQ(compile(c.pattern, c.flags, 0, &err), nullptr) << c.pattern;
        ASSERT_NE(err.message, nullptr) << c.pattern;
        EXPECT_STREQ(err.message, kRecursive) << c.pattern;
    }
    // The backtracking setting compiles them all, marked for pcre_exec.
    zelk_pm_pcre_use_dfa_exec = 0;
    for (const Case &c : refused) {
        zelk_pcre_handle *h = compile(c.pattern, c.flags);
        ASSERT_NE(h, nullptr) << c.pattern;
        EXPECT_EQ(h->flags, ZELK_PCRE_FLAG_BACKTRACK_ONLY) << c.pattern;
    }
    // Back to the DFA setting, or the next table would prove nothing, since the backtracking
    // setting accepts the refused patterns too.
    zelk_pm_pcre_use_dfa_exec = 1;
    // Near relatives of the refused patterns that must still compile with no flag: \C is refused
    // only in UTF-8 mode, (*FAIL) is fine where (*ACCEPT) is not, and a named group is fine as
    // long as nothing refers back to it.
    const Case runnable[] = {
        {"abc", 0},
        {"a[bc]+d", 0},
        {"\\d{2,5}", 0},
        {"\xc3\xa9+\xc3\xbc", ZELK_PM_PATT_UTF8},
        {"[\\x{100}-\\x{200}]x", ZELK_PM_PATT_UTF8},
        {"a(*FAIL)|b", 0},
        {"a\\Cb", 0},
        {"\\p{Lu}+\\P{Greek}?[\\p{N}x]", ZELK_PM_PATT_UTF8},
        {"(?<n>a)b", 0},
    };
    for (const Case &c : runnable) {
        zelk_pcre_handle *h = compile(c.pattern, c.flags);
        ASSERT_NE(h, nullptr) << c.pattern;
        EXPECT_EQ(h->flags, 0u) << c.pattern;
    }
}

// A report carries the offset of the match's last byte, not the one after it: "ab" in "abab" gives
// 1 and 3. Without ALL_MATCHES the run ends at the first match. An empty match, as x* finds in
// "abc", is not reported. A start offset does not move the start of the subject, so ^b fails on
// "ab" even from 1.
TEST_F(PcreTest, ExecReports) {
    struct Case {
        const char *pattern;
        const char *subject;
        uint32_t flags;
        uint32_t start;
        std::vector<uint32_t> offsets;
    } cases[] = {
        {"ab", "abab", 0, 0, {1}},
        {"ab", "abab", ZELK_PM_EXEC_ALL_MATCHES, 0, {1, 3}},
        {"ab", "abab", 0, 4, {}},
        {"ab", "abab", ZELK_PM_EXEC_ALL_MATCHES, 1, {3}},
        {"x*", "abc", ZELK_PM_EXEC_ALL_MATCHES, 0, {}},
        {"a+", "aaab", 0, 0, {0}}, // the shortest match
        {"^b", "ab", 0, 1, {}},
        {"c$", "abc", 0, 0, {2}},
    };
    for (const Case &c : cases) {
        zelk_pcre_handle *h = compile(c.pattern);
        ASSERT_NE(h, nullptr);
        Recorder rec;
        // No match is not an error: exec returns 0 for the rows with no offsets as well.
        EXPECT_EQ(exec(h, c.subject, rec, c.flags, c.start), 0) << c.pattern;
        EXPECT_EQ(rec.offsets(), c.offsets) << c.pattern << " over " << c.subject;
    }
}

// "bc" in "abc" covers bytes 1 and 2, so the report has offset 2 and start 1. The start appears
// both in info[1] and in the context's match_start.
TEST_F(PcreTest, ExecMatchStart) {
    zelk_pcre_handle *h = compile("bc");
    ASSERT_NE(h, nullptr);
    Recorder rec;
    ASSERT_EQ(exec(h, "abc", rec, ZELK_PM_EXEC_MATCH_START), 0);
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].offset, 2u);
    EXPECT_EQ(rec.reports[0].info[0], 0u);
    EXPECT_EQ(rec.reports[0].info[1], 1u);
    EXPECT_EQ(rec.reports[0].info[2], 0u);
    EXPECT_EQ(rec.reports[0].info[3], 0u);
    EXPECT_EQ(rec.ctx.match_start, 1);

    // Without the flag info[1] is 0, which would also be a valid start; match_start reads -2,
    // which no start can be.
    Recorder plain;
    ASSERT_EQ(exec(h, "abc", plain), 0);
    EXPECT_EQ(plain.reports[0].info[1], 0u);
    EXPECT_EQ(plain.ctx.match_start, -2);
}

// The recorder notes the allocation counter at each report. Both readings are 512000 above the
// level before the call, so one workspace serves all matches of a call, and it is given back by
// the time exec returns.
TEST_F(PcreTest, OneWorkspacePerCall) {
    zelk_pcre_handle *h = compile("ab");
    ASSERT_NE(h, nullptr);
    Recorder rec;
    int before = zelk_pmglob_memory_get_alloc_total();
    ASSERT_EQ(exec(h, "abab", rec, ZELK_PM_EXEC_ALL_MATCHES), 0);
    ASSERT_EQ(rec.counter_at_report.size(), 2u);
    EXPECT_EQ(rec.counter_at_report[0], before + 512000);
    EXPECT_EQ(rec.counter_at_report[1], before + 512000);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
}

TEST_F(PcreTest, CallbackErrorAndStop) {
    zelk_pcre_handle *h = compile("ab");
    ASSERT_NE(h, nullptr);
    {
        // This scope ends the capture before the second run, which prints nothing the test looks
        // for.
        OutputCapture out;
        plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
        Recorder rec;
        rec.answer = 5;
        EXPECT_EQ(exec(h, "abab", rec, ZELK_PM_EXEC_ALL_MATCHES), -1);
        EXPECT_EQ(rec.reports.size(), 1u);
        EXPECT_TRUE(out.contains("zelk_pcre_exec: user match callback returned ZELK_ERROR\n"));
    }
    Recorder rec;
    // A stop request also ends the run after one report, but counts as success: 0, where the
    // callback's error gave -1.
    rec.stop = true;
    EXPECT_EQ(exec(h, "abab", rec, ZELK_PM_EXEC_ALL_MATCHES), 0);
    EXPECT_EQ(rec.offsets(), std::vector<uint32_t>{1});
}

// Only named groups capture here, because plain ones are switched off by the no-auto-capture
// option; that is why the rows use (?<n>...). Lookahead text is not part of the match, so a(?=b)
// on "ab" ends at 0, while the backreference on "xaa" covers bytes 1 and 2 and ends at 2.
TEST_F(PcreTest, BacktrackingSetting) {
    zelk_pm_pcre_use_dfa_exec = 0;
    struct Case {
        const char *pattern;
        const char *subject;
        std::vector<uint32_t> offsets;
    } cases[] = {
        {"a(?=b)", "ab", {0}},
        {"(?<n>a)b", "ab", {1}}, // pcre_exec answers 0: the vector is too small
        {"a+", "aaab", {2}},     // the backtracking matcher is greedy... but ungreedy by option
        {"(?<n>a)\\k<n>", "xaa", {2}},
    };
    cases[2].offsets = {0}; // PCRE_UNGREEDY makes a+ stop at its first a
    for (const Case &c : cases) {
        zelk_pcre_handle *h = compile(c.pattern);
        ASSERT_NE(h, nullptr) << c.pattern;
        Recorder rec;
        EXPECT_EQ(exec(h, c.subject, rec), 0) << c.pattern;
        EXPECT_EQ(rec.offsets(), c.offsets) << c.pattern;
    }
}

// The 20000-byte subject holds no c, so the matcher keeps entering the group and goes deeper each
// time until it meets the recursion limit. PCRE answers -21, its recursion limit error, which exec
// prints and then treats as no match instead of failing.
TEST_F(PcreTest, RecursionLimitIsNoMatch) {
    zelk_pm_pcre_use_dfa_exec = 0;
    zelk_pcre_handle *h = compile("(a|b)*c");
    ASSERT_NE(h, nullptr);
    std::string subject;
    for (int i = 0; i < 10000; ++i)
        subject += "ab";
    OutputCapture out;
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
    Recorder rec;
    EXPECT_EQ(exec(h, subject, rec), 0);
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_TRUE(out.contains("pcre_exec returned error of type -21\n")) << out.text();
}

// PCRE checks the whole subject first, so the bad byte at 0 hides the good match behind it. The
// second run shows that the handle still works, and that offsets count bytes: in "x\xc3\xa9" the
// character fills 1 and 2, and 2 is reported.
TEST_F(PcreTest, BadUtf8SubjectIsNoMatch) {
    zelk_pcre_handle *h = compile("\xc3\xa9", ZELK_PM_PATT_UTF8);
    ASSERT_NE(h, nullptr);
    Recorder rec;
    EXPECT_EQ(exec(h, "\xff\xc3\xa9", rec), 0);
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_EQ(exec(h, "x\xc3\xa9", rec), 0);
    EXPECT_EQ(rec.offsets(), std::vector<uint32_t>{2});
}

// The limits live in a per-attempt copy of the extra block, so nothing of the handle is
// written during a run.
TEST_F(PcreTest, OneHandleRunsOnSeveralThreads) {
    // The order matters: the lookahead pattern compiles only once the DFA setting is off. The
    // third phase also runs the handle compiled under the DFA setting with the backtracking one,
    // which must work because the setting is read at run time too.
    zelk_pcre_handle *dfa = compile("a[bc]+d");
    zelk_pm_pcre_use_dfa_exec = 0;
    zelk_pcre_handle *bt = compile("a(?=b)");
    ASSERT_NE(dfa, nullptr);
    ASSERT_NE(bt, nullptr);
    struct Phase {
        int setting;
        zelk_pcre_handle *h;
        const char *subject;
        std::vector<uint32_t> expect;
    } phases[] = {{1, dfa, "xabdacbcd", {3, 8}}, {0, bt, "abab", {0, 2}}, {0, dfa, "xabd", {3}}};
    // The setting is a global, so it changes only while no worker is running; the joins at the end
    // of each phase guarantee that.
    for (const Phase &p : phases) {
        zelk_pm_pcre_use_dfa_exec = p.setting;
        // Each thread counts in its own slot, so no lock is needed, and the sum is read after both
        // have joined.
        int wrong[2] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    Recorder rec;
                    if (exec(p.h, p.subject, rec, ZELK_PM_EXEC_ALL_MATCHES) != 0 ||
                        rec.offsets() != p.expect)
                        ++wrong[t];
                }
            });
        for (auto &th : threads)
            th.join();
        EXPECT_EQ(wrong[0] + wrong[1], 0) << p.subject;
    }
    // Had a run set its limits in the handle's own extra block, these bits would still be there.
    EXPECT_EQ(bt->extra->flags & (PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION), 0u);
}

// Goes through the generic entry point instead of the engine's own function: the type id selects
// the table row, and the handle travels as an opaque pointer. The common stats must be the
// handle's own field, not a copy, hence the comparison of addresses.
TEST_F(PcreTest, CoreDispatchReachesTheEngine) {
    zelk_pcre_handle *h = compile("ab");
    ASSERT_NE(h, nullptr);
    zelk_tier2_s t2{ZELK_TIER2_PCRE, h};
    Recorder rec;
    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>("xxab")};
    uint32_t lens[1] = {4};
    EXPECT_EQ(zelk_tier2_exec(&t2, bufs, lens, 1, nullptr, 0, nullptr, 0, &rec.ctx), 0);
    EXPECT_EQ(rec.offsets(), std::vector<uint32_t>{3});
    EXPECT_EQ(zelk_tier2_get_common_stats(&t2), &h->stats);
}

TEST_F(PcreTest, CounterReturnsAfterCompileAndFailures) {
    int start = zelk_pmglob_memory_get_alloc_total();
    zelk_pcre_handle *h = compile("a[^x]{2,5}b|cd");
    ASSERT_NE(h, nullptr);
    EXPECT_GT(zelk_pmglob_memory_get_alloc_total(), start);
    // A handle that the test destroys itself is passed to forget() first; keep the two calls in
    // this order.
    forget(h);
    zelk_pcre_destroy(h, nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
    // The three failures leave compile at different points: PCRE rejects the first, the second is
    // valid for PCRE but refused for the DFA matcher, and the third breaks the restricted syntax.
    // Each must give back whatever it had allocated by then.
    EXPECT_EQ(compile("a(b"), nullptr);
    EXPECT_EQ(compile("a(?=b)"), nullptr);
    EXPECT_EQ(compile("a$b", ZELK_PM_PATT_VERIFY_SYNTAX), nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
}

TEST_F(PcreTest, FailInjectionCompileAndExec) {
    for (const char *pattern : {"a[bc]+d", "^abc$", "a?"}) {
        // A run may end with no handle, which is fine; one that does get a handle destroys it, so
        // nothing is carried over into the next run.
        int runs = with_alloc_failures([&] {
            zelk_pcre_handle *h = compile(pattern);
            if (h) {
                forget(h);
                zelk_pcre_destroy(h, nullptr);
            }
        });
        EXPECT_GE(runs, 4) << pattern; // text, handle, PCRE's block, its study block
    }
    zelk_pcre_handle *h = compile("ab");
    ASSERT_NE(h, nullptr);
    // A failed allocation may make exec return -1, but a return of 0 promises the full result, so
    // both offsets must be there.
    EXPECT_GE(with_alloc_failures([&] {
                  Recorder rec;
                  int rc = exec(h, "abab", rec, ZELK_PM_EXEC_ALL_MATCHES);
                  EXPECT_TRUE(rc == 0 || rc == -1);
                  if (rc == 0)
                      EXPECT_EQ(rec.offsets(), (std::vector<uint32_t>{1, 3}));
              }),
              2);
    // The backreference makes pcre_exec allocate memory of its own when the caller's vector is too
    // small for the group. Here exec must return 0 in every run, even when that allocation fails,
    // so only the return code is checked.
    zelk_pm_pcre_use_dfa_exec = 0;
    zelk_pcre_handle *b = compile("(?<n>a)\\k<n>");
    ASSERT_NE(b, nullptr);
    with_alloc_failures([&] {
        Recorder rec;
        EXPECT_EQ(exec(b, "xaa", rec), 0);
    });
}
