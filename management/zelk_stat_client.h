// The statistics client: the tables of servers (kernel instances, this process, other
// processes, acceleration devices), producers and server-producer pairs, the maps and data
// read from each server, producer status, and the triggers that tell consumers.
//
// The client's start-up (its tables, mutex, consumers list and triggers), consumers and
// requests are made outside the library, which only requires them as described here; every
// client record is allocated through zt_kmalloc_ex_ with file "zelk_stat_client" and freed
// with its sizeof.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "management/zelk_stat_producer.h"
#include "platform/plat_hash.h"
#include "platform/plat_list.h"
#include "zelk_apps.h"

struct T_event_env;
struct T_trigger;

enum zelk_stat_server_type {
    ZELK_STAT_SERVER_KERNEL = 0,
    ZELK_STAT_SERVER_LOCAL = 1,
    ZELK_STAT_SERVER_REMOTE = 2,
    ZELK_STAT_SERVER_ACCEL = 3,
    ZELK_STAT_SERVER_TYPES = 4
};

enum zelk_stat_status {
    ZELK_STAT_UNINITIALIZED = 0,
    ZELK_STAT_PARTIALLY_UP = 1,
    ZELK_STAT_UP = 2,
    ZELK_STAT_DOWN = 3
};

enum {
    ZELK_STAT_SP_SEEN = 0x1,          // listed by the server's last refresh
    ZELK_STAT_SP_MAP_REQUESTED = 0x2, // a map query is under way
    ZELK_STAT_CAT_REQUESTED = 0x1,
    ZELK_STAT_CAT_VALID = 0x2,
};

// Kernel answers are outside input: what the client accepts of them.
enum {
    ZELK_STAT_MAX_KERNEL_PRODUCERS = 4096,
    ZELK_STAT_MAX_CATEGORIES = 4096,
    ZELK_STAT_MAX_STATS = 65536,          // of one category
    ZELK_STAT_MAX_MAP_BYTES = 64u << 20,  // one map answer
    ZELK_STAT_MAX_DATA_BYTES = 256u << 20 // one data answer
};

// The record of a local server (this process): no ',' in it, so its data comes inline.
#define ZELK_STAT_LOCAL_SERVER_NAME "local"

struct zelk_stat_server_rec {
    char name[ZELK_STAT_NAME_SIZE];
    uint32_t type;
    int control_conn;                  // remote: -1 while none
    zelk_apps_ioctl_instance_fn ioctl; // kernel
    int instance;                      // kernel
    uint8_t device_id;                 // acceleration
    uintptr_t transport_value;         // acceleration
    lst_t *sps;                        // its server-producer records
};

struct zelk_stat_producer_rec {
    char name[ZELK_STAT_NAME_SIZE];
    lst_t *sps;       // server-producer records
    lst_t *consumers; // consumer-producer nodes, newest first
};

struct zelk_stat_sp_category {
    zelk_stat_category_mapping *mapping;
    uint32_t mapping_bytes; // as allocated
    uint8_t *data;          // mapping->category.data_size bytes
    uint32_t flags;
    uint32_t shm_offset;
};

// The sp hash's key: the server name and the producer name, 32 bytes each, zero padded.
struct zelk_stat_sp_key {
    char server[ZELK_STAT_NAME_SIZE];
    char producer[ZELK_STAT_NAME_SIZE];
};

struct zelk_stat_sp {
    zelk_stat_sp_key key;
    zelk_stat_server_rec *server;
    zelk_stat_producer_rec *producer;
    uint32_t flags;
    uint32_t category_count;           // as the server's list gave it
    uint32_t timestamp;                // as the server's list gave it
    zelk_stat_sp_category *categories; // NULL until the first map
    uint32_t num_categories;           // of categories
    zelk_stat_shmem shm;
};

// One element of a sid key's list: a server's place of the key.
struct zelk_stat_sid_value {
    zelk_stat_sp *sp;
    int32_t category;
    int32_t stat;  // -1 for the category's own key
    int32_t table; // -1 outside a table
    uint32_t row_size;
};

struct zelk_stat_consumer {
    std::atomic<int> refcount;
    std::atomic<int> destroyed;
    T_event_env *env; // NULL: the default environment
    char name[ZELK_STAT_NAME_SIZE];
};

struct zelk_stat_state_record;
typedef void (*zelk_stat_state_fn)(zelk_stat_consumer *consumer, zelk_stat_state_record *state,
                                   int old_status, int new_status, void *arg);

// On the consumers list: consumers that want every producer.
struct zelk_stat_consumer_elem {
    zelk_stat_consumer *consumer;
    zelk_stat_state_fn state_cb;
    void *arg;
};

struct zelk_stat_cp_node {
    zelk_stat_producer_rec *producer;
    int prev_status, cur_status;
    zelk_stat_state_fn state_cb;
    void *arg;
    zelk_stat_consumer *consumer; // counted
};

struct zelk_stat_request;
typedef void (*zelk_stat_data_fn)(zelk_stat_consumer *consumer, zelk_stat_request *request,
                                  void *arg);

