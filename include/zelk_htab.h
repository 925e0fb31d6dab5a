/* Keyed hash tables: named tables of u32-word keys and values, addressed by a small id, with
 * caller-driven expiry on a timing wheel, symbolic links, traversal, resize and printing.
 *
 * Locking: the caller holds the table's own lock (the zt or rw lock given at create, locked
 * as one plain mutex) around every entry operation, traversal, resize and destroy. A table
 * may be created without a lock; the library then locks nothing for it. The library takes a
 * table's lock itself only in zelk_htab_expire and in zelk_htab_print_table and
 * zelk_htab_print_stats. Callbacks run with the table's lock held: they may read their table
 * (get without refresh, in, a read-only traversal) but not change it. */
#ifndef ZELK_HTAB_H
#define ZELK_HTAB_H

#include <stdint.h>

#include "vqlock.h"
#include "zelk_export.h"
#include "zelk_ioctl.h"

ZELK_BEGIN_DECLS

enum {
    ZELK_HTAB_MAX_TABLES = 1024,
    ZELK_HTAB_MAX_KEYS = 24,    /* key words */
    ZELK_HTAB_MAX_VALS = 65535, /* value words */
    ZELK_HTAB_NAME_SIZE = 100,  /* a name has at most 99 characters */
    ZELK_HTAB_MAX_BUCKETS = 0x80000
};

/* Table flags. */
#define ZELK_HTAB_FLAG_EXPIRE 0x1u    /* entries may carry a timeout */
#define ZELK_HTAB_FLAG_REFRESH 0x2u   /* a refreshing get or in restarts the timeout */
#define ZELK_HTAB_FLAG_NO_UPDATE 0x4u /* a set of an existing key fails */
#define ZELK_HTAB_FLAG_GRADUAL 0x8u   /* expiry spread over the calls of a second; implies 0x1 */
#define ZELK_HTAB_FLAG_RESIZING 0x10u /* set by the library during a resize */

/* zelk_htab_get_ex flags. */
#define ZELK_HTAB_GET_REFRESH 0x1
#define ZELK_HTAB_GET_TAKE_REF 0x2

/* A timeout of ZELK_HTAB_TMO_KEEP keeps the entry's schedule, 0 removes it. */
#define ZELK_HTAB_TMO_KEEP 0xFFFFFFFFu

/* Free callback, called when an entry is removed. cause: 1 expired, 0 otherwise; caller: the
 * text given to zelk_htab_del, "expiration", "del all" or "zelk_htab_traverse_internal". */
typedef void (*zelk_htab_free_func)(const uint32_t *keys, int nkeys, uint32_t *vals, int nvals,
                                    int cause, const char *caller, uintptr_t opaque);
/* Print callback, used by the printers in place of the built-in entry format. */
typedef void (*zelk_htab_print_func)(const uint32_t *keys, int nkeys, const uint32_t *vals,
                                     int nvals, uint32_t tmo, uint32_t ttl, uintptr_t opaque);
/* Expire callback: 0 lets the entry expire, 1 reschedules it with *tmo (initially its
 * timeout), anything else leaves it where it is. */
typedef int (*zelk_htab_expire_func)(const uint32_t *keys, int nkeys, uint32_t *vals, int nvals,
                                     uint32_t *tmo, uintptr_t opaque);
/* Traversal callback: 0 stops the walk; under zelk_htab_traverse2, 2 deletes the element. */
typedef int (*zelk_htab_traverse_func)(const uint32_t *keys, int nkeys, uint32_t *vals, int nvals,
                                       uint32_t tmo, uint32_t ttl, uintptr_t user);

/* ---- registry and tables ---- */

/* 0, or -1. A second call without zelk_htab_fini drops every table. */
ZELK_API int zelk_htab_ini(void);
/* Tables still registered are dropped without being freed. */
ZELK_API void zelk_htab_fini(void);

/* 0 with *id set, or -1. At most one of the two locks may be given; none is allowed.
 * exp_size (create_ex only; the others pass 0): wheel slots of an expiring table, 0 for the
 * default 3600, 1 to 127 become 128, more than 3600 fail; non-zero fails for a table that
 * does not expire. The release variants differ only in an ignored allocation flag. */
ZELK_API int zelk_htab_create(const char *name, uint32_t size, uint32_t flags,
                              zelk_htab_free_func free_func, zelk_htab_print_func print_func,
                              zelk_htab_expire_func exp_func, vqlock *zt_lock, int *id,
                              uintptr_t opaque);
ZELK_API int zelk_htab_create_release_zt_lock(const char *name, uint32_t size, uint32_t flags,
                                              zelk_htab_free_func free_func,
                                              zelk_htab_print_func print_func,
                                              zelk_htab_expire_func exp_func, vqlock *zt_lock,
                                              int *id, uintptr_t opaque);
