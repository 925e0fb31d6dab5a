// Kernel memory statistics: the host fetches hmem, kmem and smem records from the kernel;
// these add several instances' records into one and print a record on standard output.
#include "zelk_mem_stat.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "platform/plat_config.h"
#include "platform/plat_os.h"

// These checks pin the layout of records the kernel fills, so a field that is moved, resized or
// repadded breaks the build instead of shifting later counters. The 16000 bytes before
// initial_memory are room for 1000 class records of 16 bytes.
static_assert(sizeof(hmem_stat_class) == 16);
// The size is 4 past a multiple of 8 (16112 + 4) although the record holds 64-bit fields, so it
// has no tail padding; natural 8-byte alignment would round it up to 16120.
static_assert(sizeof(hmem_stat) == 16116);
static_assert(offsetof(hmem_stat, initial_memory) == 16000);
static_assert(offsetof(hmem_stat, pools) == 16064);
static_assert(offsetof(hmem_stat, num_classes) == 16100);
static_assert(offsetof(hmem_stat, block_frees) == 16112);
static_assert(sizeof(kmem_stat) == 56);
static_assert(offsetof(kmem_stat, internal_bytes) == 40);
static_assert(offsetof(kmem_stat, allocs_without_lock) == 52);
static_assert(sizeof(kmem_external_stat) == 32);
static_assert(sizeof(smem_stat) == 96);
static_assert(offsetof(smem_stat, internal_bytes) == 56);
static_assert(offsetof(smem_stat, wasted_bytes) == 80);
static_assert(offsetof(smem_stat, counter) == 88);

namespace {

// Closes the verbose hmem and smem reports; the kmem report does not print it.
const char k_detail_hint[] =
    "  *** use 'zt ctl debug memory' command to get detailed allocation report ***\n";

// printf onto the platform's standard output; the count printf would give.
__attribute__((format(printf, 1, 2))) int out(const char *format, ...) {
    // Two lists are needed because vsnprintf consumes the one it is given; the copy pays for the
    // count and the original is left for plat_vprint.
    va_list args, count_args;
    va_start(args, format);
    va_copy(count_args, args);
    // With no buffer and size 0, vsnprintf writes nothing and gives the full length, or a negative
    // number on a format error.
    int n = vsnprintf(nullptr, 0, format, count_args);
    va_end(count_args);
    plat_vprint(PLAT_CHANNEL_OUT, format, args);
    va_end(args);
    return n;
}

// A percentage of part in whole that a corrupt record cannot turn into a trap: no whole (or
// a negative one) and a negative part give 0. 128-bit, so no product of record fields wraps.
uint64_t percent(__int128 part, __int128 whole) {
    if (whole <= 0 || part <= 0)
        return 0;
    // Multiplying first keeps the fraction until the end: 1 of 3 gives 100 / 3 = 33, while
    // dividing first would give 0. The result is rounded down.
    return uint64_t(part * 100 / whole);
}

// Bounds the record's own count by the array, so a corrupt num_classes cannot lead a loop past the
// end of classes.
uint32_t class_count(const hmem_stat *s) {
    return s->num_classes < HMEM_STAT_MAX_CLASSES ? s->num_classes : HMEM_STAT_MAX_CLASSES;
}

// Verbose lines: block counters in user mode, internal memory, items, the per-class lines.
int hmem_print_details(const hmem_stat *s, bool user, uint64_t internal) {
    if (user)
        out("  Blocks allocations: %u alloc, %u free\n", s->block_allocs, s->block_frees);
    out("  Memory used for internal structures: %" PRIu64 " bytes\n", internal);
    out("  Total number of items: %" PRIu64 "\n", s->total_items);
    // The utilisation and per-class lines describe blocks in use, so they are left out when there
    // are none.
    if (s->blocks_used != 0) {
        // Bytes of a block that items can occupy. It is signed, so an overhead larger than the
        // block comes out negative and percent() turns the result into 0.
        const __int128 usable = __int128(s->block_size) - s->block_overhead;
        // The share is taken of whole blocks, overhead included. With 4096-byte blocks, 96 bytes
        // of overhead, 2 blocks used and 6000 item bytes: (8000 - 6000) * 100 / 8192 = 24.
        out("  Utilized blocks unused memory percentage: %" PRIu64 "%%\n",
            percent(usable * s->blocks_used - s->item_bytes,
                    __int128(s->block_size) * s->blocks_used));
        out("  Detailed statistics according to item size:\n");
        for (uint32_t i = 0; i < class_count(s); i++) {
            const hmem_stat_class &c = s->classes[i];
            if (c.blocks == 0)
                continue;
            // Slot i counts items of (i + 1) * size_step bytes: with a step of 8, slot 0 is for 8
            // bytes and slot 4 for 40.
            const uint64_t size = uint64_t(i + 1) * s->size_step;
            // Unlike the overall line, the class share is taken of usable bytes only: one block
            // with 4000 usable bytes and 75 items of 40 bytes has 1000 free, which is 25%.
            const __int128 capacity = usable * c.blocks;
            out("  Size %3" PRIu64 ":   Blocks:%4u  Full blocks:%4u  Nitems:%6" PRIu64
                " unused memory %2" PRIu64 "%%\n",
                size, c.blocks, c.full_blocks, c.items,
                percent(capacity - __int128(size) * c.items, capacity));
        }
    }
    // The length of this hint becomes the result of a verbose hmem_stat_prt().
    return out("%s", k_detail_hint);
}

} // namespace

