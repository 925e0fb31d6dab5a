/* The pattern matcher (zelk_pm_*): flag tables, error record, common statistics records,
 * matchers, their callbacks and pattern lists. */
#ifndef ZELK_PM_H
#define ZELK_PM_H

#include <stdint.h>

#include "vqlock.h"
#include "zelk_export.h"
#include "zelk_pm_set.h"
#include "zelk_pmglob.h"
#include "zelk_queue.h"
#include "zelk_vbuf.h"

ZELK_BEGIN_DECLS

/* ---- Pattern flags (zelk_pmglob_string.flags, zelk_pm_one_pattern.flags) ---- */
typedef uint32_t zelk_pm_pattern_flags;
#define ZELK_PM_PATT_CONTINUOUS 0x80000000u
#define ZELK_PM_PATT_SHORTLSS 0x40000000u
#define ZELK_PM_PATT_LITERAL 0x20000000u
#define ZELK_PM_PATT_CASELESS 0x10000000u
#define ZELK_PM_PATT_UTF8 0x08000000u
#define ZELK_PM_PATT_BOUND 0x04000000u
#define ZELK_PM_PATT_USE_REM 0x02000000u
#define ZELK_PM_PATT_VERIFY_SYNTAX 0x01000000u
#define ZELK_PM_PATT_AUX_IS_LENGTH 0x00800000u
#define ZELK_PM_PATT_BOUNDED_NO_CARET 0x00400000u
#define ZELK_PM_PATT_MULTI_LSS 0x00200000u
#define ZELK_PM_PATT_START_ANCHORED 0x00080000u
#define ZELK_PM_PATT_END_ANCHORED 0x00040000u
#define ZELK_PM_PATT_HAS_TIER2 0x00010000u
#define ZELK_PM_PATT_NO_HISTORY 0x00008000u

/* ---- Compile flags ---- */
typedef uint32_t zelk_pm_compile_flags;
#define ZELK_PM_COMP_DOTALL 0x1u
#define ZELK_PM_COMP_NOT_DOTALL 0x2u
#define ZELK_PM_COMP_NEWLINE_LF 0x4u
#define ZELK_PM_COMP_NEWLINE_CR 0x8u
#define ZELK_PM_COMP_NEWLINE_CRLF 0x10u
#define ZELK_PM_COMP_NEWLINE_ANY 0x20u
#define ZELK_PM_COMP_MULTILINE 0x40u
#define ZELK_PM_COMP_EXTENDED 0x200u
#define ZELK_PM_COMP_EXPORT_PATTERNS 0x400u
/* The same bit: exported patterns are what the acceleration engine consumes. */
#define ZELK_PM_COMP_ACCEL_PM 0x400u
#define ZELK_PM_COMP_DOLLAR_ENDONLY 0x800u
#define ZELK_PM_COMP_DIGITLESS 0x1000u
#define ZELK_PM_COMP_PART_INDICES 0x2000u
#define ZELK_PM_COMP_REDUCE_SIZE 0x4000u
#define ZELK_PM_COMP_CASELESS_TIER1 0x10000000u

/* ---- Execution flags ---- */
typedef uint32_t zelk_pm_exec_flags;
#define ZELK_PM_EXEC_REDUCED_WINDOW 0x80000000u
#define ZELK_PM_EXEC_QUEUE_MATCHES 0x40000000u
#define ZELK_PM_EXEC_ALL_MATCHES 0x20000000u
#define ZELK_PM_EXEC_MATCH_START 0x08000000u
#define ZELK_PM_EXEC_CIRCUMFLEX_BUFFER 0x04000000u
#define ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER 0x02000000u
#define ZELK_PM_EXEC_WORD_COUNT 0x00100000u

/* ---- Error record: caller-owned, filled by compile operations. The first message wins:
 * a setter that writes a message does nothing once one is set. ---- */
typedef struct zelk_pm_error {
    int32_t pattern_id;  /* -1 after init */
    int32_t type;        /* 0 pattern text, 1 internal failure, 2 too complex; 1 after init */
    const char *message; /* static text, never freed */
    int32_t index;       /* position in the pattern text */
    char *pattern_buf;   /* the failing pattern text, as handed over */
} zelk_pm_error;

/* All accept NULL and then do nothing. */
ZELK_API zelk_pm_error *zelk_pm_error_init(zelk_pm_error *err);
ZELK_API void zelk_pm_error_set_details(zelk_pm_error *err, int type, const char *message);
ZELK_API void zelk_pm_error_set_details2(zelk_pm_error *err, int type, const char *message,
                                         int pattern_id);
ZELK_API void zelk_pm_error_set_details3(zelk_pm_error *err, int type, const char *message,
                                         int pattern_id, int index);
/* These two always write, whatever the message. */
ZELK_API void zelk_pm_error_set_pattern_id(zelk_pm_error *err, int pattern_id);
ZELK_API void zelk_pm_error_set_pattern_buf(zelk_pm_error *err, char *buf);
/* Printed without a topic test. */
ZELK_API void zelk_pm_error_dump(const zelk_pm_error *err);

/* ---- Common statistics of an engine handle ---- */

/* Indices of the twelve execution counters (also the layout of an aggregation result). */
enum {
    ZELK_PM_STATS_EXEC_BUFFERS = 0,            /* executed buffers */
    ZELK_PM_STATS_EXEC_MATCHES = 1,            /* matches, summed */
    ZELK_PM_STATS_EXEC_MAX_MATCHES = 2,        /* most matches in one execution */
    ZELK_PM_STATS_EXEC_MAX_BUFFER = 3,         /* longest buffer */
    ZELK_PM_STATS_EXEC_BYTES = 4,              /* bytes, summed */
    ZELK_PM_STATS_EXEC_BYTE_SAMPLES = 5,       /* samples in BYTES */
    ZELK_PM_STATS_EXEC_PRESCAN_SAVING = 6,     /* pre-scan saving, summed over BYTE_SAMPLES */
    ZELK_PM_STATS_EXEC_ENGINE_TIME = 7,        /* microseconds, summed */
    ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME = 8,    /* microseconds */
    ZELK_PM_STATS_EXEC_CALLBACK_TIME = 9,      /* microseconds, summed */
    ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME = 10, /* microseconds */
    ZELK_PM_STATS_EXEC_TIMED = 11,             /* timed executions */
    ZELK_PM_STATS_EXEC_COUNTERS = 12
};
/* Written by executions on any thread: internal writers use relaxed atomic operations. */
typedef struct zelk_pm_stats_exec {
    uint32_t counters[ZELK_PM_STATS_EXEC_COUNTERS];
} zelk_pm_stats_exec;

/* Indices of the six per-pattern first-tier counters. */
enum {
    ZELK_PM_STATS_T1_HITS = 0,
    ZELK_PM_STATS_T1_PM_FILTERED = 1,
    ZELK_PM_STATS_T1_START_ANCHORED = 2,
    ZELK_PM_STATS_T1_END_ANCHORED = 3,
    ZELK_PM_STATS_T1_PRESCAN_FILTERED = 4,
    ZELK_PM_STATS_T1_MULTIPLE_ADDS = 5,
    ZELK_PM_STATS_T1_COUNTERS = 6
};
typedef struct zelk_pm_stats_tier1_pattern {
    uint32_t counters[ZELK_PM_STATS_T1_COUNTERS];
} zelk_pm_stats_tier1_pattern;

