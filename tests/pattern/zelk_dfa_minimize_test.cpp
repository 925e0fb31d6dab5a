// DFA minimisation: the merging rules, the numbering of the result, a byte-identical
// differential against the pair-matrix table filling on random DFAs, large inputs with the
// state limit off, and clean failures.
#include "zelk_dfa.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "zelk_pm.h"
#include "zelk_us_adaptor.h"

namespace {

// The classic table filling over a lower-triangular pair matrix, built as directly as the
// algorithm reads: the reference the partition refinement must match byte for byte.
zelk_dfa *table_filling_minimize(zelk_dfa *dfa) {
    // Needs a complete DFA, because each target is used as a state id without a check. The matrix
    // has one cell per unordered pair, n * (n - 1) / 2, which keeps this function to small inputs.
    const uint32_t n = zelk_dfa_get_num_of_states(dfa);
    std::vector<int32_t> cells((size_t)n * (n - 1) / 2);
    // Valid only for i > j. Row i starts after the i * (i - 1) / 2 cells of the rows above it, so
    // the pair (3, 1) is at 3 + 1 = 4.
    auto cell = [&](uint32_t i, uint32_t j) -> int32_t & {
        return cells[(size_t)i * (i - 1) / 2 + j];
    };
    // Accepts a pair in either order and treats a state as equal to itself, which has no cell. 1
    // means not yet told apart, 0 means known to differ.
    auto get = [&](uint32_t a, uint32_t b) {
        if (a == b)
            return 1;
        return a > b ? cell(a, b) : cell(b, a);
    };
    auto st = [&](uint32_t i) { return zelk_dfa_state_by_id(dfa, i); };
    // The first split looks only at whether a state is final and ignores its ids. This is why
    // finals with different ids can merge.
    for (uint32_t i = 1; i < n; i++)
        for (uint32_t j = 0; j < i; j++)
            cell(i, j) = zelk_dfa_state_is_final(st(i)) == zelk_dfa_state_is_final(st(j));
    // Repeats until a full pass changes nothing. Cells only go from 1 to 0, so the loop ends, and
    // using a cell cleared earlier in the same pass only gets there sooner.
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t i = 1; i < n; i++) {
            for (uint32_t j = 0; j < i; j++) {
                if (cell(i, j) != 1)
                    continue;
                for (int b = 0; b < 256; b++) {
                    uint32_t s = st(i)->next[b], t = st(j)->next[b];
                    // Two states differ as soon as one byte leads them to targets already known to
                    // differ. Equal targets can never tell them apart.
                    if (s != t && get(s, t) == 0) {
                        cell(i, j) = 0;
                        changed = true;
                        break;
                    }
                }
            }
        }
    }
    std::vector<int> cls(n, -1);
    // Each class is named by its lowest state, since g rises and takes the first state without a
    // class. Equivalence is transitive once the table is stable, so the inner loop never moves a
    // state out of an earlier class.
    for (uint32_t g = 0; g < n; g++) {
        if (cls[g] != -1)
            continue;
        cls[g] = (int)g;
        for (uint32_t i = g + 1; i < n; i++)
            if (cell(i, g) == 1)
                cls[i] = (int)g;
    }
    // Sized for the n input states, as the result cannot have more.
    zelk_dfa *min = zelk_dfa_create_block_dfa(zelk_dfa_get_flags(dfa), nullptr, n, dfa->index_size,
                                              "zelk_dfa_minimize");
    std::vector<zelk_dfa_state *> res(n);
    for (uint32_t i = 0; i < n; i++) {
        if (cls[i] != (int)i) {
            // The representative has a lower index, so its result state already exists. New ids
            // follow the order of the representatives: classes 0, 1 and 3 become states 0, 1 and
            // 2.
            res[i] = res[cls[i]];
            continue;
        }
        res[i] = zelk_dfa_state_create(min);
        // Only the first id of the representative is carried over, together with its anchored
        // mark. Ids of merged states are dropped.
        if (zelk_dfa_state_is_final(st(i)))
            zelk_dfa_state_set_final_ex(res[i], st(i)->pattern_ids->id,
                                        zelk_dfa_state_is_anchored_final(st(i)));
    }
    zelk_dfa_set_initial_state(min, res[zelk_dfa_get_initial_state(dfa)->id]);
    // A second pass, because a transition may lead to a state with a higher number, which must
    // exist first. Taking only the representative's targets is enough, since the other members
    // lead to the same classes.
    for (uint32_t i = 0; i < n; i++)
        if (cls[i] == (int)i)
            for (int b = 0; b < 256; b++)
                zelk_dfa_state_add_trans_ex(res[i], (uint8_t)b, res[st(i)->next[b]], 1);
    return min;
}

