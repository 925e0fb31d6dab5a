// Matcher handles and the PM list: ids, reference counts, callbacks, sharing between loaded
// copies, the core's start-up and shut-down, and the failure paths under fail injection.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"
#include "pm/zelk_pm_handle.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/fake_engines.h"
#include "support/output_capture.h"
#include "support/test_host.h"
#include "zelk_apps.h"
#include "zelk_htab.h"

namespace {

// A created matcher put on the list, as the compile does it.
zelk_pm_h *listed(const char *name, uint32_t count = 0) {
    // Returns null when the handle can't be created, and then nothing is put on the list. A
    // matcher from here has one reference, which the test must drop with zelk_pm_destroy or leave
    // to TearDown.
    zelk_pm_h *pm = zelk_pm_create_handle(count, nullptr, 0, name);
    if (pm) {
        // The result of the take goes back into the release, so the release can tell whether this
        // call really got the lock.
        bool taken = zelk_pm_list_take("test");
        zelk_pm_insert_to_pm_list(pm);
        zelk_pm_list_release(taken);
    }
    return pm;
}

// Looks up under the list lock but takes no reference, so the result is good for comparing with a
// known pointer and must not be followed if another thread could destroy the matcher.
zelk_pm_h *by_uuid(const zelk_pmglob_uuid &uuid) {
    bool taken = zelk_pm_list_take("test");
    zelk_pm_h *pm = zelk_pm_lookup_in_list(&uuid);
    zelk_pm_list_release(taken);
    return pm;
}

// Starts the hash-table registry and the PM core around each test and compares the allocated bytes
// before and after, so a test that leaks fails in TearDown without checking for it itself. A test
// that calls zelk_pm_fini must start the core again before it returns.
class Pm : public ::testing::Test {
  protected:
    void SetUp() override {
        // Read before the first start-up call, so the bytes that start-up itself allocates are
        // part of the balance too.
        start_bytes = zelk_pmglob_memory_get_alloc_total();
        // start-up step 4: the REM row creates its states table in the registry
        ASSERT_EQ(zelk_htab_ini(), 0);
        ASSERT_EQ(zelk_pm_init(), 0);
    }
    void TearDown() override {
        // Destroys what a test left on the list. The head is read afresh on each pass because
        // destroying unlinks it, and a count forced to 1 makes that one destroy the last, whatever
        // references were still open.
        while (zelk_pm_h *pm = *zelk_pm_list_head) {
            pm->refcount = 1;
            zelk_pm_destroy(pm);
        }
        // Reverse of SetUp: the core ends before the registry that its REM row uses, and the byte
        // total is read after both are gone.
        zelk_pm_fini();
        zelk_htab_fini();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start_bytes);
    }
    int start_bytes = 0;
};

// A new id is the id of the newest listed matcher plus one, or 0 on an empty list. With 0, 1, 2
// listed, destroying 2 makes the next one 2 again.
TEST_F(Pm, IdsRiseFromTheNewestLiveMatcher) {
    zelk_pm_h *a = listed("A"), *b = listed("B"), *c = listed("C");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->pm_id, 0u);
    EXPECT_EQ(b->pm_id, 1u);
    EXPECT_EQ(c->pm_id, 2u);
    zelk_pm_destroy(c);
    zelk_pm_h *d = listed("D");
    EXPECT_EQ(d->pm_id, 2u);
    // Destroying from the middle leaves a gap: the newest is still D with id 2, so E gets 3 and id
    // 1 is not handed out again.
    zelk_pm_destroy(b);
    zelk_pm_h *e = listed("E");
    EXPECT_EQ(e->pm_id, 3u);
    for (zelk_pm_h *pm : {a, d, e}) {
        EXPECT_EQ(by_uuid(pm->uuid), pm) << pm->name;
        EXPECT_EQ(zelk_pm_lookup_pm_id_in_list(pm->pm_id), pm) << pm->name;
    }
    EXPECT_EQ(zelk_pm_lookup_pm_id_in_list(1), nullptr);
    EXPECT_EQ(*zelk_pm_list_head, e); // newest first
}

