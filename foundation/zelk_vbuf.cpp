// Scatter buffers: a history or an image that arrives in pieces, kept as a chain of the
// caller's chunks and read across chunk borders.
#include "zelk_vbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_list.h"

namespace {

// Each buffer is a list of chunk headers pointing at the callers' bytes, plus a running total that
// must equal the sum of the chunk sizes. Adding a chunk appends it and releases the oldest ones
// that the window no longer needs, calling their free callbacks. Readers turn a logical offset
// into a chunk and a position inside it, then walk forward; the copying and dumping functions are
// built on the same walk. Lookups start from the first chunk, so their cost grows with the number
// of chunks.
const char *const vbuf_tag = "zelk_vbuf_create";
const char *const buffer_tag = "zelk_vbuf_add_buffer";
const char *const list_tag = "zelk_vbuf:chunks";

zelk_buffer *chunk_at(lst_pos pos) {
    return static_cast<zelk_buffer *>(lst_data(pos));
}

// The chain's element destructor: the data goes back to its owner, then the header goes.
void zelk_vbuf_free(void *element) {
    auto *b = static_cast<zelk_buffer *>(element);
    if (!b)
        return;
    // The callback is optional; without one the bytes are left untouched and only the header is
    // released.
    if (b->free_cb)
        b->free_cb(const_cast<uint8_t *>(b->data), b->size, b->flags);
    b->magic = ZELK_BUFFER_MAGIC_FREED;
    ZT_KFREE(b, sizeof(*b), buffer_tag);
}

// Finds the chunk holding a logical offset below the total.
lst_pos locate(const zelk_vbuf *vbuf, uint32_t offset, uint32_t *in_chunk) {
    // Each chunk passed takes its size off the offset. With chunks of 100 and 50 bytes, offset 120
    // becomes 20 in the second chunk. An empty chunk never matches, because no offset is below 0.
    for (lst_pos pos = lst_first(vbuf->chunks); pos; pos = lst_next(pos)) {
        const zelk_buffer *b = chunk_at(pos);
        if (offset < b->size) {
            *in_chunk = offset;
            return pos;
        }
        offset -= b->size;
    }
    return nullptr;
}

void release_all(zelk_vbuf *vbuf) {
    // Elements are taken off one by one and freed here, so the list itself survives and the buffer
    // can be filled again.
    while (lst_nelements(vbuf->chunks) > 0)
        zelk_vbuf_free(lst_dequeue(vbuf->chunks));
    vbuf->total = 0;
}

// Renders bytes for a dump and prints them in pieces: the line is the same as byte by byte.
class dump_line {
  public:
    void byte(uint8_t c) {
        // The longest rendering is four characters, such as \xff, and the fifth place is for the
        // terminator that snprintf writes. At used_ 252 a byte still fits and ends at 256; at 253
        // the text is flushed first.
        if (used_ + 5 > sizeof(text_))
            flush();
        if (c >= 32 && c <= 126)
            text_[used_++] = static_cast<char>(c);
        else
            used_ += std::snprintf(text_ + used_, sizeof(text_) - used_, "\\x%x", c);
    }
    void flush() {
        if (used_ == 0)
            return;
        text_[used_] = '\0';
        // The text goes through "%s" because the dumped bytes may contain percent signs, which
        // must not act as a format.
        zelk_us_adaptor_kdprintf_no_prefix("%s", text_);
        used_ = 0;
    }

  private:
    // Holds 256 characters and the terminator that flush adds.
    char text_[257];
    size_t used_ = 0;
};

} // namespace

