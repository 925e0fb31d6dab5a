// The DFA's "DZRS" image: the exact layout, writing into short room, reading cut and
// malformed images (flat and from scatter buffers), and a finalised two-block DFA that runs
// the same after the round trip.
#include "zelk_dfa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "zelk_pm.h"
#include "zelk_us_adaptor.h"

namespace {

// Little-endian bytes, for writing the expected image by hand.
struct Bytes {
    // Grows by whole words only, so the length of v after a chain of calls is the size of the
    // expected image, which a later comparison checks along with the contents.
    std::vector<uint8_t> v;
    // Takes 32 bits but keeps the low 16, low byte first. The cast-free signature lets loop
    // counters and enum values be passed directly.
    Bytes &u16(uint32_t x) {
        v.push_back(x & 0xFF);
        v.push_back((x >> 8) & 0xFF);
        return *this;
    }
    // The low half goes first, so 0x53525A44 is stored as 44 5A 52 53, which reads as "DZRS" in
    // memory. Returning the reference lets a whole record be written as one chain in file order.
    Bytes &u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
};

// Overwrites four bytes in place and never grows the image, so at + 4 must not exceed img.size().
void put_u32(std::vector<uint8_t> &img, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        img[at + i] = (uint8_t)(x >> (8 * i));
}
void put_u16(std::vector<uint8_t> &img, size_t at, uint16_t x) {
    img[at] = (uint8_t)x;
    img[at + 1] = (uint8_t)(x >> 8);
}

// Three states: 0 -a-> 1 -b-> 2, everything else back to 0; state 2 final for ids 7 and 9.
zelk_dfa *three_states() {
    zelk_dfa *dfa = zelk_dfa_create(0x20000, nullptr);
    zelk_dfa_state *s[3];
    for (auto &x : s)
        x = zelk_dfa_state_create(dfa);
    // Each state first gets all 256 transitions to state 0, because a state's record always lists
    // 256 targets. The two calls after the loop then replace the entries for 'a' and 'b', so they
    // have to come second.
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 256; b++)
            zelk_dfa_state_add_trans(s[i], (uint8_t)b, s[0]);
    zelk_dfa_state_add_trans(s[0], 'a', s[1]);
    zelk_dfa_state_add_trans(s[1], 'b', s[2]);
    // Two ids on one state make its record longer than the others. The two calls differ in flags
    // and aux, so a mix-up of the three pattern fields shows in the image.
    zelk_dfa_state_set_final(s[2], 7, ZELK_PM_PATT_AUX_IS_LENGTH, 2);
    zelk_dfa_state_set_final(s[2], 9, 0, 0);
    zelk_dfa_set_initial_state(dfa, s[0]);
    // Gives the statistics non-zero values, so that the trailer can be told from one that was left
    // at zero.
    zelk_pm_stats_common_update_compile(zelk_dfa_get_common_stats(dfa), 1234, 56, 2);
    return dfa;
}

// Offsets in the three-state image.
constexpr size_t kRecord = 538;
constexpr size_t kRecord2 = 16 + kRecord;          // second state record
// The extra 24 bytes are state 2's two patterns at 12 bytes each, which puts the trailer at 16 +
// 1614 + 24 = 1654. Its 20 bytes end the image at 1674.
constexpr size_t kTrailer = 16 + 3 * kRecord + 24; // "SZRS"

// The copy dies on return while callers go on using the DFA, so the result must not point into the
// image. The optional outputs report how far reading got and are filled on failure too.
zelk_dfa *read_flat(const std::vector<uint8_t> &img, uint32_t *left_out = nullptr,
                    size_t *consumed = nullptr) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> copy(img);
    uint8_t *cursor = copy.data();
    uint32_t left = (uint32_t)copy.size();
    zelk_dfa *dfa = zelk_dfa_deserialize(&cursor, &left, nullptr, nullptr);
    if (left_out)
        *left_out = left;
    if (consumed)
        *consumed = (size_t)(cursor - copy.data());
    return dfa;
}

