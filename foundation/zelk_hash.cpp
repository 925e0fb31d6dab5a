// The generic hash. Keys and values are machine words; memory is the matcher's, so a table
// shows in the matcher's byte counter.
#include "foundation/zelk_hash.h"

#include <cstring>

#include "foundation/zelk_alloc.h"

namespace {

// Maps one machine word to another through an array of buckets, each holding a linked chain of
// entries. Insert, lookup and remove all go through zelk_hash_find_hashent, which picks the bucket
// with the mask and walks its chain. The mask is fixed at creation, so more entries mean longer
// chains. Destructors run only in zelk_hash_destroy; words that insert overwrites or remove drops
// are left to the caller. An iterator points straight at a live entry, so that entry must stay in
// the table until the iterator has moved on.
const char *const table_tag = "zelk_hash_create";
const char *const entry_tag = "zelk_hash_insert";
const char *const iter_tag = "zelk_hash_iterator_create";

// Words 0 to 16 are small integers, never pointers to release.
constexpr uintptr_t small_word = 16;

void *hash_alloc(size_t size, const char *tag, int flags) {
    return zelk_pmglob_memory_kmalloc_ex_(size, tag, flags, __FILE__, __LINE__);
}
void hash_free(void *p, size_t size, const char *tag) {
    zelk_pmglob_memory_kfree_ex_(p, size, tag, __FILE__, __LINE__);
}

// Only the low 32 bits take part, the shift filling with their sign.
uint32_t builtin_hash(uintptr_t key) {
    uint32_t k = static_cast<uint32_t>(key);
    return k + static_cast<uint32_t>(static_cast<int32_t>(k) >> 16);
}

uint32_t bucket_of(const zelk_hash *h, uintptr_t key) {
    uint32_t v = h->hash ? h->hash(key, h->user_data) : builtin_hash(key);
    return v & h->mask;
}

// Derived from the mask, so the mask must be set before the array is allocated and unchanged when
// it is freed.
size_t bucket_bytes(const zelk_hash *h) {
    return (size_t(h->mask) + 1) * sizeof(zelk_hash_entry *);
}

zelk_hash *create(uint32_t size, zelk_hash_fn hash, zelk_hash_cmp_fn compare, uintptr_t user_data,
                  int flags) {
    // Above this limit the doubling below would wrap to 0 and never end.
    if (size > 0x80000000u)
        return nullptr; // no 32-bit power of two holds it
    // The count is rounded up to a power of two so that count - 1 works as a bit mask: 5 gives 8
    // buckets and mask 7. A size of 0 selects 1024.
    uint32_t buckets = 1024;
    if (size > 0) {
        buckets = 1;
        while (buckets < size)
            buckets <<= 1;
    }
    auto *h = static_cast<zelk_hash *>(hash_alloc(sizeof(zelk_hash), table_tag, flags));
    if (!h)
        return nullptr;
    std::memset(h, 0, sizeof(*h));
    h->reg_index = -1;
    h->mask = h->creation_mask = buckets - 1;
    h->resize.max_size = 0x20000;
    h->resize.direction = 0;
    // The integer callbacks are stored as null, which saves an indirect call. Hashing then goes
    // through builtin_hash, which also mixes in the key's upper half, and keys are compared with
    // ==.
    h->hash = hash == zelk_hash_intvalue ? nullptr : hash;
    h->compare = compare == zelk_hash_intcmp ? nullptr : compare;
    h->user_data = user_data;
    h->buckets = static_cast<zelk_hash_entry **>(hash_alloc(bucket_bytes(h), table_tag, flags));
    if (!h->buckets) {
        hash_free(h, sizeof(zelk_hash), table_tag);
        return nullptr;
    }
    std::memset(h->buckets, 0, bucket_bytes(h));
    return h;
}

// First entry at or after bucket b; the iterator's end when none.
void settle(zelk_hash_iterator *it, uint32_t b) {
    const zelk_hash *h = it->hash;
    for (; b <= h->mask; ++b) {
        if (h->buckets[b]) {
            // The largest table has 0x80000000 buckets, so every index fits in an int32_t and -1
            // is free to mark the end.
            it->bucket = static_cast<int32_t>(b);
            it->entry = h->buckets[b];
            return;
        }
    }
    it->bucket = -1;
    it->entry = nullptr;
}

} // namespace

zelk_hash *zelk_hash_create(uint32_t size, zelk_hash_fn hash, zelk_hash_cmp_fn compare,
                            uintptr_t user_data) {
    return create(size, hash, compare, user_data, 0);
}

zelk_hash *zelk_hash_create_with_ksleep(uint32_t size, zelk_hash_fn hash, zelk_hash_cmp_fn compare,
                                        uintptr_t user_data, const char *file, int line) {
    // Flag 1 applies to the table and its bucket array only; entries are still allocated with flag
    // 0.
    return create(size, hash, compare, user_data, 1);
}

void zelk_hash_destroy(zelk_hash *hash) {
    if (!hash)
        return;
    for (uint32_t b = 0; b <= hash->mask; ++b) {
        zelk_hash_entry *e = hash->buckets[b];
        while (e) {
            // Read before the entry is freed.
            zelk_hash_entry *next = e->next;
            if (hash->value_destr && e->value > small_word)
                hash->value_destr(e->value);
            if (hash->key_destr && e->key > small_word)
                hash->key_destr(e->key);
            hash_free(e, sizeof(*e), entry_tag);
            e = next;
        }
    }
    hash_free(hash->buckets, bucket_bytes(hash), table_tag);
    hash_free(hash, sizeof(zelk_hash), table_tag);
}

