// Expiry of keyed hash table entries: a timing wheel per table, advanced by the caller's
// zelk_htab_expire ticks, with gradual removal spread over the calls of a second.
#include "foundation/zelk_htab_internal.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"

namespace {

// A clock step larger than this is taken for a clock change, not for elapsed time.
constexpr int32_t kMaxStep = 900;

struct expiry_counters {
    // Guards the switch to a new second; the other counters are atomics that the tick path reads
    // and updates without it.
    uintptr_t lock; // "htab_ex_counters_lock"
    // How many ticks a second saw, over the last switch (at least 1 once measured).
    std::atomic<uint32_t> opportunities;
    // Counts the call that switched the second as 1, then the user-space calls that find the
    // second unchanged.
    std::atomic<uint32_t> ticks; // within the current second
    std::atomic<uint32_t> second;
    // A table's gradual step runs on the ticks that are multiples of its rate; 0 leaves its
    // entries to the regular pass.
    std::atomic<uint32_t> rate[ZELK_HTAB_MAX_TABLES]; // 0 or a power of two
};
expiry_counters g_cnt;

void clear_counters() {
    g_cnt.opportunities.store(0, std::memory_order_relaxed);
    g_cnt.ticks.store(0, std::memory_order_relaxed);
    g_cnt.second.store(0, std::memory_order_relaxed);
    for (auto &r : g_cnt.rate)
        r.store(0, std::memory_order_relaxed);
}

// Spreads the due entries over the ticks expected in a second by rounding opp / due up to a power
// of two, which lets the caller test ticks with a mask. With 100 ticks and 7 entries the quotient
// is 14, v starts at 13, the shifts fill it to 15 and the rate is 16: one entry on ticks 16, 32
// and so on. What the rounding leaves over goes in the regular pass.
void set_gradual_rate(int id, uint32_t due) {
    uint32_t opp = g_cnt.opportunities.load(std::memory_order_relaxed);
    uint32_t rate = 0;
    if (due != 0) {
        uint32_t v = opp / due - 1; // a quotient of 0 wraps to a rate of 0
        v |= v >> 1;
        v |= v >> 2;
        v |= v >> 4;
        v |= v >> 8;
        v |= v >> 16;
        rate = v + 1;
    }
    g_cnt.rate[id].store(rate, std::memory_order_relaxed);
    ZELK_DPRINT_INFO("Z_HTAB",
                     "%s: nents_to_expire=%u, ex_opportunities_per_gradual=%u for tid %d\n",
                     "zelk_htab_set_gradual_expiration_rate", due, rate, id);
}

void trace_expiry(const char *what, const zelk_htab *t, int id, zelk_htab_ent *e, uint32_t now) {
    if (!zelk_htab_tracing())
        return;
    zelk_us_adaptor_kdprintf("%s: \"%s\":%d %s entry %p (now=%u)%s", "zelk_htab_do_expire_one",
                             t->name, id, what, (void *)e, now,
                             zelk_htab_ent_text(e->keys(), e->nkeys, e->vals(), e->nvals,
                                                zelk_htab_tmo(e), zelk_htab_ttl(t, e))
                                 .c_str());
}

// Without a callback, or when it returns 0, the entry is removed. A result of 1 reschedules it,
// and other results leave it in its slot with 0 rounds, so a later visit to that slot offers it
// again.
void expire_one(zelk_htab *t, int id, zelk_htab_ent *e, uint32_t now) {
    uint32_t tmo = e->exp->tmo;
    if (t->exp_func) {
        int r;
        {
            // While the depth is raised, the table check refuses write operations on this table,
            // so the callback cannot change the slot list being walked.
            zelk_htab_cb_scope scope(t);
            r = t->exp_func(e->keys(), e->nkeys, e->vals(), e->nvals, &tmo, t->opaque);
        }
        if (r == 1) {
            // tmo started as the entry's current timeout, so a callback that returns 1 without
            // touching it restarts the same wait.
            zelk_htab_apply_tmo(t, e, tmo);
            trace_expiry("resched", t, id, e, now);
            return;
        }
        if (r != 0)
            return;
    }
    // Must precede the drop: the trace reads the timeout and the remaining time from the record
    // freed next.
    trace_expiry("expire", t, id, e, now);
    zelk_htab_drop_exp(t, e);
    zelk_htab_del_elem(t, id, e, 1, "expiration");
}

// One second of the wheel: the slot at the wheel position.
void expire_slot(zelk_htab *t, int id, uint32_t now) {
    for (zelk_htab_ent *e = t->wheel[t->wheel_pos].first; e;) {
        // Expiring e removes only e and its links, which are never on the wheel.
        zelk_htab_ent *next = e->exp->next;
        if (e->exp->rounds > 0)
            e->exp->rounds--;
        else
            expire_one(t, id, e, now);
        // A rescheduled entry goes in at the head of its slot, behind this walk, so it is not met
        // twice even if it lands in the same slot.
        e = next;
    }
}

// The regular pass handles one slot for each elapsed second. The gradual pass takes at most one
// entry from the current slot ahead of that, and moves neither the wheel nor the rounds.
void do_expire(zelk_htab *t, int id, bool gradual) {
    static const char fn[] = "zelk_htab_do_expire";
    uint32_t now = (uint32_t)zt_abstime();
    ZELK_DPRINT_INFO("Z_HTAB",
                     "%s: table \"%s\" id %d reached %s expiration (now=%u), last expired @ %u\n",
                     fn, t->name, id, gradual ? "gradual" : "regular", now, t->last_exp);
    if (now != t->last_exp) {
        // The signed difference survives a wrap of the 32-bit clock: from 0xFFFFFFFE to 1 is a
        // step of 3. A small step back gives a negative n, so the loop does not run and the wheel
        // stands still.
        int32_t n = (int32_t)(now - t->last_exp);
        if (n >= -kMaxStep && n <= kMaxStep) {
            for (int32_t i = 0; i < n; i++) {
                expire_slot(t, id, now);
                // Moves after the slot is handled, so the position then names the slot due in the
                // second now running, which gradual calls work on.
                t->wheel_pos = (t->wheel_pos + 1) % t->exp_size;
                ZELK_DPRINT_INFO("Z_HTAB", "%s: move table \"%s\" id %d to next second\n", fn,
                                 t->name, id);
            }
            // The count includes entries with rounds left, so it is an upper bound on what can
            // expire in this second.
            set_gradual_rate(id, t->wheel[t->wheel_pos].count);
        } else {
            ZELK_DPRINT_NOTICE("Z_HTAB",
                               "%s: Assuming clock change occurred (table \"%s\" id %d, current "
                               "time=%u ,last_expire_time=%u)\n",
                               fn, t->name, id, now, t->last_exp);
        }
        // Also stored after a clock change; otherwise later calls would keep measuring from the
        // old time and the wheel would stay stopped.
        t->last_exp = now;
    } else if (gradual) {
        for (zelk_htab_ent *e = t->wheel[t->wheel_pos].first; e; e = e->exp->next) {
            if (e->exp->rounds == 0) {
                expire_one(t, id, e, now);
                // The walk has to end here, since expire_one may have freed e and its record.
                break;
            }
        }
    } else {
        ZELK_DPRINT_INFO("Z_HTAB",
                         "%s: seconds not switched but expiration is gradual => exiting "
                         "expiration of \"%s\" id %d\n",
                         fn, t->name, id);
    }
}

// zelk_htab_expire_table: one table under its own lock, with a use held so that a destroy
// meanwhile is deferred.
void expire_table(int id, bool gradual) {
    vqlock *zt_lock = nullptr, *rw_lock = nullptr;
    zelk_htab *t;
    MtMutexLock(zelk_htab_db.db_lock);
    t = zelk_htab_db.slots[id].table.load(std::memory_order_relaxed);
    // The id comes from a snapshot, so the table may be gone or replaced by now; it is looked up
    // again and its use raised under one hold of the registry lock.
    t = t && t->expiring() ? zelk_htab_use_locked(id, &zt_lock, &rw_lock) : nullptr;
    MtMutexUnLock(zelk_htab_db.db_lock);
    if (!t)
        return;
    zelk_htab_run_use_hook(id);
    if (!zt_lock && !rw_lock && zelk_apps_env_kind != ZELK_ENV_USER_SPACE) {
        zelk_us_adaptor_kdprintf(
            "zelk_htab_write_lock: ERROR, no locks ,please provide locks when using htab\n");
    } else {
        zelk_htab_lock_table(zt_lock, rw_lock);
        do_expire(t, id, gradual);
        zelk_htab_unlock_table(zt_lock, rw_lock);
    }
    // Comes after the unlock because it may free the table; t must not be touched beyond this
    // point.
    zelk_htab_release_use(id);
}

// The ids to visit, copied under the registry lock: create and destroy move them.
int snapshot(int *ids, bool gradual_only) {
    MtMutexLock(zelk_htab_db.db_lock);
    // Gradual ids lie at the front of the list, so a shorter copy from the same start gives just
    // those. The caller's array needs room for ZELK_HTAB_MAX_TABLES ids.
    int n = zelk_htab_db.n_gradual.load(std::memory_order_relaxed);
    if (!gradual_only)
        n += zelk_htab_db.n_other;
    memcpy(ids, zelk_htab_db.exp_ids, (size_t)n * sizeof(int));
    MtMutexUnLock(zelk_htab_db.db_lock);
    return n;
}

} // namespace