struct zelk_stat_request {
    uint32_t asked, returned, failed; // servers, under the client mutex
    std::atomic<int> refcount;
    std::atomic<int> destroyed;
    zelk_stat_consumer *consumer;
    zelk_stat_data_fn data_cb;
    void *arg;
};

struct zelk_stat_accel_query {
    uint8_t device_id;
    void *owner; // the map query or the data result
    uint32_t operation;
    uintptr_t value;
};

// One server's answer to a request: data entries (headers alone when the server name holds a
// ',', else each with its data inline).
struct zelk_stat_data_result {
    char server[ZELK_STAT_NAME_SIZE];
    zelk_stat_request *request; // counted
    uint8_t *entries;
    uint32_t count;
    uint32_t size; // bytes of entries
    zelk_stat_accel_query *accel;
};

// A map as a server gave it: flat (kernel: per category a map entry, then its mapping) or
// per entry (local: each entry's mapping buffer of its own).
struct zelk_stat_map_result {
    uint32_t count;    // categories
    uint32_t capacity; // entries allocated
    zelk_stat_map_entry *entries;
    uint8_t *flat;
    size_t flat_size;
};

struct zelk_stat_map_query {
    char server[ZELK_STAT_NAME_SIZE];
    char producer[ZELK_STAT_NAME_SIZE];
    uint32_t type;
    zelk_stat_map_result *result;
    uint32_t category_count;
    zelk_stat_consumer *consumer; // counted
    zelk_apps_ioctl_instance_fn ioctl;
    int instance;
    uint8_t device_id;
    uintptr_t transport_value;
    zelk_stat_accel_query *accel;
};

struct zelk_stat_state_record {
    char producer[ZELK_STAT_NAME_SIZE];
    int old_status, new_status;
    zelk_stat_consumer *consumer; // counted
    zelk_stat_state_fn state_cb;
    void *arg;
};

// The process-wide tables, made by the client's start-up: the servers hash (name -> server),
// producers hash (name -> producer, released by zelk_stat_free_producer), sp hash
// (zelk_stat_sp_key -> sp, released by zelk_stat_free_sp, with zelk_stat_sp_key_hash and
// zelk_stat_sp_key_cmp), sid hash (key text -> list of zelk_stat_sid_value, key and list
// released by zelk_stat_free_sid_key and zelk_stat_free_sid_list), the consumers list, the
// client mutex and the triggers with their handlers (map: zelk_stat_map_trigger, state:
// zelk_stat_call_user_init_cb, data: zelk_stat_call_user_data_cb, data result:
// zelk_stat_handle_data_result, remote data: the connection side's). Tear down the sp hash
// first: its records unlink themselves from their producers and servers.
struct zelk_stat_client_tables {
    hash_t *servers, *producers, *sps, *sids;
    lst_t *consumers;
    uintptr_t mutex;
    T_trigger *map_trigger, *state_trigger, *data_trigger, *data_result_trigger,
        *remote_data_trigger;
    T_event_env *remote_env; // NULL: the default environment
};
extern zelk_stat_client_tables zelk_stat_client;

// The server-type table: get_map ends with zelk_stat_handle_map_result and owns the query;
// get_data owns the result; copy_data fills an sp category from a data entry (0 or -1).
struct zelk_stat_server_ops {
    int (*init)(void);
    int (*get_map)(zelk_stat_map_query *query);
    int (*get_data)(zelk_stat_data_result *result);
    int (*copy_data)(zelk_stat_sp *sp, uint32_t category, const uint8_t *entry);
    void (*fini)(void);
};
extern const zelk_stat_server_ops zelk_stat_server_ops_table[ZELK_STAT_SERVER_TYPES];

// ---- locks and counts ----
void lock_db(const char *location);
void unlock_db(const char *location);
void zelk_stat_consumer_hold(zelk_stat_consumer *consumer, const char *file, int line);
// Frees the consumer at 0, after removing its pending raises of the state, data, map and
// data-result triggers.
void zelk_stat_consumer_release(zelk_stat_consumer *consumer, const char *file, int line);
void zelk_stat_request_hold(zelk_stat_request *request, const char *file, int line);
void zelk_stat_request_release(zelk_stat_request *request, const char *file, int line);
#define ZELK_STAT_HOLD(kind, p) zelk_stat_##kind##_hold((p), "zelk_stat_client", __LINE__)
#define ZELK_STAT_RELEASE(kind, p) zelk_stat_##kind##_release((p), "zelk_stat_client", __LINE__)

// ---- the tables' release functions and key functions ----
void zelk_stat_free_server(uintptr_t server);
void zelk_stat_free_producer(uintptr_t producer);
void zelk_stat_free_sp(uintptr_t sp);
void zelk_stat_free_sid_key(uintptr_t key);
void zelk_stat_free_sid_list(uintptr_t list);
uint32_t zelk_stat_sp_key_hash(uintptr_t key);
int zelk_stat_sp_key_cmp(uintptr_t a, uintptr_t b);

