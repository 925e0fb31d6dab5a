/* Scatter buffers (zelk_vbuf_*): an ordered chain of caller-owned chunks read as one byte
 * stream, cut back to a window as chunks are appended. */
#ifndef ZELK_VBUF_H
#define ZELK_VBUF_H

#include <stdint.h>

#include "zelk_export.h"

ZELK_BEGIN_DECLS

struct plat_list;
struct plat_list_node;

enum {
    ZELK_VBUF_MAGIC = 0x76627566,        /* alive */
    ZELK_VBUF_MAGIC_FREED = 0x76626672,  /* destroyed, or concatenated into another */
    ZELK_BUFFER_MAGIC = 0x62756666,      /* chunk alive */
    ZELK_BUFFER_MAGIC_FREED = 0x62666672 /* chunk released */
};

/* Hands a chunk's data back to its owner; the data is the pointer given to add. */
typedef void (*zelk_vbuf_free_fn)(void *data, uint32_t size, uint32_t flags);

/* One chunk. The header belongs to the buffer, the data to the caller. */
typedef struct zelk_buffer {
    uint32_t magic;
    const uint8_t *data;
    uint32_t size;
    uint32_t flags;
    zelk_vbuf_free_fn free_cb; /* may be NULL */
} zelk_buffer;

typedef struct zelk_vbuf {
    uint32_t magic;
    uint32_t user_value;
    struct plat_list *chunks; /* of zelk_buffer *, oldest first */
    uint32_t total;           /* sum of the chunk sizes */
    uint32_t max_chunk_size;  /* the window */
} zelk_vbuf;

/* Start with a zeroed iterator. */
typedef struct zelk_vbuf_iter {
    struct plat_list_node *iterator; /* current chunk; NULL before the first step */
    uint32_t offset;                 /* within the current chunk */
} zelk_vbuf_iter;

/* Statuses of zelk_vbuf_get_next_data2. A read is done when the result is not NULL or the
 * status is ZELK_VBUF_READ_DONE. */
enum { ZELK_VBUF_READ_DONE = 0, ZELK_VBUF_READ_NO_CHUNK = 1, ZELK_VBUF_READ_SHORT = 2 };

/* NULL when an allocation fails. */
ZELK_API zelk_vbuf *zelk_vbuf_create(uint32_t max_chunk_size, uint32_t user_value);
/* Releases every chunk through its callback, then the buffer. */
ZELK_API void zelk_vbuf_destroy(zelk_vbuf *vbuf);
/* Appends a chunk, first dropping the oldest chunks that the window no longer needs.
 * 0, or -1 (chunk above the window, or no memory): then the data stays the caller's. */
ZELK_API int zelk_vbuf_add_buffer_ex(zelk_vbuf *vbuf, const void *data, uint32_t size,
                                     zelk_vbuf_free_fn free_cb, uint32_t flags);
/* Moves every chunk of src to the end of dst, without applying the window; src is freed. */
ZELK_API void zelk_vbuf_concat(zelk_vbuf *dst, zelk_vbuf *src);
/* Releases every chunk through its callback; the total becomes 0. */
ZELK_API void zelk_vbuf_reset(zelk_vbuf *vbuf);
ZELK_API uint32_t zelk_vbuf_size(const zelk_vbuf *vbuf);
/* The byte at a logical offset, 0 when out of range. */
ZELK_API uint8_t zelk_vbuf_get_char_at(const zelk_vbuf *vbuf, uint32_t offset);
/* 1 when offset lies in the newest chunk. */
ZELK_API int zelk_vbuf_is_in_last_buffer(const zelk_vbuf *vbuf, uint32_t offset);
/* Size of the newest chunk; 0 (and an assertion) when there is none. */
ZELK_API uint32_t zelk_vbuf_last_buffer_size(const zelk_vbuf *vbuf);
/* First call (zeroed iterator): the bytes from offset to the end of its chunk. Later calls:
 * each following chunk whole. Returns it, or NULL at the end or for a bad offset. */
ZELK_API zelk_vbuf_iter *zelk_vbuf_iterate(const zelk_vbuf *vbuf, zelk_vbuf_iter *it,
                                           uint32_t offset, const uint8_t **data, uint32_t *len);
/* Copies up to min(count, destination size) bytes from offset; returns the number copied. */
ZELK_API uint32_t zelk_vbuf_defrag(const zelk_vbuf *vbuf, uint32_t offset, uint32_t count,
                                   uint8_t *destination, uint32_t destination_size);
/* Reads size bytes across chunks from the iterator's position into destination. Returns the
 * iterator, or NULL with *status: 0 the read ended exactly at the end of the stream, 1 no
 * chunk, 2 fewer than size bytes are left (destination untouched). After an exact-end read
 * the iterator stays at the end: a chunk appended later is read next, otherwise a read of
 * size > 0 is short. A NULL iterator is at the end. */
ZELK_API zelk_vbuf_iter *zelk_vbuf_get_next_data2(const zelk_vbuf *vbuf, zelk_vbuf_iter *it,
                                                  void *destination, uint32_t size, int *status);
ZELK_API zelk_vbuf_iter *zelk_vbuf_get_next_data(const zelk_vbuf *vbuf, zelk_vbuf_iter *it,
                                                 void *destination, uint32_t size);
/* Prints length bytes from offset (0: to the end), escaping the unprintable ones. */
ZELK_API void zelk_vbuf_dump_ex(const zelk_vbuf *vbuf, uint32_t offset, uint32_t length);

ZELK_END_DECLS

#endif
