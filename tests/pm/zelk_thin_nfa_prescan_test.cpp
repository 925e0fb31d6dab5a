// The pre-scan export of a thin NFA image: the "CSRP" blob's layout with and without the
// translation map, destinations of the wrong size, and the images it refuses.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pm/zelk_thin_nfa_prescan.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "support/pm_image.h"
#include "support/thin_nfa_support.h"

namespace {

// Stored little-endian, this is the bytes C, S, R, P. The blob carries it twice, as its first word
// and as its last.
constexpr uint32_t kCsrp = 0x50525343;

// A thin NFA image as far as the export reads it: the 28-byte header, a 256-byte map of
// bytes 255 - i and max - min bytes of BNFA counting from 1; extra bytes after it.
Bytes nzrs(uint32_t flags, int32_t min, int32_t max, size_t extra = 0,
           uint32_t magic = 0x53525a4e) {
    // Words 4 and 5 are min and max, so they sit at byte offsets 16 and 20, where the tests below
    // read or overwrite them.
    Bytes b = u32_bytes({magic, 3, flags, 1, uint32_t(min), uint32_t(max), 4});
    for (int i = 0; i < 256; ++i)
        b.push_back(uint8_t(255 - i));
    // max is widened before the subtraction, so a wide range cannot overflow, and max below min
    // adds no bytes. The values wrap after 255.
    for (int64_t i = 0; i < int64_t(max) - min; ++i)
        b.push_back(uint8_t(1 + i));
    // Bytes past the BNFA let a caller check that the export goes by the offsets in the header and
    // not by the end of the image.
    b.insert(b.end(), extra, 0xAB);
    return b;
}

// The buffer is 16 bytes longer than the size passed on. The callers compare that tail with the
// fill byte to see a write past dst_size.
Bytes export_of(const Bytes &image, uint32_t id, uint32_t dst_size, int *rc, uint8_t fill = 0xEE) {
    Bytes dst(dst_size + 16, fill);
    *rc = zelk_thin_nfa_get_prescan_pm(image.data(), uint32_t(image.size()), dst.data(), dst_size,
                                       id);
    return dst;
}

TEST(ThinNfaPrescanExport, BlobLayout) {
    // The size is 20 bytes of header, max - min bytes of BNFA, 256 more if flag bit 0 is set, and
    // 4 for the closing magic. For -2048 to -1048 with flags 3 that is 20 + 1000 + 256 + 4 = 1280;
    // bit 1 adds nothing.
    struct Case {
        uint32_t flags;
        int32_t min, max;
        uint32_t size;
    } cases[] = {{0, 0, 1000, 1024}, {1, 0, 1000, 1280}, {3, -2048, -1048, 1280}, {0, 7, 7, 24}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        const Bytes image = nzrs(c.flags, c.min, c.max, 40);
        uint32_t size = 0;
        ASSERT_EQ(zelk_thin_nfa_get_prescan_pm_len(image.data(), uint32_t(image.size()), &size), 0);
        EXPECT_EQ(size, c.size);
        int rc = -1;
        const Bytes b = export_of(image, 0x1234, size, &rc);
        ASSERT_EQ(rc, 0);
        const uint32_t bnfa = uint32_t(c.max - c.min);
        // The blob's header puts the flags after max, while the image has them before min, so it
        // is not a plain copy of the image's words.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 20),
                  u32_bytes({kCsrp, 0x1234, uint32_t(c.min), uint32_t(c.max), c.flags}));
        // In the image the BNFA starts at 28 + 256 = 284, whether or not the flags ask for the
        // map.
        EXPECT_EQ(Bytes(b.begin() + 20, b.begin() + 20 + bnfa),
                  Bytes(image.begin() + 284, image.begin() + 284 + bnfa));
        // The order is reversed in the blob: the map comes before the BNFA in the image but after
        // it here.
        if (c.flags & 1) {
            EXPECT_EQ(Bytes(b.begin() + 20 + bnfa, b.begin() + 276 + bnfa),
                      Bytes(image.begin() + 28, image.begin() + 284));
        }
        EXPECT_EQ(get_u32(b, size - 4), kCsrp);
        EXPECT_EQ(Bytes(b.begin() + size, b.end()), Bytes(16, 0xEE));
    }
}

TEST(ThinNfaPrescanExport, ARealImage) {
    for (uint32_t comp : {0u, uint32_t(ZELK_PM_COMP_CASELESS_TIER1)}) {
        tn::Nfa nfa = tn::compile({{"he", 1}, {"she", 2}, {"hers", 3}}, comp);
        ASSERT_TRUE(nfa);
        const Bytes image = tn::image_of(nfa.get());
        // min can be negative; the unsigned subtraction wraps and still gives the right length.
        const uint32_t bnfa = get_u32(image, 20) - get_u32(image, 16);
        const uint32_t map = (get_u32(image, 8) & 1) ? 256 : 0;
        uint32_t size = 0;
        ASSERT_EQ(zelk_thin_nfa_get_prescan_pm_len(image.data(), uint32_t(image.size()), &size), 0);
        EXPECT_EQ(size, 24 + bnfa + map) << comp;
        int rc = -1;
        export_of(image, 1, size, &rc);
        EXPECT_EQ(rc, 0);
    }
}

