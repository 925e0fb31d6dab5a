// Length-prefixed copies. The length sits in the last word of a 16-byte header so that the
// data keeps the allocation's alignment.
#include "foundation/zelk_shmem.h"

#include <cstring>

#include "foundation/zelk_debug.h"
#include "zt_kmem.h"

namespace {

// Callers hold only the pointer just past the header, and these functions step back from it to
// reach the stored length. zelk_shmem_dup writes that length, and zelk_shmem_free reads it again
// to give the allocator the full block size. Any pointer passed to the length or free function
// must therefore be exactly one that zelk_shmem_dup returned.
uint8_t *header_of(const void *data) {
    return const_cast<uint8_t *>(static_cast<const uint8_t *>(data)) - ZELK_SHMEM_HEADER;
}

} // namespace

void *zelk_shmem_dup(void *context, const void *data, uint32_t length, const char *tag) {
    // Widening comes before the addition so that a 64-bit size_t cannot wrap: length 0xFFFFFFF0
    // makes 0x100000000 and is refused, while 0xFFFFFFEF still fits.
    size_t block = size_t(length) + ZELK_SHMEM_HEADER;
    if (block > UINT32_MAX)
        return nullptr;
    auto *h = static_cast<uint8_t *>(zt_kmalloc_ex_(block, tag, 1, __FILE__, __LINE__));
    if (!h)
        return nullptr;
    std::memset(h, 0, ZELK_SHMEM_HEADER - sizeof(uint32_t));
    std::memcpy(h + ZELK_SHMEM_HEADER - sizeof(uint32_t), &length, sizeof(length));
    // A zero length still yields a block with its own pointer, and data may then be NULL because
    // it is not read.
    if (length)
        std::memcpy(h + ZELK_SHMEM_HEADER, data, length);
    return h + ZELK_SHMEM_HEADER;
}

uint32_t zelk_shmem_length(const void *data) {
    uint32_t length = 0;
    std::memcpy(&length, header_of(data) + ZELK_SHMEM_HEADER - sizeof(uint32_t), sizeof(length));
    return length;
}

void zelk_shmem_free(void *context, void *data, const char *tag) {
    if (!data)
        return;
    // The length has to be read while the header is still allocated.
    uint32_t length = zelk_shmem_length(data);
    ZELK_DPRINT_NOTICE("zelk_debug_multi_flag_define_debug_flag(0x01000000, 0)",
                       "%s: removing %p (len %u)\n", tag, data, length);
    zt_kfree_(header_of(data), size_t(length) + ZELK_SHMEM_HEADER, tag, __FILE__, __LINE__);
}
