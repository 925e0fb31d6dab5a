// The DFA model: block storage and numbering, the state limit, finals, finalisation with
// its execution addressing, duplication, the validity walk, states lists and clean failures.
#include "zelk_dfa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_dfa_internal.h"
#include "support/alloc_failures.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"
#include "zelk_pm.h"
#include "support/library_exports.h"

namespace {

// Every topic printable at ERR for the scope.
struct ErrPrintable {
    // Tying the severity to an object's lifetime undoes it even when an ASSERT returns early from
    // the test body, so later tests don't inherit the setting.
    ErrPrintable() { plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR); }
    ~ErrPrintable() { plat_td_set_all_printable(-1); }
};

// TearDown destroys dfa_, so a DFA stored there is freed even when an ASSERT ends the test early,
// and a test that leaves it null is fine too. The tunables are reset on both sides because some
// tests write zelk_dfa_should_limit_states, which is global.
class DfaModel : public ::testing::Test {
  protected:
    void SetUp() override { zelk_tunables_reset_defaults(); }
    void TearDown() override {
        zelk_dfa_destroy(dfa_);
        zelk_tunables_reset_defaults();
    }
    // A growing DFA of n states: state i goes to i + 1 on every byte, the last back to 0.
    zelk_dfa *ring(uint32_t n, uint32_t flags = 0) {
        zelk_dfa *dfa = zelk_dfa_create(flags, &err_);
        // With zelk_dfa_should_limit_states at 1 a DFA is refused its 7599th state, and the rings
        // here go up to 8000, so the limit is lifted before the first state is made.
        zelk_dfa_set_state_limit(dfa, 0);
        std::vector<zelk_dfa_state *> st;
        // The states are made in a first pass because each transition needs its target to exist.
        // The collected pointers stay usable while the DFA grows into a second block; it is
        // finalisation that moves states.
        for (uint32_t i = 0; i < n; i++)
            st.push_back(zelk_dfa_state_create(dfa));
        // The modulo closes the ring: for n = 3 the targets are 1, 2, 0. Filling all 256 bytes
        // gives complete tables and makes every state reachable from state 0, which is what the
        // validity walk asks for.
        for (uint32_t i = 0; i < n; i++)
            for (int b = 0; b < 256; b++)
                zelk_dfa_state_add_trans(st[i], (uint8_t)b, st[(i + 1) % n]);
        zelk_dfa_set_initial_state(dfa, st[0]);
        return dfa;
    }
    // The DFA keeps the address given to zelk_dfa_create, and zelk_dfa_state_create reports
    // through it later, so this must live as long as dfa_ does.
    zelk_pm_error err_{};
    zelk_dfa *dfa_ = nullptr;
};

TEST_F(DfaModel, SecondBlockAndExecutionAddressing) {
    // A full block holds 7598 states, ids 0 to 7597. With 7600 states the second block gets just
    // two, ids 7598 and 7599.
    dfa_ = ring(7600);
    zelk_dfa_state *s = zelk_dfa_state_by_id(dfa_, 7598);
    EXPECT_EQ(dfa_->num_blocks, 2);
    EXPECT_EQ(s, &dfa_->blocks[1][0]);
    EXPECT_EQ(s->id, 7598);
    zelk_dfa_state *before = zelk_dfa_state_by_id(dfa_, 7597);
    // Before finalisation a transition holds the plain id of its target, here the first state of
    // the second block.
    EXPECT_EQ(before->next['x'], 7598);
    ASSERT_EQ(zelk_dfa_finalize(dfa_), dfa_);
    before = zelk_dfa_state_by_id(dfa_, 7597); // finalisation moves the states
    // Blocks now start 8192 states apart, so block 1, slot 0 is reached as 1 * 8192 + 0 = 8192
    // instead of 7598. The value indexes region directly, with no division by the block size.
    EXPECT_EQ(before->next['x'], 8192);
    EXPECT_EQ(dfa_->blocks[1], dfa_->region + 8192);
    EXPECT_EQ(dfa_->blocks[1][0].id, 7598); // ids are never transformed
    // Slot 1 of block 1 is state 7599, the last of the ring, which leads back to state 0. In block
    // 0 an id and its execution index are the same number.
    EXPECT_EQ(dfa_->blocks[1][1].next[0], 0);
    EXPECT_TRUE(before->flags & ZELK_DFA_STATE_TRANSFORMED);
    // Finalisation cuts the last block down to the states in use: 7600 - 7598 = 2.
    EXPECT_EQ(dfa_->block_capacity[1], 2);
    EXPECT_EQ(zelk_dfa_is_valid(dfa_), 1);
}

