// The flow profiler: depths, aggregation through pivots, the element hash's limits, sampling
// modes, requests carried out when the outermost flow closes, and the prints.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_flofiler.h"
#include "support/alloc_failures.h"
#include "support/fake_clock.h"
#include "support/output_capture.h"

namespace {

// Drives the flow profiler through its C interface and reads its fields directly. A flow is
// opened, given key and value words, and closed; closing it adds the frame to one hash element per
// pivot, with the key words outside that pivot's mask zeroed. Flof owns one profiler and on
// destruction also puts back the shared test settings, which would otherwise carry over into later
// tests. Where time matters, a FakeClock is declared before the Flof so that it outlives it.
struct Flof {
    zelk_flofiler *f;
    explicit Flof(uint32_t ksz = 3, uint32_t vsz = 2, uint32_t hash = 64)
        : f(zelk_flof_init(ksz, vsz, hash, "test-flof", 0)) {}
    ~Flof() {
        zelk_flof_fini(f, 0);
        zelk_flof_test_settings(1, 128, 1);
    }
};

// An element with no events counts as a free slot. The result follows slot order, which depends on
// the hash seeds, so callers should sum or count rather than rely on positions. The pointers lead
// into the profiler's own table and end with it.
std::vector<zelk_flof_element *> used(zelk_flofiler *f) {
    std::vector<zelk_flof_element *> out;
    for (uint32_t i = 0; i < f->hash_size; ++i)
        if (zelk_flof_element *e = zelk_flof_test_element(f, i); e->events)
            out.push_back(e);
    return out;
}

TEST(Flofiler, InitChecksKeySizeAndRoundsTheHash) {
    struct Case {
        uint32_t ksz, hash;
        bool ok;
        // Key sizes 1 to 15 are accepted, 0 and 16 refused. The hash size is rounded up to a power
        // of two: 1000 gives 1024, and 1 stays 1.
        uint32_t slots;
    } cases[] = {{16, 8, false, 0}, {0, 8, false, 0}, {15, 1000, true, 1024}, {1, 1, true, 1}};
    for (const Case &c : cases) {
        zelk_flofiler *f = zelk_flof_init(c.ksz, 1, c.hash, "x", 0);
        EXPECT_EQ(f != nullptr, c.ok) << c.ksz;
        if (f) {
            EXPECT_EQ(f->hash_size, c.slots);
            EXPECT_EQ(f->current_depth, -1);
        }
        // Also reached with a null profiler after a refused size.
        zelk_flof_fini(f, 0);
    }
}

TEST(Flofiler, ThirtyDepthsThenTheThirtyFirstFails) {
    Flof p;
    ASSERT_NE(p.f, nullptr);
    int depth = 0;
    for (int i = 0; i < 30; ++i) {
        // A last argument of -1 takes the next free depth, which comes back both as the result and
        // through the pointer.
        EXPECT_EQ(zelk_flof_start_flow_ex(p.f, "nest", &depth, 0, -1), i);
        EXPECT_EQ(depth, i);
    }
    EXPECT_EQ(zelk_flof_start_flow_ex(p.f, "nest", &depth, 0, -1), -1);
    EXPECT_EQ(depth, -1);
    EXPECT_EQ(p.f->bad_depths, 1u);
    EXPECT_EQ(p.f->max_depth_reached, 29u);
    // Closing returns the depth that is now current, so the outermost flow gives -1, meaning no
    // open flow.
    for (int i = 29; i >= 0; --i)
        EXPECT_EQ(zelk_flof_finish_flow_ex(p.f, "nest", -1), i - 1);
}

TEST(Flofiler, ExplicitDepthsOutOfRangeAreRefused) {
    Flof p;
    ASSERT_NE(p.f, nullptr);
    // Starts at 7 to show that a refused call overwrites it with -1.
    int depth = 7;
    // Valid depths run from 0 to 29. -1 is missing from the list because it asks for the next
    // depth.
    for (int bad : {-5, -2, 30, 31}) {
        EXPECT_EQ(zelk_flof_start_flow_ex(p.f, "x", &depth, 0, bad), -1) << bad;
        EXPECT_EQ(depth, -1);
    }
    EXPECT_EQ(p.f->bad_depths, 4u);
    EXPECT_EQ(p.f->current_depth, -1);
    // A depth that skips one is taken, but counted.
    EXPECT_EQ(zelk_flof_start_flow_ex(p.f, "x", &depth, 0, 1), 1);
    EXPECT_EQ(p.f->bad_depths, 5u);
}

TEST(Flofiler, WrongFinishDepthCountsAndStillClosesTheFlow) {
    Flof p;
    ASSERT_NE(p.f, nullptr);
    zelk_flof_start_flow_ex(p.f, "a", nullptr, 0, -1);
    zelk_flof_start_flow_ex(p.f, "b", nullptr, 0, -1);
    // "b" is open at depth 1 but closed as 0. The mismatch is counted, and the result 0 says that
    // "a" is current again.
    EXPECT_EQ(zelk_flof_finish_flow_ex(p.f, "b", 0), 0);
    EXPECT_EQ(p.f->bad_depths, 1u);
    EXPECT_EQ(zelk_flof_finish_flow_ex(p.f, "a", -1), -1);
    EXPECT_EQ(zelk_flof_finish_flow_ex(p.f, "none", -1), -1); // no open flow
    EXPECT_EQ(p.f->bad_depths, 2u);
}

TEST(Flofiler, KeyAndValueIndicesBeyondTheSizesAreRefused) {
    Flof p(2, 1);
    ASSERT_NE(p.f, nullptr);
    zelk_flof_set_key_ex(p.f, 0, 5); // no open flow
    zelk_flof_start_flow_ex(p.f, "a", nullptr, 0, -1);
    // With two key words and one value word the valid indices are 0 and 1 for keys and 0 for
    // values, so this call and the next are one past the end.
    zelk_flof_set_key_ex(p.f, 2, 9);
    zelk_flof_set_val_ex(p.f, 1, 9, 0);
    zelk_flof_set_key_ex(p.f, 1, 4);
    zelk_flof_set_val_ex(p.f, 0, 3, 0);
    // A last argument of 1 adds to the word instead of replacing it: 3 + 2 = 5.
    zelk_flof_set_val_ex(p.f, 0, 2, 1);
    // The words behind frame 0 hold exactly ksz + vsz words of it.
    EXPECT_EQ(p.f->frames[0].keys[1], 4u);
    EXPECT_EQ(p.f->frames[0].values[0], 5u);
    // The refused value index 1 must not have spilled its 9 into the next frame.
    EXPECT_EQ(p.f->frames[1].keys[0], 0u);
}

TEST(Flofiler, TwoPivotsMakeTwoElementsPerKey) {
    Flof p;
    ASSERT_NE(p.f, nullptr);
    // Bit n of a mask keeps key word n. Bit 0 is added by the call because word 0 holds the pivot
    // number, so 0x2 is stored as 0x3.
    const uint32_t masks[2] = {0x2, 0x4};
    ASSERT_EQ(zelk_flof_update_pivot_db_mask(p.f, masks, 2), 0);
    EXPECT_EQ(p.f->pivot_masks[0], 0x3u);
    for (int run = 0; run < 3; ++run) {
        zelk_flof_start_flow_ex(p.f, "a", nullptr, 0, -1);
        zelk_flof_set_key_ex(p.f, 1, 10);
        // Gives 20, 21, 20 over the three runs, so pivot 1 gets one element with two events and
        // one with a single event.
        zelk_flof_set_key_ex(p.f, 2, 20 + run % 2);
        zelk_flof_set_val_ex(p.f, 1, 2, 0);
        zelk_flof_finish_flow_ex(p.f, "a", -1);
    }
    std::vector<zelk_flof_element *> es = used(p.f);
    // Pivot 0 keeps key word 1 (one element); pivot 1 keeps key word 2 (two elements).
    ASSERT_EQ(es.size(), 3u);
    uint32_t events[2] = {}, values = 0;
    for (zelk_flof_element *e : es) {
        // Must stop the test on failure, since the word indexes the two-entry array below.
        ASSERT_LT(e->words[0], 2u);
        events[e->words[0]] += e->events;
        // Value words follow the three key words, so this is value 1. Three flows of 2 reach both
        // pivots: 3 * 2 * 2 = 12.
        values += e->words[3 + 1];
        if (e->words[0] == 0) {
            EXPECT_EQ(e->words[2], 0u); // outside the mask
        }
    }
    EXPECT_EQ(events[0], 3u);
    EXPECT_EQ(events[1], 3u);
    EXPECT_EQ(values, 12u);
    const uint32_t nine[9] = {};
    EXPECT_EQ(zelk_flof_update_pivot_db_mask(p.f, nine, 9), -1);
    EXPECT_EQ(zelk_flof_get_stats(p.f, 1), 2);
}

TEST(Flofiler, TheFirstKeyPastAFullHashIsLost) {
    Flof p(2, 0, 1024);
    ASSERT_NE(p.f, nullptr);
    // Fixed seeds: under some random ones the last free slot is never probed, and the table
    // could not be filled within the loop's keys.
    for (uint32_t i = 0; i < ZELK_FLOF_SEEDS; ++i)
        p.f->seeds[i] = 0x9E3779B1u * (i + 1);
    const uint32_t mask = 0x2;
    zelk_flof_update_pivot_db_mask(p.f, &mask, 1);
    uint32_t key = 0;
    // The key limit ends the loop even if some slot is never reached; the assertion after it then
    // reports the shortfall.
    while (p.f->num_elements < 1024 && key < 100000) {
        zelk_flof_start_flow_ex(p.f, "k", nullptr, 0, -1);
        zelk_flof_set_key_ex(p.f, 1, ++key);
        zelk_flof_finish_flow_ex(p.f, "k", -1);
        p.f->hash_full_flags = 0; // probe exhaustion may strike before the table is full
    }
    ASSERT_EQ(p.f->num_elements, 1024u);
    zelk_flof_start_flow_ex(p.f, "k", nullptr, 0, -1);
    // Far above the 100000 keys the loop can use, so it cannot match an existing element and needs
    // a slot of its own.
    zelk_flof_set_key_ex(p.f, 1, 0xFFFFFFu);
    zelk_flof_finish_flow_ex(p.f, "k", -1);
    EXPECT_EQ(p.f->hash_full_flags & ZELK_FLOF_HASH_FULL, ZELK_FLOF_HASH_FULL);
    EXPECT_EQ(p.f->num_elements, 1024u);
}

TEST(Flofiler, SamplingEvaluatesOnceAfterTheOutermostFlow) {
    FakeClock clock;
    Flof p;
    ASSERT_NE(p.f, nullptr);
    zelk_flof_test_settings(1, 128, -1);
    zelk_flof_start_counting_flow(p.f);
    ASSERT_EQ(zelk_flofiler_active, p.f);
    EXPECT_EQ(p.f->enabled, 1u);
    EXPECT_EQ(p.f->mode, ZELK_FLOF_MODE_SAMPLE);
    zelk_flof_start_flow_ex(p.f, "a", nullptr, 0, -1);
    zelk_flof_finish_flow_ex(p.f, "a", -1);
    // Closing the sampled flow moves on to evaluation and loads the countdown with the 128 from
    // the settings. The next outermost flow then ends in idle mode.
    EXPECT_EQ(p.f->mode, ZELK_FLOF_MODE_EVALUATE);
    EXPECT_EQ(p.f->countdown, 128u);
    zelk_flof_start_flow_ex(p.f, "b", nullptr, 0, -1);
    zelk_flof_finish_flow_ex(p.f, "b", -1);
    EXPECT_EQ(p.f->mode, ZELK_FLOF_MODE_IDLE);
    EXPECT_EQ(p.f->current_depth, -1);
}

TEST(Flofiler, ResetRequestedWhileEnabledRunsAtTheOutermostFinish) {
    FakeClock clock;
    Flof p;
    ASSERT_NE(p.f, nullptr);
    zelk_flof_test_settings(1, 1, -1);
    zelk_flof_start_counting_flow(p.f);
    const uint32_t mask = 0x2;
    zelk_flof_update_pivot_db_mask(p.f, &mask, 1);
    zelk_flof_start_flow_ex(p.f, "a", nullptr, 0, -1);
    zelk_flof_set_key_ex(p.f, 1, 3);
    // The profiler is enabled and "a" is still open, so the reset is just noted in requests.
    zelk_flof_reset(p.f);
    EXPECT_EQ(p.f->requests, ZELK_FLOF_REQ_RESET);
    zelk_flof_start_flow_ex(p.f, "b", nullptr, 0, -1);
    EXPECT_EQ(zelk_flof_finish_flow_ex(p.f, "b", -1), 0);
    // Closing the nested flow still aggregates it and leaves the request pending.
    EXPECT_EQ(p.f->num_elements, 1u);
    // The 1 is not a depth, as current_depth is already -1. The pending reset has run: neither
    // flow's element remains.
    EXPECT_EQ(zelk_flof_finish_flow_ex(p.f, "a", -1), 1);
    EXPECT_EQ(p.f->current_depth, -1);
    EXPECT_EQ(p.f->num_elements, 0u);
    EXPECT_EQ(p.f->requests, 0u);
}

TEST(Flofiler, TextPrintShowsZeroSharesWithoutFlowCycles) {
    FakeClock clock;
    Flof p(2, 1);
    ASSERT_NE(p.f, nullptr);
    const uint32_t mask = 0x2;
    zelk_flof_update_pivot_db_mask(p.f, &mask, 1);
    const char *keys[2] = {"pivot", "comp"}, *vals[1] = {"n"};
    zelk_flof_set_titles(p.f, keys, 2, vals, 1);
    zelk_flof_start_flow_ex(p.f, "a", nullptr, 0, -1);
    zelk_flof_set_key_ex(p.f, 1, 7);
    zelk_flof_set_val_ex(p.f, 0, 5, 0);
    zelk_flof_finish_flow_ex(p.f, "a", -1);
    // Precondition for the case under test: with a total of 0 the shares cannot be computed by
    // division and must print as 0.00%.
    ASSERT_EQ(p.f->flow_cycles, 0u);
    OutputCapture out;
    zelk_flof_print(p.f, 4);
    EXPECT_TRUE(out.contains("Printing stats for 'test-flof' flofiler. status: disabled\n"));
    EXPECT_TRUE(out.contains("pivot comp\tCycles\tCycles %\tAgg Cycles\tAgg Cycles %\tEvents"));
    // Key words 0 (the pivot) and 7, no cycles, one event and the value 5.
    EXPECT_TRUE(out.contains("0 7\t0\t0.00%\t0\t0.00%\t1\t0 5\n")) << out.text();
    // Drops the first print, so the matches below can come from the comma-separated form alone.
    out.clear();
    zelk_flof_print(p.f, 3);
    EXPECT_TRUE(out.contains("pivot,comp,Cycles,AggCycles,Events,n\n")) << out.text();
    EXPECT_TRUE(out.contains("0,7,0,0,1,5\n")) << out.text();
}

TEST(Flofiler, InitFailuresFreeEverything) {
    with_alloc_failures([] {
        // The result is passed on unchecked because zelk_flof_fini also accepts the null of a
        // failed init.
        zelk_flofiler *f = zelk_flof_init(3, 2, 16, "sweep", 0);
        zelk_flof_fini(f, 0);
    });
}

} // namespace