/* One instance's per-pattern records (also the target of zelk_pm_stats_tier1_aggregate). */
typedef struct zelk_pm_stats_tier1 {
    uint32_t count;
    zelk_pm_stats_tier1_pattern *patterns;
} zelk_pm_stats_tier1;

typedef struct zelk_pm_stats_common {
    zelk_pm_stats_tier1 *tier1; /* one entry per instance, or NULL */
    zelk_pm_stats_exec *exec;   /* one entry per instance, or NULL */
    uint32_t instances;
    uint32_t memory;       /* bytes, set by the compile */
    uint32_t compile_time; /* microseconds */
} zelk_pm_stats_common;

/* What travels with an engine's image (8 bytes, little-endian: memory, compile time). */
typedef struct zelk_pm_stats_build {
    uint32_t memory;
    uint32_t compile_time;
} zelk_pm_stats_build;

/* Execution counters exist only when zelk_pm_stats_take_exec_time is on at init; patterns > 0
 * also allocates per-pattern first-tier records. 0, or -1 (record left without counters). */
ZELK_API int zelk_pm_stats_common_init(zelk_pm_stats_common *stats, uint32_t patterns);
ZELK_API int zelk_pm_stats_common_init_tier1_stats(zelk_pm_stats_tier1 *entry, uint32_t patterns);
ZELK_API void zelk_pm_stats_common_free(zelk_pm_stats_common *stats);
ZELK_API void zelk_pm_stats_common_free_tier1_stats(zelk_pm_stats_tier1 *entry);
/* which: 0 memory, 1 compile time, 2 both. */
ZELK_API void zelk_pm_stats_common_update_compile(zelk_pm_stats_common *stats, uint32_t memory,
                                                  uint32_t microseconds, int which);
ZELK_API void zelk_pm_stats_common_update_exec(zelk_pm_stats_common *stats, uint32_t bytes,
                                               uint32_t matches);
ZELK_API void zelk_pm_stats_common_update_exec_time(zelk_pm_stats_common *stats, uint32_t total_us,
                                                    uint32_t callback_us);
ZELK_API void zelk_pm_stats_common_reset_exec(zelk_pm_stats_common *stats);
/* Adds every instance into result, which the caller zeroes first. */
ZELK_API void zelk_pm_stats_common_aggregate(zelk_pm_stats_exec *result,
                                             const zelk_pm_stats_common *stats);
ZELK_API int zelk_pm_stats_tier1_aggregate(zelk_pm_stats_tier1 *result,
                                           const zelk_pm_stats_common *stats);
ZELK_API int zelk_pm_stats_common_get(zelk_pm_stats_build *out_build, zelk_pm_stats_exec *out_exec,
                                      const zelk_pm_stats_common *stats);
ZELK_API int zelk_pm_stats_common_copy(zelk_pm_stats_common *dst, const zelk_pm_stats_common *src);
ZELK_API uint32_t zelk_pm_stats_common_get_serialize_size(void);
/* Writes the 8-byte form at *cursor, advancing it and taking 8 from *left; -1 (nothing
 * written) when fewer than 8 bytes are left. */
ZELK_API int zelk_pm_stats_common_serialize(const zelk_pm_stats_common *stats, uint8_t **cursor,
                                            uint32_t *left);
/* Reads the 8-byte form from *cursor or, when vbuf is given, through vbuf_pos, taking 8 from
 * *left. A short image sets *left to 0 and reads nothing: 0, or -1 when short. */
ZELK_API int zelk_pm_stats_common_deserialize(zelk_pm_stats_common *stats, uint8_t **cursor,
                                              uint32_t *left, const zelk_vbuf *vbuf,
                                              zelk_vbuf_iter *vbuf_pos);
/* what: 0 build part, 1 execution part, other both; format: 0 text, 1 CSV; header: CSV titles.
 * Printed without a topic test. */
ZELK_API void zelk_pm_stats_common_print(const zelk_pm_stats_common *stats, int what, int format,
                                         int header);

/* ---- LSS: the literal strings of which every match of an expression holds one ---- */

/* Keep a leading '^' and a final '$' as text when finding an LSS. */
#define ZELK_PM_LSS_WITH_ANCHORS 0x100000u

typedef struct zelk_pm_lss_candidate zelk_pm_lss_candidate;
typedef struct zelk_pm_lss zelk_pm_lss;

ZELK_API int zelk_pm_lss_finder_init(void);
ZELK_API void zelk_pm_lss_finder_fini(void);
/* flags: pattern flags with the compile flags DIGITLESS, MULTILINE, EXTENDED and
 * ZELK_PM_LSS_WITH_ANCHORS. A multi result (can_be_used_instead_of_RE) stands for the whole
 * expression; else the one candidate is the longest literal every match holds. anchors_out
 * (may be NULL) gets ZELK_PM_PATT_START_ANCHORED / _END_ANCHORED of a trimmed '^' / '$'.
 * NULL when the expression has no LSS or does not parse (the reason in error). */
ZELK_API zelk_pm_lss *zelk_pm_lss_find(const char *pattern, uint32_t length, uint32_t flags,
                                       zelk_pm_error *error, uint32_t *anchors_out);
/* Strips a leading '^' or ".*" and a final '$' or ".*" in place (ORing the anchor bits into
 * *anchors). 0, or -1 for an empty text or one that is only '^'. */
ZELK_API int zelk_pm_lss_trim_patttern(char **pattern, uint32_t *length, uint32_t *anchors,
                                       uint32_t flags);
/* The anchor bits that the longest candidate of an LSS found with anchors carries beyond the
 * one found without. 0, or -1 for missing records or candidates. */
ZELK_API int zelk_pm_lss_get_anchor_flags(const zelk_pm_lss *with_anchors,
                                          const zelk_pm_lss *without_anchors, uint32_t *out);
/* The first-tier text: '^' (START_ANCHORED in flags), the candidates joined by '|', '$'
 * (END_ANCHORED); no NUL. total is the sum of the candidates' lengths. The matcher allocator's
 * block of *length_out bytes (free it with that size), or NULL. */
ZELK_API char *zelk_pm_lss_create_str(const zelk_pm_lss *lss, uint32_t flags, uint32_t total,
                                      uint32_t *length_out);
ZELK_API zelk_pm_lss *zelk_pm_lss_create(const char *tag);
ZELK_API void zelk_pm_lss_destroy(zelk_pm_lss *lss); /* accepts NULL */
/* Appends *candidate and takes it over: *candidate becomes NULL, also when the append fails
 * (the candidate is then destroyed). 0 or -1. */