TEST_F(DfaModel, StateLimit) {
    // Lifted, the limit is 60,784 states, one more than the ids: the last id refuses the
    // state as too complex whatever the tunable says.
    struct Case {
        // Written to zelk_dfa_should_limit_states before the DFA of the row is created.
        int should_limit;
        bool lifted;
        // The number of states that must succeed; the one after them is the state under test. 7598
        // fills the first block exactly, so in the second row the extra state is the one that
        // opens another block.
        uint32_t made;
        bool fails;
    } cases[] = {{1, false, 7598, true},
                 {0, false, 7598, false},
                 {1, true, 60783, true},
                 {0, true, 60783, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.should_limit) + (c.lifted ? " lifted" : ""));
        zelk_dfa_should_limit_states = c.should_limit;
        // The error is shared by the rows. The first row leaves a message behind, and without this
        // reset the second row would fail its check that the message is null.
        zelk_pm_error_init(&err_);
        zelk_dfa *dfa = zelk_dfa_create(0, &err_);
        if (c.lifted)
            zelk_dfa_set_state_limit(dfa, 0);
        for (uint32_t i = 0; i < c.made; i++)
            ASSERT_NE(zelk_dfa_state_create(dfa), nullptr);
        OutputCapture out;
        zelk_dfa_state *extra = zelk_dfa_state_create(dfa);
        // Both sides are booleans, so a row that should succeed and a row that should be refused
        // go through the same check.
        EXPECT_EQ(extra == nullptr, c.fails);
        if (c.fails) {
            EXPECT_EQ(err_.type, 2);
            EXPECT_STREQ(err_.message,
                         "This pattern is too complex. Consider rewriting the pattern.");
        } else {
            EXPECT_EQ(err_.message, nullptr);
        }
        zelk_dfa_destroy(dfa);
    }
}

TEST_F(DfaModel, SmallDfaHasOneBlockOf949) {
    dfa_ = zelk_dfa_create(ZELK_DFA_FLAG_SMALL, &err_);
    // Lifting the limit leaves block storage as the thing that stops growth. The limit reads
    // 60784, which is 8 * 7598, although this DFA has room for far fewer states.
    zelk_dfa_set_state_limit(dfa_, 0);
    EXPECT_EQ(dfa_->state_limit, 60784u);
    for (int i = 0; i < 949; i++)
        ASSERT_NE(zelk_dfa_state_create(dfa_), nullptr);
    OutputCapture out;
    // State 950 finds the single block full. A small DFA does not open a second one, and this
    // refusal comes back as a null state with the error message untouched.
    EXPECT_EQ(zelk_dfa_state_create(dfa_), nullptr);
    EXPECT_EQ(dfa_->num_blocks, 1);
    EXPECT_EQ(err_.message, nullptr); // not the state limit
}

TEST_F(DfaModel, FinalIdsAreKeptOnce) {
    dfa_ = zelk_dfa_create(0, nullptr);
    zelk_dfa_state *s = zelk_dfa_state_create(dfa_);
    // The result tells a new id from a known one: 0 when the id was added, 1 when the state
    // already had it. Neither is a failure.
    EXPECT_EQ(zelk_dfa_state_set_final(s, 7, 1, 2), 0);
    EXPECT_EQ(zelk_dfa_state_set_final(s, 7, 3, 4), 1);
    EXPECT_EQ(zelk_dfa_state_set_final(s, 8, 0, 0), 0);
    ASSERT_NE(s->pattern_ids, nullptr);
    // The first marking wins: id 7 keeps flags 1 from the first call, and the flags 3 of the
    // repeated call are dropped. Id 8 is linked behind it, so the list has two entries.
    EXPECT_EQ(s->pattern_ids->flags, 1u);
    EXPECT_EQ(s->pattern_ids->next->id, 8u);
    EXPECT_EQ(s->pattern_ids->next->next, nullptr);
    // The statistic counts calls and not entries: 7, 7 again and 8 make three markings for two
    // list entries.
    EXPECT_EQ(dfa_->stats.final_markings, 3u);
    EXPECT_TRUE(zelk_dfa_state_is_final(s));
    // Final and anchored final are separate properties. Plain markings leave the anchored one
    // unset until zelk_dfa_state_set_anchored_final is called, which also reports a new id with 0.
    EXPECT_FALSE(zelk_dfa_state_is_anchored_final(s));
    EXPECT_EQ(zelk_dfa_state_set_anchored_final(s, 9), 0);
    EXPECT_TRUE(zelk_dfa_state_is_anchored_final(s));
}

