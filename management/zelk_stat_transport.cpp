// The acceleration statistics transport of each family: messages out through the host's
// ioctl slot, answers in as traps of the family's subscriber, dispatched by slot index.
#include "management/zelk_stat_transport.h"

#include <cstdlib>
#include <cstring>

#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "vqts.h"

namespace {

// Keeps one transport per address family in g_families and moves messages both ways through it. A
// caller opens the transport, builds a message with alloc_msg, registers a callback with set_slot
// and hands the message to send_msg. Answers arrive at on_trap, which passes them with the family
// number to zelk_stat_transport_receive; that picks the slot from the answer's fourth word and
// runs its callback. Closing resets the family entry, after which it can be opened again.
const char kTopic[] = "zelk_debug_multi_flag_define_debug_flag(0x10000000, 0)";
#define TRANSPORT_NOTICE(...) ZELK_DPRINT_NOTICE(kTopic, __VA_ARGS__)

struct Family {
    vqview_transport *transport = nullptr;
    int tsid = 0;
};
// Index 0 is IPv4 and 1 is IPv6, as family_of maps them. A null transport marks the family as
// closed.
Family g_families[2];

int family_of(int ipv6) {
    return ipv6 != 0 ? 1 : 0;
}

void *alloc_msg(vqview_transport *, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                uint32_t payload_size, void **payload) {
    // Keeps the 32-bit total from wrapping: a payload of UINT32_MAX - 23 bytes would give a total
    // of 0.
    if (payload_size > UINT32_MAX - ZELK_TRANSPORT_HEADER)
        return nullptr;
    const uint32_t total = payload_size + ZELK_TRANSPORT_HEADER;
    auto *msg = static_cast<uint8_t *>(calloc(1, total));
    if (msg == nullptr)
        return nullptr;
    // The header stores d before c, so c lands at offset 12, the offset from which the receive
    // step reads the slot index of an answer.
    const zelk_transport_msg_header header = {a, b, d, c, total, e};
    memcpy(msg, &header, sizeof header);
    if (payload != nullptr)
        *payload = msg + ZELK_TRANSPORT_HEADER;
    return msg;
}

// Ownership follows the result: on 0 the message has been freed here, on 1 the caller still holds
// it and may retry or free it.
int send_msg(vqview_transport *t, void *message) {
    if (t == nullptr || message == nullptr)
        return 1;
    zelk_transport_msg_header header;
    memcpy(&header, message, sizeof header);
    // A host that reads the block as a request sees data_len 0.
    union {
        zelk_ioctl_request request;
        zelk_stat_transport_send_record record;
    } block;
    memset(&block, 0, sizeof block);
    block.record.size = header.total_size;
    block.record.message = message;
    void *handle = zelk_apps_host.zelk_apps_get_transport_handle_cb();
    if (handle == nullptr) {
        TRANSPORT_NOTICE("%s: no transport handle\n", "zelk_stat_transport_send");
        return 1;
    }
    const int rc = t->ipv6 ? zelk_apps_host.zelk_apps_ioctl_instance6_cb(handle, &block.request, 0)
                           : zelk_apps_host.zelk_apps_ioctl_cb(handle, &block.request);
    // Just a negative result counts as a failure; zero and positive ones are taken as sent.
    if (rc < 0) {
        TRANSPORT_NOTICE("%s: send of %u bytes failed (%d)\n", "zelk_stat_transport_send",
                         header.total_size, rc);
        return 1;
    }
    free(message);
    return 0;
}

int set_slot(vqview_transport *t, uint32_t index, void *user, vqview_recv_fn callback,
             uintptr_t word2, uintptr_t word3) {
    if (t == nullptr || index >= t->size)
        return -1;
    // Replaces the whole slot, including an earlier callback. The two words are stored with it but
    // are not passed to the callback.
    t->slots[index] = {user, callback, {word2, word3}};
    return 0;
}

int clear_slot(vqview_transport *t, uint32_t index) {
    if (t == nullptr || index >= t->size)
        return -1;
    t->slots[index] = {};
    return 0;
}

// opaque carries the family, 0 or 1, given when the subscriber was created; empty traps are
// dropped.
void on_trap(const void *payload, uint32_t length, uint32_t, vqts_handle *, void *opaque) {
    if (payload != nullptr && length != 0)
        zelk_stat_transport_receive(payload, length,
                                    static_cast<int>(reinterpret_cast<intptr_t>(opaque)));
}

} // namespace

