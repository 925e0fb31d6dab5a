// The fail-injection sweep shared by every module's tests.
#include "support/alloc_failures.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "zelk_pmglob.h"
#include "zelk_us_adaptor.h"

// Repeats an operation with injected allocation failures and checks after every run that both
// memory counters are back at their starting values. One Sweep carries those values and the run
// count through two phases, first over the call sites, then over rising thresholds. A phase ends
// with the first run in which the adaptor's failure counter did not move.
FailmemOff::~FailmemOff() {
    zelk_us_adaptor_failmem_set(0, 0);
}

namespace {

struct Sweep {
    const std::function<void()> &op;
    int pm_start = zelk_pmglob_memory_get_alloc_total();
    int64_t zt_start = zt_tally_bytes();
    // One broken run is enough to read; the rest would repeat it.
    bool failing_before = ::testing::Test::HasFailure();
    int runs = 0;

    // Runs op once; true when it saw injected failures (and nothing has gone wrong).
    bool run(const char *phase, int threshold) {
        const int failures_before = zelk_us_adaptor_num_failures();
        op();
        ++runs;
        const bool injected = zelk_us_adaptor_num_failures() != failures_before;
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm_start)
            << "matcher bytes not returned after run " << runs << " (" << phase << " " << threshold
            << ")";
        EXPECT_EQ(zt_tally_bytes(), zt_start) << "zt bytes not returned after run " << runs << " ("
                                              << phase << " " << threshold << ")";
        // If the test had already failed before the sweep, new failures cannot be told from old
        // ones, so they do not stop it.
        return injected && (failing_before || !::testing::Test::HasFailure());
    }
};

} // namespace

int with_alloc_failures(const std::function<void()> &op, int max_rounds) {
    FailmemOff off;
    // Built before injection starts, because its construction records the starting counters.
    Sweep sweep{op};
    zelk_us_adaptor_failmem_set(2, 0);
    bool more = true;
    while (more && sweep.runs < max_rounds)
        more = sweep.run("each site once, run", sweep.runs);
    // A sweep that has just found a failure skips the second phase.
    bool broken = !sweep.failing_before && ::testing::Test::HasFailure();
    for (int threshold = 1; !broken && sweep.runs < max_rounds; ++threshold) {
        zelk_us_adaptor_failmem_set(3, threshold);
        if (!sweep.run("threshold", threshold))
            break;
        broken = !sweep.failing_before && ::testing::Test::HasFailure();
    }
    zelk_us_adaptor_failmem_set(0, 0);
    if (sweep.runs >= max_rounds)
        ADD_FAILURE() << "still injecting failures after " << max_rounds << " runs";
    return sweep.runs;
}
