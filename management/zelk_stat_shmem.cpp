// Named shared memory of the statistics framework, over the platform's segments and shared
// mutexes.
#include "management/zelk_stat_shmem.h"

#include <cstdio>
#include <cstring>

#include "foundation/zelk_debug.h"
#include "management/zelk_stat_server.h"
#include "platform/plat_os.h"

namespace {

// Attaches named segments on demand and copies bytes in or out of them under a shared mutex.
// Alloc, read and write start the server first and then go through attach_locked, which returns
// with the record's mutex held, so each of them has to unlock it before returning. The caller's
// record carries the state between calls: a nonzero segment means attached, and its size must be
// set before the first call.
const char kTopic[] = "Z_STAT";
constexpr size_t kMaxName = 255;

void clear(zelk_stat_shmem *record) {
    record->segment = 0;
    record->address = nullptr;
    record->mutex = 0;
}

// Attaches the record, or locks the one attached: 0 with its mutex held, or -1.
int attach_locked(zelk_stat_shmem *record, const char *name, const char *suffix, int mode,
                  const char *fn) {
    // Once attached, the record alone decides: name, suffix and mode are not looked at again.
    if (record->segment != 0) {
        MtMutexLock(record->mutex);
        return 0;
    }
    char full[kMaxName + 2];
    // n is the length before truncation, so a name over 255 characters is refused below even when
    // full holds a cut copy of it.
    int n = snprintf(full, sizeof full, "%s.%s", name != nullptr ? name : "",
                     suffix != nullptr ? suffix : "");
    if (name == nullptr || n < 0 || size_t(n) > kMaxName || strchr(full, '/') != nullptr) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Failed to alloc shmem of size %d for shmem %s\n", fn,
                           static_cast<int>(record->size), full);
        return -1;
    }
    uintptr_t mutex = MtMutexCreateShared(full);
    if (mutex == 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Failed to create the shmem lock of %s\n", fn, full);
        return -1;
    }
    // The lock is taken before the segment is attached, so other holders of this mutex are kept
    // out until the record is filled in and the caller has finished with it.
    MtMutexLock(mutex);
    uintptr_t segment = 0;
    void *address = IpcShmAlloc(&segment, full, record->size, mode);
    if (address == nullptr) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Failed to alloc shmem of size %d for shmem %s\n", fn,
                           static_cast<int>(record->size), full);
        MtMutexUnLock(mutex);
        MtMutexDestroy(mutex);
        clear(record);
        return -1;
    }
    record->segment = segment;
    record->address = address;
    record->mutex = mutex;
    return 0;
}

// The sum is made in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass.
bool in_range(const zelk_stat_shmem *record, uint32_t length, uint32_t offset) {
    return uint64_t(offset) + length <= record->size;
}

} // namespace

int zelk_stat_shmem_alloc(zelk_stat_shmem *record, const char *name, const char *suffix, int mode) {
    zelk_stat_server_init();
    if (record == nullptr)
        return -1;
    if (attach_locked(record, name, suffix, mode, __func__) != 0)
        return -1;
    MtMutexUnLock(record->mutex);
    return 0;
}

int zelk_stat_shmem_read(zelk_stat_shmem *record, const char *name, const char *suffix, int mode,
                         void *buffer, uint32_t length, uint32_t offset) {
    zelk_stat_server_init();
    if (record == nullptr || (buffer == nullptr && length != 0))
        return -1;
    if (attach_locked(record, name, suffix, mode, __func__) != 0)
        return -1;
    const bool ok = in_range(record, length, offset);
    if (ok)
        memcpy(buffer, static_cast<const uint8_t *>(record->address) + offset, length);
    MtMutexUnLock(record->mutex);
    return ok ? 0 : -1;
}

int zelk_stat_shmem_write(zelk_stat_shmem *record, const char *name, const char *suffix, int mode,
                          const void *buffer, uint32_t length, uint32_t offset) {
    zelk_stat_server_init();
    if (record == nullptr || (buffer == nullptr && length != 0))
        return -1;
    if (attach_locked(record, name, suffix, mode, __func__) != 0)
        return -1;
    // A segment attached for reading is refused here, before a byte is copied.
    const bool ok = IpcShmWritable(record->segment) && in_range(record, length, offset);
    if (ok)
        memcpy(static_cast<uint8_t *>(record->address) + offset, buffer, length);
    MtMutexUnLock(record->mutex);
    return ok ? 0 : -1;
}

void zelk_stat_shmem_free(zelk_stat_shmem *record) {
    if (record == nullptr || record->segment == 0)
        return;
    MtMutexLock(record->mutex);
    // Asked before IpcShmFree, because the segment handle is given up there. The mutex handle is
    // still needed for the unlock, so it is destroyed last.
    const bool writer = IpcShmWritable(record->segment);
    IpcShmFree(record->segment);
    if (writer)
        MtMutexRemoveShared(record->mutex);
    MtMutexUnLock(record->mutex);
    MtMutexDestroy(record->mutex);
    clear(record);
}