// ---- servers and producers (under the client mutex unless said otherwise) ----
// The kernel request (a statistics command) to a server: slot 1 for the handle, then the
// server's ioctl function with its instance. Without the mutex. The slot's result.
int zelk_stat_read_from_kernel(const zelk_stat_server_rec *server, zelk_ioctl_request *request);
// Finds the server record or inserts one; NULL after the message.
zelk_stat_server_rec *zelk_stat_find_or_add_server(const char *name, uint32_t type);
// Adds a producer a server lists (its category count and timestamp): the sp is marked seen,
// made anew when the timestamp changed; a new producer is given to every consumer of the
// consumers list; a new sp is asked for its map by the producer's consumers. 0 or -1.
int zelk_stat_insert_producer_to_hash(zelk_stat_server_rec *server, const char *producer,
                                      uint32_t category_count, uint32_t timestamp);
// Removes an sp from the sp hash (which releases it).
void zelk_stat_delete_sp(zelk_stat_sp *sp);
zelk_stat_sp *zelk_stat_find_sp(const char *server, const char *producer);

// Kernel servers of the instances first..last (IPv4 "zt_<i>" through slot 3, IPv6
// "zt6v_<i>" through slot 11), and in user mode "zt_drv" ("zt6v_drv") through slot 10 (12).
// Without the mutex: it takes it itself. 0, or -1 when an instance's count failed.
int zelk_stat_init_kernel_servers_multik(int first, int last, int ipv6);
// One kernel server's refresh; *records is the reused producer buffer (*capacity records).
// 0, or -1 when its producer count or list cannot be read.
int zelk_stat_init_kernel_server(const char *name, zelk_apps_ioctl_instance_fn ioctl, int instance,
                                 zelk_stat_kernel_producer **records, uint32_t *capacity);
int zelk_stat_init_remote_servers(void);
void zelk_stat_fini_remote_servers(void);

// ---- consumers and maps ----
int zelk_stat_add_producer_internal(zelk_stat_consumer *consumer, zelk_stat_producer_rec *producer,
                                    zelk_stat_state_fn state_cb, void *arg);
int zelk_stat_get_map_from_server(zelk_stat_cp_node *node, zelk_stat_sp *sp, const char *producer);
// The map trigger's handler: the query's type's get_map.
void zelk_stat_map_trigger(void *query);
// Handles a map answer under the mutex and frees the query (and its result and consumer).
void zelk_stat_handle_map_result(zelk_stat_map_query *query);
// Installs a map's categories in an sp: 0 or -1 (nothing left of them). Local and remote
// results give their mapping buffers away (their entries' pointers are cleared).
int zelk_stat_create_sp_categories(zelk_stat_sp *sp, zelk_stat_map_result *result);
void zelk_stat_destroy_sp_categories(zelk_stat_sp *sp);
// The producer's status over its sps.
int zelk_stat_producer_status(const zelk_stat_producer_rec *producer);
void zelk_stat_free_map_query(zelk_stat_map_query *query);
void zelk_stat_free_map_result(zelk_stat_map_result *result);

// ---- data ----
// The data-result trigger's handler: the result's entries under the mutex, the request's
// counts, the data callback once every server returned; frees the result.
void zelk_stat_handle_data_result(void *result);
void zelk_stat_free_data_result(zelk_stat_data_result *result);
int zelk_stat_sched_user_data_cb(zelk_stat_request *request);
int zelk_stat_sched_user_init_cb(zelk_stat_cp_node *node);
// The data and state triggers' handlers.
void zelk_stat_call_user_data_cb(void *request);
void zelk_stat_call_user_init_cb(void *state);
// Drop functions of the triggers, for raises removed before they ran.
void zelk_stat_drop_map_query(void *query);
void zelk_stat_drop_state(void *state);
void zelk_stat_drop_request(void *request);
void zelk_stat_drop_data_result(void *result);

// ---- crafted answers: what a fuzz target calls ----
// Checks an op-3 answer of count categories whose stat counts the op-2 answer gave: each
// mapping carries the entry's own count, NUL-terminated names, kinds 1, 2 or 4 with every
// column after a table, a data size within ZELK_STAT_MAX_CATEGORY_DATA. true when it holds.
bool zelk_stat_check_kernel_map(const uint8_t *map, size_t size, const zelk_stat_map_entry *sizes,
                                uint32_t count);
// Walks a data answer: count entries of 80 bytes (shm) or 80 + data length, within size,
// with NUL-terminated names. Calls visit(entry, index) for each; false at the first entry that
// does not fit (the ones before it were visited).
bool zelk_stat_walk_data_entries(const uint8_t *entries, uint32_t size, uint32_t count, bool shm,
                                 bool (*visit)(const uint8_t *entry, uint32_t index, void *ctx),
                                 void *ctx);

// The acceleration query (16 bytes in the kernel's layout): NULL on failure.
zelk_stat_accel_query *create_vqaq_opq(uint8_t device_id, void *owner, uint32_t operation,
                                       uintptr_t value);
void zelk_stat_free_accel_query(zelk_stat_accel_query *query);