void zelk_stat_transport_receive(const void *payload, uint32_t length, int ipv6) {
    static const char fn[] = "zelk_stat_transport_receive";
    vqview_transport *t = g_families[family_of(ipv6)].transport;
    if (t == nullptr) {
        TRANSPORT_NOTICE("%s: no transport is open for is_ipv6=%d\n", fn, ipv6);
        return;
    }
    // This has to come before the copy below, which reads six words, 24 bytes, from the payload.
    if (length < ZELK_TRANSPORT_HEADER) {
        TRANSPORT_NOTICE("%s: short answer of %u bytes ignored\n", fn, length);
        return;
    }
    uint32_t w[6];
    memcpy(w, payload, sizeof w);
    // The index comes from the answer itself, so it is checked against the table before it is
    // used.
    if (w[3] >= t->size) {
        TRANSPORT_NOTICE("%s: answer for slot %u outside the table of %u ignored\n", fn, w[3],
                         t->size);
        return;
    }
    const vqview_recv_slot &slot = t->slots[w[3]];
    if (slot.callback == nullptr) {
        TRANSPORT_NOTICE("%s: answer for cleared slot %u ignored\n", fn, w[3]);
        return;
    }
    // The word at 20 is handed by reference: a copy when the answer is not aligned for it.
    auto *bytes = static_cast<uint8_t *>(const_cast<void *>(payload));
    uint32_t *word20 = reinterpret_cast<uint32_t *>(bytes + 20);
    const bool aligned = (reinterpret_cast<uintptr_t>(word20) & 3) == 0;
    if (!aligned)
        word20 = &w[5];
    slot.callback(slot.user, w[0], w[1], w[2], 0, bytes + ZELK_TRANSPORT_HEADER, word20, 0, 0, 0);
    // Puts a value the callback changed back into the answer, so both the aligned and the copied
    // case leave the same bytes at offset 20.
    if (!aligned)
        memcpy(bytes + 20, &w[5], 4);
}

vqview_transport *vqview_transport_init_ex(T_event_env *env, int *tsid, int ipv6) {
    static const char fn[] = "vqview_transport_init_ex";
    Family &family = g_families[family_of(ipv6)];
    // An open family is handed out again with its stored id; env is not used in that case.
    if (family.transport != nullptr) {
        if (tsid != nullptr)
            *tsid = family.tsid;
        return family.transport;
    }
    int first = 0, last = 0;
    zelk_apps_host.zelk_apps_get_tsid_range_cb(&first, &last);
    const int start = ipv6 ? ZELK_TRANSPORT_IPV6_FIRST_TSID : first;
    // Ids are tried in turn until one gives both a subscriber and a transport. With IPv6 and a
    // last id of 20 the loop starts at 25, makes no attempt and the function returns null.
    for (int id = start; id <= last; id++) {
        vqts_handle *sub =
            vqts_create_and_connect(ipv6 ? "/dev/zt6v0" : "/dev/zt0", static_cast<uint32_t>(id),
                                    on_trap, env, reinterpret_cast<void *>(intptr_t{ipv6 != 0}));
        auto *t = sub != nullptr
                      ? static_cast<vqview_transport *>(calloc(1, sizeof(vqview_transport)))
                      : nullptr;
        if (t == nullptr) {
            vqts_destroy(sub);
            TRANSPORT_NOTICE("%s: transport init failed on tsid=%d is_ipv6=%d", fn, id, ipv6);
            continue;
        }
        t->size = ZELK_TRANSPORT_SLOTS;
        // The block is zeroed and one byte is held back, so the name stays terminated.
        strncpy(t->name, ipv6 ? "HVN IPV6" : "HVN IPV4", sizeof t->name - 1);
        t->self = t;
        t->alloc_msg = alloc_msg;
        t->send_msg = send_msg;
        t->set_slot = set_slot;
        t->clear_slot = clear_slot;
        t->subscriber = sub;
        t->ipv6 = ipv6 != 0;
        // Published once the methods and the subscriber are in place. A trap that comes in earlier
        // finds no transport and is dropped with a notice.
        family.transport = t;
        family.tsid = id;
        TRANSPORT_NOTICE("%s: transport init on tsid=%d is_ipv6=%d", fn, id, ipv6);
        if (tsid != nullptr)
            *tsid = id;
        return t;
    }
    TRANSPORT_NOTICE("%s: transport init failed. Too many retries is_ipv6=%d", fn, ipv6);
    return nullptr;
}

vqview_transport *vqview_transport_get(int ipv6) {
    return g_families[family_of(ipv6)].transport;
}

void vqview_transport_close(int ipv6) {
    Family &family = g_families[family_of(ipv6)];
    if (family.transport == nullptr)
        return;
    // The subscriber goes first, because its traps reach the transport through the family entry.
    vqts_destroy(family.transport->subscriber);
    free(family.transport);
    family = {};
}
