// The thin NFA: a compact Aho-Corasick automaton laid out as the byte-coded BNFA, the first
// tier of every matcher that is not a word list. This header holds the engine handle, the
// BNFA word coding and the entry points of its compile, run, image and check sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_queue.h"
#include "zelk_vbuf.h"

struct zelk_pm_exec_opq;
struct zelk_thin_nfa_dfa;

// ---- the BNFA ----
// A state is a signed byte offset from the origin: full states (256 i32 entries) fill
// [min_offset, 0) in 1024-byte steps; partial states, match words and jumps are 4-byte words
// in [0, max_offset). A word's type is its low two bits.
enum : uint32_t {
    ZELK_BNFA_WORD_HEADER = 0, // count x 4 in bits 0-7, failure (or jump) target in 8-31
    ZELK_BNFA_WORD_MATCH = 1,  // pattern-list offset in bits 8-31 (unsigned)
    ZELK_BNFA_FULL_SIZE = 1024,
    ZELK_BNFA_MAX_PARTIAL_TRANS = 63,
    ZELK_BNFA_MAX_NONNEG_AREA = 1u << 25, // a target index has 24 bits of 4-byte words
    ZELK_BNFA_MAX_PAT_ARRAY = 1u << 24,   // a match word has 24 bits of byte offset
    ZELK_BNFA_UNSET = 0x80000000u,
};

// Handle flags.
enum : uint32_t { ZELK_THIN_NFA_XLATION = 0x1, ZELK_THIN_NFA_ANCHORED_ROOT = 0x2 };

// The 24-bit target index of an offset: offset / 1024 below 0, offset / 4 from 0 on.
inline uint32_t zelk_bnfa_encode_target(int32_t offset) {
    int32_t index = offset < 0 ? offset / (int32_t)ZELK_BNFA_FULL_SIZE : offset / 4;
    return (static_cast<uint32_t>(index) & 0xFFFFFFu) << 8;
}
// The offset a header or transition word points at. Arithmetic shift: negative indexes are
// full states. 64-bit so that a crafted word cannot overflow before it is checked.
inline int64_t zelk_bnfa_decode_target(uint32_t word) {
    int32_t index = static_cast<int32_t>(word) >> 8;
    return index < 0 ? int64_t(index) * ZELK_BNFA_FULL_SIZE : int64_t(index) * 4;
}
// A match word's list offset: logical shift, the field is unsigned.
inline uint32_t zelk_bnfa_match_list(uint32_t word) {
    return word >> 8;
}
inline uint32_t zelk_bnfa_header_count(uint32_t word) {
    return (word & 0xFFu) >> 2;
}
inline uint32_t zelk_bnfa_word_type(uint32_t word) {
    return word & 3u;
}

// ---- the engine handle (matcher allocator) ----
struct zelk_thin_nfa {
    uint32_t num_pattern_ids; // highest compiled id + 1; sizes the per-pattern counters
    uint8_t *bnfa_block;      // max_offset - min_offset bytes
    uint8_t *bnfa;            // the origin: bnfa_block - min_offset
    int32_t min_offset;
    int32_t max_offset;
    uint32_t flags; // ZELK_THIN_NFA_*
    uint32_t num_match_states;
    uint32_t pat_array_size;
    uint8_t *pat_array; // lists {u32 n; n x {u32 id, u32 flags, u32 length}}
    zelk_pm_stats_common stats;
    uint32_t stat_states;
    uint32_t stat_final_states;
    uint32_t max_depth;
    uint8_t xlation_map[256];
    uint8_t *depth_map_block;
    uint32_t depth_map_size;
    uint8_t *depth_map; // depth_map_block + full states: indexed by negative full indexes too
    // Bit i set when a pattern list starts at byte 4 x i of pat_array: the check a pre-scan
    // result's list offsets must pass.
    uint32_t *list_starts;
    uint32_t list_starts_words;
    // Built in memory from the BNFA, shared by copies; NULL when the BNFA scans alone. The
    // compile builds it at once; a load leaves it to the handle's first scan. Published once
    // while other threads scan: dfa and dfa_state are read and written through std::atomic_ref
    // (zelk_thin_nfa_dfa.h), dfa_budget is set before the handle is handed out.
    zelk_thin_nfa_dfa *dfa;
    uint32_t dfa_state; // ZELK_THIN_NFA_DFA_SETTLED, _PENDING or _BUILDING
    size_t dfa_budget;  // the memory budget of a pending build
};

