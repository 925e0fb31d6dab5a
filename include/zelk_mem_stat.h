/* Kernel memory statistics (hmem, kmem, smem): records as the kernel hands them over
 * (little-endian, packed), summed over instances and printed as text on standard output. */
#ifndef ZELK_MEM_STAT_H
#define ZELK_MEM_STAT_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* Size classes an hmem record holds; a larger class count in a record reads as this. */
#define HMEM_STAT_MAX_CLASSES 1000

/* One hmem size class: class k (from 1) holds items of k x the size step. */
typedef struct __attribute__((packed)) hmem_stat_class {
    uint32_t blocks;
    uint32_t full_blocks;
    uint64_t items;
} hmem_stat_class;

/* Hash kernel memory: a block allocator with per-item-size classes. 16,116 bytes. */
typedef struct __attribute__((packed)) hmem_stat {
    hmem_stat_class classes[HMEM_STAT_MAX_CLASSES]; /* entry k is class k + 1 */
    uint64_t initial_memory;                        /* allocated at start */
    uint64_t requested_memory;                      /* asked for at driver initialisation */
    uint64_t memory_limit;
    uint64_t total_blocks;
    uint64_t total_memory;
    uint64_t item_bytes;
    uint64_t peak_item_bytes;
    uint64_t total_items;
    uint32_t pools;
    uint32_t pool_limit;
    uint32_t blocks_used;
    uint32_t peak_blocks_used;
    uint32_t allocs;
    uint32_t frees;
    uint32_t failed_allocs;
    uint32_t block_size;
    uint32_t size_step;
    uint32_t num_classes;
    uint32_t block_overhead; /* bytes of every block the items cannot use */
    uint32_t block_allocs;
    uint32_t block_frees;
} hmem_stat;

/* General kernel memory. 56 bytes. */
typedef struct __attribute__((packed)) kmem_stat {
    uint64_t bytes_used;
    uint64_t peak_bytes;
    uint32_t items;
    uint32_t allocs;
    uint32_t failed_allocs;
    uint32_t frees;
    uint32_t failed_frees;
    uint32_t reserved;       /* neither summed nor printed */
    uint64_t internal_bytes; /* signed when printed */
    uint32_t delayed_frees;
    uint32_t allocs_without_lock;
} kmem_stat;

/* Memory kmem hands to outside users. 32 bytes. */
typedef struct __attribute__((packed)) kmem_external_stat {
    uint64_t pzl_bytes; /* the packet-acceleration product */
    uint64_t packet_bytes;
    uint64_t zero_copy_bytes;
    uint64_t shared_memory_bytes;
} kmem_external_stat;

/* System kernel memory, blocking and non-blocking. 96 bytes. */
typedef struct __attribute__((packed)) smem_stat {
    uint64_t blocking_used;
    uint64_t blocking_peak;
    uint64_t nonblocking_used;
    uint64_t nonblocking_peak;
    uint32_t items;
    uint32_t allocs;
    uint32_t failed_allocs;
    uint32_t frees;
    uint32_t failed_frees;
    uint32_t reserved1;
    uint64_t internal_bytes;
    uint64_t reserved2[2];
    uint64_t wasted_bytes;
    uint64_t counter; /* summed, never printed */
} smem_stat;

/* Add src's summed fields into dst (u64 fields carry). NULL on either side does nothing. The
 * hmem limit, pool limit, block size, size step, class count, overhead and block counters
 * are left as dst has them. */
ZELK_API void hmem_stat_aggregate(hmem_stat *dst, const hmem_stat *src);
ZELK_API void kmem_stat_aggregate(kmem_stat *dst, const kmem_stat *src);
ZELK_API void smem_stat_aggregate(smem_stat *dst, const smem_stat *src);

/* Print a record on standard output; the result is that of the last line's printf, -1 for a
 * NULL record (nothing printed). condensed drops the less used lines, verbose adds the
 * detailed ones. A NULL external record drops kmem's external lines. */
ZELK_API int hmem_stat_prt(const hmem_stat *stat, int verbose, int condensed);
ZELK_API int kmem_stat_prt(const kmem_stat *stat, int verbose, const kmem_external_stat *external,
                           int condensed);
ZELK_API int smem_stat_prt(const smem_stat *stat, int verbose, int condensed);

ZELK_END_DECLS

#endif
