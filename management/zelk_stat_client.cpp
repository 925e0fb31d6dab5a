// The statistics client: servers, producers and their pairs, maps and data read from kernel,
// local, remote and acceleration servers, producer status, and the consumers' triggers.
// Every answer of a server is outside input and is checked before it is used.
#include "management/zelk_stat_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "management/zelk_ioctl_internal.h"
#include "management/zelk_stat_conf.h"
#include "management/zelk_stat_server.h"
#include "management/zelk_stat_shmem.h"
#include "management/zelk_stat_transport.h"
#include "platform/plat_config.h"
#include "platform/plat_event.h"
#include "platform/plat_os.h"
#include "platform/plat_process.h"
#include "zelk_ioctl.h"
#include "zelk_pm_glue.h"
#include "zt_kmem.h"

// Keeps track of which servers offer which producers, asks them for maps and data, and tells
// consumers what changed. Discovery fills the servers, producers and sps tables; a new sp makes
// the producer's consumers ask for its map, and the answer fills the sp's categories and the sids
// index. Data results find their categories through that index, copy the bytes and, once all the
// asked servers have returned, schedule the user's callback. The tables are shared under one
// mutex: ioctls and user callbacks run outside it, the handling of map and data answers inside.
zelk_stat_client_tables zelk_stat_client = {};

namespace {

const char kFile[] = "zelk_stat_client";
const char kTopic[] = "zelk_debug_multi_flag_define_debug_flag(0x10000000, 0)";

#define CLIENT_NOTICE(...) ZELK_DPRINT_NOTICE(kTopic, __VA_ARGS__)
// Two levels are needed so that __LINE__ is expanded to its number before it is turned into a
// string; with one level the text would be the macro's name.
#define CLIENT_STR2(x) #x
#define CLIENT_STR(x) CLIENT_STR2(x)
#define CLIENT_HERE "zelk_stat_client.cpp:" CLIENT_STR(__LINE__)
#define LOCK() lock_db(CLIENT_HERE)
#define UNLOCK() unlock_db(CLIENT_HERE)

// Client records: value-initialised on zt memory, freed with their sizeof.
template <class T>
T *client_new(const char *tag, int line) {
    // The memory comes raw from the allocator; the T() below zeroes plain members, which the rest
    // of the code relies on for null pointers and cleared flags.
    void *p = zt_kmalloc_ex_(sizeof(T), tag, 0, kFile, line);
    return p != nullptr ? new (p) T() : nullptr;
}
template <class T>
void client_delete(T *p, const char *tag, int line) {
    // Null is accepted, so error paths can delete a record whose allocation failed.
    if (p == nullptr)
        return;
    p->~T();
    zt_kfree_(p, sizeof(T), tag, kFile, line);
}
// Returns zeroed bytes or null. The buffer must go back through client_free_bytes with the same n,
// which is why the records here keep sizes and counts beside their pointers.
uint8_t *client_bytes(size_t n, const char *tag, int line) {
    auto *p = static_cast<uint8_t *>(zt_kmalloc_ex_(n, tag, 0, kFile, line));
    if (p != nullptr)
        memset(p, 0, n);
    return p;
}
void client_free_bytes(void *p, size_t n, const char *tag, int line) {
    if (p != nullptr)
        zt_kfree_(p, n, tag, kFile, line);
}
#define NEW(T) client_new<T>(__func__, __LINE__)
#define DELETE(p) client_delete((p), __func__, __LINE__)
#define BYTES(n) client_bytes((n), __func__, __LINE__)
#define FREE_BYTES(p, n) client_free_bytes((p), (n), __func__, __LINE__)

const char *status_name(int status) {
    switch (status) {
    case ZELK_STAT_UNINITIALIZED:
        return "Uninitialized";
    case ZELK_STAT_PARTIALLY_UP:
        return "Partially up";
    case ZELK_STAT_UP:
        return "Up";
    case ZELK_STAT_DOWN:
        return "Down";
    default:
        return "Invalid status";
    }
}

bool terminated(const char *field) {
    // Reads the full name size, so field must point at a whole name field, not at a shorter
    // string.
    return memchr(field, '\0', ZELK_STAT_NAME_SIZE) != nullptr;
}

// A name of at most 31 characters, zero padded to 32 bytes.
void copy_name(char (&to)[ZELK_STAT_NAME_SIZE], const char *from) {
    // The padding matters as much as the text: sp keys are hashed and compared over all their
    // bytes, so leftovers behind the terminator would make equal names differ.
    memset(to, 0, sizeof to);
    memcpy(to, from, strnlen(from, sizeof to - 1));
}

T_event_env *env_of(const zelk_stat_consumer *consumer) {
    // A consumer without an environment of its own, or no consumer at all, falls back to the one
    // ztd_env_init returns.
    return consumer != nullptr && consumer->env != nullptr ? consumer->env : ztd_env_init();
}

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    // Copying through memcpy allows any alignment; entries in a flat answer follow each other at
    // whatever offset the data before them leaves.
    memcpy(&v, p, sizeof v);
    return v;
}

// Counts down an object's references: the new count, or -1 after the assertion when it was
// already 0.
template <class T>
int count_down(T *p, const char *file, int line) {
    // The decrement is a compare-and-swap loop, so the zero test and the subtraction act on one
    // value. A failed exchange reloads cur, and the test runs again before the next try.
    int cur = p->refcount.load();
    do {
        if (cur == 0) {
            ZELK_ASSERT_MSG("refcount is 0");
            return -1;
        }
    } while (!p->refcount.compare_exchange_weak(cur, cur - 1));
    CLIENT_NOTICE("(%s:%d) refcout-- ==> %d\n", file, line, cur - 1);
    return cur - 1;
}

template <class T>
void count_up(T *p, const char *file, int line) {
    const int n = p->refcount.fetch_add(1) + 1;
    CLIENT_NOTICE("(%s:%d) refcout++ ==> %d\n", file, line, n);
}

// A statistics command to a server's kernel: op over buffer.
int kernel_op(const zelk_stat_server_rec *server, uint32_t op, void *buffer, size_t length) {
    // The command lives on this stack frame, and the request made below points at it, so it has to
    // stay in scope until the ioctl returns.
    zelk_stat_ioctl_cmd cmd{};
    cmd.op = op;
    cmd.buffer = buffer;
    cmd.version = ZELK_STAT_MAP_VERSION;
    cmd.length = static_cast<uint32_t>(length);
    zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_STAT, &cmd, sizeof cmd);
    return zelk_stat_read_from_kernel(server, &req);
}

zelk_stat_sp_key make_key(const char *server, const char *producer) {
    zelk_stat_sp_key key;
    // Both halves are zero padded by copy_name, which makes the key fit for hashing and memcmp as
    // a block of bytes.
    copy_name(key.server, server);
    copy_name(key.producer, producer);
    return key;
}

// ---- sid keys ----

using SidKey = char[4 * ZELK_STAT_NAME_SIZE + 4];

void category_key(SidKey &key, const char *producer, const char *category) {
    // The empty third part leaves a trailing dot: producer "net" and category "tcp" give
    // "net.tcp.", distinct from the key "net.tcp.x" of a stat x. Data answers are looked up by
    // this same form.
    snprintf(key, sizeof key, "%s.%s.%s", producer, category, "");
}

// Adds this server's place of a key. false after the message.
bool add_sid(const char *key, const zelk_stat_sid_value &value) {
    static const char fn[] = "zelk_stat_create_sp_categories";
    // A key maps to a list because the same producer can exist on several servers; the list holds
    // one place for each of them.
    auto *list = reinterpret_cast<lst_t *>(
        hash_lookup(zelk_stat_client.sids, reinterpret_cast<uintptr_t>(key)));
    if (list == nullptr) {
        const size_t n = strlen(key) + 1;
        // The caller's key is a buffer on its stack, so the table gets its own copy, freed later
        // by zelk_stat_free_sid_key with the length taken from the string.
        char *copy = reinterpret_cast<char *>(BYTES(n));
        if (copy == nullptr) {
            CLIENT_NOTICE("%s: Failed to allcoate %d bytes for stat hash key\n", fn,
                          static_cast<int>(n));
            return false;
        }
        memcpy(copy, key, n);
        list = lst_create("sid_values");
        if (list == nullptr ||
            !hash_insert(zelk_stat_client.sids, reinterpret_cast<uintptr_t>(copy),
                         reinterpret_cast<uintptr_t>(list), "sid_hash")) {
            CLIENT_NOTICE("%s: Failed to insert sid_key %s to stats hash\n", fn, key);
            lst_destroy(list);
            FREE_BYTES(copy, n);
            return false;
        }
    }
    auto *v = NEW(zelk_stat_sid_value);
    // If this fails for a new key, an empty list stays in the table. The caller then destroys the
    // sp's categories, and remove_sid deletes keys whose list is empty.
    if (v == nullptr || !lst_insert(list, v, "sid_values")) {
        CLIENT_NOTICE("%s: Failed to allocate %d bytes for stat table value\n", fn,
                      static_cast<int>(sizeof *v));
        DELETE(v);
        return false;
    }
    *v = value;
    return true;
}

// Removes the places of (sp, category) from a key; an empty key goes.
void remove_sid(const char *key, const zelk_stat_sp *sp, int32_t category) {
    auto *list = reinterpret_cast<lst_t *>(
        hash_lookup(zelk_stat_client.sids, reinterpret_cast<uintptr_t>(key)));
    if (list == nullptr)
        return;
    for (lst_pos p = lst_first(list), next; p != nullptr; p = next) {
        // The successor is taken first, because lst_delete makes the current position unusable.
        next = lst_next(p);
        auto *v = static_cast<zelk_stat_sid_value *>(lst_data(p));
        if (v->sp == sp && v->category == category) {
            lst_delete(list, p);
            DELETE(v);
        }
    }
    // Other servers may still have places under this key, so it goes only once the list is empty.
    if (lst_nelements(list) == 0)
        hash_delete(zelk_stat_client.sids, reinterpret_cast<uintptr_t>(key));
}

