// Queues and stacks: thin layers over the platform list, whose tags name the module and the
// creating line for the platform's own accounting.
#include "zelk_queue.h"
#include "zelk_stack.h"

#include "platform/plat_list.h"

// Both containers are the same kind of platform list and differ only in where they insert: a queue
// adds at the end, a stack at the start, and both remove from the front, which gives
// first-in-first-out and last-in-first-out order. The elements are the caller's pointers, and a
// destructor given at creation is handed to the list. Insertions turn the list's result into 0 for
// success and -1 for failure.
#define ZELK_TAG_STR2(x) #x
// The second macro level lets __LINE__ expand before # turns it into text; applied directly, the
// tag would end in the word __LINE__ instead of a number.
#define ZELK_TAG_STR(x) ZELK_TAG_STR2(x)
#define QUEUE_TAG ("zelk_queue:" ZELK_TAG_STR(__LINE__))
#define STACK_TAG ("zelk_stack:" ZELK_TAG_STR(__LINE__))

extern "C" {

zelk_queue *zelk_queue_create(void) {
    return lst_create(QUEUE_TAG);
}

zelk_queue *zelk_queue_create_destr(zelk_queue_destr_fn destructor) {
    return lst_create_destr(destructor, QUEUE_TAG);
}

zelk_queue *zelk_queue_create_with_pool(void *pool, zelk_queue_destr_fn destructor) {
    // Nothing in this library fills a node pool: without one the list is a plain one.
    if (!pool)
        return lst_create_destr(destructor, QUEUE_TAG);
    return lst_create_with_pool(pool, destructor, QUEUE_TAG);
}

int zelk_enqueue(zelk_queue *queue, void *element) {
    return lst_insert_at_end(queue, element, QUEUE_TAG) ? 0 : -1;
}

int zelk_enqueue_ascending(zelk_queue *queue, void *element, int unique, void **existing) {
    if (!unique) {
        if (existing)
            *existing = nullptr;
        return lst_insert_ascending(queue, element, QUEUE_TAG) ? 0 : -1;
    }
    void *present = nullptr;
    int inserted = lst_insert_ascending_unique_ex(queue, element, &present, QUEUE_TAG);
    if (existing)
        *existing = present;
    // In unique mode an element reported through present also counts as success, so a caller that
    // must tell a duplicate from an insertion has to pass existing and look at it.
    return inserted || present ? 0 : -1;
}

void *zelk_dequeue(zelk_queue *queue) {
    return lst_dequeue(queue);
}

int zelk_queue_lookup(zelk_queue *queue, int start, void *key, void **out) {
    return lst_lookup(queue, start, key, out);
}

void zelk_queue_set_comparator(zelk_queue *queue, zelk_queue_cmp_fn compare) {
    lst_set_comparator(queue, compare);
}

int zelk_queue_size(const zelk_queue *queue) {
    return lst_nelements(queue);
}

void zelk_queue_cleanup(zelk_queue *queue) {
    lst_destroy(queue);
}

zelk_stack *zelk_stack_create(zelk_stack_destr_fn destructor) {
    return lst_create_destr(destructor, STACK_TAG);
}

int zelk_stack_push(zelk_stack *stack, void *element) {
    return lst_insert_at_start(stack, element, STACK_TAG) ? 0 : -1;
}

void *zelk_stack_pop(zelk_stack *stack) {
    // Pushing A and then B leaves the list as B, A, so taking from the front returns B first.
    return lst_dequeue(stack);
}

void *zelk_stack_top(const zelk_stack *stack) {
    lst_pos first = lst_first(const_cast<zelk_stack *>(stack));
    // An empty stack gives NULL, and so does a stored NULL element; zelk_stack_size tells the two
    // apart.
    return first ? lst_data(first) : nullptr;
}

int zelk_stack_size(const zelk_stack *stack) {
    return lst_nelements(stack);
}

void zelk_stack_cleanup(zelk_stack *stack) {
    lst_destroy(stack);
}

} // extern "C"
