// The keywords pcre and re: the expression's syntax, matches in the keyword's window through
// the PCRE and REM engines, resumed and repeated runs, and the writing back with slashes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_kw_pcre.h"
#include "kw_fixture.h"
#include "support/alloc_failures.h"

namespace {

// Compiles pcre and re rules and follows them through three stages: the parsed expression with its
// attributes and engine, the run over a payload, and the text written back from the compiled
// keyword. PcreRule gives the syntax test access to the stored expression, while the other tests
// need only UserRule and run_rule. Both keywords go through the same tables, as they share a
// syntax but run on different engines, PCRE and REM. The last test repeats compile, run and
// writing back while allocations fail.
class KwPcre : public PmStarted {};

struct PcreRule : UserRule {
    explicit PcreRule(const std::string &text) : UserRule(text) {}
    const zelk_kw_pcre *pcre(uint32_t i) const {
        // Valid only when keyword i is a pcre or re, since the cast is unchecked.
        return reinterpret_cast<const zelk_kw_pcre *>(kw(i));
    }
    std::string regex(uint32_t i) const {
        // Built from the stored size, so the result does not depend on a terminator.
        return std::string(pcre(i)->regex->pattern, pcre(i)->regex->size);
    }
};

TEST_F(KwPcre, ExpressionSyntax) {
    struct Case {
        const char *rule;
        const char *error; // NULL: compiles into regex
        const char *regex = "";
        uint32_t attributes = 0;
        // Only the row with the R modifier sets 0; R shows up here and not among the attributes.
        uint32_t absolute = 1;
        uint32_t engine = ZELK_TIER2_PCRE;
    } cases[] = {
        {"pcre:\"m#a/b#i\";", nullptr, "a/b", ZELK_KW_ATTR_NOCASE},
        {"pcre: ! \"/a,b/\";", nullptr, "a,b", ZELK_KW_ATTR_NEGATED},
        {"pcre:\"/a b/smxER\";", nullptr, "a b",
         ZELK_KW_ATTR_DOTALL | ZELK_KW_ATTR_MULTILINE | ZELK_KW_ATTR_EXTENDED |
             ZELK_KW_ATTR_DOLLAR_ENDONLY,
         0},
        {"pcre:\"/^ab/\";", nullptr, "^ab", ZELK_KW_ATTR_CARET},
        {"re:\"/a[0-9]+b/i\";", nullptr, "a[0-9]+b", ZELK_KW_ATTR_NOCASE, 1, ZELK_TIER2_REM},
        {"pcre:\"maxa\";", "Space/letter/digit cannot be used as ending delimiter in pcre keyword"},
        {"pcre:\"m\";", "No delimiter in pcre keyword"},
        {"pcre:\"//\";", "Empty regexp or missing delimiter in pcre keyword"},
        {"pcre:\"/a\";", "Empty regexp or missing delimiter in pcre keyword"},
        {"pcre:\"a/\";", "Regexp needs to be enclosed in delimiter / in pcre keyword"},
        {"pcre:/a/;", "Regexp needs to be enclosed in quotation marks (\") in pcre keyword"},
        {"pcre:\"/a/q\";", "Keyword rule given by the user is illegal"},
        {"pcre:\"/a(/\";", "missing )"},
        {"re:\"/a/\",keep_offset;", "Keyword's attribute is not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Read before the rule is built; the inner block destroys it ahead of the second reading.
        const int bytes = zelk_pmglob_memory_get_alloc_total();
        {
            PcreRule r(c.rule);
            if (c.error) {
                EXPECT_EQ(r.mgr, nullptr);
                // Searched for as a part of the message, so a row such as "missing )" need not
                // repeat the text around it.
                EXPECT_NE(r.message().find(c.error), std::string::npos) << r.message();
                continue;
            }
            ASSERT_NE(r.mgr, nullptr) << r.message();
            EXPECT_EQ(r.regex(0), c.regex);
            // A freshly compiled expression has the id -1.
            EXPECT_EQ(r.pcre(0)->regex->id, -1);
            EXPECT_EQ(r.kw(0)->attributes, c.attributes);
            EXPECT_EQ(zelk_kw_abs_is_absolute(r.kw(0)), c.absolute != 0);
            EXPECT_EQ(r.pcre(0)->tier2.type, c.engine);
        }
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes);
    }
}

TEST_F(KwPcre, MatchesInItsWindow) {
    struct Case {
        const char *rule;
        std::string payload;
        int matched;
        // Index of the last byte matched, not one past it: a/b found in "xA/B" starts at 1 and
        // gives 3.
        uint32_t offset = 0;  // the rule's match offset
        // The default of -2 is what the re rows and the negated pcre expect, where no start is
        // recorded.
        int match_start = -2; // the execution's, afterwards
    } cases[] = {
        {"pcre:\"m#a/b#i\";", "xA/B", 1, 3, 1},
        {"pcre:\"/a.c/\";", "a\nc", 1, 2, 0}, // a dot matches a line feed
        {"pcre:\"/b/\";", "abc", 1, 1, 1},
        {"re:\"/b/\";", "abc", 1, 1, -2},
        {"re:\"/b+/\";", "abbbc", 1, 1, -2}, // the first end the automaton reaches
        {"pcre:\"/b/\";", "acd", 0},
        {"pcre:!\"/b/\";", "acd", 1},
        {"pcre:\"/^b/\";", "ab", 0},
        {"pcre:\"/x*/\";", "abc", 0}, // only empty matches
        // resumed past the first "ab" when the test behind it fails there
        {"pcre:\"/ab/\"; test:1,=,0x7a,0,relative;", "abxabz", 1, 4, 3},
        {"re:\"/ab/\"; test:1,=,0x7a,0,relative;", "abxabz", 1, 4, -2},
        // a monotonous expression is not run again from a later start: the second one
        // failed from 1 (with "axb"), so the fresh run from 3 is skipped
        {"pcre:\"/x/\"; pcre:\"/\\Ab/R\";", "xaxb", 0},
        {"pcre:\"/x/\"; pcre:\"/\\Ab/R\",nmon;", "xaxb", 1, 3, 3},
        {"data:\"q\"; pcre:\"/b/R\",keep_offset; data:\"c\",relative,depth 1;", "qbc", 0},
        {"data:\"q\"; pcre:\"/b/R\",keep_offset; data:\"b\",relative,depth 1;", "qbc", 1, 1, 1},
        {"data:\"q\"; pcre:\"/b/R\",offset 1,depth 2;", "qbcb", 1, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule + (" over " + c.payload));
        UserRule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        const KwRun run = run_rule(r.mgr, {c.payload});
        // A rule that does not match is still a successful run, so this holds for every row.
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.matched, c.matched);
        // Rows that do not match leave both values at their defaults, which mean nothing there.
        if (c.matched) {
            EXPECT_EQ(run.offset, c.offset);
            EXPECT_EQ(run.match_start, c.match_start);
        }
    }
}

