// The debug commands' process-wide state and requests, shared with the kernel debug reader.
#pragma once

#include <cstdint>

#include "zelk_debug.h"
#include "zelk_ioctl.h"

// The virtual systems this library addresses: the host's count (slot 7) gives at most one
// entry, {0, count}. Read once per process, in user mode only.
enum { ZELK_DEBUG_MAX_VS = 1 };
struct zelk_debug_vs_entry {
    uint16_t id;
    uint16_t num_instances;
};
struct zelk_debug_vs_list {
    int32_t count; // the host's count; the list has an entry when it is positive
    int32_t num_entries;
    zelk_debug_vs_entry entries[ZELK_DEBUG_MAX_VS];
};
extern zelk_debug_vs_list zelk_debug_vs;

// Reads the list (user mode, once: a failed read is tried again next time). 0 or -1.
int zelk_debug_fill_vs_list(void);
// The number of acceleration devices, read once from "num_of_pzl_devices" (0 until a read
// succeeds).
int zelk_debug_num_devices(void);

// Where one request goes, from the command's -v, -k and -m.
struct zelk_debug_addressing {
    bool vs;          // the selected virtual-system entries
    bool kernel;      // the kernel driver
    bool v_given;     // -v
    bool kernel_only; // -k without -v
    bool module;      // -m: a failed kernel request follows the user-mode rule
    int num_selected; // indexes into zelk_debug_vs.entries
    int selected[ZELK_DEBUG_MAX_VS];
};

// Selects the entries of a -v list: "all", or virtual-system numbers separated by blanks or
// commas, of which 0 is the only one this library addresses. not_valid is printed for a 0
// when there is no virtual system; usage(ctx) runs after "Expecting a digit", "Illegal vs
// number" and "No parameter for -v". 0, or -1.
int zelk_debug_select_vs(const char *list, zelk_debug_addressing *addr, const char *not_valid,
                         void (*usage)(void *ctx), void *ctx);
// Completes the addressing after the options: the kernel always, the entries unless -k came
// without -v (every entry when no -v list chose them).
void zelk_debug_address(zelk_debug_addressing *addr, bool kernel_option);

// Sends req to each selected entry (slots 1 and 9 with the entry id) and then to the kernel
// (slots 1 and 10); the target is -2 for a debug control block whose code carries
// ZELK_KDEBUG_CHANGE_BIT, else -1. Each destination gets the block as built; an answer of
// ZELK_KDEBUG_ANSWER_NO_OPTION from any of them stays. The kernel's result (with errno), or
// without a kernel request 0 when some entry took it and -1 otherwise; in user mode with -m a
// failed kernel request counts as 0 when some entry took it.
int zelk_debug_all_vs_ioctl(zelk_ioctl_request *req, const zelk_debug_addressing *addressing);

// The listings print through a printf-like function (NULL: standard output).
typedef void (*zelk_debug_print_fn)(const char *format, ...);
enum {
    ZELK_DEBUG_STAT_KERNEL = 1,  // list the kernel's modules (else those of vs_id)
    ZELK_DEBUG_STAT_DEVICES = 2, // the acceleration devices' too
};
// Lists the enabled (1) or available (0) options of module, or of every module (NULL); with
// enabled 1 the debug buffer's size first. 0, or -1 when the option records cannot be had.
int zelk_debug_stat(int enabled, const char *module, zelk_debug_print_fn print, int vs_id,
                    int flags);

// The names of message types (0 None .. 4 Info) and frequencies (0 Rare, 1 to 4, 5 Common);
// "Unknown" outside them.
const char *zelk_debug_type_name(int32_t type);
const char *zelk_debug_freq_name(int32_t freq);

// Left by the last option change, for the combined command: "drop" options were added or
// removed.
extern bool zelk_debug_drop_added, zelk_debug_drop_removed;

// ---- seams for tests (hidden) ----
// Forgets the list, the device count, the filter callbacks and the drop flags.
void zelk_debug_test_reset(void);