TEST(ThinNfaPrescanExport, DestinationsOfTheWrongSize) {
    const Bytes image = nzrs(0, 0, 1000);
    AllTopicsPrintable all;
    struct Case {
        uint32_t size;
        // What is left shrinks as each part is taken. With 500 bytes, 4 go to the magic and 16 to
        // the header, so 480 remain for 1000 bytes of BNFA; with 1020, nothing remains for the
        // closing magic.
        const char *message;
    } cases[] = {
        {1020, "prescan_get_space: Buffer too small for magic (0 < 4)\n"},
        {1028, "zelk_thin_nfa_get_prescan_pm: Buffer size not zero at end (4)\n"},
        {3, "prescan_get_space: Buffer too small for magic (3 < 4)\n"},
        {10, "prescan_get_space: Buffer too small for header (6 < 16)\n"},
        {500, "prescan_get_space: Buffer too small for BNFA (480 < 1000)\n"},
    };
    for (const Case &c : cases) {
        OutputCapture out;
        int rc = 0;
        const Bytes b = export_of(image, 9, c.size, &rc);
        EXPECT_EQ(rc, -1) << c.size;
        // Both streams are compared as one exact string, so a second message would fail the case
        // too.
        EXPECT_EQ(out.errors() + out.debug(), c.message) << c.size;
        EXPECT_EQ(Bytes(b.begin() + c.size, b.end()), Bytes(16, 0xEE)) << "written past " << c.size;
    }
    const Bytes mapped = nzrs(1, 0, 1000);
    OutputCapture out;
    int rc = 0;
    // 1100 - 20 - 1000 leaves 80 bytes for the 256-byte map.
    export_of(mapped, 9, 1100, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(out.contains("Buffer too small for translation table (80 < 256)")) << out.text();
}

TEST(ThinNfaPrescanExport, ImagesItRefuses) {
    AllTopicsPrintable all;
    Bytes cut = nzrs(0, 0, 1000);
    // 284 + 1000 - 1 bytes, less the 28 of the header, are the 1255 in the message.
    cut.pop_back();
    Bytes header = nzrs(0, 0, 0);
    header.resize(27);
    // The 300 extra bytes keep the image long enough, so that the offsets are what gets refused.
    Bytes backwards = nzrs(0, 0, 0, 300);
    put_u32(backwards, 20, uint32_t(-4));
    struct Case {
        const char *name;
        Bytes image;
        const char *message;
    } cases[] = {
        {"a DFA image", nzrs(0, 0, 10, 0, 0x53525a44),
         "read_serialized_thinnfa_header: Incorrect magic (53525a44 != 53525a4e)\n"},
        {"3 bytes", Bytes{'N', 'Z', 'R'},
         "read_serialized_thinnfa_header: Incorrect magic (0 != 53525a4e)\n"},
        {"27 bytes", header,
         "read_serialized_thinnfa_header: Size too small for translation table + BNFA (0 < "
         "256+0)\n"},
        {"one byte of BNFA short", cut,
         "read_serialized_thinnfa_header: Size too small for translation table + BNFA (1255 < "
         "256+1000)\n"},
        {"max below min", backwards,
         "read_serialized_thinnfa_header: Invalid offsets (min 0, max -4)\n"},
    };
    for (const Case &c : cases) {
        OutputCapture out;
        // A value no case would produce: it must still be there after a refusal.
        uint32_t size = 77;
        EXPECT_EQ(zelk_thin_nfa_get_prescan_pm_len(c.image.data(), uint32_t(c.image.size()), &size),
                  -1)
            << c.name;
        EXPECT_EQ(size, 77u) << c.name;
        EXPECT_EQ(out.errors() + out.debug(), c.message) << c.name;
        int rc = 0;
        // 2000 bytes would hold any of these blobs, so the refusal comes from the image and not
        // from the room.
        const Bytes b = export_of(c.image, 1, 2000, &rc);
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(b, Bytes(2016, 0xEE)) << c.name << ": nothing is written";
    }
    OutputCapture quiet;
    uint32_t size = 0;
    EXPECT_EQ(zelk_thin_nfa_get_prescan_pm_len(nullptr, 300, &size), -1);
    const Bytes good = nzrs(0, 0, 8);
    EXPECT_EQ(zelk_thin_nfa_get_prescan_pm_len(good.data(), uint32_t(good.size()), nullptr), -1);
    // 32 is the exact size for 8 bytes of BNFA without a map, which leaves the null destination as
    // the only thing wrong.
    EXPECT_EQ(zelk_thin_nfa_get_prescan_pm(good.data(), uint32_t(good.size()), nullptr, 32, 1), -1);
}

} // namespace
