// The acceleration transport against a fake trap device and the test host: the transport ids
// tried in order, messages sent through the family's ioctl slot with the transport handle,
// and answers dispatched to receive slots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/zelk_apps_internal.h"
#include "management/zelk_kmsg_internal.h"
#include "management/zelk_stat_transport.h"
#include "platform/plat_event.h"
#include "support/debug_topics.h"
#include "support/fake_device.h"
#include "support/output_capture.h"
#include "support/test_host.h"

namespace {

// One call of the slot callback, with the data copied out so it can be compared after the callback
// has returned.
struct Received {
    void *user;
    uint32_t w0, w4, w8, zero;
    std::string data;
    uint32_t word20;
};
// Global because the callback is a plain function; tests reach their own state only through its
// user pointer. It is cleared in SetUp and before each answer case.
std::vector<Received> g_received;

// Records its arguments, then overwrites the word it got by pointer, so a test can see whether the
// change reaches the message. It copies exactly 8 bytes, so answers delivered here must carry at
// least that much data.
void on_answer(void *user, uint32_t w0, uint32_t w4, uint32_t w8, uint32_t zero, const void *data,
               uint32_t *word20, uint32_t z1, uint32_t z2, uint32_t z3) {
    // The OR is zero only when all three are zero.
    EXPECT_EQ(z1 | z2 | z3, 0u);
    g_received.push_back(
        {user, w0, w4, w8, zero, std::string(static_cast<const char *>(data), 8), *word20});
    *word20 = 0x99; // handed by reference
}

class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zelk_kmsg_test_reset();
        g_received.clear();
        env = T_event_env_create();
        // Ids 7 to 9 are the range the host offers; tests raise the last one when they need IPv6.
        host.tsid_first = 7;
        host.tsid_last = 9;
        ASSERT_EQ(zelk_apps_init_multik(host.table(), 2), 0);
    }
    // Transports close before the event environment is destroyed, because an open one is
    // registered there as a file. Both families are closed whether or not the test opened them.
    void TearDown() override {
        vqview_transport_close(0);
        vqview_transport_close(1);
        zelk_apps_fini();
        zelk_apps_test_reset_host();
        T_event_env_destroy(env);
        zelk_kmsg_test_reset();
    }
    // The transport ids the device was asked to subscribe.
    static std::vector<uint32_t> subscriptions(const FakeDevice &d) {
        std::vector<uint32_t> ids;
        for (const FakeDevice::Call &c : d.calls)
            if (c.code == 0xe30c0c08u) {
                // The request is three words: the id to subscribe is the second, and the device
                // answers with a size in the third.
                uint32_t w[3];
                memcpy(w, c.in.data(), 12);
                ids.push_back(w[1]);
            }
        return ids;
    }
    TestHost host;
    T_event_env *env = nullptr;
    FakeDevice zt0{"/dev/zt0"}, zt6{"/dev/zt6v0"};
    OutputCapture out;
    AllTopicsPrintable printable;
};

