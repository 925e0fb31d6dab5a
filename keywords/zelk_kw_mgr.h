// The keyword manager: the second-tier engine of rules (row "KW"). Its compile turns one rule
// into a program of up to 100 keywords and names the rule's LSS; its execution runs the
// program over the part buffers with a back-track stack and reports one match.
#pragma once

#include <cstdint>

#include "keywords/zelk_kw.h"

// One block of the matcher allocator: this header and count keyword pointers.
struct zelk_kw_mgr {
    uint32_t count;                          // 1 to ZELK_KW_MAX_KEYWORDS
    uint32_t part_counts[ZELK_KW_MAX_PARTS]; // keywords examining each part
    zelk_pm_stats_common stats;              //
    zelk_kw_abs *keywords[];                 // in rule order
};
inline size_t zelk_kw_mgr_size(uint32_t count) {
    return sizeof(zelk_kw_mgr) + sizeof(zelk_kw_abs *) * count;
}

// ---- compile side ----

// The compile slot: a new manager for p->pattern, with the rule's LSS in p's out words, or
// NULL with the reason in p->err.
void *zelk_pm_compile_keywords(zelk_tier2_compile_params *p);
// Parses the rule text into keywords[0..*count-1] (*count: the array's room on entry). On
// success *lss (NULL when the rule names none; lss_len + 1 bytes, matcher allocator, the
// caller's), *lss_len and *lss_part hold the rule's LSS. -1 leaves nothing behind.
int zelk_kw_mgr_add_kw(zelk_pm_set *pm_set, zelk_kw_abs **keywords, uint32_t *count,
                       const char *text, char **lss, uint32_t *lss_len, uint32_t *lss_part,
                       int user_lss_given, zelk_hash *part_dictionary, void *global_params,
                       int keep_lss_only, uint32_t pattern_extra, uint32_t user_id,
                       zelk_pm_error *err);
// The rule as the keywords read it, into dst (size + 1 bytes): behind an optional "delim=C;",
// C stands for '"'; whitespace before a comma or semicolon outside quotes goes. 0 or -1.
int zelk_kw_mgr_copy_rule(const char *text, uint32_t size, char *dst);
// *end: the first ';' outside quotes from text on. 0 or -1.
int zelk_kw_mgr_next_kw(char *text, uint32_t index, char **end);
// A manager of count (1..100) keywords; keywords NULL leaves the pointers zero. The keywords
// stay the caller's on failure. NULL on failure.
zelk_kw_mgr *zelk_kw_mgr_create(zelk_kw_abs **keywords, uint32_t count);
// Destroys every keyword (with shmem), the statistics and the manager. Accepts NULL.
void zelk_kw_mgr_destroy(void *mgr, void *shmem);
// Destroys and clears each non-NULL entry.
void zelk_kw_mgr_destroy_keywords(zelk_kw_abs **keywords, uint32_t count, void *shmem);
// The extraction dictionary of one compile: variable name -> keyword position; destroying it
// frees its keys. NULL on failure.
hash_t *zelk_pm_mgr_build_extractions_dictionary(void);
void zelk_pm_mgr_destory_extractions_dictionary(hash_t *extractions);
// zelk_pm_stats_common_init without per-pattern records. 0 or -1.
int zelk_kw_mgr_stats_alloc_and_init(zelk_pm_stats_common *stats);

// Row slots of the manager.
void zelk_kw_mgr_stats_print(void *mgr);
zelk_pm_stats_common *zelk_kw_mgr_get_common_stats(void *mgr);
int zelk_kw_mgr_dump(void *mgr, int format);

// ---- image and rule text (zelk_kw_mgr_image.cpp) ----

// The "GZRS" image: 148 + the sum of 4 + each keyword's size; 0 for NULL or when a keyword
// cannot say its size.
int zelk_kw_mgr_serialize_get_size(void *mgr);
// Writes the image at *cursor, advancing it and lowering *left. 0 or -1.
int zelk_kw_mgr_serialize(void *mgr, uint8_t **cursor, uint32_t *left);
// A new manager from an image (outside input) read through r, its state keywords naming set's
// databases; every keyword checked against its entry and its place. NULL with nothing left.
void *zelk_kw_mgr_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
// A copy through the image (zt buffer), its keywords read with shmem. NULL on failure.
void *zelk_kw_mgr_duplicate(zelk_pm_set *set, void *mgr, void *shmem);
// The program as rule text into buf (size bytes, cleared first): each keyword through its
// kind's construct slot, a keyword of part p > 0 with ", part: " and part_names[p]. 0 or -1.
int zelk_kw_mgr_decompile_keywords(void *mgr, char *buf, uint32_t size, char **part_names,
                                   uint32_t name_count);