// Walks the keys of category i of sp: the category's own, each stat's and table's, and each
// column's with its table. visit(key, value) false stops the walk (false).
template <class Visit>
bool walk_sid_keys(const zelk_stat_sp *sp, int32_t i, const zelk_stat_category_mapping *m,
                   Visit visit) {
    // Both the building and the removal of the index go through this walk, so the same mapping
    // yields the same keys and nothing is left behind. Changing a key's form here changes both
    // sides together.
    const char *producer = sp->key.producer;
    SidKey key;
    category_key(key, producer, m->category.name);
    if (!visit(key, zelk_stat_sid_value{const_cast<zelk_stat_sp *>(sp), i, -1, -1, 0}))
        return false;
    // Index of the table that the following columns belong to, or -1. For stats A, table T,
    // columns x and y, then B, it goes -1, 1, 1, 1, -1, and the keys end in ".A", ".T", ".T.x",
    // ".T.y" and ".B".
    int32_t table = -1;
    for (uint32_t s = 0; s < m->category.stat_count; s++) {
        const zelk_stat_desc &d = m->stats[s];
        zelk_stat_sid_value v{const_cast<zelk_stat_sp *>(sp), i, static_cast<int32_t>(s), -1, 0};
        // A column with no table before it takes the other branch and gets a plain stat key.
        if (d.kind == ZELK_STAT_KIND_COLUMN && table >= 0) {
            const zelk_stat_desc &t = m->stats[table];
            snprintf(key, sizeof key, "%s.%s.%s.%s", producer, m->category.name, t.name, d.name);
            v.table = table;
            v.row_size = t.row_size;
        } else {
            snprintf(key, sizeof key, "%s.%s.%s", producer, m->category.name, d.name);
            // Anything that is not a table ends the run of columns, so a later column cannot
            // attach to an earlier table.
            table = d.kind == ZELK_STAT_KIND_TABLE ? static_cast<int32_t>(s) : -1;
            if (table >= 0)
                v.row_size = d.row_size;
        }
        if (!visit(key, v))
            return false;
    }
    return true;
}

// ---- consumers' status ----

void notify(zelk_stat_cp_node *node, int status) {
    // A consumer hears about changes only, so a repeated status ends here. This also lets the map
    // handler call notify for all nodes without filtering them.
    if (node->cur_status == status || node->consumer->destroyed.load() != 0) {
        if (node->cur_status != status)
            CLIENT_NOTICE("%s: Consumer %s already destroyed\n", "zelk_stat_handle_map_result",
                          node->consumer->name);
        return;
    }
    // Both fields are set before scheduling, because zelk_stat_sched_user_init_cb copies the old
    // and new status out of the node.
    node->prev_status = node->cur_status;
    node->cur_status = status;
    zelk_stat_sched_user_init_cb(node);
}

// ---- server types ----

int init_kernel_servers() {
    int rc = 0;
    // An empty range to start with: if the callback does not fill it, no instance server is tried.
    int first = 0, last = -1;
    if (plat_registry_enabled("Vantorel")) {
        zelk_apps_host.zelk_apps_get_instance_range_cb(&first, &last);
        // Results are or-ed together so that a failure of one address family does not keep the
        // other from being set up.
        rc |= zelk_stat_init_kernel_servers_multik(first, last, 0);
    }
    if (plat_registry_enabled("VantorelIPv6")) {
        first = 0;
        last = -1;
        zelk_apps_host.zelk_apps_get_instance_range6_cb(&first, &last);
        rc |= zelk_stat_init_kernel_servers_multik(first, last, 1);
    }
    return rc != 0 ? -1 : 0;
}

int init_local() {
    return 0;
}

bool g_accel_ipv6 = false;

int init_accel() {
    int rc = 0, tsid = 0;
    // An IPv4 transport that already exists is kept; one is made only when the lookup finds none.
    if (plat_registry_enabled("Vantorel") && vqview_transport_get(0) == nullptr &&
        vqview_transport_init_ex(nullptr, &tsid, 0) == nullptr)
        rc = -1;
    if (plat_registry_enabled("VantorelIPv6")) {
        // Remembered so that fini_accel closes the IPv6 transport only when this setup asked for
        // it.
        g_accel_ipv6 = true;
        if (vqview_transport_init_ex(nullptr, &tsid, 1) == nullptr)
            rc = -1;
    }
    return rc;
}

void fini_nothing() {}

void fini_accel() {
    vqview_transport_close(0);
    if (g_accel_ipv6)
        vqview_transport_close(1);
    g_accel_ipv6 = false;
}

// The map entries of a query, the producer's name in each. NULL after the message.
zelk_stat_map_entry *map_entries(const zelk_stat_map_query *q, uint32_t count, const char *fn) {
    // Both limits on count are tested before the multiplication below, so the allocation size
    // stays bounded whatever the server reported.
    if (count == 0) {
        CLIENT_NOTICE("%s: No categories for producer '%s'\n", fn, q->producer);
        return nullptr;
    }
    if (count > ZELK_STAT_MAX_CATEGORIES) {
        CLIENT_NOTICE("%s: Producer '%s' has %u categories, more than %d\n", fn, q->producer, count,
                      ZELK_STAT_MAX_CATEGORIES);
        return nullptr;
    }
    auto *entries =
        reinterpret_cast<zelk_stat_map_entry *>(BYTES(count * sizeof(zelk_stat_map_entry)));
    if (entries == nullptr) {
        CLIENT_NOTICE("%s:Failed to allsocate categories_map to get size for producer '%s'\n", fn,
                      q->producer);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++)
        copy_name(entries[i].producer, q->producer);
    return entries;
}

void free_entries(zelk_stat_map_entry *entries, uint32_t count) {
    // count must be the one given to map_entries, since it determines the size handed back to the
    // allocator.
    FREE_BYTES(entries, count * sizeof(zelk_stat_map_entry));
}

// The kernel's map: the stat counts (op 2), then the map itself (op 3), checked whole.
zelk_stat_map_result *kernel_map(const zelk_stat_map_query *q) {
    static const char fn[] = "zelk_stat_get_map_from_kernel";
    const uint32_t count = q->category_count;
    zelk_stat_map_entry *entries = map_entries(q, count, fn);
    if (entries == nullptr)
        return nullptr;
    // A temporary record with the two fields kernel_op needs, taken from the query. The exchange
    // thus runs without the mutex and without depending on the server's record still being in the
    // table.
    zelk_stat_server_rec server{};
    server.ioctl = q->ioctl;
    server.instance = q->instance;
    zelk_stat_map_result *result = nullptr;
    size_t total = 0;
    bool sizes_ok = kernel_op(&server, ZELK_STAT_OP_MAP_SIZES, entries,
                              count * sizeof(zelk_stat_map_entry)) >= 0;
    // The loop stops at the first count above the limit, so total is a sum of bounded terms; it is
    // then checked against the limit for the whole map.
    for (uint32_t i = 0; sizes_ok && i < count; i++) {
        sizes_ok = entries[i].stat_count <= ZELK_STAT_MAX_STATS;
        total += sizeof(zelk_stat_map_entry) + zelk_stat_mapping_size(entries[i].stat_count);
    }
    if (!sizes_ok || total > ZELK_STAT_MAX_MAP_BYTES) {
        CLIENT_NOTICE("%s: Failed to get map sizes of producer '%s' from server '%s'\n", fn,
                      q->producer, q->server);
        free_entries(entries, count);
        return nullptr;
    }
    // One buffer holds the entries back to back, each an entry header followed by a mapping sized
    // for its stat count.
    uint8_t *flat = BYTES(total);
    result = flat != nullptr ? NEW(zelk_stat_map_result) : nullptr;
    if (result == nullptr) {
        CLIENT_NOTICE("%s: Failed to allocate categories_map_result to get size for producer "
                      "'%s'\n",
                      fn, q->producer);
        FREE_BYTES(flat, total);
        free_entries(entries, count);
        return nullptr;
    }
    // The headers are laid out before the call, at the offsets their mappings need. With stat
    // counts 2 and 5, the second header starts after one header plus the mapping size for 2 stats.
    for (size_t at = 0, i = 0; i < count; i++) {
        memcpy(flat + at, entries[i].producer, ZELK_STAT_NAME_SIZE);
        memcpy(flat + at + offsetof(zelk_stat_map_entry, stat_count), &entries[i].stat_count, 4);
        at += sizeof(zelk_stat_map_entry) + zelk_stat_mapping_size(entries[i].stat_count);
    }
    result->count = count;
    // From here the result owns flat, so freeing the result is enough on the failure path below.
    result->flat = flat;
    result->flat_size = total;
    // The answer is compared with the counts of the first call, by which the buffer was sized. A
    // producer that changed between the two calls is refused here instead of being walked with
    // wrong sizes.
    if (kernel_op(&server, ZELK_STAT_OP_MAP, flat, total) < 0 ||
        !zelk_stat_check_kernel_map(flat, total, entries, count)) {
        CLIENT_NOTICE("%s: Failed to get a consistent map of producer '%s' from server '%s'\n", fn,
                      q->producer, q->server);
        zelk_stat_free_map_result(result);
        result = nullptr;
    }
    free_entries(entries, count);
    return result;
}

int get_map_kernel(zelk_stat_map_query *q) {
    q->result = kernel_map(q);
    // Called with a null result as well: the handler clears the request flag, updates the
    // consumers and frees the query, so each way of getting a map has to end in it.
    zelk_stat_handle_map_result(q);
    return 0;
}

