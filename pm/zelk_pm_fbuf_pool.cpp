// The flat-buffer pool of the matcher core, made at start-up.
#include "pm/zelk_pm_fbuf_pool.h"

#include "foundation/zelk_alloc.h"
#include "zelk_pmglob.h"

namespace {
// Wraps one shared context pool that lends out flat buffers. The ready flag guards it: a get
// before start-up returns null, and a second shut-down does nothing.
zelk_pmglob_ctx_reentrant g_pool;
bool g_pool_ready = false;
} // namespace

int zelk_pm_fbuf_pool_init(void) {
    const uint32_t params[2] = {5, 0};
    zelk_pmglob_ctx_reentrant_create_ex(&g_pool, params, ZELK_PM_FBUF_SIZE, 2, 0,
                                        "zelk_pm_fbuf_pool_init");
    g_pool_ready = true;
    return 0;
}

void zelk_pm_fbuf_pool_fini(void) {
    if (g_pool_ready)
        zelk_pmglob_ctx_reentrant_destroy(&g_pool);
    g_pool_ready = false;
}

uint8_t *zelk_pm_fbuf_pool_get(void) {
    if (!g_pool_ready)
        return nullptr;
    return static_cast<uint8_t *>(zelk_pmglob_ctx_reentrant_get(&g_pool));
}

void zelk_pm_fbuf_pool_free(uint8_t *buf, uint32_t size, bool from_pool) {
    if (!buf)
        return;
    // The caller must remember where buf came from, since from_pool alone selects the release;
    // size is used only for buffers from outside the pool.
    if (from_pool)
        zelk_pmglob_ctx_reentrant_free(&g_pool, buf);
    else
        ZT_KFREE(buf, size, "zelk_pm_fbuf_pool_free");
}