TEST_F(TransportTest, TransportIdsAreTriedInOrderAndIpv6StartsAt25) {
    // tsid 7 refuses the subscription, 8 takes it.
    zt0.ioctl = [this](uint32_t code, void *buffer, uint32_t length) {
        uint32_t w[3];
        memcpy(w, buffer, 12);
        if (w[1] == 7)
            return -1;
        // Once id 8 is taken the handler removes itself, so later calls no longer reach it.
        zt0.ioctl = nullptr;
        w[2] = 512;
        memcpy(buffer, w, 12);
        return 0;
    };
    int tsid = 0;
    vqview_transport *t = vqview_transport_init_ex(env, &tsid, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tsid, 8);
    // The fake device logs refused calls too, so 7 appears before 8, and 9 is never tried after
    // the success.
    EXPECT_EQ(subscriptions(zt0), (std::vector<uint32_t>{7, 8}));
    // The transport does not simply take over the 512 the device answered.
    EXPECT_EQ(t->size, 1024u);
    EXPECT_STREQ(t->name, "HVN IPV4");
    EXPECT_EQ(t->self, t);
    EXPECT_TRUE(out.contains("transport init failed on tsid=7 is_ipv6=0"));
    EXPECT_TRUE(out.contains("transport init on tsid=8 is_ipv6=0"));
    EXPECT_EQ(vqview_transport_init_ex(env, &tsid, 0), t); // open already

    // IPv6 starts at 25 whatever the first id: with a last of 9 nothing is tried.
    EXPECT_EQ(vqview_transport_init_ex(env, &tsid, 1), nullptr);
    EXPECT_TRUE(subscriptions(zt6).empty());
    EXPECT_TRUE(out.contains("transport init failed. Too many retries is_ipv6=1"));
    // Changed after SetUp has initialised the apps layer and still effective, so the range is read
    // at each transport init. Candidates are now 25 and 26, and the first one succeeds.
    host.tsid_last = 26;
    vqview_transport *t6 = vqview_transport_init_ex(env, &tsid, 1);
    ASSERT_NE(t6, nullptr);
    EXPECT_EQ(tsid, 25);
    EXPECT_EQ(subscriptions(zt6), std::vector<uint32_t>{25});
    EXPECT_STREQ(t6->name, "HVN IPV6");
    // Each open transport adds one file to the environment, so closing IPv6 must bring the count
    // from 2 to 1 and leave IPv4 registered.
    EXPECT_EQ(T_event_num_files(env), 2);
    vqview_transport_close(1);
    EXPECT_EQ(T_event_num_files(env), 1);
    EXPECT_FALSE(zt6.is_open());
}

TEST_F(TransportTest, SendsTheRecordThroughTheFamilysSlot) {
    // IPv6 starts at 25, so the last id has to be at least that for both families to open.
    host.tsid_last = 30;
    int tsid;
    vqview_transport *t4 = vqview_transport_init_ex(env, &tsid, 0);
    vqview_transport *t6 = vqview_transport_init_ex(env, &tsid, 1);
    ASSERT_NE(t4, nullptr);
    ASSERT_NE(t6, nullptr);
    for (vqview_transport *t : {t4, t6}) {
        // Cleared for each family so the count of two calls below covers one send.
        host.calls.clear();
        void *payload = nullptr;
        // The five numbers land in header fields a to e, and 10 is the payload length. With the
        // 24-byte header in front, the total is 34.
        void *msg = t->alloc_msg(t, 1, 2, 3, 4, 5, 10, &payload);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(static_cast<uint8_t *>(payload) - static_cast<uint8_t *>(msg), 24);
        zelk_transport_msg_header h;
        memcpy(&h, msg, sizeof h);
        EXPECT_EQ(h.a, 1u);
        EXPECT_EQ(h.b, 2u);
        EXPECT_EQ(h.c, 3u);
        EXPECT_EQ(h.d, 4u);
        EXPECT_EQ(h.e, 5u);
        EXPECT_EQ(h.total_size, 34u);
        // A successful send takes ownership of the message, so the caller must not free it. Later
        // checks compare its address only.
        EXPECT_EQ(t->send_msg(t, msg), 0); // freed: ASan would tell otherwise
        ASSERT_EQ(host.calls.size(), 2u);
        EXPECT_EQ(host.calls[0].slot, 2);
        const HostCall &send = host.calls[1];
        // IPv4 goes out through slot 0 and IPv6 through slot 11.
        EXPECT_EQ(send.slot, t == t4 ? 0 : 11);
        EXPECT_EQ(send.instance, 0);
        EXPECT_EQ(send.handle, host.handle);
        EXPECT_EQ(send.req.cmd, 34u); // the record: size, then the pointer at 8
        EXPECT_EQ(send.req.data, msg);
        EXPECT_EQ(send.req.data_len, 0u);
    }
    // A failed send leaves the message to the caller.
    host.ioctl = [](const HostCall &, zelk_ioctl_request *) { return -1; };
    // The payload output pointer is optional; null is accepted.
    void *msg = t4->alloc_msg(t4, 0, 0, 0, 0, 0, 4, nullptr);
    // Failure is reported as 1, not as the host's -1, and the message must then be released with
    // free.
    EXPECT_EQ(t4->send_msg(t4, msg), 1);
    free(msg);
    // UINT32_MAX - 23 plus the 24-byte header is exactly 2^32, which wraps to 0 in 32 bits. The
    // allocation has to fail rather than return a tiny buffer.
    EXPECT_EQ(t4->alloc_msg(t4, 0, 0, 0, 0, 0, UINT32_MAX - 23, nullptr), nullptr);
}

