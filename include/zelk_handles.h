/* Handle statistics: the kernel's handle tables, summed over its instances. */
#ifndef ZELK_HANDLES_H
#define ZELK_HANDLES_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* Prints every handle table of the kernel on standard output, its handle and pool counters
 * summed over the instances of the host's IPv4 range: 0, or -1 ("No handle tables found" when
 * the kernel has none). */
ZELK_API int zelk_handles_get_data(void);

ZELK_END_DECLS

#endif
