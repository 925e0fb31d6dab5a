// The subset construction, and the process-wide "states_hash_table" through which a set of
// NFA states finds the DFA state that stands for it (the NFA duplication uses the same table
// as its map from a state to its copy). A conversion's keys carry its id, so conversions on
// several threads never meet, and each conversion removes all it inserted.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_htab_internal.h"
#include "pattern/zelk_dfa_internal.h"
#include "pattern/zelk_nfa_internal.h"
#include "platform/plat_os.h"
#include "platform/vqbcrypt.h"
#include "zelk_htab.h"

namespace {

// Guards both the shared table and g_conversions. A non-null mutex also serves as the sign that
// the lock has been set up, which the teardown and conversion-id functions test before using it.
vqlock g_lock;
// -1 means no table exists. It is set only after the table has been created, and entry points such
// as zelk_nfa_take_conversion_id refuse to work while it is negative.
int g_table_id = -1;
uint32_t g_conversions;

// Holds g_lock for the enclosing scope, so the early returns inside locked blocks release it too.
// The lookups, inserts and deletes on the table below are made under this guard.
struct states_lock {
    states_lock() { MtMutexLock(reinterpret_cast<uintptr_t>(g_lock.mutex)); }
    ~states_lock() { MtMutexUnLock(reinterpret_cast<uintptr_t>(g_lock.mutex)); }
    states_lock(const states_lock &) = delete;
    states_lock &operator=(const states_lock &) = delete;
};

// One element of a key's collision chain.
struct zelk_states_hash_entry {
    zelk_states_ids *ids; // NULL once handed back to a failing caller
    zelk_dfa_state *state;
};

// Runs for each element when a chain is destroyed. An entry whose ids were set to NULL releases
// just itself, which is how a failed registration leaves the record with its caller.
void states_hash_table_entry_destroy(void *element) {
    auto *e = static_cast<zelk_states_hash_entry *>(element);
    zelk_states_ids_free(e->ids);
    PM_KFREE(e, sizeof(*e), "states_hash_table_entry_destroy");
}

// A table value is one chain pointer split over two 32-bit words, hence the check for exactly two.
// Destroying the chain runs the entry destructor on its elements, so deleting a key from the table
// frees its ids records as well.
void states_hash_table_free_cb(const uint32_t *, int, uint32_t *vals, int nvals, int, const char *,
                               uintptr_t) {
    if (nvals != 2) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: wrong entry size\n", __func__);
        return;
    }
    lst_destroy(static_cast<lst_t *>(zelk_htab_vals_to_ptr(vals)));
}

// The 16 key bytes are copied into four words because the table takes its keys as uint32_t arrays.
// Insert, lookup and delete all go through here, so the word layout agrees whatever the byte order
// of the machine.
void key_words(const uint8_t *key, uint32_t words[4]) {
    memcpy(words, key, 16);
}

void failed_at(const char *func, int line) {
    ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: failed in file %s on line %u\n", func, __FILE__,
                    (unsigned)line);
}

// 0 found (*state_out set), 1 absent, -1 failure.
int states_hash_table_get(const zelk_states_ids *ids, zelk_dfa_state **state_out) {
    uint32_t k[4], vals[2];
    key_words(ids->key, k);
    int n = 2, reason = 0, rc;
    {
        states_lock guard;
        rc = zelk_htab_get(g_table_id, k, 4, vals, &n, 0, &reason);
    }
    // A failing lookup with reason -1 just means the key is absent; other reasons are real errors
    // and must not be taken for "create a new state".
    if (rc != 0) {
        if (reason == -1)
            return 1;
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: zelk_htab_get failed\n", __func__);
        return -1;
    }
    // Only this conversion adds to a chain of its own keys: walking it unlocked is safe.
    auto *chain = static_cast<lst_t *>(zelk_htab_vals_to_ptr(vals));
    void *element;
    for (lst_pos p = lst_iterate(chain, nullptr, &element); p;
         p = lst_iterate(chain, p, &element)) {
        auto *e = static_cast<zelk_states_hash_entry *>(element);
        // Equal keys don't prove equal sets, so the count, the conversion and the ids themselves
        // are compared. The ids are compared position by position, so a set is found only if it
        // was registered in the same order. With a count of zero the ids pointer is NULL, so
        // memcmp is skipped.
        if (e->ids && e->ids->count == ids->count && e->ids->conversion == ids->conversion &&
            (ids->count == 0 || memcmp(e->ids->ids, ids->ids, sizeof(int32_t) * ids->count) == 0)) {
            *state_out = e->state;
            return 0;
        }
    }
    return 1;
}

