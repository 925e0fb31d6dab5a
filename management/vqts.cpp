// The trap service: open the device, subscribe with the transport id, and read the traps
// through the kernel-message dispatch; at the end of the descriptor the device is closed and
// the subscriber's end callback decides what follows.
#include "vqts.h"

#include <cstdlib>

#include "management/zelk_kmsg_internal.h"
#include "platform/plat_config.h"
#include "platform/plat_device.h"
#include "platform/plat_os.h"

// The subscription's parameters stay in the handle after the first connect, so vqts_reconnect()
// can open and subscribe again without the caller passing them a second time. The caller owns the
// handle until vqts_destroy() frees it.
struct vqts_handle {
    vqsys_dev dev;
    uint32_t tsid;
    int ctx;
    T_event_env *env;
    vqts_read_cb read_cb;
    vqts_end_cb end_cb;
    uint32_t kbuf_size; // the subscription's answer: how much one read takes
    void *opaque;
};

namespace {

constexpr uint32_t kSubscribe = 0xe30c0c08u;

// One buffer goes both ways: tsid travels in and the kernel's answer comes back in the last field,
// so the layout must stay at three 32-bit words.
struct SubscribeRequest {
    uint32_t zero;
    uint32_t tsid;
    uint32_t answer; // the kernel buffer size
};
static_assert(sizeof(SubscribeRequest) == 12);

int vqts_subscribe(vqts_handle *h) {
    if (!vqsys_is_open(&h->dev)) {
        plat_error(0, 0, "%s: Trap subscriber %d subscribes for traps with a closed fd\n",
                   "vqts_subscribe", static_cast<int>(h->tsid));
        return -1;
    }
    SubscribeRequest req = {0, h->tsid, 0};
    if (vqsys_ioctl(&h->dev, kSubscribe, &req, sizeof req) < 0)
        return -1;
    // Stored only after a successful ioctl. vqts_connect() hands it on to the reader, which is why
    // subscribing has to come before registering.
    h->kbuf_size = req.answer;
    return 0;
}

// Without a read callback the message goes to the default handler, which gets the opaque pointer
// but not the handle.
void dispatch(const void *payload, uint32_t length, uint32_t type, void *context) {
    auto *h = static_cast<vqts_handle *>(context);
    if (h->read_cb != nullptr)
        h->read_cb(payload, length, type, h, h->opaque);
    else
        zt_handle_kmsg(payload, length, type, h->opaque);
}

// The device is closed before the callback runs, so the callback may reconnect or destroy the
// handle: disconnect() then finds a closed device and does nothing. The handle may be freed by
// then, so nothing here may touch it after the call.
void ended(void *context) {
    auto *h = static_cast<vqts_handle *>(context);
    vqsys_close(&h->dev);
    h->end_cb(h, h->opaque);
}

// Leaves the device open only on success. A failure after the open closes it again but keeps the
// handle, so the caller can free it or try again.
int vqts_connect(vqts_handle *h) {
    static const char fn[] = "vqts_connect";
    if (vqsys_open(&h->dev, h->ctx) != 0) {
        plat_error(0, 0, "%s: Failed to open device %s for trap subscription on ctx %d\n", fn,
                   h->dev.name, h->ctx);
        return -1;
    }
    if (vqts_subscribe(h) != 0) {
        plat_error(0, 0, "%s: Subscription to tsid %d failed on device %s\n", fn,
                   static_cast<int>(h->tsid), h->dev.name);
        vqsys_close(&h->dev);
        return -1;
    }
    if (ztkmsg_init_vqts(h->env, &h->dev, dispatch, ended, h, h->kbuf_size) != 0) {
        plat_error(0, 0, "%s: Failed to register for reading traps (tsid = %d, devname = %s)\n", fn,
                   static_cast<int>(h->tsid), h->dev.name);
        vqsys_close(&h->dev);
        return -1;
    }
    return 0;
}

// Stops reading and closes the device; nothing happens to a closed one.
void disconnect(vqts_handle *h) {
    if (!vqsys_is_open(&h->dev))
        return;
    // Unregistering needs the read descriptor, so it must come before the close.
    zelk_kmsg_unregister(h->env, vqsys_read_fd(&h->dev));
    vqsys_close(&h->dev);
}

} // namespace

vqts_handle *vqts_create_and_connect_ctx(const char *device, uint32_t tsid, int ctx,
                                         vqts_read_cb read_cb, vqts_end_cb end_cb, T_event_env *env,
                                         void *opaque) {
    static const char fn[] = "vqts_create_and_register_ctx";
    if (device == nullptr)
        device = "";
    // ended() calls this callback without a null check, so no handle may be created without one.
    if (end_cb == nullptr) {
        plat_error(0, 0, "%s: no end handler passed when subscribing to %s with tsid %d", fn,
                   device, static_cast<int>(tsid));
        return nullptr;
    }
    auto *h = static_cast<vqts_handle *>(calloc(1, sizeof(vqts_handle)));
    if (h == nullptr) {
        plat_error(0, 0, "%s: Failed to allocate ts handle for tsid %d on device %s", fn,
                   static_cast<int>(tsid), device);
        return nullptr;
    }
    vqsys_dev_init(&h->dev, device);
    h->tsid = tsid;
    h->ctx = ctx;
    h->env = env;
    h->read_cb = read_cb;
    h->end_cb = end_cb;
    h->opaque = opaque;
    // A failed connect has already closed the device, so only the memory is left to release.
    if (vqts_connect(h) != 0) {
        plat_error(0, 0, "%s: failed to connect to device %s", fn, device);
        free(h);
        return nullptr;
    }
    return h;
}

vqts_handle *vqts_create_and_connect(const char *device, uint32_t tsid, vqts_read_cb read_cb,
                                     T_event_env *env, void *opaque) {
    return vqts_create_and_connect_ctx(device, tsid, vq_get_current_ctx_id(), read_cb,
                                       vqts_exit_end_cb, env, opaque);
}

vqts_handle *vqts_create_and_connect_ex(const char *device, uint32_t tsid, vqts_read_cb read_cb,
                                        vqts_end_cb end_cb, T_event_env *env, void *opaque) {
    return vqts_create_and_connect_ctx(device, tsid, vq_get_current_ctx_id(), read_cb, end_cb, env,
                                       opaque);
}

// On failure the handle stays allocated with its device closed, so the caller may call again and
// still has to destroy it in the end.
int vqts_reconnect(vqts_handle *handle) {
    if (handle == nullptr)
        return -1;
    disconnect(handle); // a live subscription is replaced, not registered twice
    return vqts_connect(handle);
}

void vqts_destroy(vqts_handle *handle) {
    if (handle == nullptr)
        return;
    if (plat_debug_printing_on())
        herror_func(0, 0, "vqts_destroy: not supported on Windows, only closing the device\n");
    disconnect(handle);
    free(handle);
}

void *vqts_get_opaque(const vqts_handle *handle) {
    return handle != nullptr ? handle->opaque : nullptr;
}

// Accepts a null handle, which is reported as subscriber -1 with an empty device name.
void vqts_exit_end_cb(vqts_handle *handle, void *) {
    plat_error(1, 0, "vqts_exit_end_cb: connection ended for ts %d on device %s\n",
               handle != nullptr ? static_cast<int>(handle->tsid) : -1,
               handle != nullptr ? handle->dev.name : "");
}
