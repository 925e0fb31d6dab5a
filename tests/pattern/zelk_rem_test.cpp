// The REM engine: anchor wrapping, the row's slots over compiled expressions (confirming
// hits, anchors, match start, copies and images, dumps), error positions in the caller's
// text, compiles on several threads, and failure paths that leave nothing behind.
#include "zelk_rem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "pattern/rem_differential_cases.h"
#include "pattern/zelk_nfa_internal.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_engines.h"
#include "support/alloc_failures.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "support/rem_compile.h"
#include "zelk_htab.h"
#include "zelk_nfa.h"
#include "zelk_us_adaptor.h"
#include "support/library_exports.h"

namespace {

// The names mix two flag families of one integer type: BOUND, CASELESS and NO_CARET go in
// rem_compile's patt argument, the rest, DOTALL included, in comp. The compiler won't notice a
// swap.
constexpr uint32_t ML = ZELK_PM_COMP_MULTILINE, CR = ZELK_PM_COMP_NEWLINE_CR,
                   CRLF = ZELK_PM_COMP_NEWLINE_CRLF, ANY = ZELK_PM_COMP_NEWLINE_ANY,
                   BOUND = ZELK_PM_PATT_BOUND, CASELESS = ZELK_PM_PATT_CASELESS,
                   DOTALL = ZELK_PM_COMP_DOTALL, NO_CARET = ZELK_PM_PATT_BOUNDED_NO_CARET;
// Without ALL a run stops at its first match; with it, scanning goes on behind a match, so
// "ab[cd]" over "abcabd" gives 2 and 5. QUEUE_ALL also reports each further byte at which the
// automaton is still final.
constexpr uint32_t QUEUE_ALL = ZELK_PM_EXEC_QUEUE_MATCHES | ZELK_PM_EXEC_ALL_MATCHES,
                   ALL = ZELK_PM_EXEC_ALL_MATCHES;

// Shares one initialized engine among its tests, since a second init is refused while the first is
// in force. Most calls go through the engine's row in the tier-2 table, as a matcher would reach
// them, and after each test the table of NFA states must be empty again.
class Rem : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { lib_ = new RemLibrary; }
    static void TearDownTestSuite() {
        delete lib_;
        lib_ = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so no test runs on an engine that did
    // not come up.
    void SetUp() override { ASSERT_TRUE(lib_->ok()); }
    // The test body's locals are gone by now, so an entry still in the table was left by a compile
    // that did not clean up after itself.
    void TearDown() override { EXPECT_EQ(zelk_htab_nents(zelk_nfa_states_table_id()), 0); }
    static const zelk_tier2_ops &row() { return zelk_tier2_table[ZELK_TIER2_REM]; }
    static RemLibrary *lib_;
};
RemLibrary *Rem::lib_ = nullptr;

// Owns one automaton and destroys it at the end of the scope, also when an ASSERT leaves the test
// early. It may hold null, as it does for refused expressions, and then passes null on to
// zelk_rem_destroy. Copying is deleted because two owners would destroy the same automaton twice.
struct DfaPtr {
    zelk_dfa *d;
    explicit DfaPtr(zelk_dfa *dfa) : d(dfa) {}
    ~DfaPtr() { zelk_rem_destroy(d, nullptr); }
    DfaPtr(const DfaPtr &) = delete;
    DfaPtr &operator=(const DfaPtr &) = delete;
};

// What the wrapping step returns for one expression. offset is the number of bytes put in front of
// the caller's text: 3 for ".*(abc).*", 1 for "(abc)". The two flags start at -1, so one that the
// call leaves unset differs from both 0 and 1.
struct Anchored {
    std::string buf;
    int dollar = -1, start_anchored = -1;
    uint32_t offset = 0;
    bool null = false;
    bool operator==(const Anchored &o) const {
        return buf == o.buf && dollar == o.dollar && start_anchored == o.start_anchored &&
               offset == o.offset && null == o.null;
    }
};
// Lets gtest print both sides of a failed comparison in readable form instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Anchored &a) {
    return os << (a.null ? "NULL" : a.buf) << " " << a.dollar << " " << a.start_anchored << " "
              << a.offset;
}