// Registers ids -> state. On failure ids and its key stay the caller's.
int states_hash_table_set(lst_t *key_list, zelk_states_ids *ids, zelk_dfa_state *state) {
    auto *entry = static_cast<zelk_states_hash_entry *>(
        PM_KMALLOC(sizeof(zelk_states_hash_entry), "zelk_states_hash_table_set"));
    if (!entry) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: failed allocating table entry\n", __func__);
        return -1;
    }
    entry->ids = ids;
    entry->state = state;
    lst_t *one = lst_create_destr(states_hash_table_entry_destroy, "zelk_states_hash_table_set");
    if (!one) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: lst_create_destr failed\n", __func__);
        PM_KFREE(entry, sizeof(*entry), "zelk_states_hash_table_set");
        return -1;
    }
    if (!lst_insert(one, entry, "zelk_states_hash_table_set")) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: lst_insert failed\n", __func__);
        // The entry never got into the list, so destroying the list can't free it and it is freed
        // by hand. Further down, where the entry is in the list, destroying the list does free it,
        // and entry->ids is cleared first instead.
        lst_destroy(one);
        PM_KFREE(entry, sizeof(*entry), "zelk_states_hash_table_set");
        return -1;
    }
    uint32_t k[4];
    key_words(ids->key, k);
    bool new_key = false;
    lst_t *chain = nullptr;
    {
        // The lock is held from the lookup to the insert, so no other thread can change the table
        // between finding a key absent and storing its chain.
        states_lock guard;
        uint32_t vals[2];
        int n = 2, reason = 0;
        if (zelk_htab_get(g_table_id, k, 4, vals, &n, 0, &reason) == 0) {
            chain = static_cast<lst_t *>(zelk_htab_vals_to_ptr(vals));
            // Concatenation moves the entry over to the stored chain. That chain was itself
            // created here with the entry destructor, so moved entries are still freed properly
            // when the key is deleted.
            if (!lst_concat(chain, one)) {
                ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: lst_concat failed\n", __func__);
                entry->ids = nullptr;
                lst_destroy(one);
                return -1;
            }
            lst_destroy(one); // empty now
        } else if (reason == -1) {
            zelk_htab_ptr_to_vals(one, vals);
            int result = 0;
            if (zelk_htab_set(g_table_id, k, 4, vals, 2, 0, &result) != 0 || result != 1) {
                ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: zelk_htab_set failed and returned %d\n",
                                __func__, result);
                entry->ids = nullptr;
                lst_destroy(one);
                return -1;
            }
            new_key = true;
        } else {
            ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: zelk_htab_get failed, error %d\n", __func__,
                            reason);
            entry->ids = nullptr;
            lst_destroy(one);
            return -1;
        }
    }
    // Without a place in key_list the key could not be found again at the end of the conversion,
    // so a failed insert has to take the registration back out of the table.
    if (!lst_insert(key_list, ids->key, "states_hash_table_free_list")) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR",
                        "%s: failed to insert new key into states_hash_table_free_list\n",
                        __func__);
        states_lock guard;
        entry->ids = nullptr;
        // A key that was new holds just this entry and can be deleted whole. Otherwise the chain
        // also holds entries of earlier sets with the same key, so only the matching element is
        // removed.
        if (new_key) {
            zelk_htab_del(g_table_id, k, 4, "zelk_states_hash_table_set");
        } else {
            for (lst_pos p = lst_first(chain); p; p = lst_next(p)) {
                if (lst_data(p) == entry) {
                    lst_delete(chain, p);
                    break;
                }
            }
        }
        return -1;
    }
    return 0;
}

// Epsilon closures of one conversion: marks by epoch, so no per-closure clearing.
struct closure_scratch {
    std::vector<uint32_t, zk::pm_allocator<uint32_t>> mark;
    std::vector<zelk_dfa_state *, zk::pm_allocator<zelk_dfa_state *>> stack, result;
    uint32_t epoch = 0;
};

using state_vec = std::vector<zelk_dfa_state *, zk::pm_allocator<zelk_dfa_state *>>;

bool by_id(const zelk_dfa_state *a, const zelk_dfa_state *b) {
    return a->id < b->id;
}

// A new list of the states (ascending, no repeats), or NULL.
zelk_states_list *list_of_sorted(const state_vec &states) {
    zelk_states_list *list = zelk_states_list_create();
    if (!list)
        return nullptr;
    for (zelk_dfa_state *s : states) {
        if (!lst_insert_at_end(list, s, "zelk_nfa_epsilon_closure")) {
            zelk_states_list_destroy(list);
            return nullptr;
        }
    }
    return list;
}

