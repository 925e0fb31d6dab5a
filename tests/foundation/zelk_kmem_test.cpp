// Tagged allocation, fail injection, the matcher's allocator, time, random bytes and stubs.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/fake_clock.h"
#include "support/output_capture.h"
#include "support/random_seed.h"
#include "vqlock.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_sm.h"
#include "zelk_us_adaptor.h"
#include "zt_kmem.h"

namespace {

// Distinct objects with equal text: call sites are told apart by pointer, not by text.
const char kTagA[] = "tag";
// Named arrays are used because a compiler may store equal string literals at one address, which
// would merge two call sites into one.
const char kTagA2[] = "tag";
const char kFileX[] = "x.c";
const char kFileX2[] = "x.c";

// One allocation request and its expected outcome. `fails` is the expectation to check, while tag,
// file and line together identify the call site.
struct Call {
    const char *tag;
    const char *file;
    int line;
    bool fails;
};

// Each case sets a mode, optionally uses up the call-site table, replays its calls and compares
// every result with the `fails` flag. The failure count must match as well, and the byte tally
// must end where it started.
TEST(FailInjection, Table) {
    FailmemOff off;
    struct Case {
        const char *what;
        int type, value;
        int fill_sites; // distinct sites whose first calls come first (lines 10000...)
        std::vector<Call> calls;
        int failures;
    };
    const Call a{kTagA, kFileX, 1, false};
    // Takes the call by value, so the shared `a` keeps `fails` false and can appear in the same
    // list as both a failing and a passing call.
    auto fail = [](Call c) {
        c.fails = true;
        return c;
    };
    auto line = [](Call c, int l) {
        c.line = l;
        return c;
    };
    const Case cases[] = {
        {"type 2: first call of a site fails", 2, 99, 0, {fail(a), a, a, a}, 1},
        {"type 3 with 5: sixth call fails", 3, 5, 0, {a, a, a, a, a, fail(a), a, a}, 1},
        {"type 3 with 0 is type 2", 3, 0, 0, {fail(a), a}, 1},
        {"same tag text, other lines",
         2,
         0,
         0,
         {fail(a), fail(line(a, 2)), a, line(a, 2), fail(line(a, 3))},
         3},
        {"same tag text, other tag or file pointer",
         2,
         0,
         0,
         {fail(a), fail({kTagA2, kFileX, 1, false}), fail({kTagA, kFileX2, 1, false}), a},
         3},
        {"full call-site table fails every new site",
         2,
         0,
         2000,
         {fail(line(a, 1)), fail(line(a, 1)), line(a, 10000) /* a known site's second call */},
         2002},
        {"mode 1 at 100 percent", 1, 100, 0, {fail(a), fail(a), fail(line(a, 7))}, 3},
        {"mode 1 at 0 percent", 1, 0, 0, {a, a, a}, 0},
        {"off", 0, 0, 0, {a, a}, 0},
        {"unknown type is off", 9, 50, 0, {a, a}, 0},
    };
    // The cases share site `a`, so the sites seen must be forgotten from one case to the next. The
    // third case expects `a` to fail first again although the first case has already used it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture quiet;
        const int64_t tally = zt_tally_bytes();
        zelk_us_adaptor_failmem_set(c.type, c.value);
        for (int i = 0; i < c.fill_sites; ++i)
            EXPECT_EQ(zt_kmalloc_ex_(8, kTagA, 0, kFileX, 10000 + i), nullptr) << i;
        int i = 0;
        for (const Call &call : c.calls) {
            void *p = zt_kmalloc_ex_(16, call.tag, 0, call.file, call.line);
            EXPECT_EQ(p == nullptr, call.fails) << "call " << i++;
            // A failed call hands a null pointer to the free. The tally check below holds only if
            // that counts nothing.
            zt_kfree_(p, 16, call.tag, call.file, call.line);
        }
        // The count has to be read before injection is turned off, because turning it off sets the
        // count to 0.
        EXPECT_EQ(zelk_us_adaptor_num_failures(), c.failures);
        EXPECT_EQ(zt_tally_bytes(), tally);
        zelk_us_adaptor_failmem_set(0, 0);
        EXPECT_EQ(zelk_us_adaptor_num_failures(), 0) << "turning injection off resets the count";
    }
}

