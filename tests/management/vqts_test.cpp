// The trap service against a fake device: creation, subscription and registration, traps to
// the read callback or to the registered traps, the end of the descriptor, reconnecting and
// destroying.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "management/zelk_kmsg_internal.h"
#include "platform/plat_event.h"
#include "platform/plat_os.h"
#include "support/fake_device.h"
#include "support/output_capture.h"
#include "vqts.h"

namespace {

const char kDevice[] = "/dev/zt_vqts_test";

// One record shape serves the three recording callbacks, so a test can check order in a single
// list. For a registered trap, type holds the trap id, not the message type; device_open is filled
// in just for end events.
struct Event {
    std::string what;
    vqts_handle *handle;
    void *opaque;
    std::string payload;
    uint32_t type = 0;
    bool device_open = false; // as the callback found it
};
std::vector<Event> g_events;
// The end callback receives no pointer to the fixture, so SetUp publishes the fake here. It points
// into the running fixture and must not be used after that test.
FakeDevice *g_fake = nullptr;

void on_read(const void *payload, uint32_t length, uint32_t type, vqts_handle *h, void *opaque) {
    g_events.push_back(
        {"read", h, opaque, std::string(static_cast<const char *>(payload), length), type});
}

void on_end(vqts_handle *h, void *opaque) {
    g_events.push_back({"end", h, opaque, "", 0, g_fake->is_open()});
}

// The id lands in type and the context in opaque, which lets a test compare both; no subscriber
// handle is taken from the arguments, hence the null.
void trap_with_context(const void *, uint32_t, uint32_t id, void *, void *context) {
    g_events.push_back({"trap", nullptr, context, "", id});
}

class VqtsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One test registers a trap and does not remove it, so the trap state is reset both here
        // and in TearDown to keep it out of other tests.
        zelk_kmsg_test_reset();
        g_events.clear();
        g_fake = &fake;
        env = T_event_env_create();
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override {
        T_event_env_destroy(env);
        zelk_kmsg_test_reset();
        dodebugprt = 0;
    }
    // The subscription requests the device received: their transport ids.
    std::vector<uint32_t> subscriptions() const {
        std::vector<uint32_t> ids;
        for (const FakeDevice::Call &c : fake.calls)
            if (c.code == 0xe30c0c08u && c.in.size() == 12) {
                // The 12 bytes are three words: the first must be 0, the second is the transport
                // id, the third is not checked. Copying with memcpy avoids relying on the
                // alignment of the byte container.
                uint32_t w[3];
                memcpy(w, c.in.data(), 12);
                EXPECT_EQ(w[0], 0u);
                ids.push_back(w[1]);
            }
        return ids;
    }
    T_event_env *env = nullptr;
    FakeDevice fake{kDevice};
    OutputCapture out;
    int opaque = 0;
};

TEST_F(VqtsTest, CreationFailuresLeaveTheDeviceClosed) {
    // A missing end handler is refused before the device is touched, so the open count stays 0.
    EXPECT_EQ(vqts_create_and_connect_ctx(kDevice, 7, 0, on_read, nullptr, env, &opaque), nullptr);
    EXPECT_TRUE(out.contains("vqts_create_and_register_ctx: no end handler passed when subscribing "
                             "to /dev/zt_vqts_test with tsid 7"))
        << out.text();
    EXPECT_EQ(fake.opens, 0);

    out.clear();
    // With the open succeeding and the subscription failing, the device has to be closed again on
    // the way out: one open, one close.
    fake.ioctl = [](uint32_t, void *, uint32_t) { return -1; };
    EXPECT_EQ(vqts_create_and_connect_ex(kDevice, 7, on_read, on_end, env, &opaque), nullptr);
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_TRUE(out.contains("vqts_connect: Subscription to tsid 7 failed on device "
                             "/dev/zt_vqts_test\n"))
        << out.text();
    EXPECT_TRUE(out.contains("failed to connect to device /dev/zt_vqts_test"));

    out.clear();
    fake.ioctl = nullptr;
    fake.open_errno = ENODEV;
    EXPECT_EQ(vqts_create_and_connect_ctx(kDevice, 7, 3, on_read, on_end, env, &opaque), nullptr);
    EXPECT_TRUE(out.contains("vqts_connect: Failed to open device /dev/zt_vqts_test for trap "
                             "subscription on ctx 3\n"))
        << out.text();
    EXPECT_EQ(T_event_num_files(env), 0);
}

