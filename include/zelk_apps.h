/* Start-up and shut-down of libzelk_apps and the host callback table. */
#ifndef ZELK_APPS_H
#define ZELK_APPS_H

#include "zelk_export.h"
#include "zelk_ioctl.h"

ZELK_BEGIN_DECLS

/* Handles are pointer-sized; a NULL handle or a 0 count means the kernel service is absent. */
typedef int (*zelk_apps_ioctl_fn)(void *handle, zelk_ioctl_request *req);
typedef void *(*zelk_apps_get_handle_fn)(zelk_ioctl_request *req, int target, int context);
typedef void *(*zelk_apps_get_transport_handle_fn)(void);
typedef int (*zelk_apps_ioctl_instance_fn)(void *handle, zelk_ioctl_request *req, int instance);
typedef void (*zelk_apps_range_fn)(int *first, int *last);
typedef int (*zelk_apps_query_fn)(void);
typedef int (*zelk_apps_get_vs_info_fn)(void *buffer, int n);
typedef int (*zelk_apps_get_count_fn)(int *count);
typedef int (*zelk_apps_ioctl_ctx_fn)(void *handle, zelk_ioctl_request *req, int target,
                                      int context);
typedef int (*zelk_apps_ioctl_target_fn)(void *handle, zelk_ioctl_request *req, int target);

/* The fifteen host slots, in this order. */
typedef struct zelk_apps_callbacks {
    zelk_apps_ioctl_fn zelk_apps_ioctl_cb;                                /* 0 */
    zelk_apps_get_handle_fn zelk_apps_get_handle_cb;                      /* 1 */
    zelk_apps_get_transport_handle_fn zelk_apps_get_transport_handle_cb;  /* 2 */
    zelk_apps_ioctl_instance_fn zelk_apps_ioctl_instance_cb;              /* 3 */
    zelk_apps_range_fn zelk_apps_get_instance_range_cb;                   /* 4 */
    zelk_apps_query_fn zelk_apps_is_vs_usermode_cb;                       /* 5 */
    zelk_apps_query_fn zelk_apps_get_current_ctx_cb;                      /* 6 */
    zelk_apps_get_vs_info_fn zelk_apps_get_vs_info_cb;                    /* 7 */
    zelk_apps_get_count_fn zelk_apps_get_usermode_instances_cb;           /* 8 */
    zelk_apps_ioctl_ctx_fn zelk_apps_ioctl_ctx_cb;                        /* 9 */
    zelk_apps_ioctl_target_fn zelk_apps_ioctl_kernel_cb;                  /* 10 */
    zelk_apps_ioctl_instance_fn zelk_apps_ioctl_instance6_cb;             /* 11 */
    zelk_apps_ioctl_target_fn zelk_apps_ioctl_kernel6_cb;                 /* 12 */
    zelk_apps_range_fn zelk_apps_get_instance_range6_cb;                  /* 13 */
    zelk_apps_range_fn zelk_apps_get_tsid_range_cb;                       /* 14 */
} zelk_apps_callbacks;

/* 0 on success, -1 on failure. Reads only the host's slots 0 and 1. A second start-up
 * without zelk_apps_fini between them is refused with -1. */
ZELK_API int zelk_apps_init(const zelk_apps_callbacks *host);
/* Copies all fifteen slots; mode 2 starts only the debug set-up and the parameter mutex. */
ZELK_API int zelk_apps_init_multik(const zelk_apps_callbacks *host, int mode);
ZELK_API void zelk_apps_fini(void);

/* No allocation-leak records are kept in this library: nothing to report. */
ZELK_API void check_leaks_(void *context, int flag);

/* Build record; both exported words point at the same one. */
typedef struct zelk_apps_version_record {
    const char *name;
    const char *version;
    const char *build_date;
} zelk_apps_version_record;

ZELK_API extern const zelk_apps_version_record *__zelk_apps_version_info;
ZELK_API extern const zelk_apps_version_record *__zelk_apps0_version_info;

ZELK_END_DECLS

#endif
