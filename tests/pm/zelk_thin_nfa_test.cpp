// Thin NFA run side: scans against a naive search, the scan rules (anchors, masks, pieces,
// offsets, record flags), the NZRS image and its refusals, pre-scan results, and failure
// injection over compile, copy, load and scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_engines.h"
#include "pm/zelk_pm_mask.h"
#include "pm/zelk_thin_nfa.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "support/thin_nfa_support.h"
#include "zelk_us_adaptor.h"

using tn::Hits;
using tn::Lit;

namespace {

using tn::ForceHeads;

// Messages at ERR and INFO of every topic are captured.
struct Messages {
    explicit Messages(int level = ZELK_DEBUG_SEVERITY_INFO) : printable(level) {}
    // Declared before the capture, so the topics are printable by the time it starts and stay so
    // until it has ended.
    AllTopicsPrintable printable;
    OutputCapture out;
};

struct StatsOn {
    StatsOn() { zelk_pm_stats_take_exec_time = 1; }
    // This resets every tunable, not just the one set above, so another tunable changed inside
    // this scope does not outlive it.
    ~StatsOn() { zelk_tunables_reset_defaults(); }
};

// Reads the first tier-1 slot of the statistics. The id is used directly as an index, so it must
// belong to a pattern of this NFA.
uint32_t counter(const zelk_thin_nfa *nfa, uint32_t id, int which) {
    return nfa->stats.tier1[0].patterns[id].counters[which];
}

zelk_pm_exec_opq context(const zelk_pm_prescan_result *pr = nullptr) {
    zelk_pm_exec_opq ctx{};
    // Starts at 1 because a cleared flag stops the scan between pieces, as OffsetsAndArguments
    // shows.
    ctx.cont = 1;
    ctx.prescan_result = pr;
    return ctx;
}

// Shows at most 12 literals and 20 bytes of each, since a round can hold some 300 literals and a
// few of up to 400 bytes.
std::string describe(const std::vector<Lit> &lits) {
    std::string s;
    for (size_t i = 0; i < lits.size() && i < 12; i++)
        s += "'" + lits[i].bytes.substr(0, 20) + "'/" + std::to_string(lits[i].id) + " ";
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(ThinNfaScan, MatchesNaiveSearch) {
    const int kRounds = 100;
    for (int round = 0; round < kRounds; round++) {
        // The round's random choices come from this one seed, so the seed printed on a mismatch is
        // enough to rebuild the round.
        const uint32_t seed = 7000 + round;
        std::mt19937 rng(seed);
        const size_t alphabets[] = {2, 4, 26, 256};
        // Two or four letters make overlapping and repeated matches common; 256 brings in every
        // byte value, zero included.
        size_t alpha = alphabets[rng() % 4];
        auto byte = [&]() -> char {
            return alpha == 256 ? (char)(rng() % 256) : (char)('a' + rng() % alpha);
        };
        std::vector<Lit> lits;
        size_t n = 1 + rng() % 300;
        for (size_t i = 0; i < n; i++) {
            std::string s(1 + rng() % 12, 'a');
            for (char &c : s)
                c = byte();
            // An id is one pattern: the strings that share it share its flags.
            int id = (int)(rng() % (n + 1));
            // The flags are computed from the id and the seed instead of being drawn, which keeps
            // them equal for strings with one id. With seed 7000, ids 0 and 20 are start-anchored
            // and id 7 is end-anchored (3 * 7 + 7000 = 7021). No id gets both: that would need 4 *
            // id to be 19 modulo 20.
            uint32_t flags = 0;
            if ((id * 7 + seed) % 20 == 0)
                flags |= ZELK_PM_PATT_START_ANCHORED;
            if ((id * 3 + seed) % 20 == 1)
                flags |= ZELK_PM_PATT_END_ANCHORED;
            lits.push_back({s, id, flags});
        }
        // Up to two literals of 256 to 400 bytes, longer than one byte can count.
        for (int k = rng() % 3; k > 0; k--) {
            std::string s(256 + rng() % 145, 'a');
            for (char &c : s)
                c = byte();
            lits.push_back({s, (int)(rng() % (n + 1))});
        }
        uint32_t comp_flags = 0;
        if (rng() % 4 == 0)
            comp_flags |= ZELK_PM_COMP_CASELESS_TIER1;
        if (rng() % 6 == 0)
            comp_flags |= ZELK_PM_COMP_DIGITLESS;
        // The option is in place before the compile and is drawn per round. It may change how
        // start anchors are handled but not the hits, because the naive search is not told about
        // it.
        tn::ScopedEnv anchor("ZELK_PM_ENABLE_ANCHOR_OPT", (rng() % 2) ? "1" : "0");
        tn::Nfa nfa = tn::compile(lits, comp_flags);
        ASSERT_TRUE(nfa) << "seed " << seed;

        std::vector<std::string> texts;
        for (int t = 0; t < 4; t++) {
            // The length may be 0; the planting loop checks for that, since it takes a remainder
            // by the text's size.
            std::string text(rng() % 301, 'a');
            for (char &c : text)
                c = byte();
            // Plant some literals, in either case when caseless.
            for (int p = rng() % 6; p > 0 && !text.empty(); p--) {
                const std::string &l = lits[rng() % lits.size()].bytes;
                size_t at = rng() % text.size();
                // A literal is never cut at the end. In a text of 10 bytes, one of 5 bytes at
                // position 8 replaces 2 bytes and the text grows to 13.
                text.replace(at, std::min(l.size(), text.size() - at), l);
                text.resize(std::max(text.size(), at + l.size()), 'a');
            }
            if (comp_flags & ZELK_PM_COMP_CASELESS_TIER1)
                for (char &c : text)
                    if (rng() % 2 && c >= 'a' && c <= 'z')
                        c = (char)(c - 32);
            texts.push_back(text);
        }
        // Long texts where matches stay sparse enough for the queue's ordered inserts.
        if (round % 30 == 0 && alpha >= 26) {
            std::string big(65536, 'a');
            for (char &c : big)
                c = byte();
            texts.push_back(big);
        }
        // The word text is used in rounds 5, 15, 25 and so on, and only where a dictionary was
        // found.
        if (round % 10 == 5 && !tn::dictionary().empty())
            texts.push_back(tn::word_text(rng, 4000));

        for (const std::string &text : texts) {
            for (bool all : {false, true}) {
                // The 65536-byte text is scanned for first matches only; with all matches it would
                // queue far more records.
                if (all && text.size() > 5000)
                    continue;
                // Worked out once per text and mode. Offsets count from the start of the whole
                // text, so one expected set serves every head count and every way of cutting the
                // text.
                Hits expect = tn::naive(lits, text, comp_flags, all);
                for (int heads : {1, 4}) {
                    ForceHeads force(heads);
                    // Layout 0 is one flat buffer, 1 is pieces only, and 2 is pieces followed by a
                    // flat buffer.
                    for (int layout = 0; layout < 3; layout++) {
                        tn::ScanInput in;
                        if (layout == 0) {
                            in.flat = text;
                        } else {
                            std::string pieces = text, flat;
                            if (layout == 2 && !text.empty()) {
                                // The cut is below the text's size, so the flat part has at least
                                // one byte, while the part for the pieces may be empty.
                                size_t cut = rng() % text.size();
                                pieces = text.substr(0, cut);
                                flat = text.substr(cut);
                            }
                            in.pieces = tn::split(pieces, 1 + rng() % 5, rng);
                            in.flat = flat;
                            in.has_flat = layout == 2;
                        }
                        // An empty text can leave no buffer at all. Exec answers that with -1 and
                        // not with an empty result, so there is nothing to compare.
                        if (in.pieces.empty() && in.flat.empty())
                            continue;
                        Hits got = tn::scan(nfa.get(), in, all ? ZELK_PM_EXEC_ALL_MATCHES : 0u);
                        // The assert ends the test at the first mismatch, with the values needed
                        // to repeat it in the message.
                        ASSERT_EQ(got, expect)
                            << "seed " << seed << " heads " << heads << " layout " << layout
                            << " all " << all << " text length " << text.size() << " lits "
                            << describe(lits);
                    }
                }
            }
        }
    }
}

TEST(ThinNfaScan, HeadsAcrossBorders) {
    // Short buffers where the four ranges are a byte or two: hits across every border.
    std::vector<Lit> lits = {{"ab", 0}, {"bcd", 1}, {"abcdefgh", 2}, {"h", 3}, {"defg", 4}};
    tn::Nfa nfa = tn::compile(lits);
    ASSERT_TRUE(nfa);
    // The length no longer decides the number of heads, so even a 2-byte text goes through the
    // four-head path.
    ForceHeads force(4);
    const std::string alphabet = "abcdefgh";
    // The texts are windows on a repeating a to h: start 6 with length 4 gives \"ghab\". At 8
    // bytes the ranges hold two bytes each, so \"abcdefgh\" crosses three borders.
    for (size_t len = 2; len <= 9; len++) {
        for (size_t start = 0; start + len <= 16; start++) {
            std::string text;
            for (size_t i = 0; i < len; i++)
                text += alphabet[(start + i) % alphabet.size()];
            EXPECT_EQ(tn::scan_flat(nfa.get(), text, ZELK_PM_EXEC_ALL_MATCHES),
                      tn::naive(lits, text, 0, true))
                << text;
        }
    }
}

TEST(ThinNfaScan, Rules) {
    StatsOn stats;
    struct Case {
        const char *what;
        std::vector<Lit> lits;
        // A function and not a value, because each case is scanned several times and every scan
        // gets an input of its own.
        std::function<tn::ScanInput()> input;
        uint32_t exec_flags;
        Hits expect;
        // Optional look at the counters, called after one single-head scan of a freshly compiled
        // NFA.
        std::function<void(const zelk_thin_nfa *)> check;
    };
    auto flat = [](std::string s) {
        return [s] {
            tn::ScanInput in;
            in.flat = s;
            return in;
        };
    };
    auto pieces = [](std::vector<std::string> p, std::string f, bool has_flat) {
        return [p, f, has_flat] {
            tn::ScanInput in;
            in.pieces = p;
            in.flat = f;
            in.has_flat = has_flat;
            return in;
        };
    };
    // The step of 7 has no common factor with 26, so the letters repeat only after 26 bytes.
    // Behind \"zz\" the last byte lies at 2 + 299 = 301.
    const std::string long300 = [] {
        std::string s;
        for (int i = 0; i < 300; i++)
            s += (char)('a' + (i * 7) % 26);
        return s;
    }();
    // An expected hit is an id and the offset of the match's last byte, counted over the pieces
    // and then the flat buffer. For \"xxa\" and \"bcxx\", abc fills offsets 2 to 4 and gives {0,
    // 4}.
    const Case cases[] = {
        {"abc in xxabcxx",
         {{"abc", 0}},
         flat("xxabcxx"),
         0,
         {{0, 4}},
         [](const zelk_thin_nfa *n) { EXPECT_EQ(counter(n, 0, ZELK_PM_STATS_T1_HITS), 1u); }},
        {"across pieces xxa + bcxx",
         {{"abc", 0}},
         pieces({"xxa", "bcxx"}, "", false),
         0,
         {{0, 4}},
         nullptr},
        {"pieces then the flat buffer",
         {{"abc", 0}},
         pieces({"xxa", "b"}, "cxx", true),
         0,
         {{0, 4}},
         nullptr},
        {"start-anchored at offset 0",
         {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}},
         flat("abcxabc"),
         0,
         {{0, 2}},
         nullptr},
        {"start-anchored later: dropped",
         {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}, {"zzz", 1}},
         flat("xabc"),
         0,
         {},
         nullptr},
        {"end-anchored: end of the flat buffer",
         {{"abc", 0, ZELK_PM_PATT_END_ANCHORED}},
         pieces({"abc"}, "xabc", true),
         0,
         {{0, 6}},
         [](const zelk_thin_nfa *n) {
             // There are two copies, ending at 2 and at 6. The piece's end is not the end of the
             // data when a flat buffer follows, so only the second is reported, and the counter
             // moves once.
             EXPECT_EQ(counter(n, 0, ZELK_PM_STATS_T1_END_ANCHORED), 1u);
         }},
        {"end-anchored: end of the last piece",
         {{"abc", 0, ZELK_PM_PATT_END_ANCHORED}},
         pieces({"abc", "abc"}, "", false),
         0,
         {{0, 5}},
         nullptr},
        {"end-anchored: not inside a buffer",
         {{"abc", 0, ZELK_PM_PATT_END_ANCHORED}},
         flat("abcx"),
         0,
         {},
         nullptr},
        {"all matches: every end",
         {{"aa", 0}},
         flat("aaaa"),
         ZELK_PM_EXEC_ALL_MATCHES,
         {{0, 1}, {0, 2}, {0, 3}},
         nullptr},
        {"lowest end per id",
         {{"aa", 0}, {"a", 0}},
         flat("aaaa"),
         0,
         {{0, 0}},
         [](const zelk_thin_nfa *n) {
             // Id 0 ends at offsets 0, 1, 2 and 3. The first end is kept and the other three count
             // as repeats; both strings end at offsets 1 to 3, yet each such offset counts once.
             EXPECT_EQ(counter(n, 0, ZELK_PM_STATS_T1_MULTIPLE_ADDS), 3u);
         }},
        {"300 bytes across two pieces",
         {{long300, 3}},
         pieces({"zz" + long300.substr(0, 150), long300.substr(150) + "zz"}, "", false),
         0,
         {{3, 301}},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int heads : {1, 4}) {
            ForceHeads force(heads);
            tn::ScopedEnv anchor("ZELK_PM_ENABLE_ANCHOR_OPT", nullptr);
            // Compiled anew for each head count, so the counters start fresh and the check sees
            // the figures of one scan.
            tn::Nfa nfa = tn::compile(c.lits);
            ASSERT_TRUE(nfa);
            int rc = -1;
            EXPECT_EQ(tn::scan(nfa.get(), c.input(), c.exec_flags, nullptr, nullptr, &rc),
                      c.expect);
            EXPECT_EQ(rc, 0);
            // The counts are pinned for one head only; the hits must agree for both head counts.
            // The check has to run before the NFA is scanned again.
            if (c.check && heads == 1)
                c.check(nfa.get());
            // The copy has to give the same hits as its source under the same head count.
            tn::Nfa dup(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(nfa.get())));
            ASSERT_TRUE(dup);
            EXPECT_EQ(tn::scan(dup.get(), c.input(), c.exec_flags), c.expect);
        }
    }
}

