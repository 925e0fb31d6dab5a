// Cyclic log files over a plain descriptor: sizes are counted here, rotation renames.
#include "platform/plat_cyclic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

// Appends to a log file while counting its size in memory. Opening starts the count from what the
// file already holds; a write first decides whether the bytes still fit, rotates the files when
// they don't, then adds what the kernel accepted. A failed rotation leaves the descriptor at -1,
// and the next write tries it again first. No lock is taken, so callers must serialise their use
// of one log.
struct PlatCyclicFile {
    std::string path;
    uint64_t limit = 1;
    int count = 1;
    int fd = -1;
    uint64_t size = 0; // what the current file holds
};

namespace {

int open_append(const std::string &path, uint64_t *size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close may overwrite errno, and the caller should see why fstat failed.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::string numbered(const std::string &path, int i) {
    return i == 0 ? path : path + "." + std::to_string(i);
}

// Shifts every file one place up (the oldest falls off) and starts an empty "<path>".
int rotate(PlatCyclicFile *f) {
    close(f->fd);
    f->fd = -1;
    // Runs from the highest number down so that no file is overwritten before it has moved: with
    // count 3, .1 goes to .2, then the path to .1. Gaps (ENOENT) are skipped.
    for (int i = f->count - 1; i >= 1; i--)
        if (rename(numbered(f->path, i - 1).c_str(), numbered(f->path, i).c_str()) != 0 &&
            errno != ENOENT)
            return -1;
    // With one file the loop above does nothing, so the file is emptied in place.
    if (f->count == 1 && truncate(f->path.c_str(), 0) != 0 && errno != ENOENT)
        return -1;
    f->fd = open_append(f->path, &f->size);
    return f->fd < 0 ? -1 : 0;
}

} // namespace

PlatCyclicFile *CyclicFileOpen(const char *path, uint64_t bytes, int count) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    auto *f = new (std::nothrow) PlatCyclicFile;
    if (f == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    f->path = path;
    f->limit = bytes > 0 ? bytes : 1;
    f->count = count > 0 ? count : 1;
    f->fd = open_append(f->path, &f->size);
    if (f->fd < 0) {
        int err = errno;
        delete f;
        errno = err;
        return nullptr;
    }
    return f;
}

int CyclicFileWrite(PlatCyclicFile *f, const void *data, size_t length) {
    if (f == nullptr || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (f->fd < 0 && rotate(f) != 0)
        return -1;
    // With limit 100 and size 60, 40 bytes still fit and 41 rotate. The inner minimum keeps the
    // unsigned subtraction from wrapping when the file is already over its limit.
    if (f->size > 0 && length > f->limit - (f->size < f->limit ? f->size : f->limit) &&
        rotate(f) != 0)
        return -1;
    const char *p = static_cast<const char *>(data);
    size_t left = length;
    while (left > 0) {
        ssize_t n = write(f->fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
        f->size += static_cast<uint64_t>(n);
    }
    return 0;
}

void CyclicFileClose(PlatCyclicFile *f) {
    if (f == nullptr)
        return;
    if (f->fd >= 0)
        close(f->fd);
    delete f;
}
