// The image cursor: the same reads over a flat image and over chunks that split its words,
// the reader rule, one walk for the size query and the write, and the refusal text.
#include "foundation/zelk_image_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_os.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"

namespace {

// "ab" + "cde" as one image, or as two chunks of a scatter buffer.
struct Source {
    bool chunked;
    uint8_t flat[5] = {'a', 'b', 'c', 'd', 'e'};
    zelk_vbuf *vb = nullptr;
    zelk_vbuf_iter it{};
    explicit Source(bool chunked_) : chunked(chunked_) {
        if (!chunked)
            return;
        vb = zelk_vbuf_create(100, 0);
        EXPECT_NE(vb, nullptr);
        EXPECT_EQ(zelk_vbuf_add_buffer_ex(vb, flat, 2, nullptr, 0), 0);
        EXPECT_EQ(zelk_vbuf_add_buffer_ex(vb, flat + 2, 3, nullptr, 0), 0);
    }
    ~Source() { zelk_vbuf_destroy(vb); }
    zk::image_reader reader(uint32_t len = 5) {
        return chunked ? zk::image_reader(vb, &it, len) : zk::image_reader(flat, len);
    }
};

// One program, written and read with the same steps.
enum Kind { U8, U16, U32, Bytes };
struct Field {
    Kind kind;
    uint32_t value;            // for the words
    const char *raw = nullptr; // for Bytes
};

void write_fields(zk::image_writer &w, const std::vector<Field> &fields) {
    for (const Field &f : fields) {
        switch (f.kind) {
        case U8:
            w.u8(uint8_t(f.value));
            break;
        case U16:
            w.u16(uint16_t(f.value));
            break;
        case U32:
            w.u32(f.value);
            break;
        case Bytes:
            w.bytes(f.raw, uint32_t(std::strlen(f.raw)));
            break;
        }
    }
}

} // namespace

TEST(ImageCursor, ReadsBackWhatTheWriterWroteFlatAndAcrossChunks) {
    const std::vector<std::vector<Field>> programs = {
        {{U8, 'a'}, {U32, 0x65646362}},            // the u32 spans the border
        {{U16, 0x6261}, {U16, 0x6463}, {U8, 'e'}}, // so does the second u16
        {{U8, 'a'}, {U16, 0x6362}, {U16, 0x6564}},
        {{Bytes, 0, "abcde"}},
        {{Bytes, 0, "a"}, {Bytes, 0, "bcd"}, {U8, 'e'}},
    };
    for (size_t p = 0; p < programs.size(); ++p) {
        const auto &fields = programs[p];
        // The writer's walk gives the image, and its size query the same size.
        int64_t size = zk::image_size([&](zk::image_writer &w) { write_fields(w, fields); });
        EXPECT_EQ(size, 5) << p;
        uint8_t out[5] = {};
        uint8_t *cur = out;
        uint32_t left = sizeof(out);
        ASSERT_EQ(
            zk::image_write(&cur, &left, [&](zk::image_writer &w) { write_fields(w, fields); }), 0);
        EXPECT_EQ(std::string((char *)out, 5), "abcde") << p;
        EXPECT_EQ(cur, out + 5);
        EXPECT_EQ(left, 0u);

        for (bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(p) + (chunked ? " chunked" : " flat"));
            Source src(chunked);
            zk::image_reader r = src.reader();
            for (const Field &f : fields) {
                switch (f.kind) {
                case U8: {
                    uint8_t v = 0;
                    ASSERT_TRUE(r.u8(v));
                    EXPECT_EQ(v, f.value);
                    break;
                }
                case U16: {
                    uint16_t v = 0;
                    ASSERT_TRUE(r.u16(v));
                    EXPECT_EQ(v, f.value);
                    break;
                }
                case U32: {
                    uint32_t v = 0;
                    ASSERT_TRUE(r.u32(v));
                    EXPECT_EQ(v, f.value);
                    break;
                }
                case Bytes: {
                    char v[8] = {};
                    uint32_t n = uint32_t(std::strlen(f.raw));
                    ASSERT_TRUE(r.bytes(v, n));
                    EXPECT_EQ(std::string(v, n), f.raw);
                    break;
                }
                }
            }
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(r.left(), 0u);
        }
    }
}

TEST(ImageCursor, ReadPastWhatRemainsReadsNothing) {
    AllTopicsPrintable printable;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "flat");
        Source src(chunked);
        zk::image_reader r = src.reader();
        uint8_t a = 0;
        ASSERT_TRUE(r.u8(a));
        char dst[8];
        std::memset(dst, '#', sizeof(dst));
        OutputCapture out;
        EXPECT_FALSE(r.bytes(dst, 5)); // 4 remain
        EXPECT_EQ(std::string(dst, 8), "########");
        EXPECT_EQ(r.left(), 0u);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.short_image());
        uint32_t v = 77;
        EXPECT_FALSE(r.u32(v)); // the rest is short too
        EXPECT_EQ(v, 77u);
        EXPECT_EQ(out.text(), ""); // refused by the length: the chunks were never asked
    }
}

