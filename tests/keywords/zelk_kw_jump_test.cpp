// The keywords jump and byte_jump: where a number from the data moves the part's offset,
// scaled, aligned and shifted; the jumps that cannot be made; the writing back as jump.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_kw_jump.h"
#include "kw_fixture.h"
#include "support/alloc_failures.h"

namespace {

class KwJump : public PmStarted {};

// The part offset a jump leaves: the rule ends with a keyword that matches wherever it
// stands, so the match offset is one before it (a landing at 1 would read as 0, as one at 0
// does; no case lands at 1). -1: no match.
int64_t landing(const char *rule, const std::string &payload) {
    UserRule r(rule + std::string(" length:0,min,relative;"));
    EXPECT_NE(r.mgr, nullptr) << rule << ": " << r.message();
    if (!r.mgr)
        return -2;
    const KwRun run = run_rule(r.mgr, {payload});
    EXPECT_EQ(run.rc, 0) << rule;
    return !run.matched ? -1 : run.offset == 0 ? 0 : int64_t(run.offset) + 1;
}

TEST_F(KwJump, MovesThePartOffset) {
    const std::string ten = "0123456789";
    struct Case {
        const char *rule;
        std::string payload;
        int64_t offset; // -1: no match
    } cases[] = {
        // the jump counts from the number's first byte
        {"data:\"9\"; jump:2,0,relative;", ten + std::string("\x00\x05", 2) + "abcdef", 15},
        {"data:\"9\"; jump:2,0,relative,post_offset 2;",
         ten + std::string("\x00\x05", 2) + "abcdef", 17},
        {"jump:1,0,align;",
         "\x05"
         "abcdefghijk",
         8},
        {"jump:1,0,align,multiplier 2;",
         "\x05"
         "abcdefghijkl",
         12},
        {"data:\"9\"; jump:2,0,from_beginning,relative;",
         ten + std::string("\x00\x05", 2) + "abcdef", 5},
        {"jump:4,0,little;", std::string("\x05\x00\x00\x00", 4) + "x", 5},
        {"byte_jump:2,1;", std::string("x\x00\x03", 3) + "abc", 4},
        {"jump:3,0,string,dec;", "003abcd", 3},
        // back by 2 from the number's first byte
        {"data:\"x\"; jump:4,0,signed,relative;", "x\xff\xff\xff\xfe", -1},
        {"data:\"xy\"; jump:4,0,signed,relative;", "xy\xff\xff\xff\xfe", 0},
        // overflow, and jumps that land nowhere: no match, no failure
        {"jump:4,0,multiplier 2;", "\x7f\xff\xff\xff", -1},
        {"jump:4,0,signed,relative;", std::string("\x80\x00\x00\x00", 4), -1},
        {"jump:4,0,signed,relative,multiplier -1;", std::string("\x80\x00\x00\x00", 4), -1},
        {"jump:4,0,signed,from_beginning;", "\xff\xff\xff\xfe", -1},
        {"jump:4,0,signed,align;", "\x7f\xff\xff\xfe", -1},
        {"jump:4,0,post_offset 2;", "\x7f\xff\xff\xfe", -1},
        {"jump:1,0;",
         "\x09"
         "abc",
         -1},                      // beyond the buffer
        {"jump:2,0;", "\x05", -1}, // nothing to read
        {"jump:1,0,multiplier 0;",
         "\x09"
         "abc",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(landing(c.rule, c.payload), c.offset);
    }
    // A text number is read up to its first byte that is no digit.
    EXPECT_EQ(landing("jump:2,0,string,dec;", "3abc"), 3);
}

TEST_F(KwJump, SyntaxAndItsErrors) {
    struct Case {
        const char *rule;
        const char *error;
    } cases[] = {
        {"jump:x,0;", "Failed to retrieve the length in jump keyword"},
        {"jump:1;", "Failed to retrieve the offset in jump keyword"},
        {"jump:1,0,multiplier x;", "Failed to retrieve the multiplier in jump keyword"},
        {"jump:1,0,post_offset;", "Failed to retrieve the post offset in jump keyword"},
        {"jump:5,0;", "Illegal extract length for binary format"},
        {"jump:2,0,hex;",
         "The number types attributes (hex, oct and dec) can only be used with string attribute "
         "in keyword"},
        {"jump:1,0,align,align;", "Keyword's attribute cannot be set twice for the same keyword"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        UserRule r(c.rule);
        EXPECT_EQ(r.mgr, nullptr);
        EXPECT_EQ(r.message(), c.error);
    }
    UserRule plain("byte_jump:2,0;");
    ASSERT_NE(plain.mgr, nullptr);
    const auto *kw = reinterpret_cast<const zelk_kw_jump *>(plain.kw(0));
    EXPECT_EQ(kw->multiplier.flags, 0u); // not given: reads as 1
    EXPECT_EQ(kw->multiplier.value, 1);
    EXPECT_EQ(kw->abs.properties & 0x0f, 0x0bu);
}

TEST_F(KwJump, WrittenBackAsJumpAndReadAlike) {
    struct Case {
        const char *rule;
        const char *text;
        std::string payload;
    } cases[] = {
        {"jump:2,0;", "jump: 2, 0,multiplier 1,big,unsigned;", std::string("\x00\x01", 2) + "ab"},
        {"jump:2,0,multiplier 0;", "jump: 2, 0,multiplier 0,big,unsigned;",
         std::string("\x00\x01", 2) + "ab"},
        {"byte_jump:1,1,relative,little,align,from_beginning,post_offset -1;",
         "jump: 1, 1,relative,multiplier 1,little,unsigned,align,from_beginning,post_offset -1;",
         "x\x02"
         "abcdef"},
        {"jump:3,0,string,oct,multiplier 2;", "jump: 3, 0,multiplier 2,signed,string,oct;",
         "002abcdef"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        UserRule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        expect_written_back(r, 0, c.text);
        EXPECT_EQ(landing(c.text, c.payload), landing(c.rule, c.payload));
    }
    UserRule named("extract:offset 0,len 1,var m; jump:1,0,multiplier m;");
    ASSERT_NE(named.mgr, nullptr) << named.message();
    EXPECT_EQ(kw_written(named.kw(1)), "<refused>");
}

TEST_F(KwJump, AllocationFailuresLeaveNothingBehind) {
    const int runs = with_alloc_failures([] {
        UserRule r("jump:1,0,align,post_offset 1; length:0,min,relative;");
        if (!r.mgr)
            return;
        const KwRun run = run_rule(r.mgr, {"\x02"
                                           "abcdefgh"});
        if (run.rc == 0) {
            EXPECT_EQ(run.offset, 4u);
        }
        kw_written(r.kw(0));
    });
    EXPECT_GT(runs, 1);
}

} // namespace
