// The image reader and writer. Both work through pointers to a cursor and a remaining length,
// so a reader or writer made over an engine slot's arguments leaves its state in them.
#include "foundation/zelk_image_cursor.h"

#include <cstring>

#include "foundation/zelk_debug.h"
#include "pm/zelk_engine_ops.h"

namespace zk {

// Reads and writes little-endian integers and raw bytes with a length check before each transfer.
// Reader and writer reach their position and remaining length through pointers, which lead either
// to their own members or to the caller's variables, so several short-lived objects can continue
// one after the other over the same image. The reader takes a flat buffer or a vbuf. A refused
// transfer sets a failure state, and the C functions at the end wrap the reader for a caller's
// reader record.
image_reader::image_reader(const void *data, uint32_t len)
    : own_cursor_(static_cast<uint8_t *>(const_cast<void *>(data))), own_left_(data ? len : 0),
      cursor_(&own_cursor_), left_(&own_left_) {}

// The position moves in the caller's iterator; len limits how much may be read.
image_reader::image_reader(const zelk_vbuf *vbuf, zelk_vbuf_iter *pos, uint32_t len)
    : own_left_(len), cursor_(&own_cursor_), left_(&own_left_), vbuf_(vbuf), pos_(pos) {}

// A null cursor or left is replaced by the reader's own member, so the other methods can use both
// pointers without testing them.
image_reader::image_reader(uint8_t **cursor, uint32_t *left, const zelk_vbuf *vbuf,
                           zelk_vbuf_iter *pos)
    : cursor_(cursor ? cursor : &own_cursor_), left_(left ? left : &own_left_), vbuf_(vbuf),
      pos_(pos) {}

// Setting the remaining length to 0 makes later non-empty reads fail too. When left_ points to the
// caller's variable, a new reader over the same variables refuses as well.
bool image_reader::refuse() {
    *left_ = 0;
    ok_ = false;
    return false;
}

bool image_reader::bytes(void *destination, uint32_t n) {
    if (n == 0)
        return true;
    // A flat read also needs a cursor to read from.
    if (*left_ < n || (!vbuf_ && !*cursor_))
        return refuse();
    if (vbuf_) {
        int status = ZELK_VBUF_READ_DONE;
        zelk_vbuf_iter *next = zelk_vbuf_get_next_data2(vbuf_, pos_, destination, n, &status);
        // The iterator stays at the end after an exact-end read, so the position is kept
        // rather than the NULL that says so: a chunk appended later is read next.
        if (!next && status != ZELK_VBUF_READ_DONE)
            return refuse();
    } else {
        std::memcpy(destination, *cursor_, n);
        *cursor_ += n;
    }
    *left_ -= n;
    return true;
}

// The whole length is checked before anything moves, so a skip that is too long consumes nothing.
bool image_reader::skip(uint32_t n) {
    if (*left_ < n || (!vbuf_ && !*cursor_ && n > 0))
        return refuse();
    if (!vbuf_) {
        *cursor_ += n;
        *left_ -= n;
        return true;
    }
    // A vbuf is skipped by reading into scratch space in pieces: 600 bytes go as 256, 256 and 88.
    uint8_t scratch[256];
    while (n > 0) {
        uint32_t step = n < sizeof(scratch) ? n : uint32_t(sizeof(scratch));
        if (!bytes(scratch, step))
            return false;
        n -= step;
    }
    return true;
}

bool image_reader::u8(uint8_t &v) {
    return bytes(&v, 1);
}

// Low byte first: 34 12 in the image gives 0x1234. v keeps its value when the read is refused.
bool image_reader::u16(uint16_t &v) {
    uint8_t b[2];
    if (!bytes(b, sizeof(b)))
        return false;
    v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
}

bool image_reader::u32(uint32_t &v) {
    uint8_t b[4];
    if (!bytes(b, sizeof(b)))
        return false;
    // Widened before the shifts, as a top byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    v = b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool image_reader::i32(int32_t &v) {
    uint32_t u = 0;
    if (!u32(u))
        return false;
    v = static_cast<int32_t>(u);
    return true;
}

image_writer::image_writer() = default;

image_writer::image_writer(uint8_t *destination, uint32_t room)
    : own_cursor_(destination), own_left_(room), cursor_(&own_cursor_), left_(&own_left_) {}

// Keeps the caller's pointers as given, so the caller's cursor and remaining length move with each
// write.
image_writer::image_writer(uint8_t **cursor, uint32_t *left) : cursor_(cursor), left_(left) {}

// Adds n to size_ before any test, so size_ also grows for bytes that are only counted or are
// refused. Counting returns false without marking a failure.
bool image_writer::room(uint32_t n) {
    size_ += n;
    if (counting())
        return false;
    // A failure lasts: once ok_ is false later writes are refused too, even ones that would fit,
    // so no gap arises in the output.
    if (!ok_ || !*cursor_ || *left_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

void image_writer::u8(uint8_t v) {
    bytes(&v, 1);
}

void image_writer::u16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    bytes(b, sizeof(b));
}

// Goes out as one piece, so with 3 bytes left nothing of the value is written.
void image_writer::u32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    bytes(b, sizeof(b));
}

void image_writer::bytes(const void *source, uint32_t n) {
    if (n == 0 || !room(n))
        return;
    std::memcpy(*cursor_, source, n);
    *cursor_ += n;
    *left_ -= n;
}

void image_writer::zeros(uint32_t n) {
    if (n == 0 || !room(n))
        return;
    std::memset(*cursor_, 0, n);
    *cursor_ += n;
    *left_ -= n;
}

// Always returns -1, so a caller can report and fail in one statement.
int image_refuse(const char *function, const char *engine, const char *reason) {
    ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Invalid %s image: %s\n", function, engine, reason);
    return -1;
}

} // namespace zk

// ---- the engines' image reader: the reader rule over the reader record's fields ----

int zelk_deserialize_read(zelk_deserialize_reader *r, void *dst, uint32_t n) {
    // The reader is made anew for each call; progress and a refusal carry over through the
    // variables the record points to. A null dst skips n bytes instead of copying them.
    zk::image_reader in(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    return (dst ? in.bytes(dst, n) : in.skip(n)) ? 0 : -1;
}

int zelk_deserialize_read_u8(zelk_deserialize_reader *r, uint8_t *out) {
    zk::image_reader in(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    return in.u8(*out) ? 0 : -1;
}

int zelk_deserialize_read_u16(zelk_deserialize_reader *r, uint16_t *out) {
    zk::image_reader in(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    return in.u16(*out) ? 0 : -1;
}

int zelk_deserialize_read_u32(zelk_deserialize_reader *r, uint32_t *out) {
    zk::image_reader in(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    return in.u32(*out) ? 0 : -1;
}
