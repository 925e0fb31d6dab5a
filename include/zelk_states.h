/* States lists (zelk_states_list_*): sets of DFA states kept in ascending order of state id,
 * the correspondence between two automata while one is built from the other. */
#ifndef ZELK_STATES_H
#define ZELK_STATES_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

struct plat_list;
struct zelk_dfa_state;
typedef struct plat_list zelk_states_list;

/* Called for each state in list order; non-zero stops the walk. */
typedef int (*zelk_states_list_fn)(struct zelk_dfa_state *state, void *arg);

/* An empty list ordered by state id; NULL when it cannot be made. */
ZELK_API zelk_states_list *zelk_states_list_create(void);
/* Frees the list (not the states); NULL is ignored. */
ZELK_API void zelk_states_list_destroy(zelk_states_list *list);
/* Inserts in ascending id order. 0 or -1. */
ZELK_API int zelk_states_list_add(zelk_states_list *list, struct zelk_dfa_state *state);
/* Appends every state of src, in order, at the end of dst. 0, or -1 at the first failure. */
ZELK_API int zelk_states_list_append(zelk_states_list *src, zelk_states_list *dst);
/* 1 when both hold the same ids in the same order; 0 otherwise or when either is NULL. */
ZELK_API int zelk_states_list_are_equal(zelk_states_list *a, zelk_states_list *b);
/* The first state, left in place; NULL when empty. */
ZELK_API struct zelk_dfa_state *zelk_states_list_first(zelk_states_list *list);
/* Takes the first state out and returns it; NULL when empty. */
ZELK_API struct zelk_dfa_state *zelk_states_list_remove(zelk_states_list *list);
/* 1 when a state with the same id is in the list. */
ZELK_API int zelk_states_list_in(zelk_states_list *list, struct zelk_dfa_state *state);
ZELK_API int zelk_states_list_is_empty(zelk_states_list *list);
ZELK_API int zelk_states_list_num_of_elems(zelk_states_list *list);
/* -1 as soon as fn returns non-zero, else 0. */
ZELK_API int zelk_states_list_iterate(zelk_states_list *list, zelk_states_list_fn fn, void *arg);
/* Writes the count and the ids (as u32) at *cursor; 0, or -1 when *left is too small (then
 * nothing is written). */
ZELK_API int zelk_states_list_serialize(zelk_states_list *list, uint8_t **cursor, uint32_t *left);

ZELK_END_DECLS

#endif