TEST_F(DfaModel, FinalisationShrinksAndDropsEmptyBlocks) {
    struct Case {
        // fixed is the number of states asked for at creation, with 0 giving a DFA that grows on
        // demand; used is how many are really made. Asking for 10000 reserves two blocks, but 5000
        // states fit into the first, so the second goes. Asking for 20000 reserves three, and 9000
        // states fill 7598 and 1402 slots of the first two.
        uint32_t fixed, used;
        std::vector<uint16_t> capacities;
        // Transitions are rewritten only when more than one block remains. With one block the ids
        // already are the execution indexes, so the states keep their plain form.
        bool transformed;
    } cases[] = {
        {10, 10, {10}, false},
        {0, 10, {10}, false},
        {10000, 5000, {5000}, false},
        {20000, 9000, {7598, 1402}, true},
    };
    // The last row makes 9000 states, more than the 7598 allowed when the tunable is 1.
    zelk_dfa_should_limit_states = 0;
    for (const Case &c : cases) {
        zelk_dfa *dfa = zelk_dfa_create_block_dfa(0, nullptr, c.fixed, 2, "test");
        ASSERT_NE(dfa, nullptr);
        std::vector<zelk_dfa_state *> st;
        for (uint32_t i = 0; i < c.used; i++)
            st.push_back(zelk_dfa_state_create(dfa));
        for (uint32_t i = 0; i < c.used; i++)
            for (int b = 0; b < 256; b++)
                zelk_dfa_state_add_trans(st[i], (uint8_t)b, st[(i + 1) % c.used]);
        // The last state is the initial one because its address is the most exposed to shrinking.
        // In the last row it is state 8999, in the second block. From there the ring wraps to
        // state 0, so the whole DFA stays reachable.
        zelk_dfa_set_initial_state(dfa, st[c.used - 1]);
        OutputCapture out;
        ASSERT_EQ(zelk_dfa_finalize(dfa), dfa) << c.fixed;
        ASSERT_EQ(dfa->num_blocks, c.capacities.size());
        for (size_t b = 0; b < c.capacities.size(); b++)
            EXPECT_EQ(dfa->block_capacity[b], c.capacities[b]);
        EXPECT_EQ(bool(dfa->blocks[0][0].flags & ZELK_DFA_STATE_TRANSFORMED), c.transformed);
        EXPECT_EQ(dfa->initial->id, c.used - 1); // re-pointed into the shrunk block
        EXPECT_EQ(zelk_dfa_is_valid(dfa), 1);
        zelk_dfa_destroy(dfa);
    }
}

TEST_F(DfaModel, FixedDfaAboveEightBlocksIsRefused) {
    OutputCapture out;
    // Eight blocks of 7598 states give 60784. One more state would need a ninth block, so the
    // request is refused as a bad argument before any state exists, while the exact maximum below
    // is accepted.
    EXPECT_EQ(zelk_dfa_create_block_dfa(0, nullptr, 60785, 2, "test"), nullptr);
    EXPECT_TRUE(out.contains("Illegal arguments"));
    zelk_dfa *dfa = zelk_dfa_create_block_dfa(0, nullptr, 60784, 2, "test");
    ASSERT_NE(dfa, nullptr);
    EXPECT_EQ(dfa->num_blocks, 8);
    zelk_dfa_destroy(dfa);
}

TEST_F(DfaModel, Validity) {
    OutputCapture out;
    // The walk's findings are looked for in the captured output, so messages at ERR have to be
    // printable for this test.
    ErrPrintable printable;
    // No DFA at all counts as valid.
    EXPECT_EQ(zelk_dfa_is_valid(nullptr), 1);
    dfa_ = ring(3);
    EXPECT_EQ(zelk_dfa_is_valid(dfa_), 1);
    // An unreachable state.
    zelk_dfa_state *lone = zelk_dfa_state_create(dfa_);
    // The new state loops to itself on all bytes, so its table is complete and the walk can object
    // to nothing but its being unreachable. The ring took ids 0 to 2, which makes this one state
    // 3.
    for (int b = 0; b < 256; b++)
        zelk_dfa_state_add_trans(lone, (uint8_t)b, lone);
    EXPECT_EQ(zelk_dfa_is_valid(dfa_), 0);
    EXPECT_TRUE(out.contains("state 3 is unreachable"));
    // A missing transition.
    zelk_dfa_destroy(dfa_);
    dfa_ = ring(3);
    // The entry is written straight into the table with the value for a missing transition. State
    // 1 is still entered from state 0 and still leads to state 2 on other bytes, so reachability
    // is intact. The report names the byte as a character and as a number, q and 113.
    zelk_dfa_state_by_id(dfa_, 1)->next['q'] = 0xFFFF;
    // Earlier findings are dropped so that the next check can match only what this walk prints.
    out.clear();
    EXPECT_EQ(zelk_dfa_is_valid(dfa_), 0);
    EXPECT_TRUE(out.contains("state 1 has incomplete transition table on q (113)"));
}