// Adds src into dst in place, so dst must hold zeros or an earlier record before the first call.
// Fields without a line here, among them block_size, block_overhead, size_step, num_classes and
// the two limits, keep what dst holds, and hmem_stat_prt() relies on them.
void hmem_stat_aggregate(hmem_stat *dst, const hmem_stat *src) {
    if (dst == nullptr || src == nullptr)
        return;
    // Slots are added by index, so the sums mean something only if both records use the same
    // size_step. The bound comes from src; the num_classes of dst is not raised to match.
    for (uint32_t i = 0; i < class_count(src); i++) {
        dst->classes[i].blocks += src->classes[i].blocks;
        dst->classes[i].full_blocks += src->classes[i].full_blocks;
        dst->classes[i].items += src->classes[i].items;
    }
    dst->initial_memory += src->initial_memory;
    dst->requested_memory += src->requested_memory;
    dst->total_blocks += src->total_blocks;
    dst->total_memory += src->total_memory;
    dst->item_bytes += src->item_bytes;
    // A sum of peaks is an upper bound: instances that peaked at 100 and 50 bytes at different
    // times give 150, though they may not have held that much together.
    dst->peak_item_bytes += src->peak_item_bytes;
    dst->total_items += src->total_items;
    dst->pools += src->pools;
    dst->blocks_used += src->blocks_used;
    dst->peak_blocks_used += src->peak_blocks_used;
    dst->allocs += src->allocs;
    dst->frees += src->frees;
    dst->failed_allocs += src->failed_allocs;
}

// Same contract as hmem_stat_aggregate(): dst starts out initialised, a NULL on either side
// changes nothing, and the summed peak is an upper bound. The user-mode counters
// allocs_without_lock and delayed_frees stay as dst has them.
void kmem_stat_aggregate(kmem_stat *dst, const kmem_stat *src) {
    if (dst == nullptr || src == nullptr)
        return;
    dst->bytes_used += src->bytes_used;
    dst->peak_bytes += src->peak_bytes;
    dst->items += src->items;
    dst->allocs += src->allocs;
    dst->failed_allocs += src->failed_allocs;
    dst->frees += src->frees;
    dst->failed_frees += src->failed_frees;
    dst->internal_bytes += src->internal_bytes;
}

void smem_stat_aggregate(smem_stat *dst, const smem_stat *src) {
    if (dst == nullptr || src == nullptr)
        return;
    dst->blocking_used += src->blocking_used;
    dst->blocking_peak += src->blocking_peak;
    dst->nonblocking_used += src->nonblocking_used;
    dst->nonblocking_peak += src->nonblocking_peak;
    dst->items += src->items;
    dst->allocs += src->allocs;
    dst->failed_allocs += src->failed_allocs;
    dst->frees += src->frees;
    dst->failed_frees += src->failed_frees;
    dst->internal_bytes += src->internal_bytes;
    dst->counter += src->counter;
}

// Returns -1 without a record, otherwise the length of the last piece printed and not of the whole
// report, since n is overwritten by each call.
int hmem_stat_prt(const hmem_stat *s, int verbose, int condensed) {
    if (s == nullptr)
        return -1;
    const bool user = plat_is_user_mode() != 0;
    // Condensed output is honoured in kernel mode only; user mode gets the long form either way.
    const bool full = !condensed || user;
    const uint64_t in_blocks = uint64_t(s->block_size) * s->total_blocks;
    const uint64_t block_overheads = uint64_t(s->blocks_used) * s->block_overhead;
    // Memory outside the blocks plus the overhead inside used ones. With 10000 bytes in total, 2
    // blocks of 4096 and one used with 96 of overhead: 10000 - 8192 + 96 = 1904. The subtraction
    // is unsigned, so it relies on total_memory covering the blocks.
    const uint64_t internal = (s->total_memory - in_blocks) + block_overheads;

    int n = out("\nHash kernel memory (hmem) statistics:\n");
    if (full) {
        n = out("  Total memory allocated: %" PRIu64 " bytes in %" PRIu64 " (%u bytes) blocks",
                s->total_memory, s->total_blocks, s->block_size);
        // The line above is still open here; both branches end it, and the kernel form adds the
        // pool count first.
        if (user)
            n = out("\n");
        else
            n = out(" using %u pool%s\n", s->pools, s->pools >= 2 ? "s" : "");
        // A kernel table that still has its initial size has no extension or limit to report.
        if (!user && s->total_memory != s->initial_memory) {
            n = out("  Initial memory allocated: %" PRIu64
                    " bytes (Hash memory extended by %" PRIu64 " bytes)\n",
                    s->initial_memory, s->total_memory - s->initial_memory);
            n = out("  Memory allocation  limit: %" PRIu64 " bytes using %u pools\n",
                    s->memory_limit, s->pool_limit);
            if (s->initial_memory != s->requested_memory)
                n = out("  Could not get all requested memory (%" PRIu64
                        " bytes) at driver initialization\n",
                        s->requested_memory);
        }
    }

    n = out("  Total memory bytes  used: %8" PRIu64, internal + s->item_bytes);
    if (full) {
        // Complements the used figure, so that both add up to total_memory: in the example above
        // with 3000 item bytes, 4904 used and 8192 - 96 - 3000 = 5096 unused make 10000.
        const uint64_t unused = in_blocks - block_overheads - s->item_bytes;
        const double share =
            s->total_memory != 0 ? double(unused) * 100.0 / double(s->total_memory) : 0.0;
        n = out("   unused: %8" PRIu64 " (%.2f%%)", unused, share);
    }
    n = out("   peak: %8" PRIu64 "\n", s->peak_item_bytes + s->total_memory - in_blocks);

    n = out("  Total memory blocks used: %8u", s->blocks_used);
    if (full) {
        const uint64_t unused = s->total_blocks - s->blocks_used;
        // Whole percent, rounded down, with an empty table giving 0 instead of a division by zero:
        // 2 unused blocks of 3 print as 66%.
        const unsigned long long share = s->total_blocks != 0 ? unused * 100 / s->total_blocks : 0;
        n = out("   unused: %8" PRIu64 " (%llu%%)", unused, share);
    }
    n = out("   peak: %8u\n", s->peak_blocks_used);

    n = out("  Allocations: %u alloc, %u failed alloc, %u free\n", s->allocs, s->failed_allocs,
            s->frees);
    if (verbose)
        n = hmem_print_details(s, user, internal);
    plat_print_flush();
    return n;
}

