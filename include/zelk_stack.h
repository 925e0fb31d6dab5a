/* Stacks (zelk_stack_*): word lists over the platform list, pushed and popped at the front. */
#ifndef ZELK_STACK_H
#define ZELK_STACK_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

struct plat_list;
typedef struct plat_list zelk_stack;

/* Runs on each element left in the stack when it is cleaned up; never on a pop. */
typedef void (*zelk_stack_destr_fn)(void *element);

ZELK_API zelk_stack *zelk_stack_create(zelk_stack_destr_fn destructor); /* NULL on failure */
ZELK_API int zelk_stack_push(zelk_stack *stack, void *element);         /* 0, or -1 */
ZELK_API void *zelk_stack_pop(zelk_stack *stack);                       /* NULL when empty */
ZELK_API void *zelk_stack_top(const zelk_stack *stack);                 /* NULL when empty */
ZELK_API int zelk_stack_size(const zelk_stack *stack);
ZELK_API void zelk_stack_cleanup(zelk_stack *stack);

ZELK_END_DECLS

#endif
