// Start-up, shut-down and the host callback table.
#include <cerrno>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "foundation/zelk_apps_internal.h"
#include "platform/plat_os.h"
#include "support/output_capture.h"
#include "support/test_host.h"
#include "zelk_apps.h"

namespace {

// Checks the process-wide callback table zelk_apps_host across start-up and shut-down. slot_cases
// holds one call per slot with its default answer, and expect_default runs a case under an output
// capture; the same cases serve before start-up and after zelk_apps_init, because a case reads the
// table when it is called. TestHost plays the host and records what reaches it, so an empty call
// list shows that a default answered. A second start-up is refused until zelk_apps_fini has run,
// which is why the fixture resets before and after its tests.
const char kNotInit[] = "zelk_apps_init function was not called\n";
// Printed by the defaults of slots 5 to 9. The other defaults print kNotInit, except the range
// slots 4 and 13, which are silent.
const char kNotInitMultik[] = "zelk_apps_init_multik function was not called\n";
const char kUnable[] = "zelk_apps_internal_init: Unable to init zelk_apps module\n";
// This pair arrives on the error output, but with dodebugprt at 0 a start-up and shut-down print
// nothing. With it at 1 the pair marks in the captured text when the parameter mutex step ran and
// when it was undone.
const char kMutexInit[] = "zelk_params_user_mutex_init: ztctl_set_mutex mutex cannot be used on "
                          "windows.\n";
const char kMutexFini[] = "zelk_params_user_mutex_fini: ztctl_set_mutex mutex cannot be used on "
                          "windows.\n";
// A shut-down that finds the matcher core not running: its list lock's fini reports the lock
// it cannot find (file and line masked).
const char kPmLockAssert[] = "Assert at (...)\nzelk_pm_list_lock_destroy: Called when lock is not "
                             "initialized or global instance is not the last to be finalized\n";

// Puts the dots of kPmLockAssert in place of the file and line, so a whole captured text can be
// compared exactly and still match after the asserting code has moved.
std::string masked(const std::string &text) {
    static const std::regex where("Assert at \\([^)]*\\)\n");
    return std::regex_replace(text, where, "Assert at (...)\n");
}

class Apps : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Clearing dodebugprt first keeps the shut-down's mutex messages quiet. zelk_apps_fini ends a
    // start-up that a test left running, which would otherwise make the next one fail; it may also
    // run when nothing was started. The armed failing step and the table have resets of their own.
    static void reset() {
        dodebugprt = 0;
        zelk_apps_fini();
        zelk_apps_test_fail_step(0);
        zelk_apps_test_reset_host();
    }
};

// An arbitrary non-null value: the tests compare it with the handle the host recorded.
void *const kHandle = reinterpret_cast<void *>(0x5678);

// What a call through one slot gave: its result (a handle as an integer), errno, and the
// outputs it wrote (77 when it wrote none).
struct Seen {
    // Wide enough for a pointer where long has pointer size, so one field serves both return codes
    // and handles.
    long result;
    int err;
    int out1, out2;
};

struct SlotCase {
    int slot;
    // Looks the slot up in zelk_apps_host when run, not when the list is built, so it meets
    // whatever the table holds at that moment.
    std::function<Seen()> call;
    const char *message; // printed through error output ("" for none)
    Seen expect;
    // False for slots 0 and 1, which zelk_apps_init takes from the host, and for 3 and 11, which
    // then forward to slot 0.
    bool default_after_init; // zelk_apps_init leaves the default in this slot
};

// Clears errno first, so an ENXIO found afterwards was set by this call. These slots have no
// outputs of their own to report, hence the fixed 77s.
Seen call_ioctl_shaped(const std::function<int(zelk_ioctl_request *)> &f) {
    zelk_ioctl_request req{};
    errno = 0;
    int rc = f(&req);
    return {rc, errno, 77, 77};
}

// The slot returns nothing, so the result is a constant 0. The outputs start at 77, which tells a
// written 0 from an output left alone.
Seen call_range(zelk_apps_range_fn f) {
    int first = 77, last = 77;
    errno = 0;
    f(&first, &last);
    return {0, errno, first, last};
}

