// Thin NFA compilation: the layout of the BNFA, the full/partial decisions, failure links,
// shared pattern lists, the options and the limits of the binary form.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_config.h"
#include "platform/plat_os.h"
#include "pm/zelk_thin_nfa_compile.h"
#include "support/output_capture.h"
#include "support/thin_nfa_support.h"
#include "zelk_us_adaptor.h"

using tn::Lit;

namespace {

// The compile steps one by one, so that the compile-time states stay visible.
struct Built {
    std::vector<Lit> lits; // the states' texts point into these
    // Kept beside comp, which is created with its address, so the two have the same lifetime.
    zelk_pm_error err{};
    zelk_thin_nfa_comp *comp = nullptr;
    // Stays -1 if an earlier step stops the build, so a caller that checks rc also catches
    // failures before the BNFA.
    int rc = -1; // of the BNFA build
    ~Built() { zelk_thin_nfa_comp_destroy(comp); }
    // The handle stays with comp and ends with it, so callers must not wrap it in a tn::Nfa of
    // their own. It needs a comp that exists.
    zelk_thin_nfa *nfa() const { return comp->bnfa; }

    // Follows trie children only, never failure links, so it finds exactly the state of this path.
    // If a byte has no child the result turns null and stays null for the rest of the path.
    zelk_thin_nfa_state *state(const std::string &path, bool anchored = false) const {
        zelk_thin_nfa_state *s = anchored ? comp->anchored_root : comp->root;
        for (char ch : path) {
            // The trie holds translated bytes, so a caseless build finds the same state for "ABC"
            // and "abc".
            uint8_t b = comp->xlation ? comp->xlation[(uint8_t)ch] : (uint8_t)ch;
            zelk_thin_nfa_state *c = s ? s->children : nullptr;
            while (c && c->ch != b)
                c = c->next_sibling;
            s = c;
        }
        return s;
    }
    // Counts by walking the states, independently of comp->num_full_states, which it is compared
    // with. The walk starts at state 0 and has to take in the anchored root too, as that one also
    // owns a table.
    uint32_t count_full() const {
        uint32_t n = 0;
        for (zelk_thin_nfa_state *s = comp->root; s;
             s = zelk_thin_nfa_get_subsequent_state(comp, s))
            n += (s->flags & ZELK_TNS_FULL) ? 1 : 0;
        return n;
    }
};

std::unique_ptr<Built> build(const std::vector<Lit> &lits, uint32_t comp_flags = 0) {
    // On the heap, so that the strings and the error keep their addresses when the result is
    // returned; the trie keeps pointers into them.
    auto b = std::make_unique<Built>();
    b->lits = lits;
    zelk_pm_error_init(&b->err);
    b->comp = zelk_thin_nfa_comp_create(&b->err);
    EXPECT_NE(b->comp, nullptr);
    // Options and translation table come before the first pattern: they decide under which root an
    // anchored pattern goes and which bytes the trie stores.
    zelk_thin_nfa_select_options(b->comp, comp_flags);
    EXPECT_EQ(zelk_thin_nfa_create_xlation_tab(b->comp, comp_flags), 0);
    uint32_t highest = 0;
    for (const Lit &l : b->lits) {
        // The text must come from b->lits and not from the caller's list, which may be a temporary
        // that ends before the states are looked at.
        zelk_pmglob_string s{const_cast<char *>(l.bytes.data()), (uint32_t)l.bytes.size(), l.id,
                             l.flags};
        if (zelk_thin_nfa_add_pattern_to_trie(b->comp, &s) != 0)
            return b;
        highest = std::max<uint32_t>(highest, (uint32_t)l.id);
    }
    // Failure links need the complete trie, and the BNFA build needs the links, so these two steps
    // come last and in this order.
    if (zelk_thin_nfa_calc_fail_states(b->comp) != 0)
        return b;
    // The second argument is a count, hence highest id plus one: a single pattern with id 0 gives
    // num_pattern_ids 1.
    b->rc = zelk_thin_nfa_build_bnfa(b->comp, highest + 1);
    return b;
}

// nfa->bnfa points at offset 0 and not at the start of the block, so this leaves out the full
// tables and returns only match words and partial states.
std::vector<uint8_t> nonneg_bytes(const zelk_thin_nfa *nfa) {
    return std::vector<uint8_t>(nfa->bnfa, nfa->bnfa + nfa->max_offset);
}

// Taken from the start of the block, so the full states' depths come first.
std::vector<uint8_t> depth_map(const zelk_thin_nfa *nfa) {
    return std::vector<uint8_t>(nfa->depth_map_block, nfa->depth_map_block + nfa->depth_map_size);
}

// Entries of a full table are plain signed offsets and can be compared directly, without decoding.
int32_t full_entry(const zelk_thin_nfa *nfa, int32_t state, uint8_t b) {
    int32_t v;
    std::memcpy(&v, nfa->bnfa + state + 4 * b, 4);
    return v;
}

// Captures output with the thin NFA's traces printable.
struct Traces {
    // Needed before the compile whose traces a test reads; the capture member is already active at
    // this point.
    Traces() { tdAddTopic("Z_THINNFA", ZELK_DEBUG_SEVERITY_INFO, 5); }
    ~Traces() { plat_td_reset(); }
    OutputCapture out;
};

// Compiles the same list twice and compares the serialized bytes, so any difference in layout,
// links or lists shows up. The caller's settings hold for both compiles; only recursion differs.
void expect_same_without_recursion(const std::vector<Lit> &lits, uint32_t flags) {
    tn::Nfa a = tn::compile(lits, flags);
    ASSERT_TRUE(a);
    std::vector<uint8_t> with = tn::image_of(a.get());
    // Set after the first compile, which has to run with recursion as configured.
    tn::ScopedEnv env("ZELK_PM_ENABLE_RECURSIVE_COMPILE", "0");
    tn::Nfa b = tn::compile(lits, flags);
    ASSERT_TRUE(b);
    EXPECT_EQ(tn::image_of(b.get()), with);
}

// Covers the ways out that skip the reset at the end of a loop round, such as a failed assertion.
struct TunableGuard {
    ~TunableGuard() { zelk_tunables_reset_defaults(); }
};

} // namespace

