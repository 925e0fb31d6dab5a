// Kernel requests: the records that reach the host and the roads a request takes, to a
// context (slot 9), to the kernel driver (slot 10) or to the host's ioctl (slot 0), each after
// slot 1 gave a handle.
#include "management/zelk_ioctl_internal.h"

#include <cerrno>
#include <cstddef>

#include "foundation/zelk_apps_internal.h"

// data fills offsets 8 to 16, room for an eight-byte pointer. These checks stop the build when a
// layout moves, which would otherwise show only as wrong values at run time.
static_assert(offsetof(zelk_ioctl_request, data) == 8 &&
              offsetof(zelk_ioctl_request, data_len) == 16 && sizeof(zelk_ioctl_request) == 24);
static_assert(offsetof(kdebug_p, answer) == 4 && offsetof(kdebug_p, module) == 8 &&
              offsetof(kdebug_p, buf_size) == 40 && offsetof(kdebug_p, type_thr) == 44 &&
              offsetof(kdebug_p, freq_thr) == 48 && offsetof(kdebug_p, num_options) == 52 &&
              offsetof(kdebug_p, ip_family) == 56 && offsetof(kdebug_p, devices) == 60 &&
              offsetof(kdebug_p, device_index) == 64 && offsetof(kdebug_p, options) == 72 &&
              offsetof(kdebug_p, halt) == 88 && offsetof(kdebug_p, fishing) == 96 &&
              sizeof(kdebug_p) == 104);
static_assert(sizeof(zelk_kdebug_buf_desc) == 16 && offsetof(zelk_kdebug_buf_desc, length) == 8);
static_assert(offsetof(zelk_kdebug_buf_rec, zero) == 8 &&
              offsetof(zelk_kdebug_buf_rec, accel_mode) == 12 &&
              offsetof(zelk_kdebug_buf_rec, device) == 16 && sizeof(zelk_kdebug_buf_rec) == 24);
// seq ends at 28, with no padding after it. An eight-byte aligned member would round the size up
// to 32 and fail here.
static_assert(offsetof(zelk_kdebug_rec_hdr, code) == 8 &&
              offsetof(zelk_kdebug_rec_hdr, len) == 10 &&
              offsetof(zelk_kdebug_rec_hdr, vsid) == 12 &&
              offsetof(zelk_kdebug_rec_hdr, instance) == 14 &&
              offsetof(zelk_kdebug_rec_hdr, cpu) == 16 &&
              offsetof(zelk_kdebug_rec_hdr, flags) == 18 &&
              offsetof(zelk_kdebug_rec_hdr, order) == 20 &&
              offsetof(zelk_kdebug_rec_hdr, seq) == 24 && sizeof(zelk_kdebug_rec_hdr) == 28);
// The fields shrink towards the end, two-byte ones up to tid at 32 and then two single bytes, so
// the record closes at 36 without padding.
static_assert(
    offsetof(zelk_kdebug_msg_desc, text_len) == 4 && offsetof(zelk_kdebug_msg_desc, ticks) == 12 &&
    offsetof(zelk_kdebug_msg_desc, type) == 16 && offsetof(zelk_kdebug_msg_desc, freq) == 20 &&
    offsetof(zelk_kdebug_msg_desc, err) == 28 && offsetof(zelk_kdebug_msg_desc, pid) == 30 &&
    offsetof(zelk_kdebug_msg_desc, tid) == 32 && offsetof(zelk_kdebug_msg_desc, line_end) == 34 &&
    offsetof(zelk_kdebug_msg_desc, no_prefix) == 35 && sizeof(zelk_kdebug_msg_desc) == 36);
// name has 36 bytes, from 12 to 48. The handle statistics sum everything from offset 48 on, so
// this boundary matters to them too.
static_assert(offsetof(zelk_handle_data, more) == 8 && offsetof(zelk_handle_data, name) == 12 &&
              offsetof(zelk_handle_data, handles_allocated) == 48 &&
              offsetof(zelk_handle_data, further) == 80 && sizeof(zelk_handle_data) == 84);
static_assert(offsetof(zelk_htab_ioctl_block, id) == 100 &&
              offsetof(zelk_htab_ioctl_block, flags) == 104 &&
              offsetof(zelk_htab_ioctl_block, hash_size) == 108 &&
              offsetof(zelk_htab_ioctl_block, nents) == 112 &&
              offsetof(zelk_htab_ioctl_block, nslinks) == 116 &&
              offsetof(zelk_htab_ioctl_block, nreturned) == 124 &&
              offsetof(zelk_htab_ioctl_block, elem_req) == 136 &&
              sizeof(zelk_htab_ioctl_block) == 160);
// keys take 96 bytes (12 to 108) and vals 128 (108 to 236), before the two closing words.
static_assert(offsetof(zelk_htab_kernel_entry, keys) == 12 &&
              offsetof(zelk_htab_kernel_entry, vals) == 108 &&
              offsetof(zelk_htab_kernel_entry, tmo) == 236 &&
              offsetof(zelk_htab_kernel_entry, ttl) == 240 &&
              sizeof(zelk_htab_kernel_entry) == 244);
