// The thin NFA's in-memory DFA against the BNFA it is built from: every scan gives the same
// records in the same order with rows for every state, with the hybrid and with the BNFA
// alone; images never change; copies share the DFA; a DFA that cannot be built leaves the
// BNFA; eight threads share one DFA. A loaded handle builds its DFA on its first scan, on
// every scan path, once however many threads scan it first.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pm/zelk_pm_engines.h"
#include "pm/zelk_thin_nfa.h"
#include "pm/zelk_thin_nfa_dfa.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "support/thin_nfa_support.h"

using tn::Lit;
using tn::Records;

namespace {

// One list three ways: the BNFA alone, rows for every state, and the hybrid (when the list
// is deep enough for one).
struct Scanners {
    // hybrid stays null when no budget tried gives one, so a test must check it before scanning
    // with it; bnfa and full are asserted by each caller.
    tn::Nfa bnfa, full, hybrid;
};

// Compiles one list under three DFA budgets: 1 leaves no DFA, 0 gives rows for every state, and a
// value between them may give the hybrid. The results differ only in how they scan, so their
// records can be compared directly.
Scanners scanners(const std::vector<Lit> &lits, uint32_t comp_flags) {
    Scanners s;
    s.bnfa = tn::compile_with_budget(lits, comp_flags, 1);
    s.full = tn::compile_with_budget(lits, comp_flags, 0);
    const size_t full = zelk_thin_nfa_dfa_bytes(s.full.get());
    // Looks for a budget small enough to rule out rows for every state but large enough for a
    // hybrid, starting at half the full size and dropping a quarter each time. With a full DFA of
    // 8192 bytes it tries 4096, 3072, 2304, 1728 and 1296, then stops because 972 is not above
    // 1024. The first hybrid found ends the search.
    for (size_t b = full / 2; !s.hybrid && b > 1024; b = b * 3 / 4) {
        tn::Nfa n = tn::compile_with_budget(lits, comp_flags, b);
        if (zelk_thin_nfa_dfa_kind(n.get()) == 2)
            s.hybrid = std::move(n);
    }
    return s;
}

// Scans through tn::scan and turns the raw match data into Records, the form the tests compare
// with ==. A caller that expects a scan may fail passes rc and compares the records only when it
// is 0.
Records scan_records(zelk_thin_nfa *nfa, const tn::ScanInput &in, uint32_t exec_flags,
                     zelk_pm_exec_opq *ctx = nullptr, uint32_t vbuf_offset = 0, int *rc = nullptr) {
    std::vector<zelk_pmglob_match_data> records;
    tn::scan(nfa, in, exec_flags, nullptr, ctx, rc, vbuf_offset, &records);
    return tn::records_of(records);
}

// An alpha of 256 draws from every byte value, NUL included; a smaller one counts up from 'a', so
// 4 gives a to d. Small alphabets make patterns overlap and share prefixes often. alpha must not
// be 0.
std::string random_bytes(std::mt19937 &rng, size_t n, size_t alpha) {
    std::string s(n, 'a');
    for (char &c : s)
        c = alpha == 256 ? char(rng() % 256) : char('a' + rng() % alpha);
    return s;
}

// n dictionary words, ids 0 .. n - 1; none when the word list is missing.
std::vector<Lit> dictionary_lits(std::mt19937 &rng, int n) {
    const auto &words = tn::dictionary();
    std::vector<Lit> lits;
    // Words are drawn with replacement, so one word can appear under several ids. With no word
    // list the result is empty rather than a division by zero in the modulo, and callers assert
    // that it is not empty.
    for (int i = 0; i < n && !words.empty(); i++)
        lits.push_back({words[rng() % words.size()], i});
    return lits;
}

} // namespace

