// The statistics server registry: the producers this process registered, answered to clients
// as category counts, maps and category data, inline or through shared memory.
#include "management/zelk_stat_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "management/zelk_stat_conf.h"
#include "management/zelk_stat_shmem.h"
#include "platform/plat_hash.h"
#include "platform/plat_os.h"
#include "zt_kmem.h"

namespace {

const char kFile[] = "zelk_stat_server";
const char kTopic[] = "Z_STAT";

// Every notice in this code goes through this macro under the one topic, so the first variadic
// argument must be the format string.
#define SERVER_NOTICE(...) ZELK_DPRINT_NOTICE(kTopic, __VA_ARGS__)
// The second macro step lets __LINE__ expand to its number before # turns it into text; with one
// step the text would be the word __LINE__ itself. The result joins the file name at compile time
// into one literal, which LOCK and UNLOCK pass on for the trace.
#define SERVER_STR2(x) #x
#define SERVER_STR(x) SERVER_STR2(x)
#define SERVER_HERE "zelk_stat_server.cpp:" SERVER_STR(__LINE__)
#define LOCK() lock_producers_hash(SERVER_HERE)
#define UNLOCK() unlock_producers_hash(SERVER_HERE)

// State shared by the whole registry. init_once sets producers and mutex; after that the hash
// contents, name, pid and largest are used with the mutex held. A null producers or a zero mutex
// means that the start failed.
struct Server {
    hash_t *producers = nullptr;
    uintptr_t mutex = 0;
    char name[ZELK_STAT_NAME_SIZE] = {};
    pid_t pid = 0;
    std::atomic<uint32_t> largest{0}; // the largest category data size so far; never shrinks
};
Server g_server;

// The hash stores plain words, so this adapter turns a value back into a database pointer. It runs
// when an entry is deleted, which makes the hash the owner of its databases.
void destroy_db_word(uintptr_t db) {
    zelk_stat_destroy_producer_db(reinterpret_cast<zelk_stat_producer_db *>(db));
}

// Keys are hashed and compared as strings, so a lookup may pass the caller's own name pointer,
// while the stored key is a heap copy that the hash frees.
void init_once() {
    g_server.producers = hash_create(0, hash_strvalue, hash_strcmp, 0, "producers_hash");
    if (g_server.producers != nullptr)
        hash_set_destr(g_server.producers, destroy_db_word, free_producers_hash_key);
    g_server.mutex = MtMutexCreate("producers_mutex");
    zelk_stat_conf_init();
}

// Each public entry point that needs the registry passes through here first, so no separate start
// call is required. Because pthread_once runs init_once a single time, a failed start is not
// retried and later calls fail here too.
bool server_ready(const char *fn) {
    zelk_stat_server_init();
    if (g_server.producers != nullptr && g_server.mutex != 0)
        return true;
    SERVER_NOTICE("%s: The statistics server could not start\n", fn);
    return false;
}

// Under the producers mutex. The name follows the pid, so a forked child serves as itself.
void refresh_name_locked() {
    const pid_t pid = getpid();
    // The stored pid starts at 0, so the first call builds the name, for example "zelk,1234" for
    // pid 1234. Later calls keep it until getpid gives another value.
    if (pid != g_server.pid) {
        g_server.pid = pid;
        snprintf(g_server.name, sizeof g_server.name, "zelk,%d", static_cast<int>(pid));
    }
}

// The returned pointer stays owned by the hash and may be freed by an unregistration, so it is
// good only while the mutex is held. NULL means no such producer.
zelk_stat_producer_db *find_producer_locked(const char *name) {
    return reinterpret_cast<zelk_stat_producer_db *>(
        hash_lookup(g_server.producers, reinterpret_cast<uintptr_t>(name)));
}

// Names in requests are fixed-size fields that may be full with no final zero. They are tested
// with this before string functions see them, since those would read on past the field.
bool terminated(const char *field) {
    return memchr(field, '\0', ZELK_STAT_NAME_SIZE) != nullptr;
}

// On a mismatch a non-null count is set to 0, so the caller does not read its own input value as
// an answer.
bool check_version(const char *fn, int version, uint32_t *count) {
    if (version == ZELK_STAT_MAP_VERSION)
        return true;
    SERVER_NOTICE("%s: given map version %d is different from local map version %d\n", fn, version,
                  ZELK_STAT_MAP_VERSION);
    if (count != nullptr)
        *count = 0;
    return false;
}

// The producer of a map request's first entry, with the category-count check; NULL (count 0)
// after the message. Runs under the producers mutex.
const zelk_stat_producer_db *map_producer_locked(const char *fn, zelk_stat_map_entry *entries,
                                                 uint32_t *count) {
    // An unterminated name is handled as an unknown producer and never reaches the hash. The
    // precision in the message below keeps printing bounded for such a name.
    const zelk_stat_producer_db *db =
        terminated(entries[0].producer) ? find_producer_locked(entries[0].producer) : nullptr;
    if (db == nullptr) {
        SERVER_NOTICE("%s: Failed to find producer %.31s\n", fn, entries[0].producer);
        *count = 0;
        return nullptr;
    }
    // The caller's count is the capacity of entries. With room for 3 and a producer of 5
    // categories the call fails with count 0; with room for 8, the first 5 entries are filled and
    // count becomes 5.
    if (*count < db->category_count) {
        SERVER_NOTICE("%s: The number of categories allocated by the client %d is smaller than "
                      "the number of categories in the producer %d (producer %s)\n",
                      fn, static_cast<int>(*count), static_cast<int>(db->category_count), db->name);
        *count = 0;
        return nullptr;
    }
    return db;
}

bool map_args_ok(const zelk_stat_map_entry *entries, const uint32_t *count) {
    // A null entries is accepted when the count is 0, because answer_map then returns before it
    // touches an entry.
    if (count == nullptr || (entries == nullptr && *count != 0)) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return false;
    }
    return true;
}

