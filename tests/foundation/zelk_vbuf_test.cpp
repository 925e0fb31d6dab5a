// Scatter buffers: the window, the callbacks' once-only rule, reads across chunks with their
// statuses, offsets, copies and dumps, and clean failures.
#include "zelk_vbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"

namespace {

// Every chunk's flags word carries its id; the callback records the ids in order.
std::vector<uint32_t> g_freed;
// Neither the data nor the size is looked at: the chunks are test memory, so there is nothing to
// free and the id is all that is kept.
void record_free(void *data, uint32_t size, uint32_t flags) {
    g_freed.push_back(flags);
}

// TearDown destroys whatever vb_ still holds, so a test that destroys it early sets it to nullptr
// or makes a new one. The list is cleared after the destroy because destroying runs the callbacks
// of the chunks still held.
class VbufTest : public ::testing::Test {
  protected:
    void SetUp() override { g_freed.clear(); }
    void TearDown() override {
        zelk_vbuf_destroy(vb_);
        g_freed.clear();
    }
    // Overwrites vb_ without destroying the old buffer, so the caller must have done that first.
    void make(uint32_t max) {
        vb_ = zelk_vbuf_create(max, 7);
        ASSERT_NE(vb_, nullptr);
    }
    int add(const void *data, uint32_t size, uint32_t id) {
        return zelk_vbuf_add_buffer_ex(vb_, data, size, record_free, id);
    }
    void add_text(const char *text, uint32_t id) {
        ASSERT_EQ(add(text, uint32_t(std::strlen(text)), id), 0);
    }
    // The chunk sizes, oldest first, as reads see them.
    std::vector<uint32_t> chunk_sizes() {
        std::vector<uint32_t> sizes;
        zelk_vbuf_iter it{};
        const uint8_t *d = nullptr;
        uint32_t len = 0;
        for (zelk_vbuf_iter *p = zelk_vbuf_iterate(vb_, &it, 0, &d, &len); p;
             p = zelk_vbuf_iterate(vb_, &it, 0, &d, &len))
            sizes.push_back(len);
        return sizes;
    }
    zelk_vbuf *vb_ = nullptr;
    AllTopicsPrintable printable_;
    // Shared by the chunks for which only the size matters. The largest one added is 101 bytes.
    uint8_t bytes_[256] = {};
};

TEST_F(VbufTest, WindowDropsOnlyWhatTheHistoryCanSpare) {
    struct Case {
        std::vector<uint32_t> held;
        uint32_t add;
        int result;
        std::vector<uint32_t> dropped; // ids; held chunks are 1, 2, ...
        uint32_t total;
    };
    // The window counts the new chunk: the oldest one goes only if the rest, new chunk included,
    // still make at least 100. For 20, 20, 60 plus 60 the total of 160 falls to 140 and then 120,
    // and dropping the 60 as well would leave 60, so it stays. The total may therefore exceed 100.
    // A single chunk of 101 is refused and drops nothing.
    const std::vector<Case> cases = {
        {{60, 50}, 30, 0, {}, 140},         {{30, 30, 30}, 50, 0, {1}, 110},
        {{50, 50}, 50, 0, {1}, 100}, // 100 left is not below the window
        {{20, 20, 60}, 60, 0, {1, 2}, 120}, {{30}, 101, -1, {}, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.held) + " + " + std::to_string(c.add));
        make(100);
        uint32_t id = 1;
        for (uint32_t size : c.held)
            ASSERT_EQ(add(bytes_, size, id++), 0);
        OutputCapture out;
        // Id 100 keeps the new chunk apart from the held ones, which count up from 1.
        EXPECT_EQ(add(bytes_, c.add, 100), c.result);
        EXPECT_EQ(g_freed, c.dropped);
        EXPECT_EQ(zelk_vbuf_size(vb_), c.total);
        // Adds up the chunks as a reader meets them, so the stored total is checked against the
        // real list.
        uint32_t sum = 0;
        for (uint32_t s : chunk_sizes())
            sum += s;
        EXPECT_EQ(sum, c.total);
        if (c.result < 0) {
            EXPECT_TRUE(out.contains("zelk_vbuf_add_buffer_ex: given a buffer with size (101) > "
                                     "max_chunk_size (100), not adding it to vbuf\n"));
        }
        zelk_vbuf_destroy(vb_);
        vb_ = nullptr;
        // Destruction hands back the rest: each chunk exactly once.
        std::map<uint32_t, int> times;
        for (uint32_t f : g_freed)
            times[f]++;
        // A refused chunk must never reach the callback: for 30 plus 101 just one id is expected,
        // that of the held chunk.
        EXPECT_EQ(times.size(), c.held.size() + (c.result == 0 ? 1 : 0));
        for (auto [chunk, n] : times)
            EXPECT_EQ(n, 1) << "chunk " << chunk;
        g_freed.clear();
    }
}

