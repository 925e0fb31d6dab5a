/* The pattern matcher (zelk_pm_*): error record, flag tables, common statistics records. */
#ifndef ZELK_PM_H
#define ZELK_PM_H

#include <stdint.h>

#include "zelk_export.h"
#include "zelk_pmglob.h"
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

/* Kernel-only deserialisers: nothing to do in user space, return 0. */
ZELK_API int zelk_pm_kernel_deserialize(void);
ZELK_API int zelk_pm_kernel_deserialize_ex(void);

ZELK_END_DECLS

#endif
