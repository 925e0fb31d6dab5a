/* The DFA (zelk_dfa_*): blocks of states with 256-entry transition tables and final pattern
 * ids; building, minimisation, execution into match records, match-start search, "DZRS"
 * images, statistics and dumps. */
#ifndef ZELK_DFA_H
#define ZELK_DFA_H

#include <stdint.h>

#include "zelk_export.h"
#include "zelk_queue.h"
#include "zelk_states.h"
#include "zelk_vbuf.h"

ZELK_BEGIN_DECLS

struct zelk_pm_error;
struct zelk_pm_mask;
struct zelk_pm_exec_opq;
struct zelk_pm_stats_common;
struct zelk_pmglob_match_data;

typedef struct zelk_dfa zelk_dfa;
typedef struct zelk_dfa_state zelk_dfa_state;
typedef struct zelk_dfa_stats zelk_dfa_stats;

/* Called for each state in id order; a non-zero result stops the walk and is returned. */
typedef int (*zelk_dfa_state_visitor_fn)(zelk_dfa_state *state, void *arg);

/* DFA flags read by the DFA itself. */
#define ZELK_DFA_FLAG_SMALL 0x100u            /* one block of 949 states, never more */
#define ZELK_DFA_FLAG_START_ANCHORED 0x20000u /* the expression is anchored at its start */
/* Multiline anchors: a leading '^' (every match starts at the data's start or after a line
 * break) and a final '$' (an anchored final also accepts right before a line break). The
 * line break is LF unless one of the form bits says otherwise; ANY is CR or LF. */
#define ZELK_DFA_FLAG_LINE_START 0x1u
#define ZELK_DFA_FLAG_LINE_END 0x2u
#define ZELK_DFA_FLAG_NEWLINE_CR 0x8u
#define ZELK_DFA_FLAG_NEWLINE_CRLF 0x10u
#define ZELK_DFA_FLAG_NEWLINE_ANY 0x20u

/* State flags. */
#define ZELK_DFA_STATE_FINAL 0x1u
#define ZELK_DFA_STATE_ANCHORED_FINAL 0x4u /* accepts only at the end of the last buffer */
#define ZELK_DFA_STATE_TRANSFORMED 0x8u    /* targets hold block << 13 | index */

/* ---- handle ---- */

/* A growing DFA (blocks added on demand) with index size 2. */
ZELK_API zelk_dfa *zelk_dfa_create(uint32_t flags, struct zelk_pm_error *err);
/* states > 0: fixed mode, every block allocated now for that many states (at most 60,784);
 * 0: growing mode. NULL on failure. */
ZELK_API zelk_dfa *zelk_dfa_create_block_dfa(uint32_t flags, struct zelk_pm_error *err,
                                             uint32_t states, uint16_t index_size,
                                             const char *name);
/* Frees the DFA with its states' lists, statistics and blocks; NULL is ignored. */
ZELK_API void zelk_dfa_destroy(zelk_dfa *dfa);
ZELK_API void zelk_dfa_add_flags(zelk_dfa *dfa, uint32_t flags);
ZELK_API uint32_t zelk_dfa_get_flags(zelk_dfa *dfa);
ZELK_API zelk_dfa_state *zelk_dfa_get_initial_state(zelk_dfa *dfa);
ZELK_API uint32_t zelk_dfa_get_num_of_states(zelk_dfa *dfa);
ZELK_API struct zelk_pm_stats_common *zelk_dfa_get_common_stats(zelk_dfa *dfa);
/* 0 means 60,784. */
ZELK_API void zelk_dfa_set_state_limit(zelk_dfa *dfa, uint32_t limit);
/* 0, or -1 when state is not one of the DFA's. */
ZELK_API int zelk_dfa_set_initial_state(zelk_dfa *dfa, zelk_dfa_state *state);
/* The first non-zero result of visitor, 0 after the last state, -1 for NULL arguments. */
ZELK_API int zelk_dfa_states_visitor(zelk_dfa *dfa, zelk_dfa_state_visitor_fn visitor, void *arg);
ZELK_API void zelk_dfa_clean_states_list(zelk_dfa *dfa);
/* A fixed-mode copy, or NULL. */
ZELK_API zelk_dfa *zelk_dfa_duplicate(zelk_dfa *dfa);
/* Prepares the DFA for execution; the same handle, or NULL after destroying it. */
ZELK_API zelk_dfa *zelk_dfa_finalize(zelk_dfa *dfa);
/* 1 when every state is reached from the initial state and has all 256 targets. */
ZELK_API int zelk_dfa_is_valid(zelk_dfa *dfa);
/* A new minimised DFA (the input stays the caller's), or NULL. */
ZELK_API zelk_dfa *zelk_dfa_minimize(zelk_dfa *dfa);

