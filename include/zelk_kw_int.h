/* Number cells of rule keywords (zelk_kw_int_*): a keyword's offset, depth and the other
 * numbers of its rule text are either constants or the value that an earlier `extract`
 * keyword of the same rule reads from the data, looked up at execution time. */
#ifndef ZELK_KW_INT_H
#define ZELK_KW_INT_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* flags 0: not set. With ZELK_KW_INT_EXTRACTED, value is the position of the `extract`
 * keyword whose result is read; otherwise value is the number itself. */
typedef struct zelk_kw_int {
    uint32_t flags;
    int32_t value;
} zelk_kw_int;

#define ZELK_KW_INT_EXTRACTED 0x1u
#define ZELK_KW_INT_UNSIGNED 0x2u
#define ZELK_KW_INT_SIGNED 0x4u

/* Parse flags of a cell's value in rule text. */
#define ZELK_KW_PARSE_CONST_ONLY 0x1u /* a number only, no variable name */
#define ZELK_KW_PARSE_IP 0x2u         /* a dotted IPv4 address is a number too */
#define ZELK_KW_PARSE_UNSIGNED 0x4u   /* the cell is unsigned (else signed) */
#define ZELK_KW_PARSE_BASE8 0x8u
#define ZELK_KW_PARSE_BASE10 0x10u
#define ZELK_KW_PARSE_BASE16 0x20u /* none of the three: the text chooses */

/* One extracted value per keyword position of a rule. */
enum { ZELK_KW_INT_EXTRACTIONS = 100 };

/* cell = {UNSIGNED when parse_flags has ZELK_KW_PARSE_UNSIGNED, else SIGNED; 0}; *base (may be
 * NULL) = 8, 10 or 16 as the base flags say, else 0. */
ZELK_API void zelk_kw_int_init(zelk_kw_int *cell, uint32_t parse_flags, uint32_t *base);
/* Stores value; the flags stay as they are. */
ZELK_API void zelk_kw_int_set_const(zelk_kw_int *cell, int32_t value);
/* The constant, or for an extracted cell extractions[value] (ZELK_KW_INT_EXTRACTIONS entries).
 * An extracted cell without extractions or outside them is a broken invariant: it is
 * reported as an assertion and reads 0. */
ZELK_API int32_t zelk_kw_int_get_value(const zelk_kw_int *cell, const int32_t *extractions);
/* 1 when the cell names an extracted value. */
ZELK_API int zelk_kw_int_is_extracted(const zelk_kw_int *cell);
/* "uninitialized", "(ext_id=N)" or the number, for debug output. The text lives in one of
 * eight buffers of the calling thread, used in turn: eight results may share one message. */
ZELK_API const char *zelk_kw_int_format(const zelk_kw_int *cell);

ZELK_END_DECLS

#endif
