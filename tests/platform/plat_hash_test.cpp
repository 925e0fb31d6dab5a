// Platform hashes: word and string keys, destructors, growth, and iterating while deleting.
#include "platform/plat_hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Exercises a table whose keys and values are plain words: integers go in directly, strings as
// addresses cast by word. The hash function and comparator given to hash_create decide which keys
// are equal. Destructor calls are recorded in two globals, which the destructor test clears before
// each round. The iterator tests delete entries, and finally the whole table, while an iterator is
// still alive.
std::vector<uintptr_t> g_keys_freed, g_values_freed;
void note_key(uintptr_t k) {
    g_keys_freed.push_back(k);
}
void note_value(uintptr_t v) {
    g_values_freed.push_back(v);
}
// Fits only tables whose keys all come from malloc or strdup; a string literal as key would make
// free fail.
void free_key(uintptr_t k) {
    free(reinterpret_cast<void *>(k));
}

// Casts the address and copies nothing, so the text must live as long as the entry that uses it.
uintptr_t word(const char *s) {
    return reinterpret_cast<uintptr_t>(s);
}

} // namespace

TEST(PlatHash, WordKeysInsertLookupDelete) {
    hash_t *h = hash_create(4, hash_intvalue, hash_intcmp, 0, "test");
    ASSERT_NE(h, nullptr);
    // Far more entries than buckets, and keys that differ only above bit 32.
    const uintptr_t high = uintptr_t{1} << 32;
    // Each k has a twin with bit 32 set. If hashing and comparing used only the low 32 bits, the
    // twins would collide: 42 must give 127, while 4294967338 gives 42.
    for (uintptr_t k = 0; k < 5000; k++) {
        ASSERT_NE(hash_insert(h, k, k * 3 + 1, "t"), 0);
        ASSERT_NE(hash_insert(h, k | high, k, "t"), 0);
    }
    EXPECT_EQ(hash_insert(h, 7, 99, "t"), 0) << "a present key is refused";
    EXPECT_EQ(hash_nelements(h), 10000);
    for (uintptr_t k = 0; k < 5000; k++) {
        ASSERT_EQ(hash_lookup(h, k), k * 3 + 1);
        ASSERT_EQ(hash_lookup(h, k | high), k);
    }
    // A missing key reads as 0, but 0 is also the value stored under 0 | high. Where 0 is a valid
    // value, use hash_findaddr or hash_find_hashent, which give null for a missing key.
    EXPECT_EQ(hash_lookup(h, 5000), 0u);
    EXPECT_EQ(hash_findaddr(h, 5000), nullptr);

    // This is the address of the value inside the table, so writing through it changes the entry
    // without a delete and insert.
    uintptr_t *slot = hash_findaddr(h, 42);
    ASSERT_NE(slot, nullptr);
    *slot = 4242;
    hash_ent *e = hash_find_hashent(h, 42);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 42u);
    EXPECT_EQ(e->value, 4242u);

    EXPECT_NE(hash_delete(h, 42), 0);
    // The second delete finds nothing and must leave the count alone, so it drops by one, from
    // 10000 to 9999.
    EXPECT_EQ(hash_delete(h, 42), 0);
    EXPECT_EQ(hash_find_hashent(h, 42), nullptr);
    EXPECT_EQ(hash_nelements(h), 9999);
    hash_destroy(h);
    hash_destroy(nullptr);
}

TEST(PlatHash, StringKeysMatchByContent) {
    hash_t *h = hash_create(0, hash_strvalue, hash_strcmp, 0, "test");
    // Two arrays give equal text at different addresses; identical literals might share one
    // address and hide a comparison by pointer.
    char a[] = "alpha", b[] = "alpha";
    ASSERT_NE(hash_insert(h, word(a), 1, "t"), 0);
    EXPECT_EQ(hash_insert(h, word(b), 2, "t"), 0);
    EXPECT_EQ(hash_lookup(h, word(b)), 1u);
    EXPECT_EQ(hash_lookup(h, word("alph")), 0u);
    // Here 1 means that the first string orders after the second, whereas in a list comparator 1
    // means equal.
    EXPECT_EQ(hash_strcmp(word("a"), word("b")), -1);
    EXPECT_EQ(hash_strcmp(word("b"), word("a")), 1);
    EXPECT_EQ(hash_strvalue(word(a)), hash_strvalue(word(b)));
    hash_destroy(h);
}

