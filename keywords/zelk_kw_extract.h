// The keyword extract: a number read from the data, from the value stored with a state of the
// stream, or from a global parameter of the host, scaled with overflow checks and kept as a
// named variable that later keywords of the rule read through their number cells. Also the
// compile-time dictionary of variable names.
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"

// Where the number comes from.
enum : uint32_t {
    ZELK_KW_EXTRACT_FROM_DATA = 0,
    ZELK_KW_EXTRACT_FROM_STATE = 1,
    ZELK_KW_EXTRACT_FROM_GLOBAL = 2,
    ZELK_KW_EXTRACT_SOURCES = 3,
};

// Division modes.
enum : uint32_t {
    ZELK_KW_EXTRACT_DIVIDE_NONE = 1,
    ZELK_KW_EXTRACT_DIVIDE_FLOOR = 2,
    ZELK_KW_EXTRACT_DIVIDE_CEIL = 4,
    ZELK_KW_EXTRACT_DIVIDE_MOD = 8,
    ZELK_KW_EXTRACT_DIVIDE_ROUND = 16,
};

// Behind the header, whose depth is the number's byte length and offset its place in the
// window (data source).
struct zelk_kw_extract {
    zelk_kw_abs abs; // properties 0x03
    uint32_t source; // ZELK_KW_EXTRACT_FROM_*
    zelk_kw_int multiplier;
    zelk_kw_int add;
    zelk_kw_int subtract;
    zelk_kw_int divide;
    uint32_t divide_mode;  // ZELK_KW_EXTRACT_DIVIDE_*
    uint32_t var_index;    // the keyword's own position: the extractions entry it writes
    uint32_t retrieval_id; // the global parameter's id or the state's id; 0 when not set
    // Not in the image: the record sits in a shared-memory block (read back with a context).
    uint32_t shared;
};

// Defines the variable of n characters at name for the keyword at cd->kw_index. 0 or -1.
int zelk_kw_extract_add_variable(zelk_kw_creation_data *cd, const char *name, uint32_t n);
// 1 to 50 characters, letters, digits and underscores, not starting with a digit. 0 or -1
// with the reason in err.
int zelk_kw_extract_var_name_verification(const char *name, uint32_t n, zelk_pm_error *err);
// -1 when the dictionary holds name (a NUL-terminated key), else 0.
int zelk_kw_extract_does_variable_exist(hash_t *dictionary, const char *name);
// 0 when the dictionary maps a name to cd->kw_index.
int zelk_kw_extract_verify(const zelk_kw_abs *kw, zelk_kw_creation_data *cd);
// a divided by b with the mode's rounding; *overflow set for a division that cannot be made
// (by 0, or -2147483648 by -1) or an adjustment that does not fit.
int32_t zelk_kw_extract_safe_divide(int32_t a, int32_t b, uint32_t mode, int *overflow);
// What a is increased by before a truncating division gives the mode's rounding.
int32_t zelk_kw_extract_get_numerator_add_val(int32_t a, int32_t b, uint32_t mode);

// The handlers.
int zelk_kw_extract_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_var_name_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_multiplier_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_add_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_subtract_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_divide_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_divide_floor_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_divide_ceil_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_divide_round_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_divide_mod_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_from_global_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_extract_from_state_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);

// Slots. The construct slot always refuses: a rule with extract cannot be written back.
zelk_kw_abs *zelk_kw_extract_create(zelk_kw_creation_data *cd);
int zelk_kw_extract_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                            uint32_t start, uint32_t size, int came_back, uint32_t *state,
                            uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                            int32_t *extractions);
// 40 + 48.
uint32_t zelk_kw_extract_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_extract_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_extract_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_extract_destroy(zelk_kw_abs *kw, void *shmem);
int zelk_kw_construct_kw_extract(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                 int32_t *total, const char *kw_name, const char *part_name);

// The kind's own cells (multiplier, add, subtract, divide) for zelk_kw_cells.
uint32_t zelk_kw_extract_cells(const zelk_kw_abs *kw, const zelk_kw_int **out);
// Whether the keyword can stand at position: it writes its own entry.
bool zelk_kw_extract_fits_position(const zelk_kw_abs *kw, uint32_t position);
