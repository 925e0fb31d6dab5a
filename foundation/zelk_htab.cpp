// Keyed hash tables: the registry of named tables, the multilinear hash, the entry
// operations, resize and (deferred) destroy.
#include "foundation/zelk_htab_internal.h"

#include <cstdio>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"

// Keeps named tables in a fixed array of slots, where the slot index is the table's id, and runs
// the entry operations on their chained buckets. A chain mixes real entries, which own values,
// with links, which carry other keys and lead to a real entry through target. An operation turns
// the id into a table, finds the element by its keys, follows a link if it hit one, and then reads
// or changes the real entry. The registry's db_lock covers slot lookup, creation, use counts and
// freeing, while the bodies of the entry operations take no lock. A destroy that meets a use count
// above zero only marks the slot, and the last zelk_htab_release_use frees the table.
// zelk_htab_ini has to set ready before a table can be created or found.
zelk_htab_registry zelk_htab_db;
uint32_t zelk_htab_seeds[ZELK_HTAB_MAX_KEYS];

namespace {

// Stays true through zelk_htab_fini and a later zelk_htab_ini, so the seeds are drawn once and
// then kept. Setting them through the test seam before the first ini suppresses the random draw
// altogether.
bool g_seeded = false;

// The text of the last failed table check.
char g_assert_text[64];

// Called by zelk_htab_run_use_hook, which zelk_htab_get_table invokes after counting its use and
// before taking the table lock. That is the window in which another caller can destroy the table.
zelk_htab_use_hook g_use_hook = nullptr;
void *g_use_hook_ctx = nullptr;

// Allocation flags of the release variants; the allocator ignores both.
int alloc_flag(int release) {
    return release ? 1 : 5;
}

// The allocator is handed the block size again on free, and it is recomputed from nkeys and nvals.
// Both must therefore still hold the values the block was allocated with.
void free_ent(zelk_htab_ent *e, const char *tag) {
    ZT_KFREE(e, zelk_htab_ent_size(e->nkeys, e->nvals), tag);
}

// Unchains e from its bucket; false when it is not there.
bool unchain(zelk_htab *t, zelk_htab_ent *e) {
    // The bucket is recomputed from the element's own keys, so words, nkeys and nbuckets must be
    // unchanged since it was chained. Walking the address of each next pointer lets the bucket
    // head and a middle element be removed by the same assignment.
    zelk_htab_ent **link = &t->buckets[zelk_htab_hash(e->words, e->nkeys, t->nbuckets)];
    for (; *link; link = &(*link)->next) {
        if (*link == e) {
            *link = e->next;
            e->next = nullptr;
            return true;
        }
    }
    return false;
}

// Removes a real entry with its links, then tells the owner.
void remove_real(zelk_htab *t, zelk_htab_ent *r, int cause, const char *caller) {
    // The entry leaves its chain before anything is freed and before the owner is told, so a
    // lookup made from the callback can no longer find it.
    if (!unchain(t, r))
        ZELK_ASSERT_MSG("Table \"%s\" corrupted (real)", t->name);
    if (r->exp)
        zelk_htab_drop_exp(t, r);
    // The links field has two roles: in the real entry it heads the list of its links, and in a
    // link it points to the next sibling. The sibling is read before the link is freed. Each link
    // sits in the bucket of its own keys, so each needs its own unchain.
    for (zelk_htab_ent *l = r->links; l;) {
        zelk_htab_ent *next = l->links;
        if (!unchain(t, l))
            ZELK_ASSERT_MSG("Table \"%s\" corrupted (slinks)", t->name);
        free_ent(l, "zelk_htab_del_slink");
        t->nlinks--;
        l = next;
    }
    r->links = nullptr;
    // The block is still allocated here because the callback receives pointers straight into its
    // keys and values. Those pointers die with free_ent just below, and nents still counts the
    // entry while the callback runs.
    if (t->free_func) {
        zelk_htab_cb_scope scope(t);
        t->free_func(r->keys(), r->nkeys, r->vals(), r->nvals, cause, caller, t->opaque);
    }
    free_ent(r, "zelk_htab_del_ent");
    t->nents--;
}

// The smallest power of two not below the request, within 1..0x80000.
uint32_t bucket_count(uint32_t req) {
    // Returning early for large requests also keeps the shift below from overflowing: n never has
    // to pass 0x80000. A request of 0 gives 1 bucket, 5 gives 8, and 1024 stays 1024.
    if (req >= ZELK_HTAB_MAX_BUCKETS)
        return ZELK_HTAB_MAX_BUCKETS;
    uint32_t n = 1;
    while (n < req)
        n <<= 1;
    return n;
}

// A cleared bucket array of the counted size, halved while above 512 when memory is short.
zelk_htab_ent **alloc_buckets(const char *name, uint32_t req, int release, uint32_t *count) {
    // The caller must use the count written back, not its own request. A request for 3000 starts
    // at 4096 buckets and, if allocations keep failing, tries 2048, 1024 and 512 before giving up.
    // A request that rounds to 512 or less gets a single try.
    uint32_t n = bucket_count(req);
    for (;;) {
        size_t bytes = (size_t)n * sizeof(zelk_htab_ent *);
        void *p = zt_kmalloc_ex_(bytes, "zelk_htab_calc_and_alloc_ent_size", alloc_flag(release),
                                 __FILE__, __LINE__);
        if (p) {
            memset(p, 0, bytes);
            *count = n;
            return static_cast<zelk_htab_ent **>(p);
        }
        if (n <= 512) {
            ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS,
                            "%s: failed to allocate memory for entries of table %s\n",
                            "zelk_htab_calc_and_alloc_ent_size", name);
            return nullptr;
        }
        n >>= 1;
    }
}

void free_buckets(zelk_htab_ent **b, uint32_t n) {
    ZT_KFREE(b, (size_t)n * sizeof(zelk_htab_ent *), "zelk_htab_free_hash");
}

size_t wheel_bytes(uint32_t exp_size) {
    return (size_t)exp_size * sizeof(zelk_htab_wheel_slot);
}