// The common steps of the map calls: arguments, version, an empty request, then answer on
// the producer of the first entry under the producers mutex.
template <class Answer>
int answer_map(const char *fn, zelk_stat_map_entry *entries, uint32_t *count, int version,
               Answer answer) {
    if (!server_ready(fn) || !map_args_ok(entries, count))
        return -1;
    // The version is tested before the empty request, so a mismatch fails even when the count is
    // 0, while an empty request of the right version succeeds.
    if (!check_version(fn, version, count))
        return -1;
    if (*count == 0)
        return 0;
    LOCK();
    const zelk_stat_producer_db *db = map_producer_locked(fn, entries, count);
    // The answer runs with the mutex held because db and its mappings can be freed once it is
    // released. It must therefore copy out what the caller needs and keep no pointer.
    const int rc = db != nullptr ? answer(db) : -1;
    UNLOCK();
    return rc;
}

void set_status(uint8_t *entry, uint32_t status) {
    // A byte copy is used because an entry in an inline request can start at any address, where a
    // direct 32-bit store could be misaligned.
    memcpy(entry + offsetof(zelk_stat_data_entry, status), &status, sizeof status);
}

// A category of a data request, looked up and copied under the mutex so that collection can
// run without it. NULL with *refused set when the request does not match the registry.
zelk_stat_category_db *find_category(const zelk_stat_data_entry &request,
                                     const zelk_stat_producer_db **db_out, uint32_t *largest,
                                     bool *refused) {
    static const char fn[] = "zelk_stat_server_find_category";
    *refused = true;
    if (!terminated(request.producer) || !terminated(request.category)) {
        SERVER_NOTICE("%s: Request names a producer or category of more than %d characters\n", fn,
                      ZELK_STAT_NAME_SIZE - 1);
        return nullptr;
    }
    LOCK();
    zelk_stat_category_db *copy = nullptr;
    // The tests go from general to specific. The timestamp comes before the index because an index
    // has a meaning only within the registration it was taken from, and the index is bounded
    // before it selects a slot whose name and data size are compared.
    const zelk_stat_producer_db *db = find_producer_locked(request.producer);
    if (db == nullptr) {
        SERVER_NOTICE("%s: Requested producer %s doesn't exist\n", fn, request.producer);
    } else if (db->timestamp != request.timestamp) {
        SERVER_NOTICE("%s: Category %s producer %s was re-registered\n", fn, request.category,
                      request.producer);
    } else if (request.index >= db->category_count ||
               strncmp(db->categories[request.index].mapping->category.name, request.category,
                       ZELK_STAT_NAME_SIZE) != 0) {
        SERVER_NOTICE("%s: Category %s producer %s is not found in location index %d that was "
                      "given by the client\n",
                      fn, request.category, request.producer, static_cast<int>(request.index));
    } else if (request.data_length != db->categories[request.index].mapping->category.data_size) {
        SERVER_NOTICE("%s: Data length %u of category %s producer %s is not its data size %u\n", fn,
                      request.data_length, request.category, request.producer,
                      db->categories[request.index].mapping->category.data_size);
    } else {
        *refused = false;
        // From here the request is valid, so a failed copy returns NULL with *refused false. The
        // caller then leaves the entry pending instead of marking it refused.
        copy = zelk_stat_duplicate_category_db(&db->categories[request.index], db->kind);
        if (copy == nullptr)
            SERVER_NOTICE("%s: Failed to duplicate category db %s producer %s\n", fn,
                          request.category, request.producer);
        *db_out = db;
        *largest = g_server.largest.load(std::memory_order_relaxed);
    }
    UNLOCK();
    return copy;
}

