// Handle statistics: every handle table of the kernel, read per instance with command 3 and
// summed over the instances.
#include "zelk_handles.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "management/zelk_ioctl_internal.h"
#include "management/zelk_stat_aggregate.h"
#include "platform/plat_os.h"

namespace {

// A kernel that never ends its list is cut off here.
constexpr uint32_t kMaxTables = 65536;
// The sum runs from here to the end of the record: offset 48 to 84 is 36 bytes, nine four-byte
// counters. A field added after handles_allocated would be summed as well, so anything that must
// not be added up belongs before it.
constexpr size_t kCounters = offsetof(zelk_handle_data, handles_allocated);
constexpr uint32_t kCountersLength = sizeof(zelk_handle_data) - kCounters;

// The record is cleared on every call because the same buffer can serve several instances. arg
// points to the caller's table index, which travels in the record itself.
int fetch(int instance, void *buffer, void *arg) {
    auto *d = static_cast<zelk_handle_data *>(buffer);
    memset(d, 0, sizeof *d);
    d->one = 1;
    d->index = *static_cast<const uint32_t *>(arg);
    zelk_ioctl_request req = zelk_ioctl_make(ZELK_IOCTL_HANDLE_DATA, d, sizeof *d);
    return zelk_ioctl_to_instance(&req, instance);
}

// The nine counters; the first instance's name and continuation stay.
void add_counters(void *total, const void *addend, void *) {
    zelk_stat_aggregate_add_all_ints(static_cast<char *>(total) + kCounters,
                                     static_cast<const char *>(addend) + kCounters,
                                     kCountersLength);
}

// The handles and pools in use are derived by unsigned subtraction and shown as signed: 3
// allocated and 5 freed prints -2, not a huge number.
void print(const zelk_handle_data &d) {
    const auto n = [](uint32_t v) { return static_cast<int>(v); };
    plat_print(PLAT_CHANNEL_OUT, "\nHandles:\n");
    // The precision bounds the name by its field, so a name that fills it without a terminator is
    // not read past its end.
    plat_print(PLAT_CHANNEL_OUT, "\ttable name \"%.*s\"\n",
               static_cast<int>(strnlen(d.name, sizeof d.name)), d.name);
    plat_print(PLAT_CHANNEL_OUT, "\t%d handles, %d pools, %d maximum pool(s)\n",
               n(d.handles_allocated - d.handles_freed), n(d.pools_allocated - d.pools_freed),
               n(d.pools_max));
    plat_print(PLAT_CHANNEL_OUT, "\t%d allocated, %d failed, %d freed\n", n(d.handles_allocated),
               n(d.handles_failed), n(d.handles_freed));
    plat_print(PLAT_CHANNEL_OUT,
               "\t%d pool(s) allocated, %d failed, %d freed, %d not preallocated\n",
               n(d.pools_allocated), n(d.pools_failed), n(d.pools_freed),
               n(d.pools_allocated - d.pools_preallocated));
}

} // namespace

int zelk_handles_get_data(void) {
    PlatPrintScope flush;
    for (uint32_t index = 0;; index++) {
        // Tested before the request, so indexes 0 to 65535 are the ones asked for.
        if (index == kMaxTables) {
            plat_error(0, 0, "Unexpected end of table list\n");
            return -1;
        }
        zelk_handle_data total{}, scratch{};
        // Cleared each round, so that an ENOENT seen below cannot be left over from an earlier
        // table.
        errno = 0;
        if (zelk_stat_aggregate_data_from_all_instances(fetch, &index, add_counters, nullptr,
                                                        &total, &scratch) != 0) {
            // ENOENT at index 0 means there are no tables; later it contradicts the previous
            // table's more flag. Both return -1, and tables already printed stay printed.
            if (errno == ENOENT && index == 0)
                plat_print(PLAT_CHANNEL_OUT, "No handle tables found\n");
            else if (errno == ENOENT)
                plat_error(0, 0, "Unexpected end of table list\n");
            else
                plat_error(0, 0, "ioctl ZELK_IOCTL (ZELK_IOCTL_HANDLE_DATA) failed\n");
            return -1;
        }
        print(total);
        // more is the first instance's, since add_counters leaves it out of the sum.
        if (total.more == 0)
            return 0;
    }
}