int kmem_stat_prt(const kmem_stat *s, int verbose, const kmem_external_stat *external,
                  int condensed) {
    // Only the main record is required; a NULL external just drops the external allocation lines.
    if (s == nullptr)
        return -1;
    const bool user = plat_is_user_mode() != 0;
    int n = out("\nKernel memory (kmem) statistics:\n");
    n = out("  Total memory  bytes  used: %8" PRIu64 "   peak: %8" PRIu64 "\n", s->bytes_used,
            s->peak_bytes);
    n = out("  Allocations: %u alloc, %u failed alloc", s->allocs, s->failed_allocs);
    // Either branch must end the line opened above; the extra counter appears only for a verbose
    // report in user mode.
    n = user && verbose ? out(", %u alloc without zt lock\n", s->allocs_without_lock) : out("\n");
    n = out("               %u free, %u failed free", s->frees, s->failed_frees);
    n = user && verbose ? out(", %u delayed free\n", s->delayed_frees) : out("\n");
    if (!condensed && !user && external != nullptr) {
        n = out("  External Allocations: %" PRIu64 " for packets, %" PRIu64 " for PZL\n",
                external->packet_bytes, external->pzl_bytes);
        if (plat_is_virtual_system())
            n = out("                        %" PRIu64 " for zero copy, %" PRIu64
                    " for shared memory\n",
                    external->zero_copy_bytes, external->shared_memory_bytes);
    }
    if (verbose) {
        // Printed as signed, so an unsigned counter that has gone 16 below zero shows as -16 and
        // not as a number near 2^64.
        n = out("  Memory used for internal structures: %" PRId64 " bytes\n",
                int64_t(s->internal_bytes));
        n = out("  Total number of items: %u\n", s->items);
    }
    plat_print_flush();
    return n;
}

int smem_stat_prt(const smem_stat *s, int verbose, int condensed) {
    if (s == nullptr)
        return -1;
    int n = out("\nSystem kernel memory (smem) statistics:\n");
    // The total is the blocking and non-blocking parts together; its peak adds two peaks that may
    // have come at different times.
    n = out("  Total memory  bytes  used: %8" PRIu64 "   peak: %8" PRIu64 "\n",
            s->blocking_used + s->nonblocking_used, s->blocking_peak + s->nonblocking_peak);
    if (!condensed)
        n = out("  Total memory bytes wasted: %8" PRIu64 "\n", s->wasted_bytes);
    // The split is worth printing only when both parts are in use; with one at zero, the total
    // used already equals the other.
    if (s->blocking_used != 0 && s->nonblocking_used != 0) {
        n = out("    Blocking  memory  bytes   used: %8" PRIu64 "   peak: %8" PRIu64 "\n",
                s->blocking_used, s->blocking_peak);
        n = out("    Non-Blocking memory bytes used: %8" PRIu64 "   peak: %8" PRIu64 "\n",
                s->nonblocking_used, s->nonblocking_peak);
    }
    n = out("  Allocations: %u alloc, %u failed alloc, %u free, %u failed free\n", s->allocs,
            s->failed_allocs, s->frees, s->failed_frees);
    if (verbose) {
        n = out("  Memory used for internal structures: %" PRIu64 " bytes\n", s->internal_bytes);
        n = out("  Total number of items: %d\n", int(s->items));
        n = out("%s", k_detail_hint);
    }
    plat_print_flush();
    return n;
}
