// Queues and stacks over the platform list: order, the unique ordered insert, and when the
// element destructor runs.
#include "zelk_queue.h"
#include "zelk_stack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Items go into the containers as bare pointers. The comparator reads only key, while the checks
// go by id, so two items with equal keys can still be told apart.
struct Item {
    int key;
    int id;
};

// The return values are not those of strcmp: 1 means equal, -1 means a sorts before b, and 0 means
// a sorts after b. Keys 3 and 3 give 1, 1 and 3 give -1, 5 and 3 give 0.
int item_compare(void *a, void *b) {
    int x = static_cast<Item *>(a)->key, y = static_cast<Item *>(b)->key;
    return x == y ? 1 : (x < y ? -1 : 0);
}

std::vector<int> g_destroyed;
// Only notes the id. The items are local arrays of the tests, so there is nothing to release, and
// the order of the notes is the order of the destructor calls.
void record_destroy(void *e) {
    g_destroyed.push_back(static_cast<Item *>(e)->id);
}

// Empties the queue as it reads: the loop ends on the null that an empty queue returns, so a
// cleanup that follows has no elements left.
std::vector<int> drain(zelk_queue *q) {
    std::vector<int> ids;
    while (void *e = zelk_dequeue(q))
        ids.push_back(static_cast<Item *>(e)->id);
    return ids;
}

} // namespace

TEST(ZelkQueue, EmptyContainersGiveNull) {
    zelk_queue *q = zelk_queue_create();
    zelk_stack *s = zelk_stack_create(nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zelk_dequeue(q), nullptr);
    EXPECT_EQ(zelk_stack_pop(s), nullptr);
    EXPECT_EQ(zelk_stack_top(s), nullptr);
    EXPECT_EQ(zelk_queue_size(q), 0);
    EXPECT_EQ(zelk_stack_size(s), 0);
    zelk_queue_cleanup(q);
    zelk_stack_cleanup(s);
}

TEST(ZelkQueue, QueueIsFifoStackIsLifo) {
    Item items[3] = {{1, 1}, {2, 2}, {3, 3}};
    zelk_queue *q = zelk_queue_create_with_pool(nullptr, nullptr); // no pool: a plain list
    zelk_stack *s = zelk_stack_create(nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(s, nullptr);
    for (Item &i : items) {
        ASSERT_EQ(zelk_enqueue(q, &i), 0);
        ASSERT_EQ(zelk_stack_push(s, &i), 0);
    }
    EXPECT_EQ(zelk_queue_size(q), 3);
    EXPECT_EQ(zelk_stack_top(s), &items[2]);
    EXPECT_EQ(zelk_stack_size(s), 3); // top leaves it in place
    EXPECT_EQ(zelk_stack_pop(s), &items[2]);
    EXPECT_EQ(zelk_stack_pop(s), &items[1]);
    EXPECT_EQ(zelk_stack_pop(s), &items[0]);
    EXPECT_EQ(drain(q), (std::vector<int>{1, 2, 3}));
    zelk_queue_cleanup(q);
    zelk_stack_cleanup(s);
}

TEST(ZelkQueue, AscendingInsertWithAndWithoutUnique) {
    Item items[] = {{5, 1}, {1, 2}, {3, 3}, {3, 4}};
    for (int unique : {0, 1}) {
        SCOPED_TRACE(unique);
        zelk_queue *q = zelk_queue_create();
        ASSERT_NE(q, nullptr);
        zelk_queue_set_comparator(q, item_compare);
        std::vector<void *> existing;
        for (Item &i : items) {
            // A marker that is neither null nor an item, so the null expected after a plain insert
            // shows that the call wrote to e.
            void *e = reinterpret_cast<void *>(0x1);
            int before = zelk_queue_size(q);
            ASSERT_EQ(zelk_enqueue_ascending(q, &i, unique, &e), 0);
            // Id 4 is the second item with key 3. With unique set it is refused in favour of id 3,
            // yet the call still returns 0, so only e and the size tell the two outcomes apart.
            if (unique && i.id == 4) {
                EXPECT_EQ(zelk_queue_size(q), before);
                EXPECT_EQ(e, &items[2]); // the one present, not the new one
            } else {
                EXPECT_EQ(zelk_queue_size(q), before + 1);
                EXPECT_EQ(e, nullptr);
            }
        }
        // The lookup matches on key alone, as id 0 is in no queued item. It returns non-zero on a
        // match and, with two items of key 3 queued, yields the one inserted first.
        Item key{3, 0};
        void *found = nullptr;
        EXPECT_NE(zelk_queue_lookup(q, 0, &key, &found), 0);
        EXPECT_EQ(found, &items[2]);
        // Keys 5, 1, 3, 3 come out as 1, 3, 3, 5, which is ids 2, 3, 4, 1: equal keys keep their
        // insertion order.
        EXPECT_EQ(drain(q), unique ? (std::vector<int>{2, 3, 1}) : (std::vector<int>{2, 3, 4, 1}));
        zelk_queue_cleanup(q);
    }
}

TEST(ZelkQueue, CleanupRunsTheDestructorOncePerElementDequeueNever) {
    Item items[4] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
    g_destroyed.clear();
    zelk_queue *q = zelk_queue_create_destr(record_destroy);
    zelk_stack *s = zelk_stack_create(record_destroy);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(s, nullptr);
    for (Item &i : items) {
        ASSERT_EQ(zelk_enqueue(q, &i), 0);
        ASSERT_EQ(zelk_stack_push(s, &i), 0);
    }
    // Takes id 1 from the queue and id 4 from the stack. Cleanup then has 2, 3, 4 left in queue
    // order and 3, 2, 1 from the top of the stack down.
    EXPECT_EQ(zelk_dequeue(q), &items[0]);
    EXPECT_EQ(zelk_stack_pop(s), &items[3]);
    EXPECT_TRUE(g_destroyed.empty());
    zelk_queue_cleanup(q);
    EXPECT_EQ(g_destroyed, (std::vector<int>{2, 3, 4}));
    // Both containers report into the same list, so it is emptied before the second cleanup.
    g_destroyed.clear();
    zelk_stack_cleanup(s);
    EXPECT_EQ(g_destroyed, (std::vector<int>{3, 2, 1}));

    // Without a pool the plain list still takes the destructor.
    g_destroyed.clear();
    zelk_queue *unpooled = zelk_queue_create_with_pool(nullptr, record_destroy);
    ASSERT_NE(unpooled, nullptr);
    ASSERT_EQ(zelk_enqueue(unpooled, &items[0]), 0);
    zelk_queue_cleanup(unpooled);
    EXPECT_EQ(g_destroyed, (std::vector<int>{1}));
}
