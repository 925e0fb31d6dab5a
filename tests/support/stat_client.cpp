// The client start-up of the tests.
#include "support/stat_client.h"

#include <algorithm>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "platform/plat_event.h"
#include "platform/plat_os.h"

namespace {

// Stands in for the host side of the statistics client by filling the global zelk_stat_client,
// then driving it from a test. The constructor must succeed before anything else is used, and pump
// runs the handlers that the triggers queue on the environment. Consumers and requests are counted
// objects released under the client lock, while send builds data results under that lock and hands
// them to the server types after dropping it. The listing calls sort their output, so a test does
// not depend on hash order.
std::vector<std::string> names_of(hash_t *hash, const char *(*name)(uintptr_t)) {
    std::vector<std::string> out;
    hash_iter_t *it = hash_iterator_create(hash, "test");
    while (it != nullptr && hash_iterator_next_ent(it))
        out.push_back(name(hash_iterator_get_val(it)));
    hash_iterator_destroy(it);
    std::sort(out.begin(), out.end());
    return out;
}

// The memory comes from ZT_KMALLOC because these objects end in the library's release functions,
// such as zelk_stat_free_data_result, and not in delete. T() value-initialises the object, so
// callers set only the fields they need.
template <class T>
T *zt_new() {
    void *p = ZT_KMALLOC(sizeof(T), "stat_client_test");
    return p != nullptr ? new (p) T() : nullptr;
}

} // namespace

StatClient::StatClient() {
    zelk_stat_client_tables &t = zelk_stat_client;
    // Clears whatever the global held, so a pointer that is not set below is null for the ok_
    // check.
    t = {};
    env_ = T_event_env_create();
    t.servers = hash_create(0, hash_strvalue, hash_strcmp, 0, "servers_hash");
    t.producers = hash_create(0, hash_strvalue, hash_strcmp, 0, "producers_hash");
    t.sps = hash_create(0, zelk_stat_sp_key_hash, zelk_stat_sp_key_cmp, 0, "sp_hash");
    t.sids = hash_create(0, hash_strvalue, hash_strcmp, 0, "sid_hash");
    t.consumers = lst_create("consumers");
    t.mutex = MtMutexCreate("stat_client");
    t.map_trigger = T_trigger_create("map", zelk_stat_map_trigger, zelk_stat_drop_map_query);
    t.state_trigger = T_trigger_create("state", zelk_stat_call_user_init_cb, zelk_stat_drop_state);
    t.data_trigger = T_trigger_create("data", zelk_stat_call_user_data_cb, zelk_stat_drop_request);
    t.data_result_trigger =
        T_trigger_create("data_result", zelk_stat_handle_data_result, zelk_stat_drop_data_result);
    // The connection side is not built: remote data waits here until the test drops it.
    t.remote_data_trigger =
        T_trigger_create("remote_data", zelk_stat_drop_data_result, zelk_stat_drop_data_result);
    // Both environments are the same one, so pump turns remote work as well as local work.
    t.remote_env = env_;
    // The release functions are set only when all four tables exist. The sids table is the one
    // that also frees its keys; the others pass null for that.
    if (t.servers && t.producers && t.sps && t.sids) {
        hash_set_destr(t.servers, zelk_stat_free_server, nullptr);
        hash_set_destr(t.producers, zelk_stat_free_producer, nullptr);
        hash_set_destr(t.sps, zelk_stat_free_sp, nullptr);
        hash_set_destr(t.sids, zelk_stat_free_sid_list, zelk_stat_free_sid_key);
        for (hash_t *h : {t.servers, t.producers, t.sps, t.sids})
            hash_dodestr(h);
    }
    // One missing piece makes the whole start-up count as failed, so a test should check ok()
    // first.
    ok_ = env_ && t.servers && t.producers && t.sps && t.sids && t.consumers && t.mutex &&
          t.map_trigger && t.state_trigger && t.data_trigger && t.data_result_trigger &&
          t.remote_data_trigger;
}

