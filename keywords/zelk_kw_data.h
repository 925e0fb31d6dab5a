// The keywords data and content: a literal searched with Boyer-Moore in the keyword's window,
// the part's offset moving behind the match. The only kinds that offer the rule's LSS.
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"

// An LSS request of the rule text ("lss", "lss:only", "lss:OFFSET,LENGTH", or content's
// "fast_pattern" in the same forms).
enum : uint32_t {
    ZELK_KW_LSS_NONE = 0,
    ZELK_KW_LSS_WHOLE = 1, // the whole literal
    ZELK_KW_LSS_ONLY = 2,  // the whole literal, and the keyword serves only the LSS
    ZELK_KW_LSS_SLICE = 4, // [offset, offset + length) of the literal
};
struct zelk_kw_data_lss {
    uint32_t offset;
    uint32_t length;
    uint32_t type;
};

struct zelk_kw_data {
    zelk_kw_abs abs;
    uint8_t *pattern;      // m + 1 bytes with a NUL; lower-cased when nocase
    uint32_t pattern_len;  // m
    uint32_t max_len_skip; // the smallest period (m without one), at most 255
    uint8_t *shift_table;  // good-suffix table, m bytes
    uint8_t *skip_table;   // bad-character table, 256 bytes
    zelk_kw_data_lss *lss; // kept by content only (for writing back), else NULL
    // Not written to images: pattern and both tables sit in one shared-memory block that
    // starts at pattern (a keyword read back with a shared-memory context).
    uint32_t shared;
};

// Create slots: data's table (the LSS request dropped) and content's (kept).
zelk_kw_abs *zelk_kw_data_create(zelk_kw_creation_data *cd);
zelk_kw_abs *zelk_kw_content_create(zelk_kw_creation_data *cd);
// Both: the record with properties 0x1d, the attributes of table, the LSS literal into cd, the
// tables. NULL with the reason in cd->error and nothing left behind.
zelk_kw_abs *zelk_kw_data_create_ex(zelk_kw_creation_data *cd, const zelk_kw_attr *table,
                                    uint32_t rows, int keep_lss);
int zelk_kw_data_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                         uint32_t start, uint32_t size, int came_back, uint32_t *state,
                         uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                         int32_t *extractions);
// 40 + 8 + 2m.
uint32_t zelk_kw_data_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_data_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_data_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_data_destroy(zelk_kw_abs *kw, void *shmem);
// Frees the pattern, the tables and the LSS request unless they sit in shared memory.
void zelk_kw_data_destroy_not_shared_internals(zelk_kw_data *kw);
int zelk_kw_construct_kw_data(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name);

// The text form of a literal (plain where safe, |HH| otherwise) in a new buffer of *out_size
// bytes, the text and a NUL (matcher allocator). 0 or -1.
int zelk_kw_data_construct_data_pattern(const uint8_t *bytes, uint32_t len, char **out,
                                        uint32_t *out_size);
// content's LSS request as text into out (room for 32 bytes): "lss", "lss:only" or
// "lss:OFFSET,LENGTH"; *len 0 and no text without a request. 0, or -1 for an unknown type.
int zelk_kw_content_lss(const zelk_kw_abs *kw, char *out, int32_t *len);

// The handlers of the pattern ("data:", "content:") and of an LSS request ("lss",
// "fast_pattern").
int zelk_kw_data_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_data_lss_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
