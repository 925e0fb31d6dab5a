/* Lock words. A vqlock holds a pthread_mutex_t * (NULL when no mutex was made); plain,
 * read-write and minimal locks are all this one non-recursive mutex. A host that a function
 * asks to hold a table's lock locks that mutex itself around its calls. */
#ifndef VQLOCK_H
#define VQLOCK_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

typedef struct vqlock {
    void *mutex;
} vqlock;

/* 0 when a mutex was made, else -1. name and rank are ignored. */
ZELK_API int vqlock_lock_init(vqlock *lock, const char *name, int rank);
ZELK_API int vqlock_rwlock_init(vqlock *lock, const char *name, int rank);
ZELK_API int vqlock_minimal_lock_init(vqlock *lock, const char *name, int rank);
/* Destroys the mutex and clears the word; a word holding no mutex is left alone. */
ZELK_API void vqlock_lock_term(vqlock *lock);
ZELK_API void vqlock_rwlock_term(vqlock *lock);
ZELK_API void vqlock_minimal_lock_term(vqlock *lock);

ZELK_API int vqlock_minimal_check_held_read_api(vqlock *lock);
ZELK_API int vqlock_minimal_check_held_write_api(vqlock *lock);
ZELK_API int vqlock_minimal_check_held_read_accept_write_api(vqlock *lock);

ZELK_API void vqlock_init(void);
ZELK_API void vqlock_term(void);

ZELK_END_DECLS

#endif
