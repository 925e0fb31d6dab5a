// The keyword stateop_global: states that the host keeps outside the stream, addressed by a
// state, an optional group and a key. The names are registered in the PM set's states
// database while the rule compiles; at execution the change or the test goes to the host's
// callbacks with ids and names. The "_from" attributes rewrite the key's name to carry an
// extracted value or a constant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keywords/zelk_kw_stateop.h"

// Types of a global state keyword.
enum : int32_t {
    ZELK_KW_STATEOP_GLOBAL_NONE = -1, // not given
    ZELK_KW_STATEOP_GLOBAL_MATCH = 0, // a test: method 0 isset, 1 isnotset
    ZELK_KW_STATEOP_GLOBAL_OP = 1,    // a change: method 0 set, 1 unset, 2 reset, 3 toggle
};

struct zelk_kw_stateop_global {
    zelk_kw_abs abs; // properties 0x03
    uint16_t state;
    uint16_t group; // 0 when none
    int32_t type;   // ZELK_KW_STATEOP_GLOBAL_*
    uint32_t method;
    uint16_t key;
    int32_t tout;                     // handed to the operation callback; 0 when not given
    zelk_kw_states_data *states_data; // the PM set's; not in the image
};
// One "state:" handler serves both state kinds.
static_assert(offsetof(zelk_kw_stateop_global, state) == offsetof(zelk_kw_stateop, state) &&
                  offsetof(zelk_kw_stateop_global, states_data) ==
                      offsetof(zelk_kw_stateop, states_data),
              "state and states_data sit where stateop has them");

// Handlers (0 or -1).
int zelk_kw_stateop_stateop_global_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_stateop_global_group_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_stateop_global_key_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_stateop_global_tout_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
// The key becomes its name with "<field>" followed by "&<position>" of an extracted variable or
// "$<constant>" (first occurrence of the field name; the key must be given first).
int zelk_kw_stateop_global_value_from_parse(zelk_kw_states_data *states_data, char **cursor,
                                            zelk_kw_creation_data *cd, uint16_t *key,
                                            const char *field);

// "set", "unset", "reset", "toggle" (type 1) or "isset", "isnotset" (type 0). 0 or -1.
int zelk_kw_stateop_global_get_op_name(const zelk_kw_abs *kw, const char **name);
// dst (room for strlen(key_name) + strlen(text) + 1): key_name with text put behind the first
// occurrence of field. 0, or -1 when key_name lacks field.
int zelk_kw_stateop_global_set_extraction_key_name(char *dst, const char *key_name,
                                                   const char *text, const char *field);

// Slots.
zelk_kw_abs *zelk_kw_stateop_global_create(zelk_kw_creation_data *cd);
int zelk_kw_stateop_global_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len,
                                   zelk_vbuf *vbuf, uint32_t start, uint32_t size, int came_back,
                                   uint32_t *state, uint32_t *next_offset, int *is_match,
                                   zelk_pm_exec_opq *ctx, int32_t *extractions);
// 40 + 20.
uint32_t zelk_kw_stateop_global_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_stateop_global_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_stateop_global_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_stateop_global_destroy(zelk_kw_abs *kw, void *shmem);
int zelk_kw_construct_global_kw_stateop(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                        int32_t *total, const char *kw_name, const char *part_name);
