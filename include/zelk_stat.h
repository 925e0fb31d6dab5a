/* Statistics producers and the statistics server of this process: a host describes what it
 * publishes as producers of categories, stats, tables and columns bound to values or
 * callbacks, registers them, and the server answers category counts, maps and data. */
#ifndef ZELK_STAT_H
#define ZELK_STAT_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

#define ZELK_STAT_NAME_SIZE 32
/* The map version of every server call. */
#define ZELK_STAT_MAP_VERSION 5
/* The largest data size of one category. */
#define ZELK_STAT_MAX_CATEGORY_DATA 0x40000

typedef enum zelk_stat_kind {
    ZELK_STAT_KIND_STAT = 1,
    ZELK_STAT_KIND_TABLE = 2,
    ZELK_STAT_KIND_COLUMN = 4
} zelk_stat_kind;

typedef enum zelk_stat_type {
    ZELK_STAT_TYPE_INT = 0x100,
    ZELK_STAT_TYPE_UINT = 0x200,
    ZELK_STAT_TYPE_INT64 = 0x400,
    ZELK_STAT_TYPE_UINT64 = 0x800,
    ZELK_STAT_TYPE_STRING = 0x1000,
    ZELK_STAT_TYPE_INT_CB = 0x2000,
    ZELK_STAT_TYPE_UINT_CB = 0x4000,
    ZELK_STAT_TYPE_INT64_CB = 0x8000,
    ZELK_STAT_TYPE_UINT64_CB = 0x10000,
    ZELK_STAT_TYPE_STRING_CB = 0x20000,
    ZELK_STAT_TYPE_INT_CB_OPQ = 0x40000,
    ZELK_STAT_TYPE_UINT_CB_OPQ = 0x80000,
    ZELK_STAT_TYPE_INT64_CB_OPQ = 0x100000,
    ZELK_STAT_TYPE_UINT64_CB_OPQ = 0x200000,
    ZELK_STAT_TYPE_STRING_CB_OPQ = 0x400000,
    ZELK_STAT_TYPE_CONST_STRING_CB_OPQ = 0x800000
} zelk_stat_type;

/* The per-category record of a map (80 bytes, little-endian). */
typedef struct zelk_stat_category_desc {
    char name[ZELK_STAT_NAME_SIZE];
    char producer[ZELK_STAT_NAME_SIZE];
    uint32_t data_size;  /* 0 until the layout is computed */
    uint32_t index;      /* 0 = the category created first */
    uint32_t timestamp;  /* seconds; identifies the registration */
    uint32_t stat_count; /* stat descriptors that follow */
} zelk_stat_category_desc;

/* One stat, table or column of a map (56 bytes). */
typedef struct zelk_stat_desc {
    char name[ZELK_STAT_NAME_SIZE];
    uint32_t offset;   /* of the value within the category's data */
    uint32_t kind;     /* zelk_stat_kind */
    uint32_t type;     /* zelk_stat_type; 0 for a table */
    uint32_t size;     /* bytes of the value; a table's maximum rows */
    uint32_t flags;    /* the caller's, passed on unread */
    uint32_t row_size; /* tables only */
} zelk_stat_desc;

/* One map entry per category, laid out by the client: mapping points at room for the
 * category descriptor followed by stat_count stat descriptors. */
typedef struct zelk_stat_map_entry {
    char producer[ZELK_STAT_NAME_SIZE];
    uint32_t stat_count;
    void *mapping;
} zelk_stat_map_entry;

/* The header of a data request entry (80 bytes). In inline mode data_length bytes of data
 * follow each header and the next entry starts after them; in shared-memory mode the entries
 * are headers alone. The status: 1 being served or not served, 0 served, 2 refused. */
typedef struct zelk_stat_data_entry {
    char category[ZELK_STAT_NAME_SIZE];
    char producer[ZELK_STAT_NAME_SIZE];
    uint32_t data_length;
    uint32_t index;
    uint32_t timestamp;
    uint32_t status;
} zelk_stat_data_entry;

enum { ZELK_STAT_STATUS_SERVED = 0, ZELK_STAT_STATUS_PENDING = 1, ZELK_STAT_STATUS_REFUSED = 2 };

/* The general buffer of an "updates" producer (68 bytes, owned by the host). */
#define ZELK_STAT_GENERAL_BUFFER_SIZE 68
enum {
    ZELK_STAT_GENERAL_UPDATE_NAME = 1,
    ZELK_STAT_GENERAL_UPDATE_TIME = 2,
    ZELK_STAT_GENERAL_STATUS = 3
};

typedef struct zelk_stat_producer zelk_stat_producer;

/* Category start and end functions: called with their opaque when it is non-zero, without
 * arguments when it is zero. */
