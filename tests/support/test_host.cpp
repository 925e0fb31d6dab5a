// The test host: fifteen recording callbacks answering from the current TestHost.
#include "support/test_host.h"

#include <cstring>

namespace {

// Answers the library's callbacks from one TestHost and keeps a record of what was asked. The
// callbacks are plain functions with no object argument, so they find their host through this
// pointer, set by the constructor. Calls shaped like an ioctl go through make_call and
// answer_ioctl to the test's own function; the rest record themselves and return the host's
// programmed fields.
TestHost *g_current = nullptr;

HostCall make_call(int slot, void *handle, zelk_ioctl_request *req) {
    HostCall c;
    c.slot = slot;
    c.handle = handle;
    c.req_ptr = req;
    if (req) {
        c.req = *req;
        // The bytes are copied at call time, so the record shows the request as it arrived even if
        // the answer then fills req->data.
        if (req->data && req->data_len)
            c.data.assign(static_cast<const uint8_t *>(req->data),
                          static_cast<const uint8_t *>(req->data) + req->data_len);
    }
    return c;
}

// The answer may call back into the library, which may call the host again: the record
// is pushed before and the answer gets its own copy.
int answer_ioctl(HostCall c, zelk_ioctl_request *req) {
    TestHost *h = g_current;
    // Without a current host the call fails with -1. With a host but no programmed function the
    // answer is 0.
    if (!h)
        return -1;
    h->calls.push_back(c);
    return h->ioctl ? h->ioctl(c, req) : 0;
}

// For slots that take no handle or request. Without a current host nothing is recorded.
void record(int slot) {
    if (g_current)
        g_current->calls.push_back(make_call(slot, nullptr, nullptr));
}

int slot0_ioctl(void *handle, zelk_ioctl_request *req) {
    return answer_ioctl(make_call(0, handle, req), req);
}

void *slot1_get_handle(zelk_ioctl_request *req, int target, int context) {
    HostCall c = make_call(1, nullptr, req);
    c.target = target;
    c.context = context;
    if (!g_current)
        return nullptr;
    g_current->calls.push_back(c);
    return g_current->handle;
}

void *slot2_get_transport_handle() {
    record(2);
    return g_current ? g_current->handle : nullptr;
}

void write_range(int *first, int *last, int f, int l) {
    // Either output may be null, and is then left out.
    if (first)
        *first = f;
    if (last)
        *last = l;
}

// Slots 3 and 11, 10 and 12, 4 and 13 share their shapes.
template <int Slot>
int slot_ioctl_instance(void *handle, zelk_ioctl_request *req, int instance) {
    HostCall c = make_call(Slot, handle, req);
    c.instance = instance;
    return answer_ioctl(c, req);
}

// The slot number is a template argument because the callback cannot tell which table entry it was
// called through.
template <int Slot>
int slot_ioctl_kernel(void *handle, zelk_ioctl_request *req, int target) {
    HostCall c = make_call(Slot, handle, req);
    c.target = target;
    return answer_ioctl(c, req);
}

template <int Slot>
void slot_instance_range(int *first, int *last) {
    record(Slot);
    if (g_current)
        write_range(first, last, g_current->range_first, g_current->range_last);
}

int slot5_is_vs_usermode() {
    record(5);
    return g_current ? g_current->vs_usermode : 0;
}

int slot6_current_ctx() {
    record(6);
    return g_current ? g_current->current_ctx : 0;
}

int slot7_vs_info(void *buffer, int n) {
    record(7);
    if (!g_current)
        return -1;
    // back() is the entry that record(7) has just pushed, so the count lands on this call.
    g_current->calls.back().target = n;
    if (buffer && !g_current->vs_info.empty())
        memcpy(buffer, g_current->vs_info.data(), g_current->vs_info.size() * sizeof(int));
    return g_current->vs_info_result;
}

int slot8_usermode_instances(int *count) {
    record(8);
    if (!g_current)
        return -1;
    if (count)
        *count = g_current->usermode_instances;
    return g_current->usermode_instances_result;
}

int slot9_ioctl_ctx(void *handle, zelk_ioctl_request *req, int target, int context) {
    HostCall c = make_call(9, handle, req);
    c.target = target;
    c.context = context;
    return answer_ioctl(c, req);
}

void slot14_tsid_range(int *first, int *last) {
    record(14);
    if (g_current)
        write_range(first, last, g_current->tsid_first, g_current->tsid_last);
}

} // namespace

TestHost::TestHost() {
    // Position decides the slot: each entry must sit at the index that its function records, so
    // slot_ioctl_kernel<10> is at index 10.
    table_ = {slot0_ioctl,
              slot1_get_handle,
              slot2_get_transport_handle,
              slot_ioctl_instance<3>,
              slot_instance_range<4>,
              slot5_is_vs_usermode,
              slot6_current_ctx,
              slot7_vs_info,
              slot8_usermode_instances,
              slot9_ioctl_ctx,
              slot_ioctl_kernel<10>,
              slot_ioctl_instance<11>,
              slot_ioctl_kernel<12>,
              slot_instance_range<13>,
              slot14_tsid_range};
    // The newest host takes over from an earlier one.
    g_current = this;
}

TestHost::~TestHost() {
    // With A made before B, destroying A leaves B current. Destroying B then leaves none, as A is
    // not brought back.
    if (g_current == this)
        g_current = nullptr;
}

TestHost *TestHost::current() {
    return g_current;
}