class DfaMinimize : public ::testing::Test {
  protected:
    void SetUp() override { zelk_tunables_reset_defaults(); }
    void TearDown() override { zelk_tunables_reset_defaults(); }

    // A DFA from a table: per state its final id (0: not final) and its target for 'a' (all
    // other bytes go to `rest`).
    struct Row {
        // As 0 stands for not final, a table cannot describe a final state with id 0.
        uint32_t final_id;
        uint32_t on_a, rest;
    };
    // Row 0 becomes the initial state, so the table must not be empty. All states are created
    // before any transition because rows may point forward. Finals get a flag and aux 9 so that a
    // result that kept them would be noticed.
    static zelk_dfa *from_rows(const std::vector<Row> &rows) {
        zelk_dfa *dfa = zelk_dfa_create(0, nullptr);
        std::vector<zelk_dfa_state *> st;
        for (size_t i = 0; i < rows.size(); i++)
            st.push_back(zelk_dfa_state_create(dfa));
        for (size_t i = 0; i < rows.size(); i++) {
            for (int b = 0; b < 256; b++)
                zelk_dfa_state_add_trans(st[i], (uint8_t)b,
                                         st[b == 'a' ? rows[i].on_a : rows[i].rest]);
            if (rows[i].final_id)
                zelk_dfa_state_set_final(st[i], rows[i].final_id, ZELK_PM_PATT_AUX_IS_LENGTH, 9);
        }
        zelk_dfa_set_initial_state(dfa, st[0]);
        return dfa;
    }
    // Returns the raw table entry, which equals the target's id as long as the DFA has not been
    // finalised.
    static uint16_t target(zelk_dfa *dfa, uint32_t id, uint8_t b) {
        return zelk_dfa_state_by_id(dfa, id)->next[b];
    }
};

