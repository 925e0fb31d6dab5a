// The keywords pcre and re: a regular expression matched in the keyword's window by a second
// tier of its own (PCRE for pcre, REM for re), compiled and run through the second-tier
// table; a match moves the part's offset behind it.
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"
#include "pm/zelk_pm_engines.h"

struct zelk_kw_pcre {
    zelk_kw_abs abs;           // properties 0x0d
    zelk_pmglob_string *regex; // the expression text (id -1); NULL in a loaded keyword
    zelk_tier2_s tier2;        // ZELK_TIER2_PCRE or ZELK_TIER2_REM, and its handle
};

// Create slots, both through zelk_kw_pcre_re_create with the kind's table and first pattern
// flags (0, or ZELK_PM_PATT_USE_REM).
zelk_kw_abs *zelk_kw_pcre_create(zelk_kw_creation_data *cd);
zelk_kw_abs *zelk_kw_re_create(zelk_kw_creation_data *cd);
zelk_kw_abs *zelk_kw_pcre_re_create(zelk_kw_creation_data *cd, const zelk_kw_attr *table,
                                    int *set_flags, uint32_t rows, uint32_t patt_flags);
// The handler of "pcre:" and "re:": [!]"/expression/flags" or "m<d>expression<d>flags".
int zelk_kw_pcre_re_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_pcre_re_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                            uint32_t start, uint32_t size, int came_back, uint32_t *state,
                            uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                            int32_t *extractions);
// 40 + 4 + the engine's image; 0 when the engine cannot say.
uint32_t zelk_kw_pcre_re_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_pcre_re_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_pcre_re_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_pcre_re_destroy(zelk_kw_abs *kw, void *shmem);
// A loaded keyword has no expression text and cannot be written back.
int zelk_kw_construct_kw_pcre(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name);
// The private context's on_match: keeps the end of the first match and stops the engine.
int zelk_kw_pcre_re_match_cb(zelk_pm_exec_opq *ctx, uint32_t end_offset, uint8_t *match_info,
                             int internal_id);