ZELK_API int zelk_pm_lss_add_candidate(zelk_pm_lss *lss, zelk_pm_lss_candidate **candidate);
/* Deletes (and destroys) a candidate of the lss. 0 or -1. */
ZELK_API int zelk_pm_lss_remove_candidate(zelk_pm_lss *lss, zelk_pm_lss_candidate *candidate);
/* Moves every candidate of from, in order, to to, ANDing its flags with mask. 0 or -1. */
ZELK_API int zelk_pm_lss_migrate_candidates(zelk_pm_lss *from, zelk_pm_lss *to, uint32_t mask);
ZELK_API int zelk_pm_lss_cans_num(const zelk_pm_lss *lss);
/* The list of zelk_pm_lss_candidate*, owned by the lss. */
ZELK_API zelk_queue *zelk_pm_lss_get_candidates_list(const zelk_pm_lss *lss);
ZELK_API int zelk_pm_lss_can_be_used_instead_of_RE(const zelk_pm_lss *lss);
ZELK_API void zelk_pm_lss_set_used_instead_of_RE(zelk_pm_lss *lss);
ZELK_API int zelk_pm_lss_digitless_is_need_second_tier(const zelk_pm_lss *lss);
ZELK_API void zelk_pm_lss_digitless_set_need_second_tier(zelk_pm_lss *lss);
/* Copies the bytes; flags 1 touches the start, 2 the end. NULL on failure. */
ZELK_API zelk_pm_lss_candidate *zelk_pm_lss_candidate_create(const char *bytes, uint32_t length,
                                                             uint32_t flags);
ZELK_API zelk_pm_lss_candidate *zelk_pm_lss_candidate_create_simple(const char *bytes,
                                                                    uint32_t length);
ZELK_API void zelk_pm_lss_candidate_destroy(zelk_pm_lss_candidate *candidate);
ZELK_API void zelk_pm_lss_candidate_destructor(void *candidate); /* as a list destructor */
ZELK_API char *zelk_pm_lss_candidate_get_str(const zelk_pm_lss_candidate *candidate);
ZELK_API uint32_t zelk_pm_lss_candidate_get_len(const zelk_pm_lss_candidate *candidate);
/* Takes bytes (length bytes from the matcher allocator) without copying; the old bytes stay
 * the caller's to free. */
ZELK_API void zelk_pm_lss_candidate_set_string(zelk_pm_lss_candidate *candidate, char *bytes,
                                               uint32_t length);
ZELK_API int zelk_pm_lss_candidate_is_digit_in_range(const zelk_pm_lss_candidate *candidate);
/* Keeps the first size bytes and clears the end bit. 0, or -1 (size above the length). */
ZELK_API int zelk_pm_lss_candidate_truncate(zelk_pm_lss_candidate *candidate, uint32_t size);

/* ---- User LSS normalisation ---- */
ZELK_API int zelk_pm_special_chars_init(void);
ZELK_API void zelk_pm_special_chars_fini(void);
/* A user LSS in REM text (alternatives of plain strings) as plain candidates; literal takes
 * the text as one candidate. anchors_out gets the trimmed anchor bits. NULL when illegal. */
ZELK_API zelk_pm_lss *
zelk_pm_special_chars_create_normalized_lss(const zelk_pmglob_string *user_lss, int literal,
                                            int digitless, uint32_t *anchors_out);

/* ---- UTF-8 rewriting ---- */
typedef struct zelk_pm_one_pattern zelk_pm_one_pattern;

ZELK_API int zelk_pm_utf8_init(void);
/* Replaces the entry's expression by a byte expression of the same meaning. 0, or -1 with the
 * expression left as it was and the reason in error. */
ZELK_API int zelk_pm_utf8_RE_to_simple_RE(zelk_pm_one_pattern *one_pattern, zelk_pm_error *error,
                                          uint32_t compile_flags);

/* Kernel-only deserialisers: nothing to do in user space, return 0. */
ZELK_API int zelk_pm_kernel_deserialize(void);
ZELK_API int zelk_pm_kernel_deserialize_ex(void);

/* ---- matchers and their callbacks ---- */

/* A compiled matcher; reference-counted, shared by uuid. */
typedef struct zelk_pm_h zelk_pm_h;
/* A caller's pattern list: a platform list owning its entries (zelk_pm_one_pattern). */
typedef struct plat_list zelk_pm_patterns;

struct zelk_vbuf;
struct zelk_state_group_s;

/* What an inspect or vqcode keyword hands the host's inspect_cb (40 bytes). The host reads
 * the in fields and sets offset (where the rule continues) and is_match. */
typedef struct zelk_kw_inspect_exec_data {
    const uint8_t *buf;   /* in: the keyword's buffer */
    uint32_t len;         /* in: its length */
    void *user_data;      /* in: the execution's user data */
    uint32_t prev_offset; /* in: the offset the keyword returned when it last ran in this
                           * execution (0 at first) */
    uint32_t offset;      /* in: the start of the keyword's window; out: the rule's next offset */
    int32_t match_start;  /* in: the execution's match start (-2 while unknown) */
    int32_t is_match;     /* out: non-zero when the function matched (0 on entry) */
} zelk_kw_inspect_exec_data;

/* One on-demand part, filled by the host's get_on_demand_part_cb. kind 1: a NUL-ended
 * string whose size counts the NUL; otherwise size raw bytes of a number. The host allocates
 * data with zt_kmalloc_ex_ and sets valid: the library frees size bytes of it with zt_kfree_
 * after the execution (or at once when the callback fails). */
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

/* A part of a matcher: its first-tier engine type (0 WM, 1 thin NFA, 2 no engine) and the
 * engine's handle (NULL for type 2). 16 bytes. */
typedef struct zelk_tier1_s {
    uint32_t type;
    void *handle;
} zelk_tier1_s;

/* The part map and global parameters given to the compile variants. global_params is the
 * keyword engine's hash of parameter names (or NULL), built with zelk_pm_global_params_*. */
typedef struct zelk_pm_mappings {
    const void *part_map;
    uint32_t part_map_len;
    void *global_params;
} zelk_pm_mappings;

/* Global parameters: the names that a rule's `extract` keyword reads with fromglobal:, each
 * with the id that the host's config_cb receives at execution. An empty table, or NULL. */
ZELK_API void *zelk_pm_global_params_create(void);
/* Adds a copy of name with id. 0, or -1 for a NULL argument, a name of more than 50
 * characters, a name already in the table, or no memory. */
ZELK_API int zelk_pm_global_params_add(void *params, const char *name, uint32_t id);
/* Frees the table and its names; NULL is ignored. Keep it until the compiles using it end. */
ZELK_API void zelk_pm_global_params_destroy(void *params);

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

/* What an outside pre-scanner found in data it scanned with the matcher's exported first
 * tier: the scanned range [start, end], the PM id it scanned with and, for each of count
 * hits (at most ZELK_PM_PRESCAN_MAX_MATCHES), the offset of its pattern list in the thin
 * NFA's pattern array and the position of its last byte from start. Outside input: the
 * engine checks every field before use. */
