// The inspection-function database: the functions of the inspect and vqcode keywords, each
// {name, group, engine type} with a 32-bit id, derived from the previous policy's database so
// that functions keep their ids, with the PM data of the compile cache. Operations answer 1
// for success and 0 for failure unless stated.
#pragma once

#include <cstdint>

#include "foundation/zelk_hash.h"
#include "platform/plat_list.h"
#include "ruledb/zelk_block_inspect_func.h"

struct zelk_kw_inspect_data {
    uint32_t last_func_id; // highest id handed out, taken over from the previous database
    zelk_inspect_func_block_set *func_block;
    lst_t *available;                     // recyclable ids
    zelk_kw_inspect_data *persistent_to;  // borrowed: the previous PM set outlives this one
    zelk_inspect_func_block_set *pm_data; // func_to_id only; NULL for loaded databases
};

int zelk_kw_inspect_data_new(zelk_kw_inspect_data **out, zelk_kw_inspect_data *prev);
int zelk_kw_inspect_data_persistent_init(zelk_kw_inspect_data *data, zelk_kw_inspect_data *prev);
// Every id from 1 to last that id_to_func does not name, smallest first.
int zelk_kw_inspect_data_get_available_id(const zelk_hash *id_to_func, uint32_t last, lst_t **out);
int zelk_kw_inspect_data_add_func(zelk_kw_inspect_data *data, const char *name, uint32_t group,
                                  uint32_t *func_id, uint32_t engine_type);
int zelk_kw_inspect_data_add_func_to_pm_data(zelk_kw_inspect_data *data, const char *name,
                                             uint32_t group, uint32_t engine_type,
                                             uint32_t func_id);
int zelk_kw_inspect_data_deserialize_from_user(const zelk_user_inspect_data *desc,
                                               zelk_kw_inspect_data **out);
int zelk_kw_inspect_data_get_flat_serialized_len(const zelk_kw_inspect_data *data, uint32_t *len);
int zelk_kw_inspect_data_flat_serialize_to_user(const zelk_kw_inspect_data *data, uint8_t *buf,
                                                uint32_t size, uint32_t *written);
// *consumed = the form's first word.
int zelk_kw_inspect_data_flat_deserialize(const uint8_t *buf, uint32_t len,
                                          zelk_kw_inspect_data **out, uint32_t *consumed);
void zelk_kw_inspect_data_destroy(zelk_kw_inspect_data *data);
// The compile step: nothing to build.
int zelk_kw_inspect_data_serialize(zelk_kw_inspect_data *data);
// 0 or -1. last_func_id + 1 entries by id, from zt_kmalloc_ex_; no functions: 0 with NULL, 0.
int zelk_kw_inspect_data_get_func_map(const zelk_kw_inspect_data *data,
                                      zelk_inspect_func_map_entry **map, uint32_t *count);

// The name of function id through id_to_func (the text lives in the database), or NULL when
// no function has that id or the database has no id hash. Reports nothing.
const char *zelk_kw_inspect_data_get_func_name(const zelk_kw_inspect_data *data, uint32_t func_id);

int zelk_kw_inspect_data_reset_pm_data(zelk_kw_inspect_data *data);
int zelk_kw_inspect_data_get_pm_data_serialized_len(const zelk_kw_inspect_data *data,
                                                    uint32_t *len);
int zelk_kw_inspect_data_pm_data_serialize(const zelk_kw_inspect_data *data, uint8_t *buf,
                                           uint32_t size, uint32_t *written);
// Names every function of a PM-data form again; each must get the id it has there.
int zelk_kw_inspect_data_add_serialized_pm_data(zelk_kw_inspect_data *data, const uint8_t *buf,
                                                uint32_t len, uint32_t *consumed);