// Frees a table whose entries are gone and clears its slot. Registry lock held.
void free_table_locked(int id) {
    zelk_htab_slot &s = zelk_htab_db.slots[id];
    zelk_htab *t = s.table.load(std::memory_order_relaxed);
    if (!t)
        return;
    // The expiry bookkeeping is keyed by id, so it has to be undone before the slot is emptied, as
    // a later table may get the same id.
    if (t->expiring()) {
        zelk_htab_exp_list_remove(id);
        zelk_htab_clear_rate(id);
        ZELK_DPRINT_NOTICE("Z_HTAB", "zelk_htab_unset_expire: tid %d doesn't expire\n", id);
    }
    free_buckets(t->buckets, (uint32_t)t->nbuckets);
    // The wheel's size comes from t->exp_size, and the bucket array's from t->nbuckets, so both
    // are released before the table block itself.
    if (t->wheel)
        ZT_KFREE(t->wheel, wheel_bytes(t->exp_size), "zelk_htab_free_wheel");
    ZT_KFREE(t, sizeof(zelk_htab), "zelk_htab_free");
    s.table.store(nullptr, std::memory_order_release);
    s.zt_lock = s.rw_lock = nullptr;
    s.use = 0;
    s.pending_free = false;
}

// Only resets the slots and the expiry lists. Table memory is released by free_table_locked, not
// here.
void clear_registry() {
    for (auto &s : zelk_htab_db.slots) {
        s.table.store(nullptr, std::memory_order_relaxed);
        s.zt_lock = s.rw_lock = nullptr;
        s.use = 0;
        s.pending_free = false;
    }
    memset(zelk_htab_db.exp_ids, 0, sizeof zelk_htab_db.exp_ids);
    zelk_htab_db.n_gradual.store(0);
    zelk_htab_db.n_other = 0;
}

// Holds db_lock for a scope, so each early return gives it back. Copying is disabled because a
// second object would unlock the same mutex again.
struct db_guard {
    db_guard() { MtMutexLock(zelk_htab_db.db_lock); }
    ~db_guard() { MtMutexUnLock(zelk_htab_db.db_lock); }
    db_guard(const db_guard &) = delete;
    db_guard &operator=(const db_guard &) = delete;
};

// Removes every entry; the caller has checked the table.
int delete_all(zelk_htab *t, int id) {
    for (int32_t b = 0; b < t->nbuckets; b++) {
        zelk_htab_ent *e = t->buckets[b];
        while (e) {
            zelk_htab_ent *next = e->next;
            // Links are passed over because removing their real entry, in whichever bucket it
            // sits, frees them too.
            if (!e->is_link()) {
                if (e->ref_count != 1) {
                    ZELK_ASSERT_MSG("%s: table \"%s\" id %d entry %p has ref_count = %d\n",
                                    "zelk_htab_delete_all", t->name, id, (void *)e, e->ref_count);
                    // zelk_htab_del_elem only drops a reference while the count is above 1.
                    // Forcing it to 1 makes the call below really remove the entry, whatever
                    // references were outstanding.
                    e->ref_count = 1;
                }
                // Links of e that directly follow it in this chain are about to be freed together
                // with e, so the saved successor must be moved past them first. With a chain of e,
                // link of e, x, the walk continues at x.
                next = zelk_htab_skip_links_of(next, e);
                zelk_htab_del_elem(t, id, e, 0, "del all");
            }
            e = next;
        }
    }
    // Both counters must reach zero. A remainder makes zelk_htab_destroy return -1 and leave the
    // table registered.
    if (t->nents != 0 || t->nlinks != 0) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS,
                        "%s: entries are still left in table \"%s\" id %d - %d ents, %d links\n",
                        "zelk_htab_delete_all", t->name, id, t->nents, t->nlinks);
        return -1;
    }
    return 0;
}