TEST_F(VqtsTest, TrapsReachTheReadCallbackUntilTheEnd) {
    // Set before connecting, since the subscription's answer hands this size over; 128 lets the
    // two-word message through and cuts the 200-byte one.
    fake.buffer_size = 128;
    vqts_handle *h = vqts_create_and_connect_ctx(kDevice, 8, 5, on_read, on_end, env, &opaque);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(subscriptions(), std::vector<uint32_t>{8});
    EXPECT_EQ(fake.open_ctxs, std::vector<int>{5});
    EXPECT_EQ(fake.calls.size(), 1u); // the subscription's answer is the buffer size
    EXPECT_EQ(T_event_num_files(env), 1);
    EXPECT_EQ(vqts_get_opaque(h), &opaque);

    ASSERT_TRUE(fake.send(kmsg_record(2, kmsg_words({70, 1}))));
    // A message longer than the subscription's buffer size arrives cut, and is dropped.
    ASSERT_TRUE(fake.send(kmsg_record(2, std::string(200, 'x'))));
    // Both passes return 1 although the cut message yields no event, so the return value tells
    // that input was handled, not that a callback ran.
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].handle, h);
    EXPECT_EQ(g_events[0].opaque, &opaque);
    EXPECT_EQ(g_events[0].payload, kmsg_words({70, 1}));
    EXPECT_EQ(g_events[0].type, 2u);

    fake.end();
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[1].what, "end");
    EXPECT_EQ(g_events[1].handle, h);
    EXPECT_EQ(g_events[1].opaque, &opaque);
    EXPECT_FALSE(g_events[1].device_open); // closed before the callback
    // The end takes the file out of the event loop but leaves the handle alive, which is what
    // allows the reconnect below.
    EXPECT_EQ(T_event_num_files(env), 0);

    // Reconnecting opens, subscribes and registers again.
    ASSERT_EQ(vqts_reconnect(h), 0);
    EXPECT_EQ(fake.opens, 2);
    EXPECT_EQ(subscriptions(), (std::vector<uint32_t>{8, 8}));
    EXPECT_EQ(T_event_num_files(env), 1);
    ASSERT_TRUE(fake.send(kmsg_record(3, kmsg_words({71}))));
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    EXPECT_EQ(g_events.back().payload, kmsg_words({71}));

    // A live subscription is replaced, not registered twice; destroy stops reading.
    ASSERT_EQ(vqts_reconnect(h), 0);
    EXPECT_EQ(T_event_num_files(env), 1);
    dodebugprt = 1;
    vqts_destroy(h);
    EXPECT_TRUE(out.contains("vqts_destroy: not supported on Windows, only closing the device\n"));
    EXPECT_EQ(T_event_num_files(env), 0);
    EXPECT_FALSE(fake.is_open());
    EXPECT_EQ(g_events.back().what, "read"); // no end callback
}

TEST_F(VqtsTest, WithoutAReadCallbackTheRegisteredTrapsGetTheOpaque) {
    const ztkmsg_trap traps[] = {
        {50, 2, reinterpret_cast<ztkmsg_trap_fn>(trap_with_context), -1, nullptr}, {}};
    ASSERT_EQ(ztkmsg_register_with_context(traps), 0);
    // A null read callback is what routes messages to the registered table: type 2 with first word
    // 50 matches the entry {50, 2}, and the subscriber's opaque arrives as the trap's context
    // although the entry itself carries a null pointer.
    vqts_handle *h = vqts_create_and_connect_ex(kDevice, 9, nullptr, on_end, env, &opaque);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fake.send(kmsg_record(2, kmsg_words({50, 3}))));
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].what, "trap");
    EXPECT_EQ(g_events[0].type, 50u);
    EXPECT_EQ(g_events[0].opaque, &opaque);
    vqts_destroy(h);
}

// A subscriber destroyed by its own read callback: the rest of that read is not delivered.
void destroy_on_read(const void *payload, uint32_t length, uint32_t type, vqts_handle *h,
                     void *opaque) {
    on_read(payload, length, type, h, opaque);
    // The handle is dead after this call, so the read loop that invoked the callback must not
    // touch it or the remaining records.
    vqts_destroy(h);
}

TEST_F(VqtsTest, AReadCallbackMayDestroyItsSubscriber) {
    vqts_handle *h = vqts_create_and_connect_ex(kDevice, 12, destroy_on_read, on_end, env, &opaque);
    ASSERT_NE(h, nullptr);
    // Both records go in one send so that the second is already pending when the first one's
    // callback destroys the subscriber.
    ASSERT_TRUE(fake.send(kmsg_record(2, kmsg_words({1})) + kmsg_record(2, kmsg_words({2}))));
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].payload, kmsg_words({1}));
    EXPECT_EQ(T_event_num_files(env), 0);
    EXPECT_FALSE(fake.is_open());
}

TEST_F(VqtsTest, TheDefaultEndCallbackReportsAndTheProcessGoesOn) {
    vqts_handle *h = vqts_create_and_connect(kDevice, 11, on_read, env, &opaque);
    ASSERT_NE(h, nullptr);
    fake.end();
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    EXPECT_EQ(out.errors(),
              "vqts_exit_end_cb: connection ended for ts 11 on device /dev/zt_vqts_test\n");
    EXPECT_FALSE(fake.is_open());
    // The end closes the device but does not free the handle; the owner still has to destroy it.
    vqts_destroy(h);
}

} // namespace