/* ---- states ---- */

/* NULL at the state limit (the error record says "too complex") or when no slot is left. */
ZELK_API zelk_dfa_state *zelk_dfa_state_create(zelk_dfa *dfa);
ZELK_API uint16_t zelk_dfa_state_get_id(zelk_dfa_state *state);
ZELK_API int zelk_dfa_state_add_trans(zelk_dfa_state *state, uint8_t byte, zelk_dfa_state *target);
ZELK_API int zelk_dfa_state_add_trans_insensitive(zelk_dfa_state *state, uint8_t byte,
                                                  zelk_dfa_state *target);
ZELK_API int zelk_dfa_state_add_trans_ex(zelk_dfa_state *state, uint8_t byte,
                                         zelk_dfa_state *target, int case_sensitive);
/* Build-time addressing; NULL when there is no transition. */
ZELK_API zelk_dfa_state *zelk_dfa_state_get_next_state(zelk_dfa_state *state, uint8_t byte);
/* 0 added, 1 already present, -1 no memory. */
ZELK_API int zelk_dfa_state_add_pattern_id(zelk_dfa_state *state, uint32_t id, uint32_t flags,
                                           uint32_t aux);
/* 0 or 1 as zelk_dfa_state_add_pattern_id, -1 on failure. */
ZELK_API int zelk_dfa_state_set_final(zelk_dfa_state *state, uint32_t id, uint32_t flags,
                                      uint32_t aux);
ZELK_API int zelk_dfa_state_set_anchored_final(zelk_dfa_state *state, uint32_t id);
ZELK_API int zelk_dfa_state_set_final_ex(zelk_dfa_state *state, uint32_t id, int anchored);
ZELK_API int zelk_dfa_state_is_final(zelk_dfa_state *state);
ZELK_API int zelk_dfa_state_is_anchored_final(zelk_dfa_state *state);
ZELK_API int zelk_dfa_state_copy_final_ids(zelk_dfa_state *dst, zelk_dfa_state *src);
/* The transition on byte of the one state in state's states list. */
ZELK_API zelk_dfa_state *zelk_dfa_state_move_orig(zelk_dfa_state *state, uint8_t byte);

/* ---- execution ---- */

/* Runs a finalised DFA over the scatter buffer (from stream offset start) and then the flat
 * buffer, queueing a match record per accepted pattern into *queue_ptr. masks: NULL or two
 * mask pointers, either may be NULL. 0 or -1. */
ZELK_API int zelk_dfa_exec(zelk_dfa *dfa, const uint8_t *data, uint32_t len, zelk_vbuf *vbuf,
                           uint32_t start, zelk_queue **queue_ptr, uint32_t flags,
                           struct zelk_pm_mask **masks, int count_stats);
/* The first-tier exec slot. */
ZELK_API int zelk_dfa_tier1_exec(zelk_dfa *dfa, const uint8_t *data, uint32_t len, zelk_vbuf *vbuf,
                                 uint32_t vbuf_offset, zelk_queue **queue_ptr, uint32_t flags,
                                 struct zelk_pm_mask **masks, struct zelk_pm_exec_opq *exec_opq);