// All create variants end here. Memory is gathered first, under guards that free it on an early
// return, and the slot is filled last. The id output is set to -1 only once the arguments have
// passed, so a rejected argument leaves it untouched. A table has at most one lock: giving both
// rw_lock and zt_lock is refused.
int create_common(const char *name, uint32_t size, uint32_t flags, zelk_htab_free_func free_func,
                  zelk_htab_print_func print_func, zelk_htab_expire_func exp_func, vqlock *rw_lock,
                  vqlock *zt_lock, int *id, uintptr_t opaque, int release, uint32_t exp_size) {
    static const char fn[] = "zelk_htab_create";
    if (!zelk_htab_db.ready.load(std::memory_order_acquire) || !name || !id ||
        (rw_lock && zt_lock)) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS, ZELK_ILLEGAL_ARGS, fn);
        return -1;
    }
    // strnlen stops at the limit, so even a very long name is scanned no further. Passing this
    // check leaves room for the terminating NUL that the later strcpy writes.
    if (strnlen(name, ZELK_HTAB_NAME_SIZE) >= ZELK_HTAB_NAME_SIZE) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS, "%s: table name %s too long\n", fn, name);
        return -1;
    }
    // This bit is set by zelk_htab_resize_ex for the length of a resize. A table created with it
    // would refuse to be resized.
    flags &= ~ZELK_HTAB_FLAG_RESIZING;
    if (zelk_apps_env_kind == ZELK_ENV_ACCEL && (flags & ZELK_HTAB_FLAG_GRADUAL)) {
        ZELK_DPRINT_WRN("Z_HTAB",
                        "%s:Warning Gradual Expiration feature of zelk htab is not supported in "
                        "RUK mode, creating zelk_htab with gradual expiration off...\n",
                        fn);
        flags &= ~ZELK_HTAB_FLAG_GRADUAL;
    }
    // Computed after the gradual flag may have been cleared. In the accelerated environment a
    // table asking only for gradual expiration counts as non-expiring from here on, and a non-zero
    // exp_size is then rejected just below.
    bool expiring = (flags & (ZELK_HTAB_FLAG_EXPIRE | ZELK_HTAB_FLAG_GRADUAL)) != 0;
    // The wheel size (zelk_htab_create_check_exp_size).
    if (!expiring) {
        if (exp_size != 0) {
            ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS,
                            "%s: table %s - exp_size is non-zero for non-expiring table\n", fn,
                            name);
            return -1;
        }
    } else if (exp_size == 0) {
        // For an expiring table 0 selects 3600 slots, 100 is raised to 128 with a warning, 600 is
        // kept, and 4000 makes creation fail.
        exp_size = 3600;
    } else if (exp_size < 128) {
        ZELK_DPRINT_WRN("Z_HTAB", "%s: table %s - exp_size %u too small, setting exp_size to %u\n",
                        fn, name, exp_size, 128u);
        exp_size = 128;
    } else if (exp_size > 3600) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS, "%s: table %s - exp_size too big (%u > %u)\n", fn,
                        name, exp_size, 3600u);
        return -1;
    }
    *id = -1;

    // The guard frees the block on each failure return below. Its deleter carries the size,
    // because freeing needs it.
    zk::zt_unique<zelk_htab> t(static_cast<zelk_htab *>(zt_kmalloc_ex_(
                                   sizeof(zelk_htab), fn, alloc_flag(release), __FILE__, __LINE__)),
                               {sizeof(zelk_htab), fn});
    if (!t) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS, "%s: failed to allocate memory for table %s\n", fn,
                        name);
        return -1;
    }
    memset(t.get(), 0, sizeof(zelk_htab));
    uint32_t count = 0;
    zelk_htab_ent **buckets = alloc_buckets(name, size, release, &count);
    if (!buckets) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS,
                        "%s: zelk_htab_calc_and_alloc_ent_size failed for table %s\n", fn, name);
        return -1;
    }
    // Uses the count that was really allocated, which may be lower than the rounded request after
    // halving.
    zk::zt_unique<zelk_htab_ent *> bucket_guard(buckets,
                                                {(size_t)count * sizeof(zelk_htab_ent *), fn});
    zk::zt_unique<zelk_htab_wheel_slot> wheel(nullptr, {wheel_bytes(exp_size), fn});
    if (expiring) {
        wheel.reset(static_cast<zelk_htab_wheel_slot *>(
            zt_kmalloc_ex_(wheel_bytes(exp_size), fn, alloc_flag(release), __FILE__, __LINE__)));
        if (!wheel) {
            ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS,
                            "%s: failed to allocate memory for expiration of table %s\n", fn, name);
            return -1;
        }
        memset(wheel.get(), 0, wheel_bytes(exp_size));
        // Expiry starts counting from creation time; left at the cleared value of 0, the table
        // would look as if it had not been processed since time zero.
        t->last_exp = (uint32_t)zt_abstime();
    }
    t->buckets = buckets;
    t->nbuckets = (int32_t)count;
    t->flags = flags;
    t->free_func = free_func;
    t->print_func = print_func;
    t->exp_func = exp_func;
    t->opaque = opaque;
    t->wheel = wheel.get();
    t->exp_size = expiring ? exp_size : 0;
    strcpy(t->name, name);

    // Declared after the memory guards, so on a failure return it is destroyed first: db_lock is
    // released before the unused blocks are freed.
    db_guard guard;
    int found = -1;
    for (int i = 0; i < ZELK_HTAB_MAX_TABLES; i++) {
        // The lowest empty slot wins, so ids are reused after a table is freed. A table pending
        // free still has its pointer in the slot and keeps the id occupied until the last user
        // leaves.
        if (!zelk_htab_db.slots[i].table.load(std::memory_order_relaxed)) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: reached the maximum number of tables\n", fn);
        return -1;
    }
    zelk_htab_slot &s = zelk_htab_db.slots[found];
    s.zt_lock = zt_lock;
    s.rw_lock = rw_lock;
    s.use = 0;
    s.pending_free = false;
    if (expiring)
        zelk_htab_exp_list_add(found, t->gradual());
    // From here nothing can fail. The guards give up the blocks, and the registered table owns
    // them until free_table_locked.
    bucket_guard.release();
    wheel.release();
    zelk_htab *table = t.release();
    // Published last, with release order, so that a reader loading the pointer with acquire order
    // sees a filled table and the slot's lock pointers.
    s.table.store(table, std::memory_order_release);
    *id = found;
    ZELK_DPRINT_NOTICE("Z_HTAB",
                       "%s: table \"%s\" id %d created. size:%d, free_func:%p, exp_func:%p, "
                       "flags=0x%x\n",
                       fn, name, found, table->nbuckets, (void *)free_func, (void *)exp_func,
                       flags);
    return 0;
}

// Moves every element, links included, to the end of its chain in the new array.
void move_elems(zelk_htab *t, zelk_htab_ent **to, uint32_t count) {
    for (int32_t b = 0; b < t->nbuckets; b++) {
        for (zelk_htab_ent *e = t->buckets[b]; e;) {
            // The successor is saved and the element's next cleared before it is appended,
            // otherwise it would drag the rest of its old chain into the new bucket.
            zelk_htab_ent *next = e->next;
            e->next = nullptr;
            // The hash is taken against the new count, since the same keys usually land in another
            // bucket. Elements are relinked and not copied, so pointers from links, targets and
            // the expiry wheel stay valid.
            zelk_htab_ent **tail = &to[zelk_htab_hash(e->words, e->nkeys, count)];
            bool dup = false;
            for (; *tail; tail = &(*tail)->next) {
                if (zelk_htab_same_keys(*tail, e->words, e->nkeys)) {
                    dup = true;
                    break;
                }
            }
            if (dup) {
                ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS,
                                "%s: We found a duplicated entry when table %s was resized\n%s\n",
                                "zelk_htab_move_hash_ents", t->name,
                                zelk_htab_keys_text(e->words, e->nkeys).c_str());
            } else {
                *tail = e;
            }
            e = next;
        }
    }
}

int resize_locked(zelk_htab *t, uint32_t size, int release) {
    static const char fn[] = "zelk_htab_resize";
    if (size == 0) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS, ZELK_ILLEGAL_ARGS, fn);
        return -1;
    }
    // The rounded size is compared, so asking for 1000 on a table of 1024 buckets succeeds without
    // doing anything.
    if (bucket_count(size) == (uint32_t)t->nbuckets) {
        ZELK_DPRINT_NOTICE("Z_HTAB", "%s: table %s size is already %d\n", fn, t->name, t->nbuckets);
        return 0;
    }
    uint32_t count = 0;
    zelk_htab_ent **to = alloc_buckets(t->name, size, release, &count);
    // The old array has not been touched yet, so a failed allocation leaves the table fully usable
    // at its former size.
    if (!to) {
        ZELK_DPRINT_ERR(ZELK_HTAB_ERR_TOPICS, "%s: table %s zelk_htab_alloc_hash failed.\n", fn,
                        t->name);
        return -1;
    }
    move_elems(t, to, count);
    free_buckets(t->buckets, (uint32_t)t->nbuckets);
    t->buckets = to;
    t->nbuckets = (int32_t)count;
    return 0;
}

} // namespace

