// The keywords jump and byte_jump: a number read from the data at the keyword's window,
// scaled, aligned and shifted, moves the part's offset (from the number's first byte, or from
// the start of the part). One record and one syntax for both.
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"

enum : uint32_t {
    ZELK_KW_JUMP_ALIGN = 0x1,          // the jump is rounded up to a multiple of 4
    ZELK_KW_JUMP_FROM_BEGINNING = 0x2, // the jump is an offset from the start of the part
    ZELK_KW_JUMP_FLAGS = 0x3,
};

// Behind the header, whose depth is the number's byte length and offset its place in the
// window.
struct zelk_kw_jump {
    zelk_kw_abs abs;        // properties 0x0b
    uint32_t flags;         // ZELK_KW_JUMP_*
    zelk_kw_int multiplier; // 1 unless given (flags 0: not given)
    zelk_kw_int post_offset;
    uint32_t shared; // not in the image: the record sits in a shared-memory block
};

zelk_kw_abs *zelk_kw_jump_create(zelk_kw_creation_data *cd);
int zelk_kw_jump_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                         uint32_t start, uint32_t size, int came_back, uint32_t *state,
                         uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                         int32_t *extractions);
// The size slot is test's (40 + 20).
int zelk_kw_jump_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_jump_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_jump_destroy(zelk_kw_abs *kw, void *shmem);
// Both kinds are written as jump; extracted cells cannot be written back.
int zelk_kw_construct_kw_jump(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name);

// The handlers of the main value ("jump:", "byte_jump:") and of the options.
int zelk_kw_jump_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_jump_align_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_jump_from_beginning_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_jump_multiplier_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_jump_post_offset_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);

// The kind's own cells (multiplier, post offset) for zelk_kw_cells.
uint32_t zelk_kw_jump_cells(const zelk_kw_abs *kw, const zelk_kw_int **out);