std::vector<SlotCase> slot_cases() {
    return {
        {0,
         [] {
             return call_ioctl_shaped(
                 [](auto r) { return zelk_apps_host.zelk_apps_ioctl_cb(kHandle, r); });
         },
         kNotInit,
         {-1, ENXIO, 77, 77},
         false},
        {1,
         [] {
             zelk_ioctl_request req{};
             errno = 0;
             // Braced initialisers are evaluated left to right, so errno is read after the slot
             // has run. Passing the same expressions as function arguments would not fix that
             // order.
             return Seen{
                 reinterpret_cast<long>(zelk_apps_host.zelk_apps_get_handle_cb(&req, -1, 0)), errno,
                 77, 77};
         },
         kNotInit,
         {0, 0, 77, 77},
         false},
        {2,
         [] {
             errno = 0;
             return Seen{reinterpret_cast<long>(zelk_apps_host.zelk_apps_get_transport_handle_cb()),
                         errno, 77, 77};
         },
         kNotInit,
         {0, 0, 77, 77},
         true},
        {3,
         [] {
             return call_ioctl_shaped(
                 [](auto r) { return zelk_apps_host.zelk_apps_ioctl_instance_cb(kHandle, r, 0); });
         },
         kNotInit,
         {-1, ENXIO, 77, 77},
         false},
        {4,
         [] { return call_range(zelk_apps_host.zelk_apps_get_instance_range_cb); },
         "",
         {0, 0, 0, 0},
         true},
        {5,
         [] {
             errno = 0;
             return Seen{zelk_apps_host.zelk_apps_is_vs_usermode_cb(), errno, 77, 77};
         },
         kNotInitMultik,
         {0, 0, 77, 77},
         true},
        {6,
         [] {
             errno = 0;
             return Seen{zelk_apps_host.zelk_apps_get_current_ctx_cb(), errno, 77, 77};
         },
         kNotInitMultik,
         {0, 0, 77, 77},
         true},
        {7,
         [] {
             // Room for four words although the count passed is 1: the default writes 0 to the
             // first, and the second must still be 77.
             int list[4] = {77, 77, 77, 77};
             errno = 0;
             int rc = zelk_apps_host.zelk_apps_get_vs_info_cb(list, 1);
             return Seen{rc, errno, list[0], list[1]};
         },
         kNotInitMultik,
         {0, 0, 0, 77},
         true},
        {8,
         [] {
             int count = 77;
             errno = 0;
             int rc = zelk_apps_host.zelk_apps_get_usermode_instances_cb(&count);
             return Seen{rc, errno, count, 77};
         },
         kNotInitMultik,
         {0, 0, 0, 77},
         true},
        {9,
         [] {
             return call_ioctl_shaped(
                 [](auto r) { return zelk_apps_host.zelk_apps_ioctl_ctx_cb(kHandle, r, -1, 0); });
         },
         kNotInitMultik,
         {-1, ENXIO, 77, 77},
         true},
        {10,
         [] {
             return call_ioctl_shaped(
                 [](auto r) { return zelk_apps_host.zelk_apps_ioctl_kernel_cb(kHandle, r, -2); });
         },
         kNotInit,
         {-1, ENXIO, 77, 77},
         true},
        {11,
         [] {
             return call_ioctl_shaped(
                 [](auto r) { return zelk_apps_host.zelk_apps_ioctl_instance6_cb(kHandle, r, 0); });
         },
         kNotInit,
         {-1, ENXIO, 77, 77},
         false},
        {12,
         [] {
             return call_ioctl_shaped(
                 [](auto r) { return zelk_apps_host.zelk_apps_ioctl_kernel6_cb(kHandle, r, -2); });
         },
         kNotInit,
         {-1, ENXIO, 77, 77},
         true},
        {13,
         [] { return call_range(zelk_apps_host.zelk_apps_get_instance_range6_cb); },
         "",
         {0, 0, 0, 0},
         true},
        {14,
         [] { return call_range(zelk_apps_host.zelk_apps_get_tsid_range_cb); },
         kNotInit,
         {0, 0, 0, 0},
         true},
    };
}