TEST(ThinNfaCompile, LayoutRows) {
    TunableGuard tunables;
    std::string children16, children63, children64;
    // The sets of 63 and 64 children lie on either side of what a partial state can hold. The
    // tunable is raised to 100 for both, yet 64 children still make the state full.
    for (int i = 0; i < 64; i++) {
        if (i < 16)
            children16 += (char)('A' + i);
        if (i < 63)
            children63 += (char)(0x80 + i);
        children64 += (char)(0x80 + i);
    }
    // One literal per byte behind a common prefix, so the prefix state gets exactly that many
    // children. Ids count up from 0.
    auto with_children = [](const std::string &prefix, const std::string &bytes) {
        std::vector<Lit> lits;
        for (size_t i = 0; i < bytes.size(); i++)
            lits.push_back({prefix + bytes[i], (int)i});
        return lits;
    };
    struct Case {
        const char *what;
        std::vector<Lit> lits;
        uint32_t comp_flags;
        // Runs after the environment is cleared and before the compile; null means defaults.
        std::function<void()> setup;
        std::function<void(const Built &)> check;
    };
    const Case cases[] = {
        {"abc, defaults",
         {{"abc", 0}},
         0,
         nullptr,
         [](const Built &b) {
             const zelk_thin_nfa *n = b.nfa();
             // Three full tables of 1024 bytes put the root at -3072, one level after the other.
             // Only abc is partial and starts at 0.
             EXPECT_EQ(b.comp->root->offset, -3072);
             EXPECT_EQ(b.state("a")->offset, -2048);
             EXPECT_EQ(b.state("ab")->offset, -1024);
             // The first word is a match word with list offset 0. The second is a header without
             // transitions: as a little-endian word it is 0xFFFFFD00, whose upper 24 bits are -3,
             // that is table -3 at -3072, the root.
             EXPECT_EQ(nonneg_bytes(n),
                       (std::vector<uint8_t>{0x01, 0, 0, 0, 0x00, 0xFD, 0xFF, 0xFF}));
             EXPECT_EQ(n->max_offset, 8);
             EXPECT_EQ(n->pat_array_size, 16u);
             // One byte per full table, then one per word from offset 0: depths 0, 1 and 2 for the
             // tables, and 3 for both words of abc.
             EXPECT_EQ(depth_map(n), (std::vector<uint8_t>{0, 1, 2, 3, 3}));
             EXPECT_EQ(zelk_thin_get_serialize_size((void *)n), 3409);
             EXPECT_EQ(n->num_pattern_ids, 1u);
         }},
        {"ab: match word, then a jump to its full table",
         {{"ab", 0}},
         0,
         nullptr,
         [](const Built &b) {
             // The state counts as full and its offset is its table, but a scan comes in through
             // the match word at 0. The header behind it holds -1 in its upper bits, which leads
             // to the table at -1024 and not to a failure state.
             EXPECT_EQ(b.state("ab")->offset, -1024);
             EXPECT_EQ(nonneg_bytes(b.nfa()),
                       (std::vector<uint8_t>{0x01, 0, 0, 0, 0x00, 0xFF, 0xFF, 0xFF}));
         }},
        {"caseless ABC and abc share one path",
         {{"ABC", 0}, {"abc", 1}},
         ZELK_PM_COMP_CASELESS_TIER1,
         nullptr,
         [](const Built &b) {
             // The root and three states: the second pattern adds none.
             EXPECT_EQ(b.comp->num_states, 4u);
             const zelk_thin_nfa *n = b.nfa();
             EXPECT_TRUE(n->flags & ZELK_THIN_NFA_XLATION);
             // Steps through the full tables. Upper and lower case of a letter differ by 32 and
             // must lead to the same target in each of them.
             for (int32_t f = n->min_offset; f < 0; f += 1024)
                 for (int c = 'a'; c <= 'z'; c++)
                     EXPECT_EQ(full_entry(n, f, (uint8_t)c), full_entry(n, f, (uint8_t)(c - 32)));
         }},
        {"reduce size: full to depth 1",
         {{"abc", 0}},
         ZELK_PM_COMP_REDUCE_SIZE,
         nullptr,
         [](const Built &b) {
             EXPECT_TRUE(b.state("a")->flags & ZELK_TNS_FULL);
             EXPECT_FALSE(b.state("ab")->flags & ZELK_TNS_FULL);
             EXPECT_EQ(b.nfa()->min_offset, -2048);
         }},
        // Without the identical-byte rule, which makes the end of every run from the root full.
        {"ZELK_PM_FULL_TIERS_NUM=1: root only",
         {{"abc", 0}},
         0,
         [] {
             // The ScopedEnv objects around the setup put the variable back at the end of the
             // round.
             setenv("ZELK_PM_FULL_TIERS_NUM", "1", 1);
             zelk_thin_nfa_optimize_contig_chars = 0;
         },
         [](const Built &b) {
             EXPECT_FALSE(b.state("a")->flags & ZELK_TNS_FULL);
             EXPECT_EQ(b.nfa()->min_offset, -1024);
         }},
        {"ZELK_PM_FULL_TIERS_NUM negative counts as 0",
         {{"abc", 0}},
         0,
         [] {
             setenv("ZELK_PM_FULL_TIERS_NUM", "-5", 1);
             zelk_thin_nfa_optimize_contig_chars = 0;
         },
         [](const Built &b) {
             // With no full tiers there is still one table, because the root is full in any case.
             EXPECT_EQ(b.comp->full_tiers, 0u);
             EXPECT_EQ(b.nfa()->min_offset, -1024);
         }},
        {"full tiers from the product configuration",
         {{"abc", 0}},
         0,
         [] { plat_config_test_set("ZT1", "ZELK_PM_FULL_TIERS_NUM", "2"); },
         [](const Built &b) { EXPECT_EQ(b.nfa()->min_offset, -2048); }},
        {"anchored, option on: anchored root first, branch partial",
         {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}, {"xyz", 1}},
         0,
         nullptr,
         [](const Built &b) {
             ASSERT_NE(b.comp->anchored_root, nullptr);
             // The anchored root takes the lowest table and the normal root the next one; scans
             // rely on this order to find their start.
             EXPECT_EQ(b.comp->anchored_root->offset, b.nfa()->min_offset);
             EXPECT_EQ(b.comp->root->offset, b.nfa()->min_offset + 1024);
             EXPECT_EQ(b.nfa()->flags & ZELK_THIN_NFA_ANCHORED_ROOT, ZELK_THIN_NFA_ANCHORED_ROOT);
             // State a under the anchored root stays partial at the same depth at which x under
             // the normal root becomes full.
             EXPECT_FALSE(b.state("a", true)->flags & ZELK_TNS_FULL);
             EXPECT_FALSE(b.state("ab", true)->flags & ZELK_TNS_FULL);
             EXPECT_TRUE(b.state("x")->flags & ZELK_TNS_FULL);
         }},
        {"anchored, option off: under the root",
         {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}},
         0,
         [] { setenv("ZELK_PM_ENABLE_ANCHOR_OPT", "0", 1); },
         [](const Built &b) {
             // Without the option there is no second root, and neither the table nor the flag for
             // it may appear.
             EXPECT_EQ(b.comp->anchored_root, nullptr);
             EXPECT_EQ(b.nfa()->flags & ZELK_THIN_NFA_ANCHORED_ROOT, 0u);
         }},
        {"16 children at depth 3: full", with_children("xyz", children16), 0, nullptr,
         [](const Built &b) { EXPECT_TRUE(b.state("xyz")->flags & ZELK_TNS_FULL); }},
        {"tunable 100: 63 children stay partial", with_children("xyz", children63), 0,
         [] { zelk_thin_nfa_max_partial_trans = 100; },
         [](const Built &b) { EXPECT_FALSE(b.state("xyz")->flags & ZELK_TNS_FULL); }},
        {"tunable 100: 64 children make it full", with_children("xyz", children64), 0,
         [] { zelk_thin_nfa_max_partial_trans = 100; },
         [](const Built &b) { EXPECT_TRUE(b.state("xyz")->flags & ZELK_TNS_FULL); }},
        {"aaaa + ab: aaaa full, a loses the run mark",
         {{"aaaa", 0}, {"ab", 1}},
         0,
         nullptr,
         [](const Built &b) {
             // The end of the run is full although it lies at depth 4. State aaa is inside the run
             // and stays partial; a has a second child, b, and so is no longer part of a pure run.
             EXPECT_TRUE(b.state("aaaa")->flags & ZELK_TNS_FULL);
             EXPECT_TRUE(b.state("aaaa")->flags & ZELK_TNS_SAME_RUN);
             EXPECT_FALSE(b.state("a")->flags & ZELK_TNS_SAME_RUN);
             EXPECT_FALSE(b.state("aaa")->flags & ZELK_TNS_FULL);
         }},
        {"xabc's failure link reduces to the root",
         {{"xabcd", 0}, {"xabce", 1}, {"abcd", 2}},
         0,
         nullptr,
         [](const Built &b) {
             // The longest suffix in the trie is abc, but its only child is d, which xabc has too.
             // Whatever xabc cannot take, abc cannot take either, so the link skips to where abc
             // itself fails, the root.
             EXPECT_EQ(b.state("xabc")->fail_state, b.comp->root);
             EXPECT_EQ(b.state("abc")->fail_state, b.comp->root);
         }},
        {"inherited ids after the state's own",
         {{"bcd", 7}, {"abcd", 3}},
         0,
         nullptr,
         [](const Built &b) {
             // abcd fails to bcd: its list is {3, 7}; the array holds {7} and {3, 7}.
             EXPECT_EQ(b.nfa()->pat_array_size, 16u + 28u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Clears what the surrounding environment may have set, and restores it after the
            // round, including anything the setup changed.
            tn::ScopedEnv tiers("ZELK_PM_FULL_TIERS_NUM", nullptr);
            tn::ScopedEnv anchor("ZELK_PM_ENABLE_ANCHOR_OPT", nullptr);
            if (c.setup)
                c.setup();
            auto b = build(c.lits, c.comp_flags);
            ASSERT_EQ(b->rc, 0);
            EXPECT_EQ(b->count_full(), b->comp->num_full_states);
            // Ties the layout to the count: the tables fill the space below 0 without gaps.
            EXPECT_EQ(b->nfa()->min_offset, -1024 * (int32_t)b->comp->num_full_states);
            EXPECT_EQ(zelk_thin_nfa_is_valid(b->nfa()), 1);
            tn::Nfa copy(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(b->nfa())));
            EXPECT_EQ(zelk_thin_nfa_is_valid(copy.get()), 1);
            tn::Nfa loaded = tn::load(tn::image_of(b->nfa()));
            EXPECT_EQ(zelk_thin_nfa_is_valid(loaded.get()), 1);
            c.check(*b);
            // Inside the block, so that the row's own settings also apply to these two compiles.
            expect_same_without_recursion(c.lits, c.comp_flags);
        }
        // Configuration and tunables are not covered by the ScopedEnv objects, so they are cleared
        // by hand before the next row.
        plat_config_test_clear();
        zelk_tunables_reset_defaults();
    }
}

