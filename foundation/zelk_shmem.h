// Length-prefixed heap copies for blocks that the kernel may place in shared memory. In user
// space they are zt allocations and the context is ignored.
//
// Layout: a 16-byte header whose last 4 bytes hold the u32 length, then the data, so the data
// is as aligned as the allocation and may hold records with pointers. The header lives in
// memory only and is never serialised.
#pragma once

#include <cstdint>

enum { ZELK_SHMEM_HEADER = 16 };

// Copies length bytes after a header; returns the data pointer. NULL when out of memory or
// when length + 16 does not fit in 32 bits. tag names the allocation.
void *zelk_shmem_dup(void *context, const void *data, uint32_t length, const char *tag);
// Frees a block made by zelk_shmem_dup (length + 16 bytes). Accepts NULL.
void zelk_shmem_free(void *context, void *data, const char *tag);
// The length stored before data.
uint32_t zelk_shmem_length(const void *data);