TEST(FailInjection, ReallocationIsDecidedToo) {
    FailmemOff off;
    OutputCapture quiet;
    void *p = zt_kmalloc_ex_(4, kTagA, 0, kFileX, 1);
    ASSERT_NE(p, nullptr);
    // Four bytes take in the terminating NUL, which lets the later string comparison read the
    // moved block.
    memcpy(p, "abc", 4);
    zelk_us_adaptor_failmem_set(2, 0);
    EXPECT_EQ(zt_krealloc_ex_(p, 4, 64, kTagA, 0, kFileX, 2), nullptr);
    // The failed call left `p` valid and owned by the caller, so the same request can be repeated
    // with it. Once this one succeeds only `q` may be used, and it must be freed with the new size
    // of 64.
    void *q = zt_krealloc_ex_(p, 4, 64, kTagA, 0, kFileX, 2);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(static_cast<char *>(q), "abc");
    EXPECT_EQ(zelk_us_adaptor_num_failures(), 1);
    zt_kfree_(q, 64, kTagA, kFileX, 3);
}

// Computes the expected decisions from the generator first, then replays the same seed through the
// allocator. The two sequences agree only if each allocation draws exactly one number and fails
// when that number modulo 100 is below the percentage.
TEST(FailInjection, RandomModeDrawsFromThePrivateGenerator) {
    FailmemOff off;
    OutputCapture quiet;
    zelk_test_seed_rand(12345);
    std::vector<bool> expect;
    for (int i = 0; i < 200; ++i)
        expect.push_back(plat_rand() % 100 < 30);
    // Seeding again rewinds the generator that the loop above advanced by 200 draws. Without it
    // the allocator would see the next 200 numbers instead.
    zelk_test_seed_rand(12345);
    zelk_us_adaptor_failmem_set(1, 30);
    int expected_failures = 0;
    for (int i = 0; i < 200; ++i) {
        void *p = zt_kmalloc_ex_(1, kTagA, 0, kFileX, 1);
        EXPECT_EQ(p == nullptr, expect[i]) << i;
        expected_failures += expect[i];
        zt_kfree_(p, 1, kTagA, kFileX, 1);
    }
    EXPECT_EQ(zelk_us_adaptor_num_failures(), expected_failures);
    // At 30 percent about 60 of the 200 calls should fail. The wide bounds of 20 and 100 only rule
    // out a generator that gives nearly constant answers, which the comparison above would accept.
    EXPECT_GT(expected_failures, 20);
    EXPECT_LT(expected_failures, 100);
}

TEST(FailInjection, Messages) {
    FailmemOff off;
    // Clears the debug topics first, because the silent part of the test depends on the memory
    // topic being off.
    plat_td_reset();
    OutputCapture out;
    // The setter's messages print without a topic test.
    zelk_us_adaptor_failmem_set(1, 100);
    zelk_us_adaptor_failmem_set(3, 5);
    // Mode 2 has no use for a count, so the 5 passed here is reported as 0 in the expected text.
    zelk_us_adaptor_failmem_set(2, 5);
    EXPECT_EQ(out.debug(),
              "zelk_us_adapator_failmem_set: Randomly fail 100% of allocations\n"
              "zelk_us_adapator_failmem_set: Will fail each allocation once after 5\n"
              "zelk_us_adapator_failmem_set: Will fail each allocation once after 0\n");
    // Drops the setter's three lines so that the next check can demand completely empty output.
    out.clear();
    // The decisions and failures print only under Z_MEMORY at NOTICE.
    EXPECT_EQ(zt_kmalloc_ex_(8, kTagA, 0, kFileX, 1), nullptr);
    EXPECT_EQ(out.text(), "");

    zelk_us_adaptor_set_debug_flags("memory", "NOTICE", "Z_");
    EXPECT_EQ(zt_kmalloc_ex_(8, kTagA, 0, kFileX, 2), nullptr);
    void *p = zt_kmalloc_ex_(8, kTagA, 0, kFileX, 2);
    EXPECT_EQ(zt_krealloc_ex_(p, 8, 32, kTagA, 0, kFileX, 3), nullptr);
    zt_kfree_(p, 8, kTagA, kFileX, 4);
    zelk_us_adaptor_failmem_set(1, 100);
    EXPECT_EQ(zt_kmalloc_ex_(8, kTagA, 0, kFileX, 5), nullptr);
    // Zero percent keeps random mode active: the allocation below succeeds but still prints a
    // decision. Neither free in this stretch adds a line to the expected text.
    zelk_us_adaptor_failmem_set(1, 0);
    p = zt_kmalloc_ex_(8, kTagA, 0, kFileX, 6);
    zt_kfree_(p, 8, kTagA, kFileX, 6);
    EXPECT_EQ(out.debug(), "failmem_decide: Caller tag(x.c:2) seen first time - fail\n"
                           "zt_kmalloc_ex: Failed to allocate 8 bytes for tag\n"
                           "failmem_decide: Caller tag(x.c:2) already seen - OK\n"
                           "failmem_decide: Caller tag(x.c:3) seen first time - fail\n"
                           "zt_krealloc_ex: Failed to reallocate 32 bytes for tag\n"
                           "zelk_us_adapator_failmem_set: Randomly fail 100% of allocations\n"
                           "failmem_decide: Random failure for tag (100%)\n"
                           "zt_kmalloc_ex: Failed to allocate 8 bytes for tag\n"
                           "zelk_us_adapator_failmem_set: Randomly fail 0% of allocations\n"
                           "failmem_decide: No random failure for tag (0%)\n");
    // The topic flags outlive this test, so they are cleared again to keep later tests from
    // printing decisions.
    plat_td_reset();
}

