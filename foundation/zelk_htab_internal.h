// Records of the keyed hash tables and what their three source files share: the registry,
// the table check, finding and removing elements, the wheel and the traces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/zelk_debug.h"
#include "zelk_htab.h"

struct zelk_htab_ent;

// Present only while the entry has a timeout.
struct zelk_htab_exp_rec {
    zelk_htab_ent *next; // in the wheel slot's list
    zelk_htab_ent *prev;
    uint32_t tmo;
    uint16_t rounds; // whole wheel turns still to wait
    uint16_t slot;
};

// One allocation: the header, then the key words, then the value words.
struct zelk_htab_ent {
    zelk_htab_ent *next; // bucket chain
    zelk_htab_exp_rec *exp;
    uint16_t nkeys;
    uint16_t nvals;
    int16_t ref_count;
    zelk_htab_ent *target; // NULL for a real entry, the real entry for a link
    zelk_htab_ent *links;  // real entry: its first link; link: the target's next link
    uint32_t words[];

    uint32_t *keys() { return words; }
    uint32_t *vals() { return words + nkeys; }
    bool is_link() const { return target != nullptr; }
};

inline size_t zelk_htab_ent_size(int nkeys, int nvals) {
    return sizeof(zelk_htab_ent) + (size_t)(nkeys + nvals) * sizeof(uint32_t);
}

struct zelk_htab_wheel_slot {
    zelk_htab_ent *first;
    uint32_t count;
};

struct zelk_htab {
    zelk_htab_ent **buckets;
    uint32_t flags;
    int32_t nents;
    int32_t nlinks;
    int32_t nbuckets;
    zelk_htab_free_func free_func;
    // Nesting depth of this table's callbacks: a read-only traversal inside a callback must
    // not end the outer callback's protection.
    int32_t in_cb;
    uintptr_t opaque;
    uint32_t last_exp;
    zelk_htab_wheel_slot *wheel;
    uint32_t wheel_pos;
    zelk_htab_expire_func exp_func;
    uint32_t exp_size;
    char name[ZELK_HTAB_NAME_SIZE];
    zelk_htab_print_func print_func;

    bool expiring() const {
        return (flags & (ZELK_HTAB_FLAG_EXPIRE | ZELK_HTAB_FLAG_GRADUAL)) != 0;
    }
    bool gradual() const { return (flags & ZELK_HTAB_FLAG_GRADUAL) != 0; }
};

// ---- the registry (guarded by "htab_db_lock") ----

struct zelk_htab_slot {
    // Read without the registry lock by entry operations, which the caller's table lock
    // orders after create.
    std::atomic<zelk_htab *> table;
    vqlock *zt_lock;
    vqlock *rw_lock;
    int32_t use;
    std::atomic<bool> pending_free; // set under the registry lock, read by the table check
};

struct zelk_htab_registry {
    std::atomic<bool> ready; // between ini and fini
    uintptr_t db_lock;
    zelk_htab_slot slots[ZELK_HTAB_MAX_TABLES];
    // Ids of the expiring tables: the gradual ones first, then the others.
    int exp_ids[ZELK_HTAB_MAX_TABLES];
    std::atomic<int> n_gradual;
    int n_other;
};
extern zelk_htab_registry zelk_htab_db;

// Failures print under the module's topic and under the error topic, which start-up turns on.
#define ZELK_HTAB_ERR_TOPICS "Z_HTAB Z_ERROR"

// ---- the table check ----

enum zelk_htab_check_kind { ZELK_HTAB_READ = 0, ZELK_HTAB_WRITE = 1 };
// The registered table of id, or NULL after printing the "fatal error" text. WRITE also
// refuses a call from inside one of the table's callbacks.
// Prints the failure; always NULL.
zelk_htab *zelk_htab_check_failed(int id, int kind, const char *op, const char *file, int line);
inline zelk_htab *zelk_htab_check(int id, int kind, const char *op, const char *file, int line) {
    if ((unsigned)id < ZELK_HTAB_MAX_TABLES && zelk_htab_db.ready.load(std::memory_order_acquire)) {
        zelk_htab_slot &s = zelk_htab_db.slots[id];
        zelk_htab *t = s.table.load(std::memory_order_acquire);
        if (t && !s.pending_free && (kind == ZELK_HTAB_READ || t->in_cb == 0))
            return t;
    }
    return zelk_htab_check_failed(id, kind, op, file, line);
}
#define ZELK_HTAB_CHECK(id, kind, op) zelk_htab_check((id), (kind), (op), __FILE__, __LINE__)