// Each seed fixes the patterns, flags, texts and cuts, so the seed in a failure message is enough
// to run that case again. The BNFA's records are the reference for the other two scanners.
TEST(ThinNfaDfa, EveryWayGivesTheSameQueue) {
    int hybrids = 0;
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::mt19937 rng(seed);
        const size_t alphabets[] = {2, 4, 26, 256};
        const size_t alpha = alphabets[rng() % 4];
        std::vector<Lit> lits;
        const size_t n = 1 + rng() % 400;
        for (size_t i = 0; i < n; i++) {
            // Some long enough to reach below any hybrid's rows.
            std::string s = random_bytes(rng, 1 + rng() % (i % 9 == 0 ? 40 : 10), alpha);
            // Ids run from 0 to n and are drawn at random, so several patterns may share one id
            // and some ids go unused.
            int id = int(rng() % (n + 1));
            uint32_t flags = 0;
            // Flags depend only on id and seed, so patterns that share an id also share their
            // flags. Id 3 with seed 19 gives 21 + 19 = 40, a multiple of 20, and so a start
            // anchor. No id gets both anchors: that would need 4 * id to leave 19 modulo 20, and 4
            // * id is even.
            if ((id * 7 + seed) % 20 == 0)
                flags |= ZELK_PM_PATT_START_ANCHORED;
            if ((id * 3 + seed) % 20 == 1)
                flags |= ZELK_PM_PATT_END_ANCHORED;
            if (id % 5 == 2)
                flags |= ZELK_PM_PATT_HAS_TIER2;
            lits.push_back({s, id, flags});
        }
        uint32_t comp_flags = 0;
        if (rng() % 3 == 0)
            comp_flags |= ZELK_PM_COMP_CASELESS_TIER1;
        if (rng() % 6 == 0)
            comp_flags |= ZELK_PM_COMP_DIGITLESS;
        // Set before the compiles and held until the end of the iteration, so that the three
        // scanners are built and run under the same setting.
        tn::ScopedEnv anchor("ZELK_PM_ENABLE_ANCHOR_OPT", (rng() % 2) ? "1" : "0");
        Scanners s = scanners(lits, comp_flags);
        ASSERT_TRUE(s.bnfa && s.full) << "seed " << seed;
        EXPECT_EQ(zelk_thin_nfa_dfa_kind(s.bnfa.get()), 0);
        EXPECT_EQ(zelk_thin_nfa_dfa_kind(s.full.get()), 1);
        hybrids += s.hybrid ? 1 : 0;

        std::vector<std::string> texts;
        for (int t = 0; t < 2; t++) {
            std::string text = random_bytes(rng, rng() % 2000, alpha);
            // Plants up to 11 patterns in the text, since random bytes over a large alphabet would
            // rarely match. A later one may overwrite part of an earlier one.
            for (int k = rng() % 12; k > 0 && !text.empty(); k--) {
                const std::string &l = lits[rng() % lits.size()].bytes;
                size_t at = rng() % text.size();
                // The pattern goes in whole even near the end: at offset 95 of a 100-byte text, a
                // 10-byte pattern replaces the last 5 bytes and the text grows to 105. The min
                // only limits how much old text is removed.
                text.replace(at, std::min(l.size(), text.size() - at), l);
            }
            // Turns about half of the lower-case letters into capitals, so that a caseless match
            // has to fold the text.
            if (comp_flags & ZELK_PM_COMP_CASELESS_TIER1)
                for (char &c : text)
                    if (rng() % 2 && c >= 'a' && c <= 'z')
                        c = char(c - 32);
            texts.push_back(text);
        }
        for (const std::string &text : texts) {
            for (uint32_t exec_flags :
                 {0u, uint32_t(ZELK_PM_EXEC_ALL_MATCHES),
                  uint32_t(ZELK_PM_EXEC_ALL_MATCHES) | ZELK_PM_EXEC_REDUCED_WINDOW}) {
                for (int heads : {1, 4}) {
                    tn::ForceHeads force(heads);
                    // Layout 0 is one flat buffer, layout 1 only pieces, layout 2 pieces followed
                    // by the flat rest. Together they cover matches within a buffer and matches
                    // that cross from one buffer to the next.
                    for (int layout = 0; layout < 3; layout++) {
                        tn::ScanInput in;
                        uint32_t offset = 0;
                        if (layout == 0) {
                            in.flat = text;
                        } else {
                            // The cut lies below the text's length, so a non-empty text leaves at
                            // least one byte for the flat part. The modulo is skipped for an empty
                            // text.
                            size_t cut = text.empty() ? 0 : rng() % text.size();
                            in.pieces = tn::split(text.substr(0, cut), 1 + rng() % 6, rng);
                            in.flat = text.substr(cut);
                            in.has_flat = layout == 2;
                            // The start offset falls inside the pieces: with a cut at 10 it is 0
                            // to 9. With no pieces it has to be 0.
                            offset = cut == 0 ? 0 : uint32_t(rng() % cut);
                        }
                        // Skips combinations that hold no bytes at all, such as an empty text, or
                        // layout 1 with the cut at 0.
                        if (in.pieces.empty() && (in.flat.empty() || !in.has_flat))
                            continue;
                        Records want = scan_records(s.bnfa.get(), in, exec_flags, nullptr, offset);
                        EXPECT_EQ(scan_records(s.full.get(), in, exec_flags, nullptr, offset), want)
                            << "seed " << seed << " heads " << heads << " layout " << layout;
                        if (s.hybrid) {
                            EXPECT_EQ(scan_records(s.hybrid.get(), in, exec_flags, nullptr, offset),
                                      want)
                                << "hybrid, seed " << seed << " heads " << heads << " layout "
                                << layout;
                        }
                    }
                }
            }
        }
    }
    // Lists too shallow for a hybrid are allowed above, so this makes sure that enough of the 40
    // seeds really compared one.
    EXPECT_GT(hybrids, 10);
}

