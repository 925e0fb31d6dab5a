// Kernel-interface entry points that have no work in user space. Each behaviour is one body,
// exported under every name that has it.
#include "vqlock.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_sm.h"
#include "zelk_us_adaptor.h"
#include "zt_kmem.h"

// The alias targets have external (hidden) linkage: an alias must name a symbol that every
// compiler emits under its plain C name, which a static function is not under clang. The
// build hides them like every internal name.
extern "C" {
void zelk_stub_nothing(void) {}
int zelk_stub_held(vqlock *) {
    return 1;
}
int zelk_stub_zero(void) {
    return 0;
}
}

#define ZELK_STUB_ALIAS(target) __attribute__((alias(#target)))

void vqlock_init(void) ZELK_STUB_ALIAS(zelk_stub_nothing);
void vqlock_term(void) ZELK_STUB_ALIAS(zelk_stub_nothing);
void zt_panic_ex(void) ZELK_STUB_ALIAS(zelk_stub_nothing);
void zelk_pmglob_matches_pool_fini(void) ZELK_STUB_ALIAS(zelk_stub_nothing);
void zelk_sm_fini(void) ZELK_STUB_ALIAS(zelk_stub_nothing);
void zelk_us_adaptor_fini(void) ZELK_STUB_ALIAS(zelk_stub_nothing);
// Its argument would make an alias of a different type.
void zelk_pmglob_ctx_reentrant_destroy(void *ctx) {
    zelk_stub_nothing();
}

int vqlock_minimal_check_held_read_api(vqlock *lock) ZELK_STUB_ALIAS(zelk_stub_held);
int vqlock_minimal_check_held_write_api(vqlock *lock) ZELK_STUB_ALIAS(zelk_stub_held);
int vqlock_minimal_check_held_read_accept_write_api(vqlock *lock) ZELK_STUB_ALIAS(zelk_stub_held);

int zelk_pm_kernel_deserialize(void) ZELK_STUB_ALIAS(zelk_stub_zero);
int zelk_pm_kernel_deserialize_ex(void) ZELK_STUB_ALIAS(zelk_stub_zero);
int zelk_pmglob_matches_pool_init(void) ZELK_STUB_ALIAS(zelk_stub_zero);

char *save_stack(char *buffer) {
    if (buffer)
        buffer[0] = '\0';
    return buffer;
}
