// Lock words over the platform's mutexes. Plain, read-write and minimal locks are the same
// exclusive mutex, so each pair of entry points shares one body.
#include "vqlock.h"

#include "platform/plat_os.h"

// The alias targets have external (hidden) linkage: an alias must name a symbol that every
// compiler emits under its plain C name, which a static function is not under clang. The
// build hides them like every internal name.
extern "C" {
int zelk_vqlock_make(vqlock *lock, const char *name, int rank) {
    if (lock == nullptr)
        return -1;
    uintptr_t mutex = MtMutexCreate(name);
    if (mutex == 0)
        return -1;
    lock->mutex = reinterpret_cast<void *>(mutex);
    return 0;
}

// Clearing the word makes a second term, or a shut-down after a start-up that never made
// the lock, a no-op.
void zelk_vqlock_destroy(vqlock *lock) {
    if (lock == nullptr || lock->mutex == nullptr)
        return;
    MtMutexDestroy(reinterpret_cast<uintptr_t>(lock->mutex));
    lock->mutex = nullptr;
}
}

int vqlock_lock_init(vqlock *lock, const char *name, int rank)
    __attribute__((alias("zelk_vqlock_make")));
int vqlock_rwlock_init(vqlock *lock, const char *name, int rank)
    __attribute__((alias("zelk_vqlock_make")));
int vqlock_minimal_lock_init(vqlock *lock, const char *name, int rank)
    __attribute__((alias("zelk_vqlock_make")));
void vqlock_lock_term(vqlock *lock) __attribute__((alias("zelk_vqlock_destroy")));
void vqlock_rwlock_term(vqlock *lock) __attribute__((alias("zelk_vqlock_destroy")));
void vqlock_minimal_lock_term(vqlock *lock) __attribute__((alias("zelk_vqlock_destroy")));
