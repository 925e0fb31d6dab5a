// The common statistics record: counters, wraps, the 8-byte image form and the printers.
#include <cstring>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pm_stats.h"
#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "zelk_pm.h"
#include "zelk_vbuf.h"

namespace {

// Exercises the statistics record from creation through updates, copying, aggregation,
// serialisation and printing to release. Execution counters exist only if
// zelk_pm_stats_take_exec_time is on when the record is initialised, so tests that need them set
// it first. The fixture restores the tunables after each test and compares the matcher's
// allocation total with the value taken in SetUp, so a test that does not free its records fails.
// Helpers give a direct view of the counters and capture what the printers write.
class StatsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat_td_reset();
        tdAddTopic("Z_PM", ZELK_DEBUG_SEVERITY_NOTICE, 5);
        // Taken last in SetUp, so anything allocated by the setup itself is not counted against
        // the test.
        start_ = zelk_pmglob_memory_get_alloc_total();
    }
    void TearDown() override {
        // Undoes the exec-time switch. WithoutExecTimeNothingIsCounted does not set it and depends
        // on it being off.
        zelk_tunables_reset_defaults();
        plat_td_reset();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start_) << "matcher bytes leaked";
    }
    // Matcher bytes allocated since SetUp, which lets tests check exactly what an init call
    // allocated.
    int grown() const { return zelk_pmglob_memory_get_alloc_total() - start_; }
    int start_ = 0;
};

// Points into the live record: later updates and resets show through it, and it is invalid once
// the record is freed. The record must have exec counters.
const uint32_t *counters(const zelk_pm_stats_common &s) {
    return s.exec[0].counters;
}

// As the goldens show, what 0 selects the build part, 1 the execution part, and 2 or 7 both.
// Format 0 is text, 1 is semicolon-separated values and 2 prints nothing. With format 1, header
// replaces the values by column names.
std::string printed(const zelk_pm_stats_common &s, int what, int format, int header) {
    OutputCapture out;
    zelk_pm_stats_common_print(&s, what, format, header);
    return out.debug();
}

TEST_F(StatsTest, WithoutExecTimeNothingIsCounted) {
    zelk_pm_stats_common s;
    // Filled with junk so that the zeros checked below must come from init and not from lucky
    // stack contents.
    std::memset(&s, 0x55, sizeof s);
    // Ten tier-one entries are asked for, yet with the switch off nothing is allocated, not even
    // those.
    ASSERT_EQ(zelk_pm_stats_common_init(&s, 10), 0);
    EXPECT_EQ(
        std::make_tuple(s.tier1, s.exec, s.instances, s.memory, s.compile_time),
        std::make_tuple((zelk_pm_stats_tier1 *)nullptr, (zelk_pm_stats_exec *)nullptr, 0u, 0u, 0u));
    EXPECT_EQ(grown(), 0);
    // Without exec counters the update and reset calls must do nothing, rather than write through
    // the null pointer.
    zelk_pm_stats_common_update_exec(&s, 100, 3);
    zelk_pm_stats_common_update_exec_time(&s, 100, 3);
    zelk_pm_stats_common_reset_exec(&s);
    // Averages print a plain 0 when no buffer was counted, while the two time maxima get "000"
    // appended to turn microseconds into nanoseconds, hence "0000".
    EXPECT_EQ(printed(s, 1, 1, 0), "0;0;0;0;0;0;0;0;0;0;0;0000;0;0000;0");
    zelk_pm_stats_common_free(&s);

    OutputCapture out;
    EXPECT_EQ(zelk_pm_stats_common_init(nullptr, 0), -1);
    EXPECT_EQ(out.debug(), "zelk_pm_stats_common_init: stats is zero\n");
}