int zelk_htab_expire_ini(void) {
    clear_counters();
    // Starting from the present second keeps the first expiry call from taking the distance from 0
    // for a clock change.
    g_cnt.second.store((uint32_t)zt_abstime(), std::memory_order_relaxed);
    g_cnt.lock = MtMutexCreate("htab_ex_counters_lock");
    if (!g_cnt.lock) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to initialize htab expiration counters lock\n",
                        "zelk_htab_ini");
        return -1;
    }
    return 0;
}

void zelk_htab_expire_fini(void) {
    // A zero handle means no lock exists, so a repeated call or one after a failed start destroys
    // nothing.
    if (g_cnt.lock) {
        MtMutexDestroy(g_cnt.lock);
        g_cnt.lock = 0;
    }
    clear_counters();
}

void zelk_htab_clear_rate(int id) {
    // A new table under the same id would otherwise run gradual steps at the old table's rate
    // until its own first switch.
    g_cnt.rate[id].store(0, std::memory_order_relaxed);
}

// Keeps the gradual ids contiguous at the front. With 3, 5 gradual and 8, 9 other, adding gradual
// 7 moves 8 to the end: 3, 5, 7, then 9, 8. Order within a group is not kept.
void zelk_htab_exp_list_add(int id, bool gradual) {
    auto &db = zelk_htab_db;
    int ng = db.n_gradual.load(std::memory_order_relaxed);
    if (gradual) {
        // The first other table moves to the end to make room.
        if (db.n_other > 0)
            db.exp_ids[ng + db.n_other] = db.exp_ids[ng];
        db.exp_ids[ng] = id;
        db.n_gradual.store(ng + 1, std::memory_order_release);
    } else {
        db.exp_ids[ng + db.n_other++] = id;
    }
}