typedef void (*zelk_stat_category_cb)(void);
typedef void (*zelk_stat_category_opq_cb)(void *opaque);
/* Stored with the producer and never called by the library. */
typedef void (*zelk_stat_client_state_cb)(void);

typedef int32_t (*zelk_stat_int_cb)(void);
typedef uint32_t (*zelk_stat_uint_cb)(void);
typedef int64_t (*zelk_stat_int64_cb)(void);
typedef uint64_t (*zelk_stat_uint64_cb)(void);
typedef const char *(*zelk_stat_string_cb)(void);
typedef int32_t (*zelk_stat_int_opq_cb)(void *opaque);
typedef uint32_t (*zelk_stat_uint_opq_cb)(void *opaque);
typedef int64_t (*zelk_stat_int64_opq_cb)(void *opaque);
typedef uint64_t (*zelk_stat_uint64_opq_cb)(void *opaque);
typedef const char *(*zelk_stat_string_opq_cb)(void *opaque);
/* Column callbacks receive the row index first. */
typedef int32_t (*zelk_stat_int_column_cb)(uint32_t row);
typedef uint32_t (*zelk_stat_uint_column_cb)(uint32_t row);
typedef int64_t (*zelk_stat_int64_column_cb)(uint32_t row);
typedef uint64_t (*zelk_stat_uint64_column_cb)(uint32_t row);
typedef const char *(*zelk_stat_string_column_cb)(uint32_t row);
typedef int32_t (*zelk_stat_int_column_opq_cb)(uint32_t row, void *opaque);
typedef uint32_t (*zelk_stat_uint_column_opq_cb)(uint32_t row, void *opaque);
typedef int64_t (*zelk_stat_int64_column_opq_cb)(uint32_t row, void *opaque);
typedef uint64_t (*zelk_stat_uint64_column_opq_cb)(uint32_t row, void *opaque);
typedef const char *(*zelk_stat_string_column_opq_cb)(uint32_t row, void *opaque);
/* A table's current row count (reported at most its maximum rows). */
typedef uint64_t (*zelk_stat_rows_cb)(void);
typedef uint64_t (*zelk_stat_rows_opq_cb)(void *opaque);

/* ---- producers: 0 on success, -1 on failure, unless said otherwise ---- */

/* The name is cut to 31 characters. NULL on failure. */
ZELK_API zelk_stat_producer *zelk_stat_create_producer(const char *name);
/* Also makes a zeroed general buffer and stores it through general_buffer. */
ZELK_API zelk_stat_producer *zelk_stat_create_general_producer(const char *name,
                                                               void **general_buffer);
ZELK_API void zelk_stat_add_client_state_cb(zelk_stat_producer *producer,
                                            zelk_stat_client_state_cb callback);

ZELK_API int zelk_stat_add_category_start_callback(zelk_stat_producer *producer,
                                                   const char *category,
                                                   zelk_stat_category_cb function, uint32_t param);
ZELK_API int zelk_stat_add_category_end_callback(zelk_stat_producer *producer, const char *category,
                                                 zelk_stat_category_cb function, uint32_t param);
ZELK_API int zelk_stat_add_category_start_callback_opq(zelk_stat_producer *producer,
                                                       const char *category,
                                                       zelk_stat_category_opq_cb function,
                                                       void *opaque, uint32_t param);
ZELK_API int zelk_stat_add_category_end_callback_opq(zelk_stat_producer *producer,
                                                     const char *category,
                                                     zelk_stat_category_opq_cb function,
                                                     void *opaque, uint32_t param);

/* Stats bound to a value in the host's memory. */
ZELK_API int zelk_stat_add_int_stat(zelk_stat_producer *producer, const char *category,
                                    const char *name, const int32_t *value, uint32_t flags);
ZELK_API int zelk_stat_add_uint_stat(zelk_stat_producer *producer, const char *category,
                                     const char *name, const uint32_t *value, uint32_t flags);
ZELK_API int zelk_stat_add_int64_stat(zelk_stat_producer *producer, const char *category,
                                      const char *name, const int64_t *value, uint32_t flags);
ZELK_API int zelk_stat_add_uint64_stat(zelk_stat_producer *producer, const char *category,
                                       const char *name, const uint64_t *value, uint32_t flags);