// Throws std::bad_alloc from the scratch vectors.
void closure_into(const state_vec &seeds, closure_scratch &sc, uint32_t pool_states,
                  int *final_out) {
    *final_out = 0;
    if (sc.mark.size() < pool_states)
        sc.mark.resize(pool_states, 0);
    // When the counter wraps to 0, old marks could match a later epoch, so all are cleared and
    // counting restarts at 1. Zero is never a live epoch, which is also why new slots in mark can
    // start as 0.
    if (++sc.epoch == 0) {
        std::fill(sc.mark.begin(), sc.mark.end(), 0);
        sc.epoch = 1;
    }
    sc.stack.clear();
    sc.result.clear();
    for (zelk_dfa_state *s : seeds) {
        // Marking on push rather than on pop puts each state on the stack at most once, so epsilon
        // cycles end and result has no repeats.
        if (sc.mark[s->id] != sc.epoch) {
            sc.mark[s->id] = sc.epoch;
            sc.stack.push_back(s);
            sc.result.push_back(s);
        }
    }
    while (!sc.stack.empty()) {
        zelk_dfa_state *s = sc.stack.back();
        sc.stack.pop_back();
        // Each state of the closure is popped exactly once, seeds included, so testing here covers
        // the whole closure.
        if (s->flags & ZELK_DFA_STATE_FINAL)
            *final_out = 1;
        void *element;
        // For an NFA state, states_list holds its epsilon targets. For a DFA state the same field
        // holds the set of NFA states it stands for, which is how zelk_nfa2dfa reads it.
        for (lst_pos p = lst_iterate(s->states_list, nullptr, &element); p;
             p = lst_iterate(s->states_list, p, &element)) {
            auto *t = static_cast<zelk_dfa_state *>(element);
            if (sc.mark[t->id] != sc.epoch) {
                sc.mark[t->id] = sc.epoch;
                sc.stack.push_back(t);
                sc.result.push_back(t);
            }
        }
    }
    // The order of discovery depends on the seeds and the edges. Sorting gives one canonical
    // order, so equal closures yield equal ids records and equal keys.
    std::sort(sc.result.begin(), sc.result.end(), by_id);
}

// The closure as a new list, or NULL.
zelk_states_list *closure_of(const state_vec &seeds, closure_scratch &sc, uint32_t pool_states,
                             int *final_out) {
    closure_into(seeds, sc, pool_states, final_out);
    return list_of_sorted(sc.result);
}

void states_of(zelk_states_list *list, state_vec &out) {
    out.clear();
    void *element;
    for (lst_pos p = lst_iterate(list, nullptr, &element); p; p = lst_iterate(list, p, &element))
        out.push_back(static_cast<zelk_dfa_state *>(element));
}

// Bytes that every pool state treats alike: a DFA state's moves on them are the same, so
// each class is worked out once per DFA state, at its first byte in ascending order (the
// order, and so the state ids, are those of a byte-by-byte construction).
struct byte_classes {
    // Every byte satisfies of[b] < count, and rep[of[b]] is a byte with the same moves as b. A
    // class number fits in a byte because there are at most 256 classes, numbered from 0.
    uint8_t of[256];
    uint8_t rep[256]; // by class: its lowest byte
    int count = 0;
};

// Scrambles each edge before it is XORed into a byte's digest. Unmixed, the edges 1->2 and 2->1
// would XOR to the same value as 1->1 and 2->2, so plainly different bytes would often look alike.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Gives each byte a digest of its (state, target) edges, then groups bytes with equal digests. If
// only bytes 97 and 98 have edges, and the same ones, the result is two classes: rep is 0 and 97,
// of[97] and of[98] are 1, and the other bytes are in class 0.
void classes_of(zelk_dfa *pool, byte_classes &bc) {
    const uint32_t n = pool->num_states;
    uint64_t h[256] = {};
    for (uint32_t i = 0; i < n; i++) {
        const zelk_dfa_state *s = zelk_dfa_state_by_id(pool, i);
        for (int b = 0; b < 256; b++)
            if (s->next[b] != ZELK_DFA_NO_TRANS)
                h[b] ^= mix((uint64_t)i << 32 | s->next[b]);
    }
    bc.count = 0;
    for (int b = 0; b < 256; b++) {
        int c = 0;
        // Scanning the known classes in order and adding a new one at the end makes the first byte
        // seen, and so the lowest, the representative. A byte without edges has digest 0 and joins
        // the other edgeless bytes.
        while (c < bc.count && h[bc.rep[c]] != h[b])
            c++;
        if (c == bc.count)
            bc.rep[bc.count++] = (uint8_t)b;
        bc.of[b] = (uint8_t)c;
    }
    // a digest collision would merge bytes that differ: then every byte is its own class
    for (uint32_t i = 0; i < n; i++) {
        const zelk_dfa_state *s = zelk_dfa_state_by_id(pool, i);
        for (int b = 0; b < 256; b++) {
            // Compares the real targets of each byte with those of its representative in every
            // state, so the grouping never rests on the digests alone.
            if (s->next[b] != s->next[bc.rep[bc.of[b]]]) {
                for (int k = 0; k < 256; k++)
                    bc.of[k] = bc.rep[k] = (uint8_t)k;
                bc.count = 256;
                return;
            }
        }
    }
}