void zelk_htab_exp_list_remove(int id) {
    auto &db = zelk_htab_db;
    int ng = db.n_gradual.load(std::memory_order_relaxed);
    int total = ng + db.n_other;
    int i = 0;
    while (i < total && db.exp_ids[i] != id)
        i++;
    if (i == total)
        return;
    // The last gradual id fills the hole, and the last other id fills the place this frees at the
    // border. Removing 3 from 3, 5, 7 and 9, 8 leaves 7, 5 and 8, 9.
    if (i < ng) {
        db.exp_ids[i] = db.exp_ids[ng - 1];
        if (db.n_other > 0)
            db.exp_ids[ng - 1] = db.exp_ids[total - 1];
        db.n_gradual.store(ng - 1, std::memory_order_release);
    } else {
        db.exp_ids[i] = db.exp_ids[total - 1];
        db.n_other--;
    }
}

bool zelk_htab_tmo_valid(const zelk_htab *t, uint32_t tmo) {
    // The signed test refuses 0 and values above 0x7FFFFFFF; the quotient must fit the 16-bit
    // rounds field. With 60 slots the largest timeout is 65535 * 60 + 59 = 3932159.
    return (int32_t)tmo >= 1 && tmo / t->exp_size <= 0xFFFF;
}

zelk_htab_exp_rec *zelk_htab_alloc_exp_rec(void) {
    auto *rec = static_cast<zelk_htab_exp_rec *>(
        ZT_KMALLOC(sizeof(zelk_htab_exp_rec), "zelk_htab_alloc_exp_rec"));
    if (rec)
        memset(rec, 0, sizeof *rec);
    return rec;
}

