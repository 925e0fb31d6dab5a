// The keywords inspect and vqcode: they hand the rule's position to a function of the host,
// named in the PM set's inspection database and called through the execution's inspect_cb,
// which says whether the rule matches and where it continues.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keywords/zelk_kw.h"
#include "ruledb/zelk_kw_inspect_data.h"

// Engine types of the function: the kind of keyword that names it.
enum : uint32_t { ZELK_KW_INSPECT_ENGINE = 0, ZELK_KW_VQCODE_ENGINE = 1 };

struct zelk_kw_inspect {
    zelk_kw_abs abs;                    // properties 0x0d
    uint32_t user_id;                   // the rule's user id
    int32_t func_id;                    // from the inspection database; -1 until "func:" is parsed
    uint32_t part;                      // the header's part, copied at the end of create
    uint32_t engine_type;               // ZELK_KW_*_ENGINE
    zelk_kw_inspect_data *inspect_data; // the PM set's; not in the image
};
// inspect_cb's params are the four words from user_id on.
static_assert(offsetof(zelk_kw_inspect, func_id) == offsetof(zelk_kw_inspect, user_id) + 4);
static_assert(offsetof(zelk_kw_inspect, part) == offsetof(zelk_kw_inspect, user_id) + 8);
static_assert(offsetof(zelk_kw_inspect, engine_type) == offsetof(zelk_kw_inspect, user_id) + 12);

zelk_kw_abs *zelk_kw_inspect_create(zelk_kw_creation_data *cd);
zelk_kw_abs *zelk_kw_vqcode_create(zelk_kw_creation_data *cd);
int zelk_kw_inspect_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                            uint32_t start, uint32_t size, int came_back, uint32_t *state,
                            uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                            int32_t *extractions);
// 40 + 16.
uint32_t zelk_kw_inspect_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_inspect_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_inspect_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_inspect_destroy(zelk_kw_abs *kw, void *shmem);
int zelk_kw_construct_kw_inspect(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                 int32_t *total, const char *kw_name, const char *part_name);
int zelk_kw_construct_kw_vqcode(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                int32_t *total, const char *kw_name, const char *part_name);

// The handlers of the function's name ("func:", "filter:").
int zelk_kw_inspect_func_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_vqcode_filter_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