static_assert(sizeof(zelk_kdebug_option) == 36 && offsetof(zelk_kdebug_option, zero) == 32);
// Offsets 88 to 168 hold the value, so no form of it may exceed 80 bytes without moving value_len,
// module and family.
static_assert(offsetof(zelk_params_block, name) == 4 &&
              offsetof(zelk_params_block, value_type) == 84 &&
              offsetof(zelk_params_block, value.num.size) == 88 &&
              offsetof(zelk_params_block, value.num.value) == 96 &&
              offsetof(zelk_params_block, value.num.answer_type) == 100 &&
              offsetof(zelk_params_block, value_len) == 168 &&
              offsetof(zelk_params_block, module) == 172 &&
              offsetof(zelk_params_block, family) == 204 && sizeof(zelk_params_block) == 208);

static_assert(offsetof(zelk_stat_ioctl_cmd, buffer) == 8 &&
              offsetof(zelk_stat_ioctl_cmd, version) == 16 &&
              offsetof(zelk_stat_ioctl_cmd, length) == 20 && sizeof(zelk_stat_ioctl_cmd) == 24);
static_assert(offsetof(zelk_stat_kernel_producer, name) == 4 &&
              offsetof(zelk_stat_kernel_producer, num_categories) == 36 &&
              sizeof(zelk_stat_kernel_producer) == 44);

namespace {

// A failing slot must leave a reason; a host that forgot errno reads as "no such service".
int failed(int rc) {
    // A reason the slot did set is kept; only a zero errno is replaced. rc goes back unchanged.
    if (errno == 0)
        errno = ENXIO;
    return rc;
}

// What slot 7 may write: the count word and the host's entries behind it.
struct VsInfoBuffer {
    // Only this word is read afterwards. The 255 words behind it give the host room to write, 1024
    // bytes in all.
    int32_t count;
    int32_t words[255];
};

} // namespace

// The request keeps the pointer and does not copy the block, so data must stay alive until the
// request has been sent and its answer read.
zelk_ioctl_request zelk_ioctl_make(uint32_t cmd, void *data, uint32_t length) {
    zelk_ioctl_request req{};
    req.cmd = cmd;
    req.data = data;
    req.data_len = length;
    return req;
}

namespace {

// Slot 1 for a handle, then send(handle) through an ioctl slot.
template <class Send>
int through_handle(zelk_ioctl_request *req, int target, int context, Send send) {
    errno = 0;
    // Without a handle nothing is sent, and the caller sees ENXIO whatever errno the host left.
    void *handle = zelk_apps_host.zelk_apps_get_handle_cb(req, target, context);
    if (handle == nullptr) {
        errno = ENXIO;
        return -1;
    }
    // Cleared a second time, because slot 1 may succeed and still leave errno set; failed() would
    // then take that stale value for the reason of this call.
    errno = 0;
    int rc = send(handle);
    // Only negative results count as failures. Zero and positive ones are returned as they came,
    // and errno is not examined for them.
    return rc < 0 ? failed(rc) : rc;
}

} // namespace

// The context goes to both slots, first to choose the handle and then with the request.
int zelk_ioctl_to_ctx(zelk_ioctl_request *req, int target, int context) {
    return through_handle(req, target, context, [&](void *handle) {
        return zelk_apps_host.zelk_apps_ioctl_ctx_cb(handle, req, target, context);
    });
}

// Slot 1 is given context 0, and the kernel slot takes no context at all.
int zelk_ioctl_to_kernel(zelk_ioctl_request *req, int target) {
    return through_handle(req, target, 0, [&](void *handle) {
        return zelk_apps_host.zelk_apps_ioctl_kernel_cb(handle, req, target);
    });
}

// target serves only to get the handle; the ioctl slot receives just the handle and the request.
int zelk_ioctl_to_host(zelk_ioctl_request *req, int target) {
    return through_handle(req, target, 0, [&](void *handle) {
        return zelk_apps_host.zelk_apps_ioctl_cb(handle, req);
    });
}

// The instance number takes the place of the target when the handle is fetched, and is passed
// again with the request.
int zelk_ioctl_to_instance(zelk_ioctl_request *req, int instance) {
    return through_handle(req, instance, 0, [&](void *handle) {
        return zelk_apps_host.zelk_apps_ioctl_instance_cb(handle, req, instance);
    });
}

// A negative count from the host is reported as 0, so -3 becomes 0. When the slot fails, *count is
// left untouched, so a caller must check the result or set a default first. A null count is
// allowed for callers who want only the result.
int zelk_ioctl_vs_count(int *count) {
    VsInfoBuffer info{};
    int rc = zelk_apps_host.zelk_apps_get_vs_info_cb(&info, 1);
    if (rc >= 0 && count != nullptr)
        *count = info.count > 0 ? info.count : 0;
    return rc;
}

// Any non-zero answer counts as user mode, negative ones included.
bool zelk_ioctl_vs_usermode(void) {
    return zelk_apps_host.zelk_apps_is_vs_usermode_cb() != 0;
}

// The host's answer is passed on without a range check, so a negative one reaches the caller.
int zelk_ioctl_host_ctx(void) {
    return zelk_apps_host.zelk_apps_get_current_ctx_cb();
}
