/* The SM first-tier engine: a literal list compiled into a full DFA by the Aho-Corasick
 * construction (a trie completed with failure transitions), run by the DFA's execution. Its
 * handles are zelk_dfa; they serialise as "DZRS" images. */
#ifndef ZELK_SM_H
#define ZELK_SM_H

#include <stdint.h>

#include "zelk_export.h"
#include "zelk_pmglob.h"
#include "zelk_vbuf.h"

ZELK_BEGIN_DECLS

struct zelk_tier1_ops;
struct zelk_pm_error;
struct zelk_pm_stats_common;

/* Copies the "SM" record into a first-tier row. 0, or -1 for a NULL row. */
ZELK_API int zelk_sm_init(struct zelk_tier1_ops *row);
/* A finalised DFA (struct zelk_dfa) matching every string of the list (borrowed, left as it
 * is). flags: the part's compile flags; ZELK_PM_COMP_CASELESS_TIER1 (0x10000000) folds letters
 * and ZELK_PM_COMP_DIGITLESS (0x1000) folds digits. NULL on failure, the reason in err (may
 * be NULL); NULL for a NULL list. */
ZELK_API void *zelk_sm_compile(zelk_pmglob_patterns *patterns, uint32_t flags,
                               struct zelk_pm_error *err);
/* A copy, or NULL. */
ZELK_API void *zelk_sm_duplicate(void *dfa);
/* Reads a "DZRS" image under the reader rule (vbuf NULL: flat at *cursor). NULL on refusal. */
ZELK_API void *zelk_sm_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                                   zelk_vbuf_iter *vbuf_pos);
ZELK_API void zelk_sm_destroy(void *dfa); /* accepts NULL */
/* Build and execution statistics, printed without a topic test. */
ZELK_API void zelk_sm_stats_print(void *dfa);
/* The handle's common statistics (borrowed), or NULL. */
ZELK_API struct zelk_pm_stats_common *zelk_sm_get_common_stats(void *dfa);
/* format 0 XML, 1 CSV; 2 (wiki) and others are refused with -1. */
ZELK_API int zelk_sm_dump(void *dfa, int format);
ZELK_API void zelk_sm_fini(void);

ZELK_END_DECLS

#endif
