/* Pattern model (zelk_pmglob_*): the matcher's allocator, pattern strings and lists, match
 * records, uuids, character ranges, translation tables and the reentrant buffer context. */
#ifndef ZELK_PMGLOB_H
#define ZELK_PMGLOB_H

#include <stddef.h>
#include <stdint.h>

#include "zelk_export.h"
#include "zelk_queue.h"

ZELK_BEGIN_DECLS

struct zelk_pm_error;

/* The matcher's allocator: the zt wrappers plus a byte counter of what the matcher holds. */
ZELK_API void *zelk_pmglob_memory_kmalloc_ex_(size_t size, const char *tag, int flags,
                                              const char *file, int line);
ZELK_API void *zelk_pmglob_memory_krealloc_ex_(void *block, size_t old_size, size_t new_size,
                                               const char *tag, int flags, const char *file,
                                               int line);
ZELK_API void zelk_pmglob_memory_kfree_ex_(void *block, size_t size, const char *tag,
                                           const char *file, int line);
ZELK_API int zelk_pmglob_memory_get_alloc_total(void);
/* Prints the leak report; returns the counter. */
ZELK_API int zelk_pmglob_memory_check_leaks(void *context, int flag);

ZELK_API int zelk_pmglob_matches_pool_init(void);
ZELK_API void zelk_pmglob_matches_pool_fini(void);

/* ---- Pattern strings ---- */

/* One pattern as the engines compile it. The record and pattern (size + 1 bytes, the last a
 * NUL that size does not count) come from the matcher allocator. */
typedef struct zelk_pmglob_string {
    char *pattern;
    uint32_t size;
    int32_t id;
    uint32_t flags; /* ZELK_PM_PATT_* */
} zelk_pmglob_string;

ZELK_API zelk_pmglob_string *zelk_pmglob_string_create(const char *bytes, uint32_t size, int32_t id,
                                                       uint32_t flags);
/* Every NUL byte of the input becomes the escape backslash, 'x', '0', '0'; a NUL that follows
 * an odd run of backslashes is refused (NULL). */
ZELK_API zelk_pmglob_string *zelk_pmglob_string_create_replace_nulls(const char *bytes,
                                                                     uint32_t size, int32_t id,
                                                                     uint32_t flags);
ZELK_API zelk_pmglob_string *zelk_pmglob_string_dup(const zelk_pmglob_string *s);
ZELK_API void zelk_pmglob_string_destroy(zelk_pmglob_string *s); /* accepts NULL */
/* The argument of these five must not be NULL (unchecked). */
ZELK_API char *zelk_pmglob_string_get_pattern(const zelk_pmglob_string *s);
ZELK_API uint32_t zelk_pmglob_string_get_size(const zelk_pmglob_string *s);
ZELK_API int32_t zelk_pmglob_string_get_id(const zelk_pmglob_string *s);
ZELK_API uint32_t zelk_pmglob_string_get_flags(const zelk_pmglob_string *s);
ZELK_API void zelk_pmglob_string_set_id(zelk_pmglob_string *s, int32_t id);
/* 0, or -1 for NULL. */
ZELK_API int zelk_pmglob_string_set_flags(zelk_pmglob_string *s, uint32_t flags);
ZELK_API int zelk_pmglob_string_add_flags(zelk_pmglob_string *s, uint32_t flags);
/* A copy of the bytes without the NUL (matcher allocator, size bytes; the caller frees it with
 * that size). NULL and 0 for a NULL string or a failed allocation. */
ZELK_API void zelk_pmglob_string_save(const zelk_pmglob_string *s, char **out_bytes,
                                      uint32_t *out_size);
ZELK_API void zelk_pmglob_string_dump(const zelk_pmglob_string *s);
/* A printable rendering in a process-wide static buffer: for debug messages only. */
ZELK_API const char *zelk_pmglob_string_to_debug_charp(const zelk_pmglob_string *s);

/* ---- Pattern lists: a platform list that owns its strings ---- */
typedef struct plat_list zelk_pmglob_patterns;