TEST(ThinNfaDfa, DictionaryWordsOverWordText) {
    std::mt19937 rng(42);
    const auto &words = tn::dictionary();
    ASSERT_FALSE(words.empty());
    for (size_t n : {50u, 500u, 3000u}) {
        for (uint32_t comp_flags : {0u, uint32_t(ZELK_PM_COMP_CASELESS_TIER1)}) {
            std::vector<Lit> lits;
            for (size_t i = 0; i < n; i++)
                lits.push_back({words[rng() % words.size()], int(i)});
            Scanners s = scanners(lits, comp_flags);
            ASSERT_TRUE(s.bnfa && s.full);
            // Unlike the random lists, word lists of every size here must yield a hybrid; without
            // this check its comparison could drop out unnoticed.
            ASSERT_TRUE(s.hybrid) << n;
            tn::ScanInput in;
            in.flat = tn::word_text(rng, 1 << 16);
            for (uint32_t exec_flags : {0u, uint32_t(ZELK_PM_EXEC_ALL_MATCHES)}) {
                Records want = scan_records(s.bnfa.get(), in, exec_flags);
                // Two empty results would also be equal, so the reference has to hold matches for
                // the comparison to mean anything.
                EXPECT_GT(want.size(), 0u);
                EXPECT_EQ(scan_records(s.full.get(), in, exec_flags), want) << n;
                EXPECT_EQ(scan_records(s.hybrid.get(), in, exec_flags), want) << n;
            }
        }
    }
}

TEST(ThinNfaDfa, PrescannedBuffersAlike) {
    std::mt19937 rng(3);
    std::vector<Lit> lits;
    for (int i = 0; i < 60; i++)
        lits.push_back({random_bytes(rng, 2 + rng() % 8, 3), i});
    Scanners s = scanners(lits, 0);
    ASSERT_TRUE(s.bnfa && s.full);
    // Every list start of the array, for the pre-scanner's hits.
    std::vector<int32_t> starts;
    // The list starts are offsets into the pattern array, taken from the BNFA handle and then used
    // with all three scanners. That works because the DFA budget does not change the compiled
    // image.
    for (uint32_t off = 0; off < s.bnfa->pat_array_size; off += 4)
        if (zelk_thin_nfa_is_list_start(s.bnfa.get(), off))
            starts.push_back(int32_t(off));
    for (int round = 0; round < 200; round++) {
        std::string area = random_bytes(rng, 64 + rng() % 200, 3);
        // The scan covers only part of the pre-scanned area, leaving out up to 15 bytes at each
        // end. The area has at least 64 bytes, so at least 34 remain, and some hits may lie before
        // or after the part that is scanned.
        const size_t skip = rng() % 16, len = area.size() - skip - rng() % 16;
        zelk_pm_prescan_result pr{};
        pr.start = reinterpret_cast<const uint8_t *>(area.data());
        pr.end = pr.start + area.size();
        pr.count = rng() % (ZELK_PM_PRESCAN_MAX_MATCHES + 1);
        // Hits are random pairs of list and position, neither sorted nor unique, and need not be
        // real matches. What counts is that each scanner treats the same hits alike. Positions
        // stay below 263 and so fit in 16 bits.
        for (uint32_t k = 0; k < pr.count; k++) {
            pr.list_offsets[k] = starts[rng() % starts.size()];
            pr.positions[k] = uint16_t(rng() % area.size());
        }
        zelk_pm_exec_opq ctx{};
        ctx.cont = 1;
        ctx.prescan_result = &pr;
        tn::ScanInput in;
        in.pieces = {random_bytes(rng, 1 + rng() % 20, 3)};
        in.flat.assign(area, skip, len);
        // The flat buffer must be the pre-scanned bytes themselves.
        auto scan_at = [&](zelk_thin_nfa *nfa) {
            std::vector<zelk_pmglob_match_data> recs;
            // Holds the one piece that comes before the flat buffer, so a match may begin in the
            // piece and end in the pre-scanned bytes.
            zelk_vbuf *vbuf = zelk_vbuf_create(1u << 30, 0);
            zelk_vbuf_add_buffer_ex(vbuf, in.pieces[0].data(), (uint32_t)in.pieces[0].size(),
                                    nullptr, 0);
            zelk_queue *q = nullptr;
            EXPECT_EQ(zelk_thin_nfa_exec(nfa, pr.start + skip, uint32_t(len), vbuf, 0, &q,
                                         ZELK_PM_EXEC_ALL_MATCHES, nullptr, &ctx),
                      0);
            // The queue pointer starts null and may still be null after the scan, so that is
            // tested first. Each record is copied out before it is freed, because the dequeued
            // pointer belongs to the caller.
            while (q != nullptr && zelk_queue_size(q) > 0) {
                auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q));
                recs.push_back(*m);
                zelk_pmglob_match_data_free(m);
            }
            zelk_queue_cleanup(q);
            zelk_vbuf_destroy(vbuf);
            return tn::records_of(recs);
        };
        Records want = scan_at(s.bnfa.get());
        EXPECT_EQ(scan_at(s.full.get()), want) << round;
        if (s.hybrid) {
            EXPECT_EQ(scan_at(s.hybrid.get()), want) << round;
        }
    }
}

