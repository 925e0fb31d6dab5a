// Character ranges below the handle: the ASCII byte map and the UTF-8 range that renders its
// code points as the text of a byte-level expression. Hidden from the library's exports.
#pragma once

#include <cstdint>

#include "zelk_pm.h"
#include "zelk_pmglob.h"

enum { ZELK_PMGLOB_RANGE_ASCII = 0, ZELK_PMGLOB_RANGE_UTF8 = 1 };

// The handle the parser keeps in a range token.
struct zelk_pmglob_range {
    uint32_t kind;          // ZELK_PMGLOB_RANGE_*
    uint32_t escaped_alnum; // 1 once a backslash escape of one letter or digit was added
    void *body;             // zelk_pmascii_range or zelk_pmutf8_range
};

struct zelk_pmascii_range {
    uint8_t min; // smallest byte ever added (removals included); 255 when empty
    uint8_t max; // largest byte ever added; 0 when empty
    uint8_t member[256];
    uint32_t negate; // the consumer takes the complement
};

// One excluded span of a negated UTF-8 class; the list starts with a head element (0, 0).
struct zelk_pm_logical_range_list_elm {
    uint32_t first, last; // inclusive code points
    zelk_pm_logical_range_list_elm *prev, *next;
};

// Inclusive code-point span.
struct zelk_pmutf8_span {
    uint32_t first, last;
};

struct zelk_pmutf8_range {
    uint32_t min;
    uint32_t max;
    char *text;        // rendered byte-level expression, not NUL-terminated
    uint32_t length;   // bytes of text in use
    uint32_t capacity; // bytes of the text buffer
    uint32_t has_alternation;
    uint32_t negate;
    zelk_pm_logical_range_list_elm *logical_list; // pending exclusions, NULL when none
    // What the text means, as sorted, disjoint, non-adjacent spans: merges and exclusions of
    // one range into another work on these, never on the rendering.
    zelk_pmutf8_span *spans;
    uint32_t span_count;
    uint32_t span_capacity;
    uint32_t closed; // the pending exclusions were rendered as the complement
};

// Up to four encoded bytes and their count.
struct zelk_pmutf8_char {
    uint8_t bytes[4];
    uint8_t count;
};

// ---- UTF-8 ranges ----
zelk_pmutf8_range *zelk_pmutf8_range_create(void);
void zelk_pmutf8_range_destroy(zelk_pmutf8_range *r);
// hex 1 renders bytes as \xHH, 0 as themselves. 0 or -1.
int zelk_pmutf8_range_add_range(zelk_pmutf8_range *r, uint32_t first, uint32_t last, int positive,
                                int hex, zelk_pm_error *err);
int zelk_pmutf8_range_add_simple_backslash(zelk_pmutf8_range *r, uint32_t first, uint32_t last,
                                           zelk_pm_error *err);
// Closes src first; a single non-negated code point goes in as hex escapes.
int zelk_pmutf8_range_merge(zelk_pmutf8_range *src, zelk_pmutf8_range *dst, int positive);
int zelk_pmutf8_range_merge_logical_range(zelk_pmutf8_range *r, uint32_t first, uint32_t last);
// Renders pending exclusions as the complement; a no-op once closed. 0 or -1.
int zelk_pmutf8_range_handle_logical_range(zelk_pmutf8_range *r, zelk_pm_error *err);
int zelk_pmutf8_range_find_biggest_possible_range(const zelk_pmutf8_char *s, uint32_t class_end,
                                                  zelk_pmutf8_char *e);
uint32_t zelk_pmutf8_range_biggest_utf8_with_same_num_of_bytes(uint32_t count);
int zelk_pmutf8_range_create_range(zelk_pmutf8_range *r, const zelk_pmutf8_char *s,
                                   const zelk_pmutf8_char *e, int hex);
int zelk_pmutf8_range_num_to_utf8(uint32_t code_point, zelk_pmutf8_char *out);
int zelk_pmutf8_range_utf8_to_num(const zelk_pmutf8_char *in, uint32_t *code_point);
int zelk_pmutf8_range_make_sure_we_have_enough_space(zelk_pmutf8_range *r, uint32_t n);
int zelk_pmutf8_range_write_OR_char_to_buf(zelk_pmutf8_range *r);
zelk_pm_logical_range_list_elm *zelk_pmutf8_range_logical_range_create(uint32_t first,
                                                                       uint32_t last);
// The rendered text of a UTF-8 range, closed first: what the UTF-8 rewriting splices into
// the byte expression. NULL when the range is not UTF-8 or cannot be closed. The text is not
// NUL-terminated and stays the range's.
const char *zelk_pmutf8_range_get_text(zelk_pmglob_range *range, uint32_t *length,
                                       uint32_t *has_alternation);

// ---- ASCII ranges ----
zelk_pmascii_range *zelk_pmascii_range_create(void);
int zelk_pmascii_range_add_range(zelk_pmascii_range *r, uint32_t first, uint32_t last, int positive,
                                 zelk_pm_error *err);
void zelk_pmascii_range_merge(const zelk_pmascii_range *src, zelk_pmascii_range *dst);
char *zelk_pmascii_range_return_one_char_string(const zelk_pmascii_range *r, uint32_t *out_size);