TEST_F(StatsTest, UpdatesAndTheirWraps) {
    zelk_pm_stats_take_exec_time = 1;
    zelk_pm_stats_common s;
    ASSERT_EQ(zelk_pm_stats_common_init(&s, 0), 0);
    ASSERT_NE(s.exec, nullptr);
    EXPECT_EQ(s.tier1, nullptr);
    EXPECT_EQ(s.instances, 1u);
    EXPECT_EQ(grown(), int(sizeof(zelk_pm_stats_exec)));

    zelk_pm_stats_common_update_exec(&s, 0xFFFFFFF0u, 4);
    // Set by hand so that the wrap below has a saving total to clear.
    s.exec[0].counters[ZELK_PM_STATS_EXEC_PRESCAN_SAVING] = 9;
    zelk_pm_stats_common_update_exec(&s, 0x20, 2);
    const uint32_t *c = counters(s);
    // 0xFFFFFFF0 + 0x20 does not fit in 32 bits, so the length sum restarts at 0x20 with a buffer
    // count of 1 and a saving of 0. The average then stays consistent with its own divisor.
    EXPECT_EQ(std::make_tuple(c[4], c[5], c[6]), std::make_tuple(0x20u, 1u, 0u));
    // Totals and maxima are unaffected by the restart: 2 buffers, 4 + 2 = 6 matches, at most 4 in
    // one buffer, and the longest length seen.
    EXPECT_EQ(std::make_tuple(c[0], c[1], c[2], c[3]), std::make_tuple(2u, 6u, 4u, 0xFFFFFFF0u));

    zelk_pm_stats_common_update_exec_time(&s, 0xFFFFFFF0u, 0);
    zelk_pm_stats_common_update_exec_time(&s, 0x25, 5);
    // The matcher's share is the run minus the callback: 0x25 - 5 = 0x20. Adding that to
    // 0xFFFFFFF0 wraps, so the time sums restart from this run with a count of 1.
    EXPECT_EQ(std::make_tuple(c[7], c[9], c[11]), std::make_tuple(0x20u, 5u, 1u));
    EXPECT_EQ(std::make_tuple(c[8], c[10]), std::make_tuple(0xFFFFFFF0u, 5u));
    zelk_pm_stats_common_update_exec_time(&s, 3, 8); // callback timed longer than the run
    // A difference of 3 - 8 counts as 0 for the matcher instead of wrapping to a huge number. The
    // callback sum still grows to 5 + 8 = 13, and the run is counted.
    EXPECT_EQ(std::make_tuple(c[7], c[9], c[11]), std::make_tuple(0x20u, 13u, 2u));

    zelk_pm_stats_common_update_compile(&s, 11, 22, 0);
    zelk_pm_stats_common_update_compile(&s, 33, 44, 1);
    // The last argument chooses what is stored: 0 memory only, 1 time only, 2 both, and 3 neither.
    // So 22 and 33 are dropped here, and 77 and 88 below.
    EXPECT_EQ(std::make_tuple(s.memory, s.compile_time), std::make_tuple(11u, 44u));
    zelk_pm_stats_common_update_compile(&s, 55, 66, 2);
    zelk_pm_stats_common_update_compile(&s, 77, 88, 3);
    EXPECT_EQ(std::make_tuple(s.memory, s.compile_time), std::make_tuple(55u, 66u));

    zelk_pm_stats_build build;
    zelk_pm_stats_exec exec;
    ASSERT_EQ(zelk_pm_stats_common_get(&build, &exec, &s), 0);
    EXPECT_EQ(std::make_tuple(build.memory, build.compile_time), std::make_tuple(55u, 66u));
    EXPECT_EQ(std::memcmp(exec.counters, c, sizeof exec.counters), 0);
    EXPECT_EQ(zelk_pm_stats_common_get(nullptr, &exec, &s), -1);

    // Copies take the counters only where both records have them.
    zelk_pm_stats_common other;
    ASSERT_EQ(zelk_pm_stats_common_init(&other, 0), 0);
    EXPECT_EQ(zelk_pm_stats_common_copy(&other, &s), 0);
    EXPECT_EQ(std::memcmp(other.exec[0].counters, c, sizeof exec.counters), 0);
    zelk_pm_stats_common bare{};
    EXPECT_EQ(zelk_pm_stats_common_copy(&bare, &s), 0);
    // Memory and compile time are copied regardless, but copy does not allocate counters for a
    // record that has none.
    EXPECT_EQ(std::make_tuple(bare.memory, bare.compile_time, bare.exec),
              std::make_tuple(55u, 66u, (zelk_pm_stats_exec *)nullptr));
    // A null source is no error for copy, unlike the null build record that get refuses above.
    EXPECT_EQ(zelk_pm_stats_common_copy(&bare, nullptr), 0);

    zelk_pm_stats_common_reset_exec(&s);
    // Reads through c, which still points into s, so this has to come before s is freed.
    EXPECT_EQ(std::count(c, c + ZELK_PM_STATS_EXEC_COUNTERS, 0u), ZELK_PM_STATS_EXEC_COUNTERS);
    zelk_pm_stats_common_free(&other);
    zelk_pm_stats_common_free(&s);
    zelk_pm_stats_common_free(&s); // a freed record has nothing left to free
}