TEST(ThinNfaDfa, ImagesAreTheSameAndLoadedHandlesBuildTheirDfa) {
    std::mt19937 rng(11);
    // The third list has NUL and high bytes, which catch mistakes with string ends and signed
    // chars. Its strings are built with explicit lengths because a plain literal would end at the
    // first NUL.
    const std::vector<std::vector<Lit>> lists = {
        {{"abc", 0}},
        {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}, {"Hello", 1}, {"help", 2}},
        {{std::string("\0\x80\xff", 3), 3}, {std::string("\xfe\0", 2), 4}, {"b", 9}},
    };
    // Holds a match for each list with and without case folding. In the second list, \"Hello\"
    // needs folding to match \"HELLO\", but \"help\" at offset 11 matches either way.
    std::string text = "xxabcHELLO help abc " + std::string("\0\x80\xff\xfe\0", 5) + "b";
    for (const auto &lits : lists) {
        for (uint32_t flags : {0u, uint32_t(ZELK_PM_COMP_CASELESS_TIER1)}) {
            tn::Nfa plain = tn::compile_with_budget(lits, flags, 1);
            tn::Nfa nfa = tn::compile(lits, flags);
            ASSERT_TRUE(plain && nfa);
            ASSERT_NE(nfa->dfa, nullptr);
            const std::vector<uint8_t> image = tn::image_of(nfa.get());
            // The DFA never reaches the image.
            EXPECT_EQ(tn::image_of(plain.get()), image);
            tn::Nfa loaded = tn::load(image);
            ASSERT_TRUE(loaded);
            // Built by the first scan, not by the load.
            EXPECT_EQ(zelk_thin_nfa_dfa_kind(loaded.get()), 0);
            EXPECT_EQ(tn::image_of(loaded.get()), image);
            // A copy shares the DFA and outlives its source.
            tn::Nfa dup(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(nfa.get())));
            ASSERT_TRUE(dup);
            // Comparing the pointers proves that the copy uses the same DFA; equal records alone
            // would also come from a second DFA or from the BNFA.
            EXPECT_EQ(dup->dfa, nfa->dfa);
            EXPECT_EQ(tn::image_of(dup.get()), image);
            tn::ScanInput in;
            in.flat = text;
            const Records want = scan_records(plain.get(), in, ZELK_PM_EXEC_ALL_MATCHES);
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(scan_records(loaded.get(), in, ZELK_PM_EXEC_ALL_MATCHES), want);
            EXPECT_EQ(zelk_thin_nfa_dfa_kind(loaded.get()), 1);
            EXPECT_EQ(tn::image_of(loaded.get()), image);
            // The source goes first, so the scan after it would touch freed memory if the DFA's
            // lifetime were tied to the handle that built it.
            nfa.reset();
            EXPECT_EQ(scan_records(dup.get(), in, ZELK_PM_EXEC_ALL_MATCHES), want);
        }
    }
}