// This process's own server: count, sizes, one mapping buffer per category, the map.
zelk_stat_map_result *local_map(const zelk_stat_map_query *q) {
    static const char fn[] = "zelk_stat_get_map_from_local";
    uint32_t count = 0;
    // The query's category_count is not used here, because local producers are inserted with a
    // count of 0; the server is asked instead.
    if (zelk_stat_server_get_producer_categories_num(q->producer, &count, ZELK_STAT_MAP_VERSION) !=
        0) {
        CLIENT_NOTICE("%s: Failed to get categories_map for producer '%s'\n", fn, q->producer);
        return nullptr;
    }
    zelk_stat_map_entry *entries = map_entries(q, count, fn);
    auto *result = entries != nullptr ? NEW(zelk_stat_map_result) : nullptr;
    if (result == nullptr) {
        free_entries(entries, count);
        return nullptr;
    }
    result->entries = entries;
    // The allocated number of entries is kept apart from count, because n is passed by pointer to
    // the server functions and may come back different; freeing needs the original.
    result->capacity = count;
    uint32_t n = count;
    bool ok = zelk_stat_server_get_categories_map_size(entries, &n, ZELK_STAT_MAP_VERSION) == 0;
    for (uint32_t i = 0; ok && i < n; i++) {
        // The sizes call has filled in the stat counts, so a mapping buffer can be made for each
        // entry before the last call fills them.
        entries[i].mapping = BYTES(zelk_stat_mapping_size(entries[i].stat_count));
        if (entries[i].mapping == nullptr) {
            CLIENT_NOTICE("%s:Failed to allocate category map %d for producer '%s'\n", fn,
                          static_cast<int>(i), q->producer);
            ok = false;
        }
    }
    if (ok && zelk_stat_server_get_categories_map(entries, &n, ZELK_STAT_MAP_VERSION) != 0) {
        CLIENT_NOTICE("%s: Failed to get categories_map for producer '%s'\n", fn, q->producer);
        ok = false;
    }
    // Set before the error check, though the release goes by capacity, so mappings allocated
    // before a failure are still freed.
    result->count = n;
    if (!ok) {
        zelk_stat_free_map_result(result);
        return nullptr;
    }
    return result;
}

int get_map_local(zelk_stat_map_query *q) {
    q->result = local_map(q);
    zelk_stat_handle_map_result(q);
    return 0;
}

int get_map_remote(zelk_stat_map_query *q) {
    CLIENT_NOTICE("%s: Failed to create socket for map conn of producer '%s' server '%s'\n",
                  "zelk_stat_get_map_from_server", q->producer, q->server);
    // The query still has no result at this point, so the handler records a failed map, reports
    // the producer's status and frees the query.
    zelk_stat_handle_map_result(q);
    return 0;
}

// The acceleration query is built and kept with the map query; nothing sends it in this
// library, so the map stays absent.
int get_map_accel(zelk_stat_map_query *q) {
    static const char fn[] = "zelk_stat_get_map_from_novu";
    zelk_stat_map_entry *entries = map_entries(q, q->category_count, fn);
    if (entries == nullptr) {
        CLIENT_NOTICE("%s: Failed to allocate categories_map_result to get size for producer '%s' "
                      "pzl_dev_id=%d\n",
                      fn, q->producer, q->device_id);
    } else {
        q->accel = create_vqaq_opq(q->device_id, q, ZELK_STAT_OP_MAP_SIZES, q->transport_value);
        // The entries serve as a check of the count here and are freed at once; the accel query
        // alone stays attached, and goes when the map query does.
        free_entries(entries, q->category_count);
    }
    zelk_stat_handle_map_result(q);
    return 0;
}

// Raises a data result on the data-result trigger: 0, or -1 with the result freed.
int raise_result(zelk_stat_data_result *r, T_trigger *trigger, T_event_env *env) {
    const zelk_stat_consumer *consumer = r->request != nullptr ? r->request->consumer : nullptr;
    // On success the trigger side takes over r, and the caller must not touch it again; on failure
    // it is freed here, along with its hold on the request.
    if (T_trigger_raise(trigger, env, r, consumer) != 0) {
        CLIENT_NOTICE("%s: Failed to raise the data of server '%s'\n", "zelk_stat_get_data",
                      r->server);
        zelk_stat_free_data_result(r);
        return -1;
    }
    return 0;
}

T_event_env *result_env(const zelk_stat_data_result *r) {
    return env_of(r->request != nullptr ? r->request->consumer : nullptr);
}

// Marks every entry of an answer that could not be had as failed (status 1).
bool mark_failed(const uint8_t *entry, uint32_t, void *) {
    const uint32_t failed = ZELK_STAT_STATUS_PENDING;
    // Entries can sit at any alignment, hence the memcpy. The value is not the served status, so
    // visit_data_entry later counts the entry as a failure.
    memcpy(const_cast<uint8_t *>(entry) + offsetof(zelk_stat_data_entry, status), &failed, 4);
    return true;
}

int get_data_kernel(zelk_stat_data_result *r) {
    // The server's record is copied under the mutex and the ioctl uses the copy, so the call runs
    // unlocked even if the record is deleted meanwhile. After the unlock the pointer is only
    // compared with null.
    LOCK();
    const auto *server = reinterpret_cast<const zelk_stat_server_rec *>(
        hash_lookup(zelk_stat_client.servers, reinterpret_cast<uintptr_t>(r->server)));
    zelk_stat_server_rec copy{};
    if (server != nullptr)
        copy = *server;
    UNLOCK();
    // A missing server, an oversized request or a failed ioctl all lead to marked entries, and the
    // result is raised regardless: the request counts returned servers and would otherwise not
    // complete.
    if (server == nullptr || r->size > ZELK_STAT_MAX_DATA_BYTES ||
        kernel_op(&copy, ZELK_STAT_OP_DATA, r->entries, r->size) < 0)
        zelk_stat_walk_data_entries(r->entries, r->size, r->count, false, mark_failed, nullptr);
    return raise_result(r, zelk_stat_client.data_result_trigger, result_env(r));
}

int get_data_local(zelk_stat_data_result *r) {
    // The local server writes straight into the result's entries; a problem shows in the entries'
    // own status, which the data handler checks.
    zelk_stat_server_get_categories_data(r->entries, r->count, 0, nullptr);
    return raise_result(r, zelk_stat_client.data_result_trigger, result_env(r));
}

int get_data_remote(zelk_stat_data_result *r) {
    // Remote results go to a separate trigger and, when one is set, to the remote environment
    // rather than the consumer's.
    T_event_env *env =
        zelk_stat_client.remote_env != nullptr ? zelk_stat_client.remote_env : ztd_env_init();
    return raise_result(r, zelk_stat_client.remote_data_trigger, env);
}

// The acceleration query is built from the server's device and transport value and kept with
// the result; nothing sends it in this library, so no data comes: the entries count as failed
// and the request still completes.
int get_data_accel(zelk_stat_data_result *r) {
    LOCK();
    const auto *server = reinterpret_cast<const zelk_stat_server_rec *>(
        hash_lookup(zelk_stat_client.servers, reinterpret_cast<uintptr_t>(r->server)));
    // The two values are read while the record is protected; zeros stand in when the server is no
    // longer in the table.
    const uint8_t device_id = server != nullptr ? server->device_id : 0;
    const uintptr_t value = server != nullptr ? server->transport_value : 0;
    UNLOCK();
    r->accel = create_vqaq_opq(device_id, r, ZELK_STAT_OP_DATA, value);
    zelk_stat_walk_data_entries(r->entries, r->size, r->count, false, mark_failed, nullptr);
    return raise_result(r, zelk_stat_client.data_result_trigger, result_env(r));
}

// Inline data into the category's buffer (its length was checked against the category's).
int copy_inline(zelk_stat_sp *sp, uint32_t category, const uint8_t *entry) {
    zelk_stat_sp_category &c = sp->categories[category];
    // The copy length comes from the mapping, which also sized c.data. It is in bounds on the
    // entry's side because visit_data_entry has required data_length to equal data_size.
    memcpy(c.data, entry + sizeof(zelk_stat_data_entry), c.mapping->category.data_size);
    return 0;
}

// The category from the producer's shared memory, whose suffix is the server's name.
int copy_shared(zelk_stat_sp *sp, uint32_t category, const uint8_t *) {
    zelk_stat_sp_category &c = sp->categories[category];
    // shm_offset locates the category inside the producer's segment, as laid out when the
    // categories were created.
    return zelk_stat_shmem_read(&sp->shm, sp->key.producer, sp->key.server, ZELK_STAT_SHMEM_READER,
                                c.data, c.mapping->category.data_size, c.shm_offset);
}

// ---- discovery ----

// Drops the sps of a server that its last refresh did not list, and clears the mark of the
// others. Under the mutex.
void sweep_unlisted(zelk_stat_server_rec *server) {
    for (lst_pos p = lst_first(server->sps), next; p != nullptr; p = next) {
        // Deleting the sp unlinks it from this very list, so the next position has to be read
        // before.
        next = lst_next(p);
        auto *sp = static_cast<zelk_stat_sp *>(lst_data(p));
        // Discovery sets the mark on the producers it inserts or finds again. An unmarked sp was
        // missing from the listing, and clearing the mark prepares the next refresh.
        if ((sp->flags & ZELK_STAT_SP_SEEN) != 0)
            sp->flags &= ~ZELK_STAT_SP_SEEN;
        else
            zelk_stat_delete_sp(sp);
    }
}

// An sp's record alone: unlinked from its producer and server and freed with its categories.
void discard_sp(zelk_stat_sp *sp) {
    // The back pointers are set only after the matching list insertion succeeded, so a half-built
    // sp is unlinked from just the lists it is on.
    if (sp->server != nullptr)
        lst_delete_val_one(sp->server->sps, sp);
    if (sp->producer != nullptr)
        lst_delete_val_one(sp->producer->sps, sp);
    zelk_stat_destroy_sp_categories(sp);
    DELETE(sp);
}

bool visit_data_entry(const uint8_t *entry, uint32_t index, void *ctx);