// ---- elements ----

// Drawn once per process: tables of every later init hash alike.
extern uint32_t zelk_htab_seeds[ZELK_HTAB_MAX_KEYS];

inline uint64_t zelk_htab_hash_pair(const uint32_t *s, const uint32_t *k, int j) {
    return (uint64_t)(uint32_t)(s[j] + k[j]) * (uint32_t)(s[j + 1] + k[j + 1]);
}

// The multilinear hash: one seed per key word, and one more for an odd count. Short keys
// take straight-line code: a vectorised loop costs more than it saves on a few words.
inline uint32_t zelk_htab_hash(const uint32_t *k, int n, uint32_t nbuckets) {
    const uint32_t *s = zelk_htab_seeds;
    uint64_t sum = 0;
    int j = 0;
    if (n & 1) {
        int64_t a = (int64_t)k[0] + (int64_t)(int32_t)s[0];
        sum = (uint64_t)a * (uint64_t)(int64_t)(int32_t)s[n];
        j = 1;
    }
    if (n <= 5) {
        if (j + 1 < n)
            sum += zelk_htab_hash_pair(s, k, j);
        if (j + 3 < n)
            sum += zelk_htab_hash_pair(s, k, j + 2);
    } else {
        for (; j + 1 < n; j += 2)
            sum += zelk_htab_hash_pair(s, k, j);
    }
    return ((uint32_t)(sum >> 32) ^ (uint32_t)sum) & (nbuckets - 1);
}

inline bool zelk_htab_keys_ok(const uint32_t *keys, int nkeys) {
    return keys && nkeys >= 1 && nkeys <= ZELK_HTAB_MAX_KEYS;
}

// Keys are short: a word loop beats a call to memcmp.
inline bool zelk_htab_same_keys(const zelk_htab_ent *e, const uint32_t *keys, int nkeys) {
    if (e->nkeys != nkeys)
        return false;
    for (int i = 0; i < nkeys; i++)
        if (e->words[i] != keys[i])
            return false;
    return true;
}

// The element stored under the keys, link or real; prev_out (optional) gets its chain
// predecessor.
inline zelk_htab_ent *zelk_htab_find_elem(zelk_htab *t, const uint32_t *keys, int nkeys,
                                          zelk_htab_ent **prev_out = nullptr) {
    zelk_htab_ent *prev = nullptr;
    for (zelk_htab_ent *e = t->buckets[zelk_htab_hash(keys, nkeys, (uint32_t)t->nbuckets)]; e;
         prev = e, e = e->next) {
        if (zelk_htab_same_keys(e, keys, nkeys)) {
            if (prev_out)
                *prev_out = prev;
            return e;
        }
    }
    return nullptr;
}
// Appends to the end of its chain.
void zelk_htab_chain_append(zelk_htab *t, zelk_htab_ent *e);
// Lowers the reference count and removes the element (a link removes its target) with its
// links when it was 1. True when it was removed.
bool zelk_htab_del_elem(zelk_htab *t, int id, zelk_htab_ent *e, int cause, const char *caller);
// The element after e that survives removing e and its links.
zelk_htab_ent *zelk_htab_skip_links_of(zelk_htab_ent *next, const zelk_htab_ent *e);

// Runs the table's callbacks with the in-callback depth raised.
struct zelk_htab_cb_scope {
    zelk_htab *t;
    explicit zelk_htab_cb_scope(zelk_htab *table) : t(table) { t->in_cb++; }
    ~zelk_htab_cb_scope() { t->in_cb--; }
    zelk_htab_cb_scope(const zelk_htab_cb_scope &) = delete;
    zelk_htab_cb_scope &operator=(const zelk_htab_cb_scope &) = delete;
};

// ---- expiry (zelk_htab_expire.cpp) ----