TEST(ThinNfaDfa, FlippedImagesScanAlikeWithAndWithoutTheDfa) {
    std::mt19937 rng(2024);
    std::vector<Lit> lits;
    for (int i = 0; i < 12; i++)
        lits.push_back(
            {random_bytes(rng, 2 + rng() % 8, 6), i, i == 3 ? ZELK_PM_PATT_START_ANCHORED : 0u});
    tn::ScopedEnv tiers("ZELK_PM_FULL_TIERS_NUM", "1");
    tn::Nfa nfa = tn::compile(lits, ZELK_PM_COMP_CASELESS_TIER1);
    ASSERT_TRUE(nfa);
    const std::vector<uint8_t> x = tn::image_of(nfa.get());
    tn::ScanInput in;
    // The patterns use six letters and the text seven, so the text also holds a letter that no
    // pattern contains.
    in.flat = random_bytes(rng, 4096, 7);
    OutputCapture quiet;
    int compared = 0;
    for (int i = 0; i < 4000; i++) {
        std::vector<uint8_t> img = x;
        // The XOR value is 1 to 255 and never 0, so every round really changes one byte.
        img[rng() % img.size()] ^= uint8_t(1 + rng() % 255);
        // The loader may refuse a changed image, and such rounds are skipped. When it accepts one,
        // the DFA built from the damaged tables must still agree with the BNFA that walks them.
        tn::Nfa with = tn::load_with_budget(img, 0);
        if (!with)
            continue;
        tn::Nfa without = tn::load_with_budget(img, 1);
        // Whether an image loads must not depend on the DFA budget, so the second load has to
        // succeed whenever the first did.
        ASSERT_TRUE(without);
        tn::ForceHeads force(i % 2 ? 4 : 1);
        EXPECT_EQ(scan_records(with.get(), in, ZELK_PM_EXEC_ALL_MATCHES),
                  scan_records(without.get(), in, ZELK_PM_EXEC_ALL_MATCHES))
            << i;
        compared++;
    }
    // If the loader refused nearly every changed image, the loop would pass without comparing
    // much; this sets a floor.
    EXPECT_GT(compared, 100);
}

TEST(ThinNfaDfa, AFailedDfaLeavesTheBnfaAndNothingBehind) {
    FailmemOff off;
    std::mt19937 rng(8);
    std::vector<Lit> lits;
    for (int i = 0; i < 40; i++)
        lits.push_back({random_bytes(rng, 3 + rng() % 6, 4), i});
    tn::ScanInput in;
    in.pieces = {random_bytes(rng, 300, 4)};
    in.flat = random_bytes(rng, 700, 4);
    tn::Nfa plain = tn::compile_with_budget(lits, 0, 1);
    ASSERT_TRUE(plain);
    const Records want = scan_records(plain.get(), in, ZELK_PM_EXEC_ALL_MATCHES);
    // The list, the reference records and the image are made before the failures begin, so that
    // only the compile or load and the scan meet them.
    const tn::List list = tn::make_list(lits);
    std::vector<uint8_t> image = tn::image_of(plain.get());
    OutputCapture quiet;
    int without_dfa = 0;
    EXPECT_GT(
        with_alloc_failures([&] {
            zelk_pm_error err;
            zelk_pm_error_init(&err);
            tn::Nfa nfa(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_compile(list.get(), 0, &err)));
            if (!nfa)
                return;
            // Counts compiles that succeeded without a DFA. The check after the sweep shows that
            // this fallback was reached, not only compiles that failed outright.
            without_dfa += nfa->dfa == nullptr ? 1 : 0;
            int rc = 0;
            Records got = scan_records(nfa.get(), in, ZELK_PM_EXEC_ALL_MATCHES, nullptr, 0, &rc);
            // A failing allocation can also stop the scan itself, and its records may then be
            // incomplete, so they count only when rc is 0.
            if (rc == 0) {
                EXPECT_EQ(got, want);
            }
        }),
        1);
    EXPECT_GT(without_dfa, 0);
    // A load's DFA comes with its first scan; one that fails is not tried again.
    without_dfa = 0;
    EXPECT_GT(with_alloc_failures([&] {
                  tn::Nfa nfa = tn::load(image);
                  if (!nfa)
                      return;
                  int rc = 0;
                  Records got =
                      scan_records(nfa.get(), in, ZELK_PM_EXEC_ALL_MATCHES, nullptr, 0, &rc);
                  if (rc == 0) {
                      EXPECT_EQ(got, want);
                  }
                  if (rc == -2)
                      return; // the scatter buffer did not come: no scan
                  // The first scan settles the state whether its build worked or failed, so a null
                  // DFA here means a failed build, not one still to come.
                  EXPECT_EQ(nfa->dfa_state, ZELK_THIN_NFA_DFA_SETTLED);
                  without_dfa += nfa->dfa == nullptr ? 1 : 0;
                  // Taken after the first scan, so any build by the second scan would show as a
                  // difference. With a null DFA this proves that a failed build is not repeated.
                  const uint64_t builds = zelk_thin_nfa_test_dfa_builds();
                  got = scan_records(nfa.get(), in, ZELK_PM_EXEC_ALL_MATCHES, nullptr, 0, &rc);
                  if (rc == 0) {
                      EXPECT_EQ(got, want);
                  }
                  EXPECT_EQ(zelk_thin_nfa_test_dfa_builds(), builds);
              }),
              1);
    EXPECT_GT(without_dfa, 0);
}

