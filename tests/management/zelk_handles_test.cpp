// Handle statistics summed over instances through the kernel simulator, and the aggregation
// over instances under them.
#include "zelk_handles.h"

#include <algorithm>
#include <cstring>

#include "management/management_fixture.h"
#include "management/zelk_stat_aggregate.h"

namespace {

// Instances in the simulated kernel are given hand-made handle tables, and the listing that
// zelk_handles_get_data prints is compared with text worked out by hand. Most tests fill
// sim.handle_tables, run the listing, then read back the output and the recorded requests to see
// which table index went to which instance. The later tests leave the listing aside and call the
// aggregation directly, with callbacks that log their calls in a Calls object. The last one checks
// the word-wise adders those sums rest on.
zelk_handle_data table(const char *name, uint32_t allocated, uint32_t freed, uint32_t base = 0) {
    zelk_handle_data d{};
    // Copying one byte less than the array leaves the last byte from the zeroed struct, so a long
    // name still ends in a null.
    strncpy(d.name, name, sizeof d.name - 1);
    d.handles_allocated = allocated;
    d.handles_freed = freed;
    // base shifts the failure and pool counters together, so pools in use stay at 6 for any base:
    // 10 - 4 with base 0, 110 - 104 with base 100.
    d.handles_failed = base + 1;
    d.pools_allocated = base + 10;
    d.pools_freed = base + 4;
    d.pools_failed = base + 2;
    d.pools_preallocated = base + 3;
    d.pools_max = base + 20;
    d.further = 99;
    return d;
}

class Handles : public ManagementTest {
  protected:
    // Both ends belong to the range: (5, 6) means two instances.
    void instances(int first, int last) {
        host.range_first = first;
        host.range_last = last;
    }
};

// Tables are summed by index and not by name: "other" on instance 6 is added to "alpha" on
// instance 5, and the name printed is the first instance's.
TEST_F(Handles, TablesAreSummedOverInstances) {
    instances(5, 6);
    sim.handle_tables[5] = {table("alpha", 5, 1), table("beta", 0, 0), table("gamma", 3, 3)};
    sim.handle_tables[6] = {table("other", 7, 2, 100), table("x", 1, 0), table("y", 0, 0)};
    EXPECT_EQ(zelk_handles_get_data(), 0);
    // For alpha, 5 + 7 = 12 allocated less 1 + 2 = 3 freed gives 9 handles. Its pools are 10 + 110
    // = 120 allocated less 4 + 104 = 108 freed, so 12; taking off 3 + 103 = 106 preallocated from
    // the 120 leaves 14.
    EXPECT_EQ(out.out(), "\nHandles:\n\ttable name \"alpha\"\n"
                         "\t9 handles, 12 pools, 140 maximum pool(s)\n"
                         "\t12 allocated, 102 failed, 3 freed\n"
                         "\t120 pool(s) allocated, 104 failed, 108 freed, 14 not preallocated\n"
                         "\nHandles:\n\ttable name \"beta\"\n"
                         "\t1 handles, 12 pools, 40 maximum pool(s)\n"
                         "\t1 allocated, 2 failed, 0 freed\n"
                         "\t20 pool(s) allocated, 4 failed, 8 freed, 14 not preallocated\n"
                         "\nHandles:\n\ttable name \"gamma\"\n"
                         "\t0 handles, 12 pools, 40 maximum pool(s)\n"
                         "\t3 allocated, 2 failed, 3 freed\n"
                         "\t20 pool(s) allocated, 4 failed, 8 freed, 14 not preallocated\n");
    // Each table is asked of every instance, through slots 1 and 3.
    const auto asked = sim.of(ZELK_IOCTL_HANDLE_DATA);
    // Three tables on two instances make six requests, so nothing is asked past the last table.
    ASSERT_EQ(asked.size(), 6u);
    for (size_t i = 0; i < asked.size(); i++) {
        EXPECT_EQ(asked[i].slot, 3);
        // Both instances are asked for one table before the next index starts: request 3 is
        // instance 6, index 1.
        EXPECT_EQ(asked[i].instance, 5 + static_cast<int>(i % 2));
        EXPECT_EQ(asked[i].handle.one, 1u);
        EXPECT_EQ(asked[i].handle.index, i / 2);
        EXPECT_EQ(asked[i].data_len, 84u);
    }
    const auto first_handle = std::find_if(host.calls.begin(), host.calls.end(),
                                           [](const HostCall &c) { return c.slot == 1; });
    // The iterator is dereferenced next, so a missing slot 1 call has to end the test here.
    ASSERT_NE(first_handle, host.calls.end());
    EXPECT_EQ(first_handle->target, 5) << "the handle is asked for the instance";
}

// Each failure returns -1, yet the tables printed before it stay in the output.
TEST_F(Handles, FailuresEndTheListing) {
    struct Case {
        const char *name;
        std::vector<zelk_handle_data> tables;
        int err; // 0: the tables run out with ENOENT
        std::string out, errors;
    };
    const Case cases[] = {
        {"no tables", {}, 0, "No handle tables found\n", ""},
        {"a table that says more follow",
         {table("a", 1, 0)},
         0,
         "",
         "Unexpected end of table list\n"},
        {"another failure",
         {table("a", 1, 0)},
         EIO,
         "",
         "ioctl ZELK_IOCTL (ZELK_IOCTL_HANDLE_DATA) failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.handle_tables[0] = c.tables;
        // The hooks live in the fixture, so those of the previous case are removed first.
        sim.tamper = nullptr;
        sim.fail_if = nullptr;
        // With more set on its single table, the listing goes on to ask for index 1, which is
        // where both failing cases go wrong.
        if (c.tables.size() == 1)
            sim.tamper = [](const SimRequest &, zelk_ioctl_request *req) {
                static_cast<zelk_handle_data *>(req->data)->more = 1;
            };
        // Index 0 still succeeds, so the EIO arrives after one table has been printed. The
        // captured c is an element of cases and outlives the call.
        if (c.err != 0)
            sim.fail_if = [&c](const SimRequest &r) { return r.handle.index == 1 ? c.err : 0; };
        // Whole outputs are compared below, so the previous case's text has to be gone.
        forget();
        EXPECT_EQ(zelk_handles_get_data(), -1);
        // With base 0 the line reads 10 - 4 = 6 pools and 10 - 3 = 7 not preallocated.
        const std::string first = c.tables.empty() ? ""
                                                   : "\nHandles:\n\ttable name \"a\"\n"
                                                     "\t1 handles, 6 pools, 20 maximum pool(s)\n"
                                                     "\t1 allocated, 1 failed, 0 freed\n"
                                                     "\t10 pool(s) allocated, 2 failed, 4 freed, "
                                                     "7 not preallocated\n";
        EXPECT_EQ(out.out(), first + c.out);
        EXPECT_EQ(out.errors(), c.errors);
    }
}

// The listing has its own bound of 65536 tables, since the more flag alone would keep it running.
TEST_F(Handles, AKernelThatNeverEndsItsListIsCutOff) {
    sim.handle_tables[0] = {table("t", 0, 0)};
    sim.tamper = [](const SimRequest &, zelk_ioctl_request *req) {
        auto *d = static_cast<zelk_handle_data *>(req->data);
        d->more = 1;
    };
    sim.fail_if = nullptr;
    // Every index answers as the first table.
    sim.handle_tables[0].resize(65536, table("t", 0, 0));
    EXPECT_EQ(zelk_handles_get_data(), -1);
    // Indices 0 to 65535 were answered; reaching the bound is reported with the same text as a
    // list that runs out too early.
    EXPECT_EQ(sim.of(ZELK_IOCTL_HANDLE_DATA).size(), 65536u);
    EXPECT_EQ(out.errors(), "Unexpected end of table list\n");
}

// After this start-up the request goes through slot 0, where the summed listing above used slot 3.
TEST_F(Handles, WithTheSingleInstanceStartUpTooThroughSlotZero) {
    zelk_apps_fini();
    ASSERT_EQ(zelk_apps_init(host.table()), 0);
    sim.handle_tables[0] = {table("only", 4, 1)};
    EXPECT_EQ(zelk_handles_get_data(), 0);
    // 4 - 1 = 3 handles; the leading tab keeps a number such as 13 from matching.
    EXPECT_NE(out.out().find("\t3 handles"), std::string::npos);
    const auto asked = sim.of(ZELK_IOCTL_HANDLE_DATA);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].slot, 0);
}

