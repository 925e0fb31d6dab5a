// Kernel-message dispatch against plain loops over the same records: a 64 KiB buffer of raw
// traps (16-byte payloads) and of formatted traps (8 arguments) through the default handler,
// against a walk that calls the same handlers directly; and records read from a socket pair
// through the event environment, against a read-and-walk loop on the same pair.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "management/zelk_kmsg_internal.h"
#include "platform/plat_device.h"
#include "platform/plat_event.h"
#include "support/bench_support.h"
#include "support/fake_device.h"

namespace {

// The rows are pairs that handle the same generated records, once through the library and once
// through walk, which calls the handlers directly. buffer_of lays out the records, register_traps
// makes the handlers known to the library, and dispatch_rows runs the four in-memory rows. BM_loop
// and BM_read_walk add a trip through a descriptor. The handlers add into g_sum on both sides, so
// the work has a visible result, and main turns the pairs into rate ratios and an exit status.
constexpr size_t kBufferBytes = 64 * 1024;
constexpr uint32_t kTraps = 8; // ids 100 .. 107
constexpr uint32_t kArgs = 8;

uint64_t g_sum = 0;

// Kept out of line so that walk pays for a real call, as the dispatcher does. At least 4 bytes of
// data are needed; the raw records here bring 12, the three words behind the id.
__attribute__((noinline)) void raw_handler(const void *data, uint32_t length, uint32_t id,
                                           void *opaque) {
    uint32_t w;
    memcpy(&w, data, 4);
    g_sum += w + length + id;
}

__attribute__((noinline)) void formatted_handler(uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                                 uint32_t e, uint32_t f, uint32_t g, uint32_t h,
                                                 const void *area, uint32_t area_length) {
    g_sum += a + b + c + d + e + f + g + h + area_length;
}

// Goes through memcpy because p is a byte pointer with no promise of alignment.
uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A buffer of records, each a trap of the given type cycling over the ids.
std::vector<uint32_t> buffer_of(uint32_t type, int *records) {
    std::vector<uint32_t> words;
    *records = 0;
    // Stops before the record that would pass 64 KiB. A raw record takes 4 + 16 = 20 bytes, so
    // 3,276 fit; a formatted one takes 4 + 44 = 48, so 1,365 fit. Both buffers come to 65,520
    // bytes.
    for (uint32_t i = 0;; i++) {
        std::vector<uint32_t> payload = {100 + i % kTraps};
        if (type == ZTKMSG_RAW_TRAP) {
            payload.insert(payload.end(), {i, i + 1, i + 2});
        } else {
            // A formatted payload is the id, the argument count, the arguments and one more word:
            // 11 words with 8 arguments.
            payload.push_back(kArgs);
            for (uint32_t a = 0; a < kArgs; a++)
                payload.push_back(i + a);
            payload.push_back(0); // the skipped word
        }
        if ((words.size() + 1 + payload.size()) * 4 > kBufferBytes)
            return words;
        // The header holds the payload's size in bytes above the low 8 bits and the type in them.
        // The size leaves out the header itself: 16 for a raw record.
        words.push_back(static_cast<uint32_t>(payload.size() * 4) << 8 | type);
        words.insert(words.end(), payload.begin(), payload.end());
        ++*records;
    }
}

void register_traps() {
    // Several rows call this function, and the traps must be registered once per process.
    static bool done = false;
    if (done)
        return;
    done = true;
    std::vector<ztkmsg_trap> traps;
    for (uint32_t i = 0; i < kTraps; i++) {
        // Handlers of two signatures share one pointer type in the list, so the type given beside
        // each must fit its function. The raw entry has -1 where the formatted one states its
        // argument count.
        traps.push_back(
            {100 + i, ZTKMSG_RAW_TRAP, reinterpret_cast<ztkmsg_trap_fn>(raw_handler), -1, nullptr});
        traps.push_back({200 + i, ZTKMSG_FORMATTED_TRAP,
                         reinterpret_cast<ztkmsg_trap_fn>(formatted_handler), kArgs, nullptr});
    }
    // The list is passed without a length; the zeroed entry marks its end.
    traps.push_back({});
    ztkmsg_register(traps.data());
}

// The formatted buffer uses ids 200.. : the raw builder's ids moved up by 100.
std::vector<uint32_t> formatted_buffer(int *records) {
    std::vector<uint32_t> words = buffer_of(ZTKMSG_FORMATTED_TRAP, records);
    // The header shifted by 10 is the byte size (>> 8) divided by 4: 44 bytes give 11 words, so
    // the step is 12. The word behind the header is the id, which moves from 100..107 to 200..207,
    // where the formatted handlers are registered.
    for (size_t at = 0; at < words.size(); at += 1 + (words[at] >> 10))
        words[at + 1] += 100;
    return words;
}

// The walk a caller would write by hand: each record's handler called directly.
__attribute__((noinline)) void walk(const uint8_t *b, size_t length) {
    for (size_t at = 0; at < length;) {
        const uint32_t header = load32(b + at);
        const uint32_t payload = header >> 8;
        const uint8_t *p = b + at + 4;
        if ((header & 0xff) == ZTKMSG_RAW_TRAP) {
            // The id is split off and passed by itself, so the handler sees payload - 4 bytes.
            raw_handler(p + 4, payload - 4, load32(p), nullptr);
        } else {
            uint32_t a[kArgs];
            // The arguments start behind the id and the argument count, 8 bytes in. The count is
            // not read: this walk relies on buffer_of writing kArgs arguments.
            memcpy(a, p + 8, sizeof a);
            formatted_handler(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], nullptr, 0);
        }
        at += 4 + payload;
    }
}

