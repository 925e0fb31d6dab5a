// Boyer-Moore search against a naive search, and the tables against their definitions.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_bm.h"
#include "support/pm_started.h"

namespace {

// Folds the ASCII capitals alone, by adding 32: 'B' (66) becomes 'b' (98). Other bytes pass
// through, so the result does not depend on a locale.
uint8_t lower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
}

// Every position where the pattern occurs in text, folding the text when caseless.
std::vector<uint32_t> occurrences(const std::string &text, const std::string &pattern,
                                  bool nocase) {
    std::vector<uint32_t> at;
    // The bound is a sum because text.size() - pattern.size() would wrap around for a pattern
    // longer than the text; this way such a pattern has no occurrence.
    for (size_t p = 0; p + pattern.size() <= text.size(); ++p) {
        size_t j = 0;
        // The pattern is compared as it stands, so a caseless search needs a lower-case pattern.
        // The patterns searched here consist of a, b and c.
        while (j < pattern.size() &&
               (nocase ? lower(uint8_t(text[p + j])) : uint8_t(text[p + j])) == uint8_t(pattern[j]))
            ++j;
        if (j == pattern.size())
            at.push_back(uint32_t(p));
    }
    return at;
}

// The definition: the bytes in which the pattern's end and the end of its first m - i agree.
std::vector<uint32_t> suffixes_by_definition(const std::string &x) {
    // Counts matching bytes backwards from two ends, the pattern's own and the one i bytes
    // earlier. "abab" gives 4, 0, 2, 0: for i = 2 the final "ab" equals the first "ab", and m - 1
    // - i >= k stops the count before the index falls below zero.
    const size_t m = x.size();
    std::vector<uint32_t> suf(m);
    if (m)
        suf[0] = uint32_t(m);
    for (size_t i = 1; i < m; ++i) {
        uint32_t k = 0;
        while (m - 1 - i >= k && x[m - 1 - k] == x[m - 1 - i - k])
            ++k;
        suf[i] = k;
    }
    return suf;
}

// A small alphabet yields many partial matches, the inputs on which the shift tables matter.
std::string random_text(std::mt19937 &rng, size_t n, const char *letters, size_t count) {
    std::string s(n, 'a');
    for (char &c : s)
        c = letters[rng() % count];
    return s;
}

// Owns both tables of one pattern from construction to destruction. nocase reaches the skip table
// only; the shift table is built from the pattern bytes alone and also yields max_len_skip.
struct Tables {
    uint8_t *skip = nullptr, *shift = nullptr;
    uint32_t m = 0, max_len_skip = 0;
    Tables(const std::string &pattern, bool nocase) : m(uint32_t(pattern.size())) {
        const auto *p = reinterpret_cast<const uint8_t *>(pattern.data());
        skip = zelk_bm_create_skiptable(p, m, nocase);
        shift = zelk_bm_create_shifttable(p, m, &max_len_skip);
    }
    ~Tables() { zelk_bm_destroy(&skip, &shift, m); }
};

class Bm : public PmStarted {};