// ---- shared with the other files ----

zelk_htab *zelk_htab_check_failed(int id, int kind, const char *op, const char *file, int line) {
    const char *what = "invalid";
    if (zelk_htab_db.ready.load(std::memory_order_acquire) && id >= 0 &&
        id < ZELK_HTAB_MAX_TABLES) {
        zelk_htab_slot &s = zelk_htab_db.slots[id];
        zelk_htab *t = s.table.load(std::memory_order_acquire);
        // Tells apart the one refusal that concerns a live table: a write attempted while in_cb is
        // non-zero. Other cases, including a bad id, an empty slot and a pending free, are
        // reported as invalid.
        if (t && !s.pending_free && kind == ZELK_HTAB_WRITE && t->in_cb != 0)
            what = "in user context";
    }
    zelk_us_adaptor_kdprintf("%s: fatal error in %s: zelk htab(%d) is %s (%s:%d)\n",
                             "zelk_htab_assert", op, id, what, file, line);
    snprintf(g_assert_text, sizeof g_assert_text, "%s: zelk htab(%d) is %s!", op, id, what);
    // Returned so that the check can be used as an expression yielding either a table or null,
    // which callers turn into their own error code.
    return nullptr;
}

// The element's keys and nkeys must be filled in first, because they choose the bucket. The
// counters are not touched: zelk_htab_set raises nents itself.
void zelk_htab_chain_append(zelk_htab *t, zelk_htab_ent *e) {
    zelk_htab_ent **tail = &t->buckets[zelk_htab_hash(e->words, e->nkeys, (uint32_t)t->nbuckets)];
    while (*tail)
        tail = &(*tail)->next;
    e->next = nullptr;
    *tail = e;
}

// Drops one reference and removes the entry only when it was the last. With ref_count 2 the first
// call leaves 1 and returns false, and the second removes it and returns true. Deleting through a
// link takes down the real entry and all its links, and e must not be used after true.
bool zelk_htab_del_elem(zelk_htab *t, int id, zelk_htab_ent *e, int cause, const char *caller) {
    if (e->ref_count > 1) {
        ZELK_DPRINT_NOTICE("Z_HTAB", "%s: entry %p, has ref_count %d. not deleting\n",
                           "zelk_htab_del", (void *)e, e->ref_count);
        e->ref_count--;
        return false;
    }
    e->ref_count--;
    remove_real(t, e->is_link() ? e->target : e, cause, caller);
    return true;
}

// Only the unbroken run of links right after e matters. A link of e further along is unchained
// during removal, while the saved successor is still in place. Call it before the entry is
// removed, since it reads those links.
zelk_htab_ent *zelk_htab_skip_links_of(zelk_htab_ent *next, const zelk_htab_ent *e) {
    while (next && next->target == e)
        next = next->next;
    return next;
}

// The caller holds db_lock, so the table cannot be freed between the lookup and the raised use
// count. Each non-null result must be matched by one zelk_htab_release_use. On null the two lock
// outputs are not written.
zelk_htab *zelk_htab_use_locked(int id, vqlock **zt_lock, vqlock **rw_lock) {
    if (id < 0 || id >= ZELK_HTAB_MAX_TABLES)
        return nullptr;
    zelk_htab_slot &s = zelk_htab_db.slots[id];
    zelk_htab *t = s.table.load(std::memory_order_relaxed);
    if (!t || s.pending_free)
        return nullptr;
    s.use++;
    *zt_lock = s.zt_lock;
    *rw_lock = s.rw_lock;
    return t;
}

void zelk_htab_release_use(int id) {
    db_guard guard;
    zelk_htab_slot &s = zelk_htab_db.slots[id];
    // Freeing needs both conditions: this was the last user, and a destroy has already marked the
    // slot. With two users and a pending destroy, use goes 2 to 1 and the table stays, then 1 to 0
    // and it is freed.
    if (--s.use > 0 || !s.pending_free)
        return;
    zelk_htab *t = s.table.load(std::memory_order_relaxed);
    ZELK_DPRINT_NOTICE("Z_HTAB", "%s: freeing a pending_free table \"%s\" id %d\n",
                       "zelk_htab_release_use", t ? t->name : "", id);
    free_table_locked(id);
}

static void lock_word(vqlock *lock, bool take) {
    // A table created without a lock, or whose lock has no mutex, is simply not locked.
    if (!lock || !lock->mutex)
        return;
    if (take)
        MtMutexLock(reinterpret_cast<uintptr_t>(lock->mutex));
    else
        MtMutexUnLock(reinterpret_cast<uintptr_t>(lock->mutex));
}

void zelk_htab_lock_table(vqlock *zt_lock, vqlock *rw_lock) {
    lock_word(zt_lock ? zt_lock : rw_lock, true);
}

void zelk_htab_unlock_table(vqlock *zt_lock, vqlock *rw_lock) {
    // Picks the lock by the same rule as zelk_htab_lock_table, so it must be given the same pair
    // of pointers.
    lock_word(zt_lock ? zt_lock : rw_lock, false);
}

void zelk_htab_run_use_hook(int id) {
    if (g_use_hook)
        g_use_hook(id, g_use_hook_ctx);
}