struct DataWalk {
    // Context carried through the entry walk: the answer being handled and how many of its
    // categories could not be used.
    zelk_stat_data_result *result;
    uint32_t failures = 0;
};

} // namespace

// Rows are selected by a server's type, so their order must follow the ZELK_STAT_SERVER_ values.
// The columns are set up, get a map, get data, copy one category, and shut down; a new type needs
// a row here and a range check that admits it.
const zelk_stat_server_ops zelk_stat_server_ops_table[ZELK_STAT_SERVER_TYPES] = {
    {init_kernel_servers, get_map_kernel, get_data_kernel, copy_inline, fini_nothing},
    // Local data comes inline: it is copied like the kernel's.
    {init_local, get_map_local, get_data_local, copy_inline, fini_nothing},
    {zelk_stat_init_remote_servers, get_map_remote, get_data_remote, copy_shared,
     zelk_stat_fini_remote_servers},
    {init_accel, get_map_accel, get_data_accel, copy_inline, fini_accel},
};

// ---- locks and counts ----

void lock_db(const char *location) {
    CLIENT_NOTICE("lock_db: %s\n", location);
    MtMutexLock(zelk_stat_client.mutex);
}

void unlock_db(const char *location) {
    CLIENT_NOTICE("unlock_db: %s\n", location);
    MtMutexUnLock(zelk_stat_client.mutex);
}

void zelk_stat_consumer_hold(zelk_stat_consumer *consumer, const char *file, int line) {
    count_up(consumer, file, line);
}

void zelk_stat_consumer_release(zelk_stat_consumer *consumer, const char *file, int line) {
    // Anything but 0 returns, including the -1 of a count that was already 0, so a release too
    // many asserts but does not free the record again.
    if (count_down(consumer, file, line) != 0)
        return;
    // Work still pending for this consumer is withdrawn from the four triggers before the record
    // goes, since its payloads refer to the consumer.
    if (consumer->env != nullptr)
        for (T_trigger *t : {zelk_stat_client.state_trigger, zelk_stat_client.data_trigger,
                             zelk_stat_client.map_trigger, zelk_stat_client.data_result_trigger})
            T_trigger_remove_pending(t, consumer->env, consumer);
    DELETE(consumer);
}

void zelk_stat_request_hold(zelk_stat_request *request, const char *file, int line) {
    count_up(request, file, line);
}

void zelk_stat_request_release(zelk_stat_request *request, const char *file, int line) {
    if (count_down(request, file, line) == 0)
        DELETE(request);
}

// ---- the tables' release and key functions ----

void zelk_stat_free_server(uintptr_t word) {
    auto *server = reinterpret_cast<zelk_stat_server_rec *>(word);
    // A descriptor of -1 means no connection; it is the value set on creation and after
    // zelk_stat_fini_remote_servers has closed one.
    if (server->control_conn >= 0)
        close(server->control_conn);
    lst_destroy(server->sps);
    DELETE(server);
}

void zelk_stat_free_producer(uintptr_t word) {
    auto *producer = reinterpret_cast<zelk_stat_producer_rec *>(word);
    void *element;
    while ((element = lst_dequeue(producer->consumers)) != nullptr) {
        auto *node = static_cast<zelk_stat_cp_node *>(element);
        // Each node holds one reference to its consumer, taken in zelk_stat_add_producer_internal,
        // and gives it back here.
        ZELK_STAT_RELEASE(consumer, node->consumer);
        DELETE(node);
    }
    // The sps outlive the producer, so their pointer is cleared; otherwise discard_sp would later
    // unlink them from a list that is already destroyed.
    for (lst_pos p = lst_first(producer->sps); p != nullptr; p = lst_next(p))
        static_cast<zelk_stat_sp *>(lst_data(p))->producer = nullptr;
    lst_destroy(producer->consumers);
    lst_destroy(producer->sps);
    DELETE(producer);
}

void zelk_stat_free_sp(uintptr_t word) {
    discard_sp(reinterpret_cast<zelk_stat_sp *>(word));
}

void zelk_stat_free_sid_key(uintptr_t key) {
    // The key was allocated as strlen + 1 bytes in add_sid, so its size can be recomputed as long
    // as the string is unchanged.
    FREE_BYTES(reinterpret_cast<char *>(key), strlen(reinterpret_cast<const char *>(key)) + 1);
}

void zelk_stat_free_sid_list(uintptr_t word) {
    auto *list = reinterpret_cast<lst_t *>(word);
    void *element;
    while ((element = lst_dequeue(list)) != nullptr)
        DELETE(static_cast<zelk_stat_sid_value *>(element));
    lst_destroy(list);
}

uint32_t zelk_stat_sp_key_hash(uintptr_t key) {
    // Hashes the whole key including the padding, and the comparison below covers the same bytes.
    // A key must therefore come from make_key or be padded in the same way.
    return hashlittle(reinterpret_cast<const void *>(key), sizeof(zelk_stat_sp_key), 0);
}

int zelk_stat_sp_key_cmp(uintptr_t a, uintptr_t b) {
    return memcmp(reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b),
                  sizeof(zelk_stat_sp_key));
}

// ---- servers and producers ----

int zelk_stat_read_from_kernel(const zelk_stat_server_rec *server, zelk_ioctl_request *request) {
    // A missing handle or a server without an ioctl function counts as a failed call, so callers
    // have one negative result to test.
    void *handle = zelk_apps_host.zelk_apps_get_handle_cb(request, server->instance, 0);
    const int rc = handle != nullptr && server->ioctl != nullptr
                       ? server->ioctl(handle, request, server->instance)
                       : -1;
    if (rc < 0)
        CLIENT_NOTICE("%s: Failed to ioctl kernel\n", "zelk_stat_read_from_kernel");
    return rc;
}

// Used under the mutex. An existing record is returned unchanged, whatever type was asked for, and
// a new one is in the table before the function returns.
zelk_stat_server_rec *zelk_stat_find_or_add_server(const char *name, uint32_t type) {
    static const char fn[] = "zelk_stat_init_kernel_server";
    auto *server = reinterpret_cast<zelk_stat_server_rec *>(
        hash_lookup(zelk_stat_client.servers, reinterpret_cast<uintptr_t>(name)));
    if (server != nullptr)
        return server;
    server = NEW(zelk_stat_server_rec);
    lst_t *sps = server != nullptr ? lst_create("server_sps") : nullptr;
    if (sps == nullptr) {
        CLIENT_NOTICE("%s: Failed to allocate server %s\n", fn, name);
        DELETE(server);
        return nullptr;
    }
    copy_name(server->name, name);
    server->type = type;
    // Zeroed memory would leave descriptor 0 here, which zelk_stat_free_server would take for an
    // open connection and close.
    server->control_conn = -1;
    server->sps = sps;
    // The table's key is the name inside the record itself, so the two live and die together, and
    // the name must not be changed while the record is in the table.
    if (!hash_insert(zelk_stat_client.servers, reinterpret_cast<uintptr_t>(server->name),
                     reinterpret_cast<uintptr_t>(server), "servers_hash")) {
        CLIENT_NOTICE("%s: Failed to insert server %s to servers hash\n", fn, name);
        zelk_stat_free_server(reinterpret_cast<uintptr_t>(server));
        return nullptr;
    }
    return server;
}

zelk_stat_sp *zelk_stat_find_sp(const char *server, const char *producer) {
    // Names longer than 31 characters are cut here just as they were when the sp was stored, so
    // both sides agree.
    const zelk_stat_sp_key key = make_key(server, producer);
    return reinterpret_cast<zelk_stat_sp *>(
        hash_lookup(zelk_stat_client.sps, reinterpret_cast<uintptr_t>(&key)));
}

void zelk_stat_delete_sp(zelk_stat_sp *sp) {
    const zelk_stat_sp_key key = sp->key; // the record holds the hash's key
    hash_delete(zelk_stat_client.sps, reinterpret_cast<uintptr_t>(&key));
}

namespace {

// The producer record of a name, made (and given to every consumer of the consumers list)
// when missing. NULL after the message; *created tells which.
zelk_stat_producer_rec *find_or_add_producer(const char *name, bool *created) {
    static const char fn[] = "zelk_stat_insert_producer_to_hash";
    *created = false;
    // A producer is shared by all the servers that offer it; finding one here leaves *created
    // false, so the caller will not undo a record it did not make.
    auto *producer = reinterpret_cast<zelk_stat_producer_rec *>(
        hash_lookup(zelk_stat_client.producers, reinterpret_cast<uintptr_t>(name)));
    if (producer != nullptr)
        return producer;
    producer = NEW(zelk_stat_producer_rec);
    if (producer != nullptr) {
        producer->sps = lst_create("producer_sps");
        producer->consumers = lst_create("producer_consumers");
    }
    if (producer == nullptr || producer->sps == nullptr || producer->consumers == nullptr) {
        CLIENT_NOTICE("%s: Failed to allocate producer %s\n", fn, name);
        if (producer != nullptr)
            zelk_stat_free_producer(reinterpret_cast<uintptr_t>(producer));
        return nullptr;
    }
    copy_name(producer->name, name);
    if (!hash_insert(zelk_stat_client.producers, reinterpret_cast<uintptr_t>(producer->name),
                     reinterpret_cast<uintptr_t>(producer), "producers_hash")) {
        CLIENT_NOTICE("%s: Failed to insert producer %s to producers hash\n", fn, name);
        zelk_stat_free_producer(reinterpret_cast<uintptr_t>(producer));
        return nullptr;
    }
    *created = true;
    // The new producer has no sps yet, so these consumers are first told it is down. The caller
    // then links its sp and asks for the map on behalf of the same consumers.
    for (lst_pos p = lst_first(zelk_stat_client.consumers); p != nullptr; p = lst_next(p)) {
        const auto *e = static_cast<const zelk_stat_consumer_elem *>(lst_data(p));
        zelk_stat_add_producer_internal(e->consumer, producer, e->state_cb, e->arg);
    }
    return producer;
}

} // namespace

