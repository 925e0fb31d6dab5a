/* PM sets (zelk_pm_set_*): the reference-counted name databases that every matcher of one
 * policy shares (state, group and key names; inspection functions), derived from the previous
 * policy's set so that names keep their ids, moved to and from caller memory, and the part of
 * them one compilation added (PM data) for the compile cache. 0 on success, -1 on failure. */
#ifndef ZELK_PM_SET_H
#define ZELK_PM_SET_H

#include <stdint.h>

#include "vqlock.h"
#include "zelk_export.h"
#include "zelk_pmglob.h"

ZELK_BEGIN_DECLS

/* Opaque to hosts. */
typedef struct zelk_pm_set zelk_pm_set;
typedef struct zelk_kw_states_data zelk_kw_states_data;
typedef struct zelk_kw_inspect_data zelk_kw_inspect_data;

/* The set list that two loaded copies of the library share: what zelk_pm_get_global_data
 * hands out as its fourth word and zelk_pm_set_global_data adopts. */
typedef struct zelk_pm_set_globals {
    vqlock *lock;
    int *lock_init;
    zelk_pm_set **list;
} zelk_pm_set_globals;

/* ---- Caller descriptors ----
 * Little-endian records in caller memory with 64-bit address fields (all 64 bits are the
 * address). The host vouches for the addresses: the library reads what they lead to with
 * plain copies. What it finds there (counts, lengths, element bytes) is checked as a flat
 * form is. */

/* One block of elements: used bytes at data (allocated is not read). 16 bytes. */
typedef struct zelk_umem_block {
    uint64_t data;
    uint32_t used;
    uint32_t allocated;
} zelk_umem_block;

/* count blocks at blocks. Read as its first 12 bytes. */
typedef struct zelk_umem_block_set {
    uint64_t blocks;
    uint32_t count;
    uint32_t unused;
} zelk_umem_block_set;

/* A states database: the four zelk_umem_block_set addresses. 48 bytes. */
typedef struct zelk_user_states_data {
    uint32_t version;
    uint16_t last_state;
    uint16_t last_group;
    uint16_t last_key;
    uint8_t reserved[6];
    uint64_t states_block;
    uint64_t groups_block;
    uint64_t group_states_block;
    uint64_t keys_block;
} zelk_user_states_data;

/* An inspection database. 16 bytes. */
typedef struct zelk_user_inspect_data {
    uint32_t last_func_id;
    uint32_t reserved;
    uint64_t func_block;
} zelk_user_inspect_data;

/* A PM set: its uuid and the addresses of its two database descriptors. 32 bytes. */
typedef struct zelk_user_pm_set {
    zelk_pmglob_uuid uuid;
    uint64_t states_data;
    uint64_t inspect_data;
} zelk_user_pm_set;

/* The flat form of a PM set: the uuid, the states database's flat form, then the inspection
 * database's (each opens with its own length). */
typedef struct zelk_pm_set_flat_form {
    zelk_pmglob_uuid uuid;
    uint8_t forms[];
} zelk_pm_set_flat_form;

/* A group as the stateop_global callbacks see it: its id and its n state ids. Packed, and it
 * sits unaligned in the database: read the ids with memcpy. */
typedef struct __attribute__((packed)) zelk_state_group_s {
    uint16_t id;
    uint16_t reserved;
    uint32_t n;
    uint16_t *states;
} zelk_state_group_s;

/* One entry of the function map, indexed by function id; unused entries are zero. name
 * points into the set's database. */
typedef struct zelk_inspect_func_map_entry {
    uint32_t used;
    uint32_t group;
    const char *name;
    uint32_t engine_type; /* 0 inspect, 1 vqcode */
} zelk_inspect_func_map_entry;

/* ---- Creation and references ---- */

/* A new set with one reference, a fresh uuid and empty databases derived from prev's (or
 * NULL), not listed. The set takes over the caller's reference to prev. */
ZELK_API int zelk_pm_set_new(zelk_pm_set **out, zelk_pm_set *prev);
/* The listed set of the descriptor's uuid, or a new one loaded from the descriptor and
 * listed; either way the caller owns one reference. */
