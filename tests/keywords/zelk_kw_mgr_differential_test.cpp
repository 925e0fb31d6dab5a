// Random rules of data and content keywords against the exhaustive reference: the keyword
// manager's give-up, marker and narrowing shortcuts must find the match the full search finds.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kw_fixture.h"
#include "support/kw_reference.h"

namespace {

// Draws random rules, compiles each one and runs it over three random payloads, comparing the
// outcome with kw_reference_run on the same keywords. One generator feeds rules, spelling and
// payloads in turn, so adding or moving a draw changes everything drawn after it.
class KwDifferential : public PmStarted {};

// Four letters keep chance matches frequent. Upper case, 32 below lower case in ASCII, gives
// nocase something to decide.
std::string random_word(std::mt19937 &rng, size_t n, int upper_percent) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char c = "abcd"[rng() % 4];
        if (int(rng() % 100) < upper_percent)
            c = char(c - 32);
        s.push_back(c);
    }
    return s;
}

KwRefKeyword random_keyword(std::mt19937 &rng, size_t position) {
    auto chance = [&](int percent) { return int(rng() % 100) < percent; };
    KwRefKeyword kw;
    kw.pattern = random_word(rng, 1 + rng() % 3, 20);
    kw.nocase = chance(30);
    kw.negated = chance(12);
    // The first keyword has no match before it to be relative to.
    kw.relative = position > 0 && chance(60);
    kw.caret = chance(12);
    kw.keep_offset = !kw.caret && chance(8);
    if (chance(35))
        kw.offset = rng() % 5;
    // Drawn without regard to the pattern, so depth 1 can meet a pattern of three letters.
    if (!kw.caret && chance(35))
        kw.depth = 1 + rng() % 7;
    return kw;
}

TEST_F(KwDifferential, RandomRulesAgreeWithTheExhaustiveSearch) {
    std::mt19937 rng(2024);
    int rules = 0, matches = 0, differ = 0;
    for (; rules < 20000; ++rules) {
        std::vector<KwRefKeyword> rule(1 + rng() % 4);
        for (size_t i = 0; i < rule.size(); ++i)
            rule[i] = random_keyword(rng, i);
        const std::string text = kw_reference_text(rule, uint32_t(rng()));
        Rule compiled(text, 0, nullptr, true);
        ASSERT_NE(compiled.mgr, nullptr) << text << ": " << compiled.message();
        for (int p = 0; p < 3; ++p) {
            // 0 to 20 letters, so empty data occurs too.
            const std::string data = random_word(rng, rng() % 21, 25);
            const KwRefResult want = kw_reference_run(rule, data);
            const KwRun got = run_rule(compiled.mgr, {data});
            ASSERT_EQ(got.rc, 0) << text;
            // Without a match the offset means nothing and is left out.
            const bool same =
                bool(got.matched) == want.matched && (!want.matched || got.offset == want.offset);
            // Each difference is counted, but only the first five are printed.
            if (!same && ++differ <= 5)
                ADD_FAILURE() << text << " over \"" << data << "\": got (" << got.matched << ", "
                              << got.offset << "), the full search (" << want.matched << ", "
                              << want.offset << ")";
            matches += want.matched;
        }
    }
    EXPECT_EQ(differ, 0);
    // The draw exercises both outcomes.
    EXPECT_GT(matches, rules / 4);
    // Of 60000 runs, more than 5000 and fewer than 55000 must match.
    EXPECT_LT(matches, 3 * rules - rules / 4);
}

} // namespace