// The call's copy-out buffer: at least need bytes (the largest category size when it is
// made). false after the message.
bool ensure_copyout(uint8_t **buffer, uint32_t *size, uint32_t need) {
    // One buffer serves all entries of a call and is replaced only when too small. If the largest
    // size is 4096, a 512-byte category gets a 4096-byte buffer that later categories reuse.
    if (*size >= need)
        return true;
    // The old block is released before the new one is requested, as its contents are not needed
    // again. If the allocation then fails, the pair is left as NULL and 0, so the final release in
    // the calling function is skipped.
    if (*buffer != nullptr)
        zt_kfree_(*buffer, *size, __func__, kFile, __LINE__);
    *size = 0;
    *buffer = static_cast<uint8_t *>(zt_kmalloc_ex_(need, __func__, 0, kFile, __LINE__));
    if (*buffer == nullptr) {
        SERVER_NOTICE("%s: Failed to allocated data buffer of size %d\n",
                      "zelk_stat_allocate_data_buffer_for_copyout", static_cast<int>(need));
        return false;
    }
    *size = need;
    return true;
}

// Serves one request entry; its status is 1 on entry.
void serve(uint8_t *entry, const zelk_stat_data_entry &request, bool to_shm, const char *suffix,
           uint8_t **buffer, uint32_t *buffer_size) {
    static const char fn[] = "zelk_stat_server_get_categories_data";
    const zelk_stat_producer_db *db = nullptr;
    uint32_t largest = 0;
    bool refused;
    zelk_stat_category_db *copy = find_category(request, &db, &largest, &refused);
    // There are three outcomes: refused when the request no longer fits the registry, served when
    // the data was delivered, and still pending when a resource such as memory failed.
    if (copy == nullptr) {
        if (refused)
            set_status(entry, ZELK_STAT_STATUS_REFUSED);
        return;
    }
    const uint32_t size = copy->mapping->category.data_size;
    // Inline, the entry's data area is exactly the category's size (checked above): the data
    // is collected there. For shared memory it goes through the call's copy-out buffer.
    uint8_t *target = entry + sizeof(zelk_stat_data_entry);
    uint32_t target_size = size;
    if (to_shm) {
        // Asking for the largest known category size avoids growing the buffer step by step over
        // the entries; size is the lower bound.
        if (!ensure_copyout(buffer, buffer_size, std::max(largest, size))) {
            zelk_stat_destroy_category_db(copy, 1);
            return;
        }
        target = *buffer;
        target_size = *buffer_size;
    }
    // Fields that collection leaves alone (rows past the count, padding) read as zero, never
    // as earlier bytes.
    memset(target, 0, size);
    // The host's callbacks run here on the copied slot with the mutex released, so slow collection
    // does not hold up registration or other requests.
    zelk_stat_category_call_dynamic_data_cbs(copy, target, target_size);
    bool delivered = true;
    if (to_shm) {
        LOCK();
        // The mutex was free during collection, so the producer may have been unregistered or
        // registered anew since the lookup. In that case the collected data is dropped and the
        // entry is refused.
        if (!zelk_stat_server_validate_producer(db, request.timestamp)) {
            SERVER_NOTICE("%s: Producer %s was unregistered and re-registered\n", fn,
                          request.producer);
            set_status(entry, ZELK_STAT_STATUS_REFUSED);
            delivered = false;
        } else {
            auto *live = const_cast<zelk_stat_producer_db *>(db);
            // The write stays under the mutex so that the record and its segment are not destroyed
            // midway. The category lands at its own offset within the producer's data: with offset
            // 256 and size 64 it fills bytes 256 to 319.
            delivered =
                zelk_stat_shmem_write(&live->shm, live->name, suffix, ZELK_STAT_SHMEM_WRITER,
                                      target, size, copy->data_offset) == 0;
        }
        UNLOCK();
    }
    // A failed shared-memory write sets no status, so the entry remains pending.
    if (delivered) {
        SERVER_NOTICE("%s: Got data of category %s.%s\n", fn, request.producer, request.category);
        set_status(entry, ZELK_STAT_STATUS_SERVED);
    }
    zelk_stat_destroy_category_db(copy, 1);
}

} // namespace

