/* Kernel parameters: the parameter mutex of start-up. */
#ifndef ZELK_PARAMS_H
#define ZELK_PARAMS_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* No mutex on this platform: both only report that and succeed. */
ZELK_API int zelk_params_user_mutex_init(void);
ZELK_API void zelk_params_user_mutex_fini(void);

ZELK_END_DECLS

#endif