// The byte edges of every pool state on the classes' bytes, gathered once per conversion,
// so that a set's raw moves cost its edges rather than 256 probes per member.
struct pool_edges {
    std::vector<uint32_t, zk::pm_allocator<uint32_t>> first; // by pool id; one more at the end
    std::vector<zelk_dfa_state *, zk::pm_allocator<zelk_dfa_state *>> target;
    std::vector<uint8_t, zk::pm_allocator<uint8_t>> cls;
};

// Expects target and cls to be empty on entry, since it appends to them and records their size as
// each state's start. Probing only each class's representative is enough because the other bytes
// of the class have the same target.
void gather_edges(zelk_dfa *pool, const byte_classes &bc, pool_edges &pe) {
    const uint32_t n = pool->num_states;
    pe.first.assign(n + 1, 0);
    for (uint32_t i = 0; i < n; i++) {
        zelk_dfa_state *s = zelk_dfa_state_by_id(pool, i);
        pe.first[i] = (uint32_t)pe.target.size();
        for (int c = 0; c < bc.count; c++) {
            zelk_dfa_state *t = zelk_dfa_target_state(pool, s, s->next[bc.rep[c]]);
            if (t) {
                pe.target.push_back(t);
                pe.cls.push_back((uint8_t)c);
            }
        }
    }
    // The closing entry lets the last state's range be read like the others, without a special
    // case.
    pe.first[n] = (uint32_t)pe.target.size();
}

// The raw moves of an NFA-state set on each class: targets, ascending, no repeats.
void raw_moves(const state_vec &set, const pool_edges &pe, int classes, state_vec *moves) {
    for (int c = 0; c < classes; c++)
        moves[c].clear();
    for (zelk_dfa_state *n : set)
        for (uint32_t e = pe.first[n->id]; e < pe.first[n->id + 1]; e++)
            moves[pe.cls[e]].push_back(pe.target[e]);
    for (int c = 0; c < classes; c++) {
        state_vec &out = moves[c];
        if (out.size() > 1) {
            // Sorting brings repeats together for std::unique, which drops neighbours only. It
            // also makes equal moves compare equal as vectors, which the move cache in
            // zelk_nfa2dfa relies on.
            std::sort(out.begin(), out.end(), by_id);
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
    }
}

// Remembers the DFA state reached by a raw move set, before closure. The valid flag is needed
// because a fresh entry has an empty set, and that would otherwise match an empty move and give
// back a null state.
struct move_cache_entry {
    state_vec set;
    zelk_dfa_state *state = nullptr;
    bool valid = false;
};

} // namespace

// ---- the table ----

int zelk_nfa_init(void) {
    ZELK_DPRINT(ZELK_DEBUG_SEVERITY_INFO, "FL_PM FL_ALL", "Entering: %s, vsid %d\n",
                "zelk_rem_init", -2);
    // The lock must exist before the table, which is created with a pointer to it. If creating the
    // table fails, the lock is taken down again so that init leaves nothing behind.
    if (vqlock_lock_init(&g_lock, "states_hash_table_lock", 0x0A001010) != 0)
        return -1;
    int id = -1;
    if (zelk_htab_create_release_zt_lock("states_hash_table", 100, 0, states_hash_table_free_cb,
                                         nullptr, nullptr, &g_lock, &id, 0) != 0) {
        vqlock_lock_term(&g_lock);
        return -1;
    }
    g_table_id = id;
    return 0;
}