// The tests below compare the matcher's byte total with absolute numbers, so the setup insists on
// a total of 0. A leak from an earlier test then stops the test here instead of confusing its
// sums.
class MatcherAllocator : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(zelk_pmglob_memory_get_alloc_total(), 0); }
    FailmemOff off;
};

// Follows one block through growth, shrinking and release while watching both counters. The
// matcher's total is compared directly, and the general tally as a difference from its value at
// the start.
TEST_F(MatcherAllocator, CountsBytesThroughEveryCall) {
    const int64_t tally = zt_tally_bytes();
    void *p = PM_KMALLOC(100, "t");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 100);
    EXPECT_EQ(zt_tally_bytes() - tally, 100);
    // The total moves by new size minus old size: 100 to 250 adds 150, and the later 250 to 10
    // takes away 240. The caller supplies the old size, so it must be the true one.
    p = PM_KREALLOC(p, 100, 250, "t");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 250);
    p = PM_KREALLOC(p, 250, 10, "t");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 10);
    EXPECT_EQ(zt_tally_bytes() - tally, 10);
    PM_KFREE(p, 10, "t");
    PM_KFREE(nullptr, 10, "t"); // frees nothing, counts nothing
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 0);
    EXPECT_EQ(zt_tally_bytes(), tally);

    // A reallocation to 0 bytes keeps a live block rather than freeing it behind the caller.
    p = PM_KMALLOC(8, "t");
    // The total drops from 8 to 0 while `q` is still a live block. It must therefore be released
    // by the caller, with the size 0 it now has.
    void *q = PM_KREALLOC(p, 8, 0, "t");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 0);
    PM_KFREE(q, 0, "t");
    EXPECT_EQ(zt_tally_bytes(), tally);
}

// Keeps one good block while every further request is made to fail. The block's contents and both
// counters must come through unchanged.
TEST_F(MatcherAllocator, FailedCallsChangeNothing) {
    OutputCapture quiet;
    const int64_t tally = zt_tally_bytes();
    void *p = PM_KMALLOC(16, "t");
    ASSERT_NE(p, nullptr);
    memcpy(p, "kept", 5);
    zelk_us_adaptor_failmem_set(1, 100);
    EXPECT_EQ(PM_KMALLOC(16, "t"), nullptr);
    EXPECT_EQ(PM_KREALLOC(p, 16, 4096, "t"), nullptr);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 16);
    EXPECT_EQ(zt_tally_bytes() - tally, 16);
    EXPECT_STREQ(static_cast<char *>(p), "kept");
    // A container cannot work with a null block, so the allocator adaptor must turn the failure
    // into an exception. The vector lives inside the lambda and is destroyed before the totals are
    // checked.
    auto grow = [] {
        std::vector<int, zk::pm_allocator<int>> v;
        v.push_back(1);
    };
    EXPECT_THROW(grow(), std::bad_alloc);
    zelk_us_adaptor_failmem_set(0, 0);
    PM_KFREE(p, 16, "t");
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 0);
    EXPECT_EQ(zt_tally_bytes(), tally);
}

