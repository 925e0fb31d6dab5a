/* Debug commands: the kernel modules' debug options, thresholds, filters and debug buffer
 * ("ctl debug"), and the number of acceleration devices. */
#ifndef ZELK_DEBUG_H
#define ZELK_DEBUG_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* The words after "ctl debug". tool 1 names the default module "zt", tool 2 "ruk"; the usage
 * names the program "ruk" for tool 2 and "zt" otherwise. 0 or -1. Output goes to standard
 * output, usage texts to standard error, errors to the platform's error output. argv[-1] is
 * never read. */
ZELK_API int zelk_debug_command(int argc, char **argv, int tool);

/* The words after "ctl kdebug": reads the kernel's, the virtual systems' and the acceleration
 * devices' debug buffers, merges their records in time order and prints them, writes them raw
 * (-o), into cyclic files (-o with -m) or the devices' logs; from a saved file (-i); once, or
 * until SIGINT, SIGTERM or SIGHUP (-f). 0 or -1. A bad option prints the usage on standard
 * error and ends the process with status 1. The signal dispositions the command changes are
 * restored before it returns. */
ZELK_API int zelk_kdebug_command(int argc, char **argv, int tool);

/* The combined debug command: options defaulted ("0"), the debug buffer set (-buf, 1023 KB
 * unless given), the remaining words as one "ctl debug" command, then the reader with -f (and
 * -T, -z when given) until a signal stops it, then the options defaulted again. The first
 * non-zero result of the first three, else 0. */
ZELK_API int zelk_zdebug_command(int argc, char **argv, int tool);

/* set_filter(expression, filter file, virtual-system flag, virtual-system id or -1): negative
 * on failure. Either may be NULL. */
typedef int (*zelk_debug_set_filter_fn)(const char *expression, const char *file, int vs_flag,
                                        int vs_id);
typedef void (*zelk_debug_unset_filter_fn)(void);
ZELK_API void zelk_debug_register_callbacks(zelk_debug_set_filter_fn set_filter,
                                            zelk_debug_unset_filter_fn unset_filter);

/* The kernel parameter "num_of_pzl_devices" (0 to 64; anything else counts as 0), 0 when it
 * cannot be read. */
ZELK_API int zelk_get_num_of_pzl_devices(void);

ZELK_END_DECLS

#endif
