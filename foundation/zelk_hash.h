// The generic hash: a chained table from one word to another, in the matcher's memory, with
// caller-supplied hashing, comparison and destructors. Internal to the library.
#pragma once

#include <cstdint>

// (key, user data) -> hash.
typedef uint32_t (*zelk_hash_fn)(uintptr_t key, uintptr_t user_data);
// (stored key, key, user data) -> 0 when equal.
typedef int (*zelk_hash_cmp_fn)(uintptr_t stored_key, uintptr_t key, uintptr_t user_data);
// Called only for words above 16: 0 to 16 are small integers, never pointers.
typedef void (*zelk_hash_destr_fn)(uintptr_t word);

struct zelk_hash_entry {
    uintptr_t key;
    uintptr_t value;
    zelk_hash_entry *next; // chains keep insertion order
};

// Direction 0 in every table made here: the bucket count stays as created.
struct ZelkHashResizeMode {
    uint32_t max_size; // 0x20000 buckets
    uint32_t method;
    uint32_t direction;
    uint32_t factor;
    uint32_t trigger;
    void (*callback)(void);
};

struct zelk_hash {
    int reg_index; // -1: registered nowhere
    zelk_hash_entry **buckets;
    uint32_t count;
    uint32_t mask; // bucket count - 1
    uint32_t creation_mask;
    ZelkHashResizeMode resize;
    zelk_hash_fn hash;        // NULL: the built-in hash of the low 32 bits
    zelk_hash_cmp_fn compare; // NULL: word equality
    zelk_hash_destr_fn value_destr;
    zelk_hash_destr_fn key_destr;
    uintptr_t user_data;
};

struct zelk_hash_iterator {
    zelk_hash *hash;
    int32_t bucket; // -1 at the end
    zelk_hash_entry *entry;
};

// Buckets: the smallest power of two not below size, 1024 for 0. NULL on failure, and for a
// size above 2^31. zelk_hash_intvalue/zelk_hash_intcmp select the built-in hash and equality.
zelk_hash *zelk_hash_create(uint32_t size, zelk_hash_fn hash, zelk_hash_cmp_fn compare,
                            uintptr_t user_data);
// The same, allocating with flags 1 (may sleep); file and line are not used.
zelk_hash *zelk_hash_create_with_ksleep(uint32_t size, zelk_hash_fn hash, zelk_hash_cmp_fn compare,
                                        uintptr_t user_data, const char *file, int line);
// Runs the destructors on each entry's value and key, then frees everything. Accepts NULL.
void zelk_hash_destroy(zelk_hash *hash);
zelk_hash *zelk_hash_set_destr(zelk_hash *hash, zelk_hash_destr_fn value_destr,
                               zelk_hash_destr_fn key_destr);
// The link holding key's entry, or the NULL link at the end of its chain.
zelk_hash_entry **zelk_hash_find_hashent(zelk_hash *hash, uintptr_t key);
// New key: the new count (0 when out of memory). Present key: key and value replaced (no
// destructor runs on the old ones), 1.
uint32_t zelk_hash_insert(zelk_hash *hash, uintptr_t key, uintptr_t value);
uintptr_t zelk_hash_lookup(zelk_hash *hash, uintptr_t key);     // 0 when absent
uintptr_t zelk_hash_lookup_key(zelk_hash *hash, uintptr_t key); // the stored key, 0 when absent
// Takes key's entry out, running no destructor: 1 when it was there, 0 when absent. Undoes an
// insert whose companion insert failed.
int zelk_hash_remove(zelk_hash *hash, uintptr_t key);
uint32_t zelk_hash_nelements(const zelk_hash *hash);

// At the first entry (bucket order, then chain order), or at its end; NULL when out of memory.
zelk_hash_iterator *zelk_hash_iterator_create(zelk_hash *hash);
int zelk_hash_iterator_next(zelk_hash_iterator *it);                // 1 when moved, 0 at the end
uintptr_t zelk_hash_iterator_get_key(const zelk_hash_iterator *it); // 0 at the end
uintptr_t zelk_hash_iterator_get_val(const zelk_hash_iterator *it); // 0 at the end
void zelk_hash_iterator_destroy(zelk_hash_iterator *it);            // accepts NULL

uint32_t zelk_hash_intvalue(uintptr_t key, uintptr_t user_data);     // identity
int zelk_hash_intcmp(uintptr_t a, uintptr_t b, uintptr_t user_data); // -1, 0, 1
// Keys are NUL-terminated strings.
uint32_t zelk_hash_strvalue(uintptr_t key, uintptr_t user_data);
int zelk_hash_strcmp(uintptr_t a, uintptr_t b, uintptr_t user_data); // unsigned bytes: -1, 0, 1
