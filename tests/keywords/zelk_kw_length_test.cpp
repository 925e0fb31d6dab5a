// The keywords length and isdataat: the comparisons over parts and the bytes left behind a
// match, the syntax of both, and the writing back as length.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_kw_length.h"
#include "kw_fixture.h"
#include "support/alloc_failures.h"

namespace {

// Compiles length and isdataat rules and checks three things: the outcome over a payload, the
// fields stored in the keyword, and the text written back. Both keywords fill the same structure,
// so a plain isdataat becomes a minimum and a negated one a maximum. The compared window is the
// whole part, or with relative the bytes behind the previous match. A value extracted from the
// data is known only during a run, so the getter and the writer refuse it.
class KwLength : public PmStarted {};

TEST_F(KwLength, ComparesTheWindowWithItsValue) {
    struct Case {
        const char *rule;
        // Converted to a string by its terminating zero, so a payload here cannot contain a zero
        // byte. Where a hex escape comes first, the literal is split, because the letters a to d
        // behind it would be read as more hex digits.
        const char *payload;
        // The limits are inclusive. For isdataat:!4,relative this means at most 4, not fewer than
        // 4: "ab1234" leaves 4 bytes and matches, "ab12345" leaves 5 and does not.
        int matched;
    } cases[] = {
        {"length:10,exact;", "123456789", 0},
        {"length:10,exact;", "1234567890", 1},
        {"length:10,exact;", "12345678901", 0},
        {"length:10,min;", "123456789", 0},
        {"length:10,min;", "1234567890", 1},
        {"length:10,min;", "12345678901", 1},
        {"length:10,max;", "123456789", 1},
        {"length:10,max;", "1234567890", 1},
        {"length:10,max;", "12345678901", 0},
        // the bytes left behind a match
        {"data:\"ab\"; isdataat:4,relative;", "ab1234", 1},
        {"data:\"ab\"; isdataat:4,relative;", "ab123", 0},
        {"data:\"ab\"; isdataat:!4,relative;", "ab1234", 1},
        {"data:\"ab\"; isdataat:!4,relative;", "ab12345", 0},
        {"data:\"ab\"; isdataat: ! 4,relative,rawbytes;", "ab123", 1},
        // absolute: the whole part, wherever the previous match ended
        {"data:\"ab\"; isdataat:6;", "ab1234", 1},
        {"data:\"ab\"; length:3,exact,relative;", "xxab123", 1},
        // a value extracted from the data: 06 asks for 6 bytes in a part of 5
        {"extract:offset 0,len 1,var n; length:n,min,relative;",
         "\x06"
         "abcd",
         0},
        {"extract:offset 0,len 1,var n; length:n,max;",
         "\x06"
         "abcd",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule + std::string(" over ") + c.payload);
        UserRule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        const KwRun run = run_rule(r.mgr, {c.payload});
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.matched, c.matched);
    }
}

TEST_F(KwLength, SyntaxAndItsErrors) {
    struct Case {
        const char *rule;
        const char *error; // NULL: compiles
        // The rows with an error leave these three at their defaults; the loop moves on before
        // reading them.
        uint32_t comparison = 0;
        int32_t value = 0;
        // Among these rows bit 0x01 is set where relative is absent and bit 0x04 where the
        // comparison is a minimum: 0x36 and 0x37 are both minimums and differ only in relative.
        uint32_t properties = 0;
    } cases[] = {
        {"length:10;", "None of attributes (exact, min, max) was set in length keyword"},
        {"length:10,exact,max;",
         "More than one attribute (exact, min, max) was set in length keyword"},
        {"length:x,exact;", "Failed to retrieve the length value in the length keyword"},
        {"isdataat:n,relative;", "Failed to retrieve the length value in the length keyword"},
        {"isdataat:4,exact;", "Keyword's attribute is not supported"},
        {"length:10,min,min;", "Keyword's attribute cannot be set twice for the same keyword"},
        {"length:10,exact;", nullptr, ZELK_KW_LENGTH_EXACT, 10, 0x33},
        {"length:0x10,min,relative;", nullptr, ZELK_KW_LENGTH_MIN, 16, 0x36},
        {"isdataat:4;", nullptr, ZELK_KW_LENGTH_MIN, 4, 0x37},
        {"isdataat:!4,relative;", nullptr, ZELK_KW_LENGTH_MAX, 4, 0x12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        UserRule r(c.rule);
        if (c.error) {
            EXPECT_EQ(r.mgr, nullptr);
            EXPECT_EQ(r.message(), c.error);
            continue;
        }
        ASSERT_NE(r.mgr, nullptr) << r.message();
        const auto *kw = reinterpret_cast<const zelk_kw_length *>(r.kw(0));
        EXPECT_EQ(kw->comparison, c.comparison);
        EXPECT_EQ(kw->length.value, c.value);
        EXPECT_EQ(kw->abs.properties, c.properties);
        // Starts at a value no row expects, so a getter that returned 0 without storing anything
        // would be noticed.
        int got = -1;
        EXPECT_EQ(zelk_kw_length_get_length(r.kw(0), &got), 0);
        EXPECT_EQ(got, c.value);
    }
}

TEST_F(KwLength, WrittenBackAsLength) {
    struct Case {
        const char *rule;
        // The attributes come out in a fixed order, whatever the order in the rule: relative
        // stands before the comparison, so "10,min,relative" is written as "10,relative,min".
        const char *text;
    } cases[] = {
        {"length:10,exact;", "length: 10,exact;"},
        {"length:10,min,relative;", "length: 10,relative,min;"},
        {"isdataat:4;", "length: 4,min;"},
        {"isdataat:!4,relative;", "length: 4,relative,max;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        UserRule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        // The text compiles into the same comparison.
        const auto again = expect_written_back(r, 0, c.text);
        ASSERT_NE(again->mgr, nullptr);
        const auto *a = reinterpret_cast<const zelk_kw_length *>(r.kw(0));
        const auto *b = reinterpret_cast<const zelk_kw_length *>(again->kw(0));
        EXPECT_EQ(a->comparison, b->comparison);
        EXPECT_EQ(a->length.value, b->length.value);
        // Equal properties show that nothing of the isdataat spelling is lost: isdataat:4 compiles
        // to 0x37, and "length: 4,min;" has to give the same.
        EXPECT_EQ(a->abs.properties, b->abs.properties);
    }
    // An extracted value has no text.
    UserRule extracted("extract:offset 0,len 1,var n; length:n,min;");
    ASSERT_NE(extracted.mgr, nullptr) << extracted.message();
    int got = 0;
    // The return value is the only sign that there is no fixed length; got is not to be used after
    // -1.
    EXPECT_EQ(zelk_kw_length_get_length(extracted.kw(1), &got), -1);
    EXPECT_EQ(kw_written(extracted.kw(1)), "<refused>");
}

TEST_F(KwLength, AllocationFailuresLeaveNothingBehind) {
    with_alloc_failures([] {
        for (const char *text : {"length:10,exact,relative;", "isdataat:!4,rawbytes;"}) {
            UserRule r(text);
            // A rule that could not be compiled for lack of memory is an accepted outcome; the
            // next text is still tried.
            if (!r.mgr)
                continue;
            const KwRun run = run_rule(r.mgr, {"1234"});
            if (run.rc == 0) {
                // The payload has 4 bytes: exactly 10 fails, at most 4 holds, so only the text
                // that begins with i, the isdataat one, matches.
                EXPECT_EQ(run.matched, text[0] == 'i');
            }
        }
    });
}

} // namespace