TEST_F(StatsTest, AggregateRestartsWrappedSums) {
    zelk_pm_stats_take_exec_time = 1;
    zelk_pm_stats_common s;
    ASSERT_EQ(zelk_pm_stats_common_init(&s, 0), 0);
    zelk_pm_stats_common_update_exec(&s, 100, 1);
    zelk_pm_stats_common_update_exec_time(&s, 50, 10);
    zelk_pm_stats_exec result{};
    result.counters[4] = 0xFFFFFFF0u;
    result.counters[5] = 7;
    result.counters[6] = 7;
    result.counters[3] = 500;
    result.counters[9] = 0xFFFFFFFFu;
    zelk_pm_stats_common_aggregate(&result, &s);
    const uint32_t *r = result.counters;
    // 0xFFFFFFF0 + 100 wraps, so the length sum restarts at the source's 100 with count 1 and
    // saving 0. The maximum length keeps the larger value, 500 over 100.
    EXPECT_EQ(std::make_tuple(r[4], r[5], r[6], r[3], r[0]),
              std::make_tuple(100u, 1u, 0u, 500u, 1u));
    // The matcher time is 50 - 10 = 40. The callback sum 0xFFFFFFFF + 10 wraps and restarts at 10.
    EXPECT_EQ(std::make_tuple(r[7], r[9], r[11], r[8]), std::make_tuple(40u, 10u, 1u, 40u));
    zelk_pm_stats_common_aggregate(&result, nullptr);
    zelk_pm_stats_common_free(&s);
}

TEST_F(StatsTest, TierOneAggregateUsesTheSmallerCount) {
    zelk_pm_stats_take_exec_time = 1;
    zelk_pm_stats_common s;
    ASSERT_EQ(zelk_pm_stats_common_init(&s, 3), 0);
    ASSERT_NE(s.tier1, nullptr);
    EXPECT_EQ(s.tier1[0].count, 3u);
    // Three separate allocations: the exec counters, the tier-one header and its array of three
    // patterns.
    EXPECT_EQ(grown(), int(sizeof(zelk_pm_stats_exec) + sizeof(zelk_pm_stats_tier1) +
                           3 * sizeof(zelk_pm_stats_tier1_pattern)));
    for (uint32_t p = 0; p < 3; p++)
        for (int k = 0; k < ZELK_PM_STATS_T1_COUNTERS; k++)
            s.tier1[0].patterns[p].counters[k] = p * 10 + k;

    zelk_pm_stats_tier1_pattern records[4] = {};
    // Sits past the source's three entries, so it must still be 99 after aggregating.
    records[3].counters[0] = 99;
    // Uses the local array, so this result must not be handed to the free function.
    zelk_pm_stats_tier1 result{4, records};
    OutputCapture out;
    EXPECT_EQ(zelk_pm_stats_tier1_aggregate(&result, &s), 0);
    EXPECT_EQ(out.debug(), "zelk_pm_stats_tier1_aggregate: destination (4) and source (3) tier1 "
                           "stats differ in number of tier1 entries. Using the smallest value.\n");
    EXPECT_EQ(records[2].counters[5], 25u);
    EXPECT_EQ(records[0].counters[1], 1u);
    EXPECT_EQ(records[3].counters[0], 99u);
    ASSERT_EQ(zelk_pm_stats_tier1_aggregate(&result, &s), 0);
    // Aggregation adds to what is there: pattern 2, counter 5 was filled with 2 * 10 + 5 = 25, so
    // a second pass gives 50.
    EXPECT_EQ(records[2].counters[5], 50u);

    // Drops the mismatch notices so that the next comparison sees only the two parameter errors.
    out.clear();
    zelk_pm_stats_common bare{};
    EXPECT_EQ(zelk_pm_stats_tier1_aggregate(&result, &bare), -1);
    EXPECT_EQ(zelk_pm_stats_tier1_aggregate(nullptr, &s), -1);
    EXPECT_EQ(out.debug(), "zelk_pm_stats_tier1_aggregate: Invalid parameters\n"
                           "zelk_pm_stats_tier1_aggregate: Invalid parameters\n");
    zelk_pm_stats_common_free(&s);
    EXPECT_EQ(s.tier1, nullptr);
}

