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
 * sets and the debug requests, which go through slots 9 and 10, need zelk_apps_init_multik.
 * The acceleration statistics transport alone hands slot 0 (IPv6: slot 11 with instance 0),
 * with slot 2's transport handle, a record that is not a request: u32 message size at 0 and
 * the message pointer at 8, in a zeroed block of this record's size (so it reads as a request
 * of command <size> and data_len 0). A result of 0 or more means the message was taken. */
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

/* ---- ZELK_IOCTL_DEBUG_READ: debug buffers ---- */

/* One debug buffer: the library's memory and its length, the capacity on the way in and the
 * bytes the kernel filled on the way back. 16 bytes. */
typedef struct zelk_kdebug_buf_desc {
    void *data;      /* 0 */
    uint32_t length; /* 8 */
    uint32_t reserved;
} zelk_kdebug_buf_desc;

/* The request's data is an array of these, one per buffer. 24 bytes. */
typedef struct zelk_kdebug_buf_rec {
    zelk_kdebug_buf_desc *desc; /* 0 */
    uint32_t zero;              /* 8: always 0 */
    uint32_t accel_mode;        /* 12: 0 kernel and virtual systems, 1 an acceleration device */
    int32_t device;             /* 16: the device's index, -1 the host */
    uint32_t reserved;
} zelk_kdebug_buf_rec;

/* A debug buffer is a stream of records: this 28-byte header, little-endian, then `len`
 * payload bytes, then the next header. Records start at any byte: read a header by copying
 * it out, never through a cast of the buffer. */
typedef struct zelk_kdebug_rec_hdr {
    uint32_t sec;     /* 0 */
    uint32_t usec;    /* 4 */
    uint8_t code;     /* 8: 'C', 'F', 'K', 'R' or 'S' */
    uint8_t subcode;  /* 9 */
    uint16_t len;     /* 10: payload bytes */
    int16_t vsid;     /* 12: -2 the kernel */
    int16_t instance; /* 14: -1 default, -3 RUK, -4 ztk, -5 JRV, else the number */
    int16_t cpu;      /* 16: processor or thread, negative when absent */
    uint16_t flags;   /* 18: ZELK_KDEBUG_REC_* */
    uint32_t order;   /* 20: buffers are merged by this word */
    uint32_t seq;     /* 24 */
} zelk_kdebug_rec_hdr;
#define ZELK_KDEBUG_REC_FIRST 0x1u /* taken first when merging */
#define ZELK_KDEBUG_REC_IPV6 0x2u

/* The payload of an 'R' record of subcode 'R' opens with this 36-byte descriptor, followed by
 * the message text, the module id and the process name, each of its length. */
typedef struct zelk_kdebug_msg_desc {
    uint16_t mid_len;  /* 0 */
    uint16_t proc_len; /* 2 */
    uint16_t text_len; /* 4 */
    uint16_t reserved6[3];
    uint32_t ticks;      /* 12 */
    uint32_t type;       /* 16: 0 None, 1 Err, 2 Wrn, 3 Notice, 4 Info */
    uint32_t freq;       /* 20: 0 Rare .. 5 Common */
    uint32_t reserved24; /* 24 */
    uint8_t err;         /* 28: errno */
    uint8_t reserved29;
    uint16_t pid;      /* 30 */
    uint16_t tid;      /* 32 */
    uint8_t line_end;  /* 34: 1 ends the line */
    uint8_t no_prefix; /* 35: 1 prints neither the line prefix nor the line end fields */
} zelk_kdebug_msg_desc;

/* ---- ZELK_IOCTL_HANDLE_DATA: one handle table of one instance, 84 bytes ---- */

