/* The user-space adaptor: debug topics and levels, tunables and fail injection. */
#ifndef ZELK_US_ADAPTOR_H
#define ZELK_US_ADAPTOR_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

typedef enum zelk_debug_severity {
    ZELK_DEBUG_SEVERITY_NONE = 0,
    ZELK_DEBUG_SEVERITY_ERR = 1,
    ZELK_DEBUG_SEVERITY_WRN = 2,
    ZELK_DEBUG_SEVERITY_NOTICE = 3,
    ZELK_DEBUG_SEVERITY_INFO = 4
} zelk_debug_severity;

/* Debug topics from the environment, the private random seed, the tunables. */
ZELK_API void zelk_us_adaptor_init(void);
ZELK_API void zelk_us_adaptor_fini(void);
ZELK_API void zelk_us_adaptor_debug_init(void);
/* Registers prefix + each upper-cased token of topics at level (NULL: NOTICE). */
ZELK_API void zelk_us_adaptor_set_debug_flags(const char *topics, const char *level,
                                              const char *prefix);
ZELK_API void zelk_us_adaptor_kdprintf(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
ZELK_API void zelk_us_adaptor_kdprintf_no_prefix(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

/* type 1: fail value% at random; 2: each call site fails its first call; 3: each call site
 * fails its (value+1)-th call; anything else: off. Resets the failure count. */
ZELK_API void zelk_us_adaptor_failmem_set(int type, int value);
ZELK_API int zelk_us_adaptor_num_failures(void);

ZELK_END_DECLS

#endif