void zelk_stat_server_init(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, init_once);
}

void zelk_stat_server_name(char out[ZELK_STAT_NAME_SIZE]) {
    // The output is cleared first, so a caller gets an empty string when the server could not
    // start.
    memset(out, 0, ZELK_STAT_NAME_SIZE);
    if (!server_ready(__func__))
        return;
    LOCK();
    refresh_name_locked();
    memcpy(out, g_server.name, ZELK_STAT_NAME_SIZE);
    UNLOCK();
}

void free_producers_hash_key(uintptr_t key) {
    zt_kfree_(reinterpret_cast<void *>(key), ZELK_STAT_NAME_SIZE, __func__, kFile, __LINE__);
}

void lock_producers_hash(const char *location) {
    SERVER_NOTICE("lock_producers_hash: %s\n", location);
    MtMutexLock(g_server.mutex);
}

void unlock_producers_hash(const char *location) {
    SERVER_NOTICE("unlock_producers_hash: %s\n", location);
    MtMutexUnLock(g_server.mutex);
}

// Call with the mutex held. Ownership of db passes in on every path: the hash holds it on success,
// and it has been destroyed when -1 is returned, so the caller must not use it afterwards.
int zelk_stat_server_insert_producer_to_hash(zelk_stat_producer_db *db, const char *server_key) {
    auto *name =
        static_cast<char *>(zt_kmalloc_ex_(ZELK_STAT_NAME_SIZE, __func__, 0, kFile, __LINE__));
    if (name == nullptr) {
        SERVER_NOTICE("%s: Failed to duplicate producer name %s\n", __func__, db->name);
        zelk_stat_destroy_producer_db(db);
        return -1;
    }
    // The key copy has the full fixed size, which is also the size free_producers_hash_key passes
    // when it releases the key.
    memcpy(name, db->name, ZELK_STAT_NAME_SIZE);
    if (!hash_insert(g_server.producers, reinterpret_cast<uintptr_t>(name),
                     reinterpret_cast<uintptr_t>(db), "producers_hash")) {
        SERVER_NOTICE("%s: Failed to insert producer %s to producers hash\n", __func__, db->name);
        free_producers_hash_key(reinterpret_cast<uintptr_t>(name));
        zelk_stat_destroy_producer_db(db);
        return -1;
    }
    if (zelk_stat_add_producer_to_conf(db->name, server_key, static_cast<int>(db->timestamp)) !=
        0) {
        // The message must precede the deletion, which frees the database holding the name it
        // prints.
        SERVER_NOTICE("%s: Failed to add producer %s server %s to producers hash\n", __func__,
                      db->name, server_key);
        hash_delete(g_server.producers, reinterpret_cast<uintptr_t>(name)); // frees name and db
        return -1;
    }
    return 0;
}

