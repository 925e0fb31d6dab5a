// Lists of caller words: ordered and plain inserts, iteration, destructors on destroy/delete.
// Nodes come from plain malloc (not counted); every insert answers 0 when it cannot allocate.
// Tags are accepted and not used. Not locked: callers sharing a list hold their own lock.
#pragma once

#include <cstddef>

struct plat_list;
struct plat_list_node;
typedef plat_list lst_t;
typedef plat_list_node *lst_pos;

// Runs on each element at lst_destroy, lst_delete and lst_delete_val_one, never at a dequeue.
typedef void (*lst_destr_fn)(void *element);
// 1 when equal, -1 when a orders before b, 0 when it orders after.
typedef int (*lst_cmp_fn)(void *a, void *b);

lst_t *lst_create(const char *tag);
lst_t *lst_create_destr(lst_destr_fn destructor, const char *tag);
lst_t *lst_create_with_pool(void *pool, lst_destr_fn destructor, const char *tag);
void lst_destroy(lst_t *list); // accepts NULL

// Non-zero on success. Ordered inserts put an element behind the ones equal to it; without a
// comparator they order the words as unsigned numbers.
int lst_insert(lst_t *list, void *element, const char *tag); // at the end
int lst_insert_at_end(lst_t *list, void *element, const char *tag);
int lst_insert_at_start(lst_t *list, void *element, const char *tag);
int lst_insert_ascending(lst_t *list, void *element, const char *tag);
int lst_insert_descending(lst_t *list, void *element, const char *tag);
// Before the element at position; a NULL position appends.
int lst_insert_before(lst_t *list, lst_pos position, void *element, const char *tag);
// Inserts unless an equal element is present; that one comes back through existing (else NULL)
// and the call still succeeds (non-zero). 0 only when the list is NULL or allocation fails.
int lst_insert_ascending_unique_ex(lst_t *list, void *element, void **existing, const char *tag);

void lst_set_comparator(lst_t *list, lst_cmp_fn compare);
// Non-zero when an element compares equal to key (compare(key, element) == 1); it comes back
// through found. The second argument is unused.
int lst_lookup(lst_t *list, int unused, void *key, void **found);

// NULL position starts at the head; returns the position read, NULL at the end:
//     for (lst_pos p = lst_iterate(l, NULL, &e); p; p = lst_iterate(l, p, &e)) ...
// A position is freed when its element is removed. To delete while walking, take the next
// position first:
//     for (lst_pos p = lst_first(l), next; p; p = next) {
//         next = lst_next(p);
//         if (done_with(lst_data(p))) lst_delete(l, p);
//     }
lst_pos lst_iterate(lst_t *list, lst_pos position, void **element);
lst_pos lst_first(lst_t *list);
lst_pos lst_last(lst_t *list);
lst_pos lst_next(lst_pos position);
void *lst_data(lst_pos position);
// Replaces the element at position (no destructor runs on the old one).
void lst_set_data(lst_pos position, void *element);

void *lst_dequeue(lst_t *list);                       // head element, NULL when empty
int lst_dequeue2(lst_t *list, void **element);        // 1 when removed
int lst_remove_at_start(lst_t *list, void **element); // 1 when removed
void lst_delete(lst_t *list, lst_pos position);
// Deletes the first element that is the word value: 0 when removed, -1 when absent.
int lst_delete_val_one(lst_t *list, void *value);
// Moves src's elements to dst's end and leaves src empty (the caller still destroys it).
// Non-zero on success; 0 for a NULL list or dst == src.
int lst_concat(lst_t *dst, lst_t *src);
int lst_nelements(const lst_t *list);