// Used under the mutex during discovery. Returns 0 both for an sp that is unchanged and for a new
// one, so calling it again with the same listing has no further effect.
int zelk_stat_insert_producer_to_hash(zelk_stat_server_rec *server, const char *name,
                                      uint32_t category_count, uint32_t timestamp) {
    static const char fn[] = "zelk_stat_insert_server_to_producer";
    if (zelk_stat_sp *sp = zelk_stat_find_sp(server->name, name); sp != nullptr) {
        // Marked before the timestamps are compared, so an unchanged sp survives the sweep that
        // follows the listing.
        sp->flags |= ZELK_STAT_SP_SEEN;
        // Once a map is known, its first category carries the timestamp; before that, the value
        // from discovery is used. An equal value means the same registration, and a different one
        // that the stored map is out of date.
        const uint32_t seen = sp->categories != nullptr
                                  ? sp->categories[0].mapping->category.timestamp
                                  : sp->timestamp;
        if (seen == timestamp)
            return 0;
        zelk_stat_delete_sp(sp); // registered again: made anew
    }
    bool created;
    zelk_stat_producer_rec *producer = find_or_add_producer(name, &created);
    if (producer == nullptr)
        return -1;
    // Removes the producer only if this call made it; one that existed before may belong to other
    // servers and keeps its consumers.
    const auto undo_producer = [&] {
        if (created)
            hash_delete(zelk_stat_client.producers, reinterpret_cast<uintptr_t>(producer->name));
    };
    auto *sp = NEW(zelk_stat_sp);
    if (sp == nullptr) {
        CLIENT_NOTICE("%s: Failed to allocated sp %s%s\n", fn, server->name, name);
        undo_producer();
        return -1;
    }
    sp->key = make_key(server->name, name);
    sp->flags = ZELK_STAT_SP_SEEN;
    sp->category_count = category_count;
    sp->timestamp = timestamp;
    // The links are made in steps, each back pointer set after its insertion, so that discard_sp
    // can take the sp apart from whichever step failed.
    if (lst_insert(server->sps, sp, "server_sps"))
        sp->server = server;
    if (sp->server != nullptr && lst_insert(producer->sps, sp, "producer_sps"))
        sp->producer = producer;
    if (sp->producer == nullptr ||
        !hash_insert(zelk_stat_client.sps, reinterpret_cast<uintptr_t>(&sp->key),
                     reinterpret_cast<uintptr_t>(sp), "sp_hash")) {
        CLIENT_NOTICE("%s: Failed to insert sp %s%s to producers hash\n", fn, server->name, name);
        discard_sp(sp);
        undo_producer();
        return -1;
    }
    CLIENT_NOTICE("%s: Added producer '%s' server '%s' to hash\n", fn, name, server->name);
    // All consumers of the producer ask for the map, but after the first successful raise the
    // request flag is set and the others return early; the one answer informs them all.
    for (lst_pos p = lst_first(producer->consumers); p != nullptr; p = lst_next(p))
        zelk_stat_get_map_from_server(static_cast<zelk_stat_cp_node *>(lst_data(p)), sp, name);
    return 0;
}

int zelk_stat_init_kernel_server(const char *name, zelk_apps_ioctl_instance_fn ioctl, int instance,
                                 zelk_stat_kernel_producer **records, uint32_t *capacity) {
    static const char fn[] = "zelk_stat_init_kernel_server";
    // The two ioctls go through a temporary record before the mutex is taken, so a slow kernel
    // call does not block the tables, and a server that does not answer leaves no record.
    zelk_stat_server_rec probe{};
    probe.ioctl = ioctl;
    probe.instance = instance;
    uint32_t count = 0;
    if (kernel_op(&probe, ZELK_STAT_OP_PRODUCER_COUNT, &count, sizeof count) < 0)
        return -1;
    if (count == 0) {
        CLIENT_NOTICE("%s: No producers for kernel server '%s'\n", fn, name);
        return 0;
    }
    // The limit bounds both the multiplication and the allocation below, as the count comes from
    // outside.
    if (count > ZELK_STAT_MAX_KERNEL_PRODUCERS) {
        CLIENT_NOTICE("%s: Kernel server '%s' lists %u producers, more than %d\n", fn, name, count,
                      ZELK_STAT_MAX_KERNEL_PRODUCERS);
        return -1;
    }
    // The buffer is shared by successive servers and grows when needed: for counts 4, 2 and 9 it
    // is allocated at the first and third. Capacity is zeroed together with the free, so a failed
    // allocation leaves a consistent pair for the caller to release.
    if (*capacity < count) {
        FREE_BYTES(*records, *capacity * sizeof(zelk_stat_kernel_producer));
        *capacity = 0;
        *records = reinterpret_cast<zelk_stat_kernel_producer *>(
            BYTES(count * sizeof(zelk_stat_kernel_producer)));
        if (*records == nullptr) {
            CLIENT_NOTICE("%s: Failed to allocate %d producers for kernel server '%s'\n", fn,
                          static_cast<int>(count), name);
            return -1;
        }
        *capacity = count;
    }
    if (kernel_op(&probe, ZELK_STAT_OP_PRODUCER_LIST, *records,
                  count * sizeof(zelk_stat_kernel_producer)) < 0)
        return -1;
    LOCK();
    zelk_stat_server_rec *server = zelk_stat_find_or_add_server(name, ZELK_STAT_SERVER_KERNEL);
    if (server == nullptr) {
        UNLOCK();
        return -1;
    }
    server->ioctl = ioctl;
    server->instance = instance;
    for (uint32_t i = 0; i < count; i++) {
        const zelk_stat_kernel_producer &r = (*records)[i];
        // The name is checked before it is used as a string. A bad record is skipped, not fatal,
        // and since it sets no mark, it cannot keep an sp alive through the sweep.
        if (!terminated(r.name) || r.name[0] == '\0' ||
            r.num_categories > ZELK_STAT_MAX_CATEGORIES) {
            CLIENT_NOTICE("%s: Kernel server '%s' lists a bad producer record %u\n", fn, name, i);
            continue;
        }
        zelk_stat_insert_producer_to_hash(server, r.name, r.num_categories, r.timestamp);
    }
    // Has to follow the whole loop: before that, producers further down the listing are still
    // unmarked and would be dropped.
    sweep_unlisted(server);
    UNLOCK();
    return 0;
}

// For a range of 0 to 1 the IPv4 servers are named "zt_0" and "zt_1", plus "zt_drv" in user mode;
// IPv6 uses "zt6v_" in their place. The loop ends at the first server that fails.
int zelk_stat_init_kernel_servers_multik(int first, int last, int ipv6) {
    const char *prefix = ipv6 ? "zt6v_" : "zt_";
    zelk_stat_kernel_producer *records = nullptr;
    uint32_t capacity = 0;
    int rc = 0;
    char name[ZELK_STAT_NAME_SIZE];
    for (int i = first; rc == 0 && i <= last; i++) {
        snprintf(name, sizeof name, "%s%d", prefix, i);
        rc = zelk_stat_init_kernel_server(name,
                                          ipv6 ? zelk_apps_host.zelk_apps_ioctl_instance6_cb
                                               : zelk_apps_host.zelk_apps_ioctl_instance_cb,
                                          i, &records, &capacity);
    }
    // In user mode there is also a server behind the kernel's own ioctl, asked after the instances
    // and as instance 0.
    if (rc == 0 && plat_is_user_mode()) {
        snprintf(name, sizeof name, "%s%s", prefix, "drv");
        rc = zelk_stat_init_kernel_server(name,
                                          ipv6 ? zelk_apps_host.zelk_apps_ioctl_kernel6_cb
                                               : zelk_apps_host.zelk_apps_ioctl_kernel_cb,
                                          0, &records, &capacity);
    }
    // One release for all the servers, reached on success and failure alike; records is null if
    // nothing was allocated.
    FREE_BYTES(records, capacity * sizeof(zelk_stat_kernel_producer));
    return rc;
}

int zelk_stat_init_remote_servers(void) {
    static const char fn[] = "zelk_stat_init_remote_servers";
    zelk_stat_conf conf{};
    if (zelk_stat_read_conf(&conf) != 0) {
        CLIENT_NOTICE("%s: Failed to read producer from conf file\n", fn);
        return -1;
    }
    // This process's entries are "<server name>,<owner>": compared through the ','.
    char local[ZELK_STAT_NAME_SIZE], prefix[ZELK_STAT_NAME_SIZE + 1];
    zelk_stat_server_name(local);
    // The comma closes the name: with local name "app,12" the prefix "app,12," does not match an
    // entry of "app,123,x". The extra byte in prefix makes room for it after 31 characters.
    snprintf(prefix, sizeof prefix, "%s,", local);
    // The loop relies on more being set before the first read, so an empty configuration is not
    // read at all.
    int rc = 0, more = zelk_stat_conf_count(&conf) > 0;
    while (rc == 0 && more) {
        char producer[ZELK_STAT_NAME_SIZE] = {}, key[ZELK_STAT_NAME_SIZE] = {};
        int timestamp = 0;
        if (zelk_stat_conf_read_next_producer(&conf, producer, sizeof producer, key, sizeof key,
                                              &timestamp, &more) != 0) {
            CLIENT_NOTICE("%s: Failed to read producer from conf file\n", fn);
            rc = -1;
            break;
        }
        if (strncmp(key, prefix, strlen(prefix)) == 0) {
            LOCK();
            zelk_stat_server_rec *server =
                zelk_stat_find_or_add_server(ZELK_STAT_LOCAL_SERVER_NAME, ZELK_STAT_SERVER_LOCAL);
            // A category count of 0 is enough for a local producer, as local_map asks the server
            // for the real number.
            if (server == nullptr ||
                zelk_stat_insert_producer_to_hash(server, producer, 0,
                                                  static_cast<uint32_t>(timestamp)) != 0) {
                CLIENT_NOTICE("%s: Failed to insert producer '%s' server '%s' to producers hash\n",
                              fn, producer, key);
                rc = -1;
            }
            UNLOCK();
            continue;
        }
        char format[32], name[32] = {}, pid[32] = {}, owner[32] = {};
        // Builds "%31[^,],%31[^,],%31[^,]", so each field fits its 32-byte buffer with the
        // terminator.
        snprintf(format, sizeof format, "%%%d[^,],%%%d[^,],%%%d[^,]", 31, 31, 31);
        // Entries that do not have all three fields are passed over without ending the loop.
        if (sscanf(key, format, name, pid, owner) != 3)
            continue;
        char server[2 * ZELK_STAT_NAME_SIZE + 2];
        snprintf(server, sizeof server, "%s,%s,", name, pid);
        // The process of this entry is gone, so everything under its "name,pid," prefix is taken
        // out of the configuration; the final comma keeps pid 12 from matching 123.
        if (!VqProcessExist(atoi(pid), 0)) {
            zelk_stat_remove_server_from_conf(server, strlen(server));
            continue;
        }
        // Cuts the final comma, which is needed for the removal above but not in the message.
        server[strlen(server) - 1] = '\0';
        CLIENT_NOTICE("%s: Failed to create socket for control conn of server '%s'\n", fn, server);
    }
    zelk_stat_destroy_conf(&conf);
    return rc;
}

