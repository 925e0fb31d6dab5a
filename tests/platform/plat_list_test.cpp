// Platform lists: the comparator convention in ordered inserts, destructors, and deleting
// while walking.
#include "platform/plat_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises lists that hold pointers to elements owned by the test, so the elements must outlive
// the list. Most tests insert Rec elements and read the order back as ids. rec_compare supplies
// the order where one is needed. record_destroy copies each destroyed element into the vector
// behind g_destroyed_into, which a test must set before its list can destroy anything.
struct Rec {
    int key;
    int id; // tells equal keys apart, to see where an equal element lands
};

// 1 equal, -1 when a orders before b, 0 after.
int rec_compare(void *a, void *b) {
    // Keys 1 and 5 give -1, 5 and 5 give 1, 9 and 5 give 0. A strcmp-style function, with 0 for
    // equal, would break lookups and ordered inserts.
    int x = static_cast<Rec *>(a)->key, y = static_cast<Rec *>(b)->key;
    return x == y ? 1 : (x < y ? -1 : 0);
}

// A null position starts the walk at the head; each call then returns the next position and stores
// its element in e, until null ends the loop.
std::vector<int> ids(lst_t *l) {
    std::vector<int> out;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(l, nullptr, &e); p; p = lst_iterate(l, p, &e))
        out.push_back(static_cast<Rec *>(e)->id);
    return out;
}

// Must point to a live vector whenever a list made with record_destroy deletes an element or is
// destroyed, as the callback uses it unchecked.
std::vector<Rec> *g_destroyed_into = nullptr;
void record_destroy(void *e) {
    g_destroyed_into->push_back(*static_cast<Rec *>(e));
}

} // namespace