TEST(ThinNfaScan, StartAnchorOptionOffCountsLaterCopies) {
    StatsOn stats;
    tn::ScopedEnv anchor("ZELK_PM_ENABLE_ANCHOR_OPT", "0");
    tn::Nfa nfa = tn::compile({{"abc", 0, ZELK_PM_PATT_START_ANCHORED}});
    ASSERT_TRUE(nfa);
    EXPECT_EQ(tn::scan_flat(nfa.get(), "abcabc"), (Hits{{0, 2}}));
    // With the option off, the copy ending at 5 still reaches the match code and is counted as a
    // hit. The anchor is applied after that, so it never shows in the result.
    EXPECT_EQ(counter(nfa.get(), 0, ZELK_PM_STATS_T1_HITS), 2u);
    EXPECT_EQ(counter(nfa.get(), 0, ZELK_PM_STATS_T1_START_ANCHORED), 1u);
}

TEST(ThinNfaScan, MasksFilter) {
    StatsOn stats;
    tn::Nfa nfa = tn::compile({{"abc", 0}, {"xyz", 40}});
    ASSERT_TRUE(nfa);
    zelk_pm_mask *mask = nullptr;
    // The mask covers ids 0 to 32. An id past its end, such as 40, counts as switched off and is
    // not an error.
    ASSERT_EQ(zelk_pm_mask_create_ex(33, &mask), 0);
    mask->bits[0] = 1u; // id 0 on; id 40 lies beyond the mask
    struct Case {
        const char *what;
        zelk_pm_mask *first, *second;
        Hits expect;
    };
    const Case cases[] = {
        {"first mask", mask, nullptr, {{0, 2}}},
        {"second mask", nullptr, mask, {{0, 2}}},
        {"no masks", nullptr, nullptr, {{0, 2}, {40, 5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Either slot may be null, and a mask filters in the same way from either one.
        zelk_pm_mask *masks[2] = {c.first, c.second};
        tn::ScanInput in;
        in.flat = "abcxyz";
        EXPECT_EQ(tn::scan(nfa.get(), in, 0, masks), c.expect);
    }
    // The counters add up over the three scans: one drop of id 40 under the first mask, one under
    // the second, and none in the scan without masks.
    EXPECT_EQ(counter(nfa.get(), 40, ZELK_PM_STATS_T1_PM_FILTERED), 2u);
    mask->bits[0] = 0;
    zelk_pm_mask *masks[2] = {mask, nullptr};
    tn::ScanInput in;
    in.flat = "abc";
    EXPECT_EQ(tn::scan(nfa.get(), in, 0, masks), Hits{});
    // Id 0 passed in the earlier scans, so this is its first drop.
    EXPECT_EQ(counter(nfa.get(), 0, ZELK_PM_STATS_T1_PM_FILTERED), 1u);
    zelk_pm_mask_destroy(mask);
}

TEST(ThinNfaScan, RecordFlags) {
    tn::Nfa nfa = tn::compile({{"abc", 0}, {"xyz", 1, ZELK_PM_PATT_HAS_TIER2}});
    ASSERT_TRUE(nfa);
    struct Case {
        uint32_t exec_flags;
        uint32_t flags0, flags1;
    };
    // Id 0 has no second tier and id 1 has one, and each exec flag marks just one of them: all
    // matches marks the record without a second tier, the reduced window the one with it.
    const Case cases[] = {
        {0, 0, 0},
        {ZELK_PM_EXEC_ALL_MATCHES, ZELK_PMGLOB_MATCH_ALL_OFFSETS, 0},
        {ZELK_PM_EXEC_REDUCED_WINDOW, 0, ZELK_PMGLOB_MATCH_REDUCED_LENGTH},
    };
    for (const Case &c : cases) {
        std::vector<zelk_pmglob_match_data> records;
        tn::ScanInput in;
        in.flat = "abcxyz";
        tn::scan(nfa.get(), in, c.exec_flags, nullptr, nullptr, nullptr, 0, &records);
        ASSERT_EQ(records.size(), 2u);
        for (const auto &m : records) {
            EXPECT_EQ(m.flags, m.id == 0 ? c.flags0 : c.flags1) << c.exec_flags;
            // The matches end at 2 and 5 but the hint is 3 for both, which is the length of either
            // pattern.
            EXPECT_EQ(m.match_start_hint, 3u);
        }
    }
}

TEST(ThinNfaScan, OffsetsAndArguments) {
    tn::Nfa nfa = tn::compile({{"abc", 0}});
    ASSERT_TRUE(nfa);
    {
        // Offset inside the flat buffer: the skipped bytes are not scanned.
        tn::ScanInput in;
        in.pieces = {"ab"};
        in.flat = "cabc";
        int rc = -1;
        // Offset 3 skips both piece bytes and the first flat byte. The copy ending at 2 is
        // therefore missed, and the next still reports 5, because offsets count from the start of
        // the data and not from where the scan began.
        EXPECT_EQ(tn::scan(nfa.get(), in, 0, nullptr, nullptr, &rc, 3), (Hits{{0, 5}}));
        EXPECT_EQ(rc, 0);
    }
    {
        Messages m(ZELK_DEBUG_SEVERITY_ERR);
        tn::ScanInput in;
        in.pieces = {"ab"};
        in.flat = "c";
        int rc = 0;
        // Two piece bytes and one flat byte make 3, so an offset of 4 points past the data.
        tn::scan(nfa.get(), in, 0, nullptr, nullptr, &rc, 4);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(m.out.contains("Offset 4 too large, buffer size 1, vbuf size 2"));
    }
    {
        OutputCapture out;
        zelk_queue *q = nullptr;
        // Neither a buffer nor a scatter buffer is given here; the next call has data but no NFA.
        // Both must fail without creating a queue.
        EXPECT_EQ(zelk_thin_nfa_exec(nfa.get(), nullptr, 0, nullptr, 0, &q, 0, nullptr, nullptr),
                  -1);
        EXPECT_EQ(zelk_thin_nfa_exec(nullptr, (const uint8_t *)"abc", 3, nullptr, 0, &q, 0, nullptr,
                                     nullptr),
                  -1);
        EXPECT_TRUE(out.contains("Illegal arguments"));
        EXPECT_EQ(q, nullptr);
    }
    {
        // A cleared continue flag stops the pieces; the flat buffer is still scanned.
        zelk_pm_exec_opq ctx = context();
        // The first piece is scanned before the flag takes effect, so abc at 3 is found. The
        // second piece is skipped, which hides the match ending at 6. Its 3 bytes still count: the
        // flat buffer starts at 7 and its match ends at 10.
        ctx.cont = 0;
        tn::ScanInput in;
        in.pieces = {"xabc", "abc"};
        in.flat = "zabc";
        EXPECT_EQ(tn::scan(nfa.get(), in, ZELK_PM_EXEC_ALL_MATCHES, nullptr, &ctx),
                  (Hits{{0, 3}, {0, 10}}));
    }
}

TEST(ThinNfaScan, DuplicateOfDeepStates) {
    std::mt19937 rng(5);
    std::string deep(600, 'k');
    for (char &c : deep)
        c = (char)('a' + rng() % 26);
    tn::Nfa nfa = tn::compile({{deep, 1}, {deep.substr(100, 300), 2}});
    ASSERT_TRUE(nfa);
    // The depth is the length of the longest pattern.
    EXPECT_EQ(nfa->max_depth, 600u);
    tn::Nfa dup(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(nfa.get())));
    ASSERT_TRUE(dup);
    std::string text = "q" + deep + "q";
    for (int heads : {1, 4}) {
        ForceHeads force(heads);
        // The leading q shifts everything by one. The long pattern ends at 600; the inner one
        // covers bytes 100 to 399 of it and ends at 400.
        Hits expect{{1, 600}, {2, 400}};
        EXPECT_EQ(tn::scan_flat(nfa.get(), text), expect);
        EXPECT_EQ(tn::scan_flat(dup.get(), text), expect);
    }
}

// ---------------------------------------------------------------------------------------------
// Images

namespace {

// An image split into its parts, to be changed and put back together.
struct Parts {
    // Signed offsets are kept as raw unsigned words, so min and max need a cast to int32_t before
    // use.
    uint32_t head[7]; // magic, ids, flags, match states, min, max, max depth
    std::vector<uint8_t> xlation, bnfa, pats, tail; // tail: from the end magic on
    // Lets a case write a length that disagrees with the bytes that follow it.
    uint32_t l_extra = 0;                           // added to the written array length
    // Walks the image in file order: 28 bytes of header, 256 of map, the BNFA, a 4-byte length,
    // the pattern array of that length, and the rest. Nothing is checked here, so it must be given
    // a complete, valid image.
    explicit Parts(const std::vector<uint8_t> &img) {
        std::memcpy(head, img.data(), sizeof head);
        // min is negative, so the size is max plus the full tables below zero: for the abc image 8
        // - (-3072) = 3080.
        size_t b = size_t(int64_t((int32_t)head[5]) - (int32_t)head[4]);
        xlation.assign(img.begin() + 28, img.begin() + 284);
        bnfa.assign(img.begin() + 284, img.begin() + 284 + b);
        uint32_t l;
        // Copied byte by byte, as nothing guarantees that the length is aligned in the vector.
        std::memcpy(&l, img.data() + 284 + b, 4);
        pats.assign(img.begin() + 288 + b, img.begin() + 288 + b + l);
        tail.assign(img.begin() + 288 + b + l, img.end());
    }
    // Writes the parts back as they stand. Header words are not brought into line with the parts,
    // so a changed min or max contradicts the BNFA that follows, which is what several cases rely
    // on.
    std::vector<uint8_t> join() const {
        std::vector<uint8_t> out(28);
        std::memcpy(out.data(), head, sizeof head);
        out.insert(out.end(), xlation.begin(), xlation.end());
        out.insert(out.end(), bnfa.begin(), bnfa.end());
        uint32_t l = (uint32_t)pats.size() + l_extra;
        out.insert(out.end(), (uint8_t *)&l, (uint8_t *)&l + 4);
        out.insert(out.end(), pats.begin(), pats.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    // The word at BNFA offset off.
    uint32_t &word(int32_t off) {
        // Offsets run from min up to max, and the vector starts at min. The current header word is
        // the base, so a case that changes min must not use this afterwards.
        return *reinterpret_cast<uint32_t *>(bnfa.data() + (off - (int32_t)head[4]));
    }
};

// Callers keep the low 8 bits of a word and OR this value in, which replaces the target and leaves
// the rest of the word alone.
uint32_t target(int32_t off) {
    return zelk_bnfa_encode_target(off);
}

} // namespace

TEST(ThinNfaImage, RoundTrips) {
    // Besides a plain literal, the lists cover a start anchor, mixed case, two strings with one
    // id, and a gap between ids.
    std::vector<std::vector<Lit>> lists = {
        {{"abc", 0}},
        {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}, {"Hello", 1}, {"help", 2}},
        {{"aaaa", 3}, {"ab", 3}, {"b", 9}},
    };
    for (const auto &lits : lists) {
        for (uint32_t flags : {0u, (uint32_t)ZELK_PM_COMP_CASELESS_TIER1}) {
            tn::Nfa nfa = tn::compile(lits, flags);
            ASSERT_TRUE(nfa);
            std::vector<uint8_t> x = tn::image_of(nfa.get());
            // Starts at 1, so the 0 checked below must come from the load.
            uint32_t left = 1;
            tn::Nfa loaded = tn::load(x, &left);
            ASSERT_TRUE(loaded);
            EXPECT_EQ(left, 0u);
            tn::Nfa dup(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(nfa.get())));
            // Comparing images is stricter than comparing scans: the loaded NFA and the copy must
            // write the same bytes as the source.
            EXPECT_EQ(tn::image_of(loaded.get()), x);
            EXPECT_EQ(tn::image_of(dup.get()), x);
        }
    }
}

TEST(ThinNfaImage, LoadsFromAScatterBuffer) {
    tn::Nfa nfa = tn::compile({{"abc", 0}, {"bcd", 1}});
    ASSERT_TRUE(nfa);
    std::vector<uint8_t> x = tn::image_of(nfa.get());
    zelk_vbuf *vbuf = zelk_vbuf_create(1u << 30, 0);
    // Despite its name this is a third of the image, so the load has to carry on from a short
    // piece into a longer one.
    size_t half = x.size() / 3;
    zelk_vbuf_add_buffer_ex(vbuf, x.data(), (uint32_t)half, nullptr, 0);
    zelk_vbuf_add_buffer_ex(vbuf, x.data() + half, (uint32_t)(x.size() - half), nullptr, 0);
    zelk_vbuf_iter pos{};
    uint32_t left = (uint32_t)x.size();
    // With a null cursor the bytes come from the scatter buffer at pos; left still tells how many
    // there are.
    tn::Nfa loaded(
        static_cast<zelk_thin_nfa *>(zelk_thin_nfa_deserialize(nullptr, &left, vbuf, &pos)));
    // Destroyed before the NFA is used, so the loaded NFA must not depend on the scatter buffer.
    zelk_vbuf_destroy(vbuf);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(tn::image_of(loaded.get()), x);
}

TEST(ThinNfaImage, EveryCutOfTheAbcImage) {
    tn::Nfa nfa = tn::compile({{"abc", 0}});
    ASSERT_TRUE(nfa);
    std::vector<uint8_t> x = tn::image_of(nfa.get());
    ASSERT_EQ(x.size(), 3409u);
    // 288 is the header (28), the map (256) and the length word (4). 3080 is the BNFA and 16 the
    // single pattern list, so the end magic starts at 3384.
    const size_t end_magic = 288 + 3080 + 16; // SZRS starts here
    OutputCapture quiet;
    for (size_t cut = 0; cut < x.size(); cut++) {
        std::vector<uint8_t> part(x.begin(), x.begin() + cut);
        part.reserve(1);
        uint32_t left = 99;
        std::vector<uint8_t> copy(part);
        copy.push_back(0); // keeps data() valid for an empty cut
        uint8_t *cursor = copy.data();
        // The extra byte in the copy is not counted, so the loader sees exactly cut bytes.
        left = (uint32_t)cut;
        tn::Nfa loaded(static_cast<zelk_thin_nfa *>(
            zelk_thin_nfa_deserialize(&cursor, &left, nullptr, nullptr)));
        // A cut before 3388 loses part of the end magic or something ahead of it and must be
        // refused. The last 21 bytes, from 3388 to 3409, can be missing in whole or in part and
        // the image still loads.
        if (cut < end_magic + 4) {
            EXPECT_FALSE(loaded) << cut;
            continue;
        }
        ASSERT_TRUE(loaded) << cut;
        EXPECT_EQ(left, 0u) << cut;
        for (int heads : {1, 4}) {
            ForceHeads force(heads);
            EXPECT_EQ(tn::scan_flat(loaded.get(), "xxabcxxabc"), (Hits{{0, 4}})) << cut;
        }
    }
}

TEST(ThinNfaImage, Refusals) {
    tn::Nfa abc = tn::compile({{"abc", 0}});
    tn::ScopedEnv tiers("ZELK_PM_FULL_TIERS_NUM", "1");
    tn::ScopedEnv contig("ZELK_PM_ENABLE_ANCHOR_OPT", nullptr);
    // The word offsets listed below are those of an NFA compiled with this setting and one full
    // tier. The tunable is global, so it is reset as soon as the compile is done.
    zelk_thin_nfa_optimize_contig_chars = 0;
    // Partial 'a', 'ab', 'abc', 'abcd', and 'x' with 'xy': a richer non-negative area.
    tn::Nfa rich = tn::compile({{"abcd", 0}, {"xy", 1}});
    zelk_tunables_reset_defaults();
    ASSERT_TRUE(abc && rich);
    const std::vector<uint8_t> abc_img = tn::image_of(abc.get());
    const std::vector<uint8_t> rich_img = tn::image_of(rich.get());
    // In rich, the root is the only full state (-1024); the partial area, in state order:
    // a: header(1) 0..7; ab 8..15; abc 16..23; abcd: match 24, header 28; x 32..39;
    // xy: match 40, header 44; max_offset 48.
    ASSERT_EQ((int32_t)Parts(rich_img).head[5], 48);

    struct Case {
        const char *what;
        bool rich;
        // Breaks one rule on a fresh copy of the parts; the message then names the check that has
        // to catch it.
        std::function<void(Parts &)> change;
        const char *message;
    };
    // Negative offsets lie in the full tables, 1024 bytes for 256 entries of 4 bytes. Byte z is
    // 122, so -3072 + 4 * 122 = -2584 is its entry in the first table. The value 8 is refused
    // there because it equals the abc image's max_offset, one past the last valid byte.
    const Case cases[] = {
        {"DFA magic", false, [](Parts &p) { p.head[0] = 0x53525a44; },
         "Trying to deserialize a DFA, not a Thin NFA (53525a44 != 53525A4E)"},
        {"other magic", false, [](Parts &p) { p.head[0] = 0x12345678; },
         "Wrong serialization magic (12345678 != 53525a4e) at the buffer start"},
        {"min_offset unaligned", false, [](Parts &p) { p.head[4] = (uint32_t)-3000; },
         "min_offset is not a negative multiple of 1024"},
        {"min_offset too small for an anchored root", false,
         [](Parts &p) {
             p.head[2] |= 2;
             // -1024 is a negative multiple of 1024 and leaves room for one table; it is refused
             // because flag bit 1, set above, asks for more than that.
             p.head[4] = (uint32_t)-1024;
         },
         "min_offset is not a negative multiple of 1024"},
        {"max_offset unaligned", false, [](Parts &p) { p.head[5] = 6; }, "max_offset out of range"},
        {"max_offset negative", false, [](Parts &p) { p.head[5] = (uint32_t)-4; },
         "max_offset out of range"},
        {"max_offset at 2^25", false, [](Parts &p) { p.head[5] = 1u << 25; },
         "max_offset out of range"},
        {"BNFA above what remains", false, [](Parts &p) { p.head[5] = 1u << 20; },
         "BNFA above what remains"},
        {"match states beyond the area", false, [](Parts &p) { p.head[3] = 2; },
         "more match states than the BNFA holds"},
        {"id count", false, [](Parts &p) { p.head[1] = 5; },
         "pattern id count differs from the lists"},
        {"end magic", false, [](Parts &p) { p.tail[0] ^= 1; },
         "Wrong serialization magic (53525a52 != 53525a53) at the buffer end"},
        {"empty pattern array", false, [](Parts &p) { p.pats.clear(); }, "empty pattern array"},
        {"list count 0", false, [](Parts &p) { p.pats[0] = 0; }, "empty pattern list"},
        {"list runs past the array", false, [](Parts &p) { p.pats[0] = 2; },
         "pattern list runs past the array"},
        {"array not an exact run", false, [](Parts &p) { p.pats.push_back(1); },
         "pattern list cut short"},
        {"pattern array above what remains", false, [](Parts &p) { p.l_extra = 1000; },
         "pattern array above what remains"},
        {"header words past max_offset", false, [](Parts &p) { p.word(4) |= 4; },
         "state words run past max_offset"},
        {"word of type 2", false, [](Parts &p) { p.word(0) = 2; },
         "word of type 2 or 3 in the partial area"},
        {"match word not followed by a header", false, [](Parts &p) { p.word(4) = 1; },
         "match word not followed by a header"},
        {"match word inside a list", true,
         [](Parts &p) {
             // Two lists of one entry each: 16 bytes apart. Point into the first's entry.
             p.word(24) = (4u << 8) | 1;
         },
         "match word not at a pattern list"},
        {"header target on a match word", true,
         [](Parts &p) { p.word(28) = (p.word(28) & 0xFF) | target(24); },
         "header target is neither a full state nor a header"},
        {"header target below min_offset", false, [](Parts &p) { p.word(4) = target(-4096); },
         "header target is neither a full state nor a header"},
        {"transition target on a transition word", true,
         [](Parts &p) { p.word(4) = (p.word(4) & 0xFF) | target(12); },
         "transition target is not a state"},
        {"full-table entry unaligned", false, [](Parts &p) { p.word(-3072 + 4 * 'z') = 2; },
         "full-table entry is not a state"},
        {"full-table entry past max_offset", false, [](Parts &p) { p.word(-3072 + 4 * 'z') = 8; },
         "full-table entry is not a state"},
        {"failure links in a cycle", true,
         [](Parts &p) {
             // ab fails to abc, abc fails to ab.
             p.word(8) = (p.word(8) & 0xFF) | target(16);
             // Each link alone points at a proper state header, so checking targets one by one
             // would accept both. A scan following them would go 8, 16, 8 and never come out.
             p.word(16) = (p.word(16) & 0xFF) | target(8);
         },
         "failure links of partial states form a cycle"},
        {"header failing to itself", true,
         [](Parts &p) { p.word(32) = (p.word(32) & 0xFF) | target(32); },
         "failure links of partial states form a cycle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Parts p(c.rich ? rich_img : abc_img);
        c.change(p);
        std::vector<uint8_t> img = p.join();
        int before = zelk_pmglob_memory_get_alloc_total();
        Messages m(ZELK_DEBUG_SEVERITY_NOTICE);
        tn::Nfa loaded = tn::load(img);
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(m.out.contains(c.message)) << m.out.text();
        // A refusal can come after some memory was taken, so the total must be back where it was
        // before the load.
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
    }
    // The untouched images load.
    EXPECT_TRUE(tn::load(abc_img));
    // Shows that the refusals above come from the changes and not from the images they start with.
    EXPECT_TRUE(tn::load(rich_img));

    // 'a' with the transitions 'b' and 'c' (words 4 and 8), swapped into descending order.
    tn::ScopedEnv tiers1("ZELK_PM_FULL_TIERS_NUM", "1");
    // Set again because the reset above has put the default back.
    zelk_thin_nfa_optimize_contig_chars = 0;
    tn::Nfa fork = tn::compile({{"ab", 0}, {"ac", 1}});
    zelk_tunables_reset_defaults();
    ASSERT_TRUE(fork);
    Parts p(tn::image_of(fork.get()));
    // Both words remain valid transitions with valid targets; only their order is wrong.
    std::swap(p.word(4), p.word(8));
    Messages m(ZELK_DEBUG_SEVERITY_NOTICE);
    EXPECT_FALSE(tn::load(p.join()));
    EXPECT_TRUE(m.out.contains("transitions not in ascending byte order")) << m.out.text();
}

TEST(ThinNfaImage, ByteFlipsAreRefusedOrScanClean) {
    std::mt19937 rng(424242);
    std::vector<Lit> lits;
    for (int i = 0; i < 12; i++) {
        std::string s(2 + rng() % 8, 'a');
        for (char &c : s)
            c = (char)('a' + rng() % 6);
        // One start-anchored pattern among the twelve brings the anchored root into the image.
        lits.push_back({s, i, i == 3 ? ZELK_PM_PATT_START_ANCHORED : 0u});
    }
    tn::ScopedEnv tiers("ZELK_PM_FULL_TIERS_NUM", "1");
    tn::Nfa nfa = tn::compile(lits, ZELK_PM_COMP_CASELESS_TIER1);
    ASSERT_TRUE(nfa);
    const std::vector<uint8_t> x = tn::image_of(nfa.get());
    std::string text(4096, 'a');
    // Seven letters against the six used in the literals: g matches nothing and breaks up the
    // runs.
    for (char &c : text)
        c = (char)('a' + rng() % 7);
    int loaded = 0;
    OutputCapture quiet;
    for (int i = 0; i < 10000; i++) {
        std::vector<uint8_t> img = x;
        size_t at = rng() % img.size();
        // The value is 1 to 255 and never 0, so the byte really changes. Each round starts from
        // the unchanged image, so there is just one damaged byte at a time.
        img[at] ^= (uint8_t)(1 + rng() % 255);
        tn::Nfa n = tn::load(img);
        if (!n)
            continue;
        loaded++;
        ForceHeads force(i % 2 ? 4 : 1);
        int rc = -1;
        tn::ScanInput in;
        in.flat = text;
        // A flip can turn one valid image into another with different patterns, so the hits are
        // not compared. What the loader accepts must scan to the end with rc 0.
        tn::scan(n.get(), in, ZELK_PM_EXEC_ALL_MATCHES, nullptr, nullptr, &rc);
        EXPECT_EQ(rc, 0);
    }
    // Without at least one accepted image the loop would never have tried a scan.
    EXPECT_GT(loaded, 0);
}

// ---------------------------------------------------------------------------------------------
// Pre-scan results

TEST(ThinNfaPrescan, Results) {
    StatsOn stats;
    tn::Nfa nfa = tn::compile({{"abc", 0}, {"xyz", 1}, {"longpattern", 2}});
    ASSERT_TRUE(nfa);
    // List offsets in state order: abc's list, xyz's, longpattern's (16 bytes each).
    const int32_t abc = 0, xyz = 16, longp = 32;
    const std::string data = "abcQQQQQQxyzQQQQQ";
    // start/end frame a larger pre-scanned area around the buffer.
    std::string area = "...." + data + "....";
    // The buffer starts 4 bytes into the area. Positions count from the area's start, so the xyz
    // ending at 11 in the data is given as 15.
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(area.data()) + 4;
    struct Case {
        const char *what;
        std::vector<std::pair<int32_t, uint16_t>> hits; // list offset, last byte from start
        Hits expect;
        uint32_t prescan_filtered;
        // Whether the result is thrown away as a whole, which brings back a scan of the complete
        // buffer.
        bool ignored;
    };
    // In the second case xyz is absent from the hits although the data holds it: bytes after the
    // prefix are left to the result. In the fourth, an 11-byte pattern ending at 6 would start at
    // -4, so it is filtered. One bad entry, such as xyz + 4, discards the good ones beside it.
    const Case cases[] = {
        {"the prefix scan finds abc, the result gives xyz",
         {{xyz, 4 + 11}},
         {{0, 2}, {1, 11}},
         0,
         false},
        {"a hit inside the prefix is skipped", {{abc, 4 + 2}}, {{0, 2}}, 0, false},
        {"a hit outside the buffer is skipped", {{xyz, 4 + 30}, {xyz, 1}}, {{0, 2}}, 0, false},
        {"longer than its position", {{longp, 4 + 6}}, {{0, 2}}, 1, false},
        {"a mid-list offset: ignored whole, full scan",
         {{xyz, 4 + 11}, {xyz + 4, 4 + 11}},
         {{0, 2}, {1, 11}},
         0,
         true},
        {"count above 10: ignored whole", {}, {{0, 2}, {1, 11}}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zelk_pm_prescan_result pr{};
        pr.start = reinterpret_cast<const uint8_t *>(area.data());
        pr.end = pr.start + area.size();
        pr.count = (uint32_t)c.hits.size();
        for (size_t k = 0; k < c.hits.size(); k++) {
            pr.list_offsets[k] = c.hits[k].first;
            pr.positions[k] = c.hits[k].second;
        }
        // An empty list stands for the oversized count, 11 against a limit of 10, and not for a
        // result without hits.
        if (c.hits.empty())
            pr.count = 11;
        zelk_pm_stats_common_reset_exec(&nfa->stats);
        // Pattern counters carry over from case to case, so the check uses the difference made by
        // this one scan.
        uint32_t filtered_before = counter(nfa.get(), 2, ZELK_PM_STATS_T1_PRESCAN_FILTERED);
        zelk_pm_exec_opq ctx = context(&pr);
        zelk_queue *q = nullptr;
        Messages m(ZELK_DEBUG_SEVERITY_ERR);
        ASSERT_EQ(zelk_thin_nfa_exec(nfa.get(), buf, (uint32_t)data.size(), nullptr, 0, &q, 0,
                                     nullptr, &ctx),
                  0);
        Hits got;
        // The queue may still be null when nothing matched. Records belong to the caller and are
        // freed one by one before the queue itself.
        while (q && zelk_queue_size(q) > 0) {
            auto *rec = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q));
            got.insert({rec->id, rec->offset});
            zelk_pmglob_match_data_free(rec);
        }
        zelk_queue_cleanup(q);
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(counter(nfa.get(), 2, ZELK_PM_STATS_T1_PRESCAN_FILTERED) - filtered_before,
                  c.prescan_filtered);
        EXPECT_EQ(m.out.contains("Invalid prescan result - ignoring it"), c.ignored);
        // The data has 17 bytes and the prefix scan takes 4, so 13 are saved. A discarded result
        // saves nothing, because the full buffer is scanned.
        uint32_t saving = nfa->stats.exec[0].counters[ZELK_PM_STATS_EXEC_PRESCAN_SAVING];
        // The prefix ends after "abcQ": the rest is the pre-scanner's.
        EXPECT_EQ(saving, c.ignored ? 0u : (uint32_t)data.size() - 4);
    }
}

// ---------------------------------------------------------------------------------------------
// Failure injection

TEST(ThinNfaFailures, SweepLeavesNothingBehind) {
    FailmemOff off;
    const std::vector<Lit> lits = {
        {"abc", 0}, {"abd", 1, ZELK_PM_PATT_START_ANCHORED}, {"bcd", 2}, {"Xyz", 2}};
    // Built outside the sweep, so the failures hit the compile and not the making of its input.
    tn::List list = tn::make_list(lits);
    OutputCapture quiet;
    EXPECT_GT(with_alloc_failures([&] {
                  zelk_pm_error err;
                  zelk_pm_error_init(&err);
                  // Whatever the compile returns goes straight to destroy, including the result of
                  // a failed one, so each run frees what it got.
                  zelk_thin_nfa_destroy(
                      zelk_thin_nfa_compile(list.get(), ZELK_PM_COMP_CASELESS_TIER1, &err));
              }),
              1);
    tn::Nfa nfa = tn::compile(lits, ZELK_PM_COMP_CASELESS_TIER1);
    ASSERT_TRUE(nfa);
    std::vector<uint8_t> img = tn::image_of(nfa.get());
    EXPECT_GT(
        with_alloc_failures([&] { zelk_thin_nfa_destroy(zelk_thin_nfa_duplicate(nfa.get())); }), 1);
    EXPECT_GT(with_alloc_failures([&] {
                  // The load moves the cursor and lowers the count, so every run needs its own
                  // copies of both.
                  std::vector<uint8_t> copy(img);
                  uint8_t *cursor = copy.data();
                  uint32_t left = (uint32_t)copy.size();
                  zelk_thin_nfa_destroy(
                      zelk_thin_nfa_deserialize(&cursor, &left, nullptr, nullptr));
              }),
              1);
    EXPECT_GT(with_alloc_failures([&] {
                  tn::ScanInput in;
                  // bcd starts in the first piece and ends in the second, so the sweep also covers
                  // a match carried across a border.
                  in.pieces = {"abcbc", "dXYZ"};
                  in.flat = "abcabd";
                  int rc = 0;
                  // The return code is not looked at, as a failed allocation may end the scan
                  // either way; the sweep is about what stays allocated.
                  tn::scan(nfa.get(), in, ZELK_PM_EXEC_ALL_MATCHES, nullptr, nullptr, &rc);
              }),
              1);
}

// ---------------------------------------------------------------------------------------------
// The first-tier row

TEST(ThinNfaRow, RowOneIsTheThinNfa) {
    // Comes before the table is used, and the matching fini at the end comes after both handles
    // are destroyed.
    ASSERT_EQ(zelk_pm_tier1_init(), 0);
    const zelk_tier1_ops &row = zelk_tier1_table[ZELK_TIER1_THIN_NFA];
    EXPECT_STREQ(row.name, "Thin NFA");
    EXPECT_EQ(row.compile, &zelk_thin_nfa_compile);
    EXPECT_EQ(row.exec, &zelk_thin_nfa_exec);
    EXPECT_EQ(row.deserialize, &zelk_thin_nfa_deserialize);
    EXPECT_EQ(row.is_valid, &zelk_thin_nfa_is_valid);
    EXPECT_EQ(row.destroy, &zelk_thin_nfa_destroy);

    // Compile, scan, image and reload through the slots and the core's dispatchers.
    tn::List list = tn::make_list({{"needle", 3}});
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    // The type beside the handle is what lets the dispatchers find the row's functions.
    zelk_tier1_s part{ZELK_TIER1_THIN_NFA, row.compile(list.get(), 0, &err)};
    ASSERT_NE(part.handle, nullptr);
    EXPECT_EQ(row.is_valid(part.handle), 1);
    EXPECT_EQ(row.dump(part.handle, 0), 0);
    const std::string text = "haystack with a needle";
    zelk_pm_exec_opq ctx = context();
    zelk_queue *q = nullptr;
    ASSERT_EQ(zelk_tier1_exec(&part, reinterpret_cast<const uint8_t *>(text.data()),
                              (uint32_t)text.size(), nullptr, 0, &q, 0, nullptr, &ctx),
              0);
    ASSERT_NE(q, nullptr);
    auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, 3);
    // The text has 22 bytes and ends with the needle, so the match's last byte is at 21.
    EXPECT_EQ(m->offset, (uint32_t)text.size() - 1);
    zelk_pmglob_match_data_free(m);
    zelk_queue_cleanup(q);

    int size = row.get_serialize_size(part.handle);
    // The size from the row covers only the engine's own image; the 4 bytes in front are for the
    // type word.
    std::vector<uint8_t> image(size + 4);
    std::memcpy(image.data(), "\x01\0\0\0", 4); // the engine type the core writes first
    uint8_t *cursor = image.data() + 4;
    uint32_t left = (uint32_t)size;
    ASSERT_EQ(row.serialize(part.handle, &cursor, &left), 0);
    cursor = image.data();
    // The dispatcher reads the type word as well, so cursor and count go back to cover the whole
    // buffer. The serialize call above had both start after it.
    left = (uint32_t)image.size();
    zelk_tier1_s back{};
    ASSERT_EQ(zelk_tier1_deserialize(&back, &cursor, &left, nullptr, nullptr), 0);
    EXPECT_EQ(back.type, (uint32_t)ZELK_TIER1_THIN_NFA);
    EXPECT_EQ(tn::image_of(static_cast<zelk_thin_nfa *>(back.handle)),
              tn::image_of(static_cast<zelk_thin_nfa *>(part.handle)));
    row.destroy(back.handle);
    row.destroy(part.handle);
    zelk_pm_tier1_fini();
}
