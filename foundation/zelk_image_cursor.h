// The one reader and the one writer of serialised images: little-endian u8/u16/u32/bytes,
// bounds-checked, over a flat buffer or a scatter buffer. Every serialiser and deserialiser
// goes through them, so the reader rule lives here only:
//
//   to read n bytes, if fewer than n remain, the remaining length becomes 0 and nothing is
//   read (the destination keeps its value); over a scatter buffer the bytes come from
//   zelk_vbuf_get_next_data2 at the stored position, and a read it does not complete also
//   sets the remaining length to 0. A remaining length of 0 after a read marks a short
//   image; ok() turns false at the first refused read and stays false.
//
// The writer has two modes that share one walk: without a destination it only counts; with
// one it writes, and image_write() sizes the walk first so that a short destination gets
// nothing written.
//
// Usage, for an engine with a record { u32 magic; u16 count; u8 items[count]; }:
//
//   template <class W> static int walk(const my_engine &e, W &w) {
//       w.u32(MY_MAGIC);
//       w.u16(e.count);
//       w.bytes(e.items, e.count);
//       return 0;
//   }
//   int my_get_serialize_size(const my_engine *e) {          // slot: size or -4
//       int64_t n = zk::image_size([&](zk::image_writer &w) { return walk(*e, w); });
//       return n < 0 ? -4 : (int)n;
//   }
//   int my_serialize(const my_engine *e, uint8_t **cursor, uint32_t *left) {
//       return zk::image_write(cursor, left, [&](zk::image_writer &w) { return walk(*e, w); });
//   }
//   my_engine *my_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
//                             zelk_vbuf_iter *pos) {
//       zk::image_reader r(cursor, left, vbuf, pos);           // works on the caller's fields
//       uint32_t magic = 0;
//       uint16_t count = 0;
//       if (!r.u32(magic) || !r.u16(count)) {
//           zk::image_refuse(__func__, "MINE", "short header");
//           return NULL;
//       }
//       if (magic != MY_MAGIC) {
//           zk::image_refuse(__func__, "MINE", "bad magic");
//           return NULL;
//       }
//       if (count > r.left()) ...                             // check before allocating
//       ... r.bytes(e->items, count) ...
//   }
//
// The PM core's zelk_deserialize_reader {cursor, left, vbuf, position, shared-memory context}
// maps onto the four-field constructor; since every read moves *cursor and *pos and lowers
// *left in place, the record always holds the reader's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "zelk_vbuf.h"

namespace zk {

class image_reader {
  public:
    // A flat image of len bytes; the reader keeps its own cursor and remaining length.
    image_reader(const void *data, uint32_t len);
    // A scatter buffer from *pos (a zeroed iterator starts at the oldest chunk), at most len
    // bytes (as a rule zelk_vbuf_size()).
    image_reader(const zelk_vbuf *vbuf, zelk_vbuf_iter *pos, uint32_t len);
    // Over a caller's state, as the engine slots hand it: vbuf NULL reads the flat *cursor,
    // otherwise the scatter buffer from pos (then *cursor is left alone).
    image_reader(uint8_t **cursor, uint32_t *left, const zelk_vbuf *vbuf, zelk_vbuf_iter *pos);
    image_reader(const image_reader &) = delete;
    image_reader &operator=(const image_reader &) = delete;

    // true when the bytes were read; false leaves v as it was.
    bool u8(uint8_t &v);
    bool u16(uint16_t &v);
    bool u32(uint32_t &v);
    bool i32(int32_t &v);
    bool bytes(void *destination, uint32_t n);
    // Passes over n bytes as a read would.
    bool skip(uint32_t n);

    uint32_t left() const { return *left_; }
    bool ok() const { return ok_; }
    bool short_image() const { return !ok_; }
    // Where a flat read stands (the next byte).
    const uint8_t *cursor() const { return *cursor_; }
    zelk_vbuf_iter *position() const { return pos_; }
    const zelk_vbuf *vbuf() const { return vbuf_; }

  private:
    bool refuse();
    uint8_t *own_cursor_ = nullptr;
    uint32_t own_left_ = 0;
    uint8_t **cursor_;
    uint32_t *left_;
    const zelk_vbuf *vbuf_ = nullptr;
    zelk_vbuf_iter *pos_ = nullptr;
    bool ok_ = true;
};

class image_writer {
  public:
    // Size query: counts, writes nothing.
    image_writer();
    // Writes into room bytes at destination.
    image_writer(uint8_t *destination, uint32_t room);
    // Over a caller's state: writes at *cursor, advances it and lowers *left.
    image_writer(uint8_t **cursor, uint32_t *left);
    image_writer(const image_writer &) = delete;
    image_writer &operator=(const image_writer &) = delete;

    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void bytes(const void *source, uint32_t n);
    void zeros(uint32_t n);

    bool counting() const { return cursor_ == nullptr; }
    // Bytes walked so far (counted or written).
    uint64_t size() const { return size_; }
    // false once a write did not fit; nothing is written after that.
    bool ok() const { return ok_; }

  private:
    bool room(uint32_t n);
    uint8_t *own_cursor_ = nullptr;
    uint32_t own_left_ = 0;
    uint8_t **cursor_ = nullptr;
    uint32_t *left_ = nullptr;
    uint64_t size_ = 0;
    bool ok_ = true;
};

namespace detail {
template <class Walk>
int run_walk(Walk &walk, image_writer &w) {
    if constexpr (std::is_void_v<std::invoke_result_t<Walk &, image_writer &>>) {
        walk(w);
        return 0;
    } else {
        return static_cast<int>(walk(w));
    }
}
} // namespace detail

// The image size of a walk (a callable taking image_writer& and returning void, or an int
// that is non-zero on failure); -1 when the walk fails or the size passes 32 bits.
template <class Walk>
int64_t image_size(Walk &&walk) {
    image_writer w;
    if (detail::run_walk(walk, w) != 0 || w.size() > UINT32_MAX)
        return -1;
    return static_cast<int64_t>(w.size());
}

// Writes the walk at *cursor: 0 with *cursor advanced and *left lowered; -1 when the walk
// fails or the image does not fit in *left (then nothing is written and both stay put).
template <class Walk>
int image_write(uint8_t **cursor, uint32_t *left, Walk &&walk) {
    int64_t need = image_size(walk);
    if (need < 0 || !cursor || !*cursor || !left || static_cast<uint64_t>(need) > *left)
        return -1;
    uint8_t *c = *cursor;
    uint32_t l = *left;
    image_writer w(&c, &l);
    if (detail::run_walk(walk, w) != 0 || !w.ok() || w.size() != static_cast<uint64_t>(need))
        return -1;
    *cursor = c;
    *left = l;
    return 0;
}

// Reports a refused image as "<function>: Invalid <engine> image: <reason>" (Z_ERROR,
// NOTICE), where the engine's own messages do not say it already. Returns -1.
int image_refuse(const char *function, const char *engine, const char *reason);
// The same for a reader that answers NULL: return zk::image_refused(__func__, "X", "why");
inline std::nullptr_t image_refused(const char *function, const char *engine, const char *reason) {
    image_refuse(function, engine, reason);
    return nullptr;
}

} // namespace zk
