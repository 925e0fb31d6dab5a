// Text helpers: Unicode classes and simple case folding, UTF-8 compare, IPv4 text, bounded
// string helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// ICU's classes (u_isspace, u_ispunct) and simple case folding (u_foldCase, default
// option); code points above U+10FFFF are neither and fold to themselves.
int vq_u_isspace(uint32_t code_point);
int vq_u_ispunct(uint32_t code_point);
uint32_t vq_u_simple_fold_case(uint32_t code_point);

// Trail-byte count of each lead byte; 0xF8-0xFF (and trail bytes) are not leads.
extern const uint8_t utf8_countTrailBytes[256];
// Decodes one code point; returns its byte length, 0 for a bad lead byte or a truncated or
// malformed sequence (a missing trail byte). The check is structural: overlong forms and
// surrogates decode to their values.
int plat_utf8_decode(const uint8_t *text, size_t length, uint32_t *code_point);

enum { VQ_UTF8_CASELESS = 1, VQ_UTF8_BACKWARDS = 2 };
// Compares pattern with the start of text (backwards: the end of pattern with the end of
// text, i.e. with the bytes just before text + text_length), one character at a time, until
// a character differs or either side runs out. *matched gets the pattern bytes matched and
// *consumed the text bytes they took; both count whole characters, and with folding they can
// differ (U+212A KELVIN SIGN matches "k"). Returns 0 when the whole pattern matched
// (*matched == pattern_length; an empty pattern always does), else 1.
// Caseless: characters are equal when their simple case folds (vq_u_simple_fold_case) are.
// A byte that does not start a valid sequence (plat_utf8_decode) is a unit of its own and
// equals only the same byte; backwards, a character is recognised when its lead byte announces
// exactly the trail bytes that follow it.
int vq_utf8_compare(const uint8_t *text, size_t text_length, size_t *consumed,
                    const uint8_t *pattern, size_t pattern_length, size_t *matched, int flags);

// Dotted IPv4 text, strictly: four decimal fields 0-255 without leading zeros, nothing
// around them (inet_pton). 1 when valid; the value in network order (0 for invalid text).
int VQ_IsIpAddr(const char *text);
uint32_t VQ_IpStringToIpAddr(const char *text);

// vsnprintf that always terminates a non-empty buffer; returns what vsnprintf returns (the
// full length, so a result >= size means truncated). A NULL buffer or size 0 only measures.
int VqSnprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
size_t VqStrnlen(const char *text, size_t max); // 0 for NULL
// The value of one hexadecimal digit (either case), -1 for any other character.
int plat_hex_value(char c);
// Decimal text to u64: leading blanks and a '+' are skipped, it stops at the first non-digit
// and saturates at UINT64_MAX.
uint64_t vq_atoui64(const char *text);