TEST(ThinNfaDfa, EightThreadsShareOneDfa) {
    std::mt19937 rng(77);
    const std::vector<Lit> lits = dictionary_lits(rng, 1000);
    ASSERT_FALSE(lits.empty());
    tn::Nfa nfa = tn::compile(lits, 0);
    ASSERT_TRUE(nfa);
    // The compile has already built the DFA, so the threads only read it; the race to build one is
    // tested separately with a loaded handle.
    ASSERT_EQ(zelk_thin_nfa_dfa_kind(nfa.get()), 1);
    std::vector<tn::ScanInput> inputs(8);
    std::vector<Records> want(8), got(8);
    for (int t = 0; t < 8; t++) {
        inputs[t].flat = tn::word_text(rng, 1 << 17);
        // The reference comes from the same handle with one thread, so a difference below points
        // to sharing rather than to the DFA itself.
        want[t] = scan_records(nfa.get(), inputs[t], t % 2 ? ZELK_PM_EXEC_ALL_MATCHES : 0u);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // Each thread writes only its own element of got, and the vector is not resized, so no
            // lock is needed. Each repeat overwrites the last, so the comparison after the joins
            // sees the fourth scan's records.
            for (int r = 0; r < 4; r++)
                got[t] = scan_records(nfa.get(), inputs[t], t % 2 ? ZELK_PM_EXEC_ALL_MATCHES : 0u);
        });
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(got[t], want[t]) << t;
}

// A loaded handle before its DFA exists (another thread building it), at the first scan that
// builds it, and after: the same records on every scan path, and one build.
TEST(ThinNfaDfa, ALoadedHandleScansAlikeBeforeAndAfterItsDfa) {
    std::mt19937 rng(5);
    std::vector<Lit> lits;
    // i % 11 == 3 gives an end anchor to seven of the 80 patterns: 3, 14, 25, 36, 47, 58 and 69.
    for (int i = 0; i < 80; i++)
        lits.push_back(
            {random_bytes(rng, 2 + rng() % 7, 4), i, i % 11 == 3 ? ZELK_PM_PATT_END_ANCHORED : 0u});
    tn::Nfa plain = tn::compile_with_budget(lits, 0, 1);
    ASSERT_TRUE(plain);
    const std::vector<uint8_t> image = tn::image_of(plain.get());
    std::vector<int32_t> starts;
    for (uint32_t off = 0; off < plain->pat_array_size; off += 4)
        if (zelk_thin_nfa_is_list_start(plain.get(), off))
            starts.push_back(int32_t(off));
    const std::string text = random_bytes(rng, 3000, 4);
    enum Layout { flat, pieces, pieces_and_flat, prescanned };
    const struct {
        const char *name;
        int heads;
        Layout layout;
    } paths[] = {
        {"one head", 1, flat},         {"four heads", 4, flat},
        {"scatter pieces", 4, pieces}, {"pieces then flat", 1, pieces_and_flat},
        {"pre-scan", 0, prescanned},
    };
    for (const auto &path : paths) {
        tn::ForceHeads force(path.heads);
        tn::ScanInput in;
        if (path.layout == flat) {
            in.flat = text;
        } else if (path.layout == pieces) {
            in.pieces = tn::split(text, 5, rng);
            in.has_flat = false;
        } else {
            in.pieces = tn::split(text.substr(0, 1000), 3, rng);
            in.flat = text.substr(1000);
        }
        // The pre-scanner's result covers the flat buffer itself.
        zelk_pm_prescan_result pr{};
        // The result points into in.flat's own storage, so in.flat must not be changed or moved
        // until the last scan of this path. The positions stay below 2000 and fit in 16 bits.
        pr.start = reinterpret_cast<const uint8_t *>(in.flat.data());
        pr.end = pr.start + in.flat.size();
        pr.count = path.layout == prescanned ? ZELK_PM_PRESCAN_MAX_MATCHES : 0;
        for (uint32_t k = 0; k < pr.count; k++) {
            pr.list_offsets[k] = starts[rng() % starts.size()];
            pr.positions[k] = uint16_t(rng() % in.flat.size());
        }
        zelk_pm_exec_opq opq{};
        opq.cont = 1;
        opq.prescan_result = &pr;
        // The other paths get no context, so their scans never see the pre-scan result.
        zelk_pm_exec_opq *ctx = path.layout == prescanned ? &opq : nullptr;
        const uint32_t exec_flags = ZELK_PM_EXEC_ALL_MATCHES;
        const Records want = scan_records(plain.get(), in, exec_flags, ctx);
        ASSERT_FALSE(want.empty()) << path.name;

        // The build counter is not reset between paths, so the checks compare it with its value
        // just before this load.
        const uint64_t builds = zelk_thin_nfa_test_dfa_builds();
        tn::Nfa nfa = tn::load(image);
        ASSERT_TRUE(nfa);
        EXPECT_EQ(nfa->dfa_state, ZELK_THIN_NFA_DFA_PENDING);
        // As if another thread were building it: this scan takes the BNFA and builds nothing.
        nfa->dfa_state = ZELK_THIN_NFA_DFA_BUILDING;
        EXPECT_EQ(scan_records(nfa.get(), in, exec_flags, ctx), want) << path.name;
        EXPECT_EQ(zelk_thin_nfa_dfa_kind(nfa.get()), 0) << path.name;
        EXPECT_EQ(zelk_thin_nfa_test_dfa_builds(), builds) << path.name;
        // Hands the build back to the next scan. Left as BUILDING, the state would keep the handle
        // on the BNFA, since nobody is really building.
        nfa->dfa_state = ZELK_THIN_NFA_DFA_PENDING;
        // The first scan of this path builds it and runs with it; the next one only uses it.
        for (int round = 0; round < 2; round++) {
            EXPECT_EQ(scan_records(nfa.get(), in, exec_flags, ctx), want)
                << path.name << ", round " << round;
            EXPECT_EQ(zelk_thin_nfa_dfa_kind(nfa.get()), 1) << path.name;
            EXPECT_EQ(zelk_thin_nfa_test_dfa_builds(), builds + 1) << path.name;
        }
    }
}