TEST_F(StatsTest, EightByteImageRoundTrips) {
    EXPECT_EQ(zelk_pm_stats_common_get_serialize_size(), 8u);
    zelk_pm_stats_common s{};
    // Every byte differs, so the expected 1 to 8 pins down both the field order, memory first, and
    // the little-endian layout.
    s.memory = 0x04030201;
    s.compile_time = 0x08070605;
    uint8_t image[10] = {};
    uint8_t *cursor = image;
    uint32_t left = sizeof image;
    ASSERT_EQ(zelk_pm_stats_common_serialize(&s, &cursor, &left), 0);
    EXPECT_EQ(std::make_tuple(cursor - image, left), std::make_tuple(8L, 2u));
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(image, expected, 8), 0);
    left = 7;
    cursor = image;
    EXPECT_EQ(zelk_pm_stats_common_serialize(&s, &cursor, &left), -1);
    // A failed write changes neither the cursor nor the space left, so the caller can retry with a
    // larger buffer.
    EXPECT_EQ(std::make_tuple(cursor, left), std::make_tuple(image, 7u));

    // Flat.
    zelk_pm_stats_common back{};
    cursor = image;
    left = 9;
    EXPECT_EQ(zelk_pm_stats_common_deserialize(&back, &cursor, &left, nullptr, nullptr), 0);
    EXPECT_EQ(std::make_tuple(back.memory, back.compile_time, cursor - image, left),
              std::make_tuple(s.memory, s.compile_time, 8L, 1u));

    // Short: nothing read.
    zelk_pm_stats_common untouched{};
    // A recognisable value, to show that a failed read does not touch the record.
    untouched.memory = 42;
    cursor = image;
    left = 7;
    EXPECT_EQ(zelk_pm_stats_common_deserialize(&untouched, &cursor, &left, nullptr, nullptr), -1);
    // Unlike the serialiser, a short read sets the remaining length to 0, while the cursor stays
    // where it was.
    EXPECT_EQ(std::make_tuple(untouched.memory, untouched.compile_time, left, cursor),
              std::make_tuple(42u, 0u, 0u, image));

    // A scatter buffer split after byte 3.
    zelk_vbuf *vbuf = zelk_vbuf_create(100, 0);
    ASSERT_NE(vbuf, nullptr);
    // The split falls inside the 4-byte memory field: three of its bytes are in the first buffer
    // and the fourth in the second, so the reader has to join them.
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, image, 3, nullptr, 0), 0);
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, image + 3, 5, nullptr, 0), 0);
    zelk_vbuf_iter pos{};
    zelk_pm_stats_common scattered{};
    left = 8;
    // With a scatter buffer the position comes from the iterator and the flat cursor may be null.
    // The iterator moves past the 8 bytes, which is why the same call below finds nothing more.
    EXPECT_EQ(zelk_pm_stats_common_deserialize(&scattered, nullptr, &left, vbuf, &pos), 0);
    EXPECT_EQ(std::make_tuple(scattered.memory, scattered.compile_time, left),
              std::make_tuple(s.memory, s.compile_time, 0u));
    // Nothing left in the stream: a short read.
    left = 8;
    EXPECT_EQ(zelk_pm_stats_common_deserialize(&scattered, nullptr, &left, vbuf, &pos), -1);
    EXPECT_EQ(left, 0u);
    zelk_vbuf_destroy(vbuf);
}

