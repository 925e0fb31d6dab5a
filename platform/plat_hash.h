// Chained hashes of caller words or C strings, with an iterator that survives deletion of
// the current entry. Not locked: callers that share a hash between threads hold their own
// lock. Memory comes from plain malloc (not counted); allocation failures answer 0/NULL.
#pragma once

#include <cstddef>
#include <cstdint>

struct plat_hash;
struct plat_hash_iter;
typedef plat_hash hash_t;
typedef plat_hash_iter hash_iter_t;

typedef uint32_t (*hash_fn)(uintptr_t key);
typedef int (*hash_cmp_fn)(uintptr_t a, uintptr_t b); // 0 when equal
typedef void (*hash_destr_fn)(uintptr_t word);

struct hash_ent {
    uintptr_t key;
    uintptr_t value;
};

uint32_t hash_intvalue(uintptr_t key);
int hash_intcmp(uintptr_t a, uintptr_t b);
uint32_t hash_strvalue(uintptr_t key); // key is a const char *
int hash_strcmp(uintptr_t a, uintptr_t b);

// buckets is a hint (rounded up to a power of two; 0 picks a default); the table doubles as
// it fills, except while an iterator is alive. NULL hash/compare mean word keys. The tag, the
// unused word and ex are accepted and not used.
hash_t *hash_create(int buckets, hash_fn hash, hash_cmp_fn compare, int unused, const char *tag);
hash_t *hash_create_ex(int buckets, hash_fn hash, hash_cmp_fn compare, int unused, int ex,
                       const char *tag);
// Accepts NULL. Runs the destructors on every entry only after hash_dodestr. Iterators still
// alive read as ended and must still be destroyed.
void hash_destroy(hash_t *hash);

// Non-zero on success; 0 on failure or when the key is present (the entry is left as it was).
int hash_insert(hash_t *hash, uintptr_t key, uintptr_t value, const char *tag);
uintptr_t hash_lookup(hash_t *hash, uintptr_t key);       // 0 when absent
uintptr_t *hash_findaddr(hash_t *hash, uintptr_t key);    // address of the stored value, or NULL
hash_ent *hash_find_hashent(hash_t *hash, uintptr_t key); // the stored entry, or NULL
// Removes the entry, running the destructors that are set; non-zero when removed.
int hash_delete(hash_t *hash, uintptr_t key);
// Sets the value and key destructors (0 for none); hash_delete runs them, and hash_destroy
// too once hash_dodestr armed it. hash_set_destr(h, 0, free_key) + hash_dodestr(h) makes
// hash_destroy free each key.
void hash_set_destr(hash_t *hash, hash_destr_fn value_destructor, hash_destr_fn key_destructor);
void hash_dodestr(hash_t *hash);
int hash_nelements(const hash_t *hash);

// An iterator starts before the first entry: each next moves to the following entry (bucket
// order, then chain order). Deleting the entry it stands on (or any other) is safe: the next
// call moves on to the entry that followed it. Entries inserted meanwhile may or may not be
// visited.
hash_iter_t *hash_iterator_create(hash_t *hash, const char *tag);
uintptr_t hash_iterator_next(hash_iter_t *it); // next value, 0 at the end (or a 0 value)
int hash_iterator_next_ent(hash_iter_t *it);   // 1 after moving, 0 at the end
// The current entry: 0/NULL before the first next, at the end, or after it was deleted.
uintptr_t hash_iterator_get_key(hash_iter_t *it);
uintptr_t hash_iterator_get_val(hash_iter_t *it);
hash_ent *hash_iterator_get_hashent(hash_iter_t *it);
void hash_iterator_destroy(hash_iter_t *it); // accepts NULL
