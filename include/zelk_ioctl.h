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
 * The words at 4 and 12 (the upper half of the pointer slot) are the host's. The library
 * zeroes every request it makes and gives the word at 4 no meaning.
 *
 * Host contract: an ioctl slot that fails returns a negative value and sets errno: ENXIO when
 * there is no such module, virtual system or buffer, ENOMEM when the kernel could not
 * allocate. The library's defaults of the ioctl slots fail with ENXIO, and zelk_apps_init
 * leaves slots 5 to 10 and 12 at their defaults (slot 7 writes a count of 0): the parameter
 * sets and the debug requests, which go through slots 9 and 10, need zelk_apps_init_multik. */
typedef struct zelk_ioctl_request {
    uint32_t cmd;
    uint32_t reserved;
    void *data;
    uint32_t data_len;
} zelk_ioctl_request;

/* ---- ZELK_IOCTL_DEBUG: the debug control block ---- */

enum zelk_kdebug_code {
    ZELK_KDEBUG_LIST_AVAILABLE = 3,
    ZELK_KDEBUG_LIST_ENABLED = 4,
    ZELK_KDEBUG_BUF_SIZE = 6,
    ZELK_KDEBUG_SET = 0x100000,
    ZELK_KDEBUG_ADD = 0x100001,
    ZELK_KDEBUG_REMOVE = 0x100002,
    ZELK_KDEBUG_ALLOC_BUF = 0x100005,
    ZELK_KDEBUG_DISABLE_ALL = 0x100007,
    ZELK_KDEBUG_DEFAULT_ALL = 0x100009,
    ZELK_KDEBUG_THRESHOLDS = 0x10000a,
    ZELK_KDEBUG_STRINGS = 0x10000b
};
/* Codes that carry this bit change the kernel's state; they go to target -2, others to -1. */
#define ZELK_KDEBUG_CHANGE_BIT 0x100000u
/* The kernel's answer in `answer` when it knew none of the options of a change. */
#define ZELK_KDEBUG_ANSWER_NO_OPTION 2
#define ZELK_KDEBUG_NAME_LEN 32
#define ZELK_KDEBUG_HALT_LEN 50     /* with its NUL */
#define ZELK_KDEBUG_FISHING_LEN 250 /* with its NUL */
#define ZELK_KDEBUG_LIST_CAPACITY 120

/* One option name, 36 bytes: the name NUL-terminated (byte 31 is always NUL), then 0. */
typedef struct zelk_kdebug_option {
    char name[ZELK_KDEBUG_NAME_LEN];
    uint32_t zero;
} zelk_kdebug_option;

/* 104 bytes; fields not set are zero. */
typedef struct kdebug_p {
    uint32_t code;  /* 0: enum zelk_kdebug_code */
    int32_t answer; /* 4: -1 before a change; 2 back when no option was known; the
                       module index asked for in a listing */
    char module[ZELK_KDEBUG_NAME_LEN]; /* 8: NUL-terminated */
    uint32_t buf_size;    /* 40: bytes (ZELK_KDEBUG_ALLOC_BUF; ZELK_KDEBUG_BUF_SIZE's answer) */
    int32_t type_thr;     /* 44: -1 unchanged, 0 NONE .. 4 INFO */
    int32_t freq_thr;     /* 48: -1 unchanged, 0 RARE, 5 COMMON */
    uint32_t num_options; /* 52: option records; a listing offers its capacity, gets the count */
    uint32_t ip_family;   /* 56: 3 both, 1 IPv4, 2 IPv6 */
    uint32_t devices;     /* 60: acceleration devices flag */
    int32_t device_index; /* 64: listing: device, -1 for the host */
    uint32_t unused68;
    zelk_kdebug_option *options; /* 72 */
    uint64_t unused80;
    char *halt;    /* 88: at most 49 characters */
    char *fishing; /* 96: at most 249 characters */
} kdebug_p;

/* ---- ZELK_IOCTL_PARAMS: the parameter block ---- */

enum zelk_params_op {
    ZELK_PARAMS_SET = 0,
    ZELK_PARAMS_GET = 1,
    ZELK_PARAMS_SET_REPLAY = 2,
    ZELK_PARAMS_GET_A = 3,
    ZELK_PARAMS_CHECK_A = 4,
    ZELK_PARAMS_SET_A = 5
};
enum zelk_params_type { ZELK_PARAMS_INT = 0, ZELK_PARAMS_STRING = 1, ZELK_PARAMS_SIZE = 2 };
#define ZELK_PARAMS_NAME_LEN 80   /* with its NUL */
#define ZELK_PARAMS_VALUE_LEN 80  /* with its NUL */
#define ZELK_PARAMS_MODULE_LEN 32 /* with its NUL */
#define ZELK_PARAMS_NUMBER_LEN 16 /* value length of a number */

/* 208 bytes, no pointers. A number's 16 bytes share the 80 of a string value. */
typedef struct zelk_params_block {
    uint32_t op;                     /* 0: enum zelk_params_op */
    char name[ZELK_PARAMS_NAME_LEN]; /* 4 */
    uint32_t value_type;             /* 84: enum zelk_params_type (an ip is an int) */
    union {
        char str[ZELK_PARAMS_VALUE_LEN]; /* 88 */
        struct {
            uint64_t size;        /* 88 */
            int32_t value;        /* 96: an ip in host order */
            uint32_t answer_type; /* 100: a get answer's type, 0 int or 2 size */
        } num;
    } value;
    uint32_t value_len;                  /* 168: 16 for numbers, string length + 1, 80 in a get */
    char module[ZELK_PARAMS_MODULE_LEN]; /* 172: empty when none is given */
    uint32_t family;                     /* 204: 3 both, 1 IPv4, 2 IPv6 */
} zelk_params_block;

ZELK_END_DECLS

#endif
