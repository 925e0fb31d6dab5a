/* Kernel parameters: "ctl get" and "ctl set", integer reads, the replay of the set log, and
 * the parameter mutex of start-up. */
#ifndef ZELK_PARAMS_H
#define ZELK_PARAMS_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* No mutex on this platform: both only report that and succeed. */
ZELK_API int zelk_params_user_mutex_init(void);
ZELK_API void zelk_params_user_mutex_fini(void);

/* The words after "ctl get": type ("int", "ip", "string"/"str", "size"/"sz"), name, optional
 * module, optional "-p" "4"|"6", optional last word "-a". 0 or -1; the value is printed on
 * standard output. */
ZELK_API int zelk_params_user_ctl_get(int argc, char **argv);
/* The words after "ctl set": type, name, value, optional module, optional "-p" "4"|"6",
 * optional last word "-a". 0 or -1. In user mode the set is logged for replay first. */
ZELK_API int zelk_params_user_ctl_set(int argc, char **argv);
/* An integer parameter of the current context (any instance) or of one instance: 0 with
 * *value, or -1 with *value 0. */
ZELK_API int zelk_params_user_get_param_int(const char *name, int *value);
ZELK_API int zelk_params_user_get_param_int_multik(const char *name, int *value, int instance);
/* Replays the set log of the current context, or else the global one; argument must be 0.
 * 0 (also when there is no log) or -1. */
ZELK_API int zelk_params_user_set_from_log(int argument);

ZELK_END_DECLS

#endif