ZELK_API int zelk_htab_create_rw(const char *name, uint32_t size, uint32_t flags,
                                 zelk_htab_free_func free_func, zelk_htab_print_func print_func,
                                 zelk_htab_expire_func exp_func, vqlock *rw_lock, int *id,
                                 uintptr_t opaque);
ZELK_API int zelk_htab_create_rw_release_zt_lock(const char *name, uint32_t size, uint32_t flags,
                                                 zelk_htab_free_func free_func,
                                                 zelk_htab_print_func print_func,
                                                 zelk_htab_expire_func exp_func, vqlock *rw_lock,
                                                 int *id, uintptr_t opaque);
ZELK_API int zelk_htab_create_ex(const char *name, uint32_t size, uint32_t flags,
                                 zelk_htab_free_func free_func, zelk_htab_print_func print_func,
                                 zelk_htab_expire_func exp_func, vqlock *rw_lock, vqlock *zt_lock,
                                 int *id, uintptr_t opaque, int release, uint32_t exp_size);

/* 1 when the table was freed, 0 when it was left pending because the library is using it
 * (it is freed when that use ends: the caller's lock must outlive it), -1 on failure (invalid
 * id, a call from a callback, entries left). */
ZELK_API int zelk_htab_destroy(int id);

/* The id of the table of that name, or -1. */
ZELK_API int zelk_htab_find(const char *name);
/* The first registered id not below first: 0 with *id set and the name copied as strncpy
 * does (at most len bytes: a name that fills the buffer comes back unterminated, so give
 * ZELK_HTAB_NAME_SIZE bytes), or -1 with *id -1 and an empty name. len <= 0 writes no name. */
ZELK_API int zelk_htab_find_next_htab(int first, int *id, char *name, int len);

/* The real-entry count, 0 for an unregistered id. */
ZELK_API int zelk_htab_nents(int id);
ZELK_API uintptr_t zelk_htab_get_opaque(int id);
/* 0, or -1 for an unregistered id. */
ZELK_API int zelk_htab_set_opaque(int id, uintptr_t opaque);

/* Resizes to the smallest power of two not below size (at most 0x80000), under the caller's
 * lock: 0, or -1 (size 0, a resize in progress, memory: the old buckets stay). */
ZELK_API int zelk_htab_resize(int id, uint32_t size);
ZELK_API int zelk_htab_resize_release_zt_lock(int id, uint32_t size);
ZELK_API int zelk_htab_resize_ex(int id, uint32_t size, int release);

/* ---- entries (keys: 1 to 24 words) ---- */

/* 0, or -1. *result: 1 inserted, 0 updated, -1 memory, -2 the key exists in a no-update
 * table, -3 the timeout cannot be applied, -4 invalid arguments, table or timeout. A failure
 * leaves the entry, its values and its schedule as they were. */
ZELK_API int zelk_htab_set(int id, const uint32_t *keys, int nkeys, const uint32_t *vals, int nvals,
                           uint32_t tmo, int *result);
/* *nvals: capacity in, value count out. 0, or -1 with *reason -1 no such key, -2 buffer too
 * small (nothing copied), -3 invalid arguments or table, or a refresh from a callback. */
ZELK_API int zelk_htab_get_ex(int id, const uint32_t *keys, int nkeys, uint32_t *vals, int *nvals,
                              int flags, int *reason);
/* zelk_htab_get_ex with ZELK_HTAB_GET_REFRESH when refresh is exactly 1. */
ZELK_API int zelk_htab_get(int id, const uint32_t *keys, int nkeys, uint32_t *vals, int *nvals,
                           int refresh, int *reason);
/* 0 with *found 0 or 1, or -1. */
ZELK_API int zelk_htab_in(int id, const uint32_t *keys, int nkeys, int *found, int refresh);
/* 0 when the key was found (the entry goes when its reference count falls from 1), or -1. */
ZELK_API int zelk_htab_del(int id, const uint32_t *keys, int nkeys, const char *caller);
/* 0, or -1 when entries or links remain. */
ZELK_API int zelk_htab_delete_all(int id);
/* 0, or -1 when the key is absent; no timeout reads as 0. */
ZELK_API int zelk_htab_get_tmo(int id, const uint32_t *keys, int nkeys, uint32_t *tmo);
ZELK_API int zelk_htab_get_wto_ttl(int id, const uint32_t *keys, int nkeys, uint32_t *tmo,
                                   uint32_t *ttl);
/* 0, or -1 (absent key, invalid timeout, table that does not expire). */
ZELK_API int zelk_htab_set_tmo(int id, const uint32_t *keys, int nkeys, uint32_t tmo);

/* One expiry tick; call it at least once a second. */
ZELK_API void zelk_htab_expire(void);

/* ---- symbolic links ---- */

/* 0, or -1 with *reason -1 no target, -2 the target is a link, -3 the link keys exist,
 * -4 memory, -5 invalid arguments or table. */
ZELK_API int zelk_htab_slink(int id, const uint32_t *link_keys, int nlink_keys,
                             const uint32_t *target_keys, int ntarget_keys, uint32_t link_val,
                             int *reason);
