// Kernel-message dispatch: a device's read descriptor registered with an event environment,
// each read split into records and each record handed to its handler; the default handler
// runs the trap registered under the record's id.
#include "management/zelk_kmsg_internal.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/plat_device.h"
#include "platform/plat_event.h"
#include "platform/plat_hash.h"
#include "platform/plat_os.h"

// Turns the bytes read from a device into handler calls. init_common allocates a dispatcher and
// registers the device's descriptor; dispatch_step then passes a read to kmsg_handle_local, which
// checks the whole buffer before handing on its records. A record is a 4-byte header, type in the
// low 8 bits and payload length in the upper 24, followed by the payload. The default handler
// takes a trap id from the payload's first word, looks it up and runs the entry. Traps have to be
// registered before records arrive, and a dispatcher dropped by its own handler is freed after the
// walk.
static_assert(sizeof(ztkmsg_trap) == 32 && offsetof(ztkmsg_trap, handler) == 8 &&
              offsetof(ztkmsg_trap, size) == 16 && offsetof(ztkmsg_trap, opaque) == 24);
// Pins the layout of the extended entry, flags behind the 32 bytes of the plain one, so that a
// moved field stops the build.
static_assert(sizeof(ztkmsg_trap_ex) == 40 && offsetof(ztkmsg_trap_ex, flags) == 32);