TEST(PlatList, OrderedInsertsFollowTheComparatorConvention) {
    enum Mode { Ascending, Descending, Unique };
    struct Case {
        const char *name;
        Mode mode;
        std::vector<Rec> input;
        std::vector<int> want_ids;
    };
    // Ascending sorts the keys to 1 1 3 5 5 9; id 6, the second key 1, lands behind id 2, which
    // gives 2 6 4 1 3 5. Unique refuses ids 3 and 6, the later 5 and 1, which leaves 2 4 1 5.
    const std::vector<Case> cases = {
        {"ascending, equal keys keep arrival order",
         Ascending,
         {{5, 1}, {1, 2}, {5, 3}, {3, 4}, {9, 5}, {1, 6}},
         {2, 6, 4, 1, 3, 5}},
        {"descending, equal keys keep arrival order",
         Descending,
         {{5, 1}, {1, 2}, {5, 3}, {3, 4}, {9, 5}, {1, 6}},
         {5, 1, 3, 4, 2, 6}},
        {"unique keeps the first of equal keys",
         Unique,
         {{5, 1}, {1, 2}, {5, 3}, {3, 4}, {9, 5}, {1, 6}},
         {2, 4, 1, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list needs addresses of modifiable elements that stay put, so the const input is
        // copied and the copy is never resized.
        std::vector<Rec> recs = c.input;
        lst_t *l = lst_create("test");
        ASSERT_NE(l, nullptr);
        lst_set_comparator(l, rec_compare);
        for (Rec &r : recs) {
            if (c.mode == Ascending) {
                ASSERT_NE(lst_insert_ascending(l, &r, "test"), 0);
            } else if (c.mode == Descending) {
                ASSERT_NE(lst_insert_descending(l, &r, "test"), 0);
            } else {
                // Starts as a non-null marker, so the test can see that a successful insert really
                // writes null here.
                void *existing = reinterpret_cast<void *>(1);
                int before = lst_nelements(l);
                ASSERT_NE(lst_insert_ascending_unique_ex(l, &r, &existing, "test"), 0);
                // A duplicate also returns nonzero, so the return value does not tell whether the
                // element went in. For {5, 3} the count stays at 2 and existing points to {5, 1}.
                if (lst_nelements(l) == before) {
                    ASSERT_NE(existing, nullptr);
                    EXPECT_EQ(static_cast<Rec *>(existing)->key, r.key);
                    EXPECT_NE(existing, &r);
                } else {
                    EXPECT_EQ(existing, nullptr);
                }
            }
        }
        EXPECT_EQ(ids(l), c.want_ids);
        EXPECT_EQ(lst_nelements(l), static_cast<int>(c.want_ids.size()));
        lst_destroy(l);
    }
}

TEST(PlatList, LookupUsesTheComparatorAndPlainInsertsKeepOrder) {
    Rec a{1, 1}, b{2, 2}, c{3, 3}, key{2, 0};
    lst_t *l = lst_create("test");
    lst_set_comparator(l, rec_compare);
    ASSERT_NE(lst_insert(l, &b, "t"), 0);
    ASSERT_NE(lst_insert_at_end(l, &c, "t"), 0);
    ASSERT_NE(lst_insert_at_start(l, &a, "t"), 0);
    EXPECT_EQ(ids(l), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(lst_data(lst_first(l)), &a);
    EXPECT_EQ(lst_data(lst_last(l)), &c);
    lst_set_data(lst_first(l), &c); // in place: no node comes or goes
    EXPECT_EQ(ids(l), (std::vector<int>{3, 2, 3}));
    lst_set_data(lst_first(l), &a);
    lst_set_data(nullptr, &a);

    void *found = nullptr;
    // key is a separate object with the same key as b, so the match comes from the comparator and
    // not from the address.
    EXPECT_NE(lst_lookup(l, 0, &key, &found), 0);
    EXPECT_EQ(found, &b);
    Rec absent{7, 0};
    EXPECT_EQ(lst_lookup(l, 0, &absent, &found), 0);
    // A failed lookup overwrites the earlier result with null, so no stale pointer to b remains.
    EXPECT_EQ(found, nullptr);
    lst_destroy(l);
}

TEST(PlatList, DestructorRunsOnDestroyAndDeletesNeverOnDequeue) {
    std::vector<Rec> destroyed;
    g_destroyed_into = &destroyed;
    Rec r[6] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
    lst_t *l = lst_create_destr(record_destroy, "test");
    for (Rec &x : r)
        ASSERT_NE(lst_insert(l, &x, "t"), 0);

    // The three ways to take the head pass the element to the caller, so the destructor must not
    // run for elements 0, 1 and 2.
    EXPECT_EQ(lst_dequeue(l), &r[0]);
    void *e = nullptr;
    EXPECT_EQ(lst_dequeue2(l, &e), 1);
    EXPECT_EQ(e, &r[1]);
    EXPECT_EQ(lst_remove_at_start(l, &e), 1);
    EXPECT_EQ(e, &r[2]);
    EXPECT_TRUE(destroyed.empty());

    lst_delete(l, lst_first(l)); // r[3]
    // Success is 0 here and absence is -1, the reverse of the insert calls, where nonzero means
    // success.
    EXPECT_EQ(lst_delete_val_one(l, &r[4]), 0);
    EXPECT_EQ(lst_delete_val_one(l, &r[0]), -1); // already dequeued
    ASSERT_EQ(destroyed.size(), 2u);
    EXPECT_EQ(destroyed[0].id, 3);
    EXPECT_EQ(destroyed[1].id, 4);

    lst_destroy(l);
    // Of six elements three were taken out and two deleted, so destroy has only the last one left.
    ASSERT_EQ(destroyed.size(), 3u);
    EXPECT_EQ(destroyed[2].id, 5);
    // The vector is local to this test, so the global must not keep its address.
    g_destroyed_into = nullptr;

    lst_t *empty = lst_create("test");
    EXPECT_EQ(lst_dequeue(empty), nullptr);
    EXPECT_EQ(lst_dequeue2(empty, &e), 0);
    EXPECT_EQ(lst_remove_at_start(empty, &e), 0);
    lst_destroy(empty);
    lst_destroy(nullptr);
}

TEST(PlatList, DeletingTheCurrentEntryWhileWalking) {
    std::vector<Rec> destroyed;
    g_destroyed_into = &destroyed;
    // Filled completely before any address goes into the list, because a growing vector may move
    // its elements.
    std::vector<Rec> r;
    for (int i = 0; i < 8; i++)
        r.push_back({i, i});
    lst_t *l = lst_create_destr(record_destroy, "test");
    for (Rec &x : r)
        ASSERT_NE(lst_insert(l, &x, "t"), 0);

    std::vector<int> seen;
    for (lst_pos p = lst_first(l), next; p; p = next) {
        // Read before the delete, since p's node is gone afterwards and can no longer lead to the
        // next one.
        next = lst_next(p);
        auto *x = static_cast<Rec *>(lst_data(p));
        seen.push_back(x->id);
        if (x->id % 2 == 0 || x->id == 7) // the head, the middle and the tail go
            lst_delete(l, p);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ids(l), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(destroyed.size(), 5u);
    // With 6 and 7 deleted, the list's tail must have moved back to 5.
    EXPECT_EQ(static_cast<Rec *>(lst_data(lst_last(l)))->id, 5);
    lst_destroy(l);
    g_destroyed_into = nullptr;
}

TEST(PlatList, ConcatMovesElementsAndLeavesTheSourceEmpty) {
    Rec r[4] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    lst_t *dst = lst_create("t"), *src = lst_create("t"), *empty = lst_create("t");
    lst_insert(dst, &r[0], "t");
    lst_insert(src, &r[1], "t");
    lst_insert(src, &r[2], "t");
    EXPECT_NE(lst_concat(dst, src), 0);
    EXPECT_NE(lst_concat(dst, empty), 0);
    // A list cannot be joined to itself; the call returns 0 and changes nothing, whereas an empty
    // source counts as success.
    EXPECT_EQ(lst_concat(dst, dst), 0);
    EXPECT_EQ(lst_nelements(src), 0);
    EXPECT_EQ(lst_first(src), nullptr);
    lst_insert(dst, &r[3], "t"); // the moved tail is dst's tail now
    EXPECT_EQ(ids(dst), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_NE(lst_concat(empty, dst), 0); // into an empty list
    EXPECT_EQ(ids(empty), (std::vector<int>{0, 1, 2, 3}));
    // Concatenation moves the elements but not the list objects, so all three lists still need
    // destroying.
    lst_destroy(dst);
    lst_destroy(src);
    lst_destroy(empty);
}

TEST(PlatList, WithoutAComparatorWordsOrderAsNumbers) {
    lst_t *l = lst_create("t");
    // The words are only compared as numbers and never followed as pointers, so any value can be
    // stored.
    for (uintptr_t w : {30, 10, 20})
        ASSERT_NE(lst_insert_ascending(l, reinterpret_cast<void *>(w), "t"), 0);
    std::vector<uintptr_t> got;
    for (lst_pos p = lst_first(l); p; p = lst_next(p))
        got.push_back(reinterpret_cast<uintptr_t>(lst_data(p)));
    EXPECT_EQ(got, (std::vector<uintptr_t>{10, 20, 30}));
    lst_destroy(l);
}

TEST(PlatList, InsertBeforeAPositionOrAtTheEnd) {
    // All keys are equal and no comparator is set, so only the given position can decide the
    // order.
    Rec r[4] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
    lst_t *l = lst_create("t");
    ASSERT_NE(lst_insert_before(l, nullptr, &r[1], "t"), 0);      // empty: appends
    ASSERT_NE(lst_insert_before(l, lst_first(l), &r[0], "t"), 0); // before the head
    ASSERT_NE(lst_insert_before(l, nullptr, &r[3], "t"), 0);      // at the end
    ASSERT_NE(lst_insert_before(l, lst_last(l), &r[2], "t"), 0);  // in the middle
    EXPECT_EQ(ids(l), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lst_nelements(l), 4);
    EXPECT_EQ(lst_insert_before(nullptr, nullptr, &r[0], "t"), 0);
    lst_destroy(l);
}