ZELK_API int zelk_pm_set_copy_from_user(const zelk_user_pm_set *desc, zelk_pm_set **out);
/* A new unlisted set from a flat form of exactly len bytes. */
ZELK_API int zelk_pm_set_flat_deserialize(const uint8_t *buf, uint32_t len, zelk_pm_set **out);
/* Drops one reference; the last one frees the set and drops its reference to the set it was
 * derived from (a chain of sets lives as long as its newest member). */
ZELK_API int zelk_pm_set_destroy(zelk_pm_set *set);
ZELK_API int zelk_pm_set_increase_refcount(zelk_pm_set *set);
/* The listed set of uuid with one more reference for the caller. */
ZELK_API int zelk_pm_set_add_ref_to_instance(const zelk_pmglob_uuid *uuid, zelk_pm_set **out);

/* ---- Flat form (after zelk_pm_set_compile, or of a loaded set) ---- */
ZELK_API int zelk_pm_set_get_flat_serialized_len(zelk_pm_set *set, uint32_t *len);
/* size must be the flat length exactly; nothing is written otherwise. */
ZELK_API int zelk_pm_set_flat_serialize_to_user(zelk_pm_set *set, uint8_t *buf, uint32_t size);

/* ---- Getters and forwarders ---- */
ZELK_API int zelk_pm_set_get_states_data(zelk_pm_set *set, zelk_kw_states_data **out);
ZELK_API int zelk_pm_set_get_inspect_data(zelk_pm_set *set, zelk_kw_inspect_data **out);
/* A pointer to the set's own uuid. */
ZELK_API int zelk_pm_set_get_uuid(zelk_pm_set *set, zelk_pmglob_uuid **out);
/* last_key + 1 key names by id (NULL where none); no keys: 0 with NULL and 0. Free with
 * zelk_pm_set_state_keys_map_destructor. */
ZELK_API int zelk_pm_set_get_state_keys_map(zelk_pm_set *set, const char ***map, uint32_t *count);
/* The state ids of the previous set's database that this one does not name. Free with
 * zelk_pm_set_unused_states_destructor. */
ZELK_API int zelk_pm_set_get_unused_persistance_states(zelk_pm_set *set, uint16_t **ids,
                                                       uint32_t *count);
/* 1 when the keys have the ids they had in the previous set, else 0. */
ZELK_API int zelk_pm_set_is_state_key_map_identical_to_persistance(zelk_pm_set *set);
/* last_func_id + 1 entries by function id; no functions: 0 with NULL and 0. Free with
 * zelk_pm_set_inspect_func_map_destructor. */
ZELK_API int zelk_pm_set_get_inspect_func_map(zelk_pm_set *set, zelk_inspect_func_map_entry **map,
                                              uint32_t *count);
/* Free what the forwarders hand out: n elements each. */
ZELK_API void zelk_pm_set_state_keys_map_destructor(const char **map, uint32_t n);
ZELK_API void zelk_pm_set_inspect_func_map_destructor(zelk_inspect_func_map_entry *map, uint32_t n);
ZELK_API void zelk_pm_set_unused_states_destructor(uint16_t *ids, uint32_t n);

/* ---- Compile step and PM data ---- */

/* Freezes the states database (group records built); then the flat form exists. */
ZELK_API int zelk_pm_set_compile(zelk_pm_set *set);
/* Empties the PM data: the compile cache calls it before a compilation. */
ZELK_API int zelk_pm_set_reset_pm_data(zelk_pm_set *set);
ZELK_API int zelk_pm_set_get_pm_data_serialized_len(zelk_pm_set *set, uint32_t *len);
/* len must be the PM-data length exactly. */
ZELK_API int zelk_pm_set_get_pm_data_serialize(zelk_pm_set *set, uint8_t *buf, uint32_t len);
/* Names the PM data's names again, each with the id it had: a cache hit. */
ZELK_API int zelk_pm_set_add_pm_data(zelk_pm_set *set, const uint8_t *buf, uint32_t len);

ZELK_END_DECLS

#endif