/* The second-tier exec slot: the first buffer and the scatter buffer. */
ZELK_API int zelk_dfa_tier2_exec(zelk_dfa *dfa, const uint8_t **bufs, uint32_t *lens,
                                 uint32_t count, zelk_vbuf *vbuf, uint32_t start,
                                 zelk_queue **queue_ptr, uint32_t flags,
                                 struct zelk_pm_exec_opq *exec_opq);
/* The start offset of match (>= 0), -1 when none is found, -2 when a re-execution fails. */
ZELK_API int zelk_dfa_match_start_find(zelk_dfa *dfa, const uint8_t *data, uint32_t len,
                                       zelk_vbuf *vbuf, uint32_t flags,
                                       struct zelk_pmglob_match_data *match, uint32_t back_offset,
                                       int start_anchored, uint32_t pattern_flags);
/* 1 when the DFA run from stream offset s passes a final of pattern id at offset end, -1
 * when it does not, -2 when the run fails. */
ZELK_API int zelk_dfa_exec_match_start_is_match_at_offset(zelk_dfa *dfa, const uint8_t *data,
                                                          uint32_t len, zelk_vbuf *vbuf,
                                                          uint32_t flags, int32_t id, uint32_t end,
                                                          uint32_t s);

/* ---- image ---- */

/* The "DZRS" image size; 0 for NULL. */
ZELK_API int zelk_dfa_calculate_size(zelk_dfa *dfa);
ZELK_API uint32_t zelk_dfa_state_calculate_size(zelk_dfa_state *state);
/* Writes the image at *cursor, advancing it and lowering *left. 0, or -1 when it does not fit
 * (nothing written). */
ZELK_API int zelk_dfa_serialize(zelk_dfa *dfa, uint8_t **cursor, uint32_t *left);
ZELK_API int zelk_dfa_state_serialize(zelk_dfa_state *state, uint8_t **cursor, uint32_t *left);
ZELK_API int zelk_dfa_state_patterns_serialize(zelk_dfa_state *state, uint8_t **cursor,
                                               uint32_t *left);
/* Reads an image from the flat *cursor, or (vbuf given) from the scatter buffer at vbuf_pos;
 * *left falls as bytes are read. A new fixed-mode DFA, or NULL. */
ZELK_API zelk_dfa *zelk_dfa_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                                        zelk_vbuf_iter *vbuf_pos);

/* ---- statistics ---- */

ZELK_API int zelk_dfa_stats_alloc_and_init(zelk_dfa_stats *stats);
ZELK_API void zelk_dfa_stats_free(zelk_dfa_stats *stats);
ZELK_API int zelk_dfa_stats_copy(zelk_dfa_stats *dst, const zelk_dfa_stats *src);
/* 16 bytes: the common record's 8, states created, final markings. */
ZELK_API int zelk_dfa_stats_serialize(const zelk_dfa_stats *stats, uint8_t **cursor,
                                      uint32_t *left);
/* Reads what remains of the 16 bytes; the fields not read become 0. */
ZELK_API int zelk_dfa_stats_deserialize(zelk_dfa_stats *stats, uint8_t **cursor, uint32_t *left,
                                        zelk_vbuf *vbuf, zelk_vbuf_iter *vbuf_pos);
/* what 0: build part, 1: execution part, other: both. */
ZELK_API void zelk_dfa_stats_print(zelk_dfa *dfa, int what);

/* ---- dumps (printed whatever the topics) ---- */

ZELK_API int zelk_dfa_dump(zelk_dfa *dfa);
ZELK_API int zelk_dfa_dump_csv(zelk_dfa *dfa);
ZELK_API int zelk_dfa_dump_xml(zelk_dfa *dfa);
ZELK_API int zelk_dfa_dump_xml_all(zelk_dfa *dfa);

ZELK_END_DECLS

#endif