TEST_F(DfaModel, CopyOfTwoBlockDfaOutlivesSource) {
    // Finalisation returns the handle it was given, so the ring can be built and finalised in one
    // expression. 8000 states span two blocks.
    zelk_dfa *src = zelk_dfa_finalize(ring(8000));
    ASSERT_NE(src, nullptr);
    // State 7999 is the last one and sits in the second block, so a match depends on the rewritten
    // transitions between blocks.
    zelk_dfa_state_set_final(zelk_dfa_state_by_id(src, 7999), 5, ZELK_PM_PATT_AUX_IS_LENGTH, 3);
    dfa_ = zelk_dfa_duplicate(src);
    ASSERT_NE(dfa_, nullptr);
    // The image is taken while the source still exists, since the comparison happens after it is
    // destroyed. An equal image then shows that the copy shares no memory with it.
    std::vector<uint8_t> before = dfa_image(src);
    std::vector<uint8_t> text(8000, 'z');
    zelk_queue *sq = nullptr;
    // The queue pointer starts null and the execution creates the queue for its records, so the
    // caller has to clean it up.
    ASSERT_EQ(zelk_dfa_exec(src, text.data(), 8000, nullptr, 0, &sq, 0, nullptr, 0), 0);
    EXPECT_EQ(queue_records(sq).size(), 1u); // a final set after finalisation runs too
    zelk_queue_cleanup(sq);
    zelk_dfa_destroy(src);
    EXPECT_EQ(dfa_image(dfa_), before);
    std::vector<uint8_t> data(8000, 'z');
    zelk_queue *q = nullptr;
    ASSERT_EQ(zelk_dfa_exec(dfa_, data.data(), 8000, nullptr, 0, &q, 0, nullptr, 0), 0);
    // After k bytes the ring is in state k, so state 7999 is entered on the 7999th byte, at offset
    // 7998. The 8000th byte leads back to state 0, so there is one match.
    std::vector<MatchRecord> expect = {{5, 7998, 2, 3}};
    EXPECT_EQ(queue_records(q), expect);
    zelk_queue_cleanup(q);
}

