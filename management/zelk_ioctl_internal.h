// Kernel requests through the host callback table: every request of the management commands
// is a zelk_ioctl_request handed to slot 1 for a handle and then to an ioctl slot.
#pragma once

#include <cstdint>

#include "zelk_ioctl.h"

// A zeroed request for cmd over data.
zelk_ioctl_request zelk_ioctl_make(uint32_t cmd, void *data, uint32_t length);
// Slot 1 (request, target, context), then slot 9 (handle, request, target, context).
// The slot's result: negative on failure with errno set (a NULL handle fails with ENXIO and
// reaches no ioctl slot; a failure without errno gives ENXIO).
int zelk_ioctl_to_ctx(zelk_ioctl_request *req, int target, int context);
// Slot 1 (request, target, 0), then slot 10 (handle, request, target): the kernel driver.
int zelk_ioctl_to_kernel(zelk_ioctl_request *req, int target);

// Slot 1 (request, target, 0), then slot 0 (handle, request): the host's own ioctl road.
int zelk_ioctl_to_host(zelk_ioctl_request *req, int target);

// Slot 1 (request, instance, 0), then slot 3 (handle, request, instance): one kernel instance,
// -1 the default one. Results as above.
int zelk_ioctl_to_instance(zelk_ioctl_request *req, int instance);

// The host's virtual-system count (slot 7, called with a list buffer and 1): the slot's result
// (negative on failure) and, on success, *count (a negative count reads as 0).
int zelk_ioctl_vs_count(int *count);
// Slot 5: virtual systems run in user mode; slot 6: the host's current context.
bool zelk_ioctl_vs_usermode(void);
int zelk_ioctl_host_ctx(void);
