// Boyer-Moore search of one literal: a bad-character table of 256 bytes and a good-suffix
// table of m bytes, every shift a byte capped at 255, case-sensitive or caseless (the pattern
// lower-cased, the text folded as it is read).
#pragma once

#include <cstdint>

// 256 bytes (matcher allocator): L = min(m, 255) for bytes not among the pattern's last L, else
// the distance of their last occurrence from the end; with nocase both cases of a letter. NULL
// when out of memory.
uint8_t *zelk_bm_create_skiptable(const uint8_t *pattern, uint32_t m, int nocase);
// m bytes (matcher allocator), and *max_len_skip: the pattern's smallest period (m without
// one), capped at 255. NULL when out of memory.
uint8_t *zelk_bm_create_shifttable(const uint8_t *pattern, uint32_t m, uint32_t *max_len_skip);
// Frees both tables (256 and m bytes) and clears the pointers; NULL tables are skipped.
void zelk_bm_destroy(uint8_t **skip_table, uint8_t **shift_table, uint32_t m);
// The first occurrence of the pattern at or after start in size bytes of text: its position
// with *found 1, or *found 0. The caseless search wants a lower-cased pattern.
uint32_t zelk_bm_search(const uint8_t *text, uint32_t size, const uint8_t *pattern, uint32_t m,
                        const uint8_t *skip_table, const uint8_t *shift_table, uint32_t start,
                        int *found);
uint32_t zelk_bm_search_nocase(const uint8_t *text, uint32_t size, const uint8_t *pattern,
                               uint32_t m, const uint8_t *skip_table, const uint8_t *shift_table,
                               uint32_t start, int *found);

// suf[i] (m entries) = the number of bytes in which the pattern's end and the end of its first
// m - i bytes agree, suf[0] = m; found in linear time.
void zelk_bm_suffixes(const uint8_t *pattern, uint32_t m, uint32_t *suf);