// Destroy drops one reference, and the matcher goes away when the last one is dropped. Until then
// it must stay on the list with its magic alive.
TEST_F(Pm, LastReferenceDestroysAndUnlists) {
    AllTopicsPrintable loud;
    zelk_pm_h *pm = listed("shared", 3);
    ASSERT_NE(pm, nullptr);
    // Copied by value, because the last lookup runs after the handle has been freed.
    zelk_pmglob_uuid uuid = pm->uuid;
    // Stands for a second holder. The message counts the holders left after the drop, so going
    // from 2 to 1 prints 1.
    pm->refcount = 2;
    {
        OutputCapture out;
        zelk_pm_destroy(pm);
        EXPECT_TRUE(out.contains("zelk_pm_destroy: There are 1 more holders of PM handle"))
            << out.text();
    }
    EXPECT_EQ(by_uuid(uuid), pm);
    EXPECT_EQ(pm->magic, ZELK_PM_MAGIC_ALIVE);
    OutputCapture out;
    zelk_pm_destroy(pm);
    EXPECT_TRUE(out.contains("No more holders of PM handle")) << out.text();
    EXPECT_EQ(by_uuid(uuid), nullptr);
}

// The calls must turn back at the magic check. The fake handle lives on the stack and was never
// listed, so a destroy that went on to unlink or free it would corrupt memory.
TEST_F(Pm, HandleChecksRefuseNullAndDeadHandles) {
    AllTopicsPrintable loud;
    OutputCapture out;
    zelk_pm_destroy(nullptr);
    EXPECT_TRUE(out.contains("zelk_pm_destroy: NULL zelk_pm_h\n"));
    zelk_pm_h fake{};
    fake.magic = ZELK_PM_MAGIC_DEAD;
    zelk_pm_destroy(&fake);
    EXPECT_TRUE(out.contains("Corrupted pm_handler, magic is '0x706d6665'")) << out.text();
    zelk_pm_cbs cbs{};
    EXPECT_EQ(zelk_pm_set_cbs(nullptr, &cbs), -1);
    EXPECT_EQ(zelk_pm_set_cbs(&fake, &cbs), -1);
    EXPECT_EQ(zelk_pm_set_extended_match_cb(&fake, nullptr), -1);
    zelk_pm_match_cb one[1] = {nullptr};
    EXPECT_EQ(zelk_pm_set_match_cb(&fake, one, 1), -1);
}

// The tests compare the addresses of match_a and match_b and never run them. The different return
// values keep the two bodies from being identical, so a linker that merges equal functions can't
// give them one address.
int match_a(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
            int *) {
    return 0;
}
int match_b(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
            int *) {
    return 1;
}