// In the last case rows 1 and 2 both go to 3 on 'a' and to 0 otherwise, so they merge into state 1
// and row 3 becomes state 2. Row 0 went to 2 and 1, and now goes to 1 on every byte. The third
// case keeps rows 0 and 2 apart because the other bytes lead only row 2 to the final state.
TEST_F(DfaMinimize, MergingRules) {
    struct Case {
        const char *what;
        std::vector<Row> rows;
        uint32_t states;
        std::vector<uint32_t> final_ids; // per result state, 0 when not final
        std::vector<uint16_t> on_a, rest;
    } cases[] = {
        {"already minimal keeps the input's numbering",
         {{0, 1, 0}, {0, 2, 0}, {5, 2, 0}},
         3,
         {0, 0, 5},
         {1, 2, 2},
         {0, 0, 0}},
        {"finals with different ids merge under the lower's id",
         {{0, 1, 2}, {7, 0, 0}, {6, 0, 0}},
         2,
         {0, 7},
         {1, 0},
         {1, 0}},
        {"a final and a non-final never merge",
         {{0, 1, 2}, {3, 1, 1}, {0, 1, 1}},
         3,
         {0, 3, 0},
         {1, 1, 1},
         {2, 1, 1}},
        {"non-finals with equal targets merge and take their transitions",
         {{0, 2, 1}, {0, 3, 0}, {0, 3, 0}, {4, 3, 3}},
         3,
         {0, 0, 4},
         {1, 2, 2},
         {1, 0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zelk_dfa *in = from_rows(c.rows);
        zelk_dfa *min = zelk_dfa_minimize(in);
        ASSERT_NE(min, nullptr);
        ASSERT_EQ(zelk_dfa_get_num_of_states(min), c.states);
        EXPECT_EQ(zelk_dfa_get_initial_state(min)->id, 0);
        for (uint32_t i = 0; i < c.states; i++) {
            zelk_dfa_state *s = zelk_dfa_state_by_id(min, i);
            EXPECT_EQ(s->pattern_ids ? s->pattern_ids->id : 0, c.final_ids[i]) << i;
            if (s->pattern_ids) {
                EXPECT_EQ(s->pattern_ids->flags, 0u); // flags and aux are not carried
                EXPECT_EQ(s->pattern_ids->aux, 0u);
            }
            EXPECT_EQ(target(min, i, 'a'), c.on_a[i]) << i;
            // 'z' stands for all bytes other than 'a', which from_rows sends to one target.
            EXPECT_EQ(target(min, i, 'z'), c.rest[i]) << i;
            EXPECT_EQ(s->states_list, nullptr);
        }
        // The input is checked as well as the result: minimising must not leave a list on any of
        // its states.
        for (uint32_t i = 0; i < zelk_dfa_get_num_of_states(in); i++)
            EXPECT_EQ(zelk_dfa_state_by_id(in, i)->states_list, nullptr);
        // Comes after the target checks, which read the table entries as plain ids.
        EXPECT_EQ(zelk_dfa_is_valid(zelk_dfa_finalize(min)), 1);
        zelk_dfa_destroy(min);
        zelk_dfa_destroy(in);
    }
}

TEST_F(DfaMinimize, IncompleteInputFailsAndStaysUsable) {
    zelk_dfa *in = from_rows({{0, 1, 0}, {2, 1, 0}});
    uint16_t saved = target(in, 1, 'q');
    // Written straight into the table to make the state incomplete, as 0xFFFF names no state. The
    // old target is saved so that the same DFA can be repaired below.
    zelk_dfa_state_by_id(in, 1)->next['q'] = 0xFFFF;
    OutputCapture out;
    EXPECT_EQ(zelk_dfa_minimize(in), nullptr);
    EXPECT_EQ(zelk_dfa_minimize(nullptr), nullptr);
    EXPECT_TRUE(out.contains("zelk_dfa_minimize called with NULL dfa"));
    zelk_dfa_state_by_id(in, 1)->next['q'] = saved;
    // Succeeds only if the failed call left the input unchanged. One state is final and the other
    // is not, so both remain.
    zelk_dfa *min = zelk_dfa_minimize(in);
    ASSERT_NE(min, nullptr);
    EXPECT_EQ(zelk_dfa_get_num_of_states(min), 2u);
    zelk_dfa_destroy(min);
    zelk_dfa_destroy(in);
}

TEST_F(DfaMinimize, PrintsGroupsAndTheSizes) {
    // The same table as the last merging case. Groups carry the number of their lowest input
    // state, so the third is printed as 3 although it becomes state 2 of the result.
    zelk_dfa *in = from_rows({{0, 2, 1}, {0, 3, 0}, {0, 3, 0}, {4, 3, 3}});
    OutputCapture out;
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
    zelk_dfa *min = zelk_dfa_minimize(in);
    plat_td_set_all_printable(-1);
    EXPECT_TRUE(out.contains("new group: 0\nnew group: 1\nnew group: 3\n"));
    EXPECT_TRUE(out.contains("-------GROUPS: -----------\nindex: 0 ID: 0 group: 0\n"
                             "index: 1 ID: 1 group: 1\nindex: 2 ID: 2 group: 1\n"));
    EXPECT_TRUE(out.contains("zelk_dfa_minimize: minimized from 4 states to 3 states\n"));
    zelk_dfa_destroy(min);
    zelk_dfa_destroy(in);
}

// 300 random complete DFAs, seeds fixed: the refinement's result serialises to the very bytes
// of the table filling's.
TEST_F(DfaMinimize, MatchesTableFillingByteForByte) {
    int shrunk = 0;
    // The settings cycle with different periods, so their combinations vary over the seeds. Seed
    // 20 gives 21 states and 1 + 21 * 6 / 8 = 16 classes, and seed 60 gives the one-state DFA,
    // whose pair matrix is empty.
    for (uint32_t seed = 1; seed <= 300; seed++) {
        RandomDfaSpec spec;
        spec.seed = seed;
        spec.states = 1 + seed % 60;
        spec.classes = seed % 3 == 0 ? 0 : 1 + (spec.states * (seed % 7)) / 8;
        spec.byte_groups = seed % 10 == 0 ? 256 : 1 + seed % 5;
        spec.final_percent = 10 + seed % 50;
        spec.dfa_flags = seed % 4 == 0 ? ZELK_DFA_FLAG_START_ANCHORED : 0;
        zelk_dfa *in = build_random_dfa(spec);
        ASSERT_NE(in, nullptr);
        zelk_dfa *expect = table_filling_minimize(in);
        zelk_dfa *got = zelk_dfa_minimize(in);
        ASSERT_NE(got, nullptr) << seed;
        // Adds 1 when the result has fewer states than the input.
        shrunk += zelk_dfa_get_num_of_states(got) < spec.states;
        // The image includes the state numbers, ids and transitions, so a correct partition
        // numbered in another order would still fail.
        ASSERT_EQ(dfa_image(got), dfa_image(expect)) << "seed " << seed;
        zelk_dfa_destroy(got);
        zelk_dfa_destroy(expect);
        zelk_dfa_destroy(in);
    }
    EXPECT_GT(shrunk, 150); // the cases exercise merging, not only minimal inputs
}

// Checks the refinement against itself: the doubled DFA must give the same bytes as the single
// one, which also requires the same numbering of the result.
TEST_F(DfaMinimize, DoubledDfaMinimisesLikeTheOriginal) {
    for (uint32_t seed : {3u, 11u, 29u}) {
        RandomDfaSpec spec;
        spec.seed = seed;
        spec.states = 40;
        spec.classes = 25;
        zelk_dfa *in = build_random_dfa(spec);
        zelk_dfa *doubled = build_doubled_dfa(in, seed);
        zelk_dfa *a = zelk_dfa_minimize(in);
        zelk_dfa *b = zelk_dfa_minimize(doubled);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(dfa_image(a), dfa_image(b)) << seed;
        for (zelk_dfa *d : {in, doubled, a, b})
            zelk_dfa_destroy(d);
    }
}

// With the limit off, a 10,000-state input that shrinks into one block still finalises: the
// empty trailing block of the fixed-size result goes first.
TEST_F(DfaMinimize, LargeInputWithTheLimitOff) {
    // Switched off before anything is built, since the 10,000-state input has to be created too.
    zelk_dfa_should_limit_states = 0;
    RandomDfaSpec spec;
    spec.seed = 5;
    spec.states = 5000;
    zelk_dfa *in = build_random_dfa(spec);
    // At this size the pair matrix would need about 50 million cells, so doubling replaces the
    // table filling as the check.
    zelk_dfa *doubled = build_doubled_dfa(in, 5);
    ASSERT_EQ(zelk_dfa_get_num_of_states(doubled), 10000u);
    OutputCapture out;
    zelk_dfa *a = zelk_dfa_minimize(in);
    zelk_dfa *b = zelk_dfa_minimize(doubled);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dfa_image(a), dfa_image(b));
    // The blocks follow the 10,000 input states, not the smaller number left after merging. The
    // images above are equal all the same, as the block count is not among the fields written.
    EXPECT_EQ(b->num_blocks, 2);
    // Finalising works in place and returns its argument, so a and b remain two separate objects
    // to destroy.
    ASSERT_EQ(zelk_dfa_finalize(b), b);
    EXPECT_EQ(b->num_blocks, 1);
    // The remaining block is cut down to the states in use.
    EXPECT_EQ(b->block_capacity[0], zelk_dfa_get_num_of_states(b));
    // Unreached states take part too, so the result runs but need not be valid.
    std::vector<uint8_t> data(4096, 'k');
    zelk_queue *q = nullptr;
    EXPECT_EQ(zelk_dfa_exec(b, data.data(), 4096, nullptr, 0, &q, 0, nullptr, 0), 0);
    zelk_queue_cleanup(q);
    for (zelk_dfa *d : {in, doubled, a, b})
        zelk_dfa_destroy(d);
}

TEST_F(DfaMinimize, ResultStatesCountAgainstTheLimit) {
    RandomDfaSpec spec;
    spec.seed = 8;
    spec.states = 7600;
    spec.byte_groups = 16;
    // Off only while the input is built and on again before minimising, so the failure below comes
    // from creating the result's states and not from the input.
    zelk_dfa_should_limit_states = 0;
    zelk_dfa *in = build_random_dfa(spec);
    zelk_dfa_should_limit_states = 1;
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    // The DFA keeps a pointer to this local, which therefore has to live until the DFA is
    // destroyed at the end of the test.
    in->err = &err;
    OutputCapture out;
    EXPECT_EQ(zelk_dfa_minimize(in), nullptr);
    EXPECT_EQ(err.type, 2);
    // The failure comes after many result states have been made, and the input must be free of
    // lists even then.
    for (uint32_t i = 0; i < zelk_dfa_get_num_of_states(in); i++)
        ASSERT_EQ(zelk_dfa_state_by_id(in, i)->states_list, nullptr);
    zelk_dfa_destroy(in);
}

TEST_F(DfaMinimize, AllocationFailuresLeaveNothing) {
    RandomDfaSpec spec;
    spec.seed = 17;
    spec.states = 30;
    spec.classes = 12;
    zelk_dfa *in = build_random_dfa(spec);
    std::vector<uint8_t> expect;
    {
        // The reference image is made before allocations start to fail, so it is known to be
        // complete.
        zelk_dfa *min = zelk_dfa_minimize(in);
        expect = dfa_image(min);
        zelk_dfa_destroy(min);
    }
    FailmemOff off;
    OutputCapture out;
    int runs = with_alloc_failures([&] {
        zelk_dfa *min = zelk_dfa_minimize(in);
        // Checked whether or not this run succeeded, because the same input is used again in the
        // next one and a leftover list would affect it.
        for (uint32_t i = 0; i < zelk_dfa_get_num_of_states(in); i++)
            ASSERT_EQ(zelk_dfa_state_by_id(in, i)->states_list, nullptr);
        if (min) {
            EXPECT_EQ(dfa_image(min), expect);
        }
        zelk_dfa_destroy(min);
    });
    // Guards against a run that ends after a few allocations and so tests hardly any of the
    // failure paths.
    EXPECT_GT(runs, 10);
    zelk_dfa_destroy(in);
}

} // namespace
