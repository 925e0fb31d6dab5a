// The generic hash: bucket counts in the matcher counter, replacement, the small-word rule of
// the destructors, iteration order, the built-in hash on 64-bit words and the string helpers.
#include "foundation/zelk_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/alloc_failures.h"
#include "zelk_pmglob.h"

namespace {

// Exercises the generic hash through its public calls, using the matcher's allocation counter to
// see exactly what is held and released. record is installed as a destructor and gathers the words
// it is given in g_destroyed, which tests clear before use because it is shared by the whole
// process. keys_in_order walks an iterator from start to end to expose bucket and chain order.
// Unless a test passes its own helpers, the hash and comparison are the built-in ones.
std::vector<uintptr_t> g_destroyed;
void record(uintptr_t w) {
    g_destroyed.push_back(w);
}

std::vector<uintptr_t> keys_in_order(zelk_hash *h) {
    std::vector<uintptr_t> keys;
    zelk_hash_iterator *it = zelk_hash_iterator_create(h);
    // A non-void function cannot use ASSERT_NE, so the failure is recorded here and the null case
    // returns separately.
    EXPECT_NE(it, nullptr);
    if (!it)
        return keys;
    // A new iterator already stands on the first entry, so the key is read before the first
    // advance; an empty table has no entry to read.
    if (it->entry) {
        do
            keys.push_back(zelk_hash_iterator_get_key(it));
        while (zelk_hash_iterator_next(it));
    }
    zelk_hash_iterator_destroy(it);
    return keys;
}

} // namespace