TEST(ThinNfaDfa, EightFirstScansOfALoadedHandleBuildOneDfa) {
    std::mt19937 rng(78);
    const std::vector<Lit> lits = dictionary_lits(rng, 1000);
    ASSERT_FALSE(lits.empty());
    const std::vector<uint8_t> image = [&] {
        tn::Nfa nfa = tn::compile(lits, 0);
        // An ASSERT cannot be used here because it returns without a value and this lambda returns
        // a vector. A failed compile gives an empty image instead, which the ASSERT below catches.
        EXPECT_TRUE(nfa);
        return nfa ? tn::image_of(nfa.get()) : std::vector<uint8_t>{};
    }();
    ASSERT_FALSE(image.empty());
    std::vector<tn::ScanInput> inputs(8);
    std::vector<Records> want(8);
    {
        // A separate handle supplies the reference, so its own first scan does not use up the
        // build that the threads are to race for.
        tn::Nfa single = tn::load(image);
        ASSERT_TRUE(single);
        for (int t = 0; t < 8; t++) {
            inputs[t].flat = tn::word_text(rng, 1 << 16);
            want[t] = scan_records(single.get(), inputs[t], t % 2 ? ZELK_PM_EXEC_ALL_MATCHES : 0u);
            EXPECT_FALSE(want[t].empty());
        }
    }
    for (int round = 0; round < 4; round++) {
        // A handle builds its DFA at most once, so each round needs a freshly loaded one to repeat
        // the race.
        tn::Nfa nfa = tn::load(image);
        ASSERT_TRUE(nfa);
        const uint64_t builds = zelk_thin_nfa_test_dfa_builds();
        std::vector<Records> first(8), later(8);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                // Each thread reports in and then waits for all eight, so that the first scans
                // start as close together as possible. Without this, the first thread could finish
                // its build before the last one starts.
                ready.fetch_add(1);
                while (ready.load() < 8)
                    std::this_thread::yield();
                const uint32_t flags = t % 2 ? ZELK_PM_EXEC_ALL_MATCHES : 0u;
                // During the race a first scan may build the DFA, find it ready, or use the BNFA
                // while another thread builds. The records must be the same in each case.
                first[t] = scan_records(nfa.get(), inputs[t], flags);
                later[t] = scan_records(nfa.get(), inputs[t], flags);
            });
        for (std::thread &th : threads)
            th.join();
        for (int t = 0; t < 8; t++) {
            EXPECT_EQ(first[t], want[t]) << "round " << round << ", thread " << t;
            EXPECT_EQ(later[t], want[t]) << "round " << round << ", thread " << t;
        }
        EXPECT_EQ(zelk_thin_nfa_test_dfa_builds(), builds + 1) << round;
        EXPECT_EQ(zelk_thin_nfa_dfa_kind(nfa.get()), 1) << round;
    }
}

