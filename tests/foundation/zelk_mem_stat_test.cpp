// Kernel memory statistics: aggregation of the three records and their printed text in
// kernel and user mode, verbose and condensed, on a virtual system, and over corrupt records.
#include "zelk_mem_stat.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/plat_config.h"
#include "support/output_capture.h"

namespace {

// Restores the platform answers from the destructor, so a changed mode does not reach the next
// test even when a failed assertion leaves this one early.
struct PlatformAnswers {
    ~PlatformAnswers() { plat_config_test_reset_answers(); }
};

// Clearing the raw bytes covers any padding too, which allows whole records to be compared with
// memcmp. The record holds a large class array and is kept on the heap.
std::unique_ptr<hmem_stat> zero_hmem() {
    auto s = std::make_unique<hmem_stat>();
    std::memset(s.get(), 0, sizeof *s);
    return s;
}

// The record whose kernel-mode text the golden test below spells out.
std::unique_ptr<hmem_stat> sample_hmem() {
    auto s = zero_hmem();
    s->block_size = 4096;
    s->block_overhead = 96;
    s->size_step = 16;
    s->num_classes = 3;
    // The values are blocks, full blocks and items. Entry i stands for items of (i + 1) *
    // size_step bytes, so entry 0 is size 16 and entry 2 is size 48. Entry 1 stays empty and must
    // not appear in the text.
    s->classes[0] = {2, 1, 200};
    s->classes[2] = {2, 0, 100};
    s->total_blocks = 10;
    s->blocks_used = 4;
    s->peak_blocks_used = 6;
    // This is ten blocks of 4096 bytes plus another 4096. The difference to the initial 40960 is
    // what the text reports as the extension.
    s->total_memory = 45056;
    s->initial_memory = s->requested_memory = 40960;
    s->memory_limit = 81920;
    s->pools = 1;
    s->pool_limit = 2;
    s->total_items = 300;
    s->item_bytes = 8000;
    s->peak_item_bytes = 9000;
    s->allocs = 320;
    s->frees = 20;
    s->block_allocs = 12;
    s->block_frees = 2;
    return s;
}

// The count of the text's last line: what a printer answers when that line is one printf.
int last_line_length(const std::string &text) {
    // Index of the final newline. The text must end in one and have at least one character before
    // it, because the search below starts just ahead of it.
    size_t end = text.size() - 1;
    size_t start = text.rfind('\n', end - 1);
    // The newline is counted. For "a\nbc\n" the end is 4 and the last line starts at 2, which
    // gives 4 - 2 + 1 = 3.
    return int(end - (start == std::string::npos ? 0 : start + 1) + 1);
}

const char k_hint[] =
    "  *** use 'zt ctl debug memory' command to get detailed allocation report ***\n";

// Adds known records to zeroed ones, so that a summed field shows the source's value and any other
// field stays 0. Comparing the whole record also catches a write to a field that should be left
// alone.
TEST(MemStat, AggregationSumsOnlyTheSummedFields) {
    auto dst = zero_hmem(), zero = zero_hmem(), src = sample_hmem();
    hmem_stat_aggregate(dst.get(), zero.get());
    EXPECT_EQ(std::memcmp(dst.get(), zero.get(), sizeof *dst), 0);

    hmem_stat_aggregate(dst.get(), src.get());
    // Begins as a full copy of the source, then clears the fields that are not summed. A field
    // added to the sample must be cleared here as well if the aggregation skips it.
    auto expect = sample_hmem();
    // Limits and shape belong to the destination: they stay 0.
    expect->memory_limit = expect->pool_limit = expect->block_size = expect->size_step = 0;
    expect->num_classes = expect->block_overhead = 0;
    expect->block_allocs = expect->block_frees = 0;
    EXPECT_EQ(std::memcmp(dst.get(), expect.get(), sizeof *dst), 0);

    // u64 fields carry past 32 bits; the class count is the source's, capped.
    dst = zero_hmem();
    src = zero_hmem();
    dst->total_memory = 0xFFFFFFFFu;
    src->total_memory = 1;
    // The count claims far more classes than the array holds. The last real entry must still be
    // added, and the loop has to stop there instead of reading past the record.
    src->num_classes = 5000;
    src->classes[HMEM_STAT_MAX_CLASSES - 1].items = 0x1'0000'0000ull;
    hmem_stat_aggregate(dst.get(), src.get());
    EXPECT_EQ(dst->total_memory, 0x1'0000'0000ull);
    EXPECT_EQ(dst->classes[HMEM_STAT_MAX_CLASSES - 1].items, 0x1'0000'0000ull);

    // Each field has a different value, so a sum that lands in the wrong field is visible.
    kmem_stat k{}, kz{}, ks{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    kmem_stat_aggregate(&k, &kz);
    EXPECT_EQ(std::memcmp(&k, &kz, sizeof k), 0);
    kmem_stat_aggregate(&k, &ks);
    kmem_stat_aggregate(&k, &ks);
    // After two additions the summed fields are doubled. The eighth, tenth and eleventh fields
    // stay 0 because they are not aggregated.
    const kmem_stat kx{2, 4, 6, 8, 10, 12, 14, 0, 18, 0, 0};
    EXPECT_EQ(std::memcmp(&k, &kx, sizeof k), 0);

    smem_stat m{}, ms{};
    // Added twice, this gives 0x1FFFFFFFE, which is lost if the sum is ever held in 32 bits.
    ms.blocking_used = 0xFFFFFFFFu;
    ms.blocking_peak = 2;
    ms.nonblocking_used = 3;
    ms.nonblocking_peak = 4;
    ms.items = ms.allocs = ms.failed_allocs = ms.frees = ms.failed_frees = 5;
    // The reserved fields get nonzero values so that the zeros expected below prove they were
    // skipped, and not merely that there was nothing to add.
    ms.reserved1 = 6;
    ms.internal_bytes = 7;
    ms.reserved2[0] = ms.reserved2[1] = 8;
    ms.wasted_bytes = 9;
    ms.counter = 10;
    smem_stat_aggregate(&m, &ms);
    smem_stat_aggregate(&m, &ms);
    EXPECT_EQ(m.blocking_used, 0x1FFFFFFFEull);
    EXPECT_EQ(m.nonblocking_peak, 8u);
    EXPECT_EQ(m.failed_frees, 10u);
    EXPECT_EQ(m.internal_bytes, 14u);
    EXPECT_EQ(m.counter, 20u);
    EXPECT_EQ(m.reserved1, 0u);
    EXPECT_EQ(m.reserved2[1], 0u);
    EXPECT_EQ(m.wasted_bytes, 0u) << "wasted bytes are not summed";

    // A missing record on either side must be tolerated. The calls only have to return.
    hmem_stat_aggregate(nullptr, src.get());
    kmem_stat_aggregate(&k, nullptr);
    smem_stat_aggregate(nullptr, nullptr);
}

// Prints the sample record in both modes and compares the full text. The shared parts are built
// once, so the two expected texts differ only where the modes do.
TEST(MemStat, HmemGoldenInKernelAndUserMode) {
    PlatformAnswers restore;
    auto s = sample_hmem();
    // Used memory is 8000 item bytes plus 4480 internal bytes, or 12480, and unused is 45056 -
    // 12480 = 32576. The peak is 9000 + 4096 = 13096.
    const std::string used =
        "  Total memory bytes  used:    12480   unused:    32576 (72.30%)   peak:    13096\n"
        "  Total memory blocks used:        4   unused:        6 (60%)   peak:        6\n"
        "  Allocations: 320 alloc, 0 failed alloc, 20 free\n";
    // Internal memory is the 4096 bytes outside the ten blocks plus 4 * 96 of overhead, so 4480. A
    // block has 4000 usable bytes: 200 items of 16 fill 3200 of 8000 and leave 60%. The four used
    // blocks leave 16000 - 8000 = 8000 of their 16384 bytes, which is cut to 48%.
    const std::string details = "  Memory used for internal structures: 4480 bytes\n"
                                "  Total number of items: 300\n"
                                "  Utilized blocks unused memory percentage: 48%\n"
                                "  Detailed statistics according to item size:\n"
                                "  Size  16:   Blocks:   2  Full blocks:   1  Nitems:   200 "
                                "unused memory 60%\n"
                                "  Size  48:   Blocks:   2  Full blocks:   0  Nitems:   100 "
                                "unused memory 40%\n" +
                                std::string(k_hint);
    const std::string kernel =
        "\nHash kernel memory (hmem) statistics:\n"
        "  Total memory allocated: 45056 bytes in 10 (4096 bytes) blocks using 1 pool\n"
        "  Initial memory allocated: 40960 bytes (Hash memory extended by 4096 bytes)\n"
        "  Memory allocation  limit: 81920 bytes using 2 pools\n" +
        used + details;
    // User mode leaves out the pool count, the initial memory and the limit, and adds the line
    // with block allocations instead.
    const std::string user = "\nHash kernel memory (hmem) statistics:\n"
                             "  Total memory allocated: 45056 bytes in 10 (4096 bytes) blocks\n" +
                             used + "  Blocks allocations: 12 alloc, 2 free\n" + details;
    for (int user_mode : {0, 1}) {
        plat_set_user_mode(user_mode);
        OutputCapture cap;
        int n = hmem_stat_prt(s.get(), 1, 0);
        EXPECT_EQ(cap.out(), user_mode ? user : kernel);
        // The printer returns the count of its last printf and not of the whole text, so only the
        // final line is measured.
        EXPECT_EQ(n, last_line_length(cap.out()));
    }

    // Condensed in kernel mode: no allocation lines, no unused figures, no details.
    plat_set_user_mode(0);
    OutputCapture cap;
    int n = hmem_stat_prt(s.get(), 0, 1);
    EXPECT_EQ(cap.out(), "\nHash kernel memory (hmem) statistics:\n"
                         "  Total memory bytes  used:    12480   peak:    13096\n"
                         "  Total memory blocks used:        4   peak:        6\n"
                         "  Allocations: 320 alloc, 0 failed alloc, 20 free\n");
    EXPECT_EQ(n, last_line_length(cap.out()));

    // Short of requested memory: the extra line; many pools: the plural.
    cap.clear();
    // The extra line appears because the request now exceeds the 40960 bytes obtained at the
    // start.
    s->requested_memory = 65536;
    s->pools = 2;
    hmem_stat_prt(s.get(), 0, 0);
    EXPECT_NE(cap.out().find("blocks using 2 pools\n"), std::string::npos);
    EXPECT_NE(cap.out().find("  Could not get all requested memory (65536 bytes) at driver "
                             "initialization\n"),
              std::string::npos);

    cap.clear();
    // A null record is answered with -1, and nothing is printed, not even the heading.
    EXPECT_EQ(hmem_stat_prt(nullptr, 1, 0), -1);
    EXPECT_EQ(cap.out(), "");
}

// Feeds the printer records whose numbers contradict each other. Division by zero, 32-bit products
// and an oversized class count must all end in plain text.
TEST(MemStat, HmemCorruptRecordsPrintWithoutTraps) {
    PlatformAnswers restore;
    struct Case {
        const char *what;
        uint32_t block_size, overhead, blocks_used, num_classes;
        uint64_t total_blocks;
        // Only a part of the output, searched for as a substring, so that each case spells out
        // just the figure it is about.
        const char *expect;
    } cases[] = {
        {"block size 0", 0, 96, 3, 1, 0,
         "percentage: 0%\n  Detailed statistics according to item size:\n"
         "  Size  16:   Blocks:   1  Full blocks:   0  Nitems:    10 unused memory  0%\n"},
        {"overhead = block size", 4096, 4096, 3, 1, 4,
         "percentage: 0%\n  Detailed statistics according to item size:\n"
         "  Size  16:   Blocks:   1  Full blocks:   0  Nitems:    10 unused memory  0%\n"},
        {"64-bit products", 65536, 96, 65536, 0, 65536, "percentage: 99%\n"},
        {"class count past the record", 4096, 96, 1, 5000, 1, "Size 16000:"},
    };
    // Two cases leave no usable bytes to divide by and must print 0%. In the third, 65536 blocks
    // of 65536 bytes make 2^32, which would wrap to 0 in 32 bits; with 96 bytes of overhead per
    // block the correct answer is 99%.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = zero_hmem();
        s->block_size = c.block_size;
        s->block_overhead = c.overhead;
        s->blocks_used = c.blocks_used;
        s->total_blocks = c.total_blocks;
        s->size_step = 16;
        s->num_classes = c.num_classes;
        if (c.num_classes == 1) {
            // Ten items of 16 bytes agree with the 160 item bytes below, so only the block figures
            // are out of order in these cases.
            s->classes[0] = {1, 0, 10};
            s->item_bytes = 160;
        }
        // Fills the last entry the record really has. With a step of 16 it prints as size 16000,
        // and size 16016 would come from one entry past the end, which the check below rules out.
        if (c.num_classes > HMEM_STAT_MAX_CLASSES)
            s->classes[HMEM_STAT_MAX_CLASSES - 1] = {1, 0, 1};
        OutputCapture cap;
        hmem_stat_prt(s.get(), 1, 0);
        EXPECT_NE(cap.out().find(c.expect), std::string::npos) << cap.out();
        EXPECT_EQ(cap.out().find("Size 16016:"), std::string::npos);
    }
}

// Builds the expected texts from named pieces, then runs both printers through combinations of
// mode, virtual system, detail and condensed output. A piece missing from a case is as much a part
// of the check as one that is present.
TEST(MemStat, KmemAndSmemByMode) {
    PlatformAnswers restore;
    // The internal size is stored unsigned but must print as -64. The 99 in the eighth field
    // appears in none of the expected texts.
    const kmem_stat k{1000, 2000, 7, 30, 1, 20, 2, 99, uint64_t(-64), 4, 5};
    const kmem_external_stat ext{11, 22, 33, 44};
    const std::string k_head = "\nKernel memory (kmem) statistics:\n"
                               "  Total memory  bytes  used:     1000   peak:     2000\n";
    const std::string k_counts = "  Allocations: 30 alloc, 1 failed alloc\n"
                                 "               20 free, 2 failed free\n";
    // These extra counts need user mode and verbose output together. The terse user case expects
    // the shorter lines above.
    const std::string k_user_counts =
        "  Allocations: 30 alloc, 1 failed alloc, 5 alloc without zt lock\n"
        "               20 free, 2 failed free, 4 delayed free\n";
    const std::string k_ext = "  External Allocations: 22 for packets, 11 for PZL\n";
    // Printed only on a virtual system, after the first external line. Both lines vanish in user
    // mode, in condensed output or when no external record is passed.
    const std::string k_vs = "                        33 for zero copy, 44 for shared memory\n";
    const std::string k_verbose = "  Memory used for internal structures: -64 bytes\n"
                                  "  Total number of items: 7\n";

    smem_stat m{};
    // The heading adds the two kinds together: 100 + 200 = 300 used and 150 + 250 = 400 at the
    // peak.
    m.blocking_used = 100;
    m.blocking_peak = 150;
    m.nonblocking_used = 200;
    m.nonblocking_peak = 250;
    m.items = 9;
    m.allocs = 8;
    m.failed_allocs = 1;
    m.frees = 6;
    m.failed_frees = 2;
    m.internal_bytes = 512;
    m.wasted_bytes = 77;
    const std::string m_head = "\nSystem kernel memory (smem) statistics:\n"
                               "  Total memory  bytes  used:      300   peak:      400\n";
    // Left out of condensed output, although the split between blocking and non-blocking memory
    // stays.
    const std::string m_wasted = "  Total memory bytes wasted:       77\n";
    const std::string m_split = "    Blocking  memory  bytes   used:      100   peak:      150\n"
                                "    Non-Blocking memory bytes used:      200   peak:      250\n";
    const std::string m_counts = "  Allocations: 8 alloc, 1 failed alloc, 6 free, 2 failed free\n";
    const std::string m_verbose = "  Memory used for internal structures: 512 bytes\n"
                                  "  Total number of items: 9\n" +
                                  std::string(k_hint);

    struct Case {
        const char *what;
        int user, virtual_system, verbose, condensed;
        bool with_ext;
        std::string kmem, smem;
    } cases[] = {
        {"kernel, verbose", 0, 0, 1, 0, true, k_head + k_counts + k_ext + k_verbose,
         m_head + m_wasted + m_split + m_counts + m_verbose},
        {"kernel, condensed", 0, 0, 0, 1, true, k_head + k_counts, m_head + m_split + m_counts},
        {"virtual system", 0, 1, 0, 0, true, k_head + k_counts + k_ext + k_vs,
         m_head + m_wasted + m_split + m_counts},
        {"no external record", 0, 1, 0, 0, false, k_head + k_counts,
         m_head + m_wasted + m_split + m_counts},
        {"user mode, verbose", 1, 1, 1, 0, true, k_head + k_user_counts + k_verbose,
         m_head + m_wasted + m_split + m_counts + m_verbose},
        {"user mode, terse", 1, 0, 0, 0, true, k_head + k_counts,
         m_head + m_wasted + m_split + m_counts},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both answers persist between calls, so every case sets both and does not depend on the
        // order of the table.
        plat_set_user_mode(c.user);
        plat_set_virtual_system(c.virtual_system);
        OutputCapture cap;
        int n = kmem_stat_prt(&k, c.verbose, c.with_ext ? &ext : nullptr, c.condensed);
        EXPECT_EQ(cap.out(), c.kmem);
        // The free line's last printf is its "\n" alone when it ends the text.
        const bool split_tail =
            c.kmem.size() >= k_counts.size() &&
            c.kmem.compare(c.kmem.size() - k_counts.size(), std::string::npos, k_counts) == 0;
        // When the text ends with the free line, the last printf writes one character and the
        // result is 1. Otherwise the last line comes from a single printf and its whole length is
        // returned.
        EXPECT_EQ(n, split_tail ? 1 : last_line_length(c.kmem));
        cap.clear();
        n = smem_stat_prt(&m, c.verbose, c.condensed);
        EXPECT_EQ(cap.out(), c.smem);
        EXPECT_EQ(n, last_line_length(c.smem));
    }

    // The blocking split needs both kinds in use.
    plat_config_test_reset_answers();
    // With one kind unused the split would only repeat the total, so its lines disappear. The peak
    // still includes the old 250 and remains 400.
    m.nonblocking_used = 0;
    OutputCapture cap;
    smem_stat_prt(&m, 0, 1);
    EXPECT_EQ(cap.out(), "\nSystem kernel memory (smem) statistics:\n"
                         "  Total memory  bytes  used:      100   peak:      400\n" +
                             m_counts);
    cap.clear();
    // The valid external record does not help here: without the main record the printer gives -1
    // and stays silent.
    EXPECT_EQ(kmem_stat_prt(nullptr, 1, &ext, 0), -1);
    EXPECT_EQ(smem_stat_prt(nullptr, 1, 0), -1);
    EXPECT_EQ(cap.out(), "");
}

} // namespace
