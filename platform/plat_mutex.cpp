// Mutexes over pthreads, and the one process-wide critical section.
#include "platform/plat_os.h"

#include <cstdlib>
#include <pthread.h>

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

void MtMutexLock(uintptr_t mutex) {
    if (mutex != 0)
        pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(mutex));
}

void MtMutexUnLock(uintptr_t mutex) {
    if (mutex != 0)
        pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(mutex));
}

void MtMutexDestroy(uintptr_t mutex) {
    if (mutex == 0)
        return;
    auto *m = reinterpret_cast<pthread_mutex_t *>(mutex);
    pthread_mutex_destroy(m);
    free(m);
}

static pthread_mutex_t g_cs = PTHREAD_MUTEX_INITIALIZER;

void MtBeginCS(void) {
    pthread_mutex_lock(&g_cs);
}
void MtEndCS(void) {
    pthread_mutex_unlock(&g_cs);
}