TEST_F(StatsTest, PrintGoldens) {
    zelk_pm_stats_take_exec_time = 1;
    zelk_pm_stats_common s;
    ASSERT_EQ(zelk_pm_stats_common_init(&s, 0), 0);
    zelk_pm_stats_common_update_compile(&s, 1234, 56, 2);
    zelk_pm_stats_common_update_exec(&s, 100, 2);
    zelk_pm_stats_common_update_exec(&s, 300, 5);
    s.exec[0].counters[ZELK_PM_STATS_EXEC_PRESCAN_SAVING] = 10;
    zelk_pm_stats_common_update_exec_time(&s, 50, 10);
    zelk_pm_stats_common_update_exec_time(&s, 150, 30);

    const std::string build = "Memory comsumption for this handle is 1234 bytes\n"
                              "Compilation time for this handle is 56 micro-seconds\n";
    // From the updates above: lengths (100 + 300) / 2 = 200, matches 2 + 5 = 7, matcher time (40 +
    // 120) / 2 = 80 and callback time (10 + 30) / 2 = 20, with the microseconds printed as
    // nanoseconds.
    const std::string exec = "Number of executed buffers is 2\n"
                             "Max buffer length is 300\n"
                             "Avg buffer length is 200\n"
                             "Number of matches is 7\n"
                             "Max number of matches on buffer is 5\n"
                             "Avg execution time is 80000 ns for PM, 20000 ns for callbacks.\n"
                             "Max execution time is 120000 ns for PM, 30000 ns for callbacks.\n";
    // The last column is the saving per buffer, 10 / 2 = 5.
    const std::string exec_csv = "2;300;200;7;5;0;0;0;0;0;80000;120000;20000;30000;5";
    const std::string exec_header =
        "Executed buffers #;Max buffer length;Avg buffer length;Matches #;Max matches on "
        "buffer;PM Filtered;^ Anchored;$ Anchored;Prescan Filtered;Multiple Adds;Avg PM exec "
        "time (ns);Max PM exec time (ns);Avg callback exec time (ns);Max callback exec time "
        "(ns);Prescan save avg";
    EXPECT_EQ(printed(s, 0, 0, 0), build);
    EXPECT_EQ(printed(s, 1, 0, 0), exec);
    // The header argument makes no difference to the text format.
    EXPECT_EQ(printed(s, 2, 0, 1), build + exec);
    EXPECT_EQ(printed(s, 0, 1, 0), "1234;56;");
    EXPECT_EQ(printed(s, 1, 1, 0), exec_csv);
    EXPECT_EQ(printed(s, 7, 1, 0), "1234;56;" + exec_csv);
    EXPECT_EQ(printed(s, 2, 1, 1), "Memory consumption;Compilation time (microsec);" + exec_header);
    EXPECT_EQ(printed(s, 2, 2, 0), "");
    zelk_pm_stats_common_free(&s);
}

TEST_F(StatsTest, AllocationFailuresAreClean) {
    zelk_pm_stats_take_exec_time = 1;
    // Declared outside op so that it gathers the messages of all the runs for the search at the
    // end.
    OutputCapture quiet;
    auto op = [] {
        zelk_pm_stats_common s;
        int rc = zelk_pm_stats_common_init(&s, 5);
        if (rc != 0) {
            // A failed init must leave no half-built record: both pointers are null and no
            // instance is counted, whichever allocation failed.
            EXPECT_EQ(
                std::make_tuple(s.exec, s.tier1, s.instances),
                std::make_tuple((zelk_pm_stats_exec *)nullptr, (zelk_pm_stats_tier1 *)nullptr, 0u));
        }
        // Runs after a failed init as well, so update and free must cope with the emptied record.
        zelk_pm_stats_common_update_exec(&s, 10, 1);
        zelk_pm_stats_common_free(&s);
    };
    EXPECT_GT(with_alloc_failures(op), 3);
    // One message for each of init's three allocations, which shows that each failure path was
    // taken.
    for (const char *m : {"zelk_pm_stats_common_init: Error in allocating execution stats\n",
                          "zelk_pm_stats_common_init: Error in allocating dynamic tier1 execution "
                          "stats\n",
                          "zelk_pm_stats_common_init: Error in allocating instance dynamic tier1 "
                          "execution stats\n"})
        EXPECT_NE(quiet.debug().find(m), std::string::npos) << m;
}

} // namespace
