// Symbolic links of keyed hash table entries and the traversals.
#include "foundation/zelk_htab_internal.h"

#include <cstring>

#include "foundation/zelk_alloc.h"

namespace {

// Creates, removes, resolves and lists links, which are entries with their own keys and one value
// that refer to a real entry, and walks the chains of a table for callers. A link sits in two
// lists at once: a bucket chain, used by keyed lookups, and the list that starts in its target's
// links field and runs on through the links field of each link. Adding or removing a link must
// update both lists and nlinks together. The two public traversals share one walker, whose flags
// decide whether links are shown and whether entries may be deleted.
int set_reason(int *reason, int code) {
    *reason = code;
    return -1;
}

// Takes l out of its bucket chain only; the caller deals with the target's list. The lookup by l's
// own keys is done to learn the predecessor, which a singly linked chain cannot give from l
// itself.
void unchain_link(zelk_htab *t, zelk_htab_ent *l) {
    zelk_htab_ent *prev = nullptr;
    zelk_htab_ent *found = zelk_htab_find_elem(t, l->keys(), l->nkeys, &prev);
    // If the keys lead to another entry, prev belongs to that one, so the chain is left as it is.
    if (found != l)
        return;
    // Without a predecessor l is the head of its bucket, and the bucket is found again by hashing
    // the same keys.
    if (prev)
        prev->next = l->next;
    else
        t->buckets[zelk_htab_hash(l->keys(), l->nkeys, (uint32_t)t->nbuckets)] = l->next;
    l->next = nullptr;
}

} // namespace

// Returns 0, or -1 with the cause in *reason: -5 for bad keys or table, -1 for no target, -2 for a
// target that is itself a link, -3 for link_keys already in use, -4 for no memory. Nothing in the
// table has changed when it fails.
int zelk_htab_slink(int id, const uint32_t *link_keys, int nlink_keys, const uint32_t *target_keys,
                    int ntarget_keys, uint32_t link_val, int *reason) {
    static const char fn[] = "zelk_htab_slink";
    int ignored;
    if (!reason)
        reason = &ignored;
    if (!zelk_htab_keys_ok(link_keys, nlink_keys) || !zelk_htab_keys_ok(target_keys, ntarget_keys))
        return set_reason(reason, -5);
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, fn);
    if (!t)
        return set_reason(reason, -5);
    zelk_htab_ent *target = zelk_htab_find_elem(t, target_keys, ntarget_keys);
    int code = 0;
    // Refusing a link as target keeps each link one step from a real entry, so readers follow
    // l->target once and need no loop.
    if (!target)
        code = -1;
    else if (target->is_link())
        code = -2;
    else if (zelk_htab_find_elem(t, link_keys, nlink_keys))
        code = -3;
    zelk_htab_ent *l = nullptr;
    if (code == 0) {
        // Sized for the link's key words and one value word; zelk_htab_unlink works out the same
        // size again from nkeys and nvals when it frees.
        l = static_cast<zelk_htab_ent *>(ZT_KMALLOC(zelk_htab_ent_size(nlink_keys, 1), fn));
        if (!l)
            code = -4;
    }
    if (code != 0) {
        if (zelk_htab_tracing())
            zelk_htab_trace_fail(fn, t, id, code, link_keys, nlink_keys);
        return set_reason(reason, code);
    }
    memcpy(l->words, link_keys, (size_t)nlink_keys * sizeof(uint32_t));
    l->nkeys = (uint16_t)nlink_keys;
    l->nvals = 1;
    l->vals()[0] = link_val;
    l->ref_count = 1;
    l->exp = nullptr;
    l->target = target;
    // The new link goes to the front, so zelk_htab_get_slinks lists the newest first. In a real
    // entry links is the head of the list, in a link it is the next one.
    l->links = target->links;
    target->links = l;
    zelk_htab_chain_append(t, l);
    t->nlinks++;
    if (zelk_htab_tracing()) {
        zelk_us_adaptor_kdprintf("%s: \"%s\":%d linked %s -> %s (%u)\n", fn, t->name, id,
                                 zelk_htab_keys_text(link_keys, nlink_keys).c_str(),
                                 zelk_htab_keys_text(target_keys, ntarget_keys).c_str(), link_val);
    }
    *reason = 0;
    return 0;
}