int zelk_stat_server_register_producer_ex(zelk_stat_producer *producer, const char *server_key) {
    if (!server_ready(__func__))
        return -1;
    if (producer == nullptr || server_key == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    if (zelk_apps_env_kind == ZELK_ENV_ACCEL)
        ZELK_ASSERT_MSG("Cannot register producer under novu");
    // Building and laying out the database happens before the mutex is taken, since nothing else
    // can reach it until it is in the hash.
    zelk_stat_producer_db *db = zelk_stat_create_producer_mapping(producer);
    if (db == nullptr) {
        SERVER_NOTICE("%s: Failed to create producer db from producer %s\n", __func__,
                      producer->name);
        return -1;
    }
    uint32_t largest = 0;
    if (zelk_stat_set_offsets_in_producer_db(db, &largest) != 0) {
        SERVER_NOTICE("%s: Failed to set offsets producer %s\n", __func__, producer->name);
        zelk_stat_destroy_producer_db(db);
        return -1;
    }
    char key[ZELK_STAT_NAME_SIZE] = {};
    // Copying one byte less than the zero-filled array keeps the key terminated; a longer server
    // key is cut.
    strncpy(key, server_key, sizeof key - 1);
    LOCK();
    if (zelk_stat_server_insert_producer_to_hash(db, key) != 0) {
        // Insertion has already destroyed db, so the message takes the name from the producer
        // instead.
        SERVER_NOTICE("%s: Failed to insert producer %s to hash\n", __func__, producer->name);
        UNLOCK();
        return -1;
    }
    SERVER_NOTICE("%s: Registered producer %s\n", __func__, producer->name);
    // The maximum is raised in the same locked section as the insertion, so a request that finds
    // the producer also sees a largest size that covers its categories.
    if (largest > g_server.largest.load(std::memory_order_relaxed))
        g_server.largest.store(largest, std::memory_order_relaxed);
    UNLOCK();
    return 0;
}

int zelk_stat_server_register_producer(void *owner, zelk_stat_producer *producer) {
    char name[ZELK_STAT_NAME_SIZE];
    zelk_stat_server_name(name);
    char key[ZELK_STAT_NAME_SIZE];
    // The key is the server name, a comma and the owner's address, as in "zelk,1234,<owner>".
    // Unregistration relies on this shape when it builds its prefix.
    snprintf(key, sizeof key, "%s,%p", name, owner);
    return zelk_stat_server_register_producer_ex(producer, key);
}

// Pass 0 for take_lock when the mutex is already held, as the sweep over all producers does.
int zelk_stat_server_unregister_producer_internal(const char *name, int take_lock) {
    if (take_lock)
        LOCK();
    int rc = -1;
    if (find_producer_locked(name) == nullptr) {
        SERVER_NOTICE("%s: Requested producer %s doesn't exist\n",
                      "zelk_stat_server_unregister_producer", name);
    } else {
        // This server's keys are "<name>,<owner>": the ',' keeps "zelk,12" off "zelk,123".
        refresh_name_locked();
        // The extra byte leaves room for the comma after a name of full length.
        char prefix[ZELK_STAT_NAME_SIZE + 1];
        snprintf(prefix, sizeof prefix, "%s,", g_server.name);
        // The configuration is updated before the deletion because name may be the hash's own key,
        // as in the sweep, and hash_delete frees that key.
        zelk_stat_set_timestamp_in_conf(name, prefix, 0);
        hash_delete(g_server.producers, reinterpret_cast<uintptr_t>(name));
        rc = 0;
    }
    if (take_lock)
        UNLOCK();
    return rc;
}

int zelk_stat_server_unregister_producer(const char *name) {
    if (!server_ready(__func__))
        return -1;
    if (name == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    return zelk_stat_server_unregister_producer_internal(name, 1);
}

int zelk_stat_server_unregister_all_producers(void) {
    if (!server_ready(__func__))
        return -1;
    // One lock covers the whole sweep, so no producer can be registered between two removals.
    LOCK();
    hash_iter_t *it = hash_iterator_create(g_server.producers, "producers_hash");
    if (it == nullptr) {
        SERVER_NOTICE("%s: Failed to create iterator for producers_hash\n", __func__);
        UNLOCK();
        return -1;
    }
    while (hash_iterator_next_ent(it))
        zelk_stat_server_unregister_producer_internal(
            reinterpret_cast<const char *>(hash_iterator_get_key(it)), 0);
    hash_iterator_destroy(it);
    UNLOCK();
    return 0;
}

int zelk_stat_server_validate_producer(const zelk_stat_producer_db *db, uint32_t timestamp) {
    // Pointer first: only a database still in the hash is read.
    const zelk_stat_producer_db *live = find_producer_locked(db->name);
    // The address alone does not identify a registration, since a new database may be allocated
    // where an old one was; the timestamp tells the two apart. Call with the mutex held.
    return live == db && live->timestamp == timestamp ? 1 : 0;
}

int zelk_stat_server_get_producer_categories_num(const char *name, uint32_t *count, int version) {
    if (!server_ready(__func__))
        return -1;
    if (name == nullptr || count == nullptr) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    if (!check_version(__func__, version, count))
        return -1;
    LOCK();
    const zelk_stat_producer_db *db = find_producer_locked(name);
    if (db != nullptr)
        *count = db->category_count;
    else
        SERVER_NOTICE("%s: Failed to find producer %s\n", __func__, name);
    UNLOCK();
    return db != nullptr ? 0 : -1;
}

int zelk_stat_server_get_categories_map_size(zelk_stat_map_entry *entries, uint32_t *count,
                                             int version) {
    // First half of a two-call exchange: the caller learns the stat count of each category,
    // allocates the mappings, then asks for the map itself.
    return answer_map(__func__, entries, count, version, [&](const zelk_stat_producer_db *db) {
        for (uint32_t i = 0; i < db->category_count; i++)
            entries[i].stat_count = db->categories[i].mapping->category.stat_count;
        *count = db->category_count;
        return 0;
    });
}

int zelk_stat_server_get_categories_map(zelk_stat_map_entry *entries, uint32_t *count,
                                        int version) {
    const char *fn = __func__;
    return answer_map(fn, entries, count, version, [&](const zelk_stat_producer_db *db) {
        for (uint32_t i = 0; i < db->category_count; i++) {
            const zelk_stat_category_mapping *m = db->categories[i].mapping;
            // Here stat_count is the caller's capacity, tested again because the producer may have
            // been replaced since the sizes were read. It is not updated; the true count arrives
            // inside the copied mapping. Mappings before a failing entry have already been filled,
            // but count is set to 0.
            if (entries[i].stat_count < m->category.stat_count) {
                SERVER_NOTICE("%s: The number of statistics allocated by the client %d is "
                              "smaller than the number of statistics in the producer %d "
                              "(producer %s)\n",
                              fn, static_cast<int>(entries[i].stat_count),
                              static_cast<int>(m->category.stat_count), db->name);
                *count = 0;
                return -1;
            }
            if (entries[i].mapping == nullptr) {
                ZELK_ASSERT_MSG("Invalid arguments\n");
                *count = 0;
                return -1;
            }
            // The descriptor and its stats are one contiguous block, so a single copy moves both.
            // For 3 stats that is 80 + 3 * 56 = 248 bytes.
            memcpy(entries[i].mapping, m, zelk_stat_mapping_size(m->category.stat_count));
        }
        *count = db->category_count;
        return 0;
    });
}

int zelk_stat_server_get_categories_data(void *requests, uint32_t count, int to_shared_memory,
                                         const char *shm_suffix) {
    if (!server_ready(__func__))
        return -1;
    if (requests == nullptr && count != 0) {
        ZELK_ASSERT_MSG("Invalid arguments\n");
        return -1;
    }
    uint8_t *buffer = nullptr;
    uint32_t buffer_size = 0;
    auto *entry = static_cast<uint8_t *>(requests);
    for (uint32_t k = 0; k < count; k++) {
        // Inline entries follow each other at the caller's lengths, so a header may sit at
        // any alignment.
        zelk_stat_data_entry request;
        memcpy(&request, entry, sizeof request);
        // Pending is written before any work, so a status left by an earlier use of the entry is
        // not taken for the result of this one.
        set_status(entry, ZELK_STAT_STATUS_PENDING);
        serve(entry, request, to_shared_memory != 0, shm_suffix, &buffer, &buffer_size);
        // Inline, a header with data_length 24 advances by 80 + 24 = 104 bytes; with shared memory
        // the headers are adjacent and the step is 80. The step applies to refused entries too.
        entry += sizeof request + (to_shared_memory ? 0 : request.data_length);
    }
    if (buffer != nullptr)
        zt_kfree_(buffer, buffer_size, __func__, kFile, __LINE__);
    // The return value covers only the call itself; whether a category was delivered is told by
    // the status of its entry.
    return 0;
}
