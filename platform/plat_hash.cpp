// Chained hashes of caller words. Live iterators are linked to their hash, so deleting the
// entry an iterator stands on moves it to a resume point instead of leaving it dangling.
#include "platform/plat_hash.h"

#include <cstdlib>
#include <cstring>

namespace {

// Stores key and value words in chained nodes, picking the bucket from the low bits of a mixed
// hash. Insert, find and delete share one search that returns the link to the node, so adding and
// unlinking are single pointer writes. The table doubles as it fills, but not while an iterator
// exists, since a walk follows bucket order. Deleting repairs the iterators that depend on the
// node; destroying the hash detaches them, and their user must still destroy them.
struct hnode {
    hash_ent ent; // first: hash_find_hashent hands out its address
    hnode *next;
    uint32_t mixed; // the mixed hash value; its low bits pick the bucket
};

constexpr uint32_t kDefaultBuckets = 256;
constexpr uint32_t kMaxBuckets = 1u << 24;

// Word keys are often aligned pointers or small counters; mixing spreads them over buckets.
uint32_t mix32(uint32_t h) {
    // The steps of MurmurHash3's 32-bit finaliser. Each can be undone, so different inputs never
    // mix to the same value.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

} // namespace

struct plat_hash_iter {
    plat_hash *hash; // NULL once the hash is destroyed
    hnode *current;
    hnode *resume; // where next goes after the current entry was deleted
    bool started;
    // Needed beside resume, because a NULL resume is a valid answer: the deleted entry was the
    // last.
    bool has_resume;
    plat_hash_iter *prev, *next; // the hash's live iterators
};

struct plat_hash {
    hnode **buckets;
    // Bucket count minus one; the count is a power of two, so & with the mask replaces a modulo.
    uint32_t mask;
    int count;
    hash_fn hash;
    hash_cmp_fn compare;
    hash_destr_fn value_destr;
    hash_destr_fn key_destr;
    bool destroy_runs_destr;
    plat_hash_iter *iterators;
};

namespace {

uint32_t hash_of(const hash_t *h, uintptr_t key) {
    return mix32(h->hash != nullptr ? h->hash(key) : hash_intvalue(key));
}

bool same_key(const hash_t *h, uintptr_t a, uintptr_t b) {
    return h->compare != nullptr ? h->compare(a, b) == 0 : a == b;
}

// The link that holds the key's node, or the NULL link that ends its chain.
hnode **find_link(hash_t *h, uintptr_t key, uint32_t mixed) {
    // The stored hash is compared first, which saves calls of compare; keys that compare equal
    // must therefore also hash equal.
    hnode **link = &h->buckets[mixed & h->mask];
    while (*link != nullptr && !((*link)->mixed == mixed && same_key(h, (*link)->ent.key, key)))
        link = &(*link)->next;
    return link;
}

hnode *first_from(const hash_t *h, uint32_t bucket) {
    for (uint32_t b = bucket; b <= h->mask; b++) {
        if (h->buckets[b] != nullptr)
            return h->buckets[b];
    }
    return nullptr;
}

hnode *successor(const hash_t *h, const hnode *n) {
    if (n->next != nullptr)
        return n->next;
    uint32_t b = n->mixed & h->mask;
    return b == h->mask ? nullptr : first_from(h, b + 1);
}

void run_destructors(const hash_t *h, const hnode *n) {
    if (h->value_destr != nullptr)
        h->value_destr(n->ent.value);
    if (h->key_destr != nullptr)
        h->key_destr(n->ent.key);
}

// Doubling keeps chains short; it waits while an iterator walks the buckets.
void maybe_grow(hash_t *h) {
    uint32_t buckets = h->mask + 1;
    // With 256 buckets, 512 entries still fit and the 513th doubles the table. An iterator that
    // has reached its end still blocks growth until it is destroyed.
    if (h->iterators != nullptr || static_cast<uint32_t>(h->count) <= 2 * buckets ||
        buckets >= kMaxBuckets)
        return;
    uint32_t grown = buckets * 2;
    auto **fresh = static_cast<hnode **>(calloc(grown, sizeof(hnode *)));
    if (fresh == nullptr)
        return; // the old table still works, just with longer chains
    for (uint32_t b = 0; b < buckets; b++) {
        for (hnode *n = h->buckets[b], *next; n != nullptr; n = next) {
            next = n->next;
            // Nodes are relinked, not copied, so entry addresses given to callers stay valid, and
            // the stored hash spares a call of the hash function.
            hnode **slot = &fresh[n->mixed & (grown - 1)];
            n->next = *slot;
            *slot = n;
        }
    }
    free(h->buckets);
    h->buckets = fresh;
    h->mask = grown - 1;
}

} // namespace

uint32_t hash_intvalue(uintptr_t key) {
    // Folds the upper half in: 0x100000002 gives 2 ^ 1 = 3. The cast keeps the shift by 32 defined
    // where uintptr_t has 32 bits.
    return static_cast<uint32_t>(key ^ (static_cast<uint64_t>(key) >> 32));
}

int hash_intcmp(uintptr_t a, uintptr_t b) {
    return a == b ? 0 : (a < b ? -1 : 1);
}

uint32_t hash_strvalue(uintptr_t key) {
    const auto *s = reinterpret_cast<const unsigned char *>(key);
    uint32_t h = 2166136261u; // FNV-1a
    if (s == nullptr)
        return 0;
    for (; *s != '\0'; s++)
        h = (h ^ *s) * 16777619u;
    return h;
}

int hash_strcmp(uintptr_t a, uintptr_t b) {
    const char *x = reinterpret_cast<const char *>(a), *y = reinterpret_cast<const char *>(b);
    // NULL is a key of its own: equal to NULL only and ordered before any string, even an empty
    // one.
    if (x == nullptr || y == nullptr)
        return x == y ? 0 : (x == nullptr ? -1 : 1);
    int c = strcmp(x, y);
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

hash_t *hash_create_ex(int buckets, hash_fn hash, hash_cmp_fn compare, int unused, int ex,
                       const char *tag) {
    uint32_t want = buckets > 0 ? static_cast<uint32_t>(buckets) : kDefaultBuckets;
    if (want > kMaxBuckets)
        want = kMaxBuckets;
    // Rounds up to a power of two, as the mask needs: 100 becomes 128. The cap above keeps the
    // shift from overflowing.
    uint32_t n = 1;
    while (n < want)
        n <<= 1;
    // malloc leaves the memory unset, so each field needs its own assignment below.
    auto *h = static_cast<hash_t *>(malloc(sizeof(hash_t)));
    if (h == nullptr)
        return nullptr;
    h->buckets = static_cast<hnode **>(calloc(n, sizeof(hnode *)));
    if (h->buckets == nullptr) {
        free(h);
        return nullptr;
    }
    h->mask = n - 1;
    h->count = 0;
    h->hash = hash;
    h->compare = compare;
    h->value_destr = nullptr;
    h->key_destr = nullptr;
    h->destroy_runs_destr = false;
    h->iterators = nullptr;
    return h;
}

hash_t *hash_create(int buckets, hash_fn hash, hash_cmp_fn compare, int unused, const char *tag) {
    return hash_create_ex(buckets, hash, compare, unused, 0, tag);
}

void hash_destroy(hash_t *h) {
    if (h == nullptr)
        return;
    for (plat_hash_iter *it = h->iterators; it != nullptr; it = it->next)
        it->hash = nullptr; // detached iterators read as ended until destroyed
    for (uint32_t b = 0; b <= h->mask; b++) {
        for (hnode *n = h->buckets[b], *next; n != nullptr; n = next) {
            next = n->next;
            // Without hash_dodestr the keys and values stay the caller's, whereas hash_delete runs
            // the destructors regardless. A destructor must not use h here, because the buckets
            // still lead to freed nodes.
            if (h->destroy_runs_destr)
                run_destructors(h, n);
            free(n);
        }
    }
    free(h->buckets);
    free(h);
}

int hash_insert(hash_t *h, uintptr_t key, uintptr_t value, const char *tag) {
    if (h == nullptr)
        return 0;
    uint32_t mixed = hash_of(h, key);
    hnode **link = find_link(h, key, mixed);
    // A duplicate keeps its old value. Whenever 0 is returned nothing was stored, so key and value
    // are still the caller's.
    if (*link != nullptr)
        return 0;
    auto *n = static_cast<hnode *>(malloc(sizeof(hnode)));
    if (n == nullptr)
        return 0;
    n->ent = hash_ent{key, value};
    n->next = nullptr;
    n->mixed = mixed;
    *link = n;
    h->count++;
    // Must come last, because growing frees the bucket array that link may point into.
    maybe_grow(h);
    return 1;
}

hash_ent *hash_find_hashent(hash_t *h, uintptr_t key) {
    if (h == nullptr)
        return nullptr;
    hnode *n = *find_link(h, key, hash_of(h, key));
    return n != nullptr ? &n->ent : nullptr;
}

uintptr_t *hash_findaddr(hash_t *h, uintptr_t key) {
    hash_ent *e = hash_find_hashent(h, key);
    return e != nullptr ? &e->value : nullptr;
}

uintptr_t hash_lookup(hash_t *h, uintptr_t key) {
    hash_ent *e = hash_find_hashent(h, key);
    // A stored 0 looks the same as a missing key; hash_findaddr tells them apart.
    return e != nullptr ? e->value : 0;
}

int hash_delete(hash_t *h, uintptr_t key) {
    if (h == nullptr)
        return 0;
    hnode **link = find_link(h, key, hash_of(h, key));
    hnode *n = *link;
    if (n == nullptr)
        return 0;
    // Found before n is unlinked. With entries A, B, C and an iterator on A, deleting A sets
    // resume to B, and deleting B then moves it to C, so the next step lands on C.
    hnode *after = successor(h, n);
    for (plat_hash_iter *it = h->iterators; it != nullptr; it = it->next) {
        if (it->current == n) {
            it->current = nullptr;
            it->resume = after;
            it->has_resume = true;
        } else if (it->has_resume && it->resume == n) {
            it->resume = after;
        }
    }
    *link = n->next;
    h->count--;
    // Runs once n is off its chain and the count is lowered, so a destructor sees the hash without
    // the entry. key must not be read from here on, as the destructor may free it.
    run_destructors(h, n);
    free(n);
    return 1;
}

void hash_set_destr(hash_t *h, hash_destr_fn value_destructor, hash_destr_fn key_destructor) {
    if (h == nullptr)
        return;
    h->value_destr = value_destructor;
    h->key_destr = key_destructor;
}

void hash_dodestr(hash_t *h) {
    if (h != nullptr)
        h->destroy_runs_destr = true;
}

int hash_nelements(const hash_t *h) {
    return h != nullptr ? h->count : 0;
}

hash_iter_t *hash_iterator_create(hash_t *h, const char *tag) {
    if (h == nullptr)
        return nullptr;
    auto *it = static_cast<hash_iter_t *>(malloc(sizeof(hash_iter_t)));
    if (it == nullptr)
        return nullptr;
    *it = hash_iter_t{h, nullptr, nullptr, false, false, nullptr, h->iterators};
    if (h->iterators != nullptr)
        h->iterators->prev = it;
    h->iterators = it;
    return it;
}

int hash_iterator_next_ent(hash_iter_t *it) {
    if (it == nullptr || it->hash == nullptr)
        return 0;
    // The resume point is itself the next entry, so it is taken without stepping further. At the
    // end current stays NULL, and further calls keep returning 0.
    if (it->has_resume) {
        it->current = it->resume;
        it->has_resume = false;
    } else if (!it->started) {
        it->current = first_from(it->hash, 0);
    } else if (it->current != nullptr) {
        it->current = successor(it->hash, it->current);
    }
    it->started = true;
    return it->current != nullptr ? 1 : 0;
}

uintptr_t hash_iterator_next(hash_iter_t *it) {
    // An entry whose value is 0 looks like the end here; hash_iterator_next_ent tells the two
    // apart.
    return hash_iterator_next_ent(it) ? it->current->ent.value : 0;
}

hash_ent *hash_iterator_get_hashent(hash_iter_t *it) {
    // Also NULL after the current entry was deleted, until the next step.
    return it != nullptr && it->hash != nullptr && it->current != nullptr ? &it->current->ent
                                                                          : nullptr;
}

uintptr_t hash_iterator_get_key(hash_iter_t *it) {
    hash_ent *e = hash_iterator_get_hashent(it);
    return e != nullptr ? e->key : 0;
}

uintptr_t hash_iterator_get_val(hash_iter_t *it) {
    hash_ent *e = hash_iterator_get_hashent(it);
    return e != nullptr ? e->value : 0;
}

void hash_iterator_destroy(hash_iter_t *it) {
    if (it == nullptr)
        return;
    // After hash_destroy the links are not followed, since neighbouring iterators may have been
    // freed already.
    if (it->hash != nullptr) {
        if (it->prev != nullptr)
            it->prev->next = it->next;
        else
            it->hash->iterators = it->next;
        if (it->next != nullptr)
            it->next->prev = it->prev;
    }
    free(it);
}