// Destroys the table while holding the lock, then lets the guard go out of scope before the lock
// itself is terminated. Does no teardown if the lock was never set up.
void zelk_nfa_fini(void) {
    if (g_lock.mutex) {
        {
            states_lock guard;
            if (g_table_id >= 0)
                zelk_htab_destroy(g_table_id);
        }
        vqlock_lock_term(&g_lock);
    }
    g_table_id = -1;
}

int zelk_nfa_states_table_id(void) {
    return g_table_id;
}

int32_t zelk_nfa_take_conversion_id(void) {
    if (g_table_id < 0 || !g_lock.mutex)
        return -1;
    states_lock guard;
    // The mask keeps ids non-negative, leaving -1 free to mean failure. Ids start at 0 and repeat
    // after 2^31 conversions: a counter of 0x80000000 gives 0 again.
    return static_cast<int32_t>(g_conversions++ & 0x7FFFFFFFu);
}

// ---- keys ----

zelk_states_ids *zelk_states_list_get_ids(zelk_states_list *list, int32_t conversion) {
    int n = zelk_states_list_num_of_elems(list);
    if (n < 0)
        return nullptr;
    auto *ids = static_cast<zelk_states_ids *>(
        PM_KMALLOC(zelk_states_ids_bytes((uint32_t)n), "zelk_states_list_get_ids"));
    if (!ids) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: failed to allocate states_ids\n", __func__);
        return nullptr;
    }
    ids->count = (uint32_t)n;
    ids->conversion = conversion;
    ids->key = nullptr;
    // The id array lies directly behind the record in the same allocation, so one free releases
    // both. An empty set has no array and a NULL pointer.
    ids->ids = n ? reinterpret_cast<int32_t *>(ids + 1) : nullptr;
    if (n == 0)
        ZELK_DPRINT_INFO(ZELK_NFA_TOPIC, "%s: list is empty\n", __func__);
    int i = 0;
    void *element;
    for (lst_pos p = lst_iterate(list, nullptr, &element); p; p = lst_iterate(list, p, &element))
        ids->ids[i++] = static_cast<zelk_dfa_state *>(element)->id;
    return ids;
}

// The size given to the free is worked out from count, so count must not change after allocation.
// The key is not freed here; it has its own owner.
void zelk_states_ids_free(zelk_states_ids *ids) {
    if (ids)
        PM_KFREE(ids, zelk_states_ids_bytes(ids->count), "zelk_states_ids_free");
}

// Hashes the conversion id and the state ids with MD5 and returns the digest as a new 16-byte
// block that the caller must free. Returns NULL on failure.
uint8_t *zelk_states_hash_table_create_key(const zelk_states_ids *ids) {
    const int state_size = vqMD5StateSize();
    void *ctx = PM_KMALLOC((size_t)state_size, "zelk_states_hash_table_create_key");
    if (!ctx || vqMD5Init(ctx) != 0) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: failed to allocate hash context\n", __func__);
        if (ctx)
            PM_KFREE(ctx, (size_t)state_size, "zelk_states_hash_table_create_key");
        return nullptr;
    }
    // conversion id, then the ids, as little-endian words in blocks of four, zero-padded
    uint32_t total = ids->count + 1;
    bool ok = true;
    // With conversion 5 and ids 3, 7 there are three words, so one block is hashed: 5, 3, 7, 0.
    // The ids 3, 7, 0 would give the very same block, which is one reason lookups also compare the
    // count. Four ids make five words and so two blocks.
    for (uint32_t w = 0; ok && w < total; w += 4) {
        uint8_t block[16] = {};
        for (uint32_t j = 0; j < 4 && w + j < total; j++) {
            uint32_t v = (w + j == 0) ? (uint32_t)ids->conversion : (uint32_t)ids->ids[w + j - 1];
            block[4 * j] = (uint8_t)v;
            block[4 * j + 1] = (uint8_t)(v >> 8);
            block[4 * j + 2] = (uint8_t)(v >> 16);
            block[4 * j + 3] = (uint8_t)(v >> 24);
        }
        ok = vqMD5Update(ctx, block, sizeof block) == 0;
    }
    uint8_t digest[16];
    // vqMD5Final comes first in the expression, so it is called even when an update has failed;
    // the earlier failure still decides the outcome.
    ok = vqMD5Final(ctx, digest) == 0 && ok;
    PM_KFREE(ctx, (size_t)state_size, "zelk_states_hash_table_create_key");
    if (!ok) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: failed to allocate hash context\n", __func__);
        return nullptr;
    }
    auto *key = static_cast<uint8_t *>(PM_KMALLOC(16, "zelk_states_hash_table_create_key"));
    if (!key) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: failed to allocate states hash table key\n", __func__);
        return nullptr;
    }
    memcpy(key, digest, 16);
    return key;
}