// ---- aggregation ----

struct Calls {
    // Shared by both callbacks as their arg. The -1 in fail_at matches no instance used here, so
    // it means no failure.
    std::vector<int> fetched;
    int adds = 0;
    int fail_at = -1;
};

// The instance is logged before the failure check, so a failing fetch still shows up in fetched.
int fetch_words(int instance, void *buffer, void *arg) {
    auto *c = static_cast<Calls *>(arg);
    c->fetched.push_back(instance);
    if (instance == c->fail_at)
        return -1;
    // Adding 0xFFFFFFFF is the same as subtracting 1 modulo 2^32, so the second sum reveals how
    // many additions took place.
    const uint32_t words[2] = {static_cast<uint32_t>(instance), 0xFFFFFFFFu};
    memcpy(buffer, words, sizeof words);
    return 0;
}

void count_add(void *total, const void *addend, void *arg) {
    static_cast<Calls *>(arg)->adds++;
    // Eight bytes are the two 32-bit words that fetch_words writes; the wrapper takes the length
    // through a pointer.
    uint32_t length = 8;
    zelk_stat_aggregate_add_all_ints_wrapper(total, addend, &length);
}

// The first instance lands in total without an add, so three instances need two adds. A failing
// fetch stops the walk and leaves total as it was, and an empty range is refused before any
// callback runs.
TEST_F(Handles, AggregationFetchesEveryInstanceAndAddsTheFurtherOnes) {
    struct Case {
        int first, last, fail_at;
        int rc;
        std::vector<int> fetched;
        int adds;
        uint32_t sum0, sum1;
    };
    // For 3 to 5 the sums are 3 + 4 + 5 = 12 and 0xFFFFFFFF less 2. When instance 4 fails, total
    // still holds the 3 from the first fetch.
    const Case cases[] = {
        {3, 5, -1, 0, {3, 4, 5}, 2, 12, 0xFFFFFFFDu},
        {0, 0, -1, 0, {0}, 0, 0, 0xFFFFFFFFu},
        {3, 5, 4, -1, {3, 4}, 0, 3, 0xFFFFFFFFu},
        {5, 3, -1, -1, {}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        host.range_first = c.first;
        host.range_last = c.last;
        Calls calls;
        calls.fail_at = c.fail_at;
        uint32_t total[2] = {0, 0}, scratch[2] = {0, 0};
        EXPECT_EQ(zelk_stat_aggregate_data_from_all_instances(fetch_words, &calls, count_add,
                                                              &calls, total, scratch),
                  c.rc);
        EXPECT_EQ(calls.fetched, c.fetched);
        EXPECT_EQ(calls.adds, c.adds);
        EXPECT_EQ(total[0], c.sum0);
        EXPECT_EQ(total[1], c.sum1);
    }
    uint32_t total[2] = {}, scratch[2] = {};
    EXPECT_EQ(zelk_stat_aggregate_data_from_all_instances(nullptr, nullptr, count_add, nullptr,
                                                          total, scratch),
              -1);
    // fetch_words would dereference its null arg, so the missing add callback has to be noticed
    // before the first fetch.
    EXPECT_EQ(zelk_stat_aggregate_data_from_all_instances(fetch_words, nullptr, nullptr, nullptr,
                                                          total, scratch),
              -1);
}

TEST_F(Handles, AddingWrapsPerWord) {
    // Unaligned on purpose, with a trailing part word that is left alone.
    uint8_t total[1 + 8 + 3] = {}, addend[1 + 8 + 3] = {};
    const uint32_t t32[2] = {0xFFFFFFFFu, 7}, a32[2] = {2, 1};
    memcpy(total + 1, t32, 8);
    memcpy(addend + 1, a32, 8);
    total[9] = 5;
    addend[9] = 6;
    // 11 bytes are two whole words and three bytes over; the adder must stop after the second
    // word.
    zelk_stat_aggregate_add_all_ints(total + 1, addend + 1, 11);
    uint32_t got[2];
    memcpy(got, total + 1, 8);
    // 0xFFFFFFFF + 2 wraps to 1, and the carry does not reach the next word: 7 + 1 stays 8.
    EXPECT_EQ(got[0], 1u);
    EXPECT_EQ(got[1], 8u);
    EXPECT_EQ(total[9], 5) << "a part word is not added";

    uint64_t t64[2] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFull}, a64[2] = {2, 1};
    uint32_t length = 16;
    zelk_stat_aggregate_add_all_ints64_wrapper(t64, a64, &length);
    EXPECT_EQ(t64[0], 1u);
    EXPECT_EQ(t64[1], 0x100000000ull) << "64-bit words carry across the halves";
    // A length of 8 covers one 64-bit word: the first goes from 1 to 3 and the second keeps its
    // value.
    zelk_stat_aggregate_add_all_ints64(t64, a64, 8);
    EXPECT_EQ(t64[0], 3u);
    EXPECT_EQ(t64[1], 0x100000000ull);
}

} // namespace
