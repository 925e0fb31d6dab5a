// Mutexes over pthreads, the one process-wide critical section, and mutexes shared between
// processes by name.
//
// A shared mutex is a process mutex plus an flock on a POSIX shared-memory object that only
// this user can open: threads of one process queue on the first, processes on the second,
// and the kernel releases a dead holder's lock.
#include "platform/plat_os.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Process mutexes are bare pthread mutexes, so that a lock word holding any pthread mutex
// (as vqlock does) can be locked here. A shared mutex's handle has bit 0 set: its record is
// at the handle without that bit.
constexpr uintptr_t kSharedTag = 1;

struct shared_mutex {
    pthread_mutex_t mutex;
    int fd;                    // the lock object
    char object[NAME_MAX + 1]; // its name
};

bool is_shared(uintptr_t mutex) {
    return (mutex & kSharedTag) != 0;
}

shared_mutex *as_shared(uintptr_t mutex) {
    return reinterpret_cast<shared_mutex *>(mutex & ~kSharedTag);
}

pthread_mutex_t *as_pthread(uintptr_t mutex) {
    return is_shared(mutex) ? &as_shared(mutex)->mutex : reinterpret_cast<pthread_mutex_t *>(mutex);
}

} // namespace

uintptr_t MtMutexCreate(const char *name) {
    // Platform memory is not counted: plain malloc, as the rest of this layer.
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr)
        return 0;
    if (pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return 0;
    }
    return reinterpret_cast<uintptr_t>(m);
}

uintptr_t MtMutexCreateShared(const char *name) {
    if (name == nullptr || strchr(name, '/') != nullptr)
        return 0;
    auto *m = static_cast<shared_mutex *>(malloc(sizeof(shared_mutex)));
    if (m == nullptr)
        return 0;
    int n = snprintf(m->object, sizeof m->object, "%s%s.lock", PLAT_SHM_PREFIX, name);
    if (n < 0 || size_t(n) >= sizeof m->object || pthread_mutex_init(&m->mutex, nullptr) != 0) {
        free(m);
        return 0;
    }
    m->fd = plat_shm_open_private(m->object, O_RDWR | O_CREAT);
    if (m->fd < 0) {
        pthread_mutex_destroy(&m->mutex);
        free(m);
        return 0;
    }
    return reinterpret_cast<uintptr_t>(m) | kSharedTag;
}

void MtMutexLock(uintptr_t mutex) {
    if (mutex == 0)
        return;
    pthread_mutex_lock(as_pthread(mutex));
    if (is_shared(mutex))
        while (flock(as_shared(mutex)->fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

void MtMutexUnLock(uintptr_t mutex) {
    if (mutex == 0)
        return;
    if (is_shared(mutex))
        flock(as_shared(mutex)->fd, LOCK_UN);
    pthread_mutex_unlock(as_pthread(mutex));
}

void MtMutexRemoveShared(uintptr_t mutex) {
    if (mutex != 0 && is_shared(mutex))
        shm_unlink(as_shared(mutex)->object);
}

void MtMutexDestroy(uintptr_t mutex) {
    if (mutex == 0)
        return;
    pthread_mutex_destroy(as_pthread(mutex));
    if (is_shared(mutex)) {
        close(as_shared(mutex)->fd);
        free(as_shared(mutex));
    } else {
        free(reinterpret_cast<pthread_mutex_t *>(mutex));
    }
}

static pthread_mutex_t g_cs = PTHREAD_MUTEX_INITIALIZER;

void MtBeginCS(void) {
    pthread_mutex_lock(&g_cs);
}
void MtEndCS(void) {
    pthread_mutex_unlock(&g_cs);
}
