// The keywords test and byte_test: a number read from the data (binary, or digits as text) at
// the keyword's window, or the compare_with constant, compared with the rule's value. One
// record for both; only the main value's syntax differs ("^" is exclusive or in test and or
// in byte_test).
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"

// Operator codes.
enum : uint32_t {
    ZELK_KW_TEST_EQ = 0,  // "="
    ZELK_KW_TEST_LT = 1,  // "<"
    ZELK_KW_TEST_GT = 2,  // ">"
    ZELK_KW_TEST_AND = 3, // "&": value & actual is not 0
    ZELK_KW_TEST_XOR = 4, // "^": value ^ actual is not 0
    ZELK_KW_TEST_OR = 5,  // "|": value | actual is not 0
    ZELK_KW_TEST_OPS = 6,
};

// Behind the header, whose depth is the number's byte length and offset its place in the
// window.
struct zelk_kw_test {
    zelk_kw_abs abs; // properties 0x03
    uint32_t op;     // ZELK_KW_TEST_*
    zelk_kw_int value;
    zelk_kw_int compare_with; // set (flags not 0): compared instead of a number from the data
    uint32_t shared;          // not in the image: the record sits in a shared-memory block
};

zelk_kw_abs *zelk_kw_test_create(zelk_kw_creation_data *cd);
int zelk_kw_test_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                         uint32_t start, uint32_t size, int came_back, uint32_t *state,
                         uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                         int32_t *extractions);
// 40 + 20; also jump's size.
uint32_t zelk_kw_test_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_test_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_test_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_test_destroy(zelk_kw_abs *kw, void *shmem);
// Both kinds are written as test; extracted cells cannot be written back.
int zelk_kw_construct_kw_test(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name);
// The written character of the operator into *out. 0, or -1 for an unknown code.
int zelk_kw_test_get_op(const zelk_kw_abs *kw, char *out);

// The handlers of the main values ("test:", "byte_test:") and of "compare_with".
int zelk_kw_test_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_test_snort_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_test_compare_with_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);

// The kind's own cells (value, compare_with).
uint32_t zelk_kw_test_cells(const zelk_kw_abs *kw, const zelk_kw_int **out);
