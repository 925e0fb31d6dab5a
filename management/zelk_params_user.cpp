// Kernel parameters: the parameter mutex steps of start-up and shut-down. The set commands
// are not serialised between processes on this platform, so these only say so.
#include "zelk_params.h"

#include "platform/plat_os.h"

int zelk_params_user_mutex_init(void) {
    if (plat_debug_printing_on())
        herror_func(0, 0, "zelk_params_user_mutex_init: %s mutex cannot be used on windows.\n",
                    "ztctl_set_mutex");
    return 0;
}

void zelk_params_user_mutex_fini(void) {
    if (plat_debug_printing_on())
        herror_func(0, 0, "zelk_params_user_mutex_fini: %s mutex cannot be used on windows.\n",
                    "ztctl_set_mutex");
}