// Runs only the wrapping step, without compiling, and copies the outcome into a value that owns
// its text.
Anchored anchored(const std::string &text, uint32_t patt_flags, uint32_t comp_flags) {
    zelk_pmglob_string *s =
        zelk_pmglob_string_create(text.data(), (uint32_t)text.size(), -1, patt_flags);
    Anchored a;
    uint32_t len = 0;
    char *buf =
        zelk_rem_get_anchored_buf(s, &len, comp_flags, &a.dollar, &a.start_anchored, &a.offset);
    // The string goes before the buffer is read, so the wrapped text has to be memory of its own
    // and not point into the string.
    zelk_pmglob_string_destroy(s);
    // A null result gets fixed values, whatever the call wrote to its outputs, so the table's null
    // row compares on nullness alone.
    if (!buf)
        return Anchored{"", -1, -1, 0, true};
    a.buf.assign(buf, len);
    // The free takes a size, so the length reported by the call must also be the size it
    // allocated.
    PM_KFREE(buf, len, "test");
    return a;
}

// Without an anchor ".*" stands on both sides, and '^' or '$' drops it on its own side. Multiline
// '^' instead becomes an optional prefix ending in a newline; start_anchored is then 0, because a
// match may begin at a later line. For "^abc$" with CRLF the prefix "(.*\r\n|)(" is 8 bytes long,
// hence offset 8. An escaped '$' stays part of the text.
TEST_F(Rem, AnchorsBecomeAWrapping) {
    struct Case {
        const char *text;
        uint32_t patt, comp;
        Anchored want;
    } cases[] = {
        {"abc", 0, 0, {".*(abc).*", 0, 0, 3}},
        {"^abc", 0, 0, {"(abc).*", 0, 1, 1}},
        {"abc$", 0, 0, {".*(abc)", 1, 0, 3}},
        {"^abc$", 0, 0, {"(abc)", 1, 1, 1}},
        {"^abc$", 0, ML, {"(.*\n|)(abc)", 1, 0, 7}},
        {"^abc$", 0, ML | CR, {"(.*\r|)(abc)", 1, 0, 7}},
        {"^abc$", 0, ML | CRLF, {"(.*\r\n|)(abc)", 1, 0, 8}},
        {"^abc$", 0, ML | ANY, {"(.*\r|.*\n|)(abc)", 1, 0, 11}},
        {"^abc$", 0, ML | CR | CRLF | ANY, {"(.*\r|.*\n|)(abc)", 1, 0, 11}},
        {"abc\\$", 0, 0, {".*(abc\\$).*", 0, 0, 3}},
        {"abc\\\\$", 0, 0, {".*(abc\\\\$).*", 0, 0, 3}},
        {"abc", BOUND, 0, {".*(abc)", 0, 0, 3}},
        {"abc", BOUND, ML, {".*(abc)(\n.*|)", 0, 0, 3}},
        {"^", 0, 0, {"().*", 0, 1, 1}},
        {"$", 0, 0, {".*()", 1, 0, 3}},
        {"", 0, 0, {"", -1, -1, 0, true}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(anchored(c.text, c.patt, c.comp), c.want) << c.text << " " << c.comp;
}

// An offset is the zero-based index of a match's last byte: in "xxabcxx" the c is at 4. QUEUE_ALL
// adds 5 and 6, since the trailing ".*" keeps the automaton final. With BOUND and NO_CARET, "abc
// abcabc abc" gives 2 and 13: the abc ending at 6 is followed by a letter, and the one ending at 9
// has no \W before it.
TEST_F(Rem, RowConfirmsHitsAtMatchEnds) {
    struct Case {
        const char *expr;
        uint32_t patt, comp;
        const char *data;
        uint32_t exec;
        std::vector<uint32_t> offsets;
    } cases[] = {
        {"abc", 0, 0, "xxabcxx", QUEUE_ALL, {4, 5, 6}},
        {"abc", 0, 0, "xxabcxx", 0, {4}},
        {"^abc", 0, 0, "abcx", 0, {2}},
        {"^abc", 0, 0, "xabc", 0, {}},
        {"abc$", 0, 0, "xabc", 0, {3}},
        {"abc$", 0, 0, "abcx", 0, {}},
        {"a[0-9]+b", 0, 0, "xa12b", 0, {4}},
        {"a[0-9]+b", 0, 0, "xa1cb", 0, {}},
        {"ABC", CASELESS, 0, "xaBc", 0, {3}},
        {"a.c", 0, 0, "a\nc", 0, {}},
        {"a.c", 0, DOTALL, "a\nc", 0, {2}},
        {"abc", BOUND, 0, "abc d", 0, {2}},
        {"abc", BOUND, 0, "abcd", 0, {}},
        {"^abc$", 0, ML, "x\nabc\ny", 0, {4}},
        // the wrapping crosses newlines whatever DOTALL says of the caller's '.'
        {"abc", 0, 0, "x\nabc", 0, {4}},
        {"^abc", 0, ML, "a\nb\nabc", 0, {6}},
        {"^abc$", 0, ML, "abc\nx\ny", 0, {2}},
        {"x(ab){2,}y", 0, 0, "xaby xababy", 0, {10}},
        {"(a|bc){1,3}d", 0, 0, "bcbcad", 0, {5}},
        // A scan after a match begins only where the expression may begin.
        {"^ab[cd]", 0, 0, "abcabd", ALL, {2}},
        {"ab[cd]", 0, 0, "abcabd", ALL, {2, 5}},
        {"^ab", 0, ML, "abab\nab", ALL, {1, 6}},
        {"^ab", 0, ML | CRLF, "ab\nab\r\nab", ALL, {1, 8}},
        {"^(abc)|.*\\W(abc)", BOUND | NO_CARET, 0, "abc abcabc abc", ALL, {2, 13}},
        // A multiline '$' ends each match at its own line's end.
        {"abc$", 0, ML, "abc\nxyz", 0, {2}},
        {"abc$", 0, ML, "xabc\nyabc\nabc", ALL, {3, 8, 12}},
        {"abc$", 0, ML, "abcd\nabc", ALL, {7}},
        {"abc$", 0, ML | CRLF, "abc\r\nabc\nabc", ALL, {2, 11}},
        {"abc$", 0, ML | ANY, "abc\rabc\nabc", ALL, {2, 6, 10}},
        {"abc$", 0, 0, "abc\nabc", ALL, {6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr + std::string(" over ") + c.data);
        DfaPtr d(rem_compile(c.expr, c.patt, c.comp));
        ASSERT_NE(d.d, nullptr);
        // The whole offset list is compared, so a surplus or repeated report fails a case just as
        // a missing one does.
        RemRun r = rem_run(d.d, c.data, c.exec);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.offsets, c.offsets);
        for (int32_t id : r.ids)
            EXPECT_EQ(id, -1); // ZELK_PM_REM_DEFAULT_ID
    }
}

// The row finds a match's start from its end, which the match data carries: "ab+" ending at 9 in
// "xxabbbbbbb" starts at 2. A multiline '^' does not count as start-anchored, because its match
// can start at a later line.
TEST_F(Rem, StartAnchorsAndMatchStart) {
    DfaPtr caret(rem_compile("^abc")), multi(rem_compile("^abc", 0, ML)), plus(rem_compile("ab+"));
    ASSERT_TRUE(caret.d && multi.d && plus.d);
    EXPECT_EQ(row().is_start_anchored(caret.d), 1);
    EXPECT_EQ(row().is_start_anchored(multi.d), 0);
    EXPECT_EQ(row().is_start_anchored(plus.d), 0);
    const std::string data = "xxabbbbbbb";
    zelk_pmglob_match_data m;
    zelk_pmglob_match_data_set(&m, -1, 9, 0, 0, nullptr);
    EXPECT_EQ(row().find_match_start(plus.d, (const uint8_t *)data.data(), (uint32_t)data.size(),
                                     nullptr, 0, &m, 200, 0),
              2);
    // start-anchored: the start is 0 without running the automaton again (no data needed)
    zelk_pmglob_match_data_set(&m, -1, 2, 0, 0, nullptr);
    EXPECT_EQ(row().find_match_start(caret.d, nullptr, 0, nullptr, 0, &m, 200, 0), 0);
    const std::string abc = "abcx";
    zelk_pmglob_match_data_set(&m, -1, 2, 0, 0, nullptr);
    // Passing the data as well must give the same 0 as the call without it.
    EXPECT_EQ(row().find_match_start(caret.d, (const uint8_t *)abc.data(), (uint32_t)abc.size(),
                                     nullptr, 0, &m, 200, 0),
              0);
    // Under multiline '^' a start is at a line's start, whatever the expression could match
    // from elsewhere.
    DfaPtr optional_x(rem_compile("^x?abc", 0, ML));
    ASSERT_NE(optional_x.d, nullptr);
    // "^x?abc" could match "xabc" from 0 or from 1, but only 0 is at a line's start. In
    // "xabc\nabc" the match ending at 7 starts at 5, just behind the newline at 4.
    struct Case {
        zelk_dfa *dfa;
        std::string data;
        uint32_t end;
        int start;
    } cases[] = {{optional_x.d, "xabc", 3, 0},
                 {optional_x.d, "yy\nxabc", 6, 3},
                 {optional_x.d, "yy\nabc", 5, 3},
                 {multi.d, "xabc\nabc", 7, 5}};
    for (const Case &c : cases) {
        zelk_pmglob_match_data_set(&m, -1, c.end, 0, 0, nullptr);
        EXPECT_EQ(row().find_match_start(c.dfa, (const uint8_t *)c.data.data(),
                                         (uint32_t)c.data.size(), nullptr, 0, &m, 200, 0),
                  c.start)
            << c.data;
    }
}

// The bytes around a piece's edge decide a scan's begin and a multiline '$' alike: history
// chunks, then buffer 0.
TEST_F(Rem, LineAnchorsSeeAcrossPieces) {
    // Offsets count over history and flat buffer joined together. "abx", "\nab" and flat "ab" form
    // "abx\nabab": matches end at 1 and 5, while the ab ending at 7 follows a b and not a newline.
    // With CRLF, "abc\r" followed by "\nx" still ends a line, although the pair is split between
    // two pieces.
    struct Case {
        const char *expr;
        uint32_t comp;
        std::vector<std::string> history;
        std::string flat;
        std::vector<uint32_t> offsets;
    } cases[] = {
        {"abc$", ML, {"xxabc", "\nyy"}, "zz", {4}}, {"abc$", ML, {"xxabc"}, "d\n", {}},
        {"abc$", ML | CRLF, {"abc\r"}, "\nx", {2}}, {"abc$", ML | CRLF, {"abc", "\r"}, "x\n", {}},
        {"^ab", ML, {"abx", "\nab"}, "ab", {1, 5}}, {"^ab", ML, {"abx"}, "ab\nab", {1, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr + std::string(" comp ") + std::to_string(c.comp));
        DfaPtr d(rem_compile(c.expr, 0, c.comp));
        ASSERT_NE(d.d, nullptr);
        zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
        for (const std::string &h : c.history)
            ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, h.data(), (uint32_t)h.size(), nullptr, 0), 0);
        const uint8_t *bufs[1] = {(const uint8_t *)c.flat.data()};
        uint32_t lens[1] = {(uint32_t)c.flat.size()};
        // exec gets the queue by address and this one starts as null, so the loop below allows for
        // a run without hits that leaves it null.
        zelk_queue *q = nullptr;
        EXPECT_EQ(row().exec(d.d, bufs, lens, 1, vbuf, 0, &q, ALL, nullptr), 0);
        std::vector<uint32_t> got;
        while (q && zelk_queue_size(q) > 0) {
            auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q));
            // A match in the flat buffer counts from that buffer's start, so the history's size is
            // added to it. For "abx" followed by "ab\nab", the second match is at 4 in the flat
            // buffer and becomes 7.
            got.push_back(m->offset + (zelk_pmglob_is_match_offset_in_present_buffer(m)
                                           ? zelk_vbuf_size(vbuf)
                                           : 0));
            zelk_pmglob_match_data_free(m);
        }
        zelk_queue_cleanup(q);
        zelk_vbuf_destroy(vbuf);
        EXPECT_EQ(got, c.offsets);
    }
}

