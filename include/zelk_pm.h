/* The pattern matcher (zelk_pm_*). */
#ifndef ZELK_PM_H
#define ZELK_PM_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* Kernel-only deserialisers: nothing to do in user space, return 0. */
ZELK_API int zelk_pm_kernel_deserialize(void);
ZELK_API int zelk_pm_kernel_deserialize_ex(void);

ZELK_END_DECLS

#endif