namespace {

// The request whose answer is the device's buffer size, sent when the caller gives none.
constexpr uint32_t kAskBufferSize = 0xe3040404u;
constexpr uint32_t kMaxBufferSize = 16u << 20; // what one read may ask for
constexpr uint32_t kDirectIds = 1024;          // ids below this are found without the hash

// The trap hash (created at the first registration) and, for small ids, a copy of the same
// entries by index (one load less per trap). Written only by registration, which happens
// before the loop runs.
hash_t *g_traps = nullptr;
// Readers compare it with zero and nothing else, to tell whether there are traps at all; relaxed
// order is enough because it does not publish the tables.
std::atomic<int> g_num_traps{0};
// An empty slot is one with a null handler, which is how static storage starts out.
ztkmsg_trap_ex g_direct[kDirectIds];

// Guards g_env_funcs alone; the trap tables are not under it.
std::mutex g_env_lock;
zelk_kmsg_env_funcs g_env_funcs = {};

template <class... Args>
void debug_print(const char *format, Args... args) {
    if (plat_debug_printing_on())
        herror_func(0, 0, format, args...);
}

// Copies the value, so p may have any alignment; the bytes are taken in the machine's own order.
uint32_t load32(const void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Ids from 0 to 1023 are answered from the array alone, 1024 and up from the hash. Both callers
// first check that g_num_traps is not zero, so the hash exists by the time it is searched.
const ztkmsg_trap_ex *find_trap(uint32_t id) {
    if (id < kDirectIds)
        return g_direct[id].handler != nullptr ? &g_direct[id] : nullptr;
    return reinterpret_cast<const ztkmsg_trap_ex *>(hash_lookup(g_traps, id));
}

// ---- formatted traps: a call through the handler's exact type for each count ----

template <size_t>
using word = uint32_t;

// The arguments are read where they stand, at any alignment.
using Caller = void (*)(ztkmsg_trap_fn, const uint8_t *, const void *, uint32_t, void *);

// The handler is cast back to the type it really has, since calling through another function type
// is undefined. With two arguments and no context this becomes fn(load32(a), load32(a + 4), area,
// len).
template <bool WithContext, size_t... I>
void call_exact(ztkmsg_trap_fn fn, const uint8_t *a, const void *area, uint32_t len, void *ctx) {
    if constexpr (WithContext)
        reinterpret_cast<void (*)(word<I>..., const void *, uint32_t, void *)>(fn)(
            load32(a + 4 * I)..., area, len, ctx);
    else
        reinterpret_cast<void (*)(word<I>..., const void *, uint32_t)>(fn)(load32(a + 4 * I)...,
                                                                           area, len);
}

// Builds the table at compile time: element N calls a handler that takes N words.
template <bool WithContext, size_t... N>
constexpr std::array<Caller, sizeof...(N)> callers(std::index_sequence<N...>) {
    return {[]<size_t... I>(std::index_sequence<I...>)->Caller{return call_exact<WithContext, I...>;
}
(std::make_index_sequence<N>())...
}; // namespace
}

// Indexed by the argument count. A count of zero is valid, hence one element more than
// ZTKMSG_MAX_ARGS.
constexpr auto kCallers = callers<false>(std::make_index_sequence<ZTKMSG_MAX_ARGS + 1>());
constexpr auto kCallersCtx = callers<true>(std::make_index_sequence<ZTKMSG_MAX_ARGS + 1>());

// The data is a count n, n argument words, one word that is stepped over, then an optional area.
// With length 32 and n = 2 there are c = 7 words after the count; the area starts at 4 + 8 + 4 =
// 16 and is (7 - 2) * 4 - 4 = 16 bytes long, which reaches the end. Returns 0 once the handler was
// called, -1 when it was refused.
int call_ftrap(const ztkmsg_trap_ex *e, const uint8_t *data, uint32_t length, void *context) {
    static const char fn[] = "call_ftrap";
    // Computed signed, so a length below 4 does not wrap to a huge number; it is used in the
    // message before the count can be read.
    const int64_t c = (static_cast<int64_t>(length) - 4) / 4; // words after the count
    if (length < 4) {
        plat_error(0, 0, "%s: not enough data (%d %d)", fn, 0, static_cast<int>(c));
        return -1;
    }
    const uint32_t n = load32(data);
    // Must come before the area is worked out: n comes from the record, and c >= n keeps the
    // offsets below inside the data.
    if (c < n) {
        plat_error(0, 0, "%s: not enough data (%d %d)", fn, static_cast<int>(n),
                   static_cast<int>(c));
        return -1;
    }
    // Size -1 means the handler takes as many words as the record brings. A record may bring more
    // than a fixed size asks for: with size 3 and n = 5 the first three are passed, and the area
    // is still found behind all five.
    const int64_t expected = e->size == -1 ? n : e->size;
    if (expected < 0 || n < expected) {
        plat_error(0, 0, "%s: wrong number of arguments %d (%d) t_id=0x%x", fn, static_cast<int>(n),
                   static_cast<int>(expected), e->trap_id);
        return -1;
    }
    // Keeps the index inside the tables below.
    if (expected > ZTKMSG_MAX_ARGS) {
        plat_error(0, 0, "%s: too many arguments %d t_id=0x%x", fn, static_cast<int>(expected),
                   e->trap_id);
        return -1;
    }
    // Needs at least one word beyond the skipped one; otherwise the handler gets a null area of
    // length 0.
    const bool has_area = n + 1 < c;
    const void *area = has_area ? data + 4 + 4 * static_cast<size_t>(n) + 4 : nullptr;
    const uint32_t area_length = has_area ? static_cast<uint32_t>((c - n) * 4 - 4) : 0;
    // The flag was set at registration and has to match the handler's real type, as the context
    // table passes one more argument.
    const auto &table = (e->flags & ZTKMSG_TRAP_CONTEXT) != 0 ? kCallersCtx : kCallers;
    table[static_cast<size_t>(expected)](e->handler, data + 4, area, area_length, context);
    return 0;
}

// ---- the descriptor ----

void dispatch_step(void *opaque, void *buffer, int length) {
    auto *d = static_cast<ztkmsg_dispatcher *>(opaque);
    // While this is set, zelk_kmsg_unregister marks the dispatcher dead instead of freeing it, so
    // a handler can drop its own descriptor in the middle of the walk.
    d->busy = 1;
    kmsg_handle_local(d, buffer, static_cast<uint32_t>(length));
    d->busy = 0;
    // The walk no longer touches the dispatcher here, so one marked dead can go.
    if (d->dead)
        free(d);
}

void end_step(void *opaque) {
    auto *d = static_cast<ztkmsg_dispatcher *>(opaque);
    // Called before the free because both the function and its context are read from the
    // dispatcher. The context itself stays the caller's to release, here or later.
    if (d->end != nullptr)
        d->end(d->context);
    free(d);
}

// Common to the ztkmsg_init functions. A plain handler wins over one with context, and with
// neither the records go to zt_handle_kmsg. Returns 0, or -1 with no dispatcher left allocated.
int init_common(T_event_env *env, vqsys_dev *device, ztkmsg_record_fn plain,
                ztkmsg_record_ctx_fn with_context, ztkmsg_end_fn end, void *context,
                uint32_t buffer_size) {
    if (buffer_size == 0) {
        uint32_t answer = 0;
        // An answer of 0 or one above 16 MiB is refused like a failed request, so the size handed
        // to the event environment stays within the same limit as a caller's own.
        if (device == nullptr || vqsys_ioctl(device, kAskBufferSize, &answer, sizeof answer) < 0 ||
            answer == 0 || answer > kMaxBufferSize) {
            plat_error(0, 0, "ztkmsg_init: failed to get kernel buffer size");
            return -1;
        }
        buffer_size = answer;
    } else if (buffer_size > kMaxBufferSize) {
        plat_error(0, 0, "ztkmsg_init: buffer size %u is above %u", buffer_size, kMaxBufferSize);
        return -1;
    }
    const int fd = vqsys_read_fd(device);
    if (fd < 0) {
        plat_error(0, 0, "ztkmsg_init: invalid file descriptor");
        return -1;
    }
    // Zeroed memory matters: busy and dead start clear, and flags of 0 mean a plain handler.
    auto *d = static_cast<ztkmsg_dispatcher *>(calloc(1, sizeof(ztkmsg_dispatcher)));
    if (d == nullptr) {
        plat_error(0, 0, "ztkmsg_init: calloc failed");
        return -1;
    }
    if (plain != nullptr) {
        d->handler.plain = plain;
    } else {
        d->handler.with_context = with_context != nullptr ? with_context : zt_handle_kmsg;
        // Tells kmsg_handle_local which member of handler was set and may be called.
        d->flags = ZTKMSG_DISPATCH_CONTEXT;
    }
    d->context = context;
    d->end = end;
    d->env = zelk_kmsg_env(env);
    // d goes along as the argument of both callbacks. Once this succeeds it is freed by end_step,
    // dispatch_step or zelk_kmsg_unregister; on failure it is freed here.
    if (T_event_set_file_ex_e(d->env, fd, dispatch_step, end_step, d,
                              static_cast<int>(buffer_size)) != 0) {
        plat_error(0, 0, "ztkmsg_init: failed to register fd %d", fd);
        free(d);
        return -1;
    }
    debug_print("ztkmsg_init: initialized on fd %d buffer size %d bytes", fd,
                static_cast<int>(buffer_size));
    return 0;
}

// Walks the entries up to the one with a null handler. Each is copied, so the array itself may go
// away afterwards, though what opaque points to must stay. A failed allocation or insertion stops
// the walk with -1 and leaves the earlier entries registered.
int register_ex(const ztkmsg_trap *entries, int context_flag) {
    if (entries == nullptr) {
        plat_error(0, 0, "ztkmsg_register: no entries");
        return -1;
    }
    if (g_traps == nullptr) {
        g_traps = hash_create(0, hash_intvalue, hash_intcmp, 0, "ztkmsg_traps");
        if (g_traps == nullptr) {
            plat_error(0, 0, "ztkmsg_register: calloc failed");
            return -1;
        }
    }
    int walked = 0;
    for (const ztkmsg_trap *e = entries; e->handler != nullptr; e++, walked++) {
        // The calls in call_ftrap have no parameter to carry opaque, so such an entry is reported
        // and skipped while the rest go on.
        if (e->kind == ZTKMSG_FORMATTED_TRAP && e->opaque != nullptr) {
            plat_error(0, 0, "ztkmsg_register: opaque not supported for formatted trap 0x%d",
                       e->trap_id);
            continue;
        }
        // Owned by the hash after a successful insertion; free_stored releases it when the hash is
        // torn down.
        auto *stored = static_cast<ztkmsg_trap_ex *>(calloc(1, sizeof(ztkmsg_trap_ex)));
        if (stored == nullptr) {
            plat_error(0, 0, "ztkmsg_register: calloc failed");
            return -1;
        }
        ztkmsg_logtrap_internal_init(e, stored, context_flag);
        if (!hash_insert(g_traps, e->trap_id, reinterpret_cast<uintptr_t>(stored),
                         "ztkmsg_traps")) {
            free(stored);
            plat_error(0, 0, "ztkmsg_register: hash_insert failed");
            return -1;
        }
        // Copied after the hash took the entry, so the array holds nothing the hash refused. Id
        // 206 ends up in both, id 5000 in the hash alone.
        if (e->trap_id < kDirectIds)
            g_direct[e->trap_id] = *stored;
        g_num_traps.fetch_add(1, std::memory_order_relaxed);
        debug_print("%s: trap %d registered successfully", "ztkmsg_register_ex",
                    static_cast<int>(e->trap_id));
    }
    debug_print("%s: successfully registered %d traps", "ztkmsg_register_ex", walked);
    return 0;
}

// Destructor handed to the hash, whose values are the addresses of allocated entries.
void free_stored(uintptr_t entry) {
    free(reinterpret_cast<void *>(entry));
}

} // namespace

// The caller's environment comes first, then the installed get_env, then ztd_env_init.
T_event_env *zelk_kmsg_env(T_event_env *env) {
    if (env != nullptr)
        return env;
    T_event_env *(*get_env)(void);
    {
        // The lock covers just the copy of the pointer. get_env runs after it is released, so it
        // may call zelk_kmsg_set_env_funcs without blocking on itself.
        std::lock_guard<std::mutex> guard(g_env_lock);
        get_env = g_env_funcs.get_env;
    }
    return get_env != nullptr ? get_env() : ztd_env_init();
}

namespace {

// Refusals print off the hot path.
template <class... Args>
__attribute__((cold, noinline)) int refuse(const char *format, Args... args) {
    plat_error(0, 0, format, args...);
    return -1;
}

bool known_type(uint32_t type) {
    return type == ZTKMSG_RAW_TRAP || type == ZTKMSG_FORMATTED_TRAP;
}

// Every kind but a raw one, and the refusals, away from the raw traps' path.
__attribute__((noinline)) int execute_other(const ztkmsg_trap_ex *entry, const uint8_t *data,
                                            uint32_t length, uint32_t type, void *context) {
    // The tests go from general to specific, and each relies on those above it having passed.
    if (!known_type(type))
        return refuse("zt_handle_kmsg: unknown kernel message type %d", static_cast<int>(type));
    if (entry->handler == nullptr)
        return refuse("ztkmsg_handle: NULL function for trap %d", static_cast<int>(entry->trap_id));
    // call_ftrap reads an argument count from the first word, which a raw record does not promise.
    // The reverse is allowed: a raw trap runs for either record type.
    if (entry->kind == ZTKMSG_FORMATTED_TRAP && type == ZTKMSG_RAW_TRAP)
        return refuse("ztkmsg_handle: incorrect trap %d type (%d != %d)",
                      static_cast<int>(entry->trap_id), static_cast<int>(entry->kind),
                      static_cast<int>(type));
    if (entry->kind == ZTKMSG_FORMATTED_TRAP)
        return call_ftrap(entry, data, length, context);
    if (entry->kind != ZTKMSG_RAW_TRAP)
        return refuse("ztkmsg_handle: unsupported message type %d", static_cast<int>(entry->kind));
    // What remains here is a raw trap with a handler and a known type, so the size is the test
    // that failed in execute.
    return refuse("ztkmsg_handle: wrong size of argument %d (%d) t_id=0x%x",
                  static_cast<int>(length), static_cast<int>(entry->size), entry->trap_id);
}

// Runs a raw trap that passes every test at once and leaves the rest to execute_other, which finds
// out the reason. The result says whether a handler was called, not how it fared.
inline __attribute__((always_inline)) int execute(const ztkmsg_trap_ex *entry, const uint8_t *data,
                                                  uint32_t length, uint32_t type, void *context) {
    if (entry->kind != ZTKMSG_RAW_TRAP || !known_type(type) || entry->handler == nullptr ||
        (entry->size != -1 && entry->size != static_cast<int64_t>(length)))
        return execute_other(entry, data, length, type, context);
    // The flag decides which type the stored pointer is cast back to; it must be the type the
    // handler was registered with.
    if ((entry->flags & ZTKMSG_TRAP_CONTEXT) != 0)
        reinterpret_cast<ztkmsg_raw_ctx_fn>(entry->handler)(data, length, entry->trap_id,
                                                            entry->opaque, context);
    else
        reinterpret_cast<ztkmsg_raw_fn>(entry->handler)(data, length, entry->trap_id,
                                                        entry->opaque);
    return 0;
}

__attribute__((cold, noinline)) void unregistered(uint32_t id) {
    static const char fn[] = "ztkmsg_handle";
    // Traps served by a daemon may arrive while it is not running, so these ids show up in debug
    // printing alone. Any other id is an error.
    switch (id) {
    case 206:
    case 207:
    case 231:
    case 232:
    case 233:
    case 239:
        debug_print("%s: trap %d still unregistered. Check that the %s daemon is up and running.",
                    fn, static_cast<int>(id), id == 232 || id == 233 ? "xelnd" : "quarvind");
        break;
    default:
        plat_error(0, 0, "%s: unregistered trap %d", fn, static_cast<int>(id));
    }
}

// The payload is a 4-byte trap id and the trap's data: 12 bytes starting with 7 look up trap 7 and
// give it 8 bytes. Refusals are printed and go no further, as a record handler returns nothing.
inline __attribute__((always_inline)) void handle_default(const uint8_t *payload, uint32_t length,
                                                          uint32_t type, void *context) {
    if (!known_type(type)) {
        refuse("zt_handle_kmsg: unknown kernel message type %d", static_cast<int>(type));
        return;
    }
    // Has to precede the lookup, since the hash does not exist before the first registration.
    if (g_num_traps.load(std::memory_order_relaxed) == 0) {
        refuse("%s: No traps registered\n", "ztkmsg_handle");
        return;
    }
    // Without this the id would be read past the payload, and length - 4 below would wrap.
    if (length < 4) {
        refuse("ztkmsg_handle: short trap record (%d)", static_cast<int>(length));
        return;
    }
    const uint32_t id = load32(payload);
    if (const ztkmsg_trap_ex *entry = find_trap(id))
        execute(entry, payload + 4, length - 4, type, context);
    else
        unregistered(id);
}

// Whether the records fill the buffer exactly, each payload a multiple of 4. A run of records of
// one length is checked with loads that do not wait for each other: the next header's place
// is known before the current header is read.
bool records_fit(const uint8_t *bytes, uint32_t length) {
    // 64 bits wide, so adding a step, up to 4 + 0xffffff bytes, cannot wrap and hide a record that
    // runs past the end.
    uint64_t at = 0;
    uint32_t lengths = 0;
    while (at + 4 <= length) {
        const uint32_t payload = load32(bytes + at) >> 8;
        // Collects the bits of every length, so one test at the end covers them all: 8 | 6 = 14
        // has a low bit set, and the buffer is refused.
        lengths |= payload;
        const uint64_t step = 4 + uint64_t{payload};
        at += step;
        while (at + 4 <= length && load32(bytes + at) >> 8 == payload)
            at += step;
    }
    // A leftover of 1 to 3 bytes stops the walk short of length and an overlong record carries it
    // past; both fail here. Payloads of 8 and 4 take 12 + 8 and fit a length of 20. An empty
    // buffer fits with no records.
    return at == length && (lengths & 3) == 0;
}

// The first record that does not fit, named.
__attribute__((cold, noinline)) void report_problem(const uint8_t *bytes, uint32_t length) {
    // Runs after records_fit has refused the buffer, to find the place. It goes one record at a
    // time and checks each before stepping over it.
    for (uint32_t at = 0; at < length;) {
        const uint32_t left = length - at;
        // With fewer than 4 bytes left there is no header to read, so the leftover count is
        // reported in place of a payload length.
        const uint32_t payload = left >= 4 ? load32(bytes + at) >> 8 : left;
        if (left < 4 || payload > left - 4 || payload % 4 != 0) {
            plat_error(0, 0, "kmsg_handle_local: problem with record (%d %d/%d)",
                       static_cast<int>(payload), static_cast<int>(at), static_cast<int>(length));
            return;
        }
        at += 4 + payload;
    }
}

} // namespace

// Returns the number of records handed on, or 0 when the buffer is refused. The check comes first
// and covers the whole buffer, so no handler runs for a buffer with a bad record further on, and
// the loops below need no bounds tests of their own.
int kmsg_handle_local(const ztkmsg_dispatcher *d, const void *buffer, uint32_t length) {
    // With the start aligned to 4 and payloads in multiples of 4, every header and payload is
    // aligned as well.
    if ((reinterpret_cast<uintptr_t>(buffer) & 3) != 0) {
        plat_error(0, 0, "kmsg_handle_local: mal-aligned record (%x %d)",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)),
                   static_cast<int>(length));
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (!records_fit(bytes, length)) {
        report_problem(bytes, length);
        return 0;
    }
    int records = 0;
    const bool with_context = (d->flags & ZTKMSG_DISPATCH_CONTEXT) != 0;
    // Decided once for the buffer. With no traps registered the other loop runs, and
    // handle_default reports that for each record.
    if (with_context && d->handler.with_context == zt_handle_kmsg &&
        g_num_traps.load(std::memory_order_relaxed) != 0) {
        // The default handler, its lookup and a raw trap's call inline; anything else takes the
        // handler's own road. The next record's place is taken from the last length seen while
        // the lengths repeat, so its header load need not wait for this one's.
        uint32_t last_payload = UINT32_MAX, last_step = 0;
        for (uint32_t at = 0; at < length; records++) {
            const uint32_t header = load32(bytes + at);
            const uint32_t payload = header >> 8, type = header & 0xff;
            const uint8_t *p = bytes + at + 4;
            const ztkmsg_trap_ex *entry;
            // On a failed test handle_default goes through the same checks again and prints which
            // one it was.
            if (__builtin_expect(known_type(type) && payload >= 4, 1) &&
                (entry = find_trap(load32(p))) != nullptr)
                execute(entry, p + 4, payload - 4, type, d->context);
            else
                handle_default(p, payload, type, d->context);
            // The starting value UINT32_MAX cannot be a 24-bit length, so the first record sets
            // last_step in any case.
            if (__builtin_expect(payload != last_payload, 0)) {
                last_payload = payload;
                last_step = 4 + payload;
                asm volatile("" : "+r"(last_step)); // a branch, not a select
            }
            at += last_step;
            // A handler has unregistered this descriptor; the remaining records are dropped. The
            // dispatcher is still readable, because dispatch_step frees it after the return.
            if (d->dead) {
                // The break skips the loop's own increment, and the current record was handled.
                records++;
                break;
            }
        }
    } else {
        for (uint32_t at = 0; at < length; records++) {
            const uint32_t header = load32(bytes + at);
            if (with_context)
                d->handler.with_context(bytes + at + 4, header >> 8, header & 0xff, d->context);
            else
                d->handler.plain(bytes + at + 4, header >> 8, header & 0xff);
            // The header was copied before the call, so the step does not depend on what the
            // handler did with the buffer.
            at += 4 + (header >> 8);
            if (d->dead) {
                records++;
                break;
            }
        }
    }
    if (records > 1)
        debug_print("kmsg_handle_local: %d records handled", records);
    return records;
}