// Scatter buffer over the image cut into pieces of the given sizes (the last takes the rest).
struct Scatter {
    // Cuts are end offsets, not lengths: a 1674-byte image with cuts 100 and 700 becomes pieces of
    // 100, 600 and 974 bytes. The pieces point into the member copy, not the caller's vector, so a
    // temporary image may be passed.
    explicit Scatter(const std::vector<uint8_t> &img, std::vector<size_t> cuts) : bytes(img) {
        vbuf = zelk_vbuf_create((uint32_t)img.size() + 1, 0);
        if (!vbuf)
            return;
        size_t at = 0;
        // The image size is added as the last cut, so the tail always becomes a piece of its own.
        cuts.push_back(img.size());
        for (size_t cut : cuts) {
            // Skips a cut that would give an empty piece or run past the end. This lets callers
            // compute cuts from the image size without checking them against each other.
            if (cut <= at || cut > img.size())
                continue;
            zelk_vbuf_add_buffer_ex(vbuf, bytes.data() + at, (uint32_t)(cut - at), nullptr, 0);
            at = cut;
        }
    }
    ~Scatter() { zelk_vbuf_destroy(vbuf); }
    // Passes a null flat cursor, with the buffer and iterator in its place. The iterator is new on
    // each call, so every read starts at the first byte. The null return covers a buffer that
    // could not be created during the allocation failure runs.
    zelk_dfa *read() {
        if (!vbuf)
            return nullptr;
        zelk_vbuf_iter it{};
        uint32_t left = zelk_vbuf_size(vbuf);
        return zelk_dfa_deserialize(nullptr, &left, vbuf, &it);
    }
    std::vector<uint8_t> bytes;
    zelk_vbuf *vbuf;
};

// Collects every match in queue order, so comparing two results checks the order of matches as
// well as their contents. The records are taken out before the queue is cleaned up.
std::vector<MatchRecord> run(zelk_dfa *dfa, const std::string &text) {
    zelk_queue *q = nullptr;
    EXPECT_EQ(zelk_dfa_exec(dfa, (const uint8_t *)text.data(), (uint32_t)text.size(), nullptr, 0,
                            &q, ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_QUEUE_MATCHES, nullptr, 0),
              0);
    std::vector<MatchRecord> out = queue_records(q);
    zelk_queue_cleanup(q);
    return out;
}

// Words of 12 random letters: enough trie states to need a second block.
std::vector<DfaLiteral> many_words(uint32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<DfaLiteral> out;
    for (uint32_t i = 0; i < count; i++) {
        std::string w;
        for (int k = 0; k < 12; k++)
            w += (char)('a' + rng() % 26);
        out.push_back({w, i});
    }
    return out;
}

class DfaImage : public ::testing::Test {
  protected:
    void SetUp() override { zelk_tunables_reset_defaults(); }
};

TEST_F(DfaImage, ThreeStateLayout) {
    zelk_dfa *dfa = three_states();
    ASSERT_EQ(zelk_dfa_calculate_size(dfa), 1674);
    Bytes expect;
    // The 16-byte header: magic, flags, state count, then the initial state's id and the index
    // size as 16-bit values.
    expect.u32(0x53525A44).u32(0x20000).u32(3).u16(0).u16(2);
    const uint16_t targets[3][2] = {{'a', 1}, {'b', 2}, {0, 0}};
    for (uint32_t i = 0; i < 3; i++) {
        // The 18 fixed bytes of a record. The id sits at offset 12, and the word at offset 14 is 1
        // for the final state here; later tests patch these offsets directly.
        expect.u32(0x53525A54).u32(0).u32(256).u16(i).u32(i == 2 ? 1 : 0);
        // State 2 has no special byte, so its {0, 0} row is only a filler and the i < 2 test keeps
        // it from being used.
        for (int b = 0; b < 256; b++)
            expect.u16(b == targets[i][0] && i < 2 ? targets[i][1] : 0);
        if (i == 2)
            expect.u32(2).u32(7).u32(ZELK_PM_PATT_AUX_IS_LENGTH).u32(2).u32(9).u32(0).u32(0);
        else
            expect.u32(0);
        expect.u32(0);
    }
    expect.u32(0x53525A53).u32(1234).u32(56).u32(3).u32(2);
    EXPECT_EQ(dfa_image(dfa), expect.v);
    // The initial state has no patterns and gives the bare record size; state 2 would need 538 +
    // 24 = 562.
    EXPECT_EQ(zelk_dfa_state_calculate_size(zelk_dfa_get_initial_state(dfa)), 538u);
    zelk_dfa_destroy(dfa);
}

