// Named shared memory: POSIX shared-memory objects under the library's own prefix. A writer
// only ever writes into an object that this user alone can open, so no other user can plant
// a segment or read what the writer puts there.
#include "platform/plat_os.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct plat_shm {
    void *address;
    size_t size;
    int mode;
    char object[NAME_MAX + 1];
};

bool private_to_us(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

int plat_shm_open_private(const char *object, int flags) {
    if ((flags & O_CREAT) == 0)
        return shm_open(object, flags, 0);
    // Made here, or made earlier by this user for this user alone; a vanished object is
    // made again.
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
        fd = shm_open(object, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (private_to_us(fd))
            return fd;
        close(fd);
        errno = EACCES;
        return -1;
    }
    return -1;
}

void *IpcShmAlloc(uintptr_t *segment, const char *name, uint32_t size, int mode) {
    if (segment == nullptr || name == nullptr || strchr(name, '/') != nullptr || size == 0 ||
        (mode != PLAT_SHM_READER && mode != PLAT_SHM_WRITER))
        return nullptr;
    *segment = 0;
    auto *s = static_cast<plat_shm *>(malloc(sizeof(plat_shm)));
    if (s == nullptr)
        return nullptr;
    int n = snprintf(s->object, sizeof s->object, "%s%s", PLAT_SHM_PREFIX, name);
    if (n < 0 || size_t(n) >= sizeof s->object) {
        free(s);
        return nullptr;
    }
    const bool writer = mode == PLAT_SHM_WRITER;
    int fd = writer ? plat_shm_open_private(s->object, O_RDWR | O_CREAT)
                    : plat_shm_open_private(s->object, O_RDONLY);
    if (fd < 0) {
        free(s);
        return nullptr;
    }
    bool sized;
    if (writer) {
        sized = ftruncate(fd, size) == 0;
    } else {
        struct stat st;
        sized = fstat(fd, &st) == 0 && st.st_size >= off_t(size);
    }
    void *address = MAP_FAILED;
    if (sized)
        address =
            mmap(nullptr, size, writer ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (address == MAP_FAILED) {
        free(s);
        return nullptr;
    }
    s->address = address;
    s->size = size;
    s->mode = mode;
    *segment = reinterpret_cast<uintptr_t>(s);
    return address;
}

int IpcShmWritable(uintptr_t segment) {
    return segment != 0 && reinterpret_cast<plat_shm *>(segment)->mode == PLAT_SHM_WRITER;
}

void IpcShmFree(uintptr_t segment) {
    if (segment == 0)
        return;
    auto *s = reinterpret_cast<plat_shm *>(segment);
    munmap(s->address, s->size);
    if (s->mode == PLAT_SHM_WRITER)
        shm_unlink(s->object);
    free(s);
}
