/* NFAs with epsilon edges (zelk_nfa_*), built one regular-expression operation at a time in
 * a pool of DFA states, and the subset construction zelk_nfa2dfa that turns a finalized NFA
 * into a DFA. Sets of NFA states are found again through the process-wide keyed hash table
 * "states_hash_table", which zelk_nfa_init creates. */
#ifndef ZELK_NFA_H
#define ZELK_NFA_H

#include <stdint.h>

#include "zelk_dfa.h"
#include "zelk_export.h"
#include "zelk_states.h"

ZELK_BEGIN_DECLS

struct zelk_pm_error;
struct zelk_pmglob_range;

/* The end state of a finalized NFA accepts with this id; the subset construction gives the
 * DFA's finals the real pattern id. */
#define ZELK_NFA_FINAL_ID 0xbabababau

/* Pool flags the builders and the subset construction read. */
#define ZELK_NFA_FLAG_CASELESS 0x10000000u    /* byte edges for both letter cases */
#define ZELK_NFA_FLAG_NO_SINK 0x80u           /* end-anchored or word-bounded pattern */
#define ZELK_NFA_FLAG_START_ANCHORED 0x20000u /* copied to the DFA */
#define ZELK_NFA_ENV_FINALIZED 0x1u

typedef struct zelk_nfa zelk_nfa;
typedef struct zelk_nfa_env zelk_nfa_env;

/* One compilation's pool of states and the NFA handed over at finalization. */
struct zelk_nfa_env {
    zelk_dfa *pool;
    zelk_nfa *final_nfa; /* owned by the environment */
    uint32_t refcount;   /* live handles */
    uint32_t flags;      /* ZELK_NFA_ENV_FINALIZED */
};

/* A sub-automaton of the pool: its start and end state. */
struct zelk_nfa {
    zelk_nfa_env *env;
    zelk_dfa_state *start;
    zelk_dfa_state *end;
};

/* ---- the states table ---- */

/* Creates "states_hash_table_lock" and "states_hash_table"; needs the hash-table registry.
 * 0, or -1. */
ZELK_API int zelk_nfa_init(void);
ZELK_API void zelk_nfa_fini(void);

/* ---- environments and handles ---- */

ZELK_API zelk_nfa_env *zelk_nfa_env_create(uint32_t flags, struct zelk_pm_error *error);
/* 0, or -1 (nothing freed) while handles other than the finalized one are alive; NULL: 0. */
ZELK_API int zelk_nfa_env_destroy(zelk_nfa_env *env);
ZELK_API zelk_nfa *zelk_nfa_env_create_nfa(zelk_nfa_env *env);
/* Accepts NULL. */
ZELK_API void zelk_nfa_destroy(zelk_nfa *nfa);
/* The handle becomes the environment's: its start is the pool's initial state and its end
 * accepts (only at the end of the data when end_anchored). 0, or -1. */
ZELK_API int zelk_nfa_env_finalize(zelk_nfa_env *env, zelk_nfa *nfa, int end_anchored);
/* The pool, or NULL before finalization. */
ZELK_API zelk_dfa *zelk_nfa_env_get_dfa(zelk_nfa_env *env);

/* A pool state with an empty epsilon list, or NULL. */
ZELK_API zelk_dfa_state *zelk_nfa_create_state(zelk_nfa_env *env);
/* 0, or -1. */
ZELK_API int zelk_nfa_add_epsilon(zelk_dfa_state *from, zelk_dfa_state *to);

/* ---- builders: each consumes the handles it is given; a handle or NULL ---- */

ZELK_API zelk_nfa *zelk_nfa_build_empty_nfa(zelk_nfa_env *env);
ZELK_API zelk_nfa *zelk_nfa_build_chars(zelk_nfa_env *env, const uint8_t *bytes, uint32_t length);
/* An ASCII range (its negation flag included); the range stays the caller's. */
ZELK_API zelk_nfa *zelk_nfa_build_range(zelk_nfa_env *env, struct zelk_pmglob_range *range);
ZELK_API zelk_nfa *zelk_nfa_build_concat(zelk_nfa *a, zelk_nfa *b);
ZELK_API zelk_nfa *zelk_nfa_build_alternate(zelk_nfa *a, zelk_nfa *b);
ZELK_API zelk_nfa *zelk_nfa_build_kleene(zelk_nfa *a);
ZELK_API zelk_nfa *zelk_nfa_build_quantify(zelk_nfa *a, uint32_t n);
/* A copy of every state reachable from a's start; a stays as it was. */
ZELK_API zelk_nfa *zelk_nfa_dup(zelk_nfa *a);

/* ---- subset construction ---- */

/* A DFA of the finalized environment's NFA whose finals accept pattern_id, or NULL; env
 * stays the caller's. */
ZELK_API zelk_dfa *zelk_nfa2dfa(zelk_nfa_env *env, int32_t pattern_id, struct zelk_pm_error *error);
/* The state of dfa standing for states_list in this conversion, created when absent
 * (*existed_out 0) or found (1); existed_out may be NULL. The list is consumed. key_list
 * collects the keys the conversion inserted. NULL on failure. */
ZELK_API zelk_dfa_state *zelk_states_list_get_correlating_state(zelk_dfa *dfa,
                                                                zelk_states_list *states_list,
                                                                int *existed_out,
                                                                int32_t conversion_id,
                                                                struct plat_list *key_list);
/* Deletes a conversion's keys from the table, frees them and destroys the list. */
ZELK_API void zelk_states_hash_table_local_nfa_fini(struct plat_list *key_list);

ZELK_END_DECLS

#endif
