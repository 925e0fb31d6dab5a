// The DOMAIN second-tier engine: confirms a domain pattern's first-tier hit at host-name
// boundaries. Every pattern shares one constant handle; nothing is exported.
#pragma once

#include <cstdint>

// The handle every domain pattern carries (a word, no memory behind it).
#define ZELK_DOMAIN_HANDLE ((void *)(uintptr_t)0xFFFFFFFFu)

// Fills second-tier row 3 ("DOMAIN") and creates the process-wide statistics once. 0 or -1.
int zelk_domain_init(void);
// Frees the statistics.
void zelk_domain_fini(void);