TEST_F(VbufTest, EachCallbackRunsOnceAcrossEvictConcatResetAndDestroy) {
    make(10);
    ASSERT_EQ(add(bytes_, 6, 1), 0);
    ASSERT_EQ(add(bytes_, 6, 2), 0);
    // 18 bytes less the first 6 leave 12, enough for a window of 10. Dropping another 6 would
    // leave 6, so chunk 2 stays.
    ASSERT_EQ(add(bytes_, 6, 3), 0); // drops 1
    zelk_vbuf *src = zelk_vbuf_create(10, 0);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(src, bytes_, 8, record_free, 4), 0);
    // 16 bytes exceed the window of 10, but dropping the first 8 would leave only 8, so both
    // chunks are still there to be moved.
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(src, bytes_, 8, record_free, 5), 0);
    EXPECT_EQ(g_freed, (std::vector<uint32_t>{1}));
    // From here vb_ answers for the chunks of src: the reset below runs callbacks 4 and 5 after 2
    // and 3. The test does not use or destroy src again.
    zelk_vbuf_concat(vb_, src); // no window, no callback
    EXPECT_EQ(zelk_vbuf_size(vb_), 12u + 16u);
    EXPECT_EQ(chunk_sizes(), (std::vector<uint32_t>{6, 6, 8, 8}));
    EXPECT_EQ(g_freed, (std::vector<uint32_t>{1}));
    // Reset runs the callbacks and empties the buffer but leaves it usable, as the two adds after
    // it show.
    zelk_vbuf_reset(vb_);
    EXPECT_EQ(zelk_vbuf_size(vb_), 0u);
    EXPECT_EQ(g_freed, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(add(bytes_, 4, 6), 0);
    ASSERT_EQ(add(bytes_, 4, 7), 0);
    zelk_vbuf_destroy(vb_);
    vb_ = nullptr;
    EXPECT_EQ(g_freed, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(VbufTest, ReadsAcrossChunksWithExactStatuses) {
    // Read always passes the caller's own iterator. ReadOnResult passes what the previous read
    // returned, which is null once the last byte has been taken.
    enum Op { Read, ReadOnResult, Append };
    // A returned iterator means that bytes remain after the read. Null comes back both when the
    // read took the last byte and when it failed, so only the status separates them: 0 for
    // success, 1 for no chunks, 2 for too few bytes.
    struct Step {
        Op op;
        uint32_t size;
        bool returns_iterator;
        int status;
        const char *data; // nullptr: the destination is left alone
    };
    struct Case {
        const char *name;
        bool empty;
        std::vector<Step> steps;
        const char *message;
    };
    const char *short9 = "zelk_vbuf_get_next_data2: vbuf too short. trying to read 9 bytes, but "
                         "only 8 bytes are left\n";
    const char *short1 = "zelk_vbuf_get_next_data2: vbuf too short. trying to read 1 bytes, but "
                         "only 0 bytes are left\n";
    // The data is "abc", "de", "fgh", 8 bytes in all. Reading 3 then 5 stops exactly on a chunk
    // border, 4 then 4 stops inside "de". A read that asks for more than is left copies nothing at
    // all, not even the part that is there. A used-up iterator does not start over, but it does go
    // on into a chunk appended later.
    const std::vector<Case> cases = {
        {"all at once", false, {{Read, 8, false, 0, "abcdefgh"}}, nullptr},
        {"3 then 5", false, {{Read, 3, true, 0, "abc"}, {Read, 5, false, 0, "defgh"}}, nullptr},
        {"4 then 4", false, {{Read, 4, true, 0, "abcd"}, {Read, 4, false, 0, "efgh"}}, nullptr},
        {"one past the end", false, {{Read, 9, false, 2, nullptr}}, short9},
        {"1 after the end, same iterator (no restart)",
         false,
         {{Read, 8, false, 0, "abcdefgh"}, {Read, 1, false, 2, nullptr}},
         short1},
        {"1 on the NULL result",
         false,
         {{Read, 8, false, 0, "abcdefgh"}, {ReadOnResult, 1, false, 2, nullptr}},
         short1},
        {"0 on the NULL result",
         false,
         {{Read, 8, false, 0, "abcdefgh"}, {ReadOnResult, 0, false, 0, nullptr}},
         nullptr},
        {"a chunk appended after the end is read next",
         false,
         {{Read, 8, false, 0, "abcdefgh"},
          {Append, 0, false, 0, nullptr},
          {Read, 2, false, 0, "ij"}},
         nullptr},
        {"no chunks",
         true,
         {{Read, 1, false, 1, nullptr}},
         "zelk_vbuf_get_next_data2: failed to get first buffer\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(100);
        if (!c.empty) {
            add_text("abc", 1);
            add_text("de", 2);
            add_text("fgh", 3);
        }
        OutputCapture out;
        zelk_vbuf_iter it{};
        zelk_vbuf_iter *result = &it;
        for (const Step &s : c.steps) {
            if (s.op == Append) {
                add_text("ij", 4);
                continue;
            }
            char dst[16];
            std::memset(dst, '#', sizeof(dst));
            // A value that no step expects, so a call that failed to set the status would be
            // noticed.
            int status = -7;
            zelk_vbuf_iter *from = s.op == Read ? &it : result;
            result = zelk_vbuf_get_next_data2(vb_, from, dst, s.size, &status);
            EXPECT_EQ(result, s.returns_iterator ? &it : nullptr);
            EXPECT_EQ(status, s.status);
            std::string want = s.data ? s.data : "";
            // The rest of the expected text is the fill character, so a write past the requested
            // size, or any write by a failed read, breaks the comparison.
            want.resize(sizeof(dst), '#');
            EXPECT_EQ(std::string(dst, sizeof(dst)), want);
        }
        // The capture spans all steps of the case, so the successful reads must print nothing
        // either.
        if (c.message)
            EXPECT_EQ(out.text(), c.message);
        else
            EXPECT_EQ(out.text(), "");
        zelk_vbuf_destroy(vb_);
        vb_ = nullptr;
    }
}

TEST_F(VbufTest, OffsetsIterationCopiesAndDumps) {
    make(100);
    {
        OutputCapture out;
        // An empty buffer raises an assertion message, yet the call returns and gives 0.
        EXPECT_EQ(zelk_vbuf_last_buffer_size(vb_), 0u);
        EXPECT_EQ(out.text().rfind("Assert at (", 0), 0u) << out.text();
        EXPECT_TRUE(out.contains("zelk_vbuf_last_buffer_size: vbuf "));
        EXPECT_TRUE(out.contains(" has no buffers "));
    }
    add_text("abc", 1);
    add_text("de", 2);
    add_text("fgh", 3);
    // Offsets count through the chunks as one text: 3 is the first byte of "de", 7 is the last
    // byte, and 8 lies outside and gives 0.
    EXPECT_EQ(zelk_vbuf_get_char_at(vb_, 3), 'd');
    EXPECT_EQ(zelk_vbuf_get_char_at(vb_, 7), 'h');
    EXPECT_EQ(zelk_vbuf_get_char_at(vb_, 8), 0);
    EXPECT_EQ(zelk_vbuf_last_buffer_size(vb_), 3u);
    // The last chunk starts at 3 + 2 = 5, so offset 5 is its first byte and 4 still belongs to
    // "de".
    EXPECT_EQ(zelk_vbuf_is_in_last_buffer(vb_, 5), 1);
    EXPECT_EQ(zelk_vbuf_is_in_last_buffer(vb_, 4), 0);
    {
        OutputCapture out;
        EXPECT_EQ(zelk_vbuf_is_in_last_buffer(vb_, 8), 0);
        EXPECT_EQ(out.text(), "zelk_vbuf_is_in_last_buffer: given an offset (8) > vbuf size (8), "
                              "returning FALSE\n");
    }

    zelk_vbuf_iter it{};
    const uint8_t *d = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(zelk_vbuf_iterate(vb_, &it, 3, &d, &len), &it);
    EXPECT_EQ(std::string((const char *)d, len), "de");
    // The offset only places a fresh iterator. Repeating 3 on one already in use goes on to the
    // next chunk instead of returning "de" again.
    ASSERT_EQ(zelk_vbuf_iterate(vb_, &it, 3, &d, &len), &it);
    EXPECT_EQ(std::string((const char *)d, len), "fgh");
    EXPECT_EQ(zelk_vbuf_iterate(vb_, &it, 3, &d, &len), nullptr);
    {
        // An offset equal to the size is already outside the data, since the last byte is at 7. A
        // fresh iterator is needed here because one in use would not apply the offset.
        OutputCapture out;
        zelk_vbuf_iter fresh{};
        EXPECT_EQ(zelk_vbuf_iterate(vb_, &fresh, 8, &d, &len), nullptr);
        EXPECT_EQ(out.text(),
                  "zelk_vbuf_iterate: given an offset (8) > vbuf size (8), not iterating\n");
    }

    // The number of bytes copied is the smallest of count, room and what is left after the offset:
    // 3 of the 5 asked for at offset 2 because of the room, and 2 at offset 6 because the data
    // ends.
    struct Copy {
        uint32_t offset, count, room;
        const char *want;
    };
    for (const Copy &c :
         std::vector<Copy>{{2, 5, 3, "cde"}, {6, 5, 10, "gh"}, {0, 8, 8, "abcdefgh"}}) {
        uint8_t dst[16] = {};
        uint32_t n = zelk_vbuf_defrag(vb_, c.offset, c.count, dst, c.room);
        EXPECT_EQ(std::string((const char *)dst, n), c.want) << c.offset;
    }
    {
        OutputCapture out;
        uint8_t dst[4] = {};
        EXPECT_EQ(zelk_vbuf_defrag(vb_, 8, 1, dst, 4), 0u);
        EXPECT_EQ(out.text(),
                  "zelk_vbuf_defrag: given an offset (8) > vbuf size (8), not copying to buffer\n");
    }
    {
        OutputCapture out;
        zelk_vbuf_dump_ex(vb_, 2, 3);
        // A length of 0 means up to the end, so this prints the two bytes from offset 6.
        zelk_vbuf_dump_ex(vb_, 6, 0);
        zelk_vbuf_dump_ex(vb_, 8, 0);
        EXPECT_EQ(out.text(), "cde\ngh\nzelk_vbuf_dump_ex: given an offset (8) > vbuf size (8), "
                              "not dumping\n");
    }
    zelk_vbuf_destroy(vb_);
    make(100);
    // A printable byte is dumped as it is, the others as a backslash, x and hex digits without a
    // leading zero: 0x0a becomes \xa and 0x7f becomes \x7f.
    static const uint8_t odd[] = {'A', 0x0a, 0x7f};
    ASSERT_EQ(add(odd, 3, 1), 0);
    OutputCapture out;
    zelk_vbuf_dump_ex(vb_, 0, 0);
    EXPECT_EQ(out.text(), "A\\xa\\x7f\n");
}

TEST_F(VbufTest, AllocationFailuresChangeNothing) {
    const char *data = "0123456789";
    // Takes up the messages printed on the failing paths, whose text is not checked here.
    OutputCapture quiet;
    for (bool evict : {false, true}) {
        SCOPED_TRACE(evict ? "with eviction" : "without eviction");
        with_alloc_failures([&] {
            // The body may run more than once, so each run starts with an empty list and a buffer
            // of its own.
            g_freed.clear();
            zelk_vbuf *vb = zelk_vbuf_create(10, 0);
            if (!vb)
                return;
            uint32_t id = 1, total = 0;
            // With a window of 10, the first 6 and 4 fit exactly and the run without eviction
            // stops there. With eviction, the third chunk makes 16 and drops the first 6, and the
            // fourth makes 16 again and drops the 4, which leaves 12.
            for (uint32_t size : {6u, 4u, 6u, 6u}) {
                if (!evict && total + size > 10)
                    break;
                // A failed add must leave both the size and the list of callbacks as they were. An
                // add that dropped old chunks before its own allocation succeeded would fail this
                // check.
                std::vector<uint32_t> freed_before = g_freed;
                uint32_t total_before = zelk_vbuf_size(vb);
                if (zelk_vbuf_add_buffer_ex(vb, data, size, record_free, id++) != 0) {
                    EXPECT_EQ(zelk_vbuf_size(vb), total_before);
                    EXPECT_EQ(g_freed, freed_before);
                } else {
                    total = zelk_vbuf_size(vb);
                }
            }
            zelk_vbuf_destroy(vb);
        });
    }
}

} // namespace