ztkmsg_dispatcher default_dispatcher() {
    ztkmsg_dispatcher d{};
    // The handler member that is set and the flag below belong together: the flag says that the
    // context form is in use.
    d.handler.with_context = zt_handle_kmsg;
    d.flags = ZTKMSG_DISPATCH_CONTEXT;
    return d;
}

void dispatch_rows(benchmark::State &state, bool formatted, bool direct) {
    register_traps();
    int records = 0;
    const std::vector<uint32_t> words =
        formatted ? formatted_buffer(&records) : buffer_of(ZTKMSG_RAW_TRAP, &records);
    const auto *bytes = reinterpret_cast<const uint8_t *>(words.data());
    const size_t length = words.size() * 4;
    const ztkmsg_dispatcher d = default_dispatcher();
    for (auto _ : state) {
        // The dispatcher must report as many records as buffer_of wrote; otherwise the row ends in
        // an error, since skipped records would make it look faster. walk reports no count.
        if (direct)
            walk(bytes, length);
        else if (kmsg_handle_local(&d, bytes, static_cast<uint32_t>(length)) != records)
            state.SkipWithError("records dropped");
        benchmark::DoNotOptimize(g_sum);
    }
    // Counted in records, not bytes, so the raw and formatted rows read in the same unit.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
}

void BM_dispatch_raw(benchmark::State &state) {
    dispatch_rows(state, false, false);
}
void BM_walk_raw(benchmark::State &state) {
    dispatch_rows(state, false, true);
}
void BM_dispatch_formatted(benchmark::State &state) {
    dispatch_rows(state, true, false);
}
void BM_walk_formatted(benchmark::State &state) {
    dispatch_rows(state, true, true);
}

// ---- through the event environment ----

void BM_loop(benchmark::State &state) {
    register_traps();
    int records = 0;
    const std::vector<uint32_t> words = buffer_of(ZTKMSG_RAW_TRAP, &records);
    FakeDevice fake("/dev/zt_kmsg_bench");
    // Holds the 65,520 bytes of a message whole, and is set before the device is opened.
    fake.buffer_size = kBufferBytes;
    vqsys_dev dev;
    vqsys_dev_init(&dev, "/dev/zt_kmsg_bench");
    T_event_env *env = T_event_env_create();
    // The open comes first, and a failure there skips the registration, which needs an open
    // device.
    if (vqsys_open(&dev, 0) != 0 || ztkmsg_init_e_with_context(env, &dev, nullptr, 0) != 0) {
        state.SkipWithError("no descriptor");
        return;
    }
    const std::string bytes(reinterpret_cast<const char *>(words.data()), words.size() * 4);
    for (auto _ : state) {
        // One message must lead to exactly one handled event per iteration; a failed send is not
        // waited for.
        if (!fake.send(bytes) || T_event_run_once(env, 1000) != 1)
            state.SkipWithError("no read");
        benchmark::DoNotOptimize(g_sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
    // The environment was given a pointer to dev, so it goes first, while the device is still
    // open.
    T_event_env_destroy(env);
    vqsys_close(&dev);
}

void BM_read_walk(benchmark::State &state) {
    int records = 0;
    const std::vector<uint32_t> words = buffer_of(ZTKMSG_RAW_TRAP, &records);
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read returns what one write sent and walk
    // gets complete records.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::vector<uint32_t> in(kBufferBytes / 4);
    const size_t length = words.size() * 4;
    for (auto _ : state) {
        if (write(fds[1], words.data(), length) != static_cast<ssize_t>(length))
            state.SkipWithError("write");
        const ssize_t n = read(fds[0], in.data(), kBufferBytes);
        walk(reinterpret_cast<const uint8_t *>(in.data()), static_cast<size_t>(n));
        benchmark::DoNotOptimize(g_sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
    close(fds[0]);
    close(fds[1]);
}

BENCHMARK(BM_dispatch_raw);
BENCHMARK(BM_walk_raw);
BENCHMARK(BM_dispatch_formatted);
BENCHMARK(BM_walk_formatted);
BENCHMARK(BM_loop);
BENCHMARK(BM_read_walk);

// Records per second of a row against its peer's.
bool at_least(const std::map<std::string, zbench::repeated_time> &t, const char *row,
              const char *peer, double least) {
    // The limit is a lower bound on the rate: 0.5 lets the library take up to twice the walk's
    // time.
    return zbench::print_ratio(t, row, peer, least, zbench::ratio_goal::rate_at_least);
}

} // namespace

int main(int argc, char **argv) {
    const std::map<std::string, zbench::repeated_time> t = zbench::run_repeated(argc, argv, 3);
    printf("\nmin and median of three interleaved runs\n");
    bool ok = at_least(t, "BM_dispatch_raw", "BM_walk_raw", 0.5);
    // Calling at_least before "&& ok" prints this row's result even if the one before missed its
    // target.
    ok = at_least(t, "BM_dispatch_formatted", "BM_walk_formatted", 0.4) && ok;
    ok = at_least(t, "BM_loop", "BM_read_walk", 0.8) && ok;
    return ok ? 0 : 1;
}