// The default handler in callable form. Its address in a dispatcher is also what kmsg_handle_local
// recognises to take the inlined loop.
void zt_handle_kmsg(const void *payload, uint32_t length, uint32_t type, void *context) {
    handle_default(static_cast<const uint8_t *>(payload), length, type, context);
}

int ztkmsg_trap_execute_ex(const ztkmsg_trap_ex *entry, const void *data, uint32_t length,
                           uint32_t type, void *context) {
    // Null data is accepted with a length of 0, for traps that carry nothing but their id.
    if (entry == nullptr || (data == nullptr && length != 0))
        return -1;
    return execute(entry, static_cast<const uint8_t *>(data), length, type, context);
}

// Works on a temporary extended copy without the context flag, so the handler is called in its
// plain form and needs no registration.
int ztkmsg_trap_execute(const ztkmsg_trap *entry, const void *data, uint32_t length,
                        uint32_t type) {
    if (entry == nullptr)
        return -1;
    ztkmsg_trap_ex stored;
    ztkmsg_logtrap_internal_init(entry, &stored, 0);
    return ztkmsg_trap_execute_ex(&stored, data, length, type, nullptr);
}

// Returns context_flag unchanged, also when a null pointer meant that nothing was copied. Any
// nonzero value sets ZTKMSG_TRAP_CONTEXT.
int ztkmsg_logtrap_internal_init(const ztkmsg_trap *src, ztkmsg_trap_ex *dst, int context_flag) {
    if (src == nullptr || dst == nullptr)
        return context_flag;
    memset(dst, 0, sizeof *dst);
    dst->trap_id = src->trap_id;
    dst->kind = src->kind;
    dst->handler = src->handler;
    dst->size = src->size;
    dst->opaque = src->opaque;
    dst->flags = context_flag != 0 ? ZTKMSG_TRAP_CONTEXT : 0;
    return context_flag;
}

