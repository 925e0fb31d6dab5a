/* Kernel-message dispatch: the records the kernel writes to a device's read descriptor are
 * read on an event environment and handed to a handler of the caller, or to the default
 * handler, which finds each trap's registration by its id and calls the registered function
 * with the trap's data or its unpacked arguments. */
#ifndef ZELK_KMSG_H
#define ZELK_KMSG_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

struct vqsys_dev;   /* a kernel device, opened by the trap service */
struct T_event_env; /* an event environment */

/* Message types, and the kinds of a registration. */
#define ZTKMSG_RAW_TRAP 2
#define ZTKMSG_FORMATTED_TRAP 3
/* The most arguments a formatted trap hands to its handler. */
#define ZTKMSG_MAX_ARGS 23
/* A registration whose handler also receives the dispatcher's context. */
#define ZTKMSG_TRAP_CONTEXT 0x1u

/* The handler of a registration, called through its kind's own type:
 * raw:       void h(const void *data, uint32_t length, uint32_t trap_id, void *opaque
 *                   [, void *context]);
 * formatted: void h(uint32_t a1, ..., uint32_t an, const void *area, uint32_t area_length
 *                   [, void *context]);  n is the registration's count, 0 to 23.
 * data is the trap's payload after its id; area is the byte area after the arguments and the
 * word that follows them (NULL and 0 when there is none). */
typedef void (*ztkmsg_trap_fn)(void);
typedef void (*ztkmsg_raw_fn)(const void *data, uint32_t length, uint32_t trap_id, void *opaque);
typedef void (*ztkmsg_raw_ctx_fn)(const void *data, uint32_t length, uint32_t trap_id, void *opaque,
                                  void *context);

/* One registration in a caller's array, which ends with an entry whose handler is NULL. */
typedef struct ztkmsg_trap {
    uint32_t trap_id;
    uint32_t kind; /* ZTKMSG_RAW_TRAP or ZTKMSG_FORMATTED_TRAP */
    ztkmsg_trap_fn handler;
    int32_t size; /* raw: the data length it must have, -1 any; formatted: the
                     argument count, -1 the trap's own */
    void *opaque; /* raw traps only; 0 for formatted ones */
} ztkmsg_trap;

/* A stored registration: the five fields and the flags (ZTKMSG_TRAP_CONTEXT). */
typedef struct ztkmsg_trap_ex {
    uint32_t trap_id;
    uint32_t kind;
    ztkmsg_trap_fn handler;
    int32_t size;
    void *opaque;
    uint32_t flags;
} ztkmsg_trap_ex;

/* A record handler: each record's payload (the trap id first), its length and its type. */
typedef void (*ztkmsg_record_fn)(const void *payload, uint32_t length, uint32_t type);
typedef void (*ztkmsg_record_ctx_fn)(const void *payload, uint32_t length, uint32_t type,
                                     void *context);
/* The descriptor ended; the dispatcher is gone after this returns. */
typedef void (*ztkmsg_end_fn)(void *context);

/* Where the event environment comes from. Only get_env is called; the other two are kept for
 * callers that read the table. */
typedef struct zelk_kmsg_env_funcs {
    struct T_event_env *(*get_env)(void);
    int (*set_file)(struct T_event_env *env, int fd, void (*handler)(void *, void *, int),
                    void *opaque);
    void *(*del_socket)(struct T_event_env *env, int fd);
} zelk_kmsg_env_funcs;

/* Registers the device's read descriptor with an event environment: 0 or -1. A buffer size
 * of 0 is asked from the kernel; a NULL environment comes from the table. Without a handler
 * the default handler runs with the context. ztkmsg_init_e_ext_handler's and
 * ztkmsg_init_vqts's handlers receive the context. */
ZELK_API int ztkmsg_init(struct vqsys_dev *device, ztkmsg_record_fn handler);
ZELK_API int ztkmsg_init_e(struct T_event_env *env, struct vqsys_dev *device,
                           ztkmsg_record_fn handler, uint32_t buffer_size);
ZELK_API int ztkmsg_init_e_ext_handler(struct T_event_env *env, struct vqsys_dev *device,
                                       ztkmsg_record_ctx_fn handler, void *context,
                                       uint32_t buffer_size);
ZELK_API int ztkmsg_init_e_with_context(struct T_event_env *env, struct vqsys_dev *device,
                                        void *context, uint32_t buffer_size);
ZELK_API int ztkmsg_init_vqts(struct T_event_env *env, struct vqsys_dev *device,
                              ztkmsg_record_ctx_fn handler, ztkmsg_end_fn end, void *context,
                              uint32_t buffer_size);

/* Registers the entries up to the one with a NULL handler: 0, or -1 when one cannot be
 * stored (a trap id registered already stops the walk there; the entries before it stay
 * registered). Registrations live for the process; register before the loop runs. */
ZELK_API int ztkmsg_register(const ztkmsg_trap *entries);
/* The same; each handler also receives the dispatcher's context. */
ZELK_API int ztkmsg_register_with_context(const ztkmsg_trap *entries);

/* Runs one registration on a trap's data (the payload after its id) of message type type:
 * 0 when the handler ran, -1 when the trap was refused (after its message). */
ZELK_API int ztkmsg_trap_execute(const ztkmsg_trap *entry, const void *data, uint32_t length,
                                 uint32_t type);
ZELK_API int ztkmsg_trap_execute_ex(const ztkmsg_trap_ex *entry, const void *data, uint32_t length,
                                    uint32_t type, void *context);

/* Copies the five fields of src into dst with the context flag (0 or 1): the flag. */
ZELK_API int ztkmsg_logtrap_internal_init(const ztkmsg_trap *src, ztkmsg_trap_ex *dst,
                                          int context_flag);

ZELK_API void zelk_kmsg_set_env_funcs(const zelk_kmsg_env_funcs *table);

ZELK_END_DECLS

#endif
