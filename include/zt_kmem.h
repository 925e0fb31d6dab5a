/* Tagged, accounted allocation, time, random bytes and the kernel-interface stubs. */
#ifndef ZT_KMEM_H
#define ZT_KMEM_H

#include <stddef.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* flags is accepted and ignored. NULL on failure (real or injected). */
ZELK_API void *zt_kmalloc_ex_(size_t size, const char *tag, int flags, const char *file, int line);
/* NULL on failure, with the old block untouched. */
ZELK_API void *zt_krealloc_ex_(void *block, size_t old_size, size_t new_size, const char *tag,
                               int flags, const char *file, int line);
ZELK_API void zt_kfree_(void *block, size_t size, const char *tag, const char *file, int line);
/* 0x400000: the largest allocation the allocator serves efficiently. */
ZELK_API size_t zt_kmem_max_efficient_size(void);

/* Whole seconds of the platform clock. */
ZELK_API int zt_abstime(void);
/* out[0] seconds, out[1] microseconds. */
ZELK_API void zelk_time_get_hrtime(int out[2]);
/* Fills buffer with random bytes; 0 on success. */
ZELK_API int zelk_krand_gen(void *buffer, int length);

/* Stubs of the kernel interface. */
ZELK_API void zt_panic_ex(void);
ZELK_API char *save_stack(char *buffer);

ZELK_END_DECLS

#endif