// A call with n callbacks sets instances 0 to n - 1 and leaves the rest as they were. A refused
// call changes none.
TEST_F(Pm, SetMatchCallbackFillsInstances) {
    AllTopicsPrintable loud;
    zelk_pm_h *pm = zelk_pm_create_handle(0, match_a, 0, "cb");
    ASSERT_NE(pm, nullptr);
    // One more than the 128 instances, so the case that is refused for its length still has a real
    // array behind it.
    std::vector<zelk_pm_match_cb> cbs(129, match_b);
    struct Case {
        const zelk_pm_match_cb *array;
        int n, rc, filled;
        const char *message;
    } cases[] = {
        {cbs.data(), 0, -1, 0, "invalid params"},
        {nullptr, 1, -1, 0, "invalid params"},
        {cbs.data(), 129, -1, 0, "_match_cb_len 129 is bigger than max instances 128"},
        {cbs.data(), 1, 0, 1, nullptr},
        {cbs.data(), 128, 0, 128, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        // Puts match_a back everywhere before each case, so a match_b found afterwards was written
        // by this case and not by an earlier one.
        for (zelk_pm_cbs &inst : pm->cbs)
            inst.match_cb = match_a;
        OutputCapture out;
        EXPECT_EQ(zelk_pm_set_match_cb(pm, c.array, c.n), c.rc);
        if (c.message) {
            EXPECT_TRUE(out.contains(c.message)) << out.text();
        }
        // Checks past the filled part as well: after the case with one callback, instance 0 holds
        // match_b and instances 1 to 127 must still hold match_a.
        for (int i = 0; i < ZELK_PM_MAX_INSTANCES; ++i)
            ASSERT_EQ(pm->cbs[i].match_cb, i < c.filled ? match_b : match_a) << i;
    }
    zelk_pm_cbs all{};
    all.match_cb = match_b;
    // A made-up address that is compared and never called. The same goes for the extended callback
    // below.
    all.config_cb = reinterpret_cast<zelk_pm_config_cb>(0x99);
    EXPECT_EQ(zelk_pm_set_cbs(pm, &all), 0);
    EXPECT_EQ(pm->cbs[0].config_cb, all.config_cb);
    auto ext = reinterpret_cast<zelk_pm_extended_match_cb>(0x98);
    EXPECT_EQ(zelk_pm_set_extended_match_cb(pm, ext), 0);
    EXPECT_EQ(pm->cbs[0].extended_match_cb, ext);
    zelk_pm_destroy(pm);
}

TEST_F(Pm, CreateFillsTheHandle) {
    std::string forty(40, 'n');
    zelk_pm_h *pm = zelk_pm_create_handle(3, match_a, 0x44, forty.c_str());
    ASSERT_NE(pm, nullptr);
    // The name is cut, not refused: of 40 characters the first 31 are kept.
    EXPECT_EQ(std::string(pm->name), forty.substr(0, 31));
    EXPECT_EQ(pm->refcount, 1);
    EXPECT_EQ(pm->magic, ZELK_PM_MAGIC_ALIVE);
    EXPECT_EQ(pm->cbs[0].match_cb, match_a);
    EXPECT_EQ(pm->compile_flags, 0x44u);
    for (const zelk_tier1_s &part : pm->parts) {
        EXPECT_EQ(part.type, uint32_t(ZELK_TIER1_NONE));
        EXPECT_EQ(part.handle, nullptr);
    }
    ASSERT_EQ(pm->count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pm->elements[i].type, 4u);
        EXPECT_EQ(pm->elements[i].tier2.type, uint32_t(ZELK_TIER2_NONE));
        EXPECT_EQ(pm->elements[i].lss, nullptr);
    }
    // A null name becomes an empty string, and a count of 0 gives no element array at all, so
    // elements must not be followed without looking at count.
    zelk_pm_h *unnamed = zelk_pm_create_handle(0, nullptr, 0, nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(unnamed->name, "");
    EXPECT_EQ(unnamed->elements, nullptr);
    EXPECT_NE(zelk_pmglob_uuid_cmp(&pm->uuid, &unnamed->uuid), 0);
    zelk_pm_destroy(unnamed);
    zelk_pm_destroy(pm);
}

// One destroy must reach the engine handles of both tiers and the buffers hung on the matcher. The
// handles are checked by the fakes' call counters, the buffers by the byte total in TearDown.
TEST_F(Pm, DestroyReleasesWhatTheMatcherOwns) {
    // the build's rows end before the fakes take their place (REM refuses a second init)
    zelk_pm_tier1_fini();
    zelk_pm_tier2_fini();
    FakeEngines fakes;
    ASSERT_EQ(zelk_pm_tier1_init(), 0);
    ASSERT_EQ(zelk_pm_tier2_init(), 0);
    zelk_pm_h *pm = listed("owner", 2);
    ASSERT_NE(pm, nullptr);
    pm->parts[0] = {ZELK_TIER1_THIN_NFA, fake_handle(1, ZELK_TIER1_THIN_NFA)};
    pm->elements[1].tier2 = {ZELK_TIER2_PCRE, fake_handle(2, ZELK_TIER2_PCRE)};
    // These buffers come from the counted allocator and the test never frees them, so one that
    // destroy missed would show up as a difference in TearDown.
    pm->elements[1].re = static_cast<uint8_t *>(PM_KMALLOC(5, "test"));
    pm->elements[1].re_len = 5;
    pm->elements[0].lss = static_cast<uint8_t *>(PM_KMALLOC(2, "test"));
    pm->elements[0].lss_len = 2;
    pm->no_lss_ids = static_cast<uint32_t *>(PM_KMALLOC(8, "test"));
    pm->no_lss_count = 2;
    pm->exported.part[4] = {1, 13, static_cast<uint8_t *>(PM_KMALLOC(13, "test"))};
    zelk_pm_destroy(pm);
    EXPECT_EQ(fake_tier1(ZELK_TIER1_THIN_NFA).calls[8], 1);
    EXPECT_EQ(fake_tier2(ZELK_TIER2_PCRE).calls[11], 1);
    zelk_pm_tier2_fini();
    zelk_pm_tier1_fini();
    // The fakes' rows are ended first, then the real engines are put back and started, so that
    // zelk_pm_fini in TearDown finds rows that are running.
    zelk_pm_engines_test_reset_pairs();
    ASSERT_EQ(zelk_pm_tier1_init(), 0);
    ASSERT_EQ(zelk_pm_tier2_init(), 0);
}

TEST_F(Pm, ExportedPartsAndMappings) {
    AllTopicsPrintable loud;
    OutputCapture out;
    EXPECT_EQ(zelk_pm_is_active_part(nullptr), 0);
    EXPECT_TRUE(out.contains("zelk_pm_is_active_part: Invalid exported patterns argument\n"));
    // A part is active when it has both a nonzero count and an entries pointer. Each of the two is
    // taken away in turn below.
    uint8_t entries[12] = {};
    zelk_pm_exported_part part{1, 12, entries};
    EXPECT_EQ(zelk_pm_is_active_part(&part), 1);
    part.count = 0;
    EXPECT_EQ(zelk_pm_is_active_part(&part), 0);
    part = {1, 12, nullptr};
    EXPECT_EQ(zelk_pm_is_active_part(&part), 0);

    // The struct itself is on the stack, so the call frees the entries buffers and clears their
    // pointers but must not free the struct. A null argument is accepted.
    zelk_pm_exported_patterns ex{};
    ex.part[0] = {1, 3, static_cast<uint8_t *>(PM_KMALLOC(3, "test"))};
    ex.part[8] = {2, 7, static_cast<uint8_t *>(PM_KMALLOC(7, "test"))};
    zelk_pm_destroy_exported_patterns(&ex);
    for (const zelk_pm_exported_part &p : ex.part)
        EXPECT_EQ(p.entries, nullptr);
    zelk_pm_destroy_exported_patterns(nullptr);

    // The pointers 1 and 2 are not real memory, so the call passes only if it overwrites the old
    // values without following or freeing them.
    zelk_pm_mappings m{reinterpret_cast<const void *>(1), 5, reinterpret_cast<void *>(2)};
    EXPECT_EQ(zelk_pm_init_pm_mappings(&m), &m);
    EXPECT_EQ(m.part_map, nullptr);
    EXPECT_EQ(m.part_map_len, 0u);
    EXPECT_EQ(m.global_params, nullptr);
    EXPECT_EQ(zelk_pm_set_test_mode(3), 3);
    EXPECT_EQ(zelk_pm_test_mode, 3);
    // The mode is a global, so it is put back for the tests that run later.
    zelk_pm_set_test_mode(0);
}

// Shutting down with a matcher on the list gives a warning that names it. The lock goes, the
// matcher stays usable, and its holder can still destroy it.
TEST_F(Pm, FiniWithALiveMatcherWarnsAndLeavesIt) {
    AllTopicsPrintable loud;
    zelk_pm_h *pm = listed("survivor", 2);
    ASSERT_NE(pm, nullptr);
    {
        OutputCapture out;
        zelk_pm_fini();
        EXPECT_TRUE(out.contains("zelk_pm_fini: Called while PMs exists (pm name: survivor)\n"))
            << out.text();
    }
    EXPECT_EQ(pm->magic, ZELK_PM_MAGIC_ALIVE);
    EXPECT_EQ(zelk_pm_lookup_pm_id_in_list(pm->pm_id), pm); // unlocked, with the assertion
    {
        OutputCapture out;
        zelk_pm_destroy(pm); // the lock is gone: reported, then done unlocked
        EXPECT_TRUE(out.contains("zelk pm list lock assertion failed!")) << out.text();
    }
    EXPECT_EQ(*zelk_pm_list_head, nullptr);
    // The core was really shut down above, so it is started again for TearDown to end.
    ASSERT_EQ(zelk_pm_init(), 0);
}

// Copies of the library can share one list and lock by pointing at the same global data. After the
// switch new matchers go on the other copy's list, and shutting down must leave that copy's lock
// alone.
TEST_F(Pm, AdoptedGlobalDataTakesNewMatchersAndSurvivesFini) {
    vqlock lock{};
    int lock_init = 0;
    zelk_pm_h *head = nullptr;
    ASSERT_EQ(vqlock_lock_init(&lock, "other copy", 0), 0);
    lock_init = 1;
    // A copy of the pointers, needed to switch back: the next call replaces what
    // zelk_pm_get_global_data returns.
    zelk_pm_global_data own = *zelk_pm_get_global_data();
    zelk_pm_set *set_head = nullptr;
    zelk_pm_set_globals sets{&lock, &lock_init, &set_head};
    // Points into this stack frame, so the test must go back to its own data before it returns.
    zelk_pm_global_data other{&lock, &lock_init, &head, &sets};
    ASSERT_EQ(zelk_pm_set_global_data(&other), 0);
    zelk_pm_h *pm = listed("adopter");
    EXPECT_EQ(head, pm);
    EXPECT_EQ(*own.list, nullptr);
    zelk_pm_destroy(pm);
    EXPECT_EQ(head, nullptr);
    zelk_pm_fini(); // this copy's own lock only
    EXPECT_EQ(lock_init, 1);
    EXPECT_NE(lock.mutex, nullptr);
    ASSERT_EQ(zelk_pm_set_global_data(&own), 0);
    // Seen again through its own data, this copy's lock is gone: the earlier fini did end it while
    // the other lock stayed up.
    EXPECT_EQ(*own.lock_init, 0);
    ASSERT_EQ(zelk_pm_init(), 0);
    vqlock_lock_term(&lock);
}

// Two outcomes are allowed. If the destroy gets the lock first, the lookup finds nothing. If the
// holder gets it first, the count goes from 1 to 2, the destroy lowers it to 1, and the matcher is
// still alive for the holder.
TEST_F(Pm, LastDestroyRacesALookupByUuid) {
    for (int round = 0; round < 10000; ++round) {
        zelk_pm_h *pm = listed("race", 1);
        ASSERT_NE(pm, nullptr);
        // Copied before the threads start, since the holder can't read it from a handle that the
        // dropper may already have freed.
        const zelk_pmglob_uuid uuid = pm->uuid;
        std::atomic<int> go{0};
        zelk_pm_h *taken = nullptr;
        std::thread dropper([&] {
            while (!go.load())
                ;
            zelk_pm_destroy(pm);
        });
        std::thread holder([&] {
            while (!go.load())
                ;
            bool locked = zelk_pm_list_take("holder");
            zelk_pm_h *found = zelk_pm_lookup_in_list(&uuid);
            // The reference must be taken before the lock is released. Otherwise the dropper could
            // free the matcher between the lookup and the increment.
            if (found)
                ++found->refcount;
            zelk_pm_list_release(locked);
            taken = found;
        });
        go = 1;
        dropper.join();
        holder.join();
        // Both threads are joined, so reading taken here needs no atomic. This drop is the last
        // one, and in either outcome the list ends up empty.
        if (taken) {
            ASSERT_EQ(taken->magic, ZELK_PM_MAGIC_ALIVE);
            zelk_pm_destroy(taken);
        }
        ASSERT_EQ(*zelk_pm_list_head, nullptr);
    }
}

TEST_F(Pm, CreateAndDestroyLeakNothingUnderFailures) {
    // Runs the same create and destroy repeatedly with allocations failing. A create that fails
    // must free what it had already allocated, which TearDown's byte total checks.
    int runs = with_alloc_failures([] {
        zelk_pm_h *pm = zelk_pm_create_handle(3, nullptr, 0, "sweep");
        if (pm)
            zelk_pm_destroy(pm);
    });
    EXPECT_GT(runs, 2); // the handle and its array each failed once
}

// ---- start-up ----

TEST(PmStartup, InitSurvivesFailuresAndRunsAgain) {
    // There is no fixture here, so the test takes its own baseline before the registry starts and
    // compares after it ends.
    const int start = zelk_pmglob_memory_get_alloc_total();
    ASSERT_EQ(zelk_htab_ini(), 0);
    with_alloc_failures([] {
        // Fini is called only after a successful init, so an init that fails part way must undo
        // its own work.
        if (zelk_pm_init() == 0)
            zelk_pm_fini();
    });
    ASSERT_EQ(zelk_pm_init(), 0);
    EXPECT_STREQ(zelk_tier2_table[ZELK_TIER2_DOMAIN].name, "DOMAIN");
    zelk_pm_fini();
    zelk_htab_fini();
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
}

TEST(PmStartup, FailedListLockUnwinds) {
    FakeEngines fakes;
    // The six rows have started by the time the list lock is made, so a failure here must end them
    // all. The fault is switched off again so that the second init can succeed.
    zelk_pm_test_fail_list_lock(1);
    EXPECT_EQ(zelk_pm_init(), -1);
    zelk_pm_test_fail_list_lock(0);
    EXPECT_EQ(*zelk_pm_list_lock_init, 0);
    // Every row that started was finalised again, in reverse.
    std::vector<std::string> expect = {"init WM",   "init Thin NFA", "init REM",      "init PCRE",
                                       "init KW",   "init DOMAIN",   "fini DOMAIN",   "fini KW",
                                       "fini PCRE", "fini REM",      "fini Thin NFA", "fini WM"};
    EXPECT_EQ(FakeEngines::log(), expect);
    ASSERT_EQ(zelk_pm_init(), 0);
    EXPECT_EQ(*zelk_pm_list_lock_init, 1);
    zelk_pm_fini();
    EXPECT_EQ(*zelk_pm_list_lock_init, 0);
}

// The row that fails is not finalised: the log has no fini for DOMAIN, while the five rows started
// before it are ended in reverse order.
TEST(PmStartup, DomainFailureFailsStartUp) {
    FakeEngines fakes;
    fake_tier2(ZELK_TIER2_DOMAIN).init_result = -1;
    EXPECT_EQ(zelk_pm_init(), -1);
    std::vector<std::string> expect = {"init WM",  "init Thin NFA", "init REM", "init PCRE",
                                       "init KW",  "init DOMAIN",   "fini KW",  "fini PCRE",
                                       "fini REM", "fini Thin NFA", "fini WM"};
    EXPECT_EQ(FakeEngines::log(), expect);
}

// The test never calls zelk_pm_init itself: the lock flag and the filled KW row show that
// zelk_apps_init did, and the flag going back to 0 shows the matching shut-down.
TEST(PmStartup, AppsStartUpRunsTheCore) {
    TestHost host;
    ASSERT_EQ(zelk_apps_init(host.table()), 0);
    EXPECT_EQ(*zelk_pm_list_lock_init, 1);
    EXPECT_STREQ(zelk_tier2_table[ZELK_TIER2_KW].name, "KW");
    zelk_apps_fini();
    EXPECT_EQ(*zelk_pm_list_lock_init, 0);
}

} // namespace