int zelk_htab_get_table(const char *name, int id, zelk_htab_table_func table_cb,
                        zelk_htab_traverse_func entry_cb, uintptr_t user) {
    if (!zelk_htab_db.ready.load(std::memory_order_acquire))
        return 0;
    vqlock *zt_lock = nullptr, *rw_lock = nullptr;
    zelk_htab *t = nullptr;
    {
        db_guard guard;
        if (name) {
            for (int i = 0; i < ZELK_HTAB_MAX_TABLES && !t; i++) {
                zelk_htab *c = zelk_htab_db.slots[i].table.load(std::memory_order_relaxed);
                // A table pending free makes zelk_htab_use_locked return null, and the loop then
                // goes on, so a live table of the same name in a later slot is still found.
                if (c && strncmp(c->name, name, ZELK_HTAB_NAME_SIZE) == 0) {
                    t = zelk_htab_use_locked(i, &zt_lock, &rw_lock);
                    id = i;
                }
            }
        } else {
            t = zelk_htab_use_locked(id, &zt_lock, &rw_lock);
        }
    }
    if (!t)
        return 0;
    zelk_htab_run_use_hook(id);
    // Taken only after db_lock has been released. A thread holding the table lock may call
    // zelk_htab_destroy, which wants db_lock, and taking the two in the opposite order here could
    // deadlock. The use count keeps the table allocated meanwhile.
    zelk_htab_lock_table(zt_lock, rw_lock);
    int ran = 0;
    // A destroy that came before the lock leaves the table pending: nothing to show.
    if (!zelk_htab_db.slots[id].pending_free &&
        (!name || strncmp(t->name, name, ZELK_HTAB_NAME_SIZE) == 0)) {
        // If both callbacks are given, only table_cb runs. The result is 1 only when a callback
        // was called.
        if (table_cb) {
            table_cb(id, t, user);
            ran = 1;
        } else if (entry_cb) {
            zelk_htab_traverse_internal(t, id, entry_cb, ZELK_HTAB_WALK_LINKS, user);
            ran = 1;
        }
    }
    // The table lock goes first, because releasing the use may free the table. Neither t nor the
    // slot may be used after that.
    zelk_htab_unlock_table(zt_lock, rw_lock);
    zelk_htab_release_use(id);
    return ran;
}

// ---- seams ----

void zelk_htab_test_set_seeds(const uint32_t seeds[ZELK_HTAB_MAX_KEYS]) {
    memcpy(zelk_htab_seeds, seeds, sizeof zelk_htab_seeds);
    g_seeded = true;
}

uint32_t zelk_htab_test_bucket(const uint32_t *keys, int nkeys, uint32_t nbuckets) {
    return zelk_htab_hash(keys, nkeys, nbuckets);
}

void zelk_htab_test_set_use_hook(zelk_htab_use_hook hook, void *ctx) {
    g_use_hook = hook;
    g_use_hook_ctx = ctx;
}

// ---- registry and tables ----

int zelk_htab_ini(void) {
    static const char fn[] = "zelk_htab_ini";
    // Cleared first, so operations that test ready turn away while the lock and registry are
    // rebuilt. It is set again only after the lock, the expiry counters and the seeds are all in
    // place. Calling ini a second time tears down the earlier lock and expiry state before
    // starting over.
    zelk_htab_db.ready.store(false, std::memory_order_release);
    if (zelk_htab_db.db_lock) {
        MtMutexDestroy(zelk_htab_db.db_lock);
        zelk_htab_db.db_lock = 0;
    }
    zelk_htab_expire_fini();
    clear_registry();
    zelk_htab_db.db_lock = MtMutexCreate("htab_db_lock");
    if (!zelk_htab_db.db_lock) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to initialize htab db lock\n", fn);
        clear_registry();
        return -1;
    }
    // On failure the mutex is destroyed and its handle zeroed, so a later ini or fini does not
    // destroy it again.
    if (zelk_htab_expire_ini() != 0) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to initialize htab expiration counters\n", fn);
        MtMutexDestroy(zelk_htab_db.db_lock);
        zelk_htab_db.db_lock = 0;
        clear_registry();
        return -1;
    }
    if (!g_seeded) {
        ztrand_gen(zelk_htab_seeds, sizeof zelk_htab_seeds);
        g_seeded = true;
    }
    zelk_htab_db.ready.store(true, std::memory_order_release);
    ZELK_DPRINT_NOTICE("Z_HTAB", "%s: zelk htab infrastructure is initialized\n", fn);
    return 0;
}

void zelk_htab_fini(void) {
    zelk_htab_db.ready.store(false, std::memory_order_release);
    zelk_htab_expire_fini();
    if (zelk_htab_db.db_lock) {
        MtMutexDestroy(zelk_htab_db.db_lock);
        zelk_htab_db.db_lock = 0;
    }
    clear_registry();
}

int zelk_htab_create(const char *name, uint32_t size, uint32_t flags, zelk_htab_free_func free_func,
                     zelk_htab_print_func print_func, zelk_htab_expire_func exp_func,
                     vqlock *zt_lock, int *id, uintptr_t opaque) {
    return create_common(name, size, flags, free_func, print_func, exp_func, nullptr, zt_lock, id,
                         opaque, 0, 0);
}

int zelk_htab_create_release_zt_lock(const char *name, uint32_t size, uint32_t flags,
                                     zelk_htab_free_func free_func, zelk_htab_print_func print_func,
                                     zelk_htab_expire_func exp_func, vqlock *zt_lock, int *id,
                                     uintptr_t opaque) {
    return create_common(name, size, flags, free_func, print_func, exp_func, nullptr, zt_lock, id,
                         opaque, 1, 0);
}

int zelk_htab_create_rw(const char *name, uint32_t size, uint32_t flags,
                        zelk_htab_free_func free_func, zelk_htab_print_func print_func,
                        zelk_htab_expire_func exp_func, vqlock *rw_lock, int *id,
                        uintptr_t opaque) {
    return create_common(name, size, flags, free_func, print_func, exp_func, rw_lock, nullptr, id,
                         opaque, 0, 0);
}

int zelk_htab_create_rw_release_zt_lock(const char *name, uint32_t size, uint32_t flags,
                                        zelk_htab_free_func free_func,
                                        zelk_htab_print_func print_func,
                                        zelk_htab_expire_func exp_func, vqlock *rw_lock, int *id,
                                        uintptr_t opaque) {
    return create_common(name, size, flags, free_func, print_func, exp_func, rw_lock, nullptr, id,
                         opaque, 1, 0);
}

