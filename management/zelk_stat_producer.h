// Statistics producers inside the library: the host's producer tree, and the producer
// database that registration flattens it into, with its data layout and the collection of a
// category's current values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelk_stat.h"

static_assert(sizeof(zelk_stat_category_desc) == 80, "category descriptor is 80 bytes");
static_assert(sizeof(zelk_stat_desc) == 56, "stat descriptor is 56 bytes");
static_assert(sizeof(zelk_stat_map_entry) == 48 && offsetof(zelk_stat_map_entry, mapping) == 40,
              "map entry is 48 bytes with its pointer at 40");
static_assert(sizeof(zelk_stat_data_entry) == 80, "data entry header is 80 bytes");

enum { ZELK_STAT_DEFAULT_PARAM = 16 };

// A value pointer or callback with its trailing word and opaque. The param is stored and
// copied, never interpreted.
struct zelk_stat_data_cb {
    uint32_t param;
    const void *value;
    void *opaque;
};

// One stat, table or column of a category; columns sit directly after their table.
struct zelk_stat_entry {
    zelk_stat_desc desc;
    zelk_stat_data_cb cb;
    zelk_stat_entry *next;
};

struct zelk_stat_category {
    zelk_stat_category_desc desc;
    zelk_stat_data_cb start, end;
    zelk_stat_entry *stats; // newest stat or table first
    zelk_stat_category *next;
};

struct zelk_stat_producer {
    uint32_t kind; // 1
    char name[ZELK_STAT_NAME_SIZE];
    uint32_t category_count;
    zelk_stat_category *categories; // newest first
    zelk_stat_client_state_cb client_state_cb;
};

// A named shared-memory segment attached to a record; all zero while none is.
struct zelk_stat_shmem {
    uintptr_t segment;
    void *address;
    uint32_t size;
    uintptr_t mutex;
};

// A category's descriptor followed by its stat descriptors in layout order.
struct zelk_stat_category_mapping {
    zelk_stat_category_desc category;
    zelk_stat_desc stats[]; // category.stat_count of them
};
inline size_t zelk_stat_mapping_size(uint32_t stats) {
    return sizeof(zelk_stat_category_desc) + sizeof(zelk_stat_desc) * size_t(stats);
}

struct zelk_stat_category_db {
    zelk_stat_category_mapping *mapping;
    uint32_t data_offset; // within the producer's data
    zelk_stat_data_cb start, end;
    zelk_stat_data_cb *cbs; // one per stat descriptor, same order
};

struct zelk_stat_producer_db {
    uint32_t kind; // 1: the database owns each category's cbs array
    char name[ZELK_STAT_NAME_SIZE];
    uint32_t category_count;
    uint32_t timestamp;  // when the layout was completed; identifies this registration
    zelk_stat_shmem shm; // shm.size is the producer's total data size
    zelk_stat_client_state_cb client_state_cb;
    zelk_stat_category_db categories[]; // category_count of them, in index order
};
inline size_t zelk_stat_producer_db_size(uint32_t categories) {
    return offsetof(zelk_stat_producer_db, categories) +
           sizeof(zelk_stat_category_db) * size_t(categories);
}

// The common adder: table names the table of a column and is NULL otherwise; value may be
// NULL only for a table. 0 or -1; a failure leaves the producer as it was.
int zelk_stat_add_stat(zelk_stat_producer *producer, const char *category, const char *table,
                       const char *name, uint32_t kind, uint32_t type, const void *value,
                       void *opaque, uint32_t size, uint32_t flags, uint32_t param);
// Finds the category or makes it; *created tells which. NULL on failure.
zelk_stat_category *zelk_stat_add_category(zelk_stat_producer *producer, const char *category,
                                           bool *created);

// The database of a producer, without layout; NULL on failure (a producer without categories
// or with an empty category cannot be flattened).
zelk_stat_producer_db *zelk_stat_create_producer_mapping(const zelk_stat_producer *producer);
// Lays out every category's data and stamps the registration: 0 or -1; *largest receives the
// largest category data size.
int zelk_stat_set_offsets_in_producer_db(zelk_stat_producer_db *db, uint32_t *largest);
// Collects the category's current values into buffer: 0, or -1 when the buffer ended first.
int zelk_stat_category_call_dynamic_data_cbs(const zelk_stat_category_db *category, uint8_t *buffer,
                                             uint32_t length);
// A copy of one category slot (its cbs array too when kind is 1); NULL on failure.
zelk_stat_category_db *zelk_stat_duplicate_category_db(const zelk_stat_category_db *category,
                                                       uint32_t kind);
void zelk_stat_destroy_category_db(zelk_stat_category_db *copy, uint32_t kind);
// Frees the slots, the database and its shared memory. Accepts NULL.
void zelk_stat_destroy_producer_db(zelk_stat_producer_db *db);