// Removes a link by its own keys and leaves its target in place. Keys that name a real entry are
// refused.
int zelk_htab_unlink(int id, const uint32_t *keys, int nkeys) {
    static const char fn[] = "zelk_htab_unlink";
    if (!zelk_htab_keys_ok(keys, nkeys))
        return -1;
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_WRITE, fn);
    if (!t)
        return -1;
    zelk_htab_ent *l = zelk_htab_find_elem(t, keys, nkeys);
    if (!l || !l->is_link()) {
        if (zelk_htab_tracing()) {
            zelk_us_adaptor_kdprintf("%s: \"%s\":%d %s%s\n", fn, t->name, id,
                                     l ? "failed to unlink: trying to unlink a real entry "
                                       : "failed to unlink: entry not found ",
                                     zelk_htab_keys_text(keys, nkeys).c_str());
        }
        return -1;
    }
    // p points to the field that holds the current link, whether the target's head or an earlier
    // link's next, so the first link needs no case of its own.
    for (zelk_htab_ent **p = &l->target->links; *p; p = &(*p)->links) {
        if (*p == l) {
            *p = l->links;
            break;
        }
    }
    unchain_link(t, l);
    // The trace reads l's words, so it has to come before the free.
    if (zelk_htab_tracing())
        zelk_htab_trace_entry(fn, t, id, l);
    ZT_KFREE(l, zelk_htab_ent_size(l->nkeys, l->nvals), fn);
    t->nlinks--;
    return 0;
}

// The causes are -1 for no such link, -2 for too little room, -3 for bad arguments or table. *cap
// counts words: the room on entry, the words written on success. A target with 3 keys and a *cap
// of 2 gives -2 and leaves both keys and *cap untouched.
int zelk_htab_slink_get_target(int id, const uint32_t *link_keys, int nlink_keys, uint32_t *keys,
                               int *cap, uint32_t *link_val, int *reason) {
    static const char fn[] = "zelk_htab_slink_get_target";
    int ignored;
    if (!reason)
        reason = &ignored;
    // keys and cap must be both given or both null; with both null the call can still fetch
    // link_val.
    if (!zelk_htab_keys_ok(link_keys, nlink_keys) || (!keys != !cap))
        return set_reason(reason, -3);
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_READ, fn);
    if (!t)
        return set_reason(reason, -3);
    zelk_htab_ent *l = zelk_htab_find_elem(t, link_keys, nlink_keys);
    if (!l || !l->is_link())
        return set_reason(reason, -1);
    zelk_htab_ent *r = l->target;
    if (keys) {
        if (*cap < r->nkeys) {
            if (zelk_htab_tracing()) {
                zelk_us_adaptor_kdprintf(
                    "%s: \"%s\": cannot copy slink key %s. buffer too short (%d < %d)\n", fn,
                    t->name, zelk_htab_keys_text(link_keys, nlink_keys).c_str(), *cap, r->nkeys);
            }
            return set_reason(reason, -2);
        }
        memcpy(keys, r->keys(), (size_t)r->nkeys * sizeof(uint32_t));
        *cap = r->nkeys;
    }
    if (link_val)
        *link_val = l->vals()[0];
    *reason = 0;
    return 0;
}