void zelk_states_hash_table_free_key(uint8_t *key) {
    if (key)
        PM_KFREE(key, 16, "zelk_states_hash_table_free_key");
}

namespace {

// The correlating state of a set given as its ids record (consumed) and as a list (consumed;
// NULL: made from sorted only when a state is created, so a found set costs no list).
zelk_dfa_state *correlate(zelk_dfa *dfa, zelk_states_ids *ids, zelk_states_list *states_list,
                          const state_vec *sorted, int *existed_out, lst_t *key_list) {
    static const char kFn[] = "zelk_states_list_get_correlating_state";
    ids->key = zelk_states_hash_table_create_key(ids);
    if (!ids->key) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: zelk_states_hash_table_create_key failed\n", kFn);
        zelk_states_ids_free(ids);
        zelk_states_list_destroy(states_list);
        return nullptr;
    }
    // Valid only while ids still belongs to this function. Once registration succeeds the table
    // owns ids, so the later failure path can't use it.
    auto drop_all = [&] {
        zelk_states_hash_table_free_key(ids->key);
        zelk_states_ids_free(ids);
        zelk_states_list_destroy(states_list);
    };
    zelk_dfa_state *state = nullptr;
    int found = states_hash_table_get(ids, &state);
    if (found < 0) {
        drop_all();
        return nullptr;
    }
    if (found == 0) {
        ZELK_DPRINT_INFO(ZELK_NFA_TOPIC, "%s: state already exists, returning it\n", kFn);
        if (existed_out)
            *existed_out = 1;
        // The stored entry has its own ids and key, so the ones made for this lookup are dropped
        // along with the list.
        drop_all();
        return state;
    }
    // Done before creating the state, so that running out of memory here doesn't leave an unused
    // state in the DFA.
    if (!states_list)
        states_list = list_of_sorted(*sorted);
    state = states_list ? zelk_dfa_state_create(dfa) : nullptr;
    if (!state) {
        drop_all();
        return nullptr;
    }
    if (states_hash_table_set(key_list, ids, state) != 0) {
        drop_all(); // the new state stays in the DFA, unreached
        return nullptr;
    }
    if (zelk_dfa_state_set_states_list(state, states_list) != 0) {
        // Deleting the table entry frees ids, so the key pointer and its words are saved first.
        uint8_t *key = ids->key;
        uint32_t k[4];
        key_words(key, k);
        {
            states_lock guard;
            zelk_htab_del(g_table_id, k, 4, "zelk_states_hash_table_del"); // frees ids
        }
        // The key must leave key_list before it is freed; otherwise the cleanup at the end of the
        // conversion would use and free it a second time.
        lst_delete_val_one(key_list, key);
        zelk_states_hash_table_free_key(key);
        zelk_states_list_destroy(states_list);
        return nullptr;
    }
    if (existed_out)
        *existed_out = 0;
    return state;
}

// Builds the same record as zelk_states_list_get_ids, but from a vector that is already sorted, so
// looking up a known set needs no list.
zelk_states_ids *ids_of_sorted(const state_vec &sorted, int32_t conversion) {
    const uint32_t n = (uint32_t)sorted.size();
    auto *ids = static_cast<zelk_states_ids *>(
        PM_KMALLOC(zelk_states_ids_bytes(n), "zelk_states_list_get_ids"));
    if (!ids) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: failed to allocate states_ids\n",
                        "zelk_states_list_get_ids");
        return nullptr;
    }
    ids->count = n;
    ids->conversion = conversion;
    ids->key = nullptr;
    ids->ids = n ? reinterpret_cast<int32_t *>(ids + 1) : nullptr;
    for (uint32_t i = 0; i < n; i++)
        ids->ids[i] = sorted[i]->id;
    return ids;
}

// The correlating state of a sorted set of NFA states; the list is made only for a new state.
zelk_dfa_state *correlate_sorted(zelk_dfa *dfa, const state_vec &sorted, int *existed_out,
                                 int32_t conversion, lst_t *key_list) {
    zelk_states_ids *ids = ids_of_sorted(sorted, conversion);
    if (!ids) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: zelk_states_list_get_ids failed\n",
                        "zelk_states_list_get_correlating_state");
        return nullptr;
    }
    return correlate(dfa, ids, nullptr, &sorted, existed_out, key_list);
}

} // namespace

