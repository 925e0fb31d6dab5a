/* Every public header, compiled as C99: the C face of the library stays C. */
#include "vqlock.h"
#include "zelk_apps.h"
#include "zelk_dfa.h"
#include "zelk_export.h"
#include "zelk_flof.h"
#include "zelk_htab.h"
#include "zelk_ioctl.h"
#include "zelk_nfa.h"
#include "zelk_params.h"
#include "zelk_pm.h"
#include "zelk_pm_glue.h"
#include "zelk_pm_set.h"
#include "zelk_pmglob.h"
#include "zelk_rem.h"
#include "zelk_queue.h"
#include "zelk_sm.h"
#include "zelk_stack.h"
#include "zelk_stat.h"
#include "zelk_states.h"
#include "zelk_us_adaptor.h"
#include "zelk_vbuf.h"
#include "zelk_wm.h"
#include "zt_kmem.h"

#include <stddef.h>

int zelk_headers_compile_as_c(void);

/* 1 when the request record has the layout the hosts expect. */
int zelk_headers_compile_as_c(void) {
    zelk_apps_callbacks host = {0};
    vqlock lock = {0};
    /* The caller descriptors as hosts lay them out. */
    int sets = sizeof(zelk_user_pm_set) == 32 && offsetof(zelk_user_pm_set, inspect_data) == 24 &&
               sizeof(zelk_user_states_data) == 48 &&
               offsetof(zelk_user_states_data, keys_block) == 40 &&
               sizeof(zelk_user_inspect_data) == 16 && sizeof(zelk_umem_block) == 16 &&
               sizeof(zelk_state_group_s) == 16 && offsetof(zelk_state_group_s, states) == 8 &&
               sizeof(zelk_inspect_func_map_entry) == 24;
    return sets && offsetof(zelk_ioctl_request, data) == 8 &&
           offsetof(zelk_ioctl_request, data_len) == 16 && host.zelk_apps_ioctl_cb == NULL &&
           lock.mutex == NULL && ZELK_DEBUG_SEVERITY_INFO == 4;
}
