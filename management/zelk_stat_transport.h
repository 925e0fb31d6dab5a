// The acceleration statistics transport: messages to the kernel through the host's ioctl slot
// (0, or 11 with instance 0 for IPv6) with the transport handle of slot 2, and their answers
// back as traps of a trap subscriber, handed to receive slots by index. One transport per
// family (IPv4, IPv6).
//
// Host contract: a send hands the ioctl slot a zeroed 24-byte block whose first 16 bytes are
// {u32 message size, 4 unset bytes, message pointer} (zelk_stat_transport_send_record), in
// place of a zelk_ioctl_request: read as a request it has data_len 0.
#pragma once

#include <cstdint>

struct T_event_env;
struct vqts_handle;
struct vqview_transport;

enum {
    ZELK_TRANSPORT_SLOTS = 1024,
    ZELK_TRANSPORT_HEADER = 24, // the message header, and the answer's data offset
    ZELK_TRANSPORT_IPV6_FIRST_TSID = 25,
};

// A message: this header, then the payload. The words are the caller's.
struct zelk_transport_msg_header {
    uint32_t a, b, d, c;
    uint32_t total_size; // header included
    uint32_t e;
};
static_assert(sizeof(zelk_transport_msg_header) == ZELK_TRANSPORT_HEADER);

struct zelk_stat_transport_send_record {
    uint32_t size;
    uint32_t unset;
    void *message;
};
static_assert(sizeof(zelk_stat_transport_send_record) == 16);

// An answer for a slot: (user data, the answer's words at 0, 4 and 8, 0, the answer's data
// from offset 24, the word at 20 by reference, 0, 0, 0).
typedef void (*vqview_recv_fn)(void *user, uint32_t w0, uint32_t w4, uint32_t w8, uint32_t zero,
                               const void *data, uint32_t *word20, uint32_t, uint32_t, uint32_t);

struct vqview_recv_slot {
    void *user;
    vqview_recv_fn callback;
    uintptr_t words[2];
};

struct vqview_transport {
    uint32_t size; // ZELK_TRANSPORT_SLOTS
    char name[128];
    vqview_transport *self;
    // A message of payload_size bytes after the header (the words as given, the total size
    // filled), and its payload through *payload; NULL when it cannot be made.
    void *(*alloc_msg)(vqview_transport *t, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                       uint32_t e, uint32_t payload_size, void **payload);
    // 0: sent and freed. 1: not sent; the message stays the caller's to free (free()).
    int (*send_msg)(vqview_transport *t, void *message);
    // 0, or -1 for an index outside the table.
    int (*set_slot)(vqview_transport *t, uint32_t index, void *user, vqview_recv_fn callback,
                    uintptr_t word2, uintptr_t word3);
    int (*clear_slot)(vqview_transport *t, uint32_t index);
    vqview_recv_slot slots[ZELK_TRANSPORT_SLOTS];
    vqts_handle *subscriber; // carries the answers
    int ipv6;
};

// Opens the family's transport: a trap subscriber on "/dev/zt0" ("/dev/zt6v0") tried with the
// transport ids of host slot 14 from the first (IPv6: from 25) to the last. The transport, its
// id in *tsid; NULL when every id failed. A family whose transport is open gets that one.
vqview_transport *vqview_transport_init_ex(T_event_env *env, int *tsid, int ipv6);
// The family's open transport, or NULL.
vqview_transport *vqview_transport_get(int ipv6);
// Frees the family's transport and destroys its subscriber.
void vqview_transport_close(int ipv6);

// The receive step: one answer of the family's subscriber. Answers shorter than the header,
// for a slot outside the table or for a cleared slot are ignored with a message. Callable on
// crafted answers.
void zelk_stat_transport_receive(const void *payload, uint32_t length, int ipv6);