// Stacked quantifiers grow the automaton by copies of it: refused as too complex, before
// the copy that cannot fit is made.
TEST_F(Rem, StackedQuantifiersAreRefusedAsTooComplex) {
    // The first expression, with 11 pluses, sits right at the limit, since 10 still compile at the
    // end of the test. The others put the stack behind '.', a group or '?', or split it in two, so
    // that the refusal does not hang on one shape of expression.
    const std::string pluses(200, '+');
    const std::string exprs[] = {"a" + pluses.substr(0, 11),
                                 "a" + pluses,
                                 "a." + pluses.substr(0, 20) + "b",
                                 "abc." + pluses.substr(0, 19) + "x",
                                 "x" + pluses.substr(0, 100) + "." + pluses.substr(0, 100) + "y",
                                 "(ab)" + pluses.substr(0, 12),
                                 "a?" + pluses.substr(0, 30) + "b"};
    for (const std::string &e : exprs) {
        SCOPED_TRACE(e);
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        OutputCapture out;
        DfaPtr d(rem_compile(e, 0, 0, &err));
        EXPECT_EQ(d.d, nullptr);
        // Type 2 marks an expression refused for its size; the syntax errors tested further down
        // have type 0.
        EXPECT_EQ(err.type, 2);
        EXPECT_STREQ(err.message, "This pattern is too complex. Consider rewriting the pattern.");
    }
    // One plus fewer than the shortest refused one still fits.
    DfaPtr fits(rem_compile("a" + pluses.substr(0, 10)));
    EXPECT_NE(fits.d, nullptr);
}