TEST(ThinNfaCompile, SharedListsShrinkTheArray) {
    Traces t;
    tn::Nfa nfa = tn::compile({{"foo", 5}, {"bar", 5}});
    ASSERT_TRUE(nfa);
    // Both strings report just id 5, so their lists are equal and one copy of 4 + 12 bytes serves
    // both match states.
    EXPECT_EQ(nfa->pat_array_size, 16u);
    EXPECT_TRUE(t.out.contains("reducing size from 32 to 16"));
}

TEST(ThinNfaCompile, SameIdTwiceIsStoredOnce) {
    auto b = build({{"abc", 4}, {"abc", 4}, {"abc", 9}});
    // A list is a count word and 12 bytes per id. Three additions of abc leave two ids, hence 4 +
    // 2 * 12 = 28 bytes.
    ASSERT_EQ(b->rc, 0);
    // One list {4, 9}.
    EXPECT_EQ(b->nfa()->pat_array_size, 4u + 24u);
    uint32_t first;
    // The first id comes right after the count word, at byte 4.
    std::memcpy(&first, b->nfa()->pat_array + 4, 4);
    EXPECT_EQ(first, 4u);
}

TEST(ThinNfaCompile, FailuresLeaveTheirDetail) {
    struct Case {
        const char *what;
        // A function, so that the large inputs are built only when their row runs.
        std::function<std::vector<Lit>()> lits;
        // Text looked for in the printed output; the detail below is what the caller finds in the
        // error.
        const char *message;
        const char *detail;
    };
    // States are kept in blocks of 1000, numbered 0 to 999. The root is state 0, so a string of
    // 1,000,000 bytes needs state 1,000,000, which falls in block 1000.
    const Case cases[] = {
        {"empty list", [] { return std::vector<Lit>{}; }, "no finite states?!",
         "no finite states?!"},
        {"one string of 1,000,000 bytes",
         [] {
             return std::vector<Lit>{{std::string(1000000, 'q'), 0}};
         },
         "State 1000000 in block 1000 exceeds limit 1000", "Failed to allocate state"},
        {"a x k, k = 1..1700: pattern array past 2^24",
         [] {
             // At depth k the list holds k ids, one for each shorter run and its own. That makes
             // 1700 * 1701 / 2 = 1,445,850 entries of 12 bytes and 1700 count words, 17,357,000
             // bytes in total against a limit of 16,777,216.
             std::vector<Lit> l;
             for (int k = 1; k <= 1700; k++)
                 l.push_back({std::string(k, 'a'), k});
             return l;
         },
         "Pattern array of", "Thin NFA exceeds the limits of its binary form"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Lit> lits = c.lits();
        // Both totals are taken before the compile and compared at the end: a failed compile must
        // give back what it had allocated.
        int before = zelk_pmglob_memory_get_alloc_total();
        int64_t zt_before = zt_tally_bytes();
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        OutputCapture out;
        plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
        tn::Nfa nfa = tn::compile(lits, 0, &err);
        plat_td_reset();
        EXPECT_FALSE(nfa);
        EXPECT_TRUE(out.contains(c.message)) << out.text().substr(0, 2000);
        ASSERT_NE(err.message, nullptr);
        EXPECT_STREQ(err.message, c.detail);
        EXPECT_EQ(err.type, 1);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
        EXPECT_EQ(zt_tally_bytes(), zt_before);
    }
}

TEST(ThinNfaCompile, LargestInputsThatFit) {
    std::mt19937 rng(1999);
    // One byte less than the failing length: with the root this is exactly 1,000,000 states.
    std::string big(999999, 'a');
    for (char &ch : big)
        ch = (char)('a' + rng() % 26);
    tn::Nfa one = tn::compile({{big, 0}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->stat_states, 1000000u);
    EXPECT_EQ(one->max_depth, 999999u);
    // A hit gives the id and the position of the last byte. The pattern starts at 2, so it ends at
    // 2 + 999,999 - 1 = 1,000,000.
    EXPECT_EQ(tn::scan_flat(one.get(), "xx" + big), (tn::Hits{{0, 999999 + 1}}));

    std::vector<Lit> runs;
    // Up to 1600 the lists take 1,280,800 * 12 + 6,400 = 15,376,000 bytes, which still fits below
    // 2^24.
    for (int k = 1; k <= 1600; k++)
        runs.push_back({std::string(k, 'a'), k});
    tn::Nfa nfa = tn::compile(runs);
    ASSERT_TRUE(nfa);
    EXPECT_LT(nfa->pat_array_size, 1u << 24);
    EXPECT_EQ(zelk_thin_nfa_is_valid(nfa.get()), 1);
    tn::Hits hits = tn::scan_flat(nfa.get(), std::string(40, 'a'));
    // Runs of 1 to 40 bytes fit into the text, and each id appears once although the shorter runs
    // end in several places. Id 1 is first found at byte 0.
    EXPECT_EQ(hits.size(), 40u);
    EXPECT_EQ(*hits.begin(), (std::pair<int, uint32_t>{1, 0}));
}

TEST(ThinNfaCompile, RecursionOffGivesTheSameBytesOverRandomLists) {
    std::mt19937 rng(20261221);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The small alphabets make words share prefixes and suffixes, which gives many failure
        // links and inherited ids; the large one gives wide, shallow tries.
        const char *alphabets[] = {"ab", "abcd", "abcdefghijklmnopqrstuvwxyz"};
        std::string alpha = alphabets[rng() % 3];
        std::vector<Lit> lits;
        size_t n = 1 + rng() % 60;
        for (size_t i = 0; i < n; i++) {
            std::string s(1 + rng() % 10, 'a');
            for (char &ch : s)
                ch = alpha[rng() % alpha.size()];
            uint32_t flags = (rng() % 8 == 0) ? ZELK_PM_PATT_START_ANCHORED : 0;
            // Only 40 ids for up to 60 patterns, so ids repeat within a list.
            lits.push_back({s, (int)(rng() % 40), flags});
        }
        uint32_t comp_flags = (rng() % 3 == 0) ? ZELK_PM_COMP_CASELESS_TIER1 : 0;
        expect_same_without_recursion(lits, comp_flags);
    }
}

TEST(ThinNfaCompile, StateNames) {
    auto b = build({{"a\x01z", 0, ZELK_PM_PATT_START_ANCHORED}, {"ok", 1}});
    ASSERT_EQ(b->rc, 0);
    EXPECT_STREQ(zelk_thin_nfa_state_name(b->comp->root), "ROOT/0");
    EXPECT_STREQ(zelk_thin_nfa_state_name(b->comp->anchored_root), "^ROOT/1");
    // A name is the path, with a caret in front under the anchored root and a dot for an
    // unprintable byte, then the state's number. After the two roots the states a, a. and a.z get
    // 2, 3 and 4.
    EXPECT_STREQ(zelk_thin_nfa_state_name(b->state("a\x01z", true)), "^a.z/4");
    EXPECT_STREQ(zelk_thin_nfa_state_name(nullptr), "NULL/-1");
}