TEST(ImageCursor, AfterTheLastChunksEndAReadIsShort) {
    AllTopicsPrintable printable;
    Source src(true);
    // The remaining length claims more than the chunks hold: the scatter buffer decides.
    zk::image_reader r = src.reader(10);
    char dst[5];
    ASSERT_TRUE(r.bytes(dst, 5));
    EXPECT_EQ(r.left(), 5u);
    OutputCapture out;
    uint8_t b = 9;
    EXPECT_FALSE(r.u8(b));
    EXPECT_EQ(b, 9);
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(out.text(), "zelk_vbuf_get_next_data2: vbuf too short. trying to read 1 bytes, "
                          "but only 0 bytes are left\n");
    int status = -1;
    EXPECT_EQ(zelk_vbuf_get_next_data2(src.vb, &src.it, &b, 1, &status), nullptr);
    EXPECT_EQ(status, ZELK_VBUF_READ_SHORT);
}

TEST(ImageCursor, ReaderOverTheCallersFieldsMovesThemInPlace) {
    uint8_t image[6] = {1, 2, 0, 3, 0, 0};
    uint8_t *cursor = image;
    uint32_t left = sizeof(image);
    {
        zk::image_reader r(&cursor, &left, nullptr, nullptr);
        uint8_t a = 0;
        uint16_t b = 0;
        ASSERT_TRUE(r.u8(a));
        ASSERT_TRUE(r.u16(b));
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 2);
    }
    EXPECT_EQ(cursor, image + 3);
    EXPECT_EQ(left, 3u);
    // A second reader picks up where the first stopped, as the next engine in an image would.
    zk::image_reader r2(&cursor, &left, nullptr, nullptr);
    uint32_t c = 0;
    EXPECT_FALSE(r2.u32(c));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(cursor, image + 3);

    // Over a scatter buffer the cursor stays put and the position moves.
    Source src(true);
    uint8_t *flat = nullptr;
    uint32_t vleft = 5;
    zk::image_reader rv(&flat, &vleft, src.vb, &src.it);
    uint16_t w = 0;
    ASSERT_TRUE(rv.u16(w));
    ASSERT_TRUE(rv.u16(w));
    EXPECT_EQ(w, 0x6463);
    EXPECT_EQ(vleft, 1u);
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(src.it.offset, 2u); // "ab" and "cd" read
}

TEST(ImageCursor, ShortDestinationGetsNothingWritten) {
    auto walk = [](zk::image_writer &w) {
        w.u32(0x53525a44);
        w.u16(7);
        w.zeros(3);
        w.bytes("xy", 2);
    };
    int64_t size = zk::image_size(walk);
    ASSERT_EQ(size, 11);
    std::vector<uint8_t> dst(size, 0xEE);
    uint8_t *cur = dst.data();
    uint32_t left = uint32_t(size - 1);
    EXPECT_EQ(zk::image_write(&cur, &left, walk), -1);
    EXPECT_EQ(cur, dst.data());
    EXPECT_EQ(left, uint32_t(size - 1));
    EXPECT_EQ(dst, std::vector<uint8_t>(size, 0xEE));

    left = uint32_t(size);
    ASSERT_EQ(zk::image_write(&cur, &left, walk), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{'D', 'Z', 'R', 'S', 7, 0, 0, 0, 0, 'x', 'y'}));

    // A walk that fails gives -1 from both.
    auto failing = [](zk::image_writer &w) {
        w.u8(1);
        return -1;
    };
    EXPECT_EQ(zk::image_size(failing), -1);
    uint8_t one[4];
    cur = one;
    left = 4;
    EXPECT_EQ(zk::image_write(&cur, &left, failing), -1);
    EXPECT_EQ(cur, one);

    // A writer on its own never writes past its room.
    uint8_t small[3] = {};
    zk::image_writer w(small, 3);
    w.u16(0x0201);
    w.u16(0x0403);
    EXPECT_FALSE(w.ok());
    w.u8(9);
    EXPECT_EQ(small[2], 0);
}

TEST(ImageCursor, RefusalHelperText) {
    AllTopicsPrintable printable;
    OutputCapture out;
    EXPECT_EQ(zk::image_refuse("x", "Test", "cut"), -1);
    EXPECT_EQ(out.text(), "x: Invalid Test image: cut\n");
}

TEST(ImageCursor, SkipFollowsTheReaderRule) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "flat");
        Source src(chunked);
        zk::image_reader r = src.reader();
        uint16_t w = 0;
        ASSERT_TRUE(r.skip(3)); // across the border when chunked
        ASSERT_TRUE(r.u16(w));
        EXPECT_EQ(w, 0x6564);
        EXPECT_TRUE(r.skip(0));
        EXPECT_FALSE(r.skip(1));
        EXPECT_FALSE(r.ok());
    }
    // A flat reader without a cursor has nothing to read, whatever the length says.
    uint8_t *none = nullptr;
    uint32_t left = 4;
    zk::image_reader r(&none, &left, nullptr, nullptr);
    uint8_t b = 5;
    EXPECT_FALSE(r.u8(b));
    EXPECT_EQ(b, 5);
    EXPECT_EQ(left, 0u);
}