ZELK_API zelk_pmglob_patterns *zelk_pmglob_patterns_create(void);
/* Inserts a copy of s at the end; 0 or -1. */
ZELK_API int zelk_pmglob_patterns_add(zelk_pmglob_patterns *list, const zelk_pmglob_string *s);
ZELK_API void zelk_pmglob_patterns_destroy(zelk_pmglob_patterns *list); /* accepts NULL */
/* flags: ZELK_PM_PATT_CASELESS folds letters, ZELK_PM_COMP_DIGITLESS folds digits to '0'. */
ZELK_API void zelk_pmglob_patterns_convert_all_patts_to_lower(zelk_pmglob_patterns *list,
                                                              uint32_t flags);
ZELK_API void zelk_pmglob_patterns_dump(zelk_pmglob_patterns *list);

/* ---- Match records ---- */
#define ZELK_PMGLOB_MATCH_ALL_OFFSETS 1u
#define ZELK_PMGLOB_MATCH_IN_PRESENT_BUFFER 2u
#define ZELK_PMGLOB_MATCH_REDUCED_LENGTH 4u

/* 36 bytes. */
typedef struct zelk_pmglob_match_data {
    int32_t id;
    uint32_t offset;       /* of the match's last byte */
    uint32_t first_offset; /* offset as first set; never lowered */
    uint32_t flags;        /* ZELK_PMGLOB_MATCH_* */
    uint32_t match_start_hint;
    uint8_t extra[16];
} zelk_pmglob_match_data;

/* Uninitialised; NULL on failure. */
ZELK_API zelk_pmglob_match_data *zelk_pmglob_match_data_alloc(void);
/* extra may be NULL (16 zero bytes). */
ZELK_API void zelk_pmglob_match_data_set(zelk_pmglob_match_data *m, int32_t id, uint32_t offset,
                                         uint32_t flags, uint32_t match_start_hint,
                                         const uint8_t *extra);
/* id and offset are required; first_offset, match_start_hint and extra (16 bytes) may be
 * NULL. */
ZELK_API void zelk_pmglob_match_data_get(const zelk_pmglob_match_data *m, int32_t *id,
                                         uint32_t *offset, uint32_t *first_offset,
                                         uint32_t *match_start_hint, uint8_t *extra);
ZELK_API int zelk_pmglob_is_match_offset_in_present_buffer(const zelk_pmglob_match_data *m);
/* Also the element destructor of result queues. */
ZELK_API void zelk_pmglob_match_data_free(zelk_pmglob_match_data *m);
/* Queues m in *queue_ptr (a zelk_queue, created when NULL). 0: queued, the queue owns m;
 * 1: a duplicate, not queued (the caller frees m); -1: failure (the caller frees m).
 * A duplicate in ascending order updates the queued record: a lower offset replaces its
 * offset and its start hint together; at an equal offset the larger hint stays. */
ZELK_API int zelk_pmglob_match_data_enqueue(zelk_queue **queue_ptr, zelk_pmglob_match_data *m,
                                            int ascending);

/* ---- Uuids of matchers and PM sets: 16 bytes, compared and copied as raw bytes ---- */
typedef struct zelk_pmglob_uuid {
    uint32_t words[4]; /* time, wrap << 16 | sequence, build counter, pid << 16 | 0xFFFE */
} zelk_pmglob_uuid;

/* Returns word 3; 0 (nothing done) for NULL. */
ZELK_API uint32_t zelk_pmglob_uuid_build(zelk_pmglob_uuid *uuid);
ZELK_API uint32_t zelk_pmglob_uuid_build_ex(zelk_pmglob_uuid *uuid, uint32_t value, int32_t time,
                                            int pid);
/* -1 when either is NULL, 0 when equal, 1 otherwise. */
ZELK_API int zelk_pmglob_uuid_cmp(const zelk_pmglob_uuid *a, const zelk_pmglob_uuid *b);
ZELK_API void zelk_pmglob_uuid_cpy(zelk_pmglob_uuid *dst, const zelk_pmglob_uuid *src);