// Takes over states_list whatever the outcome: it ends up attached to a new state or destroyed,
// also when the arguments are rejected. The caller must not touch it afterwards.
zelk_dfa_state *zelk_states_list_get_correlating_state(zelk_dfa *dfa, zelk_states_list *states_list,
                                                       int *existed_out, int32_t conversion_id,
                                                       lst_t *key_list) {
    if (!dfa || !states_list || !key_list || g_table_id < 0) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", ZELK_ILLEGAL_ARGS, __func__);
        zelk_states_list_destroy(states_list);
        return nullptr;
    }
    zelk_states_ids *ids = zelk_states_list_get_ids(states_list, conversion_id);
    if (!ids) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", "%s: zelk_states_list_get_ids failed\n", __func__);
        zelk_states_list_destroy(states_list);
        return nullptr;
    }
    return correlate(dfa, ids, states_list, nullptr, existed_out, key_list);
}

// Ends a conversion's use of the table. The entries are deleted first, while the key bytes can
// still be read, and the key blocks are freed after that. Two sets with the same digest have two
// key blocks in the list, so the second delete simply finds nothing left.
void zelk_states_hash_table_local_nfa_fini(lst_t *key_list) {
    if (!key_list)
        return;
    if (g_table_id >= 0 && g_lock.mutex) {
        states_lock guard;
        void *element;
        for (lst_pos p = lst_iterate(key_list, nullptr, &element); p;
             p = lst_iterate(key_list, p, &element)) {
            uint32_t k[4];
            key_words(static_cast<uint8_t *>(element), k);
            zelk_htab_del(g_table_id, k, 4, "zelk_states_hash_table_local_nfa_fini");
        }
    }
    void *element;
    while ((element = lst_dequeue(key_list)) != nullptr)
        zelk_states_hash_table_free_key(static_cast<uint8_t *>(element));
    lst_destroy(key_list);
}

// ---- closures ----

zelk_states_list *zelk_nfa_epsilon_closure(zelk_states_list *list, int *final_out) {
    int dummy;
    if (!final_out)
        final_out = &dummy;
    *final_out = 0;
    if (!list || zelk_states_list_is_empty(list))
        return list;
    zelk_states_list *result = nullptr;
    try {
        state_vec seeds;
        states_of(list, seeds);
        closure_scratch sc;
        result = closure_of(seeds, sc, seeds.front()->owner->num_states, final_out);
    } catch (const std::bad_alloc &) {
        result = nullptr;
    }
    zelk_states_list_destroy(list);
    return result;
}

// ---- the construction ----