// Takes the original automaton's offsets as the yardstick, then runs a duplicate, an image read
// from flat memory and an image read from a chain of buffers over the same data. All of them must
// report the same offsets.
TEST_F(Rem, CopiesAndImagesConfirmAlike) {
    const char *exprs[] = {"abc", "^a[0-9]+b$", "x(ab){2,}y", "(GET|POST) /[a-z]+"};
    const std::string data = "xxabc GET /index x1ababy a123b POST /x";
    for (const char *e : exprs) {
        SCOPED_TRACE(e);
        DfaPtr d(rem_compile(e));
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(row().is_valid(d.d), 1);
        const RemRun want = rem_run(d.d, data, QUEUE_ALL);
        DfaPtr dup(static_cast<zelk_dfa *>(row().duplicate(nullptr, d.d, nullptr)));
        ASSERT_NE(dup.d, nullptr);
        EXPECT_EQ(rem_run(dup.d, data, QUEUE_ALL).offsets, want.offsets);

        const int size = row().get_serialize_size(d.d);
        ASSERT_GT(size, 0);
        std::vector<uint8_t> img((size_t)size);
        // serialize moves this pointer forward and counts room down, so later steps start again
        // from img.data(). Room must end at exactly 0: the size announced beforehand is the size
        // written, with nothing to spare.
        uint8_t *w = img.data();
        uint32_t room = (uint32_t)size;
        ASSERT_EQ(row().serialize(d.d, &w, &room), 0);
        EXPECT_EQ(room, 0u);
        EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "DZRS");

        uint8_t *cursor = img.data();
        uint32_t left = (uint32_t)size;
        zelk_deserialize_reader flat{&cursor, &left, nullptr, nullptr, nullptr};
        DfaPtr back(static_cast<zelk_dfa *>(row().deserialize(nullptr, &flat)));
        ASSERT_NE(back.d, nullptr);
        EXPECT_EQ(rem_run(back.d, data, QUEUE_ALL).offsets, want.offsets);

        zelk_vbuf *vbuf = zelk_vbuf_create(1 << 20, 0);
        // Pieces of 37 bytes make the image's content run across buffer edges, which the flat
        // reader never meets. The min shortens the last piece to what is left.
        for (size_t at = 0; at < img.size(); at += 37)
            zelk_vbuf_add_buffer_ex(vbuf, img.data() + at,
                                    (uint32_t)std::min<size_t>(37, img.size() - at), nullptr, 0);
        zelk_vbuf_iter it{};
        uint32_t vleft = (uint32_t)size;
        zelk_deserialize_reader scatter{nullptr, &vleft, vbuf, &it, nullptr};
        DfaPtr sback(static_cast<zelk_dfa *>(row().deserialize(nullptr, &scatter)));
        // The buffers go before the automaton runs, so a deserialized automaton must not keep
        // pointers into the image it was read from.
        zelk_vbuf_destroy(vbuf);
        ASSERT_NE(sback.d, nullptr);
        EXPECT_EQ(rem_run(sback.d, data, QUEUE_ALL).offsets, want.offsets);

        // A cut image is refused and leaks nothing.
        const int before = zelk_pmglob_memory_get_alloc_total();
        cursor = img.data();
        left = (uint32_t)size / 2;
        zelk_deserialize_reader cut{&cursor, &left, nullptr, nullptr, nullptr};
        {
            OutputCapture out;
            EXPECT_EQ(row().deserialize(nullptr, &cut), nullptr);
            EXPECT_TRUE(out.contains("zelk_dfa_deserialize: Invalid DFA image")) << out.text();
        }
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
    }
    EXPECT_EQ(row().get_serialize_size(nullptr), -4);
}