TEST(PlatHash, DestructorsRunOnDeleteAndOnDestroyOnlyWhenArmed) {
    g_keys_freed.clear();
    g_values_freed.clear();
    hash_t *h = hash_create(8, nullptr, nullptr, 0, "test");
    // The value destructor comes before the key destructor. Both have the same signature, so
    // swapping them still compiles.
    hash_set_destr(h, note_value, note_key);
    for (uintptr_t k = 1; k <= 3; k++)
        hash_insert(h, k, k * 10, "t");
    // A single delete runs both destructors even though hash_dodestr was not called; that call
    // matters only for hash_destroy.
    hash_delete(h, 2);
    EXPECT_EQ(g_keys_freed, std::vector<uintptr_t>{2});
    EXPECT_EQ(g_values_freed, std::vector<uintptr_t>{20});
    hash_destroy(h);
    EXPECT_EQ(g_keys_freed.size(), 1u) << "not armed: destroy leaves keys alone";

    g_keys_freed.clear();
    g_values_freed.clear();
    h = hash_create(8, nullptr, nullptr, 0, "test");
    // A 0 in place of a destructor means none is run for that half of the entry.
    hash_set_destr(h, 0, note_key);
    hash_dodestr(h);
    for (uintptr_t k = 1; k <= 3; k++)
        hash_insert(h, k, k * 10, "t");
    hash_destroy(h);
    // Compared as sets because the order in which destroy reaches the entries is not part of the
    // contract.
    EXPECT_EQ(std::set<uintptr_t>(g_keys_freed.begin(), g_keys_freed.end()),
              (std::set<uintptr_t>{1, 2, 3}));
    EXPECT_TRUE(g_values_freed.empty());

    // The common use: heap-copied string keys freed by the table (clean under ASan).
    h = hash_create(8, hash_strvalue, hash_strcmp, 0, "test");
    hash_set_destr(h, 0, free_key);
    hash_dodestr(h);
    // The table takes over the strdup copy and frees it through free_key when it is destroyed.
    hash_insert(h, word(strdup("one")), 1, "t");
    hash_insert(h, word(strdup("two")), 2, "t");
    hash_destroy(h);
}

TEST(PlatHash, IteratorVisitsEachEntryOnceAndSurvivesDeletion) {
    struct Case {
        const char *name;
        bool delete_current;
        bool delete_ahead; // deletes an entry not yet visited
    };
    const Case cases[] = {{"no deletion", false, false},
                          {"delete every current entry", true, false},
                          {"delete current and one ahead", true, true},
                          {"delete ahead only", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hash_t *h = hash_create(4, nullptr, nullptr, 0, "test"); // few buckets: long chains
        // Holds the keys neither visited nor deleted so far, which is where an entry still ahead
        // is picked from.
        std::set<uintptr_t> remaining;
        for (uintptr_t k = 1; k <= 40; k++) {
            hash_insert(h, k, k + 100, "t");
            remaining.insert(k);
        }
        hash_iter_t *it = hash_iterator_create(h, "test");
        ASSERT_NE(it, nullptr);
        // A new iterator stands before the first entry, so it has no current one until
        // hash_iterator_next_ent is called.
        EXPECT_EQ(hash_iterator_get_hashent(it), nullptr);
        std::map<uintptr_t, int> visits;
        std::set<uintptr_t> deleted_ahead;
        while (hash_iterator_next_ent(it)) {
            uintptr_t k = hash_iterator_get_key(it);
            EXPECT_EQ(hash_iterator_get_val(it), k + 100);
            visits[k]++;
            remaining.erase(k);
            if (c.delete_ahead && !remaining.empty()) {
                // Takes the largest key still unvisited. Each turn then uses up two of the 40
                // keys, one visited and one deleted, so there are 20 visits and 20 deletions
                // ahead.
                uintptr_t ahead = *remaining.rbegin();
                remaining.erase(ahead);
                deleted_ahead.insert(ahead);
                ASSERT_NE(hash_delete(h, ahead), 0);
            }
            if (c.delete_current) {
                ASSERT_NE(hash_delete(h, k), 0);
                // Deleting the current entry leaves the iterator without one, yet the next step
                // still finds the rest of the table.
                EXPECT_EQ(hash_iterator_get_hashent(it), nullptr);
            }
        }
        EXPECT_EQ(hash_iterator_next_ent(it), 0) << "stays at its end";
        hash_iterator_destroy(it);
        for (uintptr_t k = 1; k <= 40; k++)
            EXPECT_EQ(visits.count(k), deleted_ahead.count(k) ? 0u : 1u) << k;
        for (auto &[k, n] : visits)
            EXPECT_EQ(n, 1) << k;
        // Deleting only ahead leaves the 20 visited entries; deleting the current ones as well
        // leaves none.
        EXPECT_EQ(hash_nelements(h),
                  c.delete_current ? 0 : 40 - static_cast<int>(deleted_ahead.size()));
        hash_destroy(h);
    }
}

TEST(PlatHash, IteratorValuesEmptyTableAndDestroyedTable) {
    hash_t *h = hash_create(16, nullptr, nullptr, 0, "test");
    hash_iter_t *it = hash_iterator_create(h, "test");
    EXPECT_EQ(hash_iterator_next(it), 0u);
    EXPECT_EQ(hash_iterator_get_key(it), 0u);
    hash_iterator_destroy(it);

    hash_insert(h, 1, 11, "t");
    hash_insert(h, 2, 22, "t");
    it = hash_iterator_create(h, "test");
    std::set<uintptr_t> values;
    // hash_iterator_next returns the value itself and 0 at the end, so this loop suits only tables
    // without zero values.
    for (uintptr_t v; (v = hash_iterator_next(it)) != 0;)
        values.insert(v);
    EXPECT_EQ(values, (std::set<uintptr_t>{11, 22}));
    hash_iterator_destroy(it);

    it = hash_iterator_create(h, "test");
    ASSERT_NE(hash_iterator_next_ent(it), 0);
    hash_destroy(h); // an iterator left alive reads as ended
    EXPECT_EQ(hash_iterator_get_hashent(it), nullptr);
    EXPECT_EQ(hash_iterator_next_ent(it), 0);
    // The iterator must still be destroyed by its creator, although its table is already gone.
    hash_iterator_destroy(it);
}