zelk_hash *zelk_hash_set_destr(zelk_hash *hash, zelk_hash_destr_fn value_destr,
                               zelk_hash_destr_fn key_destr) {
    if (hash) {
        hash->value_destr = value_destr;
        hash->key_destr = key_destr;
    }
    return hash;
}

// Returns the link that points at the matching entry, or the null link at the chain's tail. Insert
// can therefore append and remove can unlink through it without tracking a predecessor.
zelk_hash_entry **zelk_hash_find_hashent(zelk_hash *hash, uintptr_t key) {
    zelk_hash_entry **link = &hash->buckets[bucket_of(hash, key)];
    for (; *link; link = &(*link)->next) {
        uintptr_t stored = (*link)->key;
        if (hash->compare ? hash->compare(stored, key, hash->user_data) == 0 : stored == key)
            break;
    }
    return link;
}

// Returns 0 when allocation fails, 1 when an existing key is replaced, and otherwise the new
// element count. The first insertion into an empty table also returns 1.
uint32_t zelk_hash_insert(zelk_hash *hash, uintptr_t key, uintptr_t value) {
    zelk_hash_entry **link = zelk_hash_find_hashent(hash, key);
    if (*link) {
        (*link)->key = key;
        (*link)->value = value;
        return 1;
    }
    auto *e = static_cast<zelk_hash_entry *>(hash_alloc(sizeof(zelk_hash_entry), entry_tag, 0));
    if (!e)
        return 0;
    e->key = key;
    e->value = value;
    e->next = nullptr;
    *link = e;
    return ++hash->count;
}

// A result of 0 means either a missing key or a stored value of 0.
uintptr_t zelk_hash_lookup(zelk_hash *hash, uintptr_t key) {
    zelk_hash_entry *e = *zelk_hash_find_hashent(hash, key);
    return e ? e->value : 0;
}

// Returns the stored key word, which can differ from the argument when a compare callback treats
// the two as equal, such as two pointers to the same text.
uintptr_t zelk_hash_lookup_key(zelk_hash *hash, uintptr_t key) {
    zelk_hash_entry *e = *zelk_hash_find_hashent(hash, key);
    return e ? e->key : 0;
}

int zelk_hash_remove(zelk_hash *hash, uintptr_t key) {
    zelk_hash_entry **link = zelk_hash_find_hashent(hash, key);
    zelk_hash_entry *e = *link;
    if (!e)
        return 0;
    *link = e->next;
    hash_free(e, sizeof(*e), entry_tag);
    --hash->count;
    return 1;
}

uint32_t zelk_hash_nelements(const zelk_hash *hash) {
    return hash->count;
}

// The new iterator already stands on the first entry, so read it before calling next. On an empty
// table both getters return 0.
zelk_hash_iterator *zelk_hash_iterator_create(zelk_hash *hash) {
    auto *it =
        static_cast<zelk_hash_iterator *>(hash_alloc(sizeof(zelk_hash_iterator), iter_tag, 0));
    if (!it)
        return nullptr;
    it->hash = hash;
    settle(it, 0);
    return it;
}

int zelk_hash_iterator_next(zelk_hash_iterator *it) {
    if (it->bucket < 0 || !it->entry)
        return 0;
    if (it->entry->next) {
        it->entry = it->entry->next;
        return 1;
    }
    // The chain is finished, so the search resumes at the following bucket.
    settle(it, static_cast<uint32_t>(it->bucket) + 1);
    return it->entry ? 1 : 0;
}

uintptr_t zelk_hash_iterator_get_key(const zelk_hash_iterator *it) {
    return it->entry ? it->entry->key : 0;
}

uintptr_t zelk_hash_iterator_get_val(const zelk_hash_iterator *it) {
    return it->entry ? it->entry->value : 0;
}

void zelk_hash_iterator_destroy(zelk_hash_iterator *it) {
    if (it)
        hash_free(it, sizeof(*it), iter_tag);
}

uint32_t zelk_hash_intvalue(uintptr_t key, uintptr_t user_data) {
    return static_cast<uint32_t>(key);
}

// Compares instead of subtracting, since a word-sized difference may not fit in an int.
int zelk_hash_intcmp(uintptr_t a, uintptr_t b, uintptr_t user_data) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// Bytes are added as signed values, so 0xFF adds -1 whatever the platform's char is. For "ab", h
// becomes 97, then (3104 ^ 12) + 98 = 3214.
uint32_t zelk_hash_strvalue(uintptr_t key, uintptr_t user_data) {
    uint32_t h = 0;
    for (const char *s = reinterpret_cast<const char *>(key); *s; ++s)
        h = ((h << 5) ^ (h >> 3)) +
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    return h;
}

int zelk_hash_strcmp(uintptr_t a, uintptr_t b, uintptr_t user_data) {
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        // A string that is a prefix of the other sorts first, because its terminator is the
        // smaller byte.
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (!*x)
            return 0;
    }
}