extern "C" {

zelk_vbuf *zelk_vbuf_create(uint32_t max_chunk_size, uint32_t user_value) {
    auto *vbuf = static_cast<zelk_vbuf *>(ZT_KMALLOC(sizeof(zelk_vbuf), vbuf_tag));
    if (!vbuf) {
        ZELK_DPRINT_NOTICE("Z_VBUF", "%s: Error in allocating a virtual buf\n", __func__);
        return nullptr;
    }
    // Registering the element destructor is what lets zelk_vbuf_destroy release the chunks by
    // destroying the list.
    vbuf->chunks = lst_create_destr(zelk_vbuf_free, list_tag);
    if (!vbuf->chunks) {
        ZELK_DPRINT_NOTICE("Z_VBUF", "%s: Error in allocating buffers list\n", __func__);
        ZT_KFREE(vbuf, sizeof(zelk_vbuf), vbuf_tag);
        return nullptr;
    }
    vbuf->magic = ZELK_VBUF_MAGIC;
    vbuf->user_value = user_value;
    vbuf->total = 0;
    vbuf->max_chunk_size = max_chunk_size;
    return vbuf;
}

void zelk_vbuf_destroy(zelk_vbuf *vbuf) {
    if (!vbuf)
        return;
    lst_destroy(vbuf->chunks);
    vbuf->chunks = nullptr;
    vbuf->magic = ZELK_VBUF_MAGIC_FREED;
    ZT_KFREE(vbuf, sizeof(zelk_vbuf), vbuf_tag);
}

int zelk_vbuf_add_buffer_ex(zelk_vbuf *vbuf, const void *data, uint32_t size,
                            zelk_vbuf_free_fn free_cb, uint32_t flags) {
    // A chunk of exactly max_chunk_size is accepted. On this and every other -1 return the free
    // callback is not called, so the data remains the caller's.
    if (size > vbuf->max_chunk_size) {
        ZELK_DPRINT_ERR("Z_VBUF",
                        "%s: given a buffer with size (%u) > max_chunk_size (%u), not adding "
                        "it to vbuf\n",
                        __func__, size, vbuf->max_chunk_size);
        return -1;
    }
    // How many of the oldest chunks the window lets go: the chain keeps at least
    // max_chunk_size bytes of history beside the new chunk.
    uint64_t need = uint64_t(vbuf->total) + size;
    // This pass only counts; nothing is released yet. The sum includes the new chunk and is 64
    // bits wide so that it cannot wrap.
    int drop = 0;
    for (lst_pos pos = lst_first(vbuf->chunks); pos && need > vbuf->max_chunk_size;
         pos = lst_next(pos)) {
        uint32_t old = chunk_at(pos)->size;
        // A chunk is dropped only if at least max_chunk_size bytes remain without it, the new
        // chunk included. With a maximum of 100 and chunks of 40, 60 and 50, adding 30 makes 180:
        // dropping 40 leaves 140, but dropping 60 as well would leave 80, so one chunk goes and
        // the total becomes 140.
        if (need - old < vbuf->max_chunk_size)
            break;
        need -= old;
        ++drop;
    }
    // The new chunk goes in before anything is dropped, so that a failure leaves the chain,
    // the total and every callback as they were.
    auto *b = static_cast<zelk_buffer *>(ZT_KMALLOC(sizeof(zelk_buffer), buffer_tag));
    if (!b) {
        ZELK_DPRINT_ERR("Z_VBUF", "%s: Error allocating zelk_buffer\n", __func__);
        return -1;
    }
    b->magic = ZELK_BUFFER_MAGIC;
    // Only the pointer is kept, so the bytes must stay valid and in place until the chunk is
    // released.
    b->data = static_cast<const uint8_t *>(data);
    b->size = size;
    b->flags = flags;
    b->free_cb = free_cb;
    if (!lst_insert_at_end(vbuf->chunks, b, list_tag)) {
        // The header is freed directly, not through zelk_vbuf_free, which would call the callback
        // and take the data from a caller who is told the add failed.
        ZT_KFREE(b, sizeof(zelk_buffer), buffer_tag);
        return -1;
    }
    vbuf->total += size;
    for (; drop > 0; --drop) {
        auto *old = static_cast<zelk_buffer *>(lst_dequeue(vbuf->chunks));
        // The size is taken off the total before the header that holds it is freed.
        vbuf->total -= old->size;
        zelk_vbuf_free(old);
    }
    return 0;
}

void zelk_vbuf_concat(zelk_vbuf *dst, zelk_vbuf *src) {
    // Destroying the source list below relies on the chunks having moved to dst here, since any
    // still in it would be freed by the element destructor. The src handle itself is freed too and
    // must not be used afterwards, so dst and src must be different buffers. The window is not
    // applied, so dst may exceed its usual size until a later add trims it.
    lst_concat(dst->chunks, src->chunks);
    dst->total += src->total;
    src->total = 0;
    lst_destroy(src->chunks);
    src->chunks = nullptr;
    src->magic = ZELK_VBUF_MAGIC_FREED;
    ZT_KFREE(src, sizeof(zelk_vbuf), vbuf_tag);
}

void zelk_vbuf_reset(zelk_vbuf *vbuf) {
    // The handle keeps its list, its max_chunk_size and its user_value; only the chunks and the
    // total go.
    release_all(vbuf);
}

uint32_t zelk_vbuf_size(const zelk_vbuf *vbuf) {
    return vbuf->total;
}

uint8_t zelk_vbuf_get_char_at(const zelk_vbuf *vbuf, uint32_t offset) {
    // Out of range reads as 0, the same as a stored zero byte, so callers that care compare the
    // offset with zelk_vbuf_size first.
    if (offset >= vbuf->total)
        return 0;
    uint32_t in_chunk = 0;
    lst_pos pos = locate(vbuf, offset, &in_chunk);
    return pos ? chunk_at(pos)->data[in_chunk] : 0;
}

int zelk_vbuf_is_in_last_buffer(const zelk_vbuf *vbuf, uint32_t offset) {
    if (offset >= vbuf->total) {
        ZELK_DPRINT_WRN("Z_VBUF", "%s: given an offset (%u) > vbuf size (%u), returning FALSE\n",
                        __func__, offset, vbuf->total);
        return 0;
    }
    lst_pos last = lst_last(vbuf->chunks);
    // The last chunk covers the final bytes of the total: with 150 bytes and a last chunk of 50,
    // offsets 100 to 149 qualify. The subtraction cannot wrap because the total includes that
    // chunk.
    return last && offset >= vbuf->total - chunk_at(last)->size;
}

uint32_t zelk_vbuf_last_buffer_size(const zelk_vbuf *vbuf) {
    lst_pos last = lst_last(vbuf->chunks);
    if (!last) {
        ZELK_ASSERT_MSG("%s: vbuf %p has no buffers %p\n", __func__, (const void *)vbuf,
                        (const void *)vbuf->chunks);
        return 0;
    }
    return chunk_at(last)->size;
}

zelk_vbuf_iter *zelk_vbuf_iterate(const zelk_vbuf *vbuf, zelk_vbuf_iter *it, uint32_t offset,
                                  const uint8_t **data, uint32_t *len) {
    // The offset is checked on every call, although only the first one uses it to find a position,
    // so callers keep passing the same value.
    if (offset >= vbuf->total) {
        ZELK_DPRINT_WRN("Z_VBUF", "%s: given an offset (%u) > vbuf size (%u), not iterating\n",
                        __func__, offset, vbuf->total);
        return nullptr;
    }
    // A zeroed iterator means the walk has not begun. With chunks of 100 and 50 and offset 30, the
    // first call gives 70 bytes and the second gives all 50.
    if (!it->iterator) {
        uint32_t in_chunk = 0;
        lst_pos pos = locate(vbuf, offset, &in_chunk);
        if (!pos)
            return nullptr;
        const zelk_buffer *b = chunk_at(pos);
        it->iterator = pos;
        // The iterator marks the start of the piece handed out, not its end.
        // zelk_vbuf_get_next_data2 on the same iterator would therefore read this piece again,
        // while iterating after a partial read there skips the rest of the current chunk.
        it->offset = in_chunk;
        *data = b->data + in_chunk;
        *len = b->size - in_chunk;
        return it;
    }
    lst_pos next = lst_next(it->iterator);
    // The iterator stays on the last chunk at the end, so it does not restart from the beginning
    // if it is used again.
    if (!next)
        return nullptr;
    const zelk_buffer *b = chunk_at(next);
    it->iterator = next;
    it->offset = 0;
    *data = b->data;
    *len = b->size;
    return it;
}

uint32_t zelk_vbuf_defrag(const zelk_vbuf *vbuf, uint32_t offset, uint32_t count,
                          uint8_t *destination, uint32_t destination_size) {
    if (offset >= vbuf->total) {
        ZELK_DPRINT_ERR("Z_VBUF",
                        "%s: given an offset (%u) > vbuf size (%u), not copying to buffer\n",
                        __func__, offset, vbuf->total);
        return 0;
    }
    // The copy is limited by the request, the destination and the bytes available, so the return
    // value can be less than count and must be checked.
    uint32_t want = std::min(count, destination_size), copied = 0;
    zelk_vbuf_iter it{};
    const uint8_t *piece = nullptr;
    uint32_t piece_len = 0;
    while (copied < want && zelk_vbuf_iterate(vbuf, &it, offset, &piece, &piece_len)) {
        uint32_t n = std::min(piece_len, want - copied);
        std::memcpy(destination + copied, piece, n);
        copied += n;
    }
    return copied;
}

zelk_vbuf_iter *zelk_vbuf_get_next_data2(const zelk_vbuf *vbuf, zelk_vbuf_iter *it,
                                         void *destination, uint32_t size, int *status) {
    int local_status = 0;
    // NULL is returned both for failures and for a read that ends exactly at the last byte, and
    // status is what separates them. It is optional, and the local variable lets the rest write to
    // it without checks.
    if (!status)
        status = &local_status;
    *status = ZELK_VBUF_READ_DONE;
    // This comes before the NULL check, so reading nothing succeeds even at the end.
    if (size == 0)
        return it;
    if (!it) {
        // At the end already: a read of anything is short.
        ZELK_DPRINT_ERR("Z_VBUF",
                        "%s: vbuf too short. trying to read %u bytes, but only %u bytes are "
                        "left\n",
                        __func__, size, 0u);
        *status = ZELK_VBUF_READ_SHORT;
        return nullptr;
    }
    lst_pos pos = it->iterator;
    uint32_t off = it->offset;
    // A zeroed iterator starts at the first byte of the chain.
    if (!pos) {
        pos = lst_first(vbuf->chunks);
        off = 0;
        if (!pos) {
            ZELK_DPRINT_ERR("Z_VBUF", "%s: failed to get first buffer\n", __func__);
            *status = ZELK_VBUF_READ_NO_CHUNK;
            return nullptr;
        }
    }
    const zelk_buffer *b = chunk_at(pos);
    if (!b) {
        ZELK_ASSERT_MSG("%s: vbuf iter->iterator (%p->%p) has no buffer\n", __func__, (void *)it,
                        (void *)pos);
        *status = ZELK_VBUF_READ_NO_CHUNK;
        return nullptr;
    }
    // Count first, so that a short read leaves the destination and the iterator alone.
    uint64_t avail = off < b->size ? b->size - off : 0;
    // Counting stops as soon as there is enough, so a short read does not walk a long chain.
    for (lst_pos p = lst_next(pos); p && avail < size; p = lst_next(p))
        avail += chunk_at(p)->size;
    if (avail < size) {
        ZELK_DPRINT_ERR("Z_VBUF",
                        "%s: vbuf too short. trying to read %u bytes, but only %u bytes are "
                        "left\n",
                        __func__, size, static_cast<uint32_t>(avail));
        *status = ZELK_VBUF_READ_SHORT;
        return nullptr;
    }
    auto *out = static_cast<uint8_t *>(destination);
    uint32_t done = 0;
    for (;;) {
        // Moving on is tested before completion, so a read that ends on a border leaves the
        // iterator at the start of the next chunk. With chunks of 4 and 6, reading 4 rests at
        // offset 0 of the second; reading 10 finds no next chunk and stops at offset 6. Empty
        // chunks are stepped over in the same way.
        if (off >= b->size) {
            lst_pos next = lst_next(pos);
            // Running out of chunks here still means a full copy, because the count above proved
            // that enough bytes exist.
            if (!next)
                break;
            pos = next;
            b = chunk_at(pos);
            off = 0;
            continue;
        }
        if (done == size)
            break;
        uint32_t n = std::min(b->size - off, size - done);
        std::memcpy(out + done, b->data + off, n);
        done += n;
        off += n;
    }
    // The iterator rests on the next unread byte, or at the end of the last chunk.
    it->iterator = pos;
    it->offset = off;
    if (off >= b->size)
        return nullptr; // exactly at the end: done, status 0
    return it;
}

zelk_vbuf_iter *zelk_vbuf_get_next_data(const zelk_vbuf *vbuf, zelk_vbuf_iter *it,
                                        void *destination, uint32_t size) {
    int status = 0;
    // The status is discarded, so a NULL result here does not tell a read that finished exactly at
    // the end from a failed one.
    return zelk_vbuf_get_next_data2(vbuf, it, destination, size, &status);
}

void zelk_vbuf_dump_ex(const zelk_vbuf *vbuf, uint32_t offset, uint32_t length) {
    if (offset >= vbuf->total) {
        ZELK_DPRINT_WRN("Z_VBUF", "%s: given an offset (%u) > vbuf size (%u), not dumping\n",
                        __func__, offset, vbuf->total);
        return;
    }
    // A length of 0 means everything from the offset on; a length past the end simply stops with
    // the last chunk.
    uint32_t left = length == 0 ? vbuf->total - offset : length;
    dump_line line;
    zelk_vbuf_iter it{};
    const uint8_t *piece = nullptr;
    uint32_t piece_len = 0;
    while (left > 0 && zelk_vbuf_iterate(vbuf, &it, offset, &piece, &piece_len)) {
        uint32_t n = std::min(piece_len, left);
        for (uint32_t i = 0; i < n; ++i)
            line.byte(piece[i]);
        left -= n;
    }
    // The last partial piece is still in the line's buffer and must be printed before the newline.
    line.flush();
    zelk_us_adaptor_kdprintf_no_prefix("\n");
}

} // extern "C"
