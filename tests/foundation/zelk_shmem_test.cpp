// Length-prefixed copies: the header, the bytes they hold in the zt tally, and the lengths
// that cannot be held.
#include "foundation/zelk_shmem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"

TEST(ZelkShmem, CopiesKeepTheLengthBeforeAlignedData) {
    struct Case {
        const char *data;
        uint32_t length;
    };
    // The third case has a zero byte in the middle, so a copy that stopped at a terminator would
    // store length 1 and lose the last two bytes.
    for (const Case &c : {Case{"hello", 5}, Case{"", 0}, Case{"a\0b", 3}}) {
        SCOPED_TRACE(c.length);
        // The tally is compared with its value at the start of each case, so bytes held elsewhere
        // in the process do not matter.
        const int64_t start = zt_tally_bytes();
        void *p = zelk_shmem_dup(nullptr, c.data, c.length, "shmem_test");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        uint32_t stored = 0;
        // The length fills the last 4 bytes before the data.
        std::memcpy(&stored, static_cast<uint8_t *>(p) - 4, 4);
        EXPECT_EQ(stored, c.length);
        EXPECT_EQ(zelk_shmem_length(p), c.length);
        EXPECT_EQ(std::memcmp(p, c.data, c.length), 0);
        // A 0-byte block still holds its 16-byte header.
        EXPECT_EQ(zt_tally_bytes() - start, int64_t(c.length) + 16);
        zelk_shmem_free(nullptr, p, "shmem_test");
        EXPECT_EQ(zt_tally_bytes(), start);
    }
}

TEST(ZelkShmem, LengthsThatDoNotFitAreRefusedWithoutAllocating) {
    // With a 16-byte header in 32-bit arithmetic, 0xFFFFFFF0 is the smallest length whose total
    // wraps, to 0, and 0xFFFFFFFF wraps to 15.
    const int64_t start = zt_tally_bytes();
    static const char one = 'x';
    // Nothing is read from data: the length is refused first.
    EXPECT_EQ(zelk_shmem_dup(nullptr, &one, 0xFFFFFFF0u, "shmem_test"), nullptr);
    EXPECT_EQ(zelk_shmem_dup(nullptr, &one, 0xFFFFFFFFu, "shmem_test"), nullptr);
    EXPECT_EQ(zt_tally_bytes(), start);
    // Freeing null is accepted and leaves the tally as it was.
    zelk_shmem_free(nullptr, nullptr, "shmem_test");
    EXPECT_EQ(zt_tally_bytes(), start);
}

TEST(ZelkShmem, FreeReportsUnderItsFlagTopic) {
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_NOTICE);
    void *p = zelk_shmem_dup(nullptr, "abc", 3, "my_tag");
    ASSERT_NE(p, nullptr);
    // Capture starts after the copy is made, so the expected text holds the line from the free
    // alone.
    OutputCapture out;
    zelk_shmem_free(nullptr, p, "my_tag");
    // The setting is global to the process, so it is turned off again before the check.
    plat_td_set_all_printable(-1);
    char want[64];
    std::snprintf(want, sizeof(want), "my_tag: removing %p (len 3)\n", p);
    EXPECT_EQ(out.text(), want);
}

TEST(ZelkShmem, AllocationFailuresLeaveNothing) {
    with_alloc_failures([] {
        // The copy may come back null here, so it is freed only when there is one. The body must
        // end with nothing of its own still allocated.
        void *p = zelk_shmem_dup(nullptr, "hello", 5, "shmem_test");
        if (p)
            zelk_shmem_free(nullptr, p, "shmem_test");
    });
}