int zelk_htab_create_ex(const char *name, uint32_t size, uint32_t flags,
                        zelk_htab_free_func free_func, zelk_htab_print_func print_func,
                        zelk_htab_expire_func exp_func, vqlock *rw_lock, vqlock *zt_lock, int *id,
                        uintptr_t opaque, int release, uint32_t exp_size) {
    return create_common(name, size, flags, free_func, print_func, exp_func, rw_lock, zt_lock, id,
                         opaque, release, exp_size);
}

// Returns 1 when the table was freed, 0 when freeing was left to the last user, and -1 when the
// check failed or entries remained. The entries are gone in both success cases; only the empty
// table outlives a pending destroy.
int zelk_htab_destroy(int id) {
    static const char fn[] = "zelk_htab_destroy";
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, fn);
    if (!t || delete_all(t, id) != 0)
        return -1;
    db_guard guard;
    zelk_htab_slot &s = zelk_htab_db.slots[id];
    if (s.use > 0) {
        // From now on lookups by name or id skip the slot, and zelk_htab_use_locked hands out no
        // new use, so the count can only fall.
        s.pending_free = true;
        ZELK_DPRINT_NOTICE("Z_HTAB", "%s: setting table \"%s\" id %d as pending free\n", fn,
                           t->name, id);
        return 0;
    }
    free_table_locked(id);
    return 1;
}

// The id is a snapshot: no use is counted, so the table may be destroyed after db_lock is
// released. Where names repeat, the lowest slot is returned.
int zelk_htab_find(const char *name) {
    static const char fn[] = "zelk_htab_find";
    if (!name || !zelk_htab_db.ready.load(std::memory_order_acquire))
        return -1;
    int found = -1;
    {
        db_guard guard;
        for (int i = 0; i < ZELK_HTAB_MAX_TABLES; i++) {
            zelk_htab_slot &s = zelk_htab_db.slots[i];
            zelk_htab *t = s.table.load(std::memory_order_relaxed);
            if (t && !s.pending_free && strncmp(t->name, name, ZELK_HTAB_NAME_SIZE) == 0) {
                found = i;
                break;
            }
        }
    }
    ZELK_DPRINT_NOTICE("Z_HTAB", "%s: %sfound table \"%s\", id %d\n", fn, found < 0 ? "not " : "",
                       name, found);
    return found;
}

// The search includes first itself, so a walk over the tables passes the last id plus 1. With
// tables at 0 and 3, starting at 1 yields 3, and starting at 4 yields -1 with id set to -1 and an
// empty name. A negative first starts at 0.
int zelk_htab_find_next_htab(int first, int *id, char *name, int len) {
    int found = -1;
    if (zelk_htab_db.ready.load(std::memory_order_acquire)) {
        db_guard guard;
        for (int i = first < 0 ? 0 : first; i < ZELK_HTAB_MAX_TABLES; i++) {
            zelk_htab_slot &s = zelk_htab_db.slots[i];
            zelk_htab *t = s.table.load(std::memory_order_relaxed);
            if (t && !s.pending_free) {
                found = i;
                if (name && len > 0)
                    strncpy(name, t->name, (size_t)len);
                break;
            }
        }
    }
    if (found < 0 && name && len > 0)
        name[0] = '\0';
    if (id)
        *id = found;
    return found < 0 ? -1 : 0;
}

namespace {

// The table of id, without the table check's report: these accessors answer for any id.
zelk_htab *registered(int id) {
    // The cast folds both range checks into one: -1 becomes 4294967295 and fails the comparison.
    if ((unsigned)id >= ZELK_HTAB_MAX_TABLES || !zelk_htab_db.ready.load(std::memory_order_acquire))
        return nullptr;
    zelk_htab_slot &s = zelk_htab_db.slots[id];
    zelk_htab *t = s.table.load(std::memory_order_acquire);
    return t && !s.pending_free ? t : nullptr;
}

} // namespace

// Counts real entries only, as links are kept in nlinks. An unknown id and an empty table both
// give 0.
int zelk_htab_nents(int id) {
    zelk_htab *t = registered(id);
    return t ? t->nents : 0;
}

uintptr_t zelk_htab_get_opaque(int id) {
    zelk_htab *t = registered(id);
    return t ? t->opaque : 0;
}

int zelk_htab_set_opaque(int id, uintptr_t opaque) {
    zelk_htab *t = registered(id);
    if (!t)
        return -1;
    t->opaque = opaque;
    return 0;
}

// The flag marks the table as busy for the whole move, so a second resize arriving meanwhile is
// refused. It is cleared on success and failure alike, since there is a single way out after it is
// set.
int zelk_htab_resize_ex(int id, uint32_t size, int release) {
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, "zelk_htab_resize");
    if (!t)
        return -1;
    if (t->flags & ZELK_HTAB_FLAG_RESIZING) {
        ZELK_DPRINT_ERR("Z_GHTAB", "%s: table %s is been resized.\n", "zelk_htab_resize", t->name);
        return -1;
    }
    t->flags |= ZELK_HTAB_FLAG_RESIZING;
    int rc = resize_locked(t, size, release);
    t->flags &= ~ZELK_HTAB_FLAG_RESIZING;
    return rc;
}

int zelk_htab_resize(int id, uint32_t size) {
    return zelk_htab_resize_ex(id, size, 0);
}

int zelk_htab_resize_release_zt_lock(int id, uint32_t size) {
    return zelk_htab_resize_ex(id, size, 1);
}

// ---- entries ----