TEST_F(DfaImage, OneByteShortWritesNothing) {
    zelk_dfa *dfa = three_states();
    // The vector has the full 1674 bytes although the call is told 1673. A write that ignores the
    // limit therefore stays inside the vector and shows up as a changed 0xEE.
    std::vector<uint8_t> buf(1674, 0xEE);
    uint8_t *cursor = buf.data();
    uint32_t left = 1673;
    OutputCapture out;
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
    EXPECT_EQ(zelk_dfa_serialize(dfa, &cursor, &left), -1);
    plat_td_set_all_printable(-1);
    EXPECT_EQ(cursor, buf.data());
    EXPECT_EQ(left, 1673u);
    EXPECT_EQ(buf, std::vector<uint8_t>(1674, 0xEE));
    EXPECT_TRUE(out.contains(
        "zelk_dfa_serialize: Not enough space in the buffer, buf size (1673) < needed (1674) \n"));
    // Reuses the same cursor, which works only because the failed call left it at the start. One
    // more byte of room is enough, so the size check is exact.
    left = 1674;
    EXPECT_EQ(zelk_dfa_serialize(dfa, &cursor, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(cursor, buf.data() + 1674);
    zelk_dfa_destroy(dfa);
}

TEST_F(DfaImage, RoundTripKeepsEverything) {
    zelk_dfa *dfa = three_states();
    std::vector<uint8_t> img = dfa_image(dfa);
    // A starting value that no successful read leaves behind, so the 0 below proves that the count
    // was written back.
    uint32_t left = 99;
    size_t consumed = 0;
    zelk_dfa *back = read_flat(img, &left, &consumed);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(consumed, img.size());
    // Writing the copy out again compares everything the image holds in one step. The checks that
    // follow look at the fields in memory.
    EXPECT_EQ(dfa_image(back), img);
    EXPECT_EQ(back->state_limit, 3u);
    EXPECT_EQ(zelk_dfa_get_initial_state(back)->id, 0);
    EXPECT_EQ(zelk_dfa_get_flags(back), 0x20000u);
    zelk_dfa_destroy(back);
    zelk_dfa_destroy(dfa);
}

// Every cut length: nothing before the statistics magic is accepted; a cut inside the last
// 16 bytes reads with the missing statistics at 0; the reader never runs past the cut.
TEST_F(DfaImage, CutsAtEveryLength) {
    zelk_dfa *dfa = three_states();
    std::vector<uint8_t> img = dfa_image(dfa);
    OutputCapture out;
    for (size_t len = 0; len < img.size(); len++) {
        std::vector<uint8_t> cut(img.begin(), img.begin() + len);
        uint32_t left = 0;
        size_t consumed = 0;
        zelk_dfa *back = read_flat(cut, &left, &consumed);
        ASSERT_LE(consumed, len);
        // 1658 is the first length that includes the whole trailer magic. At 1657 three of its
        // four bytes are there and the read must still fail.
        if (len < kTrailer + 4) {
            ASSERT_EQ(back, nullptr) << len;
            continue;
        }
        ASSERT_NE(back, nullptr) << len;
        // Statistics bytes that survive the cut, from 0 to 15, since the loop stops before the
        // full length.
        size_t stats = len - (kTrailer + 4);
        // The first two words count only as a pair: 1234 fills the first four bytes, yet memory
        // stays 0 until eight are present. With 11 bytes left, memory is 1234 and states_created
        // is still 0.
        EXPECT_EQ(back->stats.common.memory, stats >= 8 ? 1234u : 0u) << len;
        EXPECT_EQ(back->stats.states_created, stats >= 12 ? 3u : 0u) << len;
        // This is the last word and needs all 16 bytes, which no cut in this loop leaves.
        EXPECT_EQ(back->stats.final_markings, 0u) << len;
        zelk_dfa_destroy(back);
    }
    zelk_dfa_destroy(dfa);
}

TEST_F(DfaImage, MalformedImagesAreRefused) {
    zelk_dfa *dfa = three_states();
    const std::vector<uint8_t> good = dfa_image(dfa);
    // Each case damages one field of a good image and names the message it must cause. Offsets
    // into the first record start at 16: the transition count is at +8, the targets at +18, the
    // pattern count at +530 and the states-list count at +534. The target for 'q' in the second
    // record is at 554 + 18 + 2 * 113 = 798.
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> mutate;
        const char *message;
    } cases[] = {
        {"second record magic", [](auto &img) { img[kRecord2] = 'X'; },
         "Wrong serialization magic (53525a58)"},
        {"image magic", [](auto &img) { img[0] = 'X'; }, "Wrong serialization magic"},
        {"statistics magic", [](auto &img) { img[kTrailer] = 'X'; }, "Wrong serialization magic"},
        {"index size 3", [](auto &img) { put_u16(img, 14, 3); }, "index size is not 2"},
        {"t = 255", [](auto &img) { put_u32(img, 16 + 8, 255); }, "transition count is not 256"},
        {"t = 257", [](auto &img) { put_u32(img, kRecord2 + 8, 257); },
         "transition count is not 256"},
        {"initial id = n", [](auto &img) { put_u16(img, 12, 3); }, "initial state id is no state"},
        {"n = 0", [](auto &img) { put_u32(img, 8, 0); }, "state count out of range"},
        {"n = 70,000", [](auto &img) { put_u32(img, 8, 70000); }, "state count out of range"},
        {"n above the image", [](auto &img) { put_u32(img, 8, 4); }, "state count above the image"},
        {"target 0xFFFF", [](auto &img) { put_u16(img, kRecord2 + 18 + 2 * 'q', 0xFFFF); },
         "transition target is no state"},
        {"target = n", [](auto &img) { put_u16(img, 16 + 18, 3); },
         "transition target is no state"},
        {"id differs from position", [](auto &img) { put_u16(img, kRecord2 + 12, 0); },
         "state id differs from its position"},
        {"huge pattern count", [](auto &img) { put_u32(img, 16 + 18 + 512, 0x40000000); },
         "pattern count above the image"},
        {"huge states-list count", [](auto &img) { put_u32(img, 16 + 22 + 512, 0x40000000); },
         "states-list count above the image"},
        {"states-list id = n",
         [](auto &img) {
             // The first record's list gets one entry: the image grows by 4 bytes.
             put_u32(img, 16 + 22 + 512, 1);
             // Id 3 equals the state count, one past the last valid id 2.
             uint8_t id[4] = {3, 0, 0, 0};
             // Inserted at 554, right behind the list count and before the second record, so that
             // the rest of the image still parses and only the id is wrong.
             img.insert(img.begin() + 16 + 26 + 512, id, id + 4);
         },
         "states-list id is no state"},
    };
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_NOTICE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = good;
        c.mutate(img);
        OutputCapture out;
        // Taken before both reads. The total must be back at this value after them, so a refused
        // image has to give up the states built before the bad field was met.
        int64_t before = zelk_pmglob_memory_get_alloc_total();
        uint32_t left = 0;
        size_t consumed = 0;
        EXPECT_EQ(read_flat(img, &left, &consumed), nullptr);
        EXPECT_EQ(consumed + left, img.size()); // both stop where reading stopped
        // For an image of 1674 bytes the cut falls at 558, four bytes into the second record and
        // just after its magic.
        Scatter sc(img, {img.size() / 3});
        EXPECT_EQ(sc.read(), nullptr);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
        EXPECT_TRUE(out.contains(c.message)) << out.text();
    }
    plat_td_set_all_printable(-1);
    zelk_dfa_destroy(dfa);
}

