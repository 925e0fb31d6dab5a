/* Character and string helpers of the pattern matcher: ASCII classes that no locale changes,
 * bounded string functions over byte counts, printable renderings of bytes, and the lookup3
 * byte hash. */
#ifndef ZELK_PM_GLUE_H
#define ZELK_PM_GLUE_H

#include <stddef.h>
#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

/* Classes: only the low 8 bits of c count; 1 or 0. Bytes 0x80-0xFF are in no class but
 * is_not_special. */
ZELK_API int is_alpha(int c);
ZELK_API int is_digit(int c);
ZELK_API int is_lower(int c);
ZELK_API int is_upper(int c);
ZELK_API int is_xdigit(int c);
ZELK_API int is_space(int c);      /* the blank only */
ZELK_API int is_whitespace(int c); /* tab, newline, blank */
ZELK_API int is_word_character(int c);
ZELK_API int is_punct(int c);
ZELK_API int is_print(int c);       /* blank, letters, digits, punctuation */
ZELK_API int is_not_special(int c); /* every byte but '"', '\'', ',' and '\\' */
/* The low byte with ASCII case changed. */
ZELK_API int to_lower(int c);
ZELK_API int to_upper(int c);

ZELK_API uint32_t pm_strlen(const char *s);
ZELK_API char *pm_strcat(char *destination, const char *source);
/* Writes exactly n bytes: source up to its NUL, then NULs. */
ZELK_API char *pm_strncpy(char *destination, const char *source, uint32_t n);
/* n bytes as unsigned, through NULs: -1, 0 or 1. */
ZELK_API int pm_strncmp(const char *a, const char *b, uint32_t n);
ZELK_API int pm_strnicmp(const char *a, const char *b, uint32_t n);
ZELK_API char *pm_strnchr(const char *s, uint32_t n, int c);
/* First place where needle's needle_length bytes stand wholly within haystack_length bytes and
 * before the haystack's NUL; the haystack for an empty needle; else NULL. */
ZELK_API char *pm_strnstr(const char *haystack, const char *needle, uint32_t haystack_length,
                          uint32_t needle_length);
/* Plain bytes, no terminators; note the needle comes first. */
ZELK_API void *pm_memmem(const void *needle, uint32_t needle_length, const void *haystack,
                         uint32_t haystack_length);
/* Copies exactly n bytes (bytes after a NUL become NUL; no terminator is added) with the
 * matcher allocator; free it with the length, zelk_pmglob_memory_kfree_ex_(*out, n, ...).
 * NULL data or n 0: 0 with *out NULL. Negative n or no memory: -1 with *out NULL and
 * *out_len 0. */
ZELK_API int pm_strdup(const char *data, int n, char **out, int *out_len);
/* Prints each byte as itself or as \x<hex>, then a newline. */
ZELK_API void pm_dump_str(const char *data, uint32_t n);
/* Renderings for messages into one process-wide 200-byte buffer (each call overwrites it):
 * printable bytes as themselves, others as \x<2 hex digits>; cut at 199 characters. */
ZELK_API const char *pm_str_printable(const void *data, uint32_t n);
/* The same with '"' also as \x22. */
ZELK_API const char *pm_str_printable_quoted(const void *data, uint32_t n);

/* lookup3's hashlittle: reads only the key's bytes, whatever its alignment. */
ZELK_API uint32_t hashlittle(const void *key, size_t length, uint32_t initval);

ZELK_END_DECLS

#endif