TEST_F(DfaModel, IllegalArguments) {
    OutputCapture out;
    // Getters answer a null DFA with an empty value of their own type, whereas calls that act on
    // one report -1 or a null pointer.
    EXPECT_EQ(zelk_dfa_get_flags(nullptr), 0u);
    EXPECT_EQ(zelk_dfa_get_initial_state(nullptr), nullptr);
    EXPECT_EQ(zelk_dfa_get_num_of_states(nullptr), 0u);
    EXPECT_EQ(zelk_dfa_state_add_trans(nullptr, 'a', nullptr), -1);
    EXPECT_EQ(zelk_dfa_duplicate(nullptr), nullptr);
    EXPECT_EQ(zelk_dfa_states_visitor(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(out.contains("Assert at ("));
    EXPECT_TRUE(out.contains("Illegal arguments: orig_dfa is NULL"));
    dfa_ = ring(2);
    zelk_dfa *other = ring(2);
    // Both rings have a state with id 1, so the id alone would pass. The state is refused because
    // it belongs to the other DFA, and the initial state of dfa_ stays as it was.
    EXPECT_EQ(zelk_dfa_set_initial_state(dfa_, zelk_dfa_state_by_id(other, 1)), -1);
    EXPECT_TRUE(out.contains("No such a state 1 in dfa_h"));
    zelk_dfa_destroy(other);
}

TEST(StatesList, OrderedByIdAndCompared) {
    zelk_dfa *dfa = zelk_dfa_create(0, nullptr);
    zelk_dfa_state *s[4];
    for (auto &x : s)
        x = zelk_dfa_state_create(dfa);
    zelk_states_list *a = zelk_states_list_create(), *b = zelk_states_list_create();
    // The states go in as 2, 0, 3 and must come out as 0, 2, 3, so the order follows the id and
    // not the insertion.
    for (int i : {2, 0, 3})
        zelk_states_list_add(a, s[i]);
    EXPECT_EQ(zelk_states_list_first(a), s[0]);
    EXPECT_EQ(zelk_states_list_num_of_elems(a), 3);
    EXPECT_EQ(zelk_states_list_in(a, s[3]), 1);
    EXPECT_EQ(zelk_states_list_in(a, s[1]), 0);
    // The first list is the source and the second the destination: b was empty and now equals a.
    // Appending the other way would leave b empty and the comparison below would fail.
    EXPECT_EQ(zelk_states_list_append(a, b), 0);
    EXPECT_EQ(zelk_states_list_are_equal(a, b), 1);
    // Removal takes the state with the lowest id and hands it back, which leaves b with states 2
    // and 3.
    EXPECT_EQ(zelk_states_list_remove(b), s[0]);
    EXPECT_EQ(zelk_states_list_are_equal(a, b), 0);
    EXPECT_EQ(zelk_states_list_are_equal(a, nullptr), 0);
    std::vector<int> ids;
    // The callback is a lambda without captures, so it converts to a plain function pointer, and
    // the vector has to travel through the void argument. Returning 0 lets the walk go on to the
    // next state.
    zelk_states_list_iterate(
        a,
        [](zelk_dfa_state *st, void *arg) {
            static_cast<std::vector<int> *>(arg)->push_back(st->id);
            return 0;
        },
        &ids);
    EXPECT_EQ(ids, (std::vector<int>{0, 2, 3}));
    // Ownership of list a passes to the DFA, so it must not be destroyed here as b is.
    zelk_dfa_state_set_states_list(s[1], a); // the DFA frees it
    zelk_states_list_destroy(b);
    zelk_dfa_destroy(dfa);
}

// Every allocation of creation, growth across a block, duplication and finalisation fails
// once, and nothing is left behind.
TEST(DfaModelSweep, CreateGrowDuplicateFinalize) {
    FailmemOff off;
    OutputCapture out;
    // The body runs with a failure at a different allocation, so a null result is expected at each
    // step. It therefore checks results with conditions and frees what it got, instead of
    // asserting success.
    with_alloc_failures([] {
        // 0 gives a DFA that allocates its second block while growing, and 7600 one that asks for
        // both blocks at creation, so the failures strike at different points.
        for (uint32_t fixed : {0u, 7600u}) {
            zelk_dfa *dfa = zelk_dfa_create_block_dfa(0, nullptr, fixed, 2, "sweep");
            if (!dfa)
                continue;
            zelk_dfa_set_state_limit(dfa, 0);
            bool ok = true;
            std::vector<zelk_dfa_state *> st;
            // 7600 states go two past the first block. After a failure the last element of st is
            // null, and ok keeps the code below from using it.
            for (int i = 0; i < 7600 && ok; i++) {
                zelk_dfa_state *s = zelk_dfa_state_create(dfa);
                ok = s != nullptr;
                st.push_back(s);
            }
            if (ok) {
                for (size_t i = 0; i < st.size(); i++)
                    for (int b = 0; b < 256; b++)
                        zelk_dfa_state_add_trans(st[i], (uint8_t)b, st[(i + 1) % st.size()]);
                // State 7599 sits in the second block. Adding its id allocates and can fail too; 0
                // and 1 both count as success, hence the comparison with >= 0.
                ok = zelk_dfa_state_set_final(st[7599], 1, 0, 0) >= 0;
                zelk_dfa_set_initial_state(dfa, st[0]);
            }
            zelk_dfa *copy = ok ? zelk_dfa_duplicate(dfa) : nullptr;
            zelk_dfa_destroy(copy);
            if (ok) {
                // The result replaces the handle, so when finalisation fails it must have released
                // the DFA itself; the destroy at the end then receives null.
                dfa = zelk_dfa_finalize(dfa);
                if (dfa) {
                    copy = zelk_dfa_duplicate(dfa);
                    if (copy) {
                        // Block 1, slot 1 is state 7599, marked final before finalisation. The
                        // copy has to carry the mark across both steps.
                        EXPECT_EQ(copy->blocks[1][1].flags & ZELK_DFA_STATE_FINAL, 1u);
                    }
                    zelk_dfa_destroy(copy);
                }
            }
            zelk_dfa_destroy(dfa);
        }
    });
}

} // namespace

// The shared library exports the DFA and states-list families, and none of their helpers.
TEST(DfaExports, InterfacesOnly) {
    const std::set<std::string> names = library_export_names(ZELK_SO_PATH);
    // With an empty set the checks for hidden names would pass without proving anything, so a
    // failed read of the library stops the test here.
    ASSERT_FALSE(names.empty());
    for (const char *name : {"zelk_dfa_create",
                             "zelk_dfa_create_block_dfa",
                             "zelk_dfa_destroy",
                             "zelk_dfa_add_flags",
                             "zelk_dfa_get_flags",
                             "zelk_dfa_get_initial_state",
                             "zelk_dfa_get_num_of_states",
                             "zelk_dfa_get_common_stats",
                             "zelk_dfa_set_state_limit",
                             "zelk_dfa_set_initial_state",
                             "zelk_dfa_states_visitor",
                             "zelk_dfa_clean_states_list",
                             "zelk_dfa_duplicate",
                             "zelk_dfa_finalize",
                             "zelk_dfa_is_valid",
                             "zelk_dfa_minimize",
                             "zelk_dfa_state_create",
                             "zelk_dfa_state_get_id",
                             "zelk_dfa_state_add_trans",
                             "zelk_dfa_state_add_trans_insensitive",
                             "zelk_dfa_state_add_trans_ex",
                             "zelk_dfa_state_get_next_state",
                             "zelk_dfa_state_add_pattern_id",
                             "zelk_dfa_state_set_final",
                             "zelk_dfa_state_set_anchored_final",
                             "zelk_dfa_state_set_final_ex",
                             "zelk_dfa_state_is_final",
                             "zelk_dfa_state_is_anchored_final",
                             "zelk_dfa_state_copy_final_ids",
                             "zelk_dfa_state_move_orig",
                             "zelk_dfa_exec",
                             "zelk_dfa_tier1_exec",
                             "zelk_dfa_tier2_exec",
                             "zelk_dfa_match_start_find",
                             "zelk_dfa_exec_match_start_is_match_at_offset",
                             "zelk_dfa_calculate_size",
                             "zelk_dfa_state_calculate_size",
                             "zelk_dfa_serialize",
                             "zelk_dfa_state_serialize",
                             "zelk_dfa_state_patterns_serialize",
                             "zelk_dfa_deserialize",
                             "zelk_dfa_stats_alloc_and_init",
                             "zelk_dfa_stats_free",
                             "zelk_dfa_stats_copy",
                             "zelk_dfa_stats_serialize",
                             "zelk_dfa_stats_deserialize",
                             "zelk_dfa_stats_print",
                             "zelk_dfa_dump",
                             "zelk_dfa_dump_csv",
                             "zelk_dfa_dump_xml",
                             "zelk_dfa_dump_xml_all",
                             "zelk_states_list_create",
                             "zelk_states_list_destroy",
                             "zelk_states_list_add",
                             "zelk_states_list_append",
                             "zelk_states_list_are_equal",
                             "zelk_states_list_first",
                             "zelk_states_list_remove",
                             "zelk_states_list_in",
                             "zelk_states_list_is_empty",
                             "zelk_states_list_num_of_elems",
                             "zelk_states_list_iterate",
                             "zelk_states_list_serialize",
                             "zelk_pm_mask_create",
                             "zelk_pm_mask_create_ex",
                             "zelk_pm_create_mask_with_info",
                             "zelk_pm_mask_destroy",
                             "zelk_pm_mask_dup",
                             "zelk_pm_mask_and",
                             "zelk_pm_mask_set",
                             "zelk_pm_mask_unset",
                             "zelk_pm_mask_set_all",
                             "zelk_pm_mask_unset_all",
                             "zelk_pm_mask_set_with_info",
                             "zelk_pm_mask_serialize",
                             "zelk_pm_mask_deserialize",
                             "zelk_pm_mask_info_serialize",
                             "zelk_pm_mask_info_deserialize",
                             "zelk_pm_mask_info_destroy"})
        EXPECT_EQ(names.count(name), 1u) << name;
    for (const char *hidden :
         {"zelk_dfa_state_alloc_and_init", "zelk_dfa_state_get_states_list",
          "zelk_dfa_state_set_states_list", "zelk_dfa_state_release", "zelk_pm_find_internal_id"})
        EXPECT_EQ(names.count(hidden), 0u) << hidden;
    // This searches inside the names, so a symbol with the word in the middle is found as well as
    // one that starts with it.
    for (const std::string &name : names)
        EXPECT_EQ(name.find("partition"), std::string::npos) << name;
}
