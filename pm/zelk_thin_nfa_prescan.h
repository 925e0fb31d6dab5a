// The pre-scan export: the "CSRP" blob an outside pre-scanner runs, cut out of a thin NFA
// image ("NZRS") by reading the image's bytes alone.
#pragma once

#include <cstdint>

// The header fields of a thin NFA image that the blob carries.
struct zelk_thin_nfa_prescan_header {
    uint32_t flags;
    int32_t min_offset;
    int32_t max_offset;
    uint32_t bnfa_len; // max_offset - min_offset
};

// Reads and checks the header of a thin NFA image of len bytes: its magic, offsets that do
// not run backwards, and room for the translation map and the BNFA. 0, or -1 after the message.
int read_serialized_thinnfa_header(const uint8_t *image, uint32_t len,
                                   zelk_thin_nfa_prescan_header *out);
// The blob's size: 0 with *size, or -1 when the header is bad.
int zelk_thin_nfa_get_prescan_pm_len(const uint8_t *image, uint32_t len, uint32_t *size);
// Writes the blob, with the pre-scan id, into dst, which must be exactly the blob's size. 0 or
// -1; nothing is written past dst_len bytes.
int zelk_thin_nfa_get_prescan_pm(const uint8_t *image, uint32_t len, uint8_t *dst, uint32_t dst_len,
                                 uint32_t prescan_id);