zelk_dfa *zelk_nfa2dfa(zelk_nfa_env *env, int32_t pattern_id, zelk_pm_error *error) {
    if (!env || !(env->flags & ZELK_NFA_ENV_FINALIZED) || !env->final_nfa ||
        !env->final_nfa->start || !env->final_nfa->end) {
        ZELK_DPRINT_ERR("Z_PM Z_ERROR", ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    int32_t conversion = zelk_nfa_take_conversion_id();
    if (conversion < 0) {
        failed_at(__func__, __LINE__);
        return nullptr;
    }
    lst_t *key_list = lst_create("states_hash_table_free_list");
    if (!key_list) {
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        failed_at(__func__, __LINE__);
        return nullptr;
    }
    const uint32_t pool_flags = zelk_dfa_get_flags(env->pool);
    const uint32_t pool_states = env->pool->num_states;
    zelk_dfa *dfa = zelk_dfa_create(pool_flags & ZELK_NFA_FLAG_START_ANCHORED, error);
    // From here on failures are recorded rather than returned. A nonzero fail_line stops the
    // loops, and control always reaches the shared cleanup that removes this conversion's keys
    // from the table.
    int fail_line = 0;
    if (!dfa) {
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        fail_line = __LINE__;
    }
    const int end_anchored = zelk_dfa_state_is_anchored_final(env->final_nfa->end) ? 1 : 0;
    try {
        zelk_dfa_state *sink = nullptr;
        // The sink is a final state that leads back to itself on all 256 bytes. Once a match is
        // reached, the rest of the input can't undo it, so all later accepting sets can share this
        // one state.
        if (!fail_line && !(pool_flags & ZELK_NFA_FLAG_NO_SINK)) {
            sink = zelk_dfa_state_create(dfa);
            if (!sink || zelk_dfa_state_set_final_ex(sink, (uint32_t)pattern_id, end_anchored) < 0)
                fail_line = __LINE__;
            for (int b = 0; !fail_line && b < 256; b++)
                if (zelk_dfa_state_add_trans(sink, (uint8_t)b, sink) != 0)
                    fail_line = __LINE__;
        }
        closure_scratch sc;
        state_vec work, set;
        byte_classes classes;
        classes_of(env->pool, classes);
        pool_edges edges;
        gather_edges(env->pool, classes, edges);
        std::vector<zelk_dfa_state *, zk::pm_allocator<zelk_dfa_state *>> class_target(256);
        std::vector<state_vec, zk::pm_allocator<state_vec>> moves(256);
        move_cache_entry recent, previous;
        if (!fail_line) {
            // The initial state is never replaced by the sink. If its closure is already accepting
            // it is marked final itself and still expanded like other states.
            set.assign(1, env->final_nfa->start);
            int f0 = 0;
            zelk_states_list *closure = closure_of(set, sc, pool_states, &f0);
            zelk_dfa_state *initial = closure ? zelk_states_list_get_correlating_state(
                                                    dfa, closure, nullptr, conversion, key_list)
                                              : nullptr;
            if (!initial || zelk_dfa_set_initial_state(dfa, initial) != 0 ||
                (f0 &&
                 zelk_dfa_state_set_final_ex(initial, (uint32_t)pattern_id, end_anchored) < 0)) {
                fail_line = __LINE__;
            } else {
                work.push_back(initial);
                // The cache is keyed by the raw set, here just the start state, and not by its
                // closure. A move that leads to the start state alone is then answered without
                // computing the closure again.
                recent.set = set;
                recent.state = initial;
                recent.valid = true;
            }
        }
        // The work list grows while it is being walked, so it is indexed rather than iterated: a
        // push_back may move its storage. Only newly created states are added, so each is expanded
        // once.
        for (size_t next = 0; !fail_line && next < work.size(); next++) {
            zelk_dfa_state *S = work[next];
            states_of(S->states_list, set);
            raw_moves(set, edges, classes.count, moves.data());
            // Class targets hold for one DFA state only and must be forgotten before the next one
            // is expanded.
            std::fill(class_target.begin(), class_target.end(), nullptr);
            for (int b = 0; !fail_line && b < 256; b++) {
                const int c = classes.of[b];
                const state_vec &moved = moves[c];
                zelk_dfa_state *target;
                // The cheapest answer comes first: a class already settled for this state, then
                // the two most recent raw sets, and only then a closure and a table lookup.
                if (class_target[c]) {
                    target = class_target[c];
                } else if (recent.valid && moved == recent.set) {
                    target = recent.state;
                } else if (previous.valid && moved == previous.set) {
                    target = previous.state;
                } else {
                    // The latest entry becomes the previous one and the older one is overwritten.
                    // The new entry stays invalid until its target is known, so a failure partway
                    // can't leave a set paired with the wrong state.
                    std::swap(previous, recent);
                    recent.set = moved;
                    recent.valid = false;
                    int f = 0;
                    // An empty move is not skipped. Its closure is the empty set, which gets a
                    // state of its own whose moves are all empty too, so it leads back to itself
                    // and each expanded state has a target for all 256 bytes.
                    closure_into(moved, sc, pool_states, &f);
                    if (f && sink) {
                        target = sink;
                    } else {
                        int existed = 0;
                        target = correlate_sorted(dfa, sc.result, &existed, conversion, key_list);
                        if (!target) {
                            fail_line = __LINE__;
                            break;
                        }
                        // A state that already existed had its final mark set when it was created
                        // and is already in the work list, so both steps are for new states only.
                        if (!existed) {
                            if (f && zelk_dfa_state_set_final_ex(target, (uint32_t)pattern_id,
                                                                 end_anchored) < 0) {
                                fail_line = __LINE__;
                                break;
                            }
                            work.push_back(target);
                        }
                    }
                    recent.state = target;
                    recent.valid = true;
                }
                class_target[c] = target;
                // the one transition a state gets per byte: written as add_trans writes it,
                // without its per-edge trace
                S->next[b] = target->id;
            }
        }
    } catch (const std::bad_alloc &) {
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        fail_line = __LINE__;
    }
    zelk_states_hash_table_local_nfa_fini(key_list);
    if (fail_line) {
        failed_at(__func__, fail_line);
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory); // unless the limit said why
        zelk_dfa_destroy(dfa);
        return nullptr;
    }
    // The sets of NFA states were needed only to expand the DFA states and refer to states of the
    // environment's pool, so they are dropped before the DFA is handed out.
    zelk_dfa_clean_states_list(dfa);
    return dfa;
}