// The leak check returns the bytes still outstanding and prints one line for each call. It leaves
// the block alone, so `p` is still freed afterwards.
TEST_F(MatcherAllocator, LeakReport) {
    OutputCapture out;
    EXPECT_EQ(zelk_pmglob_memory_check_leaks(nullptr, 0), 0);
    void *p = PM_KMALLOC(24, "t");
    EXPECT_EQ(zelk_pmglob_memory_check_leaks(nullptr, 1), 24);
    PM_KFREE(p, 24, "t");
    EXPECT_EQ(out.debug(), "PM: NO memory Leaks.\nPM: 24 bytes leaked.\n");
}

// Runs allocate, reallocate and free from eight threads at once. A lost counter update would leave
// a nonzero total, and a badly shared site table would change the number of failures.
TEST_F(MatcherAllocator, CountersAndCallSiteTableHoldUnderThreads) {
    OutputCapture quiet;
    const int64_t tally = zt_tally_bytes();
    constexpr int kThreads = 8, kRounds = 2000;
    // Mode 2: every thread is its own call site (its line), so each fails exactly once.
    zelk_us_adaptor_failmem_set(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                void *p = zelk_pmglob_memory_kmalloc_ex_(16 + t, kTagA, 0, kFileX, 100 + t);
                if (!p)
                    continue;
                // This site is first reached in the thread's second round and fails there. `p`
                // then keeps its old size of 16 + t, which is why the two frees below pass
                // different sizes.
                void *q = zelk_pmglob_memory_krealloc_ex_(p, 16 + t, 32, kTagA, 0, kFileX, 200 + t);
                if (q)
                    zelk_pmglob_memory_kfree_ex_(q, 32, kTagA, kFileX, 300 + t);
                else
                    zelk_pmglob_memory_kfree_ex_(p, 16 + t, kTagA, kFileX, 300 + t);
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(zelk_us_adaptor_num_failures(), 2 * kThreads);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 0);
    EXPECT_EQ(zt_tally_bytes(), tally);
}

// ---- the sweep helper every module uses ----

int g_sweep_calls = 0;
// Takes one block from each of the two allocators, so that the sweep exercises both. The owners
// carry the block size for the release, and when the second request fails the first block is still
// returned on the way out.
void two_allocations_cleanly() {
    ++g_sweep_calls;
    zk::pm_unique<char> a(static_cast<char *>(PM_KMALLOC(10, "sweep a")), {10});
    if (!a)
        return;
    // Needs no check of its own, since nothing uses the block and an empty owner releases nothing.
    zk::zt_unique<char> b(static_cast<char *>(ZT_KMALLOC(20, "sweep b")), {20});
}

// Remembers the block lost on purpose so the test can give it back. Otherwise the matcher's total
// would stay at 10 and upset every later check for 0.
void *g_leaked = nullptr;
// Correct on every path but one: when the second allocation fails, the first block is neither
// freed nor handed back to the caller.
void leaks_when_second_fails() {
    void *a = PM_KMALLOC(10, "leak a");
    if (!a)
        return;
    void *b = PM_KMALLOC(20, "leak b");
    if (!b) {
        g_leaked = a; // forgotten: the sweep must notice
        return;
    }
    PM_KFREE(b, 20, "leak b");
    PM_KFREE(a, 10, "leak a");
}

TEST(AllocFailures, SweepsUntilACleanRun) {
    OutputCapture quiet;
    // Set here rather than relied on from the initializer, so the test also passes when it is
    // repeated in the same process.
    g_sweep_calls = 0;
    // Site a fails, then site b, then a clean run; no site runs twice, so the deeper
    // phase stops after one clean run.
    EXPECT_EQ(with_alloc_failures(two_allocations_cleanly), 4);
    EXPECT_EQ(g_sweep_calls, 4);
    EXPECT_EQ(zelk_us_adaptor_num_failures(), 0);
}