void zelk_stat_fini_remote_servers(void) {
    hash_iter_t *it = hash_iterator_create(zelk_stat_client.servers, "servers_hash");
    if (it == nullptr) {
        CLIENT_NOTICE("%s: Failed to create iterator for servers_hash\n",
                      "zelk_stat_fini_remote_servers");
        return;
    }
    while (hash_iterator_next_ent(it)) {
        auto *server = reinterpret_cast<zelk_stat_server_rec *>(hash_iterator_get_val(it));
        if (server->type == ZELK_STAT_SERVER_REMOTE && server->control_conn >= 0) {
            close(server->control_conn);
            // Reset so that zelk_stat_free_server does not close the same descriptor a second
            // time, when the number may already belong to something else.
            server->control_conn = -1;
        }
    }
    hash_iterator_destroy(it);
}

// ---- consumers and maps ----

int zelk_stat_add_producer_internal(zelk_stat_consumer *consumer, zelk_stat_producer_rec *producer,
                                    zelk_stat_state_fn state_cb, void *arg) {
    static const char fn[] = "zelk_stat_add_producer_internal";
    // A destroyed consumer may still be referenced elsewhere, but it gets no new nodes.
    if (consumer->destroyed.load() != 0) {
        CLIENT_NOTICE("%s: Consumer %s already destroyed\n", fn, consumer->name);
        return -1;
    }
    auto *node = NEW(zelk_stat_cp_node);
    if (node == nullptr || !lst_insert_at_start(producer->consumers, node, "producer_consumers")) {
        CLIENT_NOTICE("%s: Failed to create consumer for producer %s\n", fn, producer->name);
        DELETE(node);
        return -1;
    }
    node->producer = producer;
    node->state_cb = state_cb;
    node->arg = arg;
    node->consumer = consumer;
    // The node's own reference, given back when the producer is freed or in the failure path
    // below.
    ZELK_STAT_HOLD(consumer, consumer);
    // With no server offering the producer, the node still stays on the list: when an sp appears,
    // discovery walks this list and asks for its map.
    if (lst_nelements(producer->sps) == 0) {
        CLIENT_NOTICE("%s: Producer %s does not exist on any sp\n", fn, producer->name);
        notify(node, ZELK_STAT_DOWN);
        return 0;
    }
    for (lst_pos p = lst_first(producer->sps); p != nullptr; p = lst_next(p)) {
        if (zelk_stat_get_map_from_server(node, static_cast<zelk_stat_sp *>(lst_data(p)),
                                          producer->name) != 0) {
            // A failed request undoes the whole registration. State records already scheduled hold
            // copies of the node's fields and their own consumer reference, so deleting the node
            // does not affect them.
            lst_delete_val_one(producer->consumers, node);
            ZELK_STAT_RELEASE(consumer, consumer);
            DELETE(node);
            return -1;
        }
    }
    return 0;
}

// Ends in one of three ways: the map is known and the status is told at once, a request is under
// way, or a new query is raised. All three return 0, while -1 means that no answer can be
// expected.
int zelk_stat_get_map_from_server(zelk_stat_cp_node *node, zelk_stat_sp *sp, const char *producer) {
    static const char fn[] = "zelk_stat_get_map_from_server";
    zelk_stat_consumer *consumer = node->consumer;
    if (consumer->destroyed.load() != 0) {
        CLIENT_NOTICE("%s: Consumer %s already destroyed\n", fn, consumer->name);
        return -1;
    }
    if (sp->categories != nullptr) {
        CLIENT_NOTICE("%s: Server %s already enabled for producer %s\n", fn, sp->key.server,
                      producer);
        notify(node, zelk_stat_producer_status(node->producer));
        return 0;
    }
    // The pending answer notifies all nodes of the producer, and this node is already on that
    // list, so a second query would be redundant.
    if ((sp->flags & ZELK_STAT_SP_MAP_REQUESTED) != 0)
        return 0;
    auto *q = NEW(zelk_stat_map_query);
    if (q == nullptr) {
        CLIENT_NOTICE("%s: Failed to allocate opaque for map of size %d for sp %s%s\n", fn,
                      static_cast<int>(sizeof(zelk_stat_map_query)), sp->key.server, producer);
        return -1;
    }
    const zelk_stat_server_rec *server = sp->server;
    // The query takes copies of the names and of the server's fields, not pointers to the records,
    // because it runs later and without the mutex, when the sp may be gone.
    copy_name(q->server, server->name);
    copy_name(q->producer, producer);
    q->type = server->type;
    q->category_count = sp->category_count;
    q->ioctl = server->ioctl;
    q->instance = server->instance;
    q->device_id = server->device_id;
    q->transport_value = server->transport_value;
    q->consumer = consumer;
    // Keeps the consumer alive while the query is under way; zelk_stat_free_map_query gives the
    // reference back.
    ZELK_STAT_HOLD(consumer, consumer);
    if (T_trigger_raise(zelk_stat_client.map_trigger, env_of(consumer), q, consumer) != 0) {
        CLIENT_NOTICE("%s: Failed to raise the map of sp %s%s\n", fn, sp->key.server, producer);
        zelk_stat_free_map_query(q);
        return -1;
    }
    // Set only after the raise succeeded, so a failure does not block the next consumer from
    // asking.
    sp->flags |= ZELK_STAT_SP_MAP_REQUESTED;
    return 0;
}

void zelk_stat_map_trigger(void *query) {
    auto *q = static_cast<zelk_stat_map_query *>(query);
    // The type indexes the operations table, so it is checked before the lookup.
    if (q->type >= ZELK_STAT_SERVER_TYPES) {
        zelk_stat_free_map_query(q);
        return;
    }
    zelk_stat_server_ops_table[q->type].get_map(q);
}

void zelk_stat_handle_map_result(zelk_stat_map_query *q) {
    static const char fn[] = "zelk_stat_handle_map_result";
    LOCK();
    // The sp is looked up again by name, as it may have been deleted while the map was fetched.
    // Its producer is then found through the producers table, so its consumers still learn the
    // status.
    zelk_stat_sp *sp = zelk_stat_find_sp(q->server, q->producer);
    zelk_stat_producer_rec *producer =
        sp != nullptr ? sp->producer
                      : reinterpret_cast<zelk_stat_producer_rec *>(hash_lookup(
                            zelk_stat_client.producers, reinterpret_cast<uintptr_t>(q->producer)));
    if (sp == nullptr)
        CLIENT_NOTICE("%s: Could not find sp data %s/%s\n", fn, q->server, q->producer);
    bool got = false;
    if (sp != nullptr) {
        sp->flags &= ~ZELK_STAT_SP_MAP_REQUESTED; // answered: a later consumer may ask again
        // Categories that are already there win, and the new result is freed with the query;
        // replacing them would invalidate the places in the sids index.
        if (q->result != nullptr && sp->categories != nullptr)
            CLIENT_NOTICE("%s: Server '%s' already enabled in producer '%s'\n", fn, q->server,
                          q->producer);
        else if (q->result != nullptr)
            got = zelk_stat_create_sp_categories(sp, q->result) == 0;
    }
    // Computed after the categories were created, so that this sp counts as enabled in the status
    // that goes out.
    const int status = producer != nullptr ? zelk_stat_producer_status(producer) : ZELK_STAT_DOWN;
    if (producer != nullptr)
        for (lst_pos p = lst_first(producer->consumers); p != nullptr; p = lst_next(p))
            notify(static_cast<zelk_stat_cp_node *>(lst_data(p)), status);
    CLIENT_NOTICE("%s: %s map of producer '%s' server '%s' (status %s)\n", fn,
                  got ? "Got" : "Failed to get", q->producer, q->server, status_name(status));
    // Freed under the mutex because it also drops the consumer reference, and releases whatever
    // part of the map the sp did not take over.
    zelk_stat_free_map_query(q);
    UNLOCK();
}