enum { ZELK_PM_PRESCAN_MAX_MATCHES = 10 };
typedef struct zelk_pm_prescan_result {
    const uint8_t *start;
    const uint8_t *end;
    uint32_t pm_id;
    uint32_t count;
    int32_t list_offsets[ZELK_PM_PRESCAN_MAX_MATCHES];
    uint16_t positions[ZELK_PM_PRESCAN_MAX_MATCHES];
} zelk_pm_prescan_result;

/* What two loaded copies of the library exchange to share one PM list and one set list. */
typedef struct zelk_pm_global_data {
    vqlock *lock;
    int *lock_init;
    zelk_pm_h **list;
    void *pm_set_global_data; /* a zelk_pm_set_globals with three non-NULL pointers */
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
ZELK_API zelk_pm_h *zelk_pm_lookup_in_list(const zelk_pmglob_uuid *uuid);
ZELK_API zelk_pm_h *zelk_pm_lookup_pm_id_in_list(uint32_t pm_id);

/* ---- Masks: one bit per internal pattern id, switching patterns on or off for one
 * execution; a hit counts only when its bit is set in every mask given. ---- */
typedef struct zelk_pm_mask zelk_pm_mask;
/* The table from user id to internal id that a caller keeps with a cached compile. */
typedef struct zelk_hash zelk_pm_mask_info;

/* All bits clear, bound to pm; NULL for a matcher without records or on failure. */
ZELK_API zelk_pm_mask *zelk_pm_mask_create(zelk_pm_h *pm);
/* An unbound mask for n ids: 0 (NULL for n 0), or -1. */
ZELK_API int zelk_pm_mask_create_ex(uint32_t n, zelk_pm_mask **out);
ZELK_API zelk_pm_mask *zelk_pm_create_mask_with_info(zelk_pm_mask_info *info);
ZELK_API void zelk_pm_mask_destroy(zelk_pm_mask *mask); /* accepts NULL */
/* A mask of the same matcher with the same bits; NULL for an unbound mask. */
ZELK_API zelk_pm_mask *zelk_pm_mask_dup(const zelk_pm_mask *mask);
/* dst &= src for masks of one matcher and size; 0 or -1. */
ZELK_API int zelk_pm_mask_and(zelk_pm_mask *dst, const zelk_pm_mask *src);
/* The bit of the lowest internal id with that user id; 0 or -1. */
ZELK_API int zelk_pm_mask_set(zelk_pm_mask *mask, uint32_t user_id);
ZELK_API int zelk_pm_mask_unset(zelk_pm_mask *mask, uint32_t user_id);
ZELK_API int zelk_pm_mask_set_all(zelk_pm_mask *mask);
ZELK_API int zelk_pm_mask_unset_all(zelk_pm_mask *mask);
ZELK_API int zelk_pm_mask_set_with_info(zelk_pm_mask *mask, uint32_t user_id,
                                        zelk_pm_mask_info *info);
/* The bit words in a new buffer (matcher allocator, *len bytes). 0 or -1. */
ZELK_API int zelk_pm_mask_serialize(const zelk_pm_mask *mask, void **out, int *len);
/* A mask for pm from length bytes, which must be its 4 * mask_size. NULL on failure. */
ZELK_API zelk_pm_mask *zelk_pm_mask_deserialize(const void *bytes, uint32_t length, zelk_pm_h *pm);
/* One u32 user id per internal id into dst of length bytes (exactly 4 * count), dst at any
 * byte alignment. 0 or -1. */
ZELK_API int zelk_pm_mask_info_serialize(const zelk_pm_h *pm, uint32_t *dst, uint32_t length);
/* 0 with the table (NULL for length 0), or -1. ids may sit at any byte alignment. */
ZELK_API int zelk_pm_mask_info_deserialize(const uint32_t *ids, uint32_t length,
                                           zelk_pm_mask_info **out);
ZELK_API void zelk_pm_mask_info_destroy(zelk_pm_mask_info *info);

/* ---- First-tier results: the first-tier hits of one execution as an object ---- */
typedef struct zelk_pm_tier1_result zelk_pm_tier1_result;

/* Room for n matches (matches_num n), flags 0, one reference; NULL on failure. */
ZELK_API zelk_pm_tier1_result *zelk_pm_tier1_result_create(uint32_t n);
/* Frees whatever the count; NULL ignored. */
ZELK_API void zelk_pm_tier1_result_destroy(zelk_pm_tier1_result *result);
ZELK_API zelk_pm_tier1_result *zelk_pm_tier1_result_inc_ref_cnt(zelk_pm_tier1_result *result);
/* Frees the result when the count it held was 1. */
ZELK_API void zelk_pm_tier1_result_dec_ref_cnt(zelk_pm_tier1_result *result);
ZELK_API uint32_t zelk_pm_tier1_result_get_matches_num(const zelk_pm_tier1_result *result);
/* 12 + 8 * matches_num. */
ZELK_API uint32_t zelk_pm_tier1_result_get_serialized_size(const zelk_pm_tier1_result *result);
ZELK_API int zelk_pm_tier1_result_is_error(const zelk_pm_tier1_result *result);
ZELK_API void zelk_pm_tier1_result_set_error(zelk_pm_tier1_result *result);
/* Writes u32 flags, policy_update_id, matches_num and the (id, offset) pairs to out, which
 * holds the serialised size; *len gets that size. 0 or -1. */
ZELK_API int zelk_pm_tier1_result_serialize(const zelk_pm_tier1_result *result, void *out,
                                            int *len);
/* A new result from a serialised form. *len, when positive on entry, is the number of bytes
 * available and the form must fit in it; on return it is the form's size. NULL for a form
 * that does not fit or whose size passes INT32_MAX. */
ZELK_API zelk_pm_tier1_result *zelk_pm_tier1_result_deserialize(const void *bytes, int *len);
/* 1 when both have the same flags and matches; else prints both and 0. */
ZELK_API int zelk_pm_tier1_validate_soc_result(const zelk_pm_tier1_result *simulated,
                                               const zelk_pm_tier1_result *device);

/* ---- Compilation ---- */
struct zelk_pm_set;

/* A record of a part map: the part's name, a word that keeps a rule's LSS out of the part
 * (non-zero: it goes to part 0), a word the compile leaves alone, and the part's index. */
typedef struct zelk_pm_part_map_entry {
    const char *name;
    uint32_t no_lss;
    uint32_t reserved;
    uint32_t index;
} zelk_pm_part_map_entry;
enum { ZELK_PM_PARTS_COUNT = 32 };
/* First-tier types of zelk_pm_compile_ex. */
enum { ZELK_PM_TIER1_WM = 0, ZELK_PM_TIER1_THIN_NFA = 1 };

/* Each returns a new listed matcher, or NULL with the first error of the failing pattern in
 * err (reset first; may be NULL). The caller's list is never changed. */
ZELK_API zelk_pm_h *zelk_pm_compile(zelk_pm_patterns *list, zelk_pm_match_cb match_cb,
                                    uint32_t flags, zelk_pm_error *err, const char *name);
/* mappings is required: its part map (may be NULL) and global parameters are used. */
ZELK_API zelk_pm_h *zelk_pm_compile_with_mappings(zelk_pm_patterns *list,
                                                  zelk_pm_mappings *mappings,
                                                  zelk_pm_match_cb match_cb, uint32_t flags,
                                                  zelk_pm_error *err, const char *name);
/* Against a new PM set of its own, with flags + ZELK_PM_COMP_PART_INDICES and the map
 * (part_map_len records of zelk_pm_part_map_entry). */
ZELK_API zelk_pm_h *zelk_pm_compile_with_part_indices(zelk_pm_patterns *list,
                                                      zelk_pm_match_cb match_cb, uint32_t flags,
                                                      const zelk_pm_part_map_entry *part_map,
                                                      uint32_t part_map_len, zelk_pm_error *err,
                                                      const char *name);
/* Attached to the caller's PM set, which gains a reference. */
ZELK_API zelk_pm_h *zelk_pm_compile_with_set(struct zelk_pm_set *set, zelk_pm_patterns *list,
                                             zelk_pm_match_cb match_cb, uint32_t flags,
                                             zelk_pm_error *err, const char *name);
/* Words only, with the WM first tier. */
ZELK_API zelk_pm_h *zelk_pm_compile_with_wm(zelk_pm_patterns *list, zelk_pm_match_cb match_cb,
                                            uint32_t flags, zelk_pm_error *err, const char *name);
/* The common worker. old (may be NULL) lends unchanged second tiers; set and mappings may be
 * NULL. */
ZELK_API zelk_pm_h *zelk_pm_compile_ex(zelk_pm_h *old, struct zelk_pm_set *set,
                                       zelk_pm_patterns *list, uint32_t tier1_type,
                                       zelk_pm_match_cb match_cb, uint32_t flags,
                                       zelk_pm_mappings *mappings, zelk_pm_error *err,
                                       const char *name);
/* 1 when every engine handle of the matcher is valid, else 0. */
ZELK_API int zelk_pm_validate(zelk_pm_h *pm);

/* ---- Statistics output: the matcher (PM), its first-tier parts (TIER1) and its patterns with
 * their second tiers (TIER2), as text or as CSV-like lines, through the debug printer without a
 * topic test. Execution figures are counted only while zelk_pm_stats_take_exec_time is on, and
 * are read while executions may update them (not a snapshot). ---- */

/* TIER2 sort orders; NONE keeps internal-id order. */
#define ZELK_PM_STATS_SORT_ID 0u          /* user pattern id, signed */
#define ZELK_PM_STATS_SORT_TIER1 1u       /* first-tier hits */
#define ZELK_PM_STATS_SORT_MATCHES 2u     /* reported matches */
#define ZELK_PM_STATS_SORT_PERF 3u        /* match ratio */
#define ZELK_PM_STATS_SORT_INTERNAL_ID 4u /* internal id */
#define ZELK_PM_STATS_SORT_NONE 5u
#define ZELK_PM_STATS_FORMAT_TEXT 0u
#define ZELK_PM_STATS_FORMAT_CSV 1u
/* Levels, ORed. */
#define ZELK_PM_STATS_LEVEL_PM 1u
#define ZELK_PM_STATS_LEVEL_TIER1 2u
#define ZELK_PM_STATS_LEVEL_TIER2 4u

/* The print options; the defaults are {NONE, 1, TEXT, PM | TIER1 | TIER2}. */
typedef struct zelk_pm_stats_print_options {
    uint32_t sort;      /* ZELK_PM_STATS_SORT_* */
    uint32_t ascending; /* 1 ascending, 0 descending */
    uint32_t format;    /* ZELK_PM_STATS_FORMAT_* */
    uint32_t levels;    /* ZELK_PM_STATS_LEVEL_* */
} zelk_pm_stats_print_options;

/* what: 0 the build-time figures, 1 the run-time figures, other values both. The PM and TIER1
 * levels as text, then TIER2 (default options) when print_tier2 is set. The last level's
 * result: 0, or -1. */
ZELK_API int zelk_pm_stats_print(zelk_pm_h *pm, int what, int print_tier2);
/* The levels the options name (NULL: the defaults), in the order PM, TIER1, TIER2 (TIER2 only
 * when print_tier2 is set too), in the options' format; CSV prints each level's column titles
 * before its values. 0, or -1 (an unknown format prints "Error: Unknown format N"). */
ZELK_API int zelk_pm_stats_print_ex(zelk_pm_h *pm, int what, int print_tier2,
                                    const zelk_pm_stats_print_options *options);

/* ---- Queries, duplication and update. The queries read the handle in place, take no lock
 * and answer 0, -1 or NULL (with a message) for a NULL handle. ---- */

ZELK_API uint32_t zelk_pm_get_pattern_ids_num(zelk_pm_h *pm);
/* The user ids of all patterns in internal-id order into ids (capacity at least the count).
 * 0 or -1. */
ZELK_API int zelk_pm_get_pattern_ids(zelk_pm_h *pm, uint32_t *ids, uint32_t capacity);
/* Copies at most capacity bytes of the LSS of the first pattern with the user id (no NUL);
 * the number copied, 0 when there is none. */
ZELK_API uint32_t zelk_pm_get_pattern_lss(zelk_pm_h *pm, uint32_t user_id, uint8_t *buf,
                                          uint32_t capacity);
/* Copies the text the pattern's second tier was made from (its LSS when there is none) with
 * a NUL; the text's length, or 0 (no such pattern, nothing saved, or size below length + 1). */
ZELK_API uint32_t zelk_pm_get_pattern_string(zelk_pm_h *pm, uint32_t user_id, char *buf,
                                             uint32_t size);
/* The handle's own name (NUL-ended, at most 31 characters). */
ZELK_API const char *zelk_pm_get_pm_name(zelk_pm_h *pm);
/* Matcher-allocator bytes the compile consumed. */
ZELK_API uint32_t zelk_pm_get_memory_consumption(zelk_pm_h *pm);
/* The record of part 0 to 8 (the matcher's own, not a copy); NULL for another index. */
ZELK_API zelk_tier1_s *zelk_pm_get_tier1_part_handle(zelk_pm_h *pm, uint32_t part);
/* First-tier matches of the nine parts, current instance (needs execution statistics). */
ZELK_API uint32_t zelk_pm_get_tier1_matches(zelk_pm_h *pm);
/* The PM set's state-key table (zelk_pm_set_get_state_keys_map; free it with
 * zelk_pm_set_state_keys_map_destructor). 0, or -1 without a handle or a set. */
ZELK_API int zelk_pm_get_set_state_keys_map(zelk_pm_h *pm, const char ***map, uint32_t *count);
/* Compiles the list (zelk_pm_compile), destroys the matcher and gives the matcher-allocator
 * bytes the compile took. 0, or -1 with *bytes 0. */
ZELK_API int zelk_pm_get_memory_consumption_statistics(zelk_pm_patterns *list, uint32_t flags,
                                                       uint32_t *bytes);
/* A keyword rule's second tier written back as rule text: 0 with *text (NUL-ended; free it
 * through the matcher allocator with *size bytes) and *size (its length + 1), or -1 with NULL
 * and 0. part_names (part_count entries) name the parts; the last word is not used. */
ZELK_API int zelk_pm_decompile_pattern(zelk_pm_h *pm, uint32_t internal_id, char **text,
                                       int32_t *size, char **part_names, uint32_t part_count,
                                       uintptr_t unused);
/* A new listed matcher equal to pm: its engines copied, its PM set shared (one more
 * reference), its rules without an LSS, exported patterns and callbacks copied, its hit
 * counters zero. NULL on failure. */
ZELK_API zelk_pm_h *zelk_pm_duplicate(zelk_pm_h *pm, const char *name);
/* A new matcher for list, compiled against old with old's PM set and first-tier type: the
 * unchanged second tiers of engines that allow it are copied when the compile flags equal
 * old's (other flags recompile every pattern). The callbacks are old's; old stays the
 * caller's. Part maps are not used. NULL on failure (err, may be NULL, says why). */
ZELK_API zelk_pm_h *zelk_pm_update(zelk_pm_h *old, zelk_pm_patterns *list, uint32_t flags,
                                   zelk_pm_error *err, const char *name);
/* The `data` keyword's text of length bytes (plain where that is safe, |HH| otherwise), in a
 * new buffer from the matcher allocator of *out_len bytes, its NUL counted. 0 or -1. */
ZELK_API int zelk_pm_construct_kw_data_pattern(const uint8_t *bytes, uint32_t length, char **out,
                                               uint32_t *out_len);
/* Frees such a text (length: its *out_len); NULL or 0 does nothing. */
ZELK_API void zelk_pm_construct_kw_data_pattern_destroy(char *text, uint32_t length);

/* ---- Execution ----
 * Each returns 0, -1 on failure, or a match callback's non-zero value. masks is NULL or two
 * mask pointers (either may be NULL). */
struct zelk_kw_states_set;
ZELK_API int zelk_pm_exec_ex(zelk_pm_h *pm, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                             zelk_pm_mask **masks, void *user_data, uint32_t flags);
ZELK_API int zelk_pm_exec_ex2(zelk_pm_h *pm, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                              zelk_pm_mask **masks, void *user_data, uint32_t flags,
                              uint32_t back_offset);
/* count 1 to 9 buffers; stream_data is the address of the stream's states-set pointer. */
ZELK_API int zelk_pm_exec_with_state(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens,
                                     uint32_t count, zelk_vbuf *vbuf, zelk_pm_mask **masks,
                                     void *user_data, uint32_t flags, uint32_t back_offset,
                                     struct zelk_kw_states_set **stream_data, uint16_t ctx_flags);
/* Also a pre-scan result and a first-tier result (either may be NULL). */
ZELK_API int zelk_pm_exec_with_state_prescan(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens,
                                             uint32_t count, zelk_vbuf *vbuf, zelk_pm_mask **masks,
                                             void *user_data, uint32_t flags, uint32_t back_offset,
                                             struct zelk_kw_states_set **stream_data,
                                             uint16_t ctx_flags,
                                             const zelk_pm_prescan_result *prescan,
                                             zelk_pm_tier1_result *tier1_result);
/* First tiers only: *out gets their hits as a new result. 0 or -1. */
ZELK_API int zelk_pm_exec_tier1(zelk_pm_h *pm, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                                zelk_vbuf *vbuf, zelk_pm_mask **masks, zelk_pm_tier1_result **out);
/* Destroys a stream's states set; NULL is reported and ignored. */
ZELK_API void zelk_pm_stream_data_destroy(struct zelk_kw_states_set *states);

/* Flow-profiler hooks of executions: the process-wide active profiler (NULL: off). */
struct zelk_flofiler;
ZELK_API struct zelk_flofiler *zelk_pm_flof_set_active_flof(struct zelk_flofiler *flof);
/* 0 "PM", 1 "PM tier 1", 2 "PM tier 2", 3 "PM callbacks", else "PM_N/A". */
ZELK_API const char *zelk_pm_flof_comp_to_str(uint32_t key);
/* The name of the live matcher whose PM id is key - 1, else "PM_ID_UNKNOWN". The name is a
 * copy in a buffer of the calling thread, valid until that thread's next call. */
ZELK_API const char *zelk_pm_flof_pm_id_to_str(uint32_t key);

/* ---- Matcher image: a compiled matcher as one flat byte image ("PZRS"), or its first tier
 * alone ("1TRS"). Images are written through the matcher allocator and belong to the
 * caller, who frees them through it with their size. A loaded image is outside input: a
 * bad one is refused with a message and nothing is left behind. ---- */

/* 0 with *image and *size set, or -1 with NULL and 0. */
ZELK_API int zelk_pm_serialize(zelk_pm_h *pm, uint8_t **image, uint32_t *size);
/* The "1TRS" image, same contract. */
ZELK_API int zelk_pm_serialize_tier1(zelk_pm_h *pm, uint8_t **image, uint32_t *size);
/* The size of the "PZRS" image; 0 for NULL or when an engine cannot say its size. */
ZELK_API uint32_t zelk_pm_calculate_size(zelk_pm_h *pm);
/* A working matcher from an image, listed like a compiled one (destroy it once per
 * successful call). When a matcher of the image's uuid is listed already, that matcher is
 * returned with one more reference and match_cb as its callback, and the rest of the image
 * is not read. name (at most 31 characters kept) appears in messages. NULL on failure. */
ZELK_API zelk_pm_h *zelk_pm_deserialize(const uint8_t *image, uint32_t size,
                                        zelk_pm_match_cb match_cb, const char *name);
/* An unlisted matcher holding only the first tier of a "1TRS" image; NULL on failure. */
ZELK_API zelk_pm_h *zelk_pm_deserialize_tier1(const uint8_t *image, uint32_t size,
                                              const char *name);
/* Writes the exported-patterns section at *cursor, advancing it and lowering *left. 0/-1. */
ZELK_API int zelk_pm_serialize_exported_data(zelk_pm_h *pm, uint8_t **cursor, uint32_t *left);
/* Reads an exported-patterns section into *exported (flat at *cursor, or from vbuf at
 * vbuf_pos when vbuf is given), advancing the reader and lowering *left. name appears in
 * messages. 0, or -1 with nothing kept. */
ZELK_API int zelk_pm_deserialize_exported_data(zelk_pm_exported_patterns *exported,
                                               uint8_t **cursor, uint32_t *left,
                                               struct zelk_vbuf *vbuf,
                                               struct zelk_vbuf_iter *vbuf_pos, const char *name);
/* The exported-patterns section inside a "PZRS" image of size bytes, or NULL. */
ZELK_API const uint8_t *zelk_pm_serialized_get_exported_data(const uint8_t *image, uint32_t size);
/* The byte size of an exported-patterns section found with the function above; it trusts the
 * section. */
ZELK_API uint32_t zelk_pm_serialized_calculate_exported_data_size(const uint8_t *section);
/* The image of the first present part's first tier inside a "PZRS" image, when that part's
 * engine is tier1_type (0 WM, 1 thin NFA); NULL otherwise. *uuid (may be NULL) gets the
 * matcher's uuid. */
ZELK_API const uint8_t *zelk_pm_serialized_get_tier1(const uint8_t *image, uint32_t size,
                                                     uint32_t tier1_type, zelk_pmglob_uuid *uuid);

/* ---- Exported patterns: with ZELK_PM_COMP_ACCEL_PM a compile keeps, per part, a flat copy
 * of the part's first-tier strings for an acceleration engine. Each entry is packed (no
 * alignment): u32 id, u32 flags, u32 length L, L bytes; the next entry starts 12 + L bytes on.
 * An image's copy is read with zelk_pm_serialized_get_exported_data and
 * zelk_pm_deserialize_exported_data, and then walked with the same getters. ---- */

/* The matcher's nine part records (parts 0 to 8), or NULL. */
ZELK_API zelk_pm_exported_part *zelk_pm_get_exported_patterns(zelk_pm_h *pm);
/* The compile flags recorded for the acceleration side: 0, or -1. */
ZELK_API int zelk_pm_get_exported_data_compilation_flags(const zelk_pm_h *pm, uint32_t *flags);
/* How many of the nine records are active (zelk_pm_is_active_part); 0 for NULL. */
ZELK_API int zelk_pm_get_number_of_active_parts(const zelk_pm_exported_part *parts);
/* The n-th active record of the nine (from 0, in part order) and its part index; NULL when
 * there is none. */
ZELK_API zelk_pm_exported_part *zelk_pm_get_active_part_by_order(zelk_pm_exported_part *parts,
                                                                 int32_t n, uint32_t *part_index);
ZELK_API int zelk_pm_get_number_of_exported_patterns(const zelk_pm_exported_part *part,
                                                     uint32_t *count);
/* The part's first entry, or NULL. */
ZELK_API const uint8_t *zelk_pm_get_exported_pattern_array(const zelk_pm_exported_part *part);
/* An entry's fields; *data points into the entry. 0, or -1. */
ZELK_API int zelk_pm_extract_exported_pattern_data(const uint8_t *entry, uint32_t *id,
                                                   uint32_t *flags, uint32_t *length,
                                                   const uint8_t **data);
/* Moves *entry to the next entry and returns it; the caller stops after the part's count. */
ZELK_API const uint8_t *zelk_pm_move_to_next_exported_pattern(const uint8_t **entry);
/* The debug line of one entry ("pattern id, flags"). */
ZELK_API void zelk_pm_dump_exported_pattern_from_buffer(const uint8_t *entry);
/* The size of the matcher's exported-patterns image section; 0 for NULL. */
ZELK_API uint32_t zelk_pm_calculate_exported_data_size(const zelk_pm_h *pm);

/* ---- Pre-scan export: a matcher image's thin NFA as the blob of an outside pre-scanner
 * ("CSRP", carrying the matcher's PM id as the kernel knows it, or the PM list's in test mode).
 * ---- */

/* The blob's size for a "PZRS" image: 0 with *length, or -1. */
ZELK_API int zelk_pm_get_prescan_pm_len(const uint8_t *image, uint32_t size, uint32_t *length);
/* Writes the blob into dst, which must be exactly that size: 0, or -1 (nothing is written
 * past dst_len bytes). */
ZELK_API int zelk_pm_get_prescan_pm(const uint8_t *image, uint32_t size, uint8_t *dst,
                                    uint32_t dst_len);
/* 1 when the result is given, was made by this matcher and covers length bytes at data. */
ZELK_API int zelk_pm_is_prescan_relevant(const zelk_pm_prescan_result *result, const zelk_pm_h *pm,
                                         const uint8_t *data, uint32_t length);

/* ---- Compile cache: a compile kept as an opaque cache buffer, and skipped when a later call's
 * inputs match it. Either way the caller receives a "PZRS" image to load with
 * zelk_pm_deserialize. ---- */

/* Compiles list (thin NFA first tier, against set when given, with mappings when given)
 * unless cache (cache_len bytes, or NULL) was built from the same inputs and version text.
 * On a hit *image points into cache, which is patched in place (a new matcher uuid, the set's
 * uuid), *new_cache is NULL and *new_cache_len 0, and the set gets back the names the cached
 * matcher uses. On a miss *new_cache (zt_kmalloc_ex_, *new_cache_len bytes) is the caller's to
 * free with zt_kfree_, and *image points into it. With mask_info_flag set, *mask_info receives
 * the matcher's user-id table (destroy it with zelk_pm_mask_info_destroy). A cache buffer is
 * outside input: a damaged one fails the call. 0, or -1 with the outputs NULL and 0. */
ZELK_API int zelk_pm_compile_with_cache(zelk_pm_patterns *list, struct zelk_pm_set *set,
                                        uint32_t flags, zelk_pm_mappings *mappings, uint8_t *cache,
                                        uint32_t cache_len, const char *version,
                                        int32_t mask_info_flag, zelk_pm_mask_info **mask_info,
                                        zelk_pm_error *err, const char *name, uint8_t **new_cache,
                                        uint32_t *new_cache_len, uint8_t **image,
                                        uint32_t *image_len);
/* The digest block of a list and compile flags: u32 flags, u32 entry count, the SHA-256 of
 * the entries. *block is allocated with zt_kmalloc_ex_ (*length bytes). 0, or -1. */
ZELK_API int zelk_pm_gen_cache_buf(zelk_pm_patterns *list, uint32_t flags, uint8_t **block,
                                   uint32_t *length);
/* Builds the digest block of the inputs and compares it with a cached one: *equal 1 (the new
 * block freed, NULL and 0) or 0 (the new block handed out, as zelk_pm_gen_cache_buf's). 0,
 * or non-zero on failure. */
ZELK_API int zelk_pm_cache_cmp(zelk_pm_patterns *list, uint32_t flags, const uint8_t *cached,
                               uint32_t cached_len, int *equal, uint8_t **new_block,
                               uint32_t *new_length);

/* ---- pattern lists ----
 * Strings, expressions and domains may open with a metadata block "{word;word;...}:" whose
 * words are caseless, case, literal, shortlss and bound; an expression's block may also give
 * its LSS as LSS(text). Words and keyword rules take no block. The add functions append one
 * entry and return 0, or -1 with the list unchanged. */
ZELK_API zelk_pm_patterns *zelk_pm_patterns_create(void);
ZELK_API void zelk_pm_patterns_destroy(zelk_pm_patterns *list); /* accepts NULL */
ZELK_API int zelk_pm_patterns_dump(zelk_pm_patterns *list);
ZELK_API int zelk_pm_patterns_add_simple_pattern(zelk_pm_patterns *list, const char *text,
                                                 uint32_t length, uint32_t user_id, uint32_t flags);
ZELK_API int zelk_pm_patterns_add_pattern(zelk_pm_patterns *list, const char *expression,
                                          uint32_t length, uint32_t user_id, uint32_t flags);
/* An LSS in the expression's metadata replaces the given one. */
ZELK_API int zelk_pm_patterns_add_pattern_with_LSS(zelk_pm_patterns *list, const char *lss,
                                                   uint32_t lss_length, const char *expression,
                                                   uint32_t length, uint32_t user_id,
                                                   uint32_t flags);
ZELK_API int zelk_pm_patterns_add_word(zelk_pm_patterns *list, const char *word, uint32_t length,
                                       uint32_t user_id, uint32_t flags);
/* A domain's occurrences are confirmed at host-name boundaries, each in turn (without
 * ZELK_PM_EXEC_ALL_MATCHES the first that passes is reported), and reported at the offset
 * of the domain's first byte (not its last, as other patterns are). */
ZELK_API int zelk_pm_patterns_add_domain_pattern(zelk_pm_patterns *list, const char *domain,
                                                 uint32_t length, uint32_t user_id, uint32_t flags);
/* Keyword rules: rule is NUL-terminated; lss may be NULL (the rule names its own). */
ZELK_API int zelk_pm_patterns_add_pattern_kw(zelk_pm_patterns *list, const char *lss,
                                             uint32_t lss_length, const char *rule,
                                             uint32_t user_id, uint32_t extra);
ZELK_API int zelk_pm_patterns_add_pattern_kw_with_attribs(zelk_pm_patterns *list, const char *lss,
                                                          uint32_t lss_length, const char *rule,
                                                          uint32_t user_id, uint16_t ctx_flags,
                                                          uint32_t extra);
/* The rule gets no scatter-buffer history (ZELK_PM_PATT_NO_HISTORY). */
ZELK_API int zelk_pm_patterns_add_pattern_kw_nohistory(zelk_pm_patterns *list, const char *lss,
                                                       uint32_t lss_length, const char *rule,
                                                       uint32_t user_id, uint16_t ctx_flags,
                                                       uint32_t extra);

/* An entry with copies of the given texts; NULL on failure. */
ZELK_API zelk_pm_one_pattern *zelk_pm_patterns_one_pattern_create(
    uint32_t lss_length, const char *lss, uint32_t re_length, const char *re, uint32_t user_id,
    uint32_t fixed_len, uint32_t flags, uint32_t type, uint16_t ctx_flags, uint32_t extra);
ZELK_API void zelk_pm_patterns_one_pattern_destroy(zelk_pm_one_pattern *entry);
ZELK_API const char *zelk_pm_one_pattern_get_lss_str(const zelk_pm_one_pattern *entry);
ZELK_API uint32_t zelk_pm_one_pattern_get_lss_size(const zelk_pm_one_pattern *entry);
ZELK_API const char *zelk_pm_one_pattern_get_re_str(const zelk_pm_one_pattern *entry);
ZELK_API uint32_t zelk_pm_one_pattern_get_re_size(const zelk_pm_one_pattern *entry);

/* Reads a leading metadata block of *text: sets or clears bits of *flags, gives the LSS
 * (pointing into the text) when allow_lss and lss are given, and moves *text and *text_len
 * past the block. A text without a block is left alone. 0 or -1. */
ZELK_API int zelk_pm_patterns_parse_metadata(const char **lss, uint32_t *lss_len, const char **text,
                                             uint32_t *text_len, uint32_t *flags, int allow_lss);
/* *has becomes 1 when the text's metadata sets a flag or gives a non-empty LSS. 0 or -1. */
ZELK_API int zelk_pm_pattern_has_metadata(const char *text, uint32_t length, int *has);
/* For an entry with ZELK_PM_PATT_UTF8 or ZELK_PM_PATT_BOUND, *copy receives a fresh entry to
 * rewrite (the caller destroys it); otherwise *copy is NULL and the entry itself is used. */
ZELK_API int zelk_pm_copy_users_curr_patt(const zelk_pm_one_pattern *entry,
                                          zelk_pm_one_pattern **copy);
/* Rewrites the entry's expression to match whole words only. 0 or -1. */
ZELK_API int zelk_pm_create_bounded_patt(zelk_pm_one_pattern *entry);

/* Reads one exported-pattern record (u32 id, u32 flags, u32 length L, L bytes) from the image
 * (flat at *cursor when vbuf is NULL, else from vbuf at vbuf_pos), lowering *left, and writes
 * it as it stands (12 + L bytes) at *dst, advancing *dst past it.
 * room is the destination's size in bytes: the number of bytes that may be written at *dst.
 * A record that does not fit in room is refused before anything is written, as is one that
 * passes the image's end. 0 or -1. */
ZELK_API int zelk_pm_read_pattern_data_from_buffer(uint8_t **cursor, uint32_t *left,
                                                   struct zelk_vbuf *vbuf,
                                                   struct zelk_vbuf_iter *vbuf_pos, uint8_t **dst,
                                                   uint32_t room);

/* ---- Verifier: checks a management tool runs on a user's expression ---- */

/* The matcher of the constructs the older regular-expression engine reads differently. */
typedef struct zelk_pm_regexp_verify_handle {
    zelk_pm_h *pm;
} zelk_pm_regexp_verify_handle;

/* What a meaning check found. code 0 success, else negative; severity 0 none, 1 to 3;
 * message static text; offset the construct's last byte in the expression, else -1. */
typedef struct zelk_pm_regexp_verify_result {
    zelk_pm_error error; /* of the syntax check */
    int32_t code;
    int32_t severity;
    const char *message;
    int32_t offset;
} zelk_pm_regexp_verify_result;

/* NULL on failure. */
ZELK_API zelk_pm_regexp_verify_handle *zelk_pm_regexp_verify_init(void);
ZELK_API void zelk_pm_regexp_verify_fini(zelk_pm_regexp_verify_handle *handle); /* accepts NULL */
/* 0 when the expression means the same to both engines; else -1 with the reason in result
 * (-1 also for a NULL handle, expression or result, which leave result alone). */
ZELK_API int zelk_pm_regexp_verify_identical_meaning(zelk_pm_regexp_verify_handle *handle,
                                                     const char *expression, uint32_t length,
                                                     uint32_t compile_flags, uint32_t pattern_flags,
                                                     zelk_pm_regexp_verify_result *result);
/* Compiles the expression alone under the restricted syntax. 0, or -1 with the reason in
 * error (may be NULL); error->pattern_buf, when set, is the caller's expression. */
ZELK_API int zelk_pm_verify_syntax(const char *expression, uint32_t length, uint32_t compile_flags,
                                   uint32_t pattern_flags, zelk_pm_error *error);
/* The older engine's check, which is not part of this library: 0 always. */
ZELK_API int zelk_regexp_verify_syntax(const char *expression, uint32_t length);

/* Maps compile flags | pattern flags (one word) to the PCRE options the PCRE engine compiles
 * with, into *options: PCRE_NO_AUTO_CAPTURE and PCRE_UNGREEDY always, PCRE_DOTALL unless
 * ZELK_PM_COMP_NOT_DOTALL. -1 (nothing written) when both DOTALL flags are set. */
ZELK_API int zelk_pm_flags_to_pcre_flags(uint32_t flags, int *options);

ZELK_END_DECLS

#endif
