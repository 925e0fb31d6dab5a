// The keywords test and byte_test: numbers read from the data (binary and text) or given by
// compare_with, the operators of both syntaxes, their errors, and the writing back as test.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_kw_test.h"
#include "kw_fixture.h"
#include "pm/zelk_pm_exec.h"
#include "support/alloc_failures.h"

namespace {

// Rules with test and byte_test are compiled, run over small payloads, and checked for match
// counts, error texts and the text they are written back as. Both keywords compile into the same
// zelk_kw_test structure, but the operator signs differ: ^ in byte_test becomes the operation that
// test writes as |. The number compared comes from the payload, from an on-demand part supplied by
// a callback, or from compare_with. Writing back gives the test syntax, and that text is compiled
// again to compare its behaviour with the first rule's.
class KwTest : public PmStarted {};

TEST_F(KwTest, ComparesNumbersFromTheData) {
    struct Case {
        const char *rule;
        // The byte 0x80 is read as 128, which is above 127, or as -128 with signed, which is below
        // 0. For & a match needs a common bit: 3 & 6 is 2 and matches, 3 & 4 is 0 and does not.
        std::string payload;
        int matched;
    } cases[] = {
        {"test:2,=,0x0102,0;", "\x01\x02", 1},
        {"test:2,=,0x0102,0,little;", "\x01\x02", 0},
        {"test:2,=,0x0201,0,little;", "\x01\x02", 1},
        {"test:1,>,127,0;", "\x80", 1},
        {"test:1,>,127,0,signed;", "\x80", 0},
        {"test:1,<,0,0,signed;", "\x80", 1},
        {"test:3,=,123,0,string,dec;", "123", 1},
        {"test:3,=,123,0,string;", "123", 0},
        {"test:3,=,0x123,0,string;", "123", 1},
        {"test:3,=,017,0,string,oct;", "017", 1},
        {"test:3,=,0,0,string,dec;", "abc", 1}, // no digits read as 0
        {"byte_test:1,^,0,0;", std::string("\x00", 1), 0},
        {"byte_test:1,^,0,0;", "\x01", 1},
        {"test:1,^,1,0;", "\x01", 0},
        {"test:1,|,0,0;", "\x01", 1},
        {"test:1,&,6,0;", "\x03", 1},
        {"test:1,&,4,0;", "\x03", 0},
        {"test:4,=,1.2.3.4,0;", "\x01\x02\x03\x04", 1},
        {"test:1,,5,0;", "\x05", 1}, // an empty operator is "="
        {"test:1,!=,5,0;", "\x05", 0},
        {"test:1,!,5,0;", "\x06", 1},
        // a number of 4 bytes in a window of 3: no match, negated or not
        {"test:4,=,5,0;", "abc", 0},
        {"test:4,!=,5,0;", "abc", 0},
        // offset and relative
        {"test:1,=,0x62,1;", "ab", 1},
        {"data:\"a\"; test:1,=,0x62,0,relative;", "xab", 1},
        {"data:\"a\"; test:1,=,0x62,0;", "xab", 0},
        // compare_with: no data read at all
        {"test:0,=,5,0,compare_with 5;", "", 1},
        {"test:0,>,5,0,compare_with 9;", "x", 1},
        {"extract:offset 0,len 1,var n; test:0,=,7,0,compare_with n;", "\x07", 1},
        {"extract:offset 0,len 1,var n; test:1,=,n,1;", "\x07\x07", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        UserRule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        const KwRun run = run_rule(r.mgr, {c.payload});
        // A number that doesn't fit in the payload is a mismatch and not an error, so the return
        // value is 0 for every case.
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.matched, c.matched);
    }
}

TEST_F(KwTest, SyntaxAndItsErrors) {
    struct Case {
        const char *rule;
        // The whole message is compared, so rewording an error in the parser breaks these cases.
        const char *error; // NULL: compiles into op
        uint32_t op = 0;
    } cases[] = {
        {"test:1,<=,5,0;", "Illegal operator length in test keyword"},
        {"test:1,?,5,0;", "Illegal operator in test keyword"},
        {"byte_test:1,|,5,0;", "Illegal operator in test keyword"},
        {"byte_test:4,=,1.2.3.4,0;", "Failed to retrieve the value in test keyword"},
        {"test:x,=,5,0;",
         "Failed to retrieve the length of the extracted test value in test keyword"},
        {"test:1;", "Failed to retrieve the operator in test keyword"},
        {"test:1,=,5;", "Failed to retrieve the offset in test keyword"},
        {"test:5,=,5,0;", "Illegal extract length for binary format"},
        {"test:12,=,5,0,string;", "Illegal extract length for string number"},
        {"test:1,=,5,0,dce;", "Keyword rule given by the user is illegal"},
        // compare_with takes the place of the number: no length, no offset
        {"test:2,=,0,0,compare_with 1;", "Keyword rule given by the user is illegal"},
        {"test:0,=,0,1,compare_with 1;", "Keyword rule given by the user is illegal"},
        {"test:11,=,5,0,string;", nullptr, ZELK_KW_TEST_EQ},
        {"test:1,=,5,0;", nullptr, ZELK_KW_TEST_EQ},
        {"test:1,^,5,0;", nullptr, ZELK_KW_TEST_XOR},
        {"byte_test:1,^,5,0;", nullptr, ZELK_KW_TEST_OR},
        {"test:1,|,5,0;", nullptr, ZELK_KW_TEST_OR},
        {"byte_test:1,&,5,0;", nullptr, ZELK_KW_TEST_AND},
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
        // The operation shows how each syntax was read: ^ gives XOR under test and OR under
        // byte_test.
        EXPECT_EQ(reinterpret_cast<const zelk_kw_test *>(r.kw(0))->op, c.op);
    }
    // A byte_test value may name a variable (of any name).
    UserRule named("extract:offset 0,len 1,var a1; byte_test:1,=,a1,0;");
    EXPECT_NE(named.mgr, nullptr) << named.message();
}

TEST_F(KwTest, NumbersOfOnDemandParts) {
    PartDict dict{{"odp", 4}};
    UserRule r("test:4,=,0x01020304,0,part:odp;", dict.get());
    ASSERT_NE(r.mgr, nullptr) << r.message();
    struct Host {
        static int part(uint32_t, void *, zelk_pm_odp_entry *cache, zelk_pm_odp_entry **out) {
            static const uint8_t number[4] = {1, 2, 3, 4};
            // The entry gets an allocated copy and not the static array, because the cache is
            // cleaned after the run and its data released there.
            void *copy = zt_kmalloc_ex_(4, "test", 0, __FILE__, __LINE__);
            std::memcpy(copy, number, 4);
            // Clearing the entry first leaves the fields not set below at zero.
            cache[0] = {};
            cache[0].data = copy;
            cache[0].size = 4;
            // The entry is marked both valid and present, along with its data and size, so that
            // the four bytes count as the part.
            cache[0].valid = 1;
            cache[0].present = 1;
            *out = &cache[0];
            return 0;
        }
    };
    zelk_pm_exec_opq ctx = empty_context();
    ctx.get_on_demand_part_cb = Host::part;
    KwRun run = run_rule(r.mgr, {"x"}, &ctx);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.matched, 1);
    zelk_pm_clean_odp_cache(ctx.odp_cache);
    // This context has no callback for parts. The number can't be fetched, and that must fail the
    // run with -1 instead of counting as a mismatch.
    zelk_pm_exec_opq none = empty_context();
    EXPECT_EQ(run_rule(r.mgr, {"x"}, &none).rc, -1);
    zelk_pm_clean_odp_cache(none.odp_cache);
}

