// A string's literal read back from its second-tier text, and the walk over history and
// buffer that finds its occurrences.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pm/zelk_pm_literal.h"
#include "zelk_pmglob.h"

namespace {

// Lends the string's own bytes without copying, so the pointer holds only while the string lives
// unchanged. Callers pass the size separately, as the pointer carries no length.
const uint8_t *u8(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// A result of 1 means the text stands for one fixed string. Alternation, a bare dot, a cut-off or
// unknown escape, and anchors with nothing between them give 0. An escaped character is plain
// data, so a\x24 ends in a dollar sign and sets no end anchor, while ^ab$ sets both.
TEST(PmLiteral, ReadsTheTextTheCompileWrites) {
    struct Case {
        std::string text;
        bool caseless;
        int result;
        std::string bytes;
        bool start_anchored, end_anchored;
    } cases[] = {
        {"abC9\xe9", false, 1, "abC9\xe9", false, false},
        {"abC", true, 1, "abc", false, false},
        {"a\\x2eb\\x00\\x7C", false, 1, std::string("a.b\0|", 5), false, false},
        {"^ab$", false, 1, "ab", true, true},
        {"a\\x24", false, 1, "a$", false, false},
        {"ab|cd", false, 0, "", false, false},
        {"a.b", false, 0, "", false, false},
        {"a\\x2", false, 0, "", false, false},
        {"a\\y20", false, 0, "", false, false},
        {"^$", false, 0, "", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zelk_pm_literal lit;
        ASSERT_EQ(zelk_pm_literal_read(u8(c.text), uint32_t(c.text.size()), c.caseless, lit),
                  c.result);
        // Rows with result 0 hold only fillers for the bytes and anchors, so there is nothing to
        // compare.
        if (c.result != 1)
            continue;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(lit.bytes.get()), lit.len), c.bytes);
        EXPECT_EQ(lit.start_anchored, c.start_anchored);
        EXPECT_EQ(lit.end_anchored, c.end_anchored);
    }
}

// Ends are zero-based offsets of an occurrence's last byte, counted from the start of the history.
// History xab, a and buffer babab form xabababab, where abab ends at 4, 6 and 8. The from offset
// limits where an occurrence starts: with 2, the one covering 1 to 4 drops out although it ends
// later.
TEST(PmLiteral, WalksOverHistoryAndBuffer) {
    struct Case {
        std::string literal;
        bool caseless;
        std::vector<std::string> history;
        std::string buf;
        uint64_t from;
        std::vector<uint64_t> ends;
    } cases[] = {
        {"aa", false, {}, "aaaa", 0, {1, 2, 3}},
        {"aa", false, {"a", "a"}, "aAaa", 0, {1, 2, 5}},
        {"aa", true, {"a", "a"}, "aAaa", 0, {1, 2, 3, 4, 5}},
        {"abab", false, {"xab", "a"}, "babab", 0, {4, 6, 8}},
        {"abab", false, {"xab", "a"}, "babab", 2, {6, 8}},
        {"abab", false, {"xab", "a"}, "babab", 4, {8}},
        {"^ab", false, {"a"}, "bab", 0, {1}},
        {"^ab", false, {"a"}, "bab", 1, {}},
        {"ab$", false, {"ab"}, "xab", 0, {4}},
        {"ab$", false, {"ab"}, "xa", 0, {}},
        {"abc", false, {}, "ab", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.literal + " over " + c.buf + " from " + std::to_string(c.from));
        zelk_pm_literal lit;
        ASSERT_EQ(zelk_pm_literal_read(u8(c.literal), uint32_t(c.literal.size()), c.caseless, lit),
                  1);
        // Rows without history pass a null vbuf, so offset 0 is then the first byte of the buffer.
        zelk_vbuf *vbuf = c.history.empty() ? nullptr : zelk_vbuf_create(1024, 0);
        for (const std::string &h : c.history)
            ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, h.data(), uint32_t(h.size()), nullptr, 0), 0);
        std::vector<uint64_t> ends;
        auto each = [&](uint64_t end) {
            ends.push_back(end);
            return true;
        };
        EXPECT_EQ(
            zelk_pm_literal_each(lit, {vbuf, u8(c.buf), uint32_t(c.buf.size())}, c.from, each), 0);
        EXPECT_EQ(ends, c.ends);
        // A callback that answers false stops the walk.
        std::vector<uint64_t> first;
        auto once = [&](uint64_t end) {
            first.push_back(end);
            return false;
        };
        zelk_pm_literal_each(lit, {vbuf, u8(c.buf), uint32_t(c.buf.size())}, c.from, once);
        EXPECT_EQ(first.size(), c.ends.empty() ? 0u : 1u);
        zelk_vbuf_destroy(vbuf);
    }
}

} // namespace
