/* Queues (zelk_queue_*, zelk_enqueue*, zelk_dequeue): word lists over the platform list,
 * appended at the end and taken from the front. */
#ifndef ZELK_QUEUE_H
#define ZELK_QUEUE_H

#include "zelk_export.h"

ZELK_BEGIN_DECLS

struct plat_list;
typedef struct plat_list zelk_queue;

/* Runs on each element left in the list when it is cleaned up; never on a dequeue. */
typedef void (*zelk_queue_destr_fn)(void *element);
/* 1 when equal, -1 when a orders before b, 0 when it orders after. */
typedef int (*zelk_queue_cmp_fn)(void *a, void *b);

/* NULL when the list cannot be made. */
ZELK_API zelk_queue *zelk_queue_create(void);
ZELK_API zelk_queue *zelk_queue_create_destr(zelk_queue_destr_fn destructor);
/* Nodes from a platform node pool; a NULL pool gives a plain list. */
ZELK_API zelk_queue *zelk_queue_create_with_pool(void *pool, zelk_queue_destr_fn destructor);
/* 0, or -1 when the insertion fails. */
ZELK_API int zelk_enqueue(zelk_queue *queue, void *element);
/* Ordered by the queue's comparator. With unique non-zero an element equal to one present is
 * not inserted and the present one comes back through *existing (NULL otherwise, when
 * existing is given). 0 (inserted or found), or -1. */
ZELK_API int zelk_enqueue_ascending(zelk_queue *queue, void *element, int unique, void **existing);
/* The first element, removed; NULL when empty. */
ZELK_API void *zelk_dequeue(zelk_queue *queue);
/* Non-zero when an element equal to key (by the comparator) is found into *out. start is
 * passed to the platform and unused there. */
ZELK_API int zelk_queue_lookup(zelk_queue *queue, int start, void *key, void **out);
ZELK_API void zelk_queue_set_comparator(zelk_queue *queue, zelk_queue_cmp_fn compare);
ZELK_API int zelk_queue_size(const zelk_queue *queue);
/* Destroys the list, running its destructor on each element. */
ZELK_API void zelk_queue_cleanup(zelk_queue *queue);

ZELK_END_DECLS

#endif