// A copy of a loaded handle: made before any scan, or while the source builds, it builds its
// own on its first scan; made after the build it shares it; after a failed build it tries
// none. Either outlives the other.
TEST(ThinNfaDfa, CopiesOfALoadedHandle) {
    std::mt19937 rng(31);
    std::vector<Lit> lits;
    for (int i = 0; i < 50; i++)
        lits.push_back({random_bytes(rng, 2 + rng() % 6, 5), i});
    tn::Nfa plain = tn::compile_with_budget(lits, 0, 1);
    ASSERT_TRUE(plain);
    const std::vector<uint8_t> image = tn::image_of(plain.get());
    tn::ScanInput in;
    in.pieces = {random_bytes(rng, 200, 5)};
    in.flat = random_bytes(rng, 800, 5);
    const Records want = scan_records(plain.get(), in, ZELK_PM_EXEC_ALL_MATCHES);
    ASSERT_FALSE(want.empty());
    auto scan = [&](zelk_thin_nfa *nfa) { return scan_records(nfa, in, ZELK_PM_EXEC_ALL_MATCHES); };
    enum Before { no_scan, a_scan, a_build_running };
    const struct {
        const char *name;
        // 0 lets the build succeed; 1 is too small for a DFA, so the build settles without one and
        // stands in for a failure.
        size_t budget;
        Before before;
        bool shares; // the copy holds the source's DFA
        bool builds; // the copy's first scan builds one
    } cases[] = {
        {"before any scan", 0, no_scan, false, true},
        {"while the source builds", 0, a_build_running, false, true},
        {"after the source's build", 0, a_scan, true, false},
        {"after a failed build", 1, a_scan, false, false},
    };
    for (const auto &c : cases) {
        tn::Nfa src = tn::load_with_budget(image, c.budget);
        ASSERT_TRUE(src);
        if (c.before == a_scan) {
            EXPECT_EQ(scan(src.get()), want) << c.name;
        }
        // The state is changed only around the copy, to imitate a build running in another thread.
        // It is put back afterwards so that the source can still build on its own scan.
        if (c.before == a_build_running)
            src->dfa_state = ZELK_THIN_NFA_DFA_BUILDING;
        tn::Nfa dup(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(src.get())));
        ASSERT_TRUE(dup);
        if (c.before == a_build_running)
            src->dfa_state = ZELK_THIN_NFA_DFA_PENDING;
        // After a failed build both pointers are null and so equal, which is not sharing; hence
        // the null test.
        EXPECT_EQ(dup->dfa != nullptr && dup->dfa == src->dfa, c.shares) << c.name;
        // Read after any scan of the source, so the difference counts only the copy's own build.
        const uint64_t builds = zelk_thin_nfa_test_dfa_builds();
        EXPECT_EQ(scan(dup.get()), want) << c.name;
        EXPECT_EQ(zelk_thin_nfa_test_dfa_builds() - builds, c.builds ? 1u : 0u) << c.name;
        // Together with the build count, this shows that the copy of a source whose build was
        // running did not keep waiting for it but built a DFA of its own.
        EXPECT_EQ(zelk_thin_nfa_dfa_kind(dup.get()) != 0, c.shares || c.builds) << c.name;
        EXPECT_EQ(scan(src.get()), want) << c.name;
        src.reset();
        EXPECT_EQ(scan(dup.get()), want) << c.name;
    }

    // Under failures (a small list, so that the sweep stays short): a load, its copy before
    // any scan, both scanned, both destroyed.
    const std::vector<Lit> few(lits.begin(), lits.begin() + 6);
    tn::Nfa small = tn::compile_with_budget(few, 0, 1);
    ASSERT_TRUE(small);
    const std::vector<uint8_t> small_image = tn::image_of(small.get());
    // The scan lambda refers to in, so from here it scans the flat buffer alone, and both the
    // reference and the sweep use that smaller input.
    in.pieces.clear();
    const Records small_want = scan(small.get());
    ASSERT_FALSE(small_want.empty());
    FailmemOff off;
    OutputCapture quiet;
    EXPECT_GT(with_alloc_failures([&] {
                  tn::Nfa src = tn::load(small_image);
                  if (!src)
                      return;
                  tn::Nfa dup(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(src.get())));
                  if (!dup)
                      return;
                  // The copy is scanned before its source and, as the later local, is also
                  // destroyed first. The cases above destroy the source first, so both orders are
                  // covered.
                  for (zelk_thin_nfa *nfa : {dup.get(), src.get()}) {
                      int rc = 0;
                      Records got =
                          scan_records(nfa, in, ZELK_PM_EXEC_ALL_MATCHES, nullptr, 0, &rc);
                      if (rc == 0) {
                          EXPECT_EQ(got, small_want);
                      }
                  }
              }),
              1);
}
