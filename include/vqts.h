/* The trap service: a subscriber opens a kernel device in a context, subscribes with a
 * transport id, and has every trap the kernel sends it delivered to its read callback from
 * an event environment. */
#ifndef VQTS_H
#define VQTS_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

struct T_event_env;
typedef struct vqts_handle vqts_handle;

/* One trap: the record's payload, its length and message type, the handle and its opaque. */
typedef void (*vqts_read_cb)(const void *payload, uint32_t length, uint32_t type,
                             vqts_handle *handle, void *opaque);
/* The subscription's descriptor ended and the device is closed; vqts_reconnect may follow. */
typedef void (*vqts_end_cb)(vqts_handle *handle, void *opaque);

/* Creates a connected subscriber, or NULL (an end callback is required). Without a read
 * callback the traps go to the kernel-message dispatch's registrations, with the opaque as
 * their context. A NULL environment is the dispatch's default. */
ZELK_API vqts_handle *vqts_create_and_connect_ctx(const char *device, uint32_t tsid, int ctx,
                                                  vqts_read_cb read_cb, vqts_end_cb end_cb,
                                                  struct T_event_env *env, void *opaque);
/* In the current context, ended by vqts_exit_end_cb. */
ZELK_API vqts_handle *vqts_create_and_connect(const char *device, uint32_t tsid,
                                              vqts_read_cb read_cb, struct T_event_env *env,
                                              void *opaque);
/* In the current context. */
ZELK_API vqts_handle *vqts_create_and_connect_ex(const char *device, uint32_t tsid,
                                                 vqts_read_cb read_cb, vqts_end_cb end_cb,
                                                 struct T_event_env *env, void *opaque);
/* Opens, subscribes and registers again: 0 or -1 (the device is closed then). */
ZELK_API int vqts_reconnect(vqts_handle *handle);
/* Stops reading, closes the device and frees the handle (the kernel keeps the subscription
 * on this platform). Accepts NULL. */
ZELK_API void vqts_destroy(vqts_handle *handle);
ZELK_API void *vqts_get_opaque(const vqts_handle *handle);
/* The default end callback: reports the end through the error output; the process goes on. */
ZELK_API void vqts_exit_end_cb(vqts_handle *handle, void *opaque);

ZELK_END_DECLS

#endif