// The length the text takes under the append rule (a data keyword's pattern counts its NUL):
// give the write-back this + 1 bytes. 0 or -1.
int zelk_kw_mgr_decompile_keywords_size(void *mgr, int *size, char **part_names,
                                        uint32_t name_count);
// One keyword through the construct slot of the type it is written back under. 0 or -1.
int construct_kw_string(const zelk_kw_abs *kw, char *dst, int32_t *remaining, int32_t *total,
                        const char *part_name);

// ---- run side ----

// One execution's state (zt allocation, 2148 bytes).
struct zelk_kw_exec_point {
    uint32_t offset;
    uint32_t end;
    int32_t keyword;
};
struct zelk_kw_exec_env {
    uint32_t kw_state[ZELK_KW_MAX_KEYWORDS]; // private word of each keyword, cleared at start
    int32_t extractions[ZELK_KW_MAX_KEYWORDS];
    uint32_t offset; // current offset in the current keyword's part
    uint32_t end;    // end of the current keyword's window
    int32_t current; // keyword to run next; -1 when the program has finished
    uint32_t depth;  // back-track points on the stack
    zelk_kw_exec_point stack[ZELK_KW_MAX_KEYWORDS];
    int32_t reserved; // -1
    uint32_t part_offsets[ZELK_KW_MAX_PARTS];
};
static_assert(sizeof(zelk_kw_exec_env) == 2148, "the environment holds no pointers");

enum zelk_kw_decision : int {
    ZELK_KW_DECISION_NONE = -1,
    ZELK_KW_DECISION_PASS = 0,
    ZELK_KW_DECISION_PASS_COME_BACK = 1,
    ZELK_KW_DECISION_PASS_MARKER = 2,
    ZELK_KW_DECISION_PASS_MARKER_COME_BACK = 3,
    ZELK_KW_DECISION_BACKTRACK = 4,
    ZELK_KW_DECISION_NO_MATCH = 5,
};
const char *zelk_kw_decision_name(int decision);

// The exec slot: runs the program and reports a match to ctx->on_match with the match
// information {0, ctx->match_start, 0, 0}. 0, or -1 when it cannot run or the callback refused.
int zelk_kw_mgr_tier2_exec(void *mgr, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                           zelk_vbuf *vbuf, uint32_t start, zelk_queue **matches, uint32_t flags,
                           zelk_pm_exec_opq *ctx);
// Runs the program over the buffers; *matched and *match_offset (the last byte of the last
// match, or 0). 0 or -1.
int zelk_kw_mgr_exec(const zelk_kw_mgr *mgr, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                     int *matched, uint32_t *match_offset, zelk_pm_exec_opq *ctx);
// A fresh environment, or NULL.
zelk_kw_exec_env *zelk_kw_mgr_prepare_exec_env(const zelk_kw_mgr *mgr);
// The window of kw over len bytes of its part. 0, or -1 when it does not fit (a non-match).
int zelk_kw_mgr_find_start_offset(const zelk_kw_abs *kw, zelk_kw_exec_env *env, uint32_t len,
                                  int came_back, uint32_t *start, uint32_t *size,
                                  const int32_t *extractions);
int zelk_kw_keyword_decision(const zelk_kw_abs *kw, int matched);
// Acts on the current keyword's result; clears *came_back, sets it after a pop. 0 or -1.
int zelk_kw_mgr_decision(const zelk_kw_mgr *mgr, zelk_kw_exec_env *env, int *came_back,
                         int matched);
void zelk_kw_mgr_advance(const zelk_kw_mgr *mgr, zelk_kw_exec_env *env);
// The on-demand part cache of the execution (ZELK_PM_ODP_CACHE_ENTRIES zeroed entries, zt
// allocation) in ctx->odp_cache, made when there is none. 0 or -1.
int zelk_kw_create_odp_cache(zelk_pm_exec_opq *ctx);
// Part part's data from the host's get_on_demand_part_cb. 0, or -1 (with *buf NULL, *len 0).
int zelk_kw_get_odp_buff(uint32_t part, zelk_pm_exec_opq *ctx, const uint8_t **buf, uint32_t *len);