// The text comes back in one form whatever the rule used: other delimiters become slashes, and
// options that have a modifier letter join the others, so "/b/" with relative and nocase becomes
// "/b/iR".
TEST_F(KwPcre, WrittenBackWithSlashes) {
    struct Case {
        const char *rule;
        const char *text;
        std::string payload;
    } cases[] = {
        {"pcre:\"m#a/b#iR\",nmon,keep_offset;", "pcre: \"/a/b/iR\",nmon,keep_offset;", "xa/B"},
        {"re:\"/a[0-9]+b/\",nmon;", "re: \"/a[0-9]+b/\",nmon;", "a12b"},
        {"re:\"/a[0-9]+b/\";", "re: \"/a[0-9]+b/\";", "a12b"},
        {"pcre:!\"/^x/msxE\",offset 2,depth 3;", "pcre: !\"/^x/msxE\",offset 2,depth 3,nmon;",
         "abxy"},
        {"pcre:\"/b/\",relative,nocase;", "pcre: \"/b/iR\";", "aB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        UserRule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        // Yields the rule compiled again from the written text, to be compared with the first one.
        const auto again = expect_written_back(r, 0, c.text);
        ASSERT_NE(again->mgr, nullptr);
        EXPECT_EQ(again->kw(0)->properties, r.kw(0)->properties);
        EXPECT_EQ(again->kw(0)->attributes, r.kw(0)->attributes);
        // The two runs are compared with each other and not with fixed results; the payload just
        // has to exercise the expression.
        const KwRun a = run_rule(r.mgr, {c.payload}), b = run_rule(again->mgr, {c.payload});
        EXPECT_EQ(a.matched, b.matched);
        EXPECT_EQ(a.offset, b.offset);
    }
}

TEST_F(KwPcre, AllocationFailuresLeaveNothingBehind) {
    with_alloc_failures([] {
        for (const char *text : {"pcre:\"/a(b|c)+/i\"; test:1,=,0x7a,0,relative;",
                                 "re:\"/a(b|c)+/i\"; test:1,=,0x7a,0,relative;"}) {
            UserRule r(text);
            // Compiling may be what failed; the loop then goes on to the other engine's rule.
            if (!r.mgr)
                continue;
            // The payload makes the expression resume: "ab" ends at 2 but is followed by q, so the
            // test fails there, and the second try finds "ac" ending at 5 with z behind it.
            const KwRun run = run_rule(r.mgr, {"xabqacz"});
            // An allocation may also fail during the run, and then the match result is not
            // checked.
            if (run.rc == 0) {
                EXPECT_EQ(run.matched, 1);
            }
            // The writing back runs under failing allocations too; its result is ignored, as it
            // may be cut short.
            kw_written(r.kw(0));
        }
    });
}

} // namespace