void zelk_htab_free_exp_rec(zelk_htab_exp_rec *rec) {
    ZT_KFREE(rec, sizeof(zelk_htab_exp_rec), "zelk_htab_free_exp_rec");
}

// Splits the timeout into whole turns and a slot counted from the wheel position. With 60 slots,
// position 50 and a timeout of 130, rounds is 2 and the slot is (130 + 50) % 60 = 0.
void zelk_htab_wheel_place(zelk_htab *t, zelk_htab_ent *e, uint32_t tmo) {
    zelk_htab_exp_rec *rec = e->exp;
    rec->tmo = tmo;
    rec->rounds = (uint16_t)(tmo / t->exp_size);
    // The sum is taken in 64 bits so that it cannot wrap before the modulo.
    rec->slot = (uint16_t)(((uint64_t)tmo + t->wheel_pos) % t->exp_size);
    zelk_htab_wheel_slot &s = t->wheel[rec->slot];
    rec->prev = nullptr;
    rec->next = s.first;
    if (s.first)
        s.first->exp->prev = e;
    s.first = e;
    s.count++;
}

// The entry must be on the wheel, with rec->slot still naming the list that holds it, since both
// the list head and the count are found through it.
void zelk_htab_wheel_unlink(zelk_htab *t, zelk_htab_ent *e) {
    zelk_htab_exp_rec *rec = e->exp;
    zelk_htab_wheel_slot &s = t->wheel[rec->slot];
    if (rec->prev)
        rec->prev->exp->next = rec->next;
    else
        s.first = rec->next;
    if (rec->next)
        rec->next->exp->prev = rec->prev;
    s.count--;
    rec->next = rec->prev = nullptr;
}

void zelk_htab_drop_exp(zelk_htab *t, zelk_htab_ent *e) {
    // Unlinking reads the record, so it has to come before the free.
    zelk_htab_wheel_unlink(t, e);
    zelk_htab_free_exp_rec(e->exp);
    e->exp = nullptr;
}

int zelk_htab_apply_tmo(zelk_htab *t, zelk_htab_ent *e, uint32_t tmo) {
    if (tmo == ZELK_HTAB_TMO_KEEP)
        return 0;
    if (tmo == 0) {
        if (e->exp)
            zelk_htab_drop_exp(t, e);
        return 0;
    }
    // Checked before the unlink, so a refused timeout leaves the entry's present one running.
    if (!zelk_htab_tmo_valid(t, tmo))
        return -1;
    if (e->exp) {
        // The record is reused, so rescheduling an entry that already has a timeout cannot fail
        // for lack of memory.
        zelk_htab_wheel_unlink(t, e);
    } else {
        e->exp = zelk_htab_alloc_exp_rec();
        if (!e->exp)
            return -1;
    }
    zelk_htab_wheel_place(t, e, tmo);
    return 0;
}

// Restarts the stored timeout from the current wheel position. The entry must have a record.
void zelk_htab_refresh(zelk_htab *t, zelk_htab_ent *e) {
    zelk_htab_exp_rec *rec = e->exp;
    uint32_t slot = (uint32_t)(((uint64_t)rec->tmo + t->wheel_pos) % t->exp_size);
    // Same slot, as when an entry is refreshed twice within a second: resetting the rounds is
    // enough and the list stays untouched.
    if (slot == rec->slot) {
        rec->rounds = (uint16_t)(rec->tmo / t->exp_size);
        return;
    }
    zelk_htab_wheel_unlink(t, e);
    zelk_htab_wheel_place(t, e, rec->tmo);
}

// The inverse of the placement, in wheel seconds; 0 means the entry has no timeout.
uint32_t zelk_htab_ttl(const zelk_htab *t, const zelk_htab_ent *e) {
    const zelk_htab_exp_rec *rec = e->exp;
    if (!rec)
        return 0;
    // A slot behind the position is reached only after the wheel wraps, which costs one more turn.
    // With 60 slots, position 50, slot 0 and 2 rounds, this gives 3 * 60 + 0 - 50 = 130.
    uint32_t rounds = rec->rounds + (rec->slot < t->wheel_pos ? 1u : 0u);
    return rounds * t->exp_size + rec->slot - t->wheel_pos;
}

