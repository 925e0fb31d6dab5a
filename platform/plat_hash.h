// Chained hashes of caller words or C strings, with an iterator that survives deletion of
// the current entry.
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

hash_t *hash_create(int buckets, hash_fn hash, hash_cmp_fn compare, int unused, const char *tag);
hash_t *hash_create_ex(int buckets, hash_fn hash, hash_cmp_fn compare, int unused, int ex,
                       const char *tag);
void hash_destroy(hash_t *hash); // accepts NULL; frees keys after hash_dodestr

// Non-zero on success; 0 on failure or when the key is present.
int hash_insert(hash_t *hash, uintptr_t key, uintptr_t value, const char *tag);
uintptr_t hash_lookup(hash_t *hash, uintptr_t key); // 0 when absent
uintptr_t *hash_findaddr(hash_t *hash, uintptr_t key);
hash_ent *hash_find_hashent(hash_t *hash, uintptr_t key);
// Removes the entry, running the destructors; non-zero when removed.
int hash_delete(hash_t *hash, uintptr_t key);
// which 0: key destructor. hash_dodestr arms it for hash_destroy.
void hash_set_destr(hash_t *hash, int which, hash_destr_fn destructor);
void hash_dodestr(hash_t *hash);
int hash_nelements(const hash_t *hash);

hash_iter_t *hash_iterator_create(hash_t *hash, const char *tag);
uintptr_t hash_iterator_next(hash_iter_t *it); // next value, 0 at the end
int hash_iterator_next_ent(hash_iter_t *it);   // 0 at the end
uintptr_t hash_iterator_get_key(hash_iter_t *it);
uintptr_t hash_iterator_get_val(hash_iter_t *it);
hash_ent *hash_iterator_get_hashent(hash_iter_t *it);
void hash_iterator_destroy(hash_iter_t *it);