int zelk_htab_expire_ini(void);
void zelk_htab_expire_fini(void);
bool zelk_htab_tmo_valid(const zelk_htab *t, uint32_t tmo);
// Puts an entry that has an unlinked expiry record on the wheel for tmo (valid, not 0).
void zelk_htab_wheel_place(zelk_htab *t, zelk_htab_ent *e, uint32_t tmo);
void zelk_htab_wheel_unlink(zelk_htab *t, zelk_htab_ent *e);
// Takes the entry off the wheel and frees its record.
void zelk_htab_drop_exp(zelk_htab *t, zelk_htab_ent *e);
// Keep, remove or reschedule; allocates a record when needed. 0, or -1.
int zelk_htab_apply_tmo(zelk_htab *t, zelk_htab_ent *e, uint32_t tmo);
void zelk_htab_refresh(zelk_htab *t, zelk_htab_ent *e);
uint32_t zelk_htab_ttl(const zelk_htab *t, const zelk_htab_ent *e);
inline uint32_t zelk_htab_tmo(const zelk_htab_ent *e) {
    return e->exp ? e->exp->tmo : 0;
}
zelk_htab_exp_rec *zelk_htab_alloc_exp_rec(void);
void zelk_htab_free_exp_rec(zelk_htab_exp_rec *rec);
// Expiry list of the registry, under "htab_db_lock".
void zelk_htab_exp_list_add(int id, bool gradual);
void zelk_htab_exp_list_remove(int id);
// Drops the gradual rate of a freed id.
void zelk_htab_clear_rate(int id);

// ---- uses of a table by the library ----

// Under the registry lock: a registered, not pending table; raises its use and hands out
// its locks.
zelk_htab *zelk_htab_use_locked(int id, vqlock **zt_lock, vqlock **rw_lock);
// Lowers the use; frees a pending table whose last use this was.
void zelk_htab_release_use(int id);
// The caller's table lock as the library takes it: the zt lock, else the rw lock.
void zelk_htab_lock_table(vqlock *zt_lock, vqlock *rw_lock);
void zelk_htab_unlock_table(vqlock *zt_lock, vqlock *rw_lock);
void zelk_htab_run_use_hook(int id);

// ---- traversal (zelk_htab_link.cpp) ----

enum {
    ZELK_HTAB_WALK_LINKS = 0x1,  // hand links to the callback too
    ZELK_HTAB_WALK_DELETE = 0x2, // a result of 2 deletes the element
};
int zelk_htab_traverse_internal(zelk_htab *t, int id, zelk_htab_traverse_func cb, int how,
                                uintptr_t user);

typedef void (*zelk_htab_table_func)(int id, zelk_htab *t, uintptr_t user);
// Uses a table by name (over all ids) or, with name NULL, by id, under its lock: runs
// table_cb, else a read-only traversal with entry_cb, links included. 1 when a callback ran.
int zelk_htab_get_table(const char *name, int id, zelk_htab_table_func table_cb,
                        zelk_htab_traverse_func entry_cb, uintptr_t user);

// ---- texts (zelk_htab_print.cpp) ----

// "<k,k; v,v; ttl/tmo>\n"
std::string zelk_htab_ent_text(const uint32_t *keys, int nkeys, const uint32_t *vals, int nvals,
                               uint32_t tmo, uint32_t ttl);
std::string zelk_htab_keys_text(const uint32_t *keys, int nkeys);
inline bool zelk_htab_tracing() {
    return zelk_debug_printable(ZELK_DEBUG_SEVERITY_NOTICE, "Z_HTAB");
}
// "%s: \"%s\":%d entry %p " and the entry.
void zelk_htab_trace_entry(const char *op, const zelk_htab *t, int id, zelk_htab_ent *e);
// "%s: failed \"%s\":%d reason: %d " and the keys.
void zelk_htab_trace_fail(const char *op, const zelk_htab *t, int id, int reason,
                          const uint32_t *keys, int nkeys);

// ---- a pointer in two value words, low half first ----

inline void zelk_htab_ptr_to_vals(const void *p, uint32_t vals[2]) {
    uintptr_t w = reinterpret_cast<uintptr_t>(p);
    vals[0] = static_cast<uint32_t>(w);
    vals[1] = static_cast<uint32_t>(static_cast<uint64_t>(w) >> 32);
}
inline void *zelk_htab_vals_to_ptr(const uint32_t *vals) {
    uint64_t w = static_cast<uint64_t>(vals[0]) | (static_cast<uint64_t>(vals[1]) << 32);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(w));
}

// ---- seams for tests (hidden) ----
void zelk_htab_test_set_seeds(const uint32_t seeds[ZELK_HTAB_MAX_KEYS]);
// The bucket of the keys in a table of nbuckets (a power of two) under the current seeds.
uint32_t zelk_htab_test_bucket(const uint32_t *keys, int nkeys, uint32_t nbuckets);
// Runs after the library raises a table's use and before it locks the table (NULL: none).
typedef void (*zelk_htab_use_hook)(int id, void *ctx);
void zelk_htab_test_set_use_hook(zelk_htab_use_hook hook, void *ctx);
