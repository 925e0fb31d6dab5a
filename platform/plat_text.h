// Text helpers: Unicode classes and simple case folding, UTF-8 compare, IPv4 text, bounded
// string helpers.
#pragma once

#include <cstddef>
#include <cstdint>

int vq_u_isspace(uint32_t code_point);
int vq_u_ispunct(uint32_t code_point);
uint32_t vq_u_simple_fold_case(uint32_t code_point);

// Trail-byte count of each lead byte; 0xF8-0xFF (and trail bytes) are not leads.
extern const uint8_t utf8_countTrailBytes[256];
// Decodes one code point; returns its byte length, 0 for a bad lead byte or a truncated or
// malformed sequence.
int plat_utf8_decode(const uint8_t *text, size_t length, uint32_t *code_point);

enum { VQ_UTF8_CASELESS = 1, VQ_UTF8_BACKWARDS = 2 };
// Compares pattern against the start of text (or, backwards, against its end). A match
// sets *matched to the pattern length; *consumed tells the text bytes used. 0 on match.
int vq_utf8_compare(const uint8_t *text, size_t text_length, size_t *consumed,
                    const uint8_t *pattern, size_t pattern_length, size_t *matched, int flags);

// Dotted IPv4 text: test, and value in network order.
int VQ_IsIpAddr(const char *text);
uint32_t VQ_IpStringToIpAddr(const char *text);

int VqSnprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
size_t VqStrnlen(const char *text, size_t max);
// Decimal text to u64; stops at the first non-digit.
uint64_t vq_atoui64(const char *text);
