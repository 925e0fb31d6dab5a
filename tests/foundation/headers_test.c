/* Every public header, compiled as C99: the C face of the library stays C. */
#include "vqlock.h"
#include "zelk_apps.h"
#include "zelk_dfa.h"
#include "zelk_export.h"
#include "zelk_flof.h"
#include "zelk_htab.h"
#include "zelk_ioctl.h"
#include "zelk_kw_int.h"
#include "zelk_nfa.h"
#include "zelk_params.h"
#include "zelk_pm.h"
#include "zelk_pm_glue.h"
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
    return offsetof(zelk_ioctl_request, data) == 8 &&
           offsetof(zelk_ioctl_request, data_len) == 16 && host.zelk_apps_ioctl_cb == NULL &&
           lock.mutex == NULL && ZELK_DEBUG_SEVERITY_INFO == 4 &&
           sizeof(zelk_kw_int) == 8;
}
