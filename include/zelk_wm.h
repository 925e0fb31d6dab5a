/* The WM word matcher (zelk_wm_*): the first-tier engine of matchers compiled from word
 * lists, its engine slots and the UTF-8 word helpers the syntax checks share. */
#ifndef ZELK_WM_H
#define ZELK_WM_H

#include <stdint.h>

#include "zelk_export.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_queue.h"
#include "zelk_vbuf.h"

ZELK_BEGIN_DECLS

struct zelk_pm_mask;
struct zelk_pm_exec_opq;

/* Fills first-tier row 0 ("WM"). 0, or -1. */
ZELK_API int zelk_wm_init(void);

/* The engine's slots; handles are opaque. compile takes a list of zelk_pmglob_string whose
 * flags carry ZELK_PM_PATT_CASELESS and ZELK_PM_PATT_CONTINUOUS; NULL on failure (err says
 * why, with the pattern id). exec reports every hit through the context's on_match and
 * returns 0, -1 for bad arguments, or the first non-zero on_match result. */
ZELK_API void *zelk_wm_compile(zelk_pmglob_patterns *phrases, uint32_t comp_flags,
                               zelk_pm_error *err);
ZELK_API int zelk_wm_exec(void *wm_h, const uint8_t *buffer, uint32_t length, zelk_vbuf *vbuf,
                          uint32_t vbuf_offset, zelk_queue **matches, uint32_t exec_flags,
                          struct zelk_pm_mask **masks, struct zelk_pm_exec_opq *ctx);
ZELK_API void *zelk_wm_duplicate(void *wm_h);
ZELK_API int zelk_wm_get_serialize_size(void *wm_h);
ZELK_API int zelk_wm_serialize(void *wm_h, uint8_t **cursor, uint32_t *left);
ZELK_API void *zelk_wm_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                                   zelk_vbuf_iter *vbuf_pos);
ZELK_API void zelk_wm_destroy(void *wm_h);
/* mode 0 build statistics, 1 execution statistics, other both. Printed without a topic test. */
ZELK_API void zelk_wm_stats_print(void *wm_h, int mode);
ZELK_API zelk_pm_stats_common *zelk_wm_get_common_stats(void *wm_h);
ZELK_API int zelk_wm_dump(void *wm_h, int format);

/* 1 when the code point (-1: an invalid character) separates words: invalid, a space, a
 * punctuation mark, '<' or '>'. */
ZELK_API int zelk_wm_is_delimiter(int code_point);
/* The first UTF-8 character of bytes: its code point, or -1 (invalid lead byte: 1 byte
 * consumed; truncated: all consumed). *consumed gets the bytes taken. */
ZELK_API int zelk_wm_utf8_decode_char(const uint8_t *bytes, uint32_t length, uint32_t *consumed);

/* 0 when the phrase is valid UTF-8 with at least one character that is not a delimiter;
 * else -1 with the reason in error (may be NULL). */
ZELK_API int zelk_wm_verify_syntax(const char *phrase, uint32_t length, zelk_pm_error *error);

ZELK_END_DECLS

#endif