#define ZELK_HANDLE_NAME_LEN 36
typedef struct zelk_handle_data {
    uint32_t one;                    /* 0: 1 */
    uint32_t index;                  /* 4: the table asked for, from 0 */
    uint32_t more;                   /* 8: answer: non-zero when further tables follow */
    char name[ZELK_HANDLE_NAME_LEN]; /* 12: answer, NUL-terminated */
    uint32_t handles_allocated;      /* 48: the nine counters, summed over instances */
    uint32_t handles_freed;
    uint32_t handles_failed;
    uint32_t pools_allocated;
    uint32_t pools_freed;
    uint32_t pools_failed;
    uint32_t pools_preallocated;
    uint32_t pools_max;
    uint32_t further; /* 80 */
} zelk_handle_data;

/* ---- ZELK_IOCTL_STAT: a statistics command, sent with data_len 24 ---- */

enum zelk_stat_op {
    ZELK_STAT_OP_PRODUCER_COUNT = 0, /* one u32 */
    ZELK_STAT_OP_PRODUCER_LIST = 1,  /* 44-byte records */
    ZELK_STAT_OP_MAP_SIZES = 2,      /* 48-byte map entries */
    ZELK_STAT_OP_MAP = 3,            /* per category: a map entry, then its mapping */
    ZELK_STAT_OP_DATA = 4            /* data entries with their data inline */
};
typedef struct zelk_stat_ioctl_cmd {
    uint32_t op; /* 0: enum zelk_stat_op */
    uint32_t unset4;
    void *buffer;     /* 8 */
    uint32_t version; /* 16: 5 */
    uint32_t length;  /* 20: the buffer's bytes */
} zelk_stat_ioctl_cmd;

/* One producer of a kernel server's list, 44 bytes. */
typedef struct zelk_stat_kernel_producer {
    uint32_t unused;
    char name[32];
    uint32_t num_categories;
    uint32_t timestamp;
} zelk_stat_kernel_producer;

/* ---- ZELK_IOCTL_HTAB: a kernel keyed hash table, 160 bytes ---- */

#define ZELK_HTAB_IOCTL_NAME_LEN 100
/* Table flags as the kernel reports them. */
#define ZELK_HTAB_IOCTL_EXPIRE 0x1u
#define ZELK_HTAB_IOCTL_REFRESH 0x2u
#define ZELK_HTAB_IOCTL_NO_UPDATE 0x4u
#define ZELK_HTAB_IOCTL_GRADUAL 0x8u
typedef struct zelk_htab_ioctl_block {
    char name[ZELK_HTAB_IOCTL_NAME_LEN]; /* 0 */
    uint32_t id;                         /* 100 */
    uint32_t flags;                      /* 104 */
    uint32_t hash_size;                  /* 108: buckets */
    uint32_t nents;                      /* 112: entries, links included */
    uint32_t nslinks;                    /* 116 */
    uint32_t unused120;
    uint32_t nreturned; /* 124: entries returned */
    uint32_t unused128[2];
    uint32_t elem_req[6]; /* 136: the most entries wanted, then the caller's five words */
} zelk_htab_ioctl_block;

/* An entry as the kernel returns it, 244 bytes. An entries request (elem_req[0] > 0) is sent
 * with the block followed by room for elem_req[0] of these: data_len is
 * 160 + 244 * elem_req[0], and the kernel writes nreturned entries right after the block. */
#define ZELK_HTAB_IOCTL_KEYS 24
#define ZELK_HTAB_IOCTL_VALS 32
#define ZELK_HTAB_IOCTL_LINK 0x1u /* flags: a symbolic link */
typedef struct zelk_htab_kernel_entry {
    uint32_t flags;                      /* 0 */
    uint32_t nkeys;                      /* 4 */
    uint32_t nvals;                      /* 8 */
    uint32_t keys[ZELK_HTAB_IOCTL_KEYS]; /* 12 */
    uint32_t vals[ZELK_HTAB_IOCTL_VALS]; /* 108: a link's target keys, then its link value */
    uint32_t tmo;                        /* 236: seconds, 0 for none */
    uint32_t ttl;                        /* 240: seconds, 0x7FFFFFFF for none */
} zelk_htab_kernel_entry;

ZELK_END_DECLS

#endif