TEST(AllocFailures, SweepReportsALeak) {
    OutputCapture quiet;
    ::testing::TestPartResultArray reported;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        // The failures reported by the sweep are collected instead of failing this test. The
        // interception ends with the block, so the checks after it report normally.
        with_alloc_failures(leaks_when_second_fails);
    }
    ASSERT_GE(reported.size(), 1);
    // In run 1 the first allocation fails and nothing is held. In run 2 the second one fails and
    // the first block's 10 bytes are lost, so the message has to name run 2.
    EXPECT_NE(std::string(reported.GetTestPartResult(0).message())
                  .find("matcher bytes not returned after run 2"),
              std::string::npos)
        << reported.GetTestPartResult(0).message();
    ASSERT_NE(g_leaked, nullptr);
    zelk_pmglob_memory_kfree_ex_(g_leaked, 10, "leak a", __FILE__, __LINE__);
    g_leaked = nullptr;
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), 0);
}

// ---- time, random bytes, stubs ----

TEST(Clock, FakeClockDrivesBothTimeCalls) {
    FakeClock clock(5000, 250);
    EXPECT_EQ(zt_abstime(), 5000);
    EXPECT_EQ(clock.reads(), 1);
    int t[2] = {0, 0};
    // Starting from 5000 s and 250 us, adding 999900 us gives 1000150 us. One second carries over,
    // so the result is 5000 + 2 + 1 = 5003 s and 150 us.
    clock.advance(2, 999900);
    zelk_time_get_hrtime(t);
    EXPECT_EQ(t[0], 5003);
    EXPECT_EQ(t[1], 150);
    // Both time calls go through the same clock, and each counts as one read, even though the
    // second one returns two values.
    EXPECT_EQ(clock.reads(), 2);
    clock.set(7, 1);
    EXPECT_EQ(zt_abstime(), 7);
    zelk_time_get_hrtime(t);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(clock.reads(), 4);
    // Only has to return without writing through the null pointer, so nothing is checked
    // afterwards.
    zelk_time_get_hrtime(nullptr);
}

TEST(RandomBytes, FillsTheBuffer) {
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(zelk_krand_gen(a, sizeof a), 0);
    EXPECT_EQ(zelk_krand_gen(b, sizeof b), 0);
    // Two independent fills of 64 bytes are practically certain to differ. Equal buffers would
    // mean that nothing was written or that the same bytes came twice.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // An empty request counts as success. A negative length or a null buffer is refused with -1.
    EXPECT_EQ(zelk_krand_gen(a, 0), 0);
    EXPECT_EQ(zelk_krand_gen(a, -1), -1);
    EXPECT_EQ(zelk_krand_gen(nullptr, 4), -1);
}

TEST(Stubs, AnswerAsInTheKernelInterface) {
    OutputCapture out;
    // Starts with text in it, so that the empty string found afterwards proves the call wrote to
    // the buffer.
    char buffer[8] = "stack";
    EXPECT_EQ(save_stack(buffer), buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(save_stack(nullptr), nullptr);
    vqlock lock{};
    // The lock was never taken, yet each check answers 1 for held. The null pointer below gets the
    // same answer, so these checks do not depend on the lock's state.
    EXPECT_EQ(vqlock_minimal_check_held_read_api(&lock), 1);
    EXPECT_EQ(vqlock_minimal_check_held_write_api(&lock), 1);
    EXPECT_EQ(vqlock_minimal_check_held_read_accept_write_api(nullptr), 1);
    EXPECT_EQ(zelk_pm_kernel_deserialize(), 0);
    EXPECT_EQ(zelk_pm_kernel_deserialize_ex(), 0);
    EXPECT_EQ(zelk_pmglob_matches_pool_init(), 0);
    vqlock_init();
    vqlock_term();
    // Returns to the caller here instead of ending the process, and like the other stubs it prints
    // nothing.
    zt_panic_ex();
    zelk_pmglob_ctx_reentrant_destroy(&lock);
    zelk_pmglob_matches_pool_fini();
    zelk_sm_fini();
    zelk_us_adaptor_fini();
    EXPECT_EQ(zt_kmem_max_efficient_size(), 0x400000u);
    EXPECT_EQ(out.text(), "");
}

TEST(Assertions, PrintWhereAndWhatThenGoOn) {
    plat_td_reset(); // printed without the topic test
    OutputCapture out;
    // The macro reports its own line, so the assertion must stay directly below this statement. A
    // line inserted between them breaks the expected text.
    int line = __LINE__ + 1;
    ZELK_ASSERT_MSG("%s: broken %d\n", "f", 3);
    EXPECT_EQ(out.debug(), "Assert at (" + std::string(__FILE__) + ":" + std::to_string(line) +
                               ")\nf: broken 3\n");
}

} // namespace