TEST_F(TransportTest, AnswersReachTheirSlotAndBadOnesAreIgnored) {
    int tsid;
    vqview_transport *t = vqview_transport_init_ex(env, &tsid, 0);
    ASSERT_NE(t, nullptr);
    int user = 0;
    ASSERT_EQ(t->set_slot(t, 3, &user, on_answer, 0, 0), 0);
    // The table has 1024 slots, so 1023 is the last valid index.
    EXPECT_EQ(t->set_slot(t, 1024, &user, on_answer, 0, 0), -1);
    // Slot 4 is filled and then cleared, so an answer to it meets a slot that once had a callback.
    ASSERT_EQ(t->set_slot(t, 4, &user, on_answer, 0, 0), 0);
    ASSERT_EQ(t->clear_slot(t, 4), 0);
    const std::string data = "answer!!";
    // Each payload is six little words followed by the data: the slot number is the fourth word,
    // at byte 12, the word handed by reference is at byte 20, and the data starts at byte 24. Five
    // words make 20 bytes, which end just before the word at 20.
    struct Case {
        std::string payload;
        const char *message; // nullptr: delivered
    } cases[] = {
        {kmsg_words({11, 12, 13, 3, 0, 77}) + data, nullptr},
        {kmsg_words({11, 12, 13, 3, 0}), "short answer of 20 bytes ignored"},
        {kmsg_words({11, 12, 13, 1024, 0, 77}) + data, "answer for slot 1024 outside the table"},
        {kmsg_words({11, 12, 13, 4, 0, 77}) + data, "answer for cleared slot 4 ignored"},
    };
    for (const Case &c : cases) {
        out.clear();
        g_received.clear();
        ASSERT_TRUE(zt0.send(kmsg_record(2, c.payload)));
        // An ignored answer still counts as one handled event, so a bad message is consumed and
        // does not block the next case.
        EXPECT_EQ(T_event_run_once(env, 1000), 1);
        if (c.message != nullptr) {
            EXPECT_TRUE(g_received.empty());
            EXPECT_TRUE(out.contains(c.message)) << out.text();
            continue;
        }
        ASSERT_EQ(g_received.size(), 1u);
        // The callback gets back the pointer registered with set_slot.
        EXPECT_EQ(g_received[0].user, &user);
        EXPECT_EQ(g_received[0].w0, 11u);
        EXPECT_EQ(g_received[0].w4, 12u);
        EXPECT_EQ(g_received[0].w8, 13u);
        EXPECT_EQ(g_received[0].zero, 0u);
        EXPECT_EQ(g_received[0].data, data);
        // Stored before the callback overwrote the word with 0x99.
        EXPECT_EQ(g_received[0].word20, 77u);
    }
    // An unaligned answer gets the word at 20 through a copy, written back.
    std::string bytes = " " + kmsg_words({1, 2, 3, 3, 0, 5}) + data;
    // Called directly, without the device, so the test controls the address. The leading space
    // shifts the message by one byte, and the length passed excludes it: 24 + 8 = 32.
    zelk_stat_transport_receive(bytes.data() + 1, static_cast<uint32_t>(bytes.size() - 1), 0);
    // The last case delivered nothing and the list was cleared before it, so this is the only
    // entry.
    ASSERT_EQ(g_received.size(), 1u);
    uint32_t w20;
    // Byte 20 of the message is byte 21 of the string because of the leading space.
    memcpy(&w20, bytes.data() + 21, 4);
    EXPECT_EQ(w20, 0x99u);
}

} // namespace