TEST_F(DfaImage, StatesListIsReadBackInIdOrder) {
    zelk_dfa *dfa = three_states();
    std::vector<uint8_t> img = dfa_image(dfa);
    put_u32(img, 16 + 22 + 512, 2);
    // Ids 2 and 1, in falling order, so that the sorting can be seen. Both name states whose
    // records come after the one holding the list.
    uint8_t ids[8] = {2, 0, 0, 0, 1, 0, 0, 0};
    img.insert(img.begin() + 16 + 26 + 512, ids, ids + 8);
    OutputCapture out;
    zelk_dfa *back = read_flat(img);
    ASSERT_NE(back, nullptr);
    // The message is expected although the read succeeds and the list is filled.
    EXPECT_TRUE(out.contains("states_list cannot be deserialized"));
    zelk_states_list *list = zelk_dfa_state_by_id(back, 0)->states_list;
    ASSERT_EQ(zelk_states_list_num_of_elems(list), 2);
    EXPECT_EQ(zelk_states_list_first(list)->id, 1);
    // Each list entry adds 4 bytes to the size.
    EXPECT_EQ(zelk_dfa_calculate_size(back), 1674 + 8);
    zelk_dfa_destroy(back);
    zelk_dfa_destroy(dfa);
}

TEST_F(DfaImage, FinalisedTwoBlockDfaRunsTheSameAfterTheRoundTrip) {
    zelk_dfa *dfa = sm_literal_dfa(many_words(800, 3));
    ASSERT_NE(dfa, nullptr);
    ASSERT_GT(zelk_dfa_get_num_of_states(dfa), 7598u);
    ASSERT_EQ(dfa->num_blocks, 2);
    std::vector<uint8_t> img = dfa_image(dfa);
    std::string text;
    // Each word appears cut to 7 to 12 letters, and every third one also in full. Id 0 gives 7
    // letters and then the whole word; id 5 gives all 12 at once. The cut words lead the DFA deep
    // into the trie and out again at the space.
    for (const DfaLiteral &w : many_words(800, 3))
        text += w.text.substr(0, 7 + w.id % 6) + " " + (w.id % 3 == 0 ? w.text + " " : "");
    const std::vector<MatchRecord> expect = run(dfa, text);
    // Keeps the comparisons below from passing on empty or nearly empty results.
    ASSERT_GT(expect.size(), 100u);
    zelk_dfa *flat = read_flat(img);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(run(flat, text), expect);
    // The cuts fall inside the header, at its end, among the records, halfway, and inside the last
    // 16 bytes, so fields of different kinds are split between pieces.
    Scatter sc(img, {5, 16, 538 * 3 + 7, img.size() / 2, img.size() - 10});
    zelk_dfa *scattered = sc.read();
    ASSERT_NE(scattered, nullptr);
    EXPECT_EQ(run(scattered, text), expect);
    // Compared after the run, so this also shows that executing a DFA leaves its image unchanged.
    EXPECT_EQ(dfa_image(scattered), img);
    EXPECT_EQ(zelk_dfa_is_valid(scattered), 1);
    // A multi-block image must carry execution targets, each naming a state of its block.
    OutputCapture out;
    std::vector<uint8_t> unfinalised = img;
    // Clears the word at offset 14 of the first record while its targets stay as they were.
    put_u32(unfinalised, 16 + 14, 0);
    EXPECT_EQ(read_flat(unfinalised), nullptr);
    std::vector<uint8_t> past_block = img;
    // A target here has the block number above bit 13 and the index within the block below it. The
    // index equals the capacity of block 1, one past its last state.
    put_u16(past_block, 16 + 18, (uint16_t)(1 << 13 | dfa->block_capacity[1]));
    EXPECT_EQ(read_flat(past_block), nullptr);
    // Names block 2, while the DFA has only blocks 0 and 1.
    put_u16(past_block, 16 + 18, (uint16_t)(2 << 13));
    EXPECT_EQ(read_flat(past_block), nullptr);
    for (zelk_dfa *d : {dfa, flat, scattered})
        zelk_dfa_destroy(d);
}

TEST_F(DfaImage, AllocationFailuresLeaveNothing) {
    zelk_dfa *dfa = three_states();
    const std::vector<uint8_t> img = dfa_image(dfa);
    FailmemOff off;
    OutputCapture out;
    // The body runs repeatedly with allocations failing. A read may return null or a complete DFA,
    // and anything in between fails the image comparison.
    with_alloc_failures([&] {
        EXPECT_EQ(dfa_image(dfa), img);
        for (bool scatter : {false, true}) {
            // Built inside the failing section, so creating the buffer can fail as well.
            Scatter sc(img, {100, 700});
            zelk_dfa *back = scatter ? sc.read() : read_flat(img);
            if (back) {
                EXPECT_EQ(dfa_image(back), img);
            }
            zelk_dfa_destroy(back);
        }
    });
    zelk_dfa_destroy(dfa);
}

} // namespace