/* 0, or -1 when the keys are absent or name a real entry. */
ZELK_API int zelk_htab_unlink(int id, const uint32_t *keys, int nkeys);
/* keys and *cap go together or are both NULL. 0, or -1 with *reason -1 absent or a real
 * entry, -2 buffer too small, -3 invalid arguments or table. */
ZELK_API int zelk_htab_slink_get_target(int id, const uint32_t *link_keys, int nlink_keys,
                                        uint32_t *keys, int *cap, uint32_t *link_val, int *reason);
/* For a real entry: a new buffer of, per link in list order, {key count, keys, link value}
 * (u32 words), to be given back to zelk_htab_free_slinks; no links give NULL, 0, 0.
 * -1 with *reason -1 absent, -2 the keys name a link, -4 memory, -5 invalid arguments. */
ZELK_API int zelk_htab_get_slinks(int id, const uint32_t *keys, int nkeys, uint32_t **buf,
                                  int *size, int *count, int *reason);
ZELK_API void zelk_htab_free_slinks(uint32_t *buf, int size);

/* ---- traversal and printing ---- */

/* 0, or -1 (NULL callback, unregistered id, a writable traversal from a callback). Links
 * are skipped. */
ZELK_API int zelk_htab_traverse(int id, zelk_htab_traverse_func cb, int read_only, uintptr_t user);
ZELK_API int zelk_htab_traverse2(int id, zelk_htab_traverse_func cb, int read_only, uintptr_t user);
/* Every element, links included; takes no lock. */
ZELK_API void zelk_htab_print(int id);
ZELK_API void zelk_htab_print_table(const char *name, int summary);
ZELK_API void zelk_htab_print_stats(void);

/* ---- the kernel's keyed hash tables (ZELK_IOCTL_HTAB) ----
 * Requests go through the host's slots 1 and 3 to a kernel instance: -1 the default one; -2
 * ("all instances") is refused. Messages go to the platform's error output when its debug
 * printing is on; the printers print on standard output. Memory is the C runtime's. */

/* A table as fetched: the entries and the attribute names belong to the record, to be freed
 * by zelk_htab_user_free_table_data. */
typedef struct zelk_htab_user_table {
    char name[ZELK_HTAB_IOCTL_NAME_LEN]; /* NUL-terminated within it */
    uint32_t id;
    uint32_t hash_size;
    uint32_t nents;     /* links included */
    uint32_t nreturned; /* entries in `entries` */
    uint32_t nslinks;
    zelk_htab_kernel_entry *entries; /* NULL for a summary */
    uint32_t nattributes;
    char **attributes; /* "expire", "expire gradual", "refresh", "no update" as flagged */
    uint32_t expire;   /* the table expires (flag 0x1) */
} zelk_htab_user_table;

/* The most entries wanted (0: summary only; 0xFFFFFFFF: all, with room for 100 added
 * meanwhile), then five words handed to the kernel as they are. */
typedef struct zelk_htab_user_request {
    uint32_t nelems;
    uint32_t words[5];
} zelk_htab_user_request;

/* 0 with *id, *nents and (when links is given) *links, or -1. id and nents are required. */
ZELK_API int zelk_htab_user_get_table_summary(const char *name, int *id, int *nents);
ZELK_API int zelk_htab_user_get_table_summary_multik(const char *name, int *id, int *nents,
                                                     int instance);
ZELK_API int zelk_htab_user_get_table_summary_multik2(const char *name, int *id, int *nents,
                                                      int *links, int instance);
/* Fills table (cleared first; left cleared on failure): the summary alone, or with at most
 * `most` entries (0: all). 0, or -1. */
ZELK_API int zelk_htab_user_get_table_data(const char *name, zelk_htab_user_table *table,
                                           int summary_only, int most, int instance);
ZELK_API int zelk_htab_user_get_table_data_ex(const char *name, zelk_htab_user_table *table,
                                              const zelk_htab_user_request *request, int instance);
/* Frees the entries and the attribute names and sets both to NULL. */
ZELK_API void zelk_htab_user_free_table_data(zelk_htab_user_table *table);
/* Fetches from the default instance and prints a table: at most `most` entries (0: all), or
 * the summary alone. 0, or -1. */
ZELK_API int zelk_htab_user_print_table(const char *name, int most, int summary_only);
/* The pieces of a printout for callers that fetch on their own: the header (*expire gets the
 * expire flag), the returned entries (each after `prefix` and a blank when prefix is given;
 * with print_ttl the time left and the timeout of entries that have one), the footer. */
ZELK_API void zelk_htab_user_print_header(const zelk_htab_user_table *table, int *expire);
ZELK_API void zelk_htab_user_print_vals(const zelk_htab_user_table *table, int print_ttl,
                                        const char *prefix);
ZELK_API void zelk_htab_user_print_footer(int nents, int printed, int most);

ZELK_END_DECLS

#endif