StatClient::~StatClient() {
    // The consumers' environment outlives their last count.
    zelk_stat_client_tables &t = zelk_stat_client;
    // These are the counts taken by add_all_producers. They go back while the tables and the
    // environment still exist.
    for (zelk_stat_consumer_elem *e : elems_) {
        ZELK_STAT_RELEASE(consumer, e->consumer);
        delete e;
    }
    lst_destroy(t.consumers);
    hash_destroy(t.sps);
    hash_destroy(t.sids);
    hash_destroy(t.producers);
    hash_destroy(t.servers);
    // The environment is destroyed before the triggers, so no trigger is gone while the
    // environment can still hold events for it.
    T_event_env_destroy(env_);
    for (T_trigger *g : {t.map_trigger, t.state_trigger, t.data_trigger, t.data_result_trigger,
                         t.remote_data_trigger})
        T_trigger_destroy(g);
    MtMutexDestroy(t.mutex);
    // Leaves no stale pointers in the global for the next StatClient.
    t = {};
}

// Stops at the first turn that returns zero or less. The cap ends the loop when handlers keep
// queueing new work; a return equal to max_turns means that work may remain.
int StatClient::pump(int max_turns) {
    int turns = 0;
    while (turns < max_turns && T_event_run_once(env_, 0) > 0)
        turns++;
    return turns;
}

zelk_stat_consumer *StatClient::consumer(const char *name) {
    auto *c = zt_new<zelk_stat_consumer>();
    if (c == nullptr)
        return nullptr;
    c->refcount = 1;
    c->env = env_;
    // Copies at most one byte less than the array holds, so the last byte keeps its initial zero
    // and a long name is cut.
    strncpy(c->name, name, sizeof c->name - 1);
    return c;
}

// The flag is set before the count is dropped, because c may be freed by the release and must not
// be touched after it.
void StatClient::destroy(zelk_stat_consumer *c) {
    c->destroyed = 1;
    lock_db("stat_client_test");
    ZELK_STAT_RELEASE(consumer, c);
    unlock_db("stat_client_test");
}

// The consumer gets a second count, owned by elems_ and returned in the destructor, so it outlives
// the creator's destroy. The lock covers both the list insert and the walk, so no producer can
// slip in between them under the same lock. The walk stops at the first failure, and producers
// attached before it stay attached.
int StatClient::add_all_producers(zelk_stat_consumer *c, zelk_stat_state_fn cb, void *arg) {
    auto *e = new zelk_stat_consumer_elem{c, cb, arg};
    lock_db("stat_client_test");
    ZELK_STAT_HOLD(consumer, c);
    // Recorded before the insert, so the element is freed in the destructor even when the insert
    // fails.
    elems_.push_back(e);
    int rc = lst_insert(zelk_stat_client.consumers, e, "consumers") ? 0 : -1;
    hash_iter_t *it = hash_iterator_create(zelk_stat_client.producers, "test");
    while (rc == 0 && it != nullptr && hash_iterator_next_ent(it))
        rc = zelk_stat_add_producer_internal(
            c, reinterpret_cast<zelk_stat_producer_rec *>(hash_iterator_get_val(it)), cb, arg);
    hash_iterator_destroy(it);
    unlock_db("stat_client_test");
    return rc;
}

zelk_stat_request *StatClient::request(zelk_stat_consumer *c, zelk_stat_data_fn cb, void *arg) {
    auto *r = zt_new<zelk_stat_request>();
    if (r == nullptr)
        return nullptr;
    r->refcount = 1;
    r->consumer = c;
    r->data_cb = cb;
    r->arg = arg;
    return r;
}

void StatClient::destroy(zelk_stat_request *r) {
    r->destroyed = 1;
    lock_db("stat_client_test");
    ZELK_STAT_RELEASE(request, r);
    unlock_db("stat_client_test");
}

