// The flat-buffer pool: buffers for second tiers that want history and buffer 0 as one
// flat buffer. It keeps none: each get allocates, each free releases.
#pragma once

#include <cstdint>

enum : uint32_t { ZELK_PM_FBUF_SIZE = 65496 };

// The pool's start-up and shut-down (steps of zelk_pm_init and zelk_pm_fini). 0 or -1.
int zelk_pm_fbuf_pool_init(void);
void zelk_pm_fbuf_pool_fini(void);

// A buffer of ZELK_PM_FBUF_SIZE bytes from the pool, or NULL.
uint8_t *zelk_pm_fbuf_pool_get(void);
// Releases a flat buffer of size bytes: a pool buffer (from_pool) goes back to the pool,
// any other was allocated with zt_kmalloc_ex_ by the flattening.
void zelk_pm_fbuf_pool_free(uint8_t *buf, uint32_t size, bool from_pool);
