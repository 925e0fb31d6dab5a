// Doubly linked lists of caller words. Nodes come from plain malloc: platform memory is not
// part of the library's counted allocations.
#include "platform/plat_list.h"

#include <cstdint>
#include <cstdlib>

// Keeps caller words in a doubly linked chain whose two ends and length live in the list record.
// The inserts differ only in which node they pick to go in front of; insert_before then allocates
// and link_before splices. Single removals go through unlink, which leaves the node itself for its
// caller to read and free. The positions handed to callers are the node pointers themselves, so
// they stay good while other nodes come and go and die with their own node.
struct plat_list_node {
    plat_list_node *prev;
    plat_list_node *next;
    void *data;
};

struct plat_list {
    plat_list_node *head;
    plat_list_node *tail;
    // Kept in step by link_before, unlink and lst_concat, so lst_nelements answers without
    // walking.
    int count;
    lst_destr_fn destructor;
    lst_cmp_fn compare;
};

namespace {

// Without a comparator, ordered inserts order the words as unsigned numbers.
int word_compare(void *a, void *b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Not the strcmp convention: 3 against 5 gives -1, 5 against 5 gives 1, and 5 against 3 gives
    // 0.
    return x == y ? 1 : (x < y ? -1 : 0);
}

int compare(const lst_t *list, void *a, void *b) {
    return list->compare != nullptr ? list->compare(a, b) : word_compare(a, b);
}

plat_list_node *new_node(void *element) {
    auto *n = static_cast<plat_list_node *>(malloc(sizeof(plat_list_node)));
    if (n != nullptr)
        *n = plat_list_node{nullptr, nullptr, element};
    return n;
}

// Links n in before `before`; a NULL `before` appends.
void link_before(lst_t *list, plat_list_node *before, plat_list_node *n) {
    n->next = before;
    // before->prev has to be read here, ahead of the store below that overwrites it. In an empty
    // list both before and tail are NULL, so n becomes head and tail at once.
    n->prev = before != nullptr ? before->prev : list->tail;
    if (n->prev != nullptr)
        n->prev->next = n;
    else
        list->head = n;
    if (before != nullptr)
        before->prev = n;
    else
        list->tail = n;
    list->count++;
}

// Leaves n's own links and data as they were and frees nothing: callers still read n->data
// afterwards.
void unlink(lst_t *list, plat_list_node *n) {
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        list->head = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        list->tail = n->prev;
    list->count--;
}

// Allocates before touching any link, so a failure leaves the list unchanged.
int insert_before(lst_t *list, plat_list_node *before, void *element) {
    plat_list_node *n = new_node(element);
    if (n == nullptr)
        return 0;
    link_before(list, before, n);
    return 1;
}

// The first node the element orders before (want -1, ascending) or after (want 0,
// descending); equal elements thus go behind the ones already there.
plat_list_node *insertion_point(const lst_t *list, void *element, int want) {
    plat_list_node *n = list->head;
    // Ascending 5 into 2, 5, 8 compares 0, 1, -1 and stops at 8; descending 5 into 8, 5, 2
    // compares -1, 1, 0 and stops at 2. With no stop the result is NULL, which appends. The first
    // match ends the scan, so the list must already be in that order.
    while (n != nullptr && compare(list, element, n->data) != want)
        n = n->next;
    return n;
}

} // namespace

lst_t *lst_create_destr(lst_destr_fn destructor, const char *tag) {
    auto *list = static_cast<lst_t *>(malloc(sizeof(lst_t)));
    if (list != nullptr)
        *list = lst_t{nullptr, nullptr, 0, destructor, nullptr};
    return list;
}

lst_t *lst_create(const char *tag) {
    return lst_create_destr(nullptr, tag);
}

// Nothing in the library fills a node pool, so nodes always come from the heap.
lst_t *lst_create_with_pool(void *pool, lst_destr_fn destructor, const char *tag) {
    return lst_create_destr(destructor, tag);
}

void lst_destroy(lst_t *list) {
    if (list == nullptr)
        return;
    plat_list_node *n = list->head;
    while (n != nullptr) {
        // Read before the node is freed. The list's head still names freed nodes during this walk,
        // so a destructor must not use the list.
        plat_list_node *next = n->next;
        if (list->destructor != nullptr)
            list->destructor(n->data);
        free(n);
        n = next;
    }
    free(list);
}

int lst_insert_at_end(lst_t *list, void *element, const char *tag) {
    return list != nullptr ? insert_before(list, nullptr, element) : 0;
}

int lst_insert(lst_t *list, void *element, const char *tag) {
    return lst_insert_at_end(list, element, tag);
}

int lst_insert_at_start(lst_t *list, void *element, const char *tag) {
    return list != nullptr ? insert_before(list, list->head, element) : 0;
}

int lst_insert_ascending(lst_t *list, void *element, const char *tag) {
    if (list == nullptr)
        return 0;
    return insert_before(list, insertion_point(list, element, -1), element);
}