// For handlers that take no context; the dispatcher's context is not passed to them.
int ztkmsg_register(const ztkmsg_trap *entries) {
    return register_ex(entries, 0);
}

// These handlers get the dispatcher's context as an extra last argument, so they must be declared
// with it.
int ztkmsg_register_with_context(const ztkmsg_trap *entries) {
    return register_ex(entries, 1);
}

// The table is copied and may be temporary. A null one leaves the current functions in place.
void zelk_kmsg_set_env_funcs(const zelk_kmsg_env_funcs *table) {
    if (table == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_env_lock);
    g_env_funcs = *table;
}

// Uses the default environment and asks the device for the buffer size. A null handler selects
// zt_handle_kmsg, with a null context.
int ztkmsg_init(vqsys_dev *device, ztkmsg_record_fn handler) {
    return init_common(nullptr, device, handler, nullptr, nullptr, nullptr, 0);
}

int ztkmsg_init_e(T_event_env *env, vqsys_dev *device, ztkmsg_record_fn handler,
                  uint32_t buffer_size) {
    return init_common(env, device, handler, nullptr, nullptr, nullptr, buffer_size);
}

int ztkmsg_init_e_ext_handler(T_event_env *env, vqsys_dev *device, ztkmsg_record_ctx_fn handler,
                              void *context, uint32_t buffer_size) {
    return init_common(env, device, nullptr, handler, nullptr, context, buffer_size);
}