inline uint32_t zelk_bnfa_load(const uint8_t *origin, int64_t offset) {
    uint32_t w;
    std::memcpy(&w, origin + static_cast<ptrdiff_t>(offset), sizeof w);
    return w;
}
inline uint32_t zelk_thin_nfa_load_u32(const uint8_t *p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// From header s (>= 0), consumes raw byte b (c once translated): a transition, or a failure
// link, repeated, until a transition or a full table takes the byte. Gives the entry offset
// reached. The image check proves the walk ends.
inline int64_t zelk_bnfa_partial_next(const uint8_t *origin, int64_t s, uint8_t b, uint8_t c) {
    for (;;) {
        uint32_t w = zelk_bnfa_load(origin, s);
        uint32_t n = zelk_bnfa_header_count(w);
        const uint8_t *t = origin + static_cast<ptrdiff_t>(s) + 4;
        // The lists are sorted and short: look at every word without an early exit, so the
        // only branch is on the count.
        uint32_t hit = 0, found = 0;
        for (uint32_t k = 0; k < n; k++, t += 4) {
            uint32_t tw = zelk_thin_nfa_load_u32(t);
            bool eq = static_cast<uint8_t>(tw) == c;
            hit = eq ? tw : hit;
            found |= eq;
        }
        if (found)
            return zelk_bnfa_decode_target(hit);
        s = zelk_bnfa_decode_target(w);
        if (s < 0)
            return static_cast<int32_t>(zelk_bnfa_load(origin, s + 4 * static_cast<ptrdiff_t>(b)));
    }
}

// Index of a state in the depth map.
inline int64_t zelk_bnfa_depth_index(int64_t offset) {
    return offset < 0 ? offset / ZELK_BNFA_FULL_SIZE : offset / 4;
}
inline bool zelk_thin_nfa_is_list_start(const zelk_thin_nfa *nfa, uint32_t offset) {
    if (offset % 4 != 0 || offset >= nfa->pat_array_size || nfa->list_starts == nullptr)
        return false;
    uint32_t bit = offset / 4;
    return (nfa->list_starts[bit / 32] >> (bit % 32)) & 1u;
}

// ---- handle life (zelk_thin_nfa.cpp) ----
// A handle with a zeroed BNFA block and depth map, zeroed fields and statistics for
// num_pattern_ids patterns. NULL on failure (messages printed).
zelk_thin_nfa *zelk_thin_nfa_create(uint32_t num_match_states, int32_t min_offset,
                                    int32_t max_offset, uint32_t num_pattern_ids);
// The same, with statistics sized for stats_patterns ids (the image reader sizes them only
// once the image has proven its id count).
zelk_thin_nfa *zelk_thin_nfa_create_ex(uint32_t num_match_states, int32_t min_offset,
                                       int32_t max_offset, uint32_t num_pattern_ids,
                                       uint32_t stats_patterns);
void zelk_thin_nfa_destroy(void *nfa); // accepts NULL
// Builds list_starts from the pattern array (a list per count word). 0, or -1 when the
// array is not an exact run of lists with n >= 1 or the bitmap cannot be allocated.
int zelk_thin_nfa_index_lists(zelk_thin_nfa *nfa, const char **why);

// ---- the first-tier row ----
void *zelk_thin_nfa_compile(zelk_pmglob_patterns *lss_list, uint32_t comp_flags,
                            zelk_pm_error *err);
int zelk_thin_nfa_exec(void *nfa, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                       uint32_t vbuf_offset, zelk_queue **matches, uint32_t exec_flags,
                       zelk_pm_mask **masks, zelk_pm_exec_opq *ctx);
void *zelk_thin_nfa_duplicate(void *nfa);
int zelk_thin_get_serialize_size(void *nfa);
int zelk_thin_nfa_serialize(void *nfa, uint8_t **cursor, uint32_t *left);
void *zelk_thin_nfa_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                                zelk_vbuf_iter *vbuf_pos);
int zelk_thin_nfa_is_valid(void *nfa);
void zelk_thin_nfa_print_stats(void *nfa, int mode);
zelk_pm_stats_common *zelk_thin_nfa_get_common_stats(void *nfa);
int zelk_thin_nfa_dump(void *nfa, int format);

// ---- image check (zelk_thin_nfa_analyze.cpp) ----
// Proves that scans of nfa stay inside its blocks and terminate: offsets, the word walk of
// the non-negative area, every target, the pattern lists and the failure chains. 0, or -1
// with *why naming the first check that failed (static text).
int zelk_thin_nfa_check_image(const zelk_thin_nfa *nfa, const char **why);

// ---- seams for tests (hidden) ----
// 0: the scan choice decides; 1 or 4: every scan uses that many heads.
void zelk_thin_nfa_test_force_heads(int heads);
