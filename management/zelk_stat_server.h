// The statistics server of this process inside the library: its start-up and the internals
// of the registry.
#pragma once

#include <cstdint>

#include "management/zelk_stat_producer.h"

// The start-up of the server, run once by the first call of any server, configuration or
// shared-memory function: the producers hash (name copy -> producer database), the producers
// mutex, the configuration mutex and the server name "zelk,<pid>".
void zelk_stat_server_init(void);
// The server name; a forked child gets its own pid's. Fills 32 bytes.
void zelk_stat_server_name(char out[ZELK_STAT_NAME_SIZE]);

// Under the producers mutex: inserts (name -> db) and records the registration in the
// configuration. On failure db is freed. 0 or -1.
int zelk_stat_server_insert_producer_to_hash(zelk_stat_producer_db *db, const char *server_key);
// Zeroes the producer's timestamps of this server in the configuration and drops it. 0 or -1.
int zelk_stat_server_unregister_producer_internal(const char *name, int take_lock);
// Under the producers mutex: 1 when name still maps to this very database with this timestamp.
int zelk_stat_server_validate_producer(const zelk_stat_producer_db *db, uint32_t timestamp);

// Frees a key copy of the producers hash.
void free_producers_hash_key(uintptr_t key);
// The producers mutex, with the caller's location ("file:line") in the debug output.
void lock_producers_hash(const char *location);
void unlock_producers_hash(const char *location);