// Uses the default handler, which passes context on to the traps registered with context.
int ztkmsg_init_e_with_context(T_event_env *env, vqsys_dev *device, void *context,
                               uint32_t buffer_size) {
    return init_common(env, device, nullptr, nullptr, nullptr, context, buffer_size);
}

// end runs when the event environment calls end_step, before the dispatcher is freed;
// zelk_kmsg_unregister does not call it.
int ztkmsg_init_vqts(T_event_env *env, vqsys_dev *device, ztkmsg_record_ctx_fn handler,
                     ztkmsg_end_fn end, void *context, uint32_t buffer_size) {
    return init_common(env, device, nullptr, handler, end, context, buffer_size);
}

// Takes the descriptor out of the environment and gets back the dispatcher registered with it.
// Returns -1 when there was none.
int zelk_kmsg_unregister(T_event_env *env, int fd) {
    auto *d = static_cast<ztkmsg_dispatcher *>(T_event_del_socket_e(zelk_kmsg_env(env), fd));
    if (d == nullptr)
        return -1;
    if (d->busy)
        d->dead = 1; // its walk frees it
    else
        free(d);
    return 0;
}

void zelk_kmsg_test_reset(void) {
    if (g_traps != nullptr) {
        // The destructor has to be set before hash_dodestr, which applies it to the stored
        // entries; destroying the hash comes last.
        hash_set_destr(g_traps, free_stored, nullptr);
        hash_dodestr(g_traps);
        hash_destroy(g_traps);
        g_traps = nullptr;
    }
    // The direct copies and the count are cleared with the hash, or find_trap would still answer
    // for small ids.
    memset(g_direct, 0, sizeof g_direct);
    g_num_traps.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_env_lock);
    g_env_funcs = {};
}