TEST_F(KwTest, WrittenBackAsTestAndReadAlike) {
    struct Case {
        const char *rule;
        const char *text;
        std::string payload; // matched alike by both
    } cases[] = {
        {"test:3,=,017,0,string,oct;", "test: 3,=,017,0,signed,string,oct;", "017"},
        {"test:4,=,-2,0,string,hex;", "test: 4,=,-2,0,signed,string,hex;", "-2"},
        {"test:0,=,5,0,compare_with 9;", "test: 0,=,5,0,big,unsigned,compare_with 9;", ""},
        {"byte_test:1,^,0,0;", "test: 1,|,0,0,big,unsigned;", "\x01"},
        {"test:2,!>,0x0102,1,relative,little;", "test: 2,!>,258,1,relative,little,unsigned;",
         "\x01\x02\x01"},
        {"test:4,=,1.2.3.4,0;", "test: 4,=,16909060,0,big,unsigned;", "\x01\x02\x03\x04"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        UserRule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        // The helper checks the text and returns the rule compiled from it, which must then match
        // the payload as often as the first one.
        const auto again = expect_written_back(r, 0, c.text);
        ASSERT_NE(again->mgr, nullptr);
        EXPECT_EQ(run_rule(again->mgr, {c.payload}).matched, run_rule(r.mgr, {c.payload}).matched);
    }
    char op = 0;
    UserRule r("test:1,&,1,0;");
    ASSERT_NE(r.mgr, nullptr);
    EXPECT_EQ(zelk_kw_test_get_op(r.kw(0), &op), 0);
    EXPECT_EQ(op, '&');
    // A variable has no text.
    UserRule named("extract:offset 0,len 1,var a; test:1,=,a,0;");
    ASSERT_NE(named.mgr, nullptr);
    // The constant of this test is the variable a, so the writer has to refuse and not print a
    // number in its place.
    EXPECT_EQ(kw_written(named.kw(1)), "<refused>");
}

TEST_F(KwTest, AllocationFailuresLeaveNothingBehind) {
    with_alloc_failures([] {
        for (const char *text : {"test:2,=,0x0102,0,relative;", "byte_test:3,>,5,0,string,dec;"}) {
            UserRule r(text);
            if (!r.mgr)
                continue;
            const KwRun run = run_rule(r.mgr, {"\x01\x02"});
            if (run.rc == 0) {
                // Only the first rule matches: the payload is the two bytes 0x0102, and the
                // byte_test needs three. The first letter of the text tells the two apart.
                EXPECT_EQ(run.matched, text[0] == 't');
            }
            // The text isn't checked here. The call only takes the writer through the failing
            // allocations as well.
            kw_written(r.kw(0));
        }
    });
}

} // namespace
