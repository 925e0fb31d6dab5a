// The per-stream states set: slots by the id's low three bits, blocks opened only when a slot
// is taken everywhere, values, iteration answers, the array form, id 0, and the two memory
// kinds.
#include "ruledb/zelk_kw_states_set.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "ruledb/zelk_block_abs.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "zelk_pm.h"
#include "zelk_us_adaptor.h"

namespace {

// Owns one set and checks that destroying it succeeds. By default the set uses glob memory and
// version 7, which the version check in the values test reads back.
struct SetPtr {
    zelk_kw_states_set *s = nullptr;
    explicit SetPtr(uint32_t glob = 1, uint32_t version = 7) {
        EXPECT_EQ(zelk_kw_states_set_new(&s, glob, version), ZELK_RDB_OK);
    }
    ~SetPtr() {
        if (s) {
            EXPECT_EQ(zelk_kw_states_set_destroy(s), ZELK_RDB_OK);
        }
    }
    zelk_kw_states_set *operator->() const { return s; }
};

// The return code says whether the query worked and the out value holds the answer, so an absent
// id is still an OK call.
bool isset(const zelk_kw_states_set *s, uint16_t id) {
    int v = -1;
    EXPECT_EQ(zelk_kw_states_set_isset(s, id, &v), ZELK_RDB_OK);
    return v == 1;
}

// The embedded block counts too, so an empty set has 1 and each allocated block adds one.
int blocks(const zelk_kw_states_set *s) {
    int n = 0;
    for (const zelk_kw_states_set_block *b = &s->first; b; b = b->next)
        ++n;
    return n;
}

// The array belongs to the caller and must be freed with the set's own memory kind and exact byte
// size. For an empty set it is NULL with length 0, which gives an empty vector; starting len at 99
// shows that the call writes it.
std::vector<uint16_t> ids_of(zelk_kw_states_set *s) {
    uint16_t *arr = nullptr;
    uint32_t len = 99;
    EXPECT_EQ(zelk_kw_states_set_to_arr(s, &arr, &len), ZELK_RDB_OK);
    std::vector<uint16_t> v(arr, arr + len);
    zelk_kw_states_set_free(s->use_glob_mem, arr, sizeof(uint16_t) * len, "test");
    return v;
}

// Topics on for the set's notices, captured.
struct Notices {
    // The capture is a member and so is already running when the topic is switched on. On the way
    // out the topic is reset before the capture ends.
    Notices() { tdAddTopic("Z_KW", ZELK_DEBUG_SEVERITY_NOTICE, 5); }
    ~Notices() { plat_td_reset(); }
    OutputCapture out;
};

} // namespace

TEST(StatesSet, SlotsAndBlocks) {
    SetPtr s;
    ASSERT_EQ(zelk_kw_states_set_set(s.s, 1), ZELK_RDB_OK);
    // 9 & 7 is 1, the same slot as id 1. A slot holds one id, so a clash needs another block even
    // with seven slots free in the first.
    ASSERT_EQ(zelk_kw_states_set_set(s.s, 9), ZELK_RDB_OK); // slot 1 again: a second block
    EXPECT_EQ(blocks(s.s), 2);
    EXPECT_EQ(s->first.ids[1], 1);
    EXPECT_EQ(s->first.next->ids[1], 9);
    ASSERT_EQ(zelk_kw_states_set_unset(s.s, 1), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_set_set(s.s, 17), ZELK_RDB_OK); // the first block's free slot
    // 17 also maps to slot 1 and reuses the gap left by id 1, so no third block is opened.
    EXPECT_EQ(s->first.ids[1], 17);
    EXPECT_EQ(blocks(s.s), 2);
    EXPECT_TRUE(isset(s.s, 9));
    EXPECT_TRUE(isset(s.s, 17));
    EXPECT_FALSE(isset(s.s, 1));
    // Already set (in the second block, behind a free slot of the first): nothing changes.
    ASSERT_EQ(zelk_kw_states_set_unset(s.s, 17), ZELK_RDB_OK);
    {
        Notices n;
        // The whole chain has to be searched for the id before a free slot is taken. Stopping at
        // the first block's empty slot 1 would store 9 twice, and a later unset could then leave
        // one copy behind.
        ASSERT_EQ(zelk_kw_states_set_set(s.s, 9), ZELK_RDB_OK);
        EXPECT_TRUE(n.out.contains("zelk_kw_states_set_set: state 9 is already set\n"));
    }
    EXPECT_EQ(s->first.ids[1], 0);
    // Eight ids with distinct low bits share the embedded block.
    SetPtr eight;
    // Ids 1 to 7 use the slots of the same number and 8 & 7 = 0 fills slot 0, so the block is
    // exactly full.
    for (uint16_t id = 1; id <= 8; ++id)
        ASSERT_EQ(zelk_kw_states_set_set(eight.s, id), ZELK_RDB_OK);
    EXPECT_EQ(blocks(eight.s), 1);
}

