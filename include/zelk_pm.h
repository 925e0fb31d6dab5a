/* The pattern matcher (zelk_pm_*). */
#ifndef ZELK_PM_H
#define ZELK_PM_H

#include <stdint.h>

#include "vqlock.h"
#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* Kernel-only deserialisers: nothing to do in user space, return 0. */
ZELK_API int zelk_pm_kernel_deserialize(void);
ZELK_API int zelk_pm_kernel_deserialize_ex(void);

/* ---- matchers and their callbacks ---- */

/* A compiled matcher; reference-counted, shared by uuid. */
typedef struct zelk_pm_h zelk_pm_h;
/* A caller's pattern list and one of its entries. */
typedef struct zelk_pm_patterns zelk_pm_patterns;
typedef struct zelk_pm_one_pattern zelk_pm_one_pattern;

struct zelk_vbuf;
struct zelk_state_group_s;
struct zelk_kw_inspect_exec_data;

/* One on-demand part, filled by the host's get_on_demand_part_cb. kind 1: a NUL-ended
 * string whose size counts the NUL; otherwise size raw bytes of a number. */
typedef struct zelk_pm_odp_entry {
    uint8_t valid; /* the library frees data after the execution */
    void *data;
    uint32_t present;
    uint32_t size;
    uint32_t kind;
} zelk_pm_odp_entry;
enum { ZELK_PM_ODP_CACHE_ENTRIES = 17 };

/* A match: the matcher, the pattern's user id, the execution's user data, buffer 0 and its
 * length, the offset of the match's last byte, the scatter buffer (NULL for patterns without
 * history) and the continue flag (clear it to stop the scan). Non-zero is an error. */
typedef int (*zelk_pm_match_cb)(zelk_pm_h *pm, uint32_t user_id, void *user_data,
                                const uint8_t *buf0, uint32_t len0, uint32_t end_offset,
                                struct zelk_vbuf *vbuf, int *cont);
/* The same with the match record's 16 extra bytes; word 1 is the match start under
 * ZELK_PM_EXEC_MATCH_START (-2 when unknown). */
typedef int (*zelk_pm_extended_match_cb)(zelk_pm_h *pm, uint32_t user_id, void *user_data,
                                         const uint8_t *buf0, uint32_t len0, uint32_t end_offset,
                                         struct zelk_vbuf *vbuf, int *cont,
                                         const uint8_t match_info[16]);
/* Keyword callbacks of the host; 0 on success. */
typedef int (*zelk_pm_stateop_global_op_cb)(uint32_t method, uint16_t state, const char *state_name,
                                            const struct zelk_state_group_s *group,
                                            const char *group_name, int32_t tout, uint16_t key,
                                            void *user_data, const int32_t *extractions);
typedef int (*zelk_pm_stateop_global_match_cb)(uint32_t method, uint16_t state,
                                               const char *state_name,
                                               const struct zelk_state_group_s *group,
                                               const char *group_name, uint16_t key,
                                               void *user_data, int *is_match,
                                               const int32_t *extractions);
/* params: user id, function id, part, engine type. */
typedef int (*zelk_pm_inspect_cb)(const uint32_t params[4], struct zelk_kw_inspect_exec_data *data);
typedef int (*zelk_pm_config_cb)(int32_t global_param_id, int32_t user_id, void *user_data,
                                 int32_t *value);
/* Fills an entry of cache (ZELK_PM_ODP_CACHE_ENTRIES long) and hands back its address. */
typedef int (*zelk_pm_get_on_demand_part_cb)(uint32_t part, void *user_data,
                                             zelk_pm_odp_entry *cache, zelk_pm_odp_entry **entry);

/* The callbacks of one kernel instance, in this order. */
typedef struct zelk_pm_cbs {
    zelk_pm_stateop_global_op_cb stateop_global_op_cb;       /* 0 */
    zelk_pm_stateop_global_match_cb stateop_global_match_cb; /* 1 */
    zelk_pm_extended_match_cb extended_match_cb;             /* 2 */
    zelk_pm_inspect_cb inspect_cb;                           /* 3 */
    zelk_pm_config_cb config_cb;                             /* 4 */
    zelk_pm_match_cb match_cb;                               /* 5 */
    zelk_pm_get_on_demand_part_cb get_on_demand_part_cb;     /* 6 */
} zelk_pm_cbs;
enum { ZELK_PM_MAX_INSTANCES = 128, ZELK_PM_MAX_PARTS = 9 };

/* The part map and global parameters given to the compile variants. global_params is the
 * keyword engine's hash of parameter names (or NULL). */
typedef struct zelk_pm_mappings {
    const void *part_map;
    uint32_t part_map_len;
    void *global_params;
} zelk_pm_mappings;

/* A matcher's exported patterns: per part, count entries packed in bytes bytes. */
typedef struct zelk_pm_exported_part {
    uint32_t count;
    uint32_t bytes;
    uint8_t *entries;
} zelk_pm_exported_part;
typedef struct zelk_pm_exported_patterns {
    uint32_t flags; /* compile flags recorded for the acceleration side */
    zelk_pm_exported_part part[ZELK_PM_MAX_PARTS];
} zelk_pm_exported_patterns;

/* What two loaded copies of the library exchange to share one PM list. */
typedef struct zelk_pm_global_data {
    vqlock *lock;
    int *lock_init;
    zelk_pm_h **list;
    void *pm_set_global_data;
} zelk_pm_global_data;

/* Matcher core start-up and shut-down (run by zelk_apps_init/_fini). 0 or -1. */
ZELK_API int zelk_pm_init(void);
ZELK_API void zelk_pm_fini(void);

/* A new matcher with count pattern records, refcount 1, not yet listed; NULL on failure. */
ZELK_API zelk_pm_h *zelk_pm_create_handle(uint32_t count, zelk_pm_match_cb match_cb,
                                          uint32_t compile_flags, const char *name);
ZELK_API int zelk_pm_array_init(zelk_pm_h *pm, uint32_t count);
/* Drops one reference; the last one destroys the matcher and unlists it. */
ZELK_API void zelk_pm_destroy(zelk_pm_h *pm);
ZELK_API void zelk_pm_destroy_exported_patterns(zelk_pm_exported_patterns *exported);
ZELK_API int zelk_pm_set_cbs(zelk_pm_h *pm, const zelk_pm_cbs *cbs);
ZELK_API int zelk_pm_set_extended_match_cb(zelk_pm_h *pm, zelk_pm_extended_match_cb cb);
/* Sets the match callback of instances 0 to n-1 (n at most ZELK_PM_MAX_INSTANCES). */
ZELK_API int zelk_pm_set_match_cb(zelk_pm_h *pm, const zelk_pm_match_cb *cbs, int n);
ZELK_API zelk_pm_global_data *zelk_pm_get_global_data(void);
ZELK_API int zelk_pm_set_global_data(const zelk_pm_global_data *data);
ZELK_API int zelk_pm_set_test_mode(int value);
ZELK_API zelk_pm_mappings *zelk_pm_init_pm_mappings(zelk_pm_mappings *mappings);
ZELK_API int zelk_pm_is_active_part(const zelk_pm_exported_part *part);
/* The list functions but the look-up by id expect the caller to hold the list lock. */
ZELK_API void zelk_pm_insert_to_pm_list(zelk_pm_h *pm);
ZELK_API void zelk_pm_remove_from_pm_list(zelk_pm_h *pm);
ZELK_API zelk_pm_h *zelk_pm_lookup_in_list(const void *uuid);
ZELK_API zelk_pm_h *zelk_pm_lookup_pm_id_in_list(uint32_t pm_id);

ZELK_END_DECLS

#endif