/* Stats bound to a callback. */
ZELK_API int zelk_stat_add_int_stat_callback(zelk_stat_producer *producer, const char *category,
                                             const char *name, zelk_stat_int_cb callback,
                                             uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_uint_stat_callback(zelk_stat_producer *producer, const char *category,
                                              const char *name, zelk_stat_uint_cb callback,
                                              uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_int64_stat_callback(zelk_stat_producer *producer, const char *category,
                                               const char *name, zelk_stat_int64_cb callback,
                                               uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_uint64_stat_callback(zelk_stat_producer *producer, const char *category,
                                                const char *name, zelk_stat_uint64_cb callback,
                                                uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_int_stat_callback_opq(zelk_stat_producer *producer, const char *category,
                                                 const char *name, zelk_stat_int_opq_cb callback,
                                                 void *opaque, uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_uint_stat_callback_opq(zelk_stat_producer *producer,
                                                  const char *category, const char *name,
                                                  zelk_stat_uint_opq_cb callback, void *opaque,
                                                  uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_int64_stat_callback_opq(zelk_stat_producer *producer,
                                                   const char *category, const char *name,
                                                   zelk_stat_int64_opq_cb callback, void *opaque,
                                                   uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_uint64_stat_callback_opq(zelk_stat_producer *producer,
                                                    const char *category, const char *name,
                                                    zelk_stat_uint64_opq_cb callback, void *opaque,
                                                    uint32_t flags, uint32_t param);

/* Columns of a table added before them; one value pointer serves every row. */
ZELK_API int zelk_stat_add_int_column(zelk_stat_producer *producer, const char *category,
                                      const char *table, const char *name, const int32_t *value,
                                      uint32_t flags);
ZELK_API int zelk_stat_add_uint_column(zelk_stat_producer *producer, const char *category,
                                       const char *table, const char *name, const uint32_t *value,
                                       uint32_t flags);
ZELK_API int zelk_stat_add_int64_column(zelk_stat_producer *producer, const char *category,
                                        const char *table, const char *name, const int64_t *value,
                                        uint32_t flags);
ZELK_API int zelk_stat_add_uint64_column(zelk_stat_producer *producer, const char *category,
                                         const char *table, const char *name, const uint64_t *value,
                                         uint32_t flags);
ZELK_API int zelk_stat_add_int_column_callback(zelk_stat_producer *producer, const char *category,
                                               const char *table, const char *name,
                                               zelk_stat_int_column_cb callback, uint32_t flags,
                                               uint32_t param);
ZELK_API int zelk_stat_add_uint_column_callback(zelk_stat_producer *producer, const char *category,
                                                const char *table, const char *name,
                                                zelk_stat_uint_column_cb callback, uint32_t flags,
                                                uint32_t param);
ZELK_API int zelk_stat_add_int64_column_callback(zelk_stat_producer *producer, const char *category,
                                                 const char *table, const char *name,
                                                 zelk_stat_int64_column_cb callback, uint32_t flags,
                                                 uint32_t param);
ZELK_API int zelk_stat_add_uint64_column_callback(zelk_stat_producer *producer,
                                                  const char *category, const char *table,
                                                  const char *name,
                                                  zelk_stat_uint64_column_cb callback,
                                                  uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_int_column_callback_opq(zelk_stat_producer *producer,
                                                   const char *category, const char *table,
                                                   const char *name,
                                                   zelk_stat_int_column_opq_cb callback,
                                                   void *opaque, uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_uint_column_callback_opq(zelk_stat_producer *producer,
                                                    const char *category, const char *table,
                                                    const char *name,
                                                    zelk_stat_uint_column_opq_cb callback,
                                                    void *opaque, uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_int64_column_callback_opq(zelk_stat_producer *producer,
                                                     const char *category, const char *table,
                                                     const char *name,
                                                     zelk_stat_int64_column_opq_cb callback,
                                                     void *opaque, uint32_t flags, uint32_t param);
ZELK_API int zelk_stat_add_uint64_column_callback_opq(zelk_stat_producer *producer,
                                                      const char *category, const char *table,
                                                      const char *name,
                                                      zelk_stat_uint64_column_opq_cb callback,
                                                      void *opaque, uint32_t flags, uint32_t param);

/* Strings of a fixed field length: the text is cut to length - 1 characters; a callback that
 * returns NULL leaves 0xFF in the field's last byte. */
ZELK_API int zelk_stat_add_string_stat(zelk_stat_producer *producer, const char *category,
                                       const char *name, uint32_t length, const char *value);
ZELK_API int zelk_stat_add_string_stat_callback(zelk_stat_producer *producer, const char *category,
                                                const char *name, uint32_t length,
                                                zelk_stat_string_cb callback, uint32_t param);
ZELK_API int zelk_stat_add_string_stat_callback_opq(zelk_stat_producer *producer,
                                                    const char *category, const char *name,
                                                    uint32_t length,
                                                    zelk_stat_string_opq_cb callback, void *opaque,
                                                    uint32_t param);
ZELK_API int zelk_stat_add_const_string_stat_callback_opq(zelk_stat_producer *producer,
                                                          const char *category, const char *name,
                                                          uint32_t length,
                                                          zelk_stat_string_opq_cb callback,
                                                          void *opaque, uint32_t param);
ZELK_API int zelk_stat_add_string_column(zelk_stat_producer *producer, const char *category,
                                         const char *table, const char *name, uint32_t length,
                                         const char *value);
ZELK_API int zelk_stat_add_string_column_callback(zelk_stat_producer *producer,
                                                  const char *category, const char *table,
                                                  const char *name, uint32_t length,
                                                  zelk_stat_string_column_cb callback,
                                                  uint32_t param);
ZELK_API int zelk_stat_add_string_column_callback_opq(zelk_stat_producer *producer,
                                                      const char *category, const char *table,
                                                      const char *name, uint32_t length,
                                                      zelk_stat_string_column_opq_cb callback,
                                                      void *opaque, uint32_t param);
ZELK_API int zelk_stat_add_const_string_column_callback_opq(zelk_stat_producer *producer,
                                                            const char *category, const char *table,
                                                            const char *name, uint32_t length,
                                                            zelk_stat_string_column_opq_cb callback,
                                                            void *opaque, uint32_t param);

/* Tables: the data holds a u64 row count and room for max_rows rows. */
ZELK_API int zelk_stat_add_table(zelk_stat_producer *producer, const char *category,
                                 const char *name, uint32_t max_rows);
ZELK_API int zelk_stat_add_table_callback(zelk_stat_producer *producer, const char *category,
                                          const char *name, uint32_t max_rows,
                                          zelk_stat_rows_cb callback, uint32_t flags,
                                          uint32_t param);
ZELK_API int zelk_stat_add_table_callback_opq(zelk_stat_producer *producer, const char *category,
                                              const char *name, uint32_t max_rows,
                                              zelk_stat_rows_opq_cb callback, void *opaque,
                                              uint32_t flags, uint32_t param);

/* The "updates" category of a general producer; enable other than 1 does nothing (0). */
ZELK_API int zelk_stat_add_general_category_start_callback(zelk_stat_producer *producer, int enable,
                                                           zelk_stat_category_cb function,
                                                           uint32_t param, void *general_buffer);
ZELK_API int zelk_stat_add_general_category_end_callback(zelk_stat_producer *producer, int enable,
                                                         zelk_stat_category_cb function,
                                                         uint32_t param);
/* Field 1 or 3: at most min(length, 31) characters of the text at value; field 2: the u32 at
 * value. Other fields do nothing. */
ZELK_API void zelk_stat_set_general_buffer_stat(void *general_buffer, int field, const void *value,
                                                uint32_t length);

/* Each accepts NULL. */
ZELK_API void zelk_stat_destroy_producer(zelk_stat_producer *producer);
ZELK_API void zelk_stat_destroy_general_producer(zelk_stat_producer *producer,
                                                 void *general_buffer);
ZELK_API void zelk_stat_destroy_general_buffer(void *general_buffer);

/* ---- the server of this process ---- */

/* Registers a copy of the producer under the server key "<server name>,<owner>". A name
 * stays taken until it is unregistered. The producer may be destroyed afterwards; its values
 * and callbacks must stay valid while it is registered. */
ZELK_API int zelk_stat_server_register_producer(void *owner, zelk_stat_producer *producer);
ZELK_API int zelk_stat_server_register_producer_ex(zelk_stat_producer *producer,
                                                   const char *server_key);
ZELK_API int zelk_stat_server_unregister_producer(const char *name);
ZELK_API int zelk_stat_server_unregister_all_producers(void);

/* version must be ZELK_STAT_MAP_VERSION; otherwise -1 with the count set to 0. */
ZELK_API int zelk_stat_server_get_producer_categories_num(const char *name, uint32_t *count,
                                                          int version);
/* *count: the entries offered on entry, the entries filled on return. The producer is the one
 * named by the first entry. Sizes set each entry's stat_count; the map copies each category's
 * descriptors into the room its entry points at. */
ZELK_API int zelk_stat_server_get_categories_map_size(zelk_stat_map_entry *entries, uint32_t *count,
                                                      int version);
ZELK_API int zelk_stat_server_get_categories_map(zelk_stat_map_entry *entries, uint32_t *count,
                                                 int version);
/* Serves count request entries (laid out as zelk_stat_data_entry says) and returns 0; each
 * entry's status tells its outcome. With to_shared_memory the data goes to the producer's
 * segment named after the producer and shm_suffix, at the category's offset. */
ZELK_API int zelk_stat_server_get_categories_data(void *requests, uint32_t count,
                                                  int to_shared_memory, const char *shm_suffix);

ZELK_END_DECLS

#endif