TEST(StatesSet, Values) {
    SetPtr s;
    int32_t v = 0;
    int found = -1;
    ASSERT_EQ(zelk_kw_states_set_set(s.s, 1), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_set_value(s.s, 1, -5), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_get_value(s.s, 1, &v, &found), ZELK_RDB_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(v, -5);
    // The slot goes to 17: its cell starts clean.
    ASSERT_EQ(zelk_kw_states_set_unset(s.s, 1), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_set_set(s.s, 17), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_get_value(s.s, 17, &v, &found), ZELK_RDB_OK);
    // Id 17 sits in the cell that held -5 for id 1. Setting an id has to mark the cell as having
    // no value, or 17 would inherit the value of another state.
    EXPECT_EQ(found, 0);
    {
        Notices n;
        // A value can be attached only to a state that is set, so this fails. Unsetting an absent
        // state merely logs a notice and succeeds, since the wanted result already holds.
        EXPECT_EQ(zelk_kw_states_set_value(s.s, 2, 1), ZELK_RDB_FAIL);
        EXPECT_TRUE(n.out.contains(
            "zelk_kw_states_set_value: state value was not set in state 2, state not found\n"));
        EXPECT_EQ(zelk_kw_states_set_unset(s.s, 2), ZELK_RDB_OK);
        EXPECT_TRUE(n.out.contains("zelk_kw_states_set_unset: state 2 isn't set\n"));
    }
    EXPECT_EQ(zelk_kw_states_get_value(s.s, 1, nullptr, &found), ZELK_RDB_FAIL);
    EXPECT_EQ(zelk_kw_states_get_value(nullptr, 1, &v, &found), ZELK_RDB_FAIL);
    uint32_t version = 0;
    EXPECT_EQ(zelk_kw_states_set_get_version(s.s, &version), ZELK_RDB_OK);
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(zelk_kw_states_set_set_version(s.s, 9), ZELK_RDB_OK);
    EXPECT_EQ(s->version, 9u);
}

// Id 0 marks an empty slot: it is never set, never found, never stored.
TEST(StatesSet, IdZeroIsNone) {
    SetPtr s;
    ASSERT_EQ(zelk_kw_states_set_set(s.s, 8), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_set_value(s.s, 8, 3), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_set_unset(s.s, 8), ZELK_RDB_OK); // slot 0 empty, its cell marked
    EXPECT_FALSE(isset(s.s, 0));
    int32_t v = 0;
    int found = -1;
    // Slot 0 now holds id 0 and still has the 3 stored for id 8. A plain comparison of ids would
    // match that empty slot and return the old value, so 0 needs a check of its own.
    ASSERT_EQ(zelk_kw_states_get_value(s.s, 0, &v, &found), ZELK_RDB_OK);
    EXPECT_EQ(found, 0);
    Notices n;
    EXPECT_EQ(zelk_kw_states_set_set(s.s, 0), ZELK_RDB_FAIL);
    EXPECT_EQ(zelk_kw_states_set_value(s.s, 0, 1), ZELK_RDB_FAIL);
    EXPECT_TRUE(n.out.contains("zelk_kw_states_set_set: invalid state id 0\n")) << n.out.text();
    EXPECT_EQ(zelk_kw_states_set_unset(s.s, 0), ZELK_RDB_OK);
    EXPECT_EQ(s->first.ids[0], 0);
    // Unset leaves the value in the cell. It being 3 and not 1 also shows that setting a value for
    // id 0 wrote nothing.
    EXPECT_EQ(s->first.values[0].value, 3);
}

TEST(StatesSet, IterationAnswers) {
    struct Case {
        // What the callback returns for each id. CLEAR empties the slot and goes on, KEEP goes on,
        // STOP ends the walk with success and FAIL ends it with an error. An unknown answer is
        // logged and treated like KEEP.
        int answer;
        bool ok;
        std::vector<uint16_t> visited, left;
        const char *message;
    } cases[] = {
        {ZELK_KW_STATES_ITER_CLEAR, true, {1, 2, 9}, {}, nullptr},
        {ZELK_KW_STATES_ITER_KEEP, true, {1, 2, 9}, {1, 2, 9}, nullptr},
        {ZELK_KW_STATES_ITER_STOP, true, {1}, {1, 2, 9}, nullptr},
        {ZELK_KW_STATES_ITER_FAIL, false, {1}, {1, 2, 9}, nullptr},
        {7, true, {1, 2, 9}, {1, 2, 9}, "zelk_kw_states_set_iter: unknown ret, 7, continuing\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        SetPtr s;
        // Set in the order 1, 9, 2 but visited as 1, 2, 9: ids 1 and 2 lie in slots 1 and 2 of the
        // embedded block, and 9 in the second block.
        for (uint16_t id : {1, 9, 2})
            ASSERT_EQ(zelk_kw_states_set_set(s.s, id), ZELK_RDB_OK);
        struct Ctx {
            int answer;
            std::vector<uint16_t> seen;
        } ctx{c.answer, {}};
        Notices n;
        const int rc = zelk_kw_states_set_iter(
            s.s,
            [](uint16_t id, void *p) {
                auto *x = static_cast<Ctx *>(p);
                x->seen.push_back(id);
                return x->answer;
            },
            &ctx);
        EXPECT_EQ(rc, c.ok ? ZELK_RDB_OK : ZELK_RDB_FAIL);
        EXPECT_EQ(ctx.seen, c.visited);
        EXPECT_EQ(ids_of(s.s), c.left);
        EXPECT_EQ(blocks(s.s), 2); // clearing slots keeps the blocks
        if (c.message) {
            EXPECT_TRUE(n.out.contains(c.message)) << n.out.text();
        }
        if (c.answer == ZELK_KW_STATES_ITER_CLEAR) {
            s->version = 4;
            // Clearing leaves an empty second block in place, whereas reset gives it back. Version
            // and memory kind have to survive a reset, because later allocations and the final
            // free depend on the kind.
            ASSERT_EQ(zelk_kw_states_set_reset(s.s), ZELK_RDB_OK);
            EXPECT_EQ(blocks(s.s), 1);
            EXPECT_EQ(s->version, 4u);
            EXPECT_EQ(s->use_glob_mem, 1u);
        }
    }
    EXPECT_EQ(zelk_kw_states_set_iter(nullptr, zelk_kw_states_set_iter_build_state_arr, nullptr),
              ZELK_RDB_FAIL);
}

TEST(StatesSet, ArrayFormInIterationOrder) {
    SetPtr s;
    for (uint16_t id : {3, 11, 4})
        ASSERT_EQ(zelk_kw_states_set_set(s.s, id), ZELK_RDB_OK);
    // The ids come out by position and not sorted or in order of insertion: 11 & 7 is 3, which
    // clashes with id 3 and puts 11 in the second block, after 4.
    EXPECT_EQ(ids_of(s.s), (std::vector<uint16_t>{3, 4, 11})); // first block, then the second
    SetPtr empty;
    uint16_t *arr = reinterpret_cast<uint16_t *>(0x1);
    uint32_t len = 5;
    EXPECT_EQ(zelk_kw_states_set_to_arr(empty.s, &arr, &len), ZELK_RDB_OK);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(len, 0u);
    // A full array stops the walk.
    uint16_t one[1];
    // Room for one id with none stored yet. Id 3 fills it, and at id 4 the callback answers with a
    // failure instead of writing past the end.
    zelk_kw_states_arr a{one, 0, 1};
    EXPECT_EQ(zelk_kw_states_set_iter(s.s, zelk_kw_states_set_iter_build_state_arr, &a),
              ZELK_RDB_FAIL);
    EXPECT_EQ(one[0], 3);
}

// Each memory kind counts where it says, and destroy gives everything back.
TEST(StatesSet, MemoryKinds) {
    for (uint32_t glob : {1u, 0u}) {
        SCOPED_TRACE(glob);
        const int pm0 = zelk_pmglob_memory_get_alloc_total();
        const int64_t zt0 = zt_tally_bytes();
        zelk_kw_states_set *s = nullptr;
        ASSERT_EQ(zelk_kw_states_set_new(&s, glob, 0), ZELK_RDB_OK);
        for (uint16_t id : {1, 9, 17, 2})
            ASSERT_EQ(zelk_kw_states_set_set(s, id), ZELK_RDB_OK);
        // Ids 1, 9 and 17 share slot 1 and need three blocks, while 2 fits in the first. That
        // block is part of the set itself, so two separate blocks are added to its size. The
        // general tally counts both memory kinds; the PM total moves for glob memory alone.
        const int64_t held =
            int64_t(sizeof(zelk_kw_states_set)) + 2 * int64_t(sizeof(zelk_kw_states_set_block));
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total() - pm0, glob ? held : 0);
        EXPECT_EQ(zt_tally_bytes() - zt0, held);
        EXPECT_EQ(zelk_kw_states_set_destroy(s), ZELK_RDB_OK);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
        EXPECT_EQ(zt_tally_bytes(), zt0);
    }
}

TEST(StatesSet, AllocationFailuresLeaveNothing) {
    for (uint32_t glob : {1u, 0u}) {
        with_alloc_failures([&] {
            zelk_kw_states_set *s = nullptr;
            if (!zelk_kw_states_set_new(&s, glob, 0)) {
                EXPECT_EQ(s, nullptr);
                return;
            }
            // Four of these ids share slot 1, so up to three blocks have to be allocated. When one
            // cannot be had, the id must read as not set, and the set stays usable for the ids
            // that follow.
            for (uint16_t id : {1, 9, 17, 25, 2}) {
                if (!zelk_kw_states_set_set(s, id)) {
                    EXPECT_FALSE(isset(s, id));
                }
            }
            uint16_t *arr = nullptr;
            uint32_t len = 0;
            if (zelk_kw_states_set_to_arr(s, &arr, &len)) {
                zelk_kw_states_set_free(glob, arr, sizeof(uint16_t) * len, "test");
            } else {
                EXPECT_EQ(arr, nullptr);
            }
            zelk_kw_states_set_destroy(s);
        });
    }
}

TEST(StatesSet, StreamDataDestroy) {
    const int pm0 = zelk_pmglob_memory_get_alloc_total();
    // A raw pointer and not a SetPtr, because the stream destroy call frees the set and a second
    // owner would free it again. Ids 1 and 9 make it release an extra block too.
    zelk_kw_states_set *s = nullptr;
    ASSERT_EQ(zelk_kw_states_set_new(&s, 1, 3), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_set_set(s, 1), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_set_set(s, 9), ZELK_RDB_OK);
    zelk_pm_stream_data_destroy(s);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
    tdAddTopic("Z_PM", ZELK_DEBUG_SEVERITY_INFO, 5);
    OutputCapture out;
    // A null stream is accepted and reported with an info line. The capture starts after the real
    // destroy, so the text compared is that of this call alone.
    zelk_pm_stream_data_destroy(nullptr);
    EXPECT_EQ(out.text(), "zelk_pm_stream_data_destroy: conn_data is NULL\n");
    plat_td_reset();
}
