// The kernel debug reader's hot paths against plain loops over the same records (fixed seed):
// the merge of two arrays of 512 KiB buffers against a walk that copies the records in buffer
// order; printing a buffer with the default fields into /dev/null against an fprintf of
// "@;seq;text" per record; and aggregation over 64 instances of 4 KiB against the same fetch
// and add written inline.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "management/zelk_kdebug_internal.h"
#include "management/zelk_stat_aggregate.h"
#include "platform/plat_os.h"
#include "support/bench_support.h"
#include "support/kdebug_records.h"
#include "zelk_apps.h"

namespace {

// Each row here is paired with a hand-written loop over the same input, and main compares the two
// by name once all rows have run. kernel_buffers supplies the records of the merge and printing
// rows; MergeInput puts them into the library's arrays, which merge_all_vss reads and walk copies.
// The aggregation rows share instances(), one through the fetch callback and the other by direct
// access. main registers the instance range before the rows run, and its exit status says whether
// all four ratios kept their limits.
constexpr uint32_t kBufferSize = 512 * 1024;

// Both bounds are inclusive, so a text has 16 to 112 lower-case letters and records differ in
// size.
std::string text_of(std::mt19937 &rng) {
    std::uniform_int_distribution<int> length(16, 112), letter('a', 'z');
    std::string t(static_cast<size_t>(length(rng)), ' ');
    for (char &c : t)
        c = static_cast<char>(letter(rng));
    return t;
}

// 2 * n buffers as the kernel fills them: records of increasing order words dealt out at
// random, each buffer in its own order, until one is full.
std::vector<std::string> kernel_buffers(int n) {
    // The seed is set on each call, so the same n gives the same buffers again: BM_merge/16 and
    // BM_walk/16 process equal records.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, 2 * n - 1);
    std::vector<std::string> buffers(static_cast<size_t>(2 * n));
    for (uint32_t order = 1;; order++) {
        std::string &b = buffers[static_cast<size_t>(pick(rng))];
        const std::string r = krec_compact('T', text_of(rng), order, order).bytes();
        // The first record that does not fit its buffer ends the filling and is dropped. No buffer
        // exceeds kBufferSize, and the others stay partly filled. Up to then the order words run
        // from 1 without a gap, spread over the buffers.
        if (b.size() + r.size() > kBufferSize)
            return buffers;
        b += r;
    }
}

// Owns two arrays of n buffers each and an output area for their merge. The constructor splits the
// 2 * n generated buffers between the arrays, and the destructor frees both.
struct MergeInput {
    zelk_debug_vs_arr older{}, newer{};
    std::vector<uint8_t> out;
    // Sum of the filled sizes, which is also the exact length a merge that loses nothing must
    // report.
    size_t bytes = 0;
    explicit MergeInput(int n) {
        const std::vector<std::string> buffers = kernel_buffers(n);
        zelk_debug_init_all_vs_arr(&older, static_cast<uint32_t>(n), kBufferSize);
        zelk_debug_init_all_vs_arr(&newer, static_cast<uint32_t>(n), kBufferSize);
        for (int i = 0; i < 2 * n; i++) {
            // The first n buffers go to older and the rest to newer: with n = 16, i = 17 fills
            // newer.bufs[1].
            zelk_debug_vs_arr &arr = i < n ? older : newer;
            const std::string &b = buffers[static_cast<size_t>(i)];
            memcpy(arr.bufs[i % n], b.data(), b.size());
            arr.filled[i % n] = static_cast<uint32_t>(b.size());
            bytes += b.size();
        }
        // Room for all buffers being full, so the output cannot run out: for n = 16, 32 * 512 KiB
        // = 16 MiB.
        out.resize(2 * static_cast<size_t>(n) * kBufferSize);
    }
    ~MergeInput() {
        zelk_debug_free_vs_arr(&older);
        zelk_debug_free_vs_arr(&newer);
    }
    // Sets the read positions back to the start so that the next iteration merges the whole input
    // again. One count serves both arrays because both were set up with the same n.
    void rewind() {
        for (uint32_t i = 0; i < older.count; i++)
            older.used[i] = newer.used[i] = 0;
    }
};

void BM_merge(benchmark::State &state) {
    MergeInput in(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        in.rewind();
        size_t length = 0;
        // The length is compared as well as the result, so a merge that drops records fails the
        // row instead of looking fast.
        if (merge_all_vss(&in.older, &in.newer, in.out.data(), in.out.size(), &length, -1) != 0 ||
            length != in.bytes) {
            state.SkipWithError("merge failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

// The same records copied one by one, buffer after buffer.
__attribute__((noinline)) size_t walk(const zelk_debug_vs_arr &arr, uint8_t *out, size_t at) {
    for (uint32_t i = 0; i < arr.count; i++) {
        const uint8_t *b = arr.bufs[i];
        for (size_t pos = 0; pos < arr.filled[i];) {
            zelk_kdebug_rec_hdr h;
            memcpy(&h, b + pos, sizeof h);
            // Records lie back to back without padding, so the header's len alone leads to the
            // next one. The header is copied out because pos need not be aligned for it.
            const size_t size = sizeof h + h.len;
            memcpy(out + at, b + pos, size);
            at += size;
            pos += size;
        }
    }
    return at;
}

void BM_walk(benchmark::State &state) {
    MergeInput in(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // walk does not read the positions that this resets; the call gives the row the same fixed
        // cost as BM_merge.
        in.rewind();
        // The inner call runs first and copies older to the start of out; the end it returns is
        // where the records of newer begin.
        const size_t length = walk(in.newer, in.out.data(), walk(in.older, in.out.data(), 0));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

// One buffer of messages, printed.
const std::string &print_buffer() {
    // With n = 1 the records are dealt between two buffers. The first is kept, full or nearly so,
    // and both printing rows use it.
    static const std::string b = kernel_buffers(1)[0];
    return b;
}

// Standard output goes to /dev/null while a printing row runs.
class QuietStdout {
  public:
    QuietStdout() {
        // Text already buffered must leave before descriptor 1 changes, or it would end up in
        // /dev/null.
        fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        // Both layers of buffering are emptied while descriptor 1 still points to /dev/null;
        // flushed after the dup2, the rest of the report would appear on the real output.
        plat_print_flush();
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

void BM_report(benchmark::State &state) {
    const std::string &b = print_buffer();
    QuietStdout quiet;
    for (auto _ : state) {
        zelk_debug_report(reinterpret_cast<const uint8_t *>(b.data()), b.size(),
                          ZELK_KDEBUG_TIME_FIELD, ZELK_KDEBUG_FIELDS_DEFAULT, 1, 0, -1);
        // Flushing inside the loop counts the writes as part of the row, as fflush does in
        // BM_fprintf.
        plat_print_flush();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_fprintf(benchmark::State &state) {
    const std::string &b = print_buffer();
    FILE *null = fopen("/dev/null", "w");
    char text[65536];
    for (auto _ : state) {
        for (size_t pos = 0; pos < b.size();) {
            zelk_kdebug_rec_hdr h;
            memcpy(&h, b.data() + pos, sizeof h);
            memcpy(text, b.data() + pos + sizeof h, h.len);
            // %s needs a terminator, and the copy stops at the header's len without one.
            text[h.len] = '\0';
            fprintf(null, "@;%u;%s\n", h.seq, text);
            pos += sizeof h + h.len;
        }
        fflush(null);
    }
    fclose(null);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// ---- aggregation ----

constexpr int kInstances = 64;
constexpr uint32_t kInstanceBytes = 4096;
constexpr uint32_t kWords = kInstanceBytes / 4;

struct Instances {
    std::vector<std::vector<uint32_t>> data;
    Instances() : data(kInstances, std::vector<uint32_t>(kWords)) {
        std::mt19937 rng(42);
        for (auto &d : data)
            for (uint32_t &w : d)
                w = static_cast<uint32_t>(rng());
    }
};
const Instances &instances() {
    static const Instances i;
    return i;
}

// The instance number indexes the data directly, so it must stay within what range() reports. The
// buffer must hold kInstanceBytes; 0 reports success.
int fetch(int instance, void *buffer, void *) {
    memcpy(buffer, instances().data[static_cast<size_t>(instance)].data(), kInstanceBytes);
    return 0;
}

// Both ends are inclusive: instances 0 to 63.
void range(int *first, int *last) {
    *first = 0;
    *last = kInstances - 1;
}

void BM_aggregate(benchmark::State &state) {
    std::vector<uint32_t> total(kWords), scratch(kWords);
    uint32_t length = kInstanceBytes;
    for (auto _ : state) {
        if (zelk_stat_aggregate_data_from_all_instances(
                fetch, nullptr, zelk_stat_aggregate_add_all_ints_wrapper, &length, total.data(),
                scratch.data()) != 0) {
            state.SkipWithError("aggregation failed");
            return;
        }
        benchmark::ClobberMemory();
    }
}

void BM_aggregate_inline(benchmark::State &state) {
    std::vector<uint32_t> total(kWords), scratch(kWords);
    const Instances &in = instances();
    for (auto _ : state) {
        // The first instance is copied, not added, so total needs no clearing between iterations.
        // The other 63 pass through scratch, which keeps the extra copy that a fetch callback
        // makes.
        memcpy(total.data(), in.data[0].data(), kInstanceBytes);
        for (int i = 1; i < kInstances; i++) {
            memcpy(scratch.data(), in.data[static_cast<size_t>(i)].data(), kInstanceBytes);
            for (uint32_t w = 0; w < kWords; w++)
                total[w] += scratch[w];
        }
        benchmark::ClobberMemory();
    }
}

// The argument is the number of buffers per array and becomes part of the row's name, such as
// BM_merge/16, which main looks up.
BENCHMARK(BM_merge)->Arg(16)->Arg(1);
BENCHMARK(BM_walk)->Arg(16)->Arg(1);
BENCHMARK(BM_report);
BENCHMARK(BM_fprintf);
BENCHMARK(BM_aggregate);
BENCHMARK(BM_aggregate_inline);

bool within(const std::map<std::string, zbench::repeated_time> &t, const char *row,
            const char *peer, double limit) {
    return zbench::print_ratio(t, row, peer, limit, zbench::ratio_goal::time_at_most);
}

} // namespace

int main(int argc, char **argv) {
    zelk_apps_callbacks host{};
    host.zelk_apps_get_instance_range_cb = range;
    if (zelk_apps_init_multik(&host, 0) != 0)
        return 1;
    const std::map<std::string, zbench::repeated_time> t = zbench::run_repeated(argc, argv, 3);
    zelk_apps_fini();

    printf("\nmin and median of three interleaved runs\n");
    // MB/s of at least 1/8 (16 buffers an array) and 1/2 (one) of the walk's: time at most 8
    // and 2 times the walk's.
    bool ok = within(t, "BM_merge/16", "BM_walk/16", 8.0);
    // The comparison stands before "&& ok" so that it runs and prints its line even when an
    // earlier row missed its limit.
    ok = within(t, "BM_merge/1", "BM_walk/1", 2.0) && ok;
    ok = within(t, "BM_report", "BM_fprintf", 2.0) && ok;
    ok = within(t, "BM_aggregate", "BM_aggregate_inline", 1.2) && ok;
    return ok ? 0 : 1;
}