int lst_insert_descending(lst_t *list, void *element, const char *tag) {
    if (list == nullptr)
        return 0;
    return insert_before(list, insertion_point(list, element, 0), element);
}

int lst_insert_before(lst_t *list, lst_pos position, void *element, const char *tag) {
    // The position must belong to this list, since it is this list's head, tail and count that get
    // updated.
    return list != nullptr ? insert_before(list, position, element) : 0;
}

int lst_insert_ascending_unique_ex(lst_t *list, void *element, void **existing, const char *tag) {
    // Cleared first, so the caller reads a defined value on every return, failures included.
    if (existing != nullptr)
        *existing = nullptr;
    if (list == nullptr)
        return 0;
    plat_list_node *n = list->head;
    for (; n != nullptr; n = n->next) {
        int c = compare(list, element, n->data);
        if (c == 1) {
            if (existing != nullptr)
                *existing = n->data;
            return 1;
        }
        // Stopping here relies on ascending order: an equal element further on would not be
        // noticed. The new node goes in front of n, or at the end when the loop ran out.
        if (c == -1)
            break;
    }
    return insert_before(list, n, element);
}

void lst_set_comparator(lst_t *list, lst_cmp_fn compare) {
    // Elements already present are not reordered, so set the comparator before the first ordered
    // insert.
    if (list != nullptr)
        list->compare = compare;
}

int lst_lookup(lst_t *list, int unused, void *key, void **found) {
    if (found != nullptr)
        *found = nullptr;
    if (list == nullptr)
        return 0;
    // Walks on past larger elements, as the list need not be ordered; the first match wins.
    for (plat_list_node *n = list->head; n != nullptr; n = n->next) {
        if (compare(list, key, n->data) == 1) {
            if (found != nullptr)
                *found = n->data;
            return 1;
        }
    }
    return 0;
}

lst_pos lst_iterate(lst_t *list, lst_pos position, void **element) {
    if (list == nullptr)
        return nullptr;
    // A NULL position means the head, so passing the final NULL back in starts over. At the end
    // *element keeps its previous value.
    lst_pos n = position == nullptr ? list->head : position->next;
    if (n != nullptr && element != nullptr)
        *element = n->data;
    return n;
}

lst_pos lst_first(lst_t *list) {
    return list != nullptr ? list->head : nullptr;
}
lst_pos lst_last(lst_t *list) {
    return list != nullptr ? list->tail : nullptr;
}
lst_pos lst_next(lst_pos position) {
    return position != nullptr ? position->next : nullptr;
}
void *lst_data(lst_pos position) {
    return position != nullptr ? position->data : nullptr;
}

void lst_set_data(lst_pos position, void *element) {
    if (position != nullptr)
        position->data = element;
}

int lst_remove_at_start(lst_t *list, void **element) {
    if (list == nullptr || list->head == nullptr)
        return 0;
    plat_list_node *n = list->head;
    unlink(list, n);
    // No destructor runs: the element passes to the caller, and with a NULL element pointer the
    // word is simply dropped.
    if (element != nullptr)
        *element = n->data;
    free(n);
    return 1;
}

int lst_dequeue2(lst_t *list, void **element) {
    return lst_remove_at_start(list, element);
}

void *lst_dequeue(lst_t *list) {
    // Stays NULL when the list is empty, which looks the same as a stored NULL; lst_dequeue2 tells
    // the two apart.
    void *element = nullptr;
    lst_remove_at_start(list, &element);
    return element;
}

void lst_delete(lst_t *list, lst_pos position) {
    if (list == nullptr || position == nullptr)
        return;
    // Unlinked first, so the destructor runs with the list already consistent without this node.
    unlink(list, position);
    if (list->destructor != nullptr)
        list->destructor(position->data);
    free(position);
}

int lst_delete_val_one(lst_t *list, void *value) {
    if (list == nullptr)
        return -1;
    for (plat_list_node *n = list->head; n != nullptr; n = n->next) {
        // Matches the word itself and ignores the comparator. Returning right after the delete
        // matters, because n is freed and its next can no longer be read.
        if (n->data == value) {
            lst_delete(list, n);
            return 0;
        }
    }
    return -1;
}

int lst_concat(lst_t *dst, lst_t *src) {
    // Joining a list to itself would close the chain into a ring and then clear its only head.
    if (dst == nullptr || src == nullptr || dst == src)
        return 0;
    if (src->head == nullptr)
        return 1;
    // Splices whole chains without allocating, so positions taken in src stay valid and now belong
    // to dst. Nothing is merged by order, and dst's destructor applies to the moved elements from
    // here on.
    src->head->prev = dst->tail;
    if (dst->tail != nullptr)
        dst->tail->next = src->head;
    else
        dst->head = src->head;
    dst->tail = src->tail;
    dst->count += src->count;
    // Without this, destroying src would free nodes that dst now owns.
    src->head = src->tail = nullptr;
    src->count = 0;
    return 1;
}

int lst_nelements(const lst_t *list) {
    return list != nullptr ? list->count : 0;
}
