// Aggregation of statistics over the kernel instances.
#include "management/zelk_stat_aggregate.h"

#include "foundation/zelk_apps_internal.h"

namespace {

// A word at any alignment, read and written in place: the loop below vectorises.
template <class Word>
struct __attribute__((packed, may_alias)) AnyAligned {
    // Packing gives the wrapper an alignment of 1, and may_alias lets it overlay storage of
    // another type, so the unaligned cast in add_words is defined.
    Word v;
};

template <class Word>
void add_words(void *total, const void *addend, uint32_t length) {
    if (total == nullptr || addend == nullptr)
        return;
    // The restrict qualifiers promise the compiler that the two buffers do not overlap; a caller
    // that passes overlapping ones breaks the vectorised sum.
    auto *__restrict t = static_cast<AnyAligned<Word> *>(total);
    const auto *__restrict a = static_cast<const AnyAligned<Word> *>(addend);
    // The division drops a partial word: with length 10 and 4-byte words n is 2, and the last 2
    // bytes of total stay as they were.
    const uint32_t n = length / sizeof(Word);
    for (uint32_t i = 0; i < n; i++)
        t[i].v += a[i].v;
}

} // namespace

void zelk_stat_aggregate_add_all_ints(void *total, const void *addend, uint32_t length) {
    add_words<uint32_t>(total, addend, length);
}

void zelk_stat_aggregate_add_all_ints64(void *total, const void *addend, uint32_t length) {
    add_words<uint64_t>(total, addend, length);
}

void zelk_stat_aggregate_add_all_ints_wrapper(void *total, const void *addend, void *length) {
    if (length != nullptr)
        add_words<uint32_t>(total, addend, *static_cast<const uint32_t *>(length));
}

void zelk_stat_aggregate_add_all_ints64_wrapper(void *total, const void *addend, void *length) {
    if (length != nullptr)
        add_words<uint64_t>(total, addend, *static_cast<const uint32_t *>(length));
}

int zelk_stat_aggregate_data_from_all_instances(zelk_stat_fetch_fn fetch, void *fetch_arg,
                                                zelk_stat_aggregate_fn aggregate,
                                                void *aggregate_arg, void *total, void *scratch) {
    if (fetch == nullptr || aggregate == nullptr)
        return -1;
    // Both ends start at 0, so a callback that leaves them alone yields the single instance 0.
    int first = 0, last = 0;
    zelk_apps_host.zelk_apps_get_instance_range_cb(&first, &last);
    if (last < first)
        return -1;
    // The 64-bit counter can step past a last of INT_MAX, where an int would overflow.
    for (int64_t i = first; i <= last; i++) {
        // The first instance lands in total directly, so the caller need not clear it. For a range
        // of 2 to 4, instance 2 fills total, then 3 and 4 go through scratch and are added.
        const bool is_first = i == first;
        if (fetch(static_cast<int>(i), is_first ? total : scratch, fetch_arg) < 0)
            return -1;
        if (!is_first)
            aggregate(total, scratch, aggregate_arg);
    }
    return 0;
}