TEST_F(Bm, SearchEqualsANaiveSearchFromEveryStart) {
    // A fixed seed makes the generator repeat the same sequence, so a failing pattern and text
    // come back on the next run.
    std::mt19937 rng(20);
    std::vector<std::string> patterns;
    // The lengths stand on both sides of 32 and of 255, the cap that the table test expects for
    // skips.
    for (size_t m : {1, 2, 3, 16, 31, 32, 33, 64, 254, 255, 256, 300}) {
        for (const char *period : {"a", "ab", "abc", "aab"}) {
            std::string p;
            while (p.size() < m)
                p += period;
            patterns.push_back(p.substr(0, m));
        }
        for (int i = 0; i < 3; ++i)
            patterns.push_back(random_text(rng, m, "abc", 3));
    }
    for (const std::string &pattern : patterns) {
        for (int nocase = 0; nocase < 2; ++nocase) {
            SCOPED_TRACE(pattern.substr(0, 16) + "... m " + std::to_string(pattern.size()) +
                         (nocase ? " nocase" : ""));
            Tables t(pattern, nocase);
            ASSERT_NE(t.skip, nullptr);
            ASSERT_NE(t.shift, nullptr);
            for (int round = 0; round < 2; ++round) {
                // The text is longer than the pattern by m + 200, so the modulus below, m + 201,
                // cannot be zero.
                std::string text = random_text(rng, 2 * pattern.size() + 200, "abc", 3);
                // Plant a few copies, overlapping ones too, then vary the case.
                for (int k = 0; k < 3; ++k) {
                    size_t at = rng() % (text.size() - pattern.size() + 1);
                    text.replace(at, pattern.size(), pattern);
                }
                // Subtracting 32 is right only because the text holds nothing but a, b and c at
                // this point.
                if (nocase)
                    for (char &c : text)
                        if (rng() % 2)
                            c = char(c - 32);
                // Computed after planting, because a later copy may overwrite part of an earlier
                // one and random letters may form further matches.
                const std::vector<uint32_t> occ = occurrences(text, pattern, nocase);
                const auto *tx = reinterpret_cast<const uint8_t *>(text.data());
                const auto *px = reinterpret_cast<const uint8_t *>(pattern.data());
                // The second size hides the last byte: a copy that ends there must no longer be
                // found.
                for (uint32_t size : {uint32_t(text.size()), uint32_t(text.size() - 1)}) {
                    size_t next = 0;
                    // The start equal to size is included and must give no match. As starts
                    // ascend, next moves forward without being reset.
                    for (uint32_t start = 0; start <= size; ++start) {
                        while (next < occ.size() && occ[next] < start)
                            ++next;
                        // Occurrences ascend, so if the first one at or after start does not fit
                        // into size, no later one does.
                        const bool expect = next < occ.size() && occ[next] + t.m <= size;
                        // Neither 0 nor 1, so a search that leaves found unwritten fails.
                        int found = -1;
                        const uint32_t pos =
                            nocase
                                ? zelk_bm_search_nocase(tx, size, px, t.m, t.skip, t.shift, start,
                                                        &found)
                                : zelk_bm_search(tx, size, px, t.m, t.skip, t.shift, start, &found);
                        ASSERT_EQ(found, expect ? 1 : 0) << "start " << start << " size " << size;
                        if (expect) {
                            ASSERT_EQ(pos, occ[next]) << "start " << start;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(Bm, TablesFollowTheirDefinitions) {
    std::mt19937 rng(21);
    std::vector<std::string> patterns = {"a", "aaaa", "abab", "abcab", "abaabaab", "xyz"};
    for (int i = 0; i < 300; ++i)
        patterns.push_back(random_text(rng, 1 + rng() % 40, "ab", 2));
    patterns.push_back(std::string(300, 'a'));
    // Its final b occurs nowhere else, so the smallest period is the whole 300 bytes and the
    // expected value is the cap, 255.
    patterns.push_back(std::string(299, 'a') + "b");
    for (const std::string &x : patterns) {
        SCOPED_TRACE(x.substr(0, 40));
        const uint32_t m = uint32_t(x.size());
        const std::vector<uint32_t> expect = suffixes_by_definition(x);
        // A filler larger than any pattern length here exposes entries that the function does not
        // write.
        std::vector<uint32_t> suf(m, 0xdead);
        zelk_bm_suffixes(reinterpret_cast<const uint8_t *>(x.data()), m, suf.data());
        ASSERT_EQ(suf, expect);
        // max_len_skip: the smallest period, capped at 255.
        uint32_t period = m;
        // The pattern has period i when it equals itself moved by i. For "abcab", i = 3 compares
        // "ab" with "ab", so the period is 3; without such an i it stays m.
        for (uint32_t i = 1; i < m && period == m; ++i)
            if (x.compare(0, m - i, x, i, m - i) == 0)
                period = i;
        Tables t(x, false);
        EXPECT_EQ(t.max_len_skip, std::min<uint32_t>(period, 255));
        // Every shift moves forward.
        for (uint32_t j = 0; j < m; ++j)
            ASSERT_GE(t.shift[j], 1) << j;
    }
    // The bad-character table: distance of the last occurrence from the end, both cases
    // under nocase; bytes not among the last 255 move by 255.
    Tables t("abcab", true);
    // In "abcab" the last b is the final byte (0), the last a is one before it (1) and c two
    // before it (2). An absent z moves by the pattern length, 5.
    EXPECT_EQ(t.skip['b'], 0);
    EXPECT_EQ(t.skip['B'], 0);
    EXPECT_EQ(t.skip['a'], 1);
    EXPECT_EQ(t.skip['c'], 2);
    EXPECT_EQ(t.skip['z'], 5);
    // z stands 299 bytes from the end, beyond what the table expresses, so 255 is expected.
    Tables wide(std::string("z") + std::string(299, 'a'), false);
    EXPECT_EQ(wide.skip['z'], 255);
    EXPECT_EQ(wide.skip['a'], 0);
}

} // namespace
