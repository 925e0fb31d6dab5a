// The states database: state, group and key names of the state keywords with their 16-bit
// ids (0 is none), derived from the previous policy's database so that names keep their ids,
// with the PM data (the names one compilation added) for the compile cache. Operations answer
// 1 for success and 0 for failure unless stated.
#pragma once

#include <cstdint>

#include "foundation/zelk_hash.h"
#include "platform/plat_list.h"
#include "ruledb/zelk_block_state_group.h"
#include "ruledb/zelk_block_state_map.h"

// The names this compilation added, with their ids.
struct zelk_kw_states_pm_data {
    zelk_state_block_set *states; // str_to_id only
    zelk_state_block_set *groups;
    zelk_state_block_set *keys;
    zelk_hash *group_id_to_states_set;              // group id -> zelk_kw_states_set
    zelk_state_group_block_set *group_states_block; // NULL until first written
};

struct zelk_kw_states_data {
    uint32_t version; // 1 without a previous database, else its version + 1
    uint16_t last_state, last_group, last_key;
    zelk_state_block_set *states_block;
    zelk_state_block_set *groups_block;
    zelk_state_group_block_set *group_states_block; // NULL until the compile step or a load
    zelk_state_block_set *keys_block;
    zelk_hash *group_id_to_states_set; // build time: group id -> zelk_kw_states_set (owned)
    zelk_hash *state_to_group;         // build time: state id -> group id
    lst_t *available_states, *available_groups, *available_keys;
    zelk_kw_states_data *persistent_to; // borrowed: the previous PM set outlives this one
    zelk_kw_states_pm_data *pm_data;    // NULL for loaded databases until a reset
};

// Construction and loading.
int zelk_kw_states_data_new(zelk_kw_states_data **out, zelk_kw_states_data *prev,
                            int with_state_to_group, int with_group_hash);
int zelk_kw_states_data_persistent_init(zelk_kw_states_data *data, zelk_kw_states_data *prev);
// Every id from 1 to last that id_to_str does not name, smallest first.
int zelk_kw_states_data_get_available_id(const zelk_hash *id_to_str, uint16_t last, lst_t **out);
int zelk_kw_states_data_deserialize_from_user(const zelk_user_states_data *desc,
                                              zelk_kw_states_data **out);
// *consumed = the form's first word.
int zelk_kw_states_data_flat_deserialize(const uint8_t *buf, uint32_t len,
                                         zelk_kw_states_data **out, uint32_t *consumed);
void zelk_kw_states_data_destroy(zelk_kw_states_data *data);

// Names and ids (build time: the blocks need str_to_id).
int zelk_kw_states_data_add_state(zelk_kw_states_data *data, const char *name, uint16_t *id);
int zelk_kw_states_data_get_group_id(zelk_kw_states_data *data, const char *name, uint16_t *id);
int zelk_kw_states_data_add_group(zelk_kw_states_data *data, const char *group_name,
                                  uint16_t state_id, uint16_t *group_id);
int zelk_kw_states_data_add_key(zelk_kw_states_data *data, const char *name, uint16_t *id);
int zelk_kw_states_data_add_states_to_group_set(zelk_hash *group_id_to_states_set, uint16_t state,
                                                uint16_t group);
int zelk_kw_states_data_add_state_to_pm_data(zelk_kw_states_data *data, const char *name,
                                             uint16_t id);
int zelk_kw_states_data_add_key_to_pm_data(zelk_kw_states_data *data, const char *name,
                                           uint16_t id);
int zelk_kw_states_data_add_group_to_pm_data(zelk_kw_states_data *data, const char *group_name,
                                             uint16_t group_id, uint16_t state_id);

// Queries (execution and printing). The name getters give "" for an id without a name.
const char *zelk_kw_states_data_get_state_name(const zelk_kw_states_data *data, uint16_t id);
const char *zelk_kw_states_data_get_key_name(const zelk_kw_states_data *data, uint16_t id);
const char *zelk_kw_states_data_get_group_name(const zelk_kw_states_data *data, uint16_t id);
int zelk_kw_states_data_get_group(const zelk_kw_states_data *data, uint16_t group_id,
                                  const zelk_state_group_s **out);
int zelk_kw_states_data_get_version(const zelk_kw_states_data *data, uint32_t *out);
int zelk_kw_states_data_is_state_exists(const zelk_kw_states_data *data, uint16_t state_id,
                                        int *exists);
// 0 or -1. last_key + 1 names by id, from zt_kmalloc_ex_; no keys: 0 with NULL and 0.
int zelk_kw_states_data_get_keys_map(const zelk_kw_states_data *data, const char ***map,
                                     uint32_t *count);
// 0 or -1. The previous database's state ids that this one does not name, ascending, from
// zt_kmalloc_ex_ (NULL when none).
int zelk_kw_states_data_unsused_persistance_states(const zelk_kw_states_data *data, uint16_t **ids,
                                                   uint32_t *count);
// 1 when every key has the id it had in the previous database, else 0.
int zelk_kw_states_data_is_key_map_identical_to_persistance(const zelk_kw_states_data *data);

// The compile step: builds the group-states block and drops the build hashes.
int zelk_kw_states_data_serialize(zelk_kw_states_data *data);
int zelk_kw_states_data_get_flat_serialized_len(const zelk_kw_states_data *data, uint32_t *len);
int zelk_kw_states_data_flat_serialize_to_user(const zelk_kw_states_data *data, uint8_t *buf,
                                               uint32_t size, uint32_t *written);

// PM data.
void zelk_kw_states_data_free_pm_data(zelk_kw_states_data *data);
int zelk_kw_states_data_reset_pm_data(zelk_kw_states_data *data);
// Fills temp (zeroed here) with the PM data's blocks, building their group-states block first
// when it is missing.
int zelk_kw_states_data_pm_data_fini(zelk_kw_states_pm_data *pm, zelk_kw_states_data *temp);
int zelk_kw_states_data_get_pm_data_serialized_len(zelk_kw_states_data *data, uint32_t *len);
int zelk_kw_states_data_pm_data_serialize(zelk_kw_states_data *data, uint8_t *buf, uint32_t size,
                                          uint32_t *written);
// Names every name of a PM-data form again; each must get the id it has there.
int zelk_kw_states_data_add_serialized_pm_data(zelk_kw_states_data *data, const uint8_t *buf,
                                               uint32_t len, uint32_t *consumed);
