/* The SM first-tier engine. */
#ifndef ZELK_SM_H
#define ZELK_SM_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

ZELK_API void zelk_sm_fini(void);

ZELK_END_DECLS

#endif
