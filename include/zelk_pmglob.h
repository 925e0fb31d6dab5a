/* Pattern model (zelk_pmglob_*): the matcher's allocator and pattern records. */
#ifndef ZELK_PMGLOB_H
#define ZELK_PMGLOB_H

#include <stddef.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* The matcher's allocator: the zt wrappers plus a byte counter of what the matcher holds. */
ZELK_API void *zelk_pmglob_memory_kmalloc_ex_(size_t size, const char *tag, int flags,
                                              const char *file, int line);
ZELK_API void *zelk_pmglob_memory_krealloc_ex_(void *block, size_t old_size, size_t new_size,
                                               const char *tag, int flags, const char *file,
                                               int line);
ZELK_API void zelk_pmglob_memory_kfree_ex_(void *block, size_t size, const char *tag,
                                           const char *file, int line);
ZELK_API int zelk_pmglob_memory_get_alloc_total(void);
/* Prints the leak report; returns the counter. */
ZELK_API int zelk_pmglob_memory_check_leaks(void *context, int flag);

ZELK_API int zelk_pmglob_matches_pool_init(void);
ZELK_API void zelk_pmglob_matches_pool_fini(void);
ZELK_API void zelk_pmglob_ctx_reentrant_destroy(void *ctx);

ZELK_END_DECLS

#endif
