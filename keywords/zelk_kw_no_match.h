// The keyword no_match: a keyword without data that never matches (flowbits:noalert is
// written back as one).
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"

// The handler of a keyword's name that carries no value (no_match, inspect:, vqcode:):
// skips whitespace and one comma.
int zelk_kw_skip_attribute(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);

// The header alone (properties 0x03).
struct zelk_kw_no_match {
    zelk_kw_abs abs;
};
zelk_kw_abs *zelk_kw_no_match_create(zelk_kw_creation_data *cd);
int zelk_kw_no_match_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                             uint32_t start, uint32_t size, int came_back, uint32_t *state,
                             uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                             int32_t *extractions);
// 40.
uint32_t zelk_kw_no_match_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_no_match_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_no_match_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_no_match_destroy(zelk_kw_abs *kw, void *shmem);
int zelk_kw_construct_kw_no_match(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                  int32_t *total, const char *kw_name, const char *part_name);