namespace {

// The real entry behind an element, with its chain predecessor.
zelk_htab_ent *real_of(zelk_htab *t, zelk_htab_ent *e, zelk_htab_ent **prev) {
    // For a real entry prev is left as the caller's lookup set it. For a link that value belongs
    // to the link's chain, so the real entry's bucket is walked again. prev ends as null when the
    // real entry heads its bucket.
    if (!e->is_link())
        return e;
    zelk_htab_ent *r = e->target;
    *prev = nullptr;
    for (zelk_htab_ent *c = t->buckets[zelk_htab_hash(r->words, r->nkeys, (uint32_t)t->nbuckets)];
         c && c != r; c = c->next)
        *prev = c;
    return r;
}

// Puts nb, a copy of old's keys with new value space, in old's place: chain, links, schedule.
void replace_ent(zelk_htab *t, zelk_htab_ent *old, zelk_htab_ent *prev, zelk_htab_ent *nb) {
    memcpy(nb->words, old->words, (size_t)old->nkeys * sizeof(uint32_t));
    nb->nkeys = old->nkeys;
    nb->ref_count = 1;
    nb->target = nullptr;
    nb->links = old->links;
    // Each link still points at the old block, which is freed at the end, so all of them are
    // redirected to nb first.
    for (zelk_htab_ent *l = nb->links; l; l = l->links)
        l->target = nb;
    nb->next = old->next;
    if (prev)
        prev->next = nb;
    else
        t->buckets[zelk_htab_hash(old->words, old->nkeys, (uint32_t)t->nbuckets)] = nb;
    nb->exp = nullptr;
    if (old->exp) {
        // The old block must leave the wheel before it is freed. Its expiry record moves over to
        // nb and is placed again with the same timeout, which is why no new record is needed.
        zelk_htab_wheel_unlink(t, old);
        nb->exp = old->exp;
        zelk_htab_wheel_place(t, nb, nb->exp->tmo);
    }
    free_ent(old, "zelk_htab_set");
}

// The schedule part of a set: rec is a fresh record when the entry needs one.
void set_schedule(zelk_htab *t, zelk_htab_ent *e, uint32_t tmo, zelk_htab_exp_rec *rec) {
    // Three outcomes for an expiring table: the keep value leaves the schedule alone, 0 removes
    // it, and anything else places the entry anew. A table that does not expire ignores the
    // timeout.
    if (!t->expiring() || tmo == ZELK_HTAB_TMO_KEEP)
        return;
    if (tmo == 0) {
        if (e->exp)
            zelk_htab_drop_exp(t, e);
        return;
    }
    if (e->exp)
        zelk_htab_wheel_unlink(t, e);
    else
        e->exp = rec;
    zelk_htab_wheel_place(t, e, tmo);
}

// Always returns -1, so callers can store the detailed code, trace the failure and return in one
// statement.
int fail(int *out, int code, const char *op, zelk_htab *t, int id, const uint32_t *keys,
         int nkeys) {
    *out = code;
    if (t && zelk_htab_tracing())
        zelk_htab_trace_fail(op, t, id, code, keys, nkeys);
    return -1;
}

} // namespace

// Result is 1 for a new entry, 0 for an update, -1 or -3 when the entry block or the expiry record
// could not be allocated, -2 when the table forbids updates, and -4 for bad arguments, table or
// timeout. Setting through a link's keys updates the real entry behind it.
int zelk_htab_set(int id, const uint32_t *keys, int nkeys, const uint32_t *vals, int nvals,
                  uint32_t tmo, int *result) {
    static const char fn[] = "zelk_htab_set";
    int ignored;
    if (!result)
        result = &ignored;
    if (!zelk_htab_keys_ok(keys, nkeys) || !vals || nvals < 1 || nvals > ZELK_HTAB_MAX_VALS) {
        *result = -4;
        return -1;
    }
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, fn);
    if (!t) {
        *result = -4;
        return -1;
    }
    bool timed = t->expiring() && tmo != ZELK_HTAB_TMO_KEEP && tmo != 0;
    if (timed && !zelk_htab_tmo_valid(t, tmo))
        return fail(result, -4, fn, t, id, keys, nkeys);

    zelk_htab_ent *prev = nullptr;
    zelk_htab_ent *e = zelk_htab_find_elem(t, keys, nkeys, &prev);
    // Tested before the link is resolved, so a link's keys count as already present too.
    if (e && (t->flags & ZELK_HTAB_FLAG_NO_UPDATE))
        return fail(result, -2, fn, t, id, keys, nkeys);
    if (e)
        e = real_of(t, e, &prev);
    // Everything that can fail comes first, so that a failure changes nothing.
    zelk_htab_exp_rec *rec = nullptr;
    // An entry that already has a schedule reuses its record, so one is allocated only for a new
    // entry or one that had none.
    if (timed && !(e && e->exp)) {
        rec = zelk_htab_alloc_exp_rec();
        if (!rec)
            return fail(result, -3, fn, t, id, keys, nkeys);
    }
    zelk_htab_ent *nb = nullptr;
    // Values are overwritten in place only when their number is unchanged, since the block is
    // sized for it. An entry of 2 values set with 3 moves to a new block, so pointers into the old
    // one become stale.
    if (!e || e->nvals != nvals) {
        // Through a link, e is the real entry: the new block holds its keys, not the link's.
        const int block_keys = e ? e->nkeys : nkeys;
        nb = static_cast<zelk_htab_ent *>(ZT_KMALLOC(zelk_htab_ent_size(block_keys, nvals), fn));
        if (!nb) {
            // The record has not been attached to an entry yet, so this path still has to free it.
            if (rec)
                zelk_htab_free_exp_rec(rec);
            return fail(result, -1, fn, t, id, keys, nkeys);
        }
        nb->nvals = (uint16_t)nvals;
    }
    if (e && nb) {
        replace_ent(t, e, prev, nb);
        e = nb;
        *result = 0;
    } else if (e) {
        *result = 0;
    } else {
        e = nb;
        memcpy(e->words, keys, (size_t)nkeys * sizeof(uint32_t));
        e->nkeys = (uint16_t)nkeys;
        e->ref_count = 1;
        e->target = nullptr;
        e->links = nullptr;
        e->exp = nullptr;
        // Keys and key count are filled in above because the append hashes them.
        zelk_htab_chain_append(t, e);
        t->nents++;
        *result = 1;
    }
    set_schedule(t, e, tmo, rec);
    memcpy(e->vals(), vals, (size_t)nvals * sizeof(uint32_t));
    if (zelk_htab_tracing())
        zelk_htab_trace_entry(fn, t, id, e);
    return 0;
}

