// The keywords length and isdataat: the byte count of the keyword's window compared with a
// value (exactly, at least, at most). Neither reads the data nor moves the offset.
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"

// Comparisons; a keyword has exactly one.
enum : uint32_t {
    ZELK_KW_LENGTH_EXACT = 0x1,
    ZELK_KW_LENGTH_MIN = 0x2, // the window holds at least the value
    ZELK_KW_LENGTH_MAX = 0x4, // the window holds at most the value
};

struct zelk_kw_length {
    zelk_kw_abs abs;     // properties 0x03
    zelk_kw_int length;  // constant, or (length only) an extracted variable
    uint32_t comparison; // ZELK_KW_LENGTH_*
    uint32_t shared;     // not in the image: the record sits in a shared-memory block
};

// Create slots: length's 6-row table and isdataat's 3-row table, both through the _ex form.
zelk_kw_abs *zelk_kw_length_create(zelk_kw_creation_data *cd);
zelk_kw_abs *zelk_kw_isdataat_create(zelk_kw_creation_data *cd);
zelk_kw_abs *zelk_kw_length_create_ex(zelk_kw_creation_data *cd, const zelk_kw_attr *table,
                                      uint32_t rows);
int zelk_kw_length_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                           uint32_t start, uint32_t size, int came_back, uint32_t *state,
                           uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                           int32_t *extractions);
// 40 + 12.
uint32_t zelk_kw_length_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_length_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_length_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_length_destroy(zelk_kw_abs *kw, void *shmem);
// Both kinds are written as length; an extracted value cannot be written back.
int zelk_kw_construct_kw_length(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                int32_t *total, const char *kw_name, const char *part_name);
// The constant value into *out. 0, or -1 for an extracted one.
int zelk_kw_length_get_length(const zelk_kw_abs *kw, int *out);

// The kind's own cell (the value) for zelk_kw_cells.
uint32_t zelk_kw_length_cells(const zelk_kw_abs *kw, const zelk_kw_int **out);

// The handlers of the value ("length:", "isdataat:") and of the comparisons.
int zelk_kw_length_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_isdataat_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_length_exact_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_length_min_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_length_max_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_length_rawbytes_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
