// The compile cache's inner steps: the digest of a pattern list with the mappings that change
// what it compiles to. The exported entries are in zelk_pm.h.
#pragma once

#include <cstdint>

#include "platform/vqbcrypt.h"
#include "zelk_pm.h"

// The marks the digest's records carry: "$**$" between the texts of an entry, "$*X$" before
// the trailer of the inputs that the entries' records leave out.
enum : uint32_t { ZELK_PM_CACHE_TEXT_MARK = 0x242a2a24, ZELK_PM_CACHE_TRAILER_MARK = 0x24582a24 };

// Feeds digest one record per entry of list, in list order (LSS, mark, expression or rule,
// mark, user id, fixed length, flags, context flags, type), each built in one scratch buffer;
// then, when an entry's extra word is not 0, mappings give a part map or their global
// parameters hold names, the trailer: the mark, every entry's extra word, every part-map
// entry's part index, and the global parameters sorted by name (name, its NUL, u32 id).
// mappings may be NULL. 0, or -1.
int zelk_pm_cache_add_patterns(vqDigest *digest, zelk_pm_patterns *list,
                               const zelk_pm_mappings *mappings);

// zelk_pm_gen_cache_buf and zelk_pm_cache_cmp with the call's mappings (may be NULL).
int zelk_pm_gen_cache_buf_with_mappings(zelk_pm_patterns *list, uint32_t flags,
                                        const zelk_pm_mappings *mappings, uint8_t **block,
                                        uint32_t *length);
int zelk_pm_cache_cmp_with_mappings(zelk_pm_patterns *list, uint32_t flags,
                                    const zelk_pm_mappings *mappings, const uint8_t *cached,
                                    uint32_t cached_len, int *equal, uint8_t **new_block,
                                    uint32_t *new_length);