// Works in two phases: under the lock it builds one result per entry in the sid list, then without
// the lock it passes each to its server type. An unknown key gives no list and returns 0.
int StatClient::send(zelk_stat_request *r, const std::string &producer,
                     const std::string &category) {
    // The key ends in a dot as well: producer "disk" and category "io" look up "disk.io.".
    const std::string key = producer + "." + category + ".";
    std::vector<zelk_stat_data_result *> results;
    lock_db("stat_client_test");
    auto *list = reinterpret_cast<lst_t *>(
        hash_lookup(zelk_stat_client.sids, reinterpret_cast<uintptr_t>(key.c_str())));
    for (lst_pos p = list != nullptr ? lst_first(list) : nullptr; p != nullptr; p = lst_next(p)) {
        const auto *v = static_cast<const zelk_stat_sid_value *>(lst_data(p));
        const zelk_stat_category_desc &d = v->sp->categories[v->category].mapping->category;
        // A comma in the server name selects the shared-memory form, which gets room for the entry
        // header only. With a data_size of 16, other servers get the header plus 16 bytes, while
        // data_length is 16 in both cases.
        const bool shm = strchr(v->sp->key.server, ',') != nullptr;
        auto *result = zt_new<zelk_stat_data_result>();
        if (result == nullptr)
            continue;
        result->size = sizeof(zelk_stat_data_entry) + (shm ? 0 : d.data_size);
        result->entries = static_cast<uint8_t *>(ZT_KMALLOC(result->size, "stat_client_test"));
        // Nothing has been counted or flagged yet, so the result can simply be freed and this
        // server skipped.
        if (result->entries == nullptr) {
            zelk_stat_free_data_result(result);
            continue;
        }
        memset(result->entries, 0, result->size);
        zelk_stat_data_entry e{};
        memcpy(e.category, d.name, sizeof e.category);
        memcpy(e.producer, v->sp->key.producer, sizeof e.producer);
        e.data_length = d.data_size;
        e.index = d.index;
        e.timestamp = d.timestamp;
        e.status = ZELK_STAT_STATUS_PENDING;
        // The entry is filled as a local and copied in as bytes, since the buffer is a plain byte
        // array.
        memcpy(result->entries, &e, sizeof e);
        result->count = 1;
        memcpy(result->server, v->sp->key.server, sizeof result->server);
        // Each result holds its own count on the request, so the request lasts while results are
        // outstanding even if its creator drops it.
        ZELK_STAT_HOLD(request, r);
        result->request = r;
        v->sp->categories[v->category].flags |= ZELK_STAT_CAT_REQUESTED;
        results.push_back(result);
    }
    // Raised for the whole batch before the first get_data call, so a handler never sees a partly
    // counted batch.
    r->asked += static_cast<uint32_t>(results.size());
    std::vector<uint32_t> types;
    for (zelk_stat_data_result *result : results) {
        // The type is read while the lock protects the server records, because the calls below run
        // without it.
        const auto *server = reinterpret_cast<const zelk_stat_server_rec *>(
            hash_lookup(zelk_stat_client.servers, reinterpret_cast<uintptr_t>(result->server)));
        types.push_back(server->type);
    }
    unlock_db("stat_client_test");
    // From here on the result belongs to get_data, and this loop does not touch it again.
    for (size_t i = 0; i < results.size(); i++)
        zelk_stat_server_ops_table[types[i]].get_data(results[i]);
    return static_cast<int>(results.size());
}

std::vector<std::string> StatClient::servers() const {
    return names_of(zelk_stat_client.servers, [](uintptr_t v) -> const char * {
        return reinterpret_cast<const zelk_stat_server_rec *>(v)->name;
    });
}

std::vector<std::string> StatClient::producers() const {
    return names_of(zelk_stat_client.producers, [](uintptr_t v) -> const char * {
        return reinterpret_cast<const zelk_stat_producer_rec *>(v)->name;
    });
}

std::vector<std::string> StatClient::sps() const {
    std::vector<std::string> out;
    hash_iter_t *it = hash_iterator_create(zelk_stat_client.sps, "test");
    while (it != nullptr && hash_iterator_next_ent(it)) {
        const auto *sp = reinterpret_cast<const zelk_stat_sp *>(hash_iterator_get_val(it));
        out.push_back(std::string(sp->key.server) + "/" + sp->key.producer);
    }
    hash_iterator_destroy(it);
    std::sort(out.begin(), out.end());
    return out;
}

// Counts keys, not list entries: a category carried by three servers under one key adds 1.
int StatClient::sid_keys() const {
    return hash_nelements(zelk_stat_client.sids);
}