TEST(ZelkHash, BucketCountsShowInTheMatcherCounter) {
    struct Case {
        uint32_t size, buckets;
    };
    // Sizes round up to a power of two, 1025 to 2048 for instance, while 0 selects 1024.
    for (const Case &c : {Case{0, 1024}, Case{1000, 1024}, Case{1, 1}, Case{1025, 2048}}) {
        SCOPED_TRACE(c.size);
        const int start = zelk_pmglob_memory_get_alloc_total();
        zelk_hash *h = zelk_hash_create(c.size, nullptr, nullptr, 0);
        ASSERT_NE(h, nullptr);
        // The counter rises by the header plus one pointer per bucket, so a wrong rounding or an
        // extra allocation shows in the difference.
        EXPECT_EQ(size_t(zelk_pmglob_memory_get_alloc_total() - start),
                  sizeof(zelk_hash) + c.buckets * sizeof(zelk_hash_entry *));
        EXPECT_EQ(h->mask + 1, c.buckets);
        EXPECT_EQ(h->reg_index, -1);
        zelk_hash_destroy(h);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
    }
    // Rounding this up would need 2^32 buckets, which a 32-bit size cannot hold.
    EXPECT_EQ(zelk_hash_create(0x80000001u, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(zelk_hash_create(0xFFFFFFFFu, nullptr, nullptr, 0), nullptr);
}

TEST(ZelkHash, InsertReplacesAndDestructorsSkipSmallWords) {
    g_destroyed.clear();
    zelk_hash *h = zelk_hash_create(16, zelk_hash_intvalue, zelk_hash_intcmp, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hash, nullptr); // the int helpers select the built-in ones
    EXPECT_EQ(h->compare, nullptr);
    EXPECT_EQ(zelk_hash_set_destr(h, record, nullptr), h);
    // The result is the number of elements after the call, so replacing a value gives 1 again.
    EXPECT_EQ(zelk_hash_insert(h, 100, 1000), 1u);
    EXPECT_EQ(zelk_hash_insert(h, 100, 2000), 1u); // present: replaced
    EXPECT_EQ(zelk_hash_nelements(h), 1u);
    EXPECT_EQ(zelk_hash_lookup(h, 100), 2000u);
    EXPECT_EQ(zelk_hash_lookup_key(h, 100), 100u);
    EXPECT_TRUE(g_destroyed.empty()); // no destructor on the replaced value
    // Key 100 is already present, so value v brings the count to 1 + v. The values run to 17 to
    // cross the limit below which words are not destroyed.
    for (uintptr_t v = 1; v <= 17; ++v)
        EXPECT_EQ(zelk_hash_insert(h, 200 + v, v), 1 + v);
    EXPECT_EQ(zelk_hash_lookup(h, 999), 0u);
    EXPECT_EQ(zelk_hash_lookup_key(h, 999), 0u);
    zelk_hash_destroy(h);
    // Sorted because destruction visits buckets, not insertion order.
    std::sort(g_destroyed.begin(), g_destroyed.end());
    // Words up to 16 are skipped, so of the values still stored just 17 and 2000 are passed on.
    // The replaced 1000 is absent.
    EXPECT_EQ(g_destroyed, (std::vector<uintptr_t>{17, 2000}));

    // Keys: the key destructor, same rule.
    g_destroyed.clear();
    h = zelk_hash_create(4, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    // The value destructor is the second argument and the key destructor the third. Both values
    // are 1, so 17 in the list can only be a key.
    zelk_hash_set_destr(h, nullptr, record);
    zelk_hash_insert(h, 16, 1);
    zelk_hash_insert(h, 17, 1);
    zelk_hash_destroy(h);
    EXPECT_EQ(g_destroyed, (std::vector<uintptr_t>{17}));
    EXPECT_EQ(zelk_hash_set_destr(nullptr, record, record), nullptr);
}

TEST(ZelkHash, IterationFollowsBucketsThenChains) {
    struct Case {
        const char *name;
        uint32_t size;
        std::vector<uintptr_t> inserted, order;
    };
    // With four buckets, 9, 1 and 5 share bucket 1 and 2 sits in bucket 2, giving 9, 1, 5, 2. In
    // the third case the key with its top bit set must land in the lower bucket, though it is
    // inserted last. The final pair agrees in its low 32 bits and must still count as two keys.
    const std::vector<Case> cases = {
        {"empty", 16, {}, {}},
        {"chains keep insertion order", 4, {9, 2, 1, 5}, {9, 1, 5, 2}},
        {"the shift fills with the low word's sign",
         0x20000,
         {0x00010000, 0x80010000},
         {0x80010000, 0x00010000}},
        {"the whole word is the key",
         16,
         {5, uintptr_t(0x100000005ull)},
         {5, uintptr_t(0x100000005ull)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_hash *h = zelk_hash_create(c.size, nullptr, nullptr, 0);
        ASSERT_NE(h, nullptr);
        for (uintptr_t k : c.inserted)
            zelk_hash_insert(h, k, k + 1);
        EXPECT_EQ(zelk_hash_nelements(h), c.inserted.size());
        EXPECT_EQ(keys_in_order(h), c.order);
        for (uintptr_t k : c.inserted)
            EXPECT_EQ(zelk_hash_lookup(h, k), k + 1);
        zelk_hash_destroy(h);
    }
    zelk_hash *h = zelk_hash_create(16, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    zelk_hash_iterator *it = zelk_hash_iterator_create(h);
    ASSERT_NE(it, nullptr);
    // On an empty table the iterator exists but stands on no bucket; reading it gives 0 and
    // advancing reports the end.
    EXPECT_EQ(it->bucket, -1);
    EXPECT_EQ(zelk_hash_iterator_get_key(it), 0u);
    EXPECT_EQ(zelk_hash_iterator_get_val(it), 0u);
    EXPECT_EQ(zelk_hash_iterator_next(it), 0);
    zelk_hash_iterator_destroy(it);
    zelk_hash_iterator_destroy(nullptr);
    zelk_hash_destroy(h);
}

// Removal unlinks one entry from the middle, head or end of a chain and frees it, running no
// destructor; an absent key changes nothing.
TEST(ZelkHash, RemoveUnlinksOneEntry) {
    g_destroyed.clear();
    const int start = zelk_pmglob_memory_get_alloc_total();
    zelk_hash *h = zelk_hash_create(4, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    zelk_hash_set_destr(h, record, record);
    // Builds the chain 1, 5, 9 in bucket 1 and puts 2 alone in bucket 2, so removing 5 takes a
    // middle entry and removing 1 then takes the head.
    for (uintptr_t k : {1, 5, 9, 2})
        zelk_hash_insert(h, k, k + 100);
    const int full = zelk_pmglob_memory_get_alloc_total();
    EXPECT_EQ(zelk_hash_remove(h, 5), 1);
    EXPECT_EQ(zelk_hash_remove(h, 5), 0);
    EXPECT_EQ(zelk_hash_remove(h, 1), 1);
    EXPECT_EQ(zelk_hash_remove(h, 7), 0);
    EXPECT_EQ(zelk_hash_nelements(h), 2u);
    EXPECT_EQ(keys_in_order(h), (std::vector<uintptr_t>{9, 2}));
    // Two of the four removals found their key, so exactly two entries were freed.
    EXPECT_EQ(size_t(full - zelk_pmglob_memory_get_alloc_total()), 2 * sizeof(zelk_hash_entry));
    EXPECT_TRUE(g_destroyed.empty());
    zelk_hash_insert(h, 5, 6);
    // A key put back goes to the end of its chain, behind 9, and not to its former place.
    EXPECT_EQ(keys_in_order(h), (std::vector<uintptr_t>{9, 5, 2}));
    zelk_hash_destroy(h);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
}

TEST(ZelkHash, StringKeys) {
    // Bytes are sign-extended before they are mixed in: 0x80 becomes -128, which is 0xFFFFFF80 in
    // 32 bits.
    EXPECT_EQ(zelk_hash_strvalue(uintptr_t("\x80"), 0), 0xFFFFFF80u);
    EXPECT_EQ(zelk_hash_strvalue(uintptr_t("a\x80"), 0), 0xBACu);
    EXPECT_EQ(zelk_hash_strvalue(uintptr_t(""), 0), 0u);
    // Comparison takes bytes as unsigned, unlike the hash: 128 is above 97.
    EXPECT_EQ(zelk_hash_strcmp(uintptr_t("\x80"), uintptr_t("a"), 0), 1);
    EXPECT_EQ(zelk_hash_strcmp(uintptr_t("ab"), uintptr_t("abc"), 0), -1);
    EXPECT_EQ(zelk_hash_strcmp(uintptr_t("abc"), uintptr_t("abc"), 0), 0);
    // Compares whole words. Looking at the low 32 bits alone would call these equal.
    EXPECT_EQ(zelk_hash_intcmp(5, uintptr_t(0x100000005ull), 0), -1);

    zelk_hash *h = zelk_hash_create(8, zelk_hash_strvalue, zelk_hash_strcmp, 0);
    ASSERT_NE(h, nullptr);
    std::string a = "state", b = "state"; // two pointers, equal text
    zelk_hash_insert(h, uintptr_t(a.c_str()), 42);
    EXPECT_EQ(zelk_hash_lookup(h, uintptr_t(b.c_str())), 42u);
    EXPECT_EQ(zelk_hash_insert(h, uintptr_t(b.c_str()), 43), 1u);
    EXPECT_EQ(zelk_hash_nelements(h), 1u);
    // Replacing a value also replaces the stored key pointer, so the table now refers to b's text.
    // The table holds the caller's pointer, and the string has to stay alive as long as its entry.
    EXPECT_EQ(zelk_hash_lookup_key(h, uintptr_t(a.c_str())), uintptr_t(b.c_str()));
    zelk_hash_destroy(h);
}

TEST(ZelkHash, AllocationFailuresLeaveNothing) {
    with_alloc_failures([] {
        zelk_hash *h = zelk_hash_create_with_ksleep(8, nullptr, nullptr, 0, __FILE__, __LINE__);
        if (!h)
            return;
        for (uintptr_t k = 1; k <= 3; ++k) {
            uint32_t before = zelk_hash_nelements(h);
            // A successful insert returns at least 1, so 0 can only mean failure. The count must
            // then be unchanged and the key absent.
            if (zelk_hash_insert(h, k, k) == 0) {
                EXPECT_EQ(zelk_hash_nelements(h), before);
                EXPECT_EQ(zelk_hash_lookup(h, k), 0u);
            }
        }
        // The iterator may fail to allocate too, and the table must still be destroyed afterwards.
        if (zelk_hash_iterator *it = zelk_hash_iterator_create(h))
            zelk_hash_iterator_destroy(it);
        zelk_hash_destroy(h);
    });
}