/* ---- Character ranges: one bracket expression or class escape of a regular expression.
 * ASCII ranges are byte maps; UTF-8 ranges (flags with ZELK_PM_PATT_UTF8) render as the text
 * of a byte-level expression. ---- */
typedef struct zelk_pmglob_range zelk_pmglob_range;

ZELK_API zelk_pmglob_range *zelk_pmglob_range_create(uint32_t flags);
ZELK_API void zelk_pmglob_range_destroy(zelk_pmglob_range *range);
/* positive 1 adds first..last, 0 removes (ASCII) or excludes (UTF-8) them. 0 or -1. UTF-8:
 * add_range renders bytes as themselves, add_hexa_range as \xHH escapes. */
ZELK_API int zelk_pmglob_range_add_range(zelk_pmglob_range *range, uint32_t first, uint32_t last,
                                         int positive, struct zelk_pm_error *err);
ZELK_API int zelk_pmglob_range_add_hexa_range(zelk_pmglob_range *range, uint32_t first,
                                              uint32_t last, int positive,
                                              struct zelk_pm_error *err);
/* A character the pattern escaped with a backslash. */
ZELK_API int zelk_pmglob_range_add_simple_backslash(zelk_pmglob_range *range, uint32_t first,
                                                    uint32_t last, struct zelk_pm_error *err);
/* Adds src into dst (same kind); positive 0 excludes src's members (UTF-8). 0 or -1. */
ZELK_API int zelk_pmglob_range_merge(zelk_pmglob_range *src, zelk_pmglob_range *dst, int positive);
ZELK_API void zelk_pmglob_range_negate(zelk_pmglob_range *range);
ZELK_API int zelk_pmglob_range_is_negate(const zelk_pmglob_range *range);
/* Closes a class: a UTF-8 range with exclusions renders its complement. 0 or -1. */
ZELK_API int zelk_pmglob_range_handle_logical_range(zelk_pmglob_range *range,
                                                    struct zelk_pm_error *err);
ZELK_API uint32_t zelk_pmglob_range_get_first(const zelk_pmglob_range *range);
ZELK_API int zelk_pmglob_range_is_single(const zelk_pmglob_range *range);
/* The one value of a non-negated single range (ASCII: the byte; UTF-8: its UTF-8 bytes) in a
 * new block of *out_size bytes, not NUL-terminated, from the matcher allocator (free it with
 * that size); else NULL. */
ZELK_API char *zelk_pmglob_range_return_one_char_string(const zelk_pmglob_range *range,
                                                        uint32_t *out_size);

/* ---- Translation tables (256 bytes each) ---- */
/* flags 1 folds letters to lower case, flags 2 digits to '0'. */
ZELK_API void zelk_pmglob_char_xlation_build(uint32_t flags, uint8_t *table);
/* rings[b]: the next byte of the ring of bytes that fold to the same target. */
ZELK_API void zelk_pmglob_char_xlation_build_reverse(const uint8_t *table, uint8_t *rings);
/* rings may be NULL. */
ZELK_API void zelk_pmglob_char_xlation_dump(const uint8_t *table, const uint8_t *rings,
                                            const char *prefix);

/* ---- Reentrant buffer context: every get allocates, every free releases ---- */
typedef struct zelk_pmglob_ctx_reentrant {
    uint32_t size;
    uint32_t count;
    uint32_t params[2];
    uint32_t reserved;
} zelk_pmglob_ctx_reentrant;

/* params points to two words. mode and name are not stored. Returns 0. */
ZELK_API int zelk_pmglob_ctx_reentrant_create_ex(zelk_pmglob_ctx_reentrant *ctx,
                                                 const uint32_t *params, uint32_t size,
                                                 uint32_t count, int mode, const char *name);
ZELK_API void *zelk_pmglob_ctx_reentrant_get(zelk_pmglob_ctx_reentrant *ctx);
ZELK_API void zelk_pmglob_ctx_reentrant_free(zelk_pmglob_ctx_reentrant *ctx, void *buf);
ZELK_API void zelk_pmglob_ctx_reentrant_destroy(void *ctx);

ZELK_END_DECLS

#endif