TEST_F(Rem, RowRecordAndDumps) {
    EXPECT_STREQ(row().name, "REM");
    EXPECT_EQ(row().caps, ZELK_TIER2_CAP_REUSE);
    EXPECT_EQ(row().decompile, nullptr);
    EXPECT_EQ(row().decompile_size, nullptr);
    DfaPtr d(rem_compile("ab"));
    ASSERT_NE(d.d, nullptr);
    EXPECT_NE(row().get_common_stats(d.d), nullptr);
    {
        OutputCapture out;
        EXPECT_EQ(row().dump(d.d, 0), 0);
        EXPECT_EQ(row().dump(d.d, 1), 0);
        row().stats_print(d.d);
    }
    // The two refusals are checked by their logged text, so errors must be printable while the
    // dumps run. The call with -1 comes right after them, so that this setting does not last into
    // other tests.
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
    OutputCapture out;
    EXPECT_EQ(row().dump(d.d, 2), -1);
    EXPECT_EQ(row().dump(d.d, 5), -1);
    plat_td_set_all_printable(-1);
    EXPECT_TRUE(out.contains("zelk_rem_dump: WIKI format unsupported\n")) << out.text();
    EXPECT_TRUE(out.contains("zelk_rem_dump: Invalid dump format 5\n")) << out.text();
}