int zelk_htab_set_tmo(int id, const uint32_t *keys, int nkeys, uint32_t tmo) {
    static const char fn[] = "zelk_htab_set_tmo";
    if (!zelk_htab_keys_ok(keys, nkeys))
        return -1;
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, fn);
    if (!t)
        return -1;
    zelk_htab_ent *e = zelk_htab_find_elem(t, keys, nkeys);
    // Links are never on the wheel, so the timeout goes to the real entry they point to.
    if (e && e->is_link())
        e = e->target;
    // The flag is tested first because applying a timeout works on the wheel of an expiring table.
    if (e && t->expiring() && zelk_htab_apply_tmo(t, e, tmo) == 0)
        return 0;
    if (zelk_htab_tracing()) {
        zelk_us_adaptor_kdprintf("%s: \"%s\":%d failed to set timeout %d: %s %s\n", fn, t->name, id,
                                 (int)tmo, e ? "" : "entry not found",
                                 zelk_htab_keys_text(keys, nkeys).c_str());
    }
    return -1;
}

// A call within the same second does gradual work only, and just in user space; the first call of
// a new second updates the counters and runs the regular pass over the expiring tables.
void zelk_htab_expire(void) {
    static const char fn[] = "zelk_htab_expire";
    if (!zelk_htab_db.ready.load(std::memory_order_acquire))
        return;
    uint32_t now = (uint32_t)zt_abstime();
    int ids[ZELK_HTAB_MAX_TABLES];
    if (now == g_cnt.second.load(std::memory_order_relaxed)) {
        if (zelk_apps_env_kind != ZELK_ENV_USER_SPACE)
            return;
        uint32_t ticks = g_cnt.ticks.fetch_add(1, std::memory_order_relaxed) + 1;
        // A cheap test without the registry lock; the snapshot reads the number again under it.
        if (zelk_htab_db.n_gradual.load(std::memory_order_acquire) == 0)
            return;
        int n = snapshot(ids, true);
        for (int i = 0; i < n; i++) {
            uint32_t r = g_cnt.rate[ids[i]].load(std::memory_order_relaxed);
            // The mask test holds when ticks is a multiple of the power of two r: with r = 16, on
            // ticks 16, 32 and 48.
            if (r != 0 && (ticks & (r - 1)) == 0)
                expire_table(ids[i], true);
        }
        return;
    }
    MtMutexLock(g_cnt.lock);
    uint32_t old = g_cnt.second.load(std::memory_order_relaxed);
    // Several threads may see the new second at once, and this second look under the lock lets one
    // of them update the counters. The others still visit the tables, where last_exp turns them
    // away once a table is done.
    if (now != old) {
        g_cnt.second.store(now, std::memory_order_relaxed);
        int32_t d = (int32_t)(now - old);
        if (d >= -kMaxStep && d <= kMaxStep) {
            // Averages over the seconds passed: 300 ticks over 3 seconds give 100. d is not 0
            // here, and a negative d becomes a huge divisor, so the result falls to the minimum of
            // 1.
            uint32_t opp = g_cnt.ticks.load(std::memory_order_relaxed) / (uint32_t)d;
            g_cnt.opportunities.store(opp ? opp : 1, std::memory_order_relaxed);
            g_cnt.ticks.store(1, std::memory_order_relaxed);
            ZELK_DPRINT_INFO("Z_HTAB",
                             "%s: seconds switched - updating counters. now=%u, "
                             "ex_opportunities_in_prev_sec=%u, diff=%d\n",
                             fn, now, opp ? opp : 1, d);
        } else {
            ZELK_DPRINT_NOTICE("Z_HTAB", "%s: Assuming clock change occurred (now=%u)\n", fn, now);
        }
    }
    MtMutexUnLock(g_cnt.lock);
    // Gradual tables are included, since their wheels advance only when the second changes.
    int n = snapshot(ids, false);
    for (int i = 0; i < n; i++)
        expire_table(ids[i], false);
}
