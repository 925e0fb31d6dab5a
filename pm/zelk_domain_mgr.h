// The DOMAIN second-tier engine: confirms a domain pattern's first-tier hit at host-name
// boundaries. Every pattern shares one constant handle; nothing is exported.
#pragma once

#include <cstdint>

// The handle every domain pattern carries (a word, no memory behind it).
#define ZELK_DOMAIN_HANDLE ((void *)(uintptr_t)0xFFFFFFFFu)
// zelk_domain_init fills second-tier row 3 ("DOMAIN") and creates the process-wide statistics
// once; zelk_domain_fini frees them (declared with the other engines' in zelk_engine_ops.h).