int zelk_stat_create_sp_categories(zelk_stat_sp *sp, zelk_stat_map_result *result) {
    static const char fn[] = "zelk_stat_create_sp_categories";
    if (sp->categories != nullptr) {
        CLIENT_NOTICE("%s: Server '%s' already enabled in producer '%s'\n", fn, sp->key.server,
                      sp->key.producer);
        return -1;
    }
    if (result->count == 0)
        return -1;
    auto *categories = reinterpret_cast<zelk_stat_sp_category *>(
        BYTES(result->count * sizeof(zelk_stat_sp_category)));
    if (categories == nullptr)
        return -1;
    // Attached to the sp at full length before being filled. The slots start zeroed, and the
    // destroy function skips those without a mapping, so it can clean up from any point of the
    // loop.
    sp->categories = categories;
    sp->num_categories = result->count;
    uint32_t offset = 0;
    size_t at = 0; // in a flat result
    for (uint32_t i = 0; i < result->count; i++) {
        zelk_stat_sp_category &c = categories[i];
        // A kernel map is one flat buffer and is copied out piece by piece; a local map has a
        // buffer per category, which is handed over without copying.
        if (result->flat != nullptr) {
            const uint32_t stats =
                load32(result->flat + at + offsetof(zelk_stat_map_entry, stat_count));
            const size_t bytes = zelk_stat_mapping_size(stats);
            c.mapping = reinterpret_cast<zelk_stat_category_mapping *>(BYTES(bytes));
            if (c.mapping != nullptr) {
                memcpy(c.mapping, result->flat + at + sizeof(zelk_stat_map_entry), bytes);
                c.mapping_bytes = static_cast<uint32_t>(bytes);
            }
            // Advances even when the allocation failed; the null check below then ends the
            // function.
            at += sizeof(zelk_stat_map_entry) + bytes;
        } else {
            c.mapping = static_cast<zelk_stat_category_mapping *>(result->entries[i].mapping);
            c.mapping_bytes =
                static_cast<uint32_t>(zelk_stat_mapping_size(result->entries[i].stat_count));
            result->entries[i].mapping = nullptr; // passes to the sp
        }
        if (c.mapping == nullptr) {
            zelk_stat_destroy_sp_categories(sp);
            return -1;
        }
        const uint32_t size = c.mapping->category.data_size;
        // Local maps do not pass through zelk_stat_check_kernel_map, so the size limits are
        // applied here for both kinds, and a size of 0 is refused like a failed allocation.
        c.data = size > 0 && size <= ZELK_STAT_MAX_CATEGORY_DATA ? BYTES(size) : nullptr;
        if (c.data == nullptr) {
            CLIENT_NOTICE("%s: Failed to allocate sp '%s' producer '%s' data_buffer %d\n", fn,
                          sp->key.server, sp->key.producer, static_cast<int>(size));
            zelk_stat_destroy_sp_categories(sp);
            return -1;
        }
        if (!walk_sid_keys(sp, static_cast<int32_t>(i), c.mapping, add_sid)) {
            zelk_stat_destroy_sp_categories(sp);
            return -1;
        }
        // Categories lie end to end in shared memory: sizes 100, 40 and 8 give offsets 0, 100 and
        // 140, and a segment size of 148.
        c.shm_offset = offset;
        offset += size;
    }
    sp->shm.size = offset;
    return 0;
}

void zelk_stat_destroy_sp_categories(zelk_stat_sp *sp) {
    for (uint32_t i = 0; sp->categories != nullptr && i < sp->num_categories; i++) {
        zelk_stat_sp_category &c = sp->categories[i];
        if (c.mapping == nullptr)
            continue;
        // The index goes first, as its keys are built from the names in the mapping freed below.
        walk_sid_keys(sp, static_cast<int32_t>(i), c.mapping,
                      [&](const char *key, const zelk_stat_sid_value &v) {
                          remove_sid(key, sp, v.category);
                          return true;
                      });
        // The data buffer's size is stored in the mapping, so the mapping must be freed after it.
        FREE_BYTES(c.data, c.mapping->category.data_size);
        FREE_BYTES(c.mapping, c.mapping_bytes);
    }
    FREE_BYTES(sp->categories, sp->num_categories * sizeof(zelk_stat_sp_category));
    // A null pointer here is what marks the sp as having no map, for the status count as well as
    // for later map requests.
    sp->categories = nullptr;
    sp->num_categories = 0;
    zelk_stat_shmem_free(&sp->shm);
    sp->shm.size = 0;
}

int zelk_stat_producer_status(const zelk_stat_producer_rec *producer) {
    int sps = 0, enabled = 0;
    // An sp is enabled once it has categories. Two enabled out of three is partially up, three of
    // three is up, and none, or no sps at all, is down.
    for (lst_pos p = lst_first(producer->sps); p != nullptr; p = lst_next(p)) {
        sps++;
        enabled += static_cast<const zelk_stat_sp *>(lst_data(p))->categories != nullptr;
    }
    if (enabled == 0)
        return ZELK_STAT_DOWN;
    return enabled == sps ? ZELK_STAT_UP : ZELK_STAT_PARTIALLY_UP;
}

void zelk_stat_free_map_result(zelk_stat_map_result *result) {
    if (result == nullptr)
        return;
    // A result has either a flat buffer or separate entries; the unused form is null and is
    // skipped by the null tests.
    FREE_BYTES(result->flat, result->flat_size);
    // Goes by capacity, so that all allocated entries are covered. Mappings passed on to an sp
    // were set to null and are not freed twice.
    for (uint32_t i = 0; result->entries != nullptr && i < result->capacity; i++)
        FREE_BYTES(result->entries[i].mapping,
                   zelk_stat_mapping_size(result->entries[i].stat_count));
    free_entries(result->entries, result->capacity);
    DELETE(result);
}

void zelk_stat_free_map_query(zelk_stat_map_query *query) {
    if (query == nullptr)
        return;
    // This release may be the last one and delete the consumer, so nothing after it uses that
    // pointer.
    if (query->consumer != nullptr)
        ZELK_STAT_RELEASE(consumer, query->consumer);
    zelk_stat_free_map_result(query->result);
    zelk_stat_free_accel_query(query->accel);
    DELETE(query);
}

// ---- data ----

bool zelk_stat_walk_data_entries(const uint8_t *entries, uint32_t size, uint32_t count, bool shm,
                                 bool (*visit)(const uint8_t *, uint32_t, void *), void *ctx) {
    // at does not exceed size: the header is checked first, then the data against what remains
    // after it. Both tests subtract instead of adding, so a huge data_length cannot wrap around.
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (entries == nullptr || size - at < sizeof(zelk_stat_data_entry))
            return false;
        const uint8_t *e = entries + at;
        const uint32_t length = load32(e + offsetof(zelk_stat_data_entry, data_length));
        // With shared memory the data is not in the answer: an entry with data_length 4096 then
        // takes up only its header, and the next one follows directly.
        const uint32_t bytes = shm ? 0 : length;
        if (bytes > size - at - sizeof(zelk_stat_data_entry) ||
            !terminated(reinterpret_cast<const char *>(e)) ||
            !terminated(reinterpret_cast<const char *>(e) + ZELK_STAT_NAME_SIZE))
            return false;
        // A visitor that has seen enough ends the walk, which still counts as success; false is
        // reserved for an answer that does not fit its size or has an unterminated name.
        if (!visit(e, i, ctx))
            return true;
        at += sizeof(zelk_stat_data_entry) + bytes;
    }
    return true;
}

namespace {

bool visit_data_entry(const uint8_t *entry, uint32_t, void *ctx) {
    static const char fn[] = "zelk_stat_handle_data_result";
    auto *walk = static_cast<DataWalk *>(ctx);
    const zelk_stat_data_result *r = walk->result;
    zelk_stat_data_entry e;
    // A local copy gives aligned access to the header fields; the raw pointer is still passed on
    // for the data behind it.
    memcpy(&e, entry, sizeof e);
    SidKey key;
    category_key(key, e.producer, e.category);
    const zelk_stat_sid_value *v = nullptr;
    if (auto *list = reinterpret_cast<lst_t *>(
            hash_lookup(zelk_stat_client.sids, reinterpret_cast<uintptr_t>(key)))) {
        // The key is the same on each server, so the place is picked by server name: an answer
        // from "zt_1" must not fill the categories of "zt_0".
        for (lst_pos p = lst_first(list); p != nullptr && v == nullptr; p = lst_next(p)) {
            const auto *candidate = static_cast<const zelk_stat_sid_value *>(lst_data(p));
            if (strncmp(candidate->sp->key.server, r->server, ZELK_STAT_NAME_SIZE) == 0)
                v = candidate;
        }
    }
    if (v == nullptr) {
        walk->failures++;
        CLIENT_NOTICE("%s: Request failed for category %s.%s server '%s'\n", fn, e.producer,
                      e.category, r->server);
        // Returns true although the category failed, so that the remaining entries are still
        // handled; failures are reported through the counter.
        return true;
    }
    zelk_stat_sp *sp = v->sp;
    zelk_stat_sp_category &c = sp->categories[v->category];
    // A different timestamp means the producer was registered again since the map was read, so the
    // buffer sizes no longer apply. The whole sp is dropped, and a later discovery can insert it
    // anew.
    if (c.mapping == nullptr || c.mapping->category.timestamp != e.timestamp ||
        e.status == ZELK_STAT_STATUS_REFUSED) {
        walk->failures++;
        c.flags = 0;
        CLIENT_NOTICE("%s: Producer %s changed on server '%s'\n", fn, e.producer, r->server);
        // Deleting the sp also removes its categories and index places, so sp, c and v must not be
        // used after this call.
        zelk_stat_delete_sp(sp);
        return true;
    }
    // The length must match exactly, because copy_inline copies the mapping's size without looking
    // at the entry again.
    if (e.data_length != c.mapping->category.data_size || e.status != ZELK_STAT_STATUS_SERVED) {
        walk->failures++;
        if ((c.flags & ZELK_STAT_CAT_REQUESTED) != 0)
            c.flags &= ~ZELK_STAT_CAT_VALID;
        CLIENT_NOTICE("%s: Request failed for category %s.%s server '%s'\n", fn, e.producer,
                      e.category, r->server);
        return true;
    }
    // Marked valid before the copy and unmarked again below if the copy fails.
    c.flags |= ZELK_STAT_CAT_REQUESTED | ZELK_STAT_CAT_VALID;
    if (zelk_stat_server_ops_table[sp->server->type].copy_data(sp, v->category, entry) != 0) {
        walk->failures++;
        c.flags &= ~ZELK_STAT_CAT_VALID;
        CLIENT_NOTICE("%s: Request failed for category %s.%s server '%s'\n", fn, e.producer,
                      e.category, r->server);
        return true;
    }
    CLIENT_NOTICE("%s: Request succeeded for category %s.%s server '%s\n", fn, e.producer,
                  e.category, r->server);
    return true;
}

// Counts the entries a walk reached.
bool count_entry(const uint8_t *, uint32_t, void *ctx) {
    ++*static_cast<uint32_t *>(ctx);
    return true;
}

} // namespace