// The fixture has already initialized the engine. The refused call must not tear down the tables
// in use, which the compile and run after it show.
TEST_F(Rem, ASecondInitFailsAndLeavesTheEngineWorking) {
    {
        OutputCapture out;
        EXPECT_EQ(zelk_rem_init(), -1);
        EXPECT_TRUE(out.contains("called when already initialized")) << out.text();
    }
    DfaPtr d(rem_compile("abc"));
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(rem_run(d.d, "abc").offsets, std::vector<uint32_t>{2});
}

// Positions refer to the caller's text, without the bytes added by the wrapping: "ab(c" fails at
// 4, its own end. "x)|(" would even become balanced once wrapped, as "(x)|()", so the check has to
// treat the caller's text by itself; index 2 is just behind the stray ')'. An index of -1 in the
// table means the exact place is not compared.
TEST_F(Rem, ErrorsCarryTheMessageAndThePlaceInTheCallersText) {
    struct Case {
        const char *expr;
        const char *message;
        int type, index;
    } cases[] = {
        {"ab(c", "Missing a closing ')'", 0, 4},
        {"^ab(c", "Missing a closing ')'", 0, 5},
        {"x)|(", "Correlating '(' for ')' is missing", 0, 2},
        {"a)(b", "Correlating '(' for ')' is missing", 0, 2},
        {"a{5,3}", "illegal parameters in {min,max}: min > max", 0, -1},
        {"[]", "Empty sequence inside brackets", 0, -1},
        {"a{8000}", "This pattern is too complex. Consider rewriting the pattern.", 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        EXPECT_EQ(rem_compile(c.expr, 0, 0, &err), nullptr);
        EXPECT_STREQ(err.message, c.message);
        EXPECT_EQ(err.type, c.type);
        if (c.index >= 0) {
            EXPECT_EQ(err.index, c.index);
        }
        // Holds for the rows without an exact place too: an index still counted in the wrapped
        // text could point beyond the caller's.
        EXPECT_LE(err.index, (int)strlen(c.expr));
        EXPECT_EQ(zelk_htab_nents(zelk_nfa_states_table_id()), 0);
    }
}

// Compiles each expression once on a single thread, then has eight threads compile them all again
// and compare images byte for byte. An image that depended on the order of compiles, or on state
// shared between threads, would differ.
TEST_F(Rem, ThreadsCompileTheSameImages) {
    std::vector<std::vector<uint8_t>> want;
    for (const rem_differential::Case &c : rem_differential::cases) {
        DfaPtr d(rem_compile(c.expr));
        ASSERT_NE(d.d, nullptr) << c.expr;
        want.push_back(dfa_image(d.d));
    }
    const size_t n = want.size();
    // Each thread writes only its own element, so no lock is needed; the main thread reads them
    // after the joins. want is only read while the threads run.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            std::vector<size_t> order(n);
            for (size_t i = 0; i < n; i++)
                order[i] = i;
            // Seeding with the thread's number gives the threads different orders, so different
            // expressions compile at the same time, yet repeats the same orders in each run.
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            for (int round = 0; round < 3; round++) {
                for (size_t i : order) {
                    zelk_dfa *d = rem_compile(rem_differential::cases[i].expr);
                    // A failed compile counts as a mismatch, and the null is tested first so that
                    // dfa_image never gets it.
                    if (!d || dfa_image(d) != want[i])
                        mismatches[t]++;
                    zelk_rem_destroy(d, nullptr);
                }
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(mismatches[t], 0) << t;
}

// Takes compile, duplicate, serialize and deserialize through failing allocations. The lambda runs
// under injected failures, so each step must accept that the one before gave nothing, and whatever
// was made is destroyed on every path.
TEST_F(Rem, FailedAllocationsLeaveNothingBehind) {
    FailmemOff off;
    const int table = zelk_nfa_states_table_id();
    struct Case {
        const char *expr;
        uint32_t patt, comp;
    } cases[] = {
        {"ab[0-9]c", 0, 0},
        {"^abc", 0, 0},
        {"^a(b|c)$", 0, ML | CRLF},
        {"x(ab){1,}y(c){0,2}", CASELESS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        // Made outside the lambda, so that its own allocation is not among those made to fail and
        // the compile always gets a valid string.
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(c.expr, (uint32_t)strlen(c.expr), -1, c.patt);
        with_alloc_failures([&] {
            zelk_pm_error err;
            zelk_pm_error_init(&err);
            zelk_dfa *d = rem_compile_string(s, c.patt, c.comp, &err);
            EXPECT_EQ(zelk_htab_nents(table), 0);
            if (!d) {
                // Result and error must agree: a null automaton comes with a message, and a
                // compile that succeeds leaves the message null.
                EXPECT_NE(err.message, nullptr);
                return;
            }
            EXPECT_EQ(err.message, nullptr);
            // The duplicate may be null here, and so may the deserialized automaton below; both go
            // to zelk_rem_destroy untested.
            zelk_dfa *dup = static_cast<zelk_dfa *>(zelk_rem_duplicate(nullptr, d, nullptr));
            zelk_rem_destroy(dup, nullptr);
            int size = zelk_rem_get_serialized_size(d);
            if (size > 0) {
                std::vector<uint8_t> img((size_t)size);
                uint8_t *w = img.data();
                uint32_t room = (uint32_t)size;
                if (zelk_rem_serialize(d, &w, &room) == 0) {
                    uint8_t *cursor = img.data();
                    uint32_t left = (uint32_t)size;
                    zelk_deserialize_reader r{&cursor, &left, nullptr, nullptr, nullptr};
                    zelk_rem_destroy(zelk_rem_deserialize(nullptr, &r), nullptr);
                }
            }
            zelk_rem_destroy(d, nullptr);
        });
        zelk_pmglob_string_destroy(s);
    }
    // nfa duplication alone
    with_alloc_failures([&] {
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_nfa_env *env = zelk_nfa_env_create(0, &err);
        if (!env)
            return;
        // A null from build_chars goes straight into build_kleene, so the builders must pass a
        // failure along. Only the duplication is guarded by a test of its argument.
        zelk_nfa *a = zelk_nfa_build_kleene(zelk_nfa_build_chars(env, (const uint8_t *)"ab", 2));
        zelk_nfa *c = a ? zelk_nfa_dup(a) : nullptr;
        // Checked while both automata still exist: the table serves only during the duplication
        // and must be empty once that returns, whether it succeeded or not.
        EXPECT_EQ(zelk_htab_nents(table), 0);
        zelk_nfa_destroy(a);
        zelk_nfa_destroy(c);
        // The environment goes last, after the automata built in it, and has to report success.
        EXPECT_EQ(zelk_nfa_env_destroy(env), 0);
    });
}

} // namespace

namespace {

// The shared library exports the NFA and REM engine families, none of their helpers.
TEST(RemExports, InterfacesOnly) {
    const std::set<std::string> names = library_export_names(ZELK_SO_PATH);
    // An empty set would let the check for absent names below pass without having tested anything.
    ASSERT_FALSE(names.empty());
    // Only the listed names are checked, so a newly exported function goes unnoticed until it is
    // added to one of the two lists.
    for (const char *name : {"zelk_nfa_init",
                             "zelk_nfa_fini",
                             "zelk_nfa_env_create",
                             "zelk_nfa_env_destroy",
                             "zelk_nfa_env_create_nfa",
                             "zelk_nfa_destroy",
                             "zelk_nfa_env_finalize",
                             "zelk_nfa_env_get_dfa",
                             "zelk_nfa_create_state",
                             "zelk_nfa_add_epsilon",
                             "zelk_nfa_build_empty_nfa",
                             "zelk_nfa_build_chars",
                             "zelk_nfa_build_range",
                             "zelk_nfa_build_concat",
                             "zelk_nfa_build_alternate",
                             "zelk_nfa_build_kleene",
                             "zelk_nfa_build_quantify",
                             "zelk_nfa_dup",
                             "zelk_nfa2dfa",
                             "zelk_states_list_get_correlating_state",
                             "zelk_states_hash_table_local_nfa_fini",
                             "zelk_rem_pattern2nfa_init",
                             "zelk_rem_pattern2nfa_fini",
                             "zelk_rem_get_anchored_buf",
                             "zelk_rem_pattern2nfa",
                             "zelk_rem_init",
                             "zelk_rem_fini",
                             "zelk_rem_compile",
                             "zelk_rem_is_start_anchored",
                             "zelk_rem_match_start_find",
                             "zelk_rem_duplicate",
                             "zelk_rem_get_serialized_size",
                             "zelk_rem_serialize",
                             "zelk_rem_deserialize",
                             "zelk_rem_is_valid",
                             "zelk_rem_destroy",
                             "zelk_rem_dump"})
        EXPECT_EQ(names.count(name), 1u) << name;
    // zelk_nfa_states_table_id is called by the tests above but must not be exported, so the test
    // program has to link the engine's code by another way than the shared library.
    for (const char *name :
         {"zelk_nfa_states_table_id", "zelk_states_list_get_ids", "zelk_nfa_take_conversion_id",
          "zelk_nfa_epsilon_closure", "vqMD5Init", "vqMD5Final"})
        EXPECT_EQ(names.count(name), 0u) << name;
}

} // namespace