// The capture has to exist before the call to catch its message. The debug output is checked as
// well, so a default that reported through the wrong channel would fail here.
void expect_default(const SlotCase &c) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    OutputCapture out;
    Seen s = c.call();
    EXPECT_EQ(out.errors(), c.message);
    EXPECT_EQ(out.debug(), "");
    EXPECT_EQ(s.result, c.expect.result);
    EXPECT_EQ(s.err, c.expect.err);
    EXPECT_EQ(s.out1, c.expect.out1);
    EXPECT_EQ(s.out2, c.expect.out2);
}

// Deliberate departures from "a slot called before start-up yields 0": the ioctl-shaped
// slots (0, 3, 9-12) fail with -1 and ENXIO, since 0 would pass for a successful request
// (slots 10 and 12 keep their defaults after zelk_apps_init and the kernel parameters send
// through slot 10); slots 7 and 8 write a count of 0, the absent service, rather than leave
// the caller's count unwritten.
TEST_F(Apps, SlotDefaultsBeforeStartUp) {
    for (const SlotCase &c : slot_cases())
        expect_default(c);
}

TEST_F(Apps, InitFillsSlotsZeroAndOneAndForwardsInstanceSlots) {
    TestHost host;
    // Non-zero range starts make a host answer differ from the 0 that the range defaults write.
    host.range_first = host.tsid_first = 5;
    ASSERT_EQ(zelk_apps_init(host.table()), 0);

    zelk_ioctl_request req{};
    req.cmd = ZELK_IOCTL_PARAMS;
    host.ioctl = [](const HostCall &, zelk_ioctl_request *) { return 42; };
    EXPECT_EQ(zelk_apps_host.zelk_apps_ioctl_cb(kHandle, &req), 42);
    for (int instance : {0, 3, -1}) {
        EXPECT_EQ(zelk_apps_host.zelk_apps_ioctl_instance_cb(kHandle, &req, instance), 42);
        EXPECT_EQ(zelk_apps_host.zelk_apps_ioctl_instance6_cb(kHandle, &req, instance), 42);
    }
    // One direct call plus three instances through two slots, 1 + 3 * 2 = 7. All of them arrive at
    // slot 0 with handle and request pointer unchanged; the instance number has no place in that
    // call.
    ASSERT_EQ(host.calls.size(), 7u);
    for (const HostCall &call : host.calls) {
        EXPECT_EQ(call.slot, 0);
        EXPECT_EQ(call.handle, kHandle);
        EXPECT_EQ(call.req_ptr, &req);
        EXPECT_EQ(call.req.cmd, static_cast<uint32_t>(ZELK_IOCTL_PARAMS));
    }
    host.calls.clear();
    EXPECT_EQ(zelk_apps_host.zelk_apps_get_handle_cb(&req, -2, 3), host.handle);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].slot, 1);
    // Unlike the instance slots, slot 1 hands its numbers on as given, a negative target included.
    EXPECT_EQ(host.calls[0].target, -2);
    EXPECT_EQ(host.calls[0].context, 3);
    host.calls.clear();

    // Everything else, slot 2 included, keeps (or gets) its default.
    for (const SlotCase &c : slot_cases())
        if (c.default_after_init)
            expect_default(c);
    // The defaults tested above answered by themselves, without reaching the host.
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(Apps, InitMultikCopiesAllFifteenSlots) {
    for (int mode : {0, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        TestHost host;
        OutputCapture out;
        ASSERT_EQ(zelk_apps_init_multik(host.table(), mode), 0);
        zelk_apps_callbacks &t = zelk_apps_host;
        zelk_ioctl_request req{};
        int a = 0, b = 0;
        int list[2] = {0, 0};
        // The slots are called in ascending order, so the position of a record in host.calls is
        // the slot number it must carry. A pair of slots swapped while copying would show up as
        // two mismatches.
        t.zelk_apps_ioctl_cb(kHandle, &req);
        t.zelk_apps_get_handle_cb(&req, 0, 0);
        t.zelk_apps_get_transport_handle_cb();
        t.zelk_apps_ioctl_instance_cb(kHandle, &req, 0);
        t.zelk_apps_get_instance_range_cb(&a, &b);
        t.zelk_apps_is_vs_usermode_cb();
        t.zelk_apps_get_current_ctx_cb();
        t.zelk_apps_get_vs_info_cb(list, 1);
        t.zelk_apps_get_usermode_instances_cb(&a);
        t.zelk_apps_ioctl_ctx_cb(kHandle, &req, 0, 0);
        t.zelk_apps_ioctl_kernel_cb(kHandle, &req, 0);
        t.zelk_apps_ioctl_instance6_cb(kHandle, &req, 0);
        t.zelk_apps_ioctl_kernel6_cb(kHandle, &req, 0);
        t.zelk_apps_get_instance_range6_cb(&a, &b);
        t.zelk_apps_get_tsid_range_cb(&a, &b);
        ASSERT_EQ(host.calls.size(), 15u);
        for (int slot = 0; slot < 15; ++slot)
            EXPECT_EQ(host.calls[slot].slot, slot);
        EXPECT_EQ(out.text(), "");
        // Without this the second mode's start-up would be refused as already initialized.
        zelk_apps_fini();
    }
}

TEST_F(Apps, NullArgumentsAndSlotsNeverCrash) {
    OutputCapture out;
    EXPECT_EQ(zelk_apps_init(nullptr), -1);
    EXPECT_EQ(zelk_apps_init_multik(nullptr, 0), -1);
    EXPECT_EQ(out.errors(), "zelk_apps_init: Illegal arguments\n"
                            "zelk_apps_init_multik: Illegal arguments\n");

    // A slot the host leaves NULL keeps its default.
    TestHost host;
    // A copy of the host's table with slots 0 and 5 emptied, one for each of the two default
    // messages. That this start-up succeeds also shows that the refused null calls left nothing
    // initialized.
    zelk_apps_callbacks partial = *host.table();
    partial.zelk_apps_ioctl_cb = nullptr;
    partial.zelk_apps_is_vs_usermode_cb = nullptr;
    ASSERT_EQ(zelk_apps_init_multik(&partial, 0), 0);
    out.clear();
    zelk_ioctl_request req{};
    EXPECT_EQ(zelk_apps_host.zelk_apps_ioctl_cb(kHandle, &req), -1);
    EXPECT_EQ(zelk_apps_host.zelk_apps_is_vs_usermode_cb(), 0);
    EXPECT_EQ(out.errors(), std::string(kNotInit) + kNotInitMultik);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(Apps, FailedStepUndoesFinishedStepsInReverse) {
    dodebugprt = 1; // the parameter mutex steps say what they do
    TestHost host;
    // Declared outside the loop because its final value is checked afterwards.
    int step = 1;
    // Fails step 1, then 2, and so on, until the number lies past the last step and start-up
    // succeeds; the chain's length need not be known here.
    for (;; ++step) {
        SCOPED_TRACE("failing step " + std::to_string(step));
        zelk_apps_test_fail_step(step);
        OutputCapture out;
        int rc = zelk_apps_init(host.table());
        if (rc == 0) { // no such step: every step ran
            EXPECT_EQ(out.text(), kMutexInit);
            zelk_apps_fini();
            break;
        }
        EXPECT_EQ(rc, -1);
        // Steps 1 and 2 are the adaptor (whose undo is silent) and the parameter mutex.
        std::string expect =
            step <= 2 ? std::string(kUnable) : std::string(kMutexInit) + kMutexFini + kUnable;
        // With step 2 failing, the mutex step never reports and the adaptor's undo is silent, so
        // one line remains. With step 3 failing, the mutex message comes first, then its undo,
        // then the failure line.
        EXPECT_EQ(out.errors(), expect);
        EXPECT_EQ(out.debug(), "");

        // The table keeps what zelk_apps_init stored.
        zelk_ioctl_request req{};
        host.calls.clear();
        // Slot 3 forwards to slot 0, so one recorded call proves that both survived the rollback.
        EXPECT_EQ(zelk_apps_host.zelk_apps_ioctl_instance_cb(kHandle, &req, 1), 0);
        EXPECT_EQ(host.calls.size(), 1u);

        // Shut-down after a failed start-up runs every fini once more, in order: the matcher
        // core first (its list lock's assertion), the parameter mutex near the end; the
        // others are silent.
        out.clear();
        zelk_apps_fini();
        EXPECT_EQ(masked(out.text()), std::string(kPmLockAssert) + kMutexFini);
    }
    // The loop ends one past the last step, so 4 here means a chain of three.
    EXPECT_GE(step, 4) << "the chain has at least the adaptor, mutex and pool steps";
}

TEST_F(Apps, ModeTwoStopsAfterTheParameterMutex) {
    dodebugprt = 1;
    TestHost host;
    // Step 3 onwards never runs in mode 2, so making it fail changes nothing.
    zelk_apps_test_fail_step(3);
    OutputCapture out;
    ASSERT_EQ(zelk_apps_init_multik(host.table(), 2), 0);
    // Start-up succeeds although step 3 is armed to fail, and the mutex message is its whole
    // output.
    EXPECT_EQ(out.text(), kMutexInit);
    out.clear();
    zelk_apps_fini();
    // The matcher core never started in this mode, so its list lock is missing at shut-down just
    // as after a failed start-up.
    EXPECT_EQ(masked(out.text()), std::string(kPmLockAssert) + kMutexFini);
    out.clear();
    zelk_apps_fini(); // a second shut-down finds nothing to release either
    EXPECT_EQ(masked(out.text()), std::string(kPmLockAssert) + kMutexFini);
}

TEST_F(Apps, InitFiniInitAgainAndSecondInitRefused) {
    TestHost host;
    OutputCapture out;
    ASSERT_EQ(zelk_apps_init(host.table()), 0);
    zelk_apps_fini();
    ASSERT_EQ(zelk_apps_init(host.table()), 0);
    // Covers two start-ups and a full shut-down between them: with the matcher core running, the
    // list lock is found and no assertion is printed.
    EXPECT_EQ(out.text(), "");

    // A second start-up is refused before it touches anything: slot 2 stays unfilled.
    EXPECT_EQ(zelk_apps_init_multik(host.table(), 0), -1);
    EXPECT_EQ(zelk_apps_init(host.table()), -1);
    EXPECT_EQ(out.errors(),
              "zelk_apps_init_multik: zelk_apps is already initialized; call zelk_apps_fini first\n"
              "zelk_apps_init: zelk_apps is already initialized; call zelk_apps_fini first\n");
    out.clear();
    // zelk_apps_init leaves slot 2 at its default, while zelk_apps_init_multik would have filled
    // it from the host. A null handle with the default's message therefore shows that the refused
    // call stored nothing.
    EXPECT_EQ(zelk_apps_host.zelk_apps_get_transport_handle_cb(), nullptr);
    EXPECT_EQ(out.errors(), kNotInit);
    EXPECT_TRUE(host.calls.empty());

    zelk_apps_fini();
    // Left running on purpose; TearDown shuts it down.
    EXPECT_EQ(zelk_apps_init_multik(host.table(), 0), 0);
}

TEST(AppsRecord, VersionRecordAndProcessConstants) {
    ASSERT_NE(__zelk_apps_version_info, nullptr);
    // Both names point at one record, so the checks below hold for either.
    EXPECT_EQ(__zelk_apps_version_info, __zelk_apps0_version_info);
    EXPECT_STREQ(__zelk_apps_version_info->name, "zelk_apps");
    EXPECT_STREQ(__zelk_apps_version_info->version, ZELK_VERSION_STRING);
    EXPECT_GT(std::string(__zelk_apps_version_info->build_date).size(), 0u);
    EXPECT_EQ(zelk_apps_env_kind, ZELK_ENV_USER_SPACE);
    EXPECT_EQ(zelk_apps_current_instance, 0);
    check_leaks_(nullptr, 1); // nothing to report in this library
}

} // namespace