// Returns the links of a real entry as packed records of key count, key words and link value.
// Links with 1 and 3 keys take 12 + 20 = 32 bytes. The caller owns the buffer and gives it back
// through zelk_htab_free_slinks.
int zelk_htab_get_slinks(int id, const uint32_t *keys, int nkeys, uint32_t **buf, int *size,
                         int *count, int *reason) {
    static const char fn[] = "zelk_htab_get_slinks";
    int ignored;
    if (!reason)
        reason = &ignored;
    if (!zelk_htab_keys_ok(keys, nkeys) || !buf || !size || !count)
        return set_reason(reason, -5);
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_READ, fn);
    if (!t)
        return set_reason(reason, -5);
    zelk_htab_ent *r = zelk_htab_find_elem(t, keys, nkeys);
    if (!r)
        return set_reason(reason, -1);
    if (r->is_link())
        return set_reason(reason, -2);
    int n = 0;
    size_t bytes = 0;
    for (zelk_htab_ent *l = r->links; l; l = l->links) {
        n++;
        bytes += (size_t)l->nkeys * sizeof(uint32_t) + 2 * sizeof(uint32_t);
    }
    *buf = nullptr;
    *size = 0;
    *count = 0;
    *reason = 0;
    // Having no links is a success with a null buffer.
    if (n == 0)
        return 0;
    auto *out = static_cast<uint32_t *>(zt_kmalloc_ex_(bytes, fn, 0, __FILE__, __LINE__));
    if (!out)
        return set_reason(reason, -4);
    uint32_t *w = out;
    // Writes exactly the records measured by the first pass, so both loops must agree on the
    // record layout.
    for (zelk_htab_ent *l = r->links; l; l = l->links) {
        *w++ = l->nkeys;
        memcpy(w, l->keys(), (size_t)l->nkeys * sizeof(uint32_t));
        w += l->nkeys;
        *w++ = l->vals()[0];
    }
    *buf = out;
    *size = (int)bytes;
    *count = n;
    return 0;
}

// size must be the one zelk_htab_get_slinks returned, as the free is told the length.
void zelk_htab_free_slinks(uint32_t *buf, int size) {
    if (buf)
        ZT_KFREE(buf, (size_t)size, "zelk_htab_free_slinks");
}

// ---- traversal ----

int zelk_htab_traverse_internal(zelk_htab *t, int id, zelk_htab_traverse_func cb, int how,
                                uintptr_t user) {
    // The callback's answer steers the walk: 0 ends it, 2 deletes a real entry if the flags allow
    // that, and other values go on. The result is 0 in each case, so it does not tell an early
    // stop from a full walk.
    for (int32_t b = 0; b < t->nbuckets; b++) {
        zelk_htab_ent *e = t->buckets[b];
        while (e) {
            // Read before the callback and the deletion, after which e can no longer be followed.
            zelk_htab_ent *next = e->next;
            if (e->is_link() && !(how & ZELK_HTAB_WALK_LINKS)) {
                e = next;
                continue;
            }
            int r;
            {
                zelk_htab_cb_scope scope(t);
                r = cb(e->keys(), e->nkeys, e->vals(), e->nvals, zelk_htab_tmo(e),
                       zelk_htab_ttl(t, e), user);
            }
            if (r == 0)
                return 0;
            if (r == 2 && (how & ZELK_HTAB_WALK_DELETE) && !e->is_link()) {
                // The links of e that follow it in this chain go with it.
                next = zelk_htab_skip_links_of(next, e);
                zelk_htab_del_elem(t, id, e, 0, "zelk_htab_traverse_internal");
            }
            e = next;
        }
    }
    return 0;
}

static int traverse_common(int id, zelk_htab_traverse_func cb, int read_only, uintptr_t user,
                           bool deletes) {
    static const char fn[] = "zelk_htab_traverse";
    if (!cb)
        return -1;
    zelk_htab *t = ZELK_HTAB_CHECK(id, read_only ? ZELK_HTAB_READ : ZELK_HTAB_WRITE, fn);
    if (!t)
        return -1;
    ZELK_DPRINT_NOTICE("Z_HTAB", "%s: traverse table \"%s\" id %d %s\n", fn, t->name, id,
                       read_only ? "(read only)" : "");
    // A read-only walk never gets the delete flag, so an answer of 2 just goes on to the next
    // entry. Links are not shown, as ZELK_HTAB_WALK_LINKS is not passed.
    zelk_htab_traverse_internal(t, id, cb, deletes && !read_only ? ZELK_HTAB_WALK_DELETE : 0, user);
    return 0;
}

// Here an answer of 2 deletes nothing, whatever read_only is.
int zelk_htab_traverse(int id, zelk_htab_traverse_func cb, int read_only, uintptr_t user) {
    return traverse_common(id, cb, read_only, user, false);
}

// The callback may delete the current entry by answering 2, provided read_only is 0.
int zelk_htab_traverse2(int id, zelk_htab_traverse_func cb, int read_only, uintptr_t user) {
    return traverse_common(id, cb, read_only, user, true);
}