void zelk_stat_handle_data_result(void *result) {
    static const char fn[] = "zelk_stat_handle_data_result";
    auto *r = static_cast<zelk_stat_data_result *>(result);
    // A comma in the server's name, as in "name,pid", stands for a remote server, whose data is
    // read from shared memory and not from the answer.
    const bool shm = strchr(r->server, ',') != nullptr;
    LOCK();
    DataWalk walk{r};
    uint32_t fit = 0;
    // A first pass counts the entries that are whole, and the second handles exactly those. The
    // visitor can therefore work on its entry without bounds checks of its own.
    if (!zelk_stat_walk_data_entries(r->entries, r->size, r->count, shm, count_entry, &fit))
        CLIENT_NOTICE("%s: Data of server '%s' ends inside entry %u of %u\n", fn, r->server, fit,
                      r->count);
    zelk_stat_walk_data_entries(r->entries, r->size, fit, shm, visit_data_entry, &walk);
    // Entries that were cut off count as failed: with 5 expected and 2 whole, 3 are added.
    walk.failures += r->count - fit;
    zelk_stat_request *request = r->request;
    if (request != nullptr) {
        request->returned++;
        // The server as a whole counts as failed only if none of its categories could be used; a
        // partial answer does not.
        if (walk.failures == r->count)
            request->failed++;
        // The last server to return completes the request, whether it succeeded or not, so the
        // callback runs once the outcome is known for all.
        if (request->returned >= request->asked) {
            CLIENT_NOTICE("%s: All servers returned for request %p, calling user's callback\n", fn,
                          static_cast<void *>(request));
            zelk_stat_sched_user_data_cb(request);
        }
    }
    // Drops the result's hold on the request, so it comes after the last use of request; the
    // scheduled callback has its own hold.
    zelk_stat_free_data_result(r);
    UNLOCK();
}

void zelk_stat_free_data_result(zelk_stat_data_result *result) {
    if (result == nullptr)
        return;
    if (result->request != nullptr)
        ZELK_STAT_RELEASE(request, result->request);
    FREE_BYTES(result->entries, result->size);
    zelk_stat_free_accel_query(result->accel);
    DELETE(result);
}

int zelk_stat_sched_user_data_cb(zelk_stat_request *request) {
    if (request->destroyed.load() != 0) {
        CLIENT_NOTICE("%s: Request already destroyed\n", "zelk_stat_sched_user_data_cb");
        return -1;
    }
    // Taken before the raise, so the request cannot go away while the callback is pending. The
    // reference is dropped after the callback, in zelk_stat_drop_request, or right below on
    // failure.
    ZELK_STAT_HOLD(request, request);
    if (T_trigger_raise(zelk_stat_client.data_trigger, env_of(request->consumer), request,
                        request->consumer) != 0) {
        ZELK_STAT_RELEASE(request, request);
        return -1;
    }
    return 0;
}

int zelk_stat_sched_user_init_cb(zelk_stat_cp_node *node) {
    static const char fn[] = "zelk_stat_sched_user_init_cb";
    zelk_stat_consumer *consumer = node->consumer;
    if (consumer->destroyed.load() != 0) {
        CLIENT_NOTICE("%s: Consumer %s already destroyed\n", fn, consumer->name);
        return -1;
    }
    auto *state = NEW(zelk_stat_state_record);
    if (state == nullptr) {
        CLIENT_NOTICE("%s: Failed to allocate user_init_opq\n", fn);
        return -1;
    }
    // The record carries copies of what the callback needs, so the node may change status again or
    // be deleted before the callback runs.
    copy_name(state->producer, node->producer->name);
    state->old_status = node->prev_status;
    state->new_status = node->cur_status;
    state->consumer = consumer;
    state->state_cb = node->state_cb;
    state->arg = node->arg;
    ZELK_STAT_HOLD(consumer, consumer);
    if (T_trigger_raise(zelk_stat_client.state_trigger, env_of(consumer), state, consumer) != 0) {
        // Frees the record and gives back the reference taken just above, so the failure leaves
        // the consumer's count unchanged.
        zelk_stat_drop_state(state);
        return -1;
    }
    return 0;
}

void zelk_stat_call_user_data_cb(void *request) {
    auto *r = static_cast<zelk_stat_request *>(request);
    // The callback runs without the mutex, and the request stays alive through the reference taken
    // when it was scheduled; the mutex is taken afterwards for the release.
    if (r->data_cb != nullptr)
        r->data_cb(r->consumer, r, r->arg);
    LOCK();
    ZELK_STAT_RELEASE(request, r);
    UNLOCK();
}

void zelk_stat_call_user_init_cb(void *state) {
    auto *s = static_cast<zelk_stat_state_record *>(state);
    // s itself is passed to the callback and freed right after it, so a callback must not keep the
    // pointer.
    if (s->state_cb != nullptr)
        s->state_cb(s->consumer, s, s->old_status, s->new_status, s->arg);
    LOCK();
    zelk_stat_drop_state(s);
    UNLOCK();
}

void zelk_stat_drop_map_query(void *query) {
    zelk_stat_free_map_query(static_cast<zelk_stat_map_query *>(query));
}

void zelk_stat_drop_state(void *state) {
    auto *s = static_cast<zelk_stat_state_record *>(state);
    // The reference was taken in zelk_stat_sched_user_init_cb; the record has to be freed after
    // this, since the pointer is read from it.
    ZELK_STAT_RELEASE(consumer, s->consumer);
    DELETE(s);
}

void zelk_stat_drop_request(void *request) {
    // Only the pending callback's reference is given back; the request itself stays while others
    // hold it.
    ZELK_STAT_RELEASE(request, static_cast<zelk_stat_request *>(request));
}

void zelk_stat_drop_data_result(void *result) {
    zelk_stat_free_data_result(static_cast<zelk_stat_data_result *>(result));
}

// ---- crafted answers ----

bool zelk_stat_check_kernel_map(const uint8_t *map, size_t size, const zelk_stat_map_entry *sizes,
                                uint32_t count) {
    // Both the sizes and the contents of the map are checked here once, so that the later copying
    // and key building can follow its counts and names directly.
    size_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t stats = sizes[i].stat_count;
        if (stats > ZELK_STAT_MAX_STATS)
            return false;
        const size_t bytes = zelk_stat_mapping_size(stats);
        // at does not exceed size, since each step was checked before it was added, so the
        // subtraction cannot wrap.
        if (size - at < sizeof(zelk_stat_map_entry) + bytes)
            return false;
        const uint8_t *entry = map + at;
        // Descriptors are copied into locals because an entry's offset in the flat buffer gives no
        // alignment.
        zelk_stat_category_desc d;
        memcpy(&d, entry + sizeof(zelk_stat_map_entry), sizeof d);
        // The stat count has to agree in three places: the sizes from the first call, the entry
        // header and the category itself. walk_sid_keys loops by the last one,
        // zelk_stat_create_sp_categories sizes its copy by the header.
        if (!terminated(reinterpret_cast<const char *>(entry)) ||
            load32(entry + offsetof(zelk_stat_map_entry, stat_count)) != stats ||
            d.stat_count != stats || !terminated(d.name) || !terminated(d.producer) ||
            d.data_size == 0 || d.data_size > ZELK_STAT_MAX_CATEGORY_DATA)
            return false;
        uint32_t previous = 0; // the kind before: a column follows a table or a column
        for (uint32_t s = 0; s < stats; s++) {
            zelk_stat_desc st;
            memcpy(&st, entry + sizeof(zelk_stat_map_entry) + sizeof d + s * sizeof st, sizeof st);
            // An unknown kind is refused, and so is a column without a table before it: table,
            // column, column passes, while stat, column does not.
            const bool kind_ok =
                st.kind == ZELK_STAT_KIND_STAT || st.kind == ZELK_STAT_KIND_TABLE ||
                (st.kind == ZELK_STAT_KIND_COLUMN &&
                 (previous == ZELK_STAT_KIND_TABLE || previous == ZELK_STAT_KIND_COLUMN));
            if (!kind_ok || !terminated(st.name))
                return false;
            previous = st.kind;
        }
        at += sizeof(zelk_stat_map_entry) + bytes;
    }
    return true;
}

zelk_stat_accel_query *create_vqaq_opq(uint8_t device_id, void *owner, uint32_t operation,
                                       uintptr_t value) {
    // Null on failure is tolerated by the callers, which store the pointer as it is and carry on
    // without the accel query.
    auto *q = NEW(zelk_stat_accel_query);
    if (q == nullptr) {
        CLIENT_NOTICE("%s: failed to allocated opq for pzl_dev_id=%d ptr_for_cb=%p operation=%d\n",
                      "create_vqaq_opq", device_id, owner, static_cast<int>(operation));
        return nullptr;
    }
    q->device_id = device_id;
    // A plain back pointer without a reference: the owner holds this query and frees it, not the
    // other way round.
    q->owner = owner;
    q->operation = operation;
    q->value = value;
    return q;
}

void zelk_stat_free_accel_query(zelk_stat_accel_query *query) {
    DELETE(query);
}