// nvals is the buffer's capacity on entry and the number of values copied on success. The reason
// is -1 for absent keys, -2 for a short buffer and -3 for bad arguments or table. With 4 values
// stored and a capacity of 2, the call fails with -2 and nvals stays 2.
int zelk_htab_get_ex(int id, const uint32_t *keys, int nkeys, uint32_t *vals, int *nvals, int flags,
                     int *reason) {
    static const char fn[] = "zelk_htab_get";
    int ignored;
    if (!reason)
        reason = &ignored;
    if (!zelk_htab_keys_ok(keys, nkeys) || !vals || !nvals || *nvals <= 0) {
        *reason = -3;
        return -1;
    }
    bool refresh = (flags & ZELK_HTAB_GET_REFRESH) != 0;
    // Refreshing changes the schedule, so it is checked as a write and is refused while a callback
    // is running; a plain get passes as a read.
    zelk_htab *t = ZELK_HTAB_CHECK(id, refresh ? ZELK_HTAB_WRITE : ZELK_HTAB_READ, fn);
    if (!t) {
        *reason = -3;
        return -1;
    }
    zelk_htab_ent *e = zelk_htab_find_elem(t, keys, nkeys);
    if (!e)
        return fail(reason, -1, fn, t, id, keys, nkeys);
    if (e->is_link())
        e = e->target;
    if (*nvals < e->nvals) {
        if (zelk_htab_tracing()) {
            zelk_us_adaptor_kdprintf("%s: \"%s\": cannot copy vals of %s. buffer too short (%d < "
                                     "%d)\n",
                                     fn, t->name, zelk_htab_keys_text(keys, nkeys).c_str(), *nvals,
                                     e->nvals);
        }
        *reason = -2;
        return -1;
    }
    for (int i = 0; i < e->nvals; i++)
        vals[i] = e->vals()[i];
    if (refresh && (t->flags & ZELK_HTAB_FLAG_REFRESH) && e->exp)
        zelk_htab_refresh(t, e);
    *nvals = e->nvals;
    // The reference goes to the real entry, even when a link's keys were used, and zelk_htab_del
    // gives it back. At INT16_MAX the count stops rising instead of wrapping.
    if ((flags & ZELK_HTAB_GET_TAKE_REF) && e->ref_count < INT16_MAX)
        e->ref_count++;
    if (zelk_htab_tracing())
        zelk_htab_trace_entry(fn, t, id, e);
    return 0;
}

// Only the value 1 asks for a refresh here; other non-zero values do not, unlike in zelk_htab_in.
int zelk_htab_get(int id, const uint32_t *keys, int nkeys, uint32_t *vals, int *nvals, int refresh,
                  int *reason) {
    return zelk_htab_get_ex(id, keys, nkeys, vals, nvals, refresh == 1 ? ZELK_HTAB_GET_REFRESH : 0,
                            reason);
}

// The return value tells whether the question could be asked, and found carries the answer: absent
// keys give 0 with found set to 0.
int zelk_htab_in(int id, const uint32_t *keys, int nkeys, int *found, int refresh) {
    static const char fn[] = "zelk_htab_in";
    if (!zelk_htab_keys_ok(keys, nkeys) || !found)
        return -1;
    zelk_htab *t = ZELK_HTAB_CHECK(id, refresh ? ZELK_HTAB_WRITE : ZELK_HTAB_READ, fn);
    if (!t)
        return -1;
    zelk_htab_ent *e = zelk_htab_find_elem(t, keys, nkeys);
    bool refreshed = false;
    if (e) {
        if (e->is_link())
            e = e->target;
        if (refresh && (t->flags & ZELK_HTAB_FLAG_REFRESH) && e->exp) {
            zelk_htab_refresh(t, e);
            refreshed = true;
        }
    }
    *found = e ? 1 : 0;
    if (zelk_htab_tracing()) {
        zelk_us_adaptor_kdprintf("%s: \"%s\":%d %sfound %s%s\n", fn, t->name, id, e ? "" : "not ",
                                 refreshed ? "(refresh)" : "",
                                 zelk_htab_keys_text(keys, nkeys).c_str());
    }
    return 0;
}

int zelk_htab_del(int id, const uint32_t *keys, int nkeys, const char *caller) {
    static const char fn[] = "zelk_htab_del";
    if (!zelk_htab_keys_ok(keys, nkeys))
        return -1;
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, fn);
    if (!t)
        return -1;
    zelk_htab_ent *e = zelk_htab_find_elem(t, keys, nkeys);
    if (!e) {
        if (zelk_htab_tracing()) {
            zelk_us_adaptor_kdprintf(
                "%s (from %s): \"%s\":%d failed to delete: entry not found %s\n", fn,
                caller ? caller : "", t->name, id, zelk_htab_keys_text(keys, nkeys).c_str());
        }
        return -1;
    }
    // Traced before the deletion, because the element may already be freed afterwards.
    if (zelk_htab_tracing())
        zelk_htab_trace_entry(fn, t, id, e);
    zelk_htab_del_elem(t, id, e, 0, caller);
    // Also 0 when the entry was kept because other references remain, so success does not prove
    // that the keys are gone.
    return 0;
}

int zelk_htab_delete_all(int id) {
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, "zelk_htab_delete_all");
    return t ? delete_all(t, id) : -1;
}

int zelk_htab_get_wto_ttl(int id, const uint32_t *keys, int nkeys, uint32_t *tmo, uint32_t *ttl) {
    static const char fn[] = "zelk_htab_get_wto_ttl";
    if (!zelk_htab_keys_ok(keys, nkeys))
        return -1;
    // Checked as a write although nothing is changed here, so the call is refused while a callback
    // of this table runs. Either output may be null.
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, fn);
    if (!t)
        return -1;
    zelk_htab_ent *e = zelk_htab_find_elem(t, keys, nkeys);
    if (!e)
        return -1;
    // The schedule belongs to the real entry, so a link's keys report its target's timeout and
    // remaining time.
    if (e->is_link())
        e = e->target;
    if (tmo)
        *tmo = zelk_htab_tmo(e);
    if (ttl)
        *ttl = zelk_htab_ttl(t, e);
    return 0;
}

int zelk_htab_get_tmo(int id, const uint32_t *keys, int nkeys, uint32_t *tmo) {
    return zelk_htab_get_wto_ttl(id, keys, nkeys, tmo, nullptr);
}
