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

struct plat_mutex {
    pthread_mutex_t mutex;
    int fd;                    // the shared lock object, -1 for a process mutex
    char object[NAME_MAX + 1]; // its name, empty for a process mutex
};

plat_mutex *make_mutex() {
    // Platform memory is not counted: plain malloc, as the rest of this layer.
    auto *m = static_cast<plat_mutex *>(malloc(sizeof(plat_mutex)));
    if (m == nullptr)
        return nullptr;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    m->fd = -1;
    m->object[0] = '\0';
    return m;
}

plat_mutex *as_mutex(uintptr_t mutex) {
    return reinterpret_cast<plat_mutex *>(mutex);
}

} // namespace

uintptr_t MtMutexCreate(const char *name) {
    return reinterpret_cast<uintptr_t>(make_mutex());
}

uintptr_t MtMutexCreateShared(const char *name) {
    if (name == nullptr || strchr(name, '/') != nullptr)
        return 0;
    plat_mutex *m = make_mutex();
    if (m == nullptr)
        return 0;
    int n = snprintf(m->object, sizeof m->object, "%s%s.lock", PLAT_SHM_PREFIX, name);
    if (n < 0 || size_t(n) >= sizeof m->object) {
        MtMutexDestroy(reinterpret_cast<uintptr_t>(m));
        return 0;
    }
    m->fd = plat_shm_open_private(m->object, O_RDWR | O_CREAT);
    if (m->fd < 0) {
        m->object[0] = '\0';
        MtMutexDestroy(reinterpret_cast<uintptr_t>(m));
        return 0;
    }
    return reinterpret_cast<uintptr_t>(m);
}

void MtMutexLock(uintptr_t mutex) {
    if (mutex == 0)
        return;
    plat_mutex *m = as_mutex(mutex);
    pthread_mutex_lock(&m->mutex);
    if (m->fd >= 0)
        while (flock(m->fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

void MtMutexUnLock(uintptr_t mutex) {
    if (mutex == 0)
        return;
    plat_mutex *m = as_mutex(mutex);
    if (m->fd >= 0)
        flock(m->fd, LOCK_UN);
    pthread_mutex_unlock(&m->mutex);
}

void MtMutexRemoveShared(uintptr_t mutex) {
    if (mutex != 0 && as_mutex(mutex)->object[0] != '\0')
        shm_unlink(as_mutex(mutex)->object);
}

void MtMutexDestroy(uintptr_t mutex) {
    if (mutex == 0)
        return;
    plat_mutex *m = as_mutex(mutex);
    if (m->fd >= 0)
        close(m->fd);
    pthread_mutex_destroy(&m->mutex);
    free(m);
}

static pthread_mutex_t g_cs = PTHREAD_MUTEX_INITIALIZER;

void MtBeginCS(void) {
    pthread_mutex_lock(&g_cs);
}
void MtEndCS(void) {
    pthread_mutex_unlock(&g_cs);
}
