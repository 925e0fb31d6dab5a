/* The request record that carries every kernel request through the host's callbacks. */
#ifndef ZELK_IOCTL_H
#define ZELK_IOCTL_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

enum zelk_ioctl_cmd {
    ZELK_IOCTL_DEBUG = 0,
    ZELK_IOCTL_DEBUG_READ = 1,
    ZELK_IOCTL_PARAMS = 2,
    ZELK_IOCTL_HANDLE_DATA = 3,
    ZELK_IOCTL_HTAB = 4,
    ZELK_IOCTL_STAT = 8,
    ZELK_IOCTL_PM_PRESCAN_ID = 9
};

/* Command at 0, the data pointer in the 8-byte slot at 8, the data length at 16.
 * The words at 4 and 12 (the upper half of the pointer slot) are the host's. */
typedef struct zelk_ioctl_request {
    uint32_t cmd;
    uint32_t reserved;
    void *data;
    uint32_t data_len;
} zelk_ioctl_request;

ZELK_END_DECLS

#endif
