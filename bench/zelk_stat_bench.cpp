// Statistics collection and serving. Collection of one category (64 uint64 stats and a
// 100-row table of 4 uint64 columns, half plain values and half callbacks) against a loop that
// copies the same values from the same places into the same offsets and calls the same
// callbacks; one inline data request for that category against collection alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "management/zelk_stat_producer.h"
#include "platform/plat_product.h"
#include "support/bench_support.h"
#include "zelk_stat.h"

namespace {

constexpr int kStats = 64;
constexpr int kRows = 100;
constexpr int kColumns = 4;

// The first 64 slots belong to the stats and the last 4 to the columns. Only the even-numbered
// stats and columns are given an address here; the odd ones use callbacks.
uint64_t g_values[kStats + kColumns];
uint64_t g_tick = 0;

// Kept out of line so that the peer loop pays for a real call, as collection through a function
// pointer does.
__attribute__((noinline)) uint64_t stat_cb() {
    return ++g_tick;
}
__attribute__((noinline)) uint64_t column_cb(uint32_t row) {
    return g_tick + row;
}

const char kProducer[] = "bench";
const char kCategory[] = "c";

// Registers the stats s0 to s63 and the table t with columns c0 to c3. Even indices read a slot of
// g_values and odd ones call back, which gives 32 of each among the stats and 2 of each among the
// columns. The caller destroys the producer.
zelk_stat_producer *make_producer() {
    zelk_stat_producer *p = zelk_stat_create_producer(kProducer);
    for (int i = 0; i < kStats; i++) {
        char name[16];
        snprintf(name, sizeof name, "s%d", i);
        if (i % 2 == 0)
            zelk_stat_add_uint64_stat(p, kCategory, name, &g_values[i], 0);
        else
            zelk_stat_add_uint64_stat_callback(p, kCategory, name, stat_cb, 0, 16);
    }
    zelk_stat_add_table(p, kCategory, "t", kRows);
    for (int c = 0; c < kColumns; c++) {
        char name[16];
        snprintf(name, sizeof name, "c%d", c);
        if (c % 2 == 0)
            zelk_stat_add_uint64_column(p, kCategory, "t", name, &g_values[kStats + c], 0);
        else
            zelk_stat_add_uint64_column_callback(p, kCategory, "t", name, column_cb, 0, 16);
    }
    return p;
}

// The laid-out database of the producer, for collection alone and for the peer's places.
struct Laid {
    zelk_stat_producer_db *db = nullptr;
    // Builds the mapping and then assigns the offsets. The order matters: the category's data size
    // and the stats' offsets are read from this database later. A failure aborts, since neither
    // collection row could run without the layout. The producer is destroyed once the database is
    // laid out.
    Laid() {
        zelk_stat_producer *p = make_producer();
        db = zelk_stat_create_producer_mapping(p);
        uint32_t largest;
        if (db == nullptr || zelk_stat_set_offsets_in_producer_db(db, &largest) != 0) {
            fprintf(stderr, "cannot lay out the bench producer\n");
            abort();
        }
        zelk_stat_destroy_producer(p);
    }
    // Index 0 is the one category that make_producer fills.
    const zelk_stat_category_db &category() const { return db->categories[0]; }
    uint32_t size() const { return category().mapping->category.data_size; }
};

// Built on first use and kept until the process ends, so both collection rows work from the same
// layout.
const Laid &laid() {
    static const Laid l;
    return l;
}

// The peer: the same places, as plain arrays.
struct Places {
    struct Value {
        uint32_t offset;
        const uint64_t *value;
    };
    struct Callback {
        uint32_t offset;
        uint64_t (*fn)();
    };
    // One of value and fn is set and the other is null; peer_collect chooses by value.
    struct Column {
        uint32_t offset;
        const uint64_t *value;
        uint64_t (*fn)(uint32_t);
    };
    std::vector<Value> values;
    std::vector<Callback> callbacks;
    uint32_t table_offset = 0, row_size = 0;
    std::vector<Column> columns;
};

// Flattens the library's layout into arrays sorted by kind, so that the peer writes to the same
// offsets without looking at descriptors while timed. stats[i] and cbs[i] describe the same entry.
Places places() {
    Places p;
    const zelk_stat_category_db &c = laid().category();
    for (uint32_t i = 0; i < c.mapping->category.stat_count; i++) {
        const zelk_stat_desc &d = c.mapping->stats[i];
        const zelk_stat_data_cb &cb = c.cbs[i];
        if (d.kind == ZELK_STAT_KIND_TABLE) {
            p.table_offset = d.offset;
            p.row_size = d.row_size;
        } else if (d.kind == ZELK_STAT_KIND_COLUMN) {
            if (d.type == ZELK_STAT_TYPE_UINT64)
                p.columns.push_back({d.offset, static_cast<const uint64_t *>(cb.value), nullptr});
            else
                p.columns.push_back({d.offset, nullptr, column_cb});
        } else if (d.type == ZELK_STAT_TYPE_UINT64) {
            p.values.push_back({d.offset, static_cast<const uint64_t *>(cb.value)});
        } else {
            p.callbacks.push_back({d.offset, stat_cb});
        }
    }
    return p;
}

__attribute__((noinline)) void peer_collect(const Places &p, uint8_t *buffer) {
    for (const auto &v : p.values)
        memcpy(buffer + v.offset, v.value, 8);
    for (const auto &c : p.callbacks) {
        uint64_t v = c.fn();
        memcpy(buffer + c.offset, &v, 8);
    }
    // The table starts with its row count as 8 bytes, and the cells follow at the columns'
    // offsets.
    const uint64_t rows = kRows;
    memcpy(buffer + p.table_offset, &rows, 8);
    for (const auto &c : p.columns)
        for (uint32_t j = 0; j < rows; j++) {
            uint64_t v = c.value != nullptr ? *c.value : c.fn(j);
            // A column's offset is that of its cell in row 0, counted from the start of the
            // buffer; row 2 lies 2 * row_size further on. The two loops write 4 x 100 = 400 cells.
            memcpy(buffer + c.offset + j * p.row_size, &v, 8);
        }
}

void BM_collect_loop(benchmark::State &state) {
    const Places p = places();
    std::vector<uint8_t> buffer(laid().size());
    for (auto _ : state) {
        peer_collect(p, buffer.data());
        // Makes the compiler treat the buffer as read, so the stores are not removed.
        benchmark::ClobberMemory();
    }
}

void BM_collect(benchmark::State &state) {
    std::vector<uint8_t> buffer(laid().size());
    for (auto _ : state) {
        zelk_stat_category_call_dynamic_data_cbs(&laid().category(), buffer.data(),
                                                 uint32_t(buffer.size()));
        benchmark::ClobberMemory();
    }
}

void BM_serve_inline(benchmark::State &state) {
    // Its address identifies the owner of the registration; the value is never used.
    static int owner;
    zelk_stat_producer *p = make_producer();
    if (zelk_stat_server_register_producer(&owner, p) != 0) {
        state.SkipWithError("registration failed");
        return;
    }
    zelk_stat_destroy_producer(p);
    zelk_stat_map_entry entry{};
    strcpy(entry.producer, kProducer);
    // 64 stats, the table itself and its 4 columns: 69 entries, which also sizes the mapping
    // buffer.
    entry.stat_count = kStats + 1 + kColumns;
    std::vector<uint8_t> mapping(zelk_stat_mapping_size(entry.stat_count));
    entry.mapping = mapping.data();
    uint32_t count = 1;
    zelk_stat_server_get_categories_map(&entry, &count, ZELK_STAT_MAP_VERSION);
    // The category descriptor sits at the start of the mapping. Copying it out avoids reading a
    // struct through a byte buffer.
    zelk_stat_category_desc desc;
    memcpy(&desc, mapping.data(), sizeof desc);

    // One request is a header followed by room for the category's data. The length and the
    // timestamp come from the mapping just fetched, so the map call has to precede this.
    std::vector<uint8_t> request(sizeof(zelk_stat_data_entry) + desc.data_size);
    zelk_stat_data_entry header{};
    strcpy(header.producer, kProducer);
    strcpy(header.category, kCategory);
    header.data_length = desc.data_size;
    header.timestamp = desc.timestamp;
    memcpy(request.data(), &header, sizeof header);
    for (auto _ : state) {
        zelk_stat_server_get_categories_data(request.data(), 1, 0, nullptr);
        benchmark::ClobberMemory();
    }
    // The status is read back from the request buffer, where the server leaves it. One check after
    // the loop covers the last request.
    memcpy(&header, request.data(), sizeof header);
    if (header.status != ZELK_STAT_STATUS_SERVED)
        state.SkipWithError("the request was not served");
    // The library calls this function again for each trial and repetition, and each call registers
    // the same producer name.
    zelk_stat_server_unregister_producer(kProducer);
}

BENCHMARK(BM_collect_loop);
BENCHMARK(BM_collect);
BENCHMARK(BM_serve_inline);

// Keeps the fastest repetition of every row: the machine's other load only ever adds time.
class Recorder : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::vector<double>> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        // Leaves out aggregate rows such as means, and runs that failed, so a row that only failed
        // stays absent from the map and counts as not run.
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                ns[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    double min(const std::string &row) const {
        auto it = ns.find(row);
        return it == ns.end() ? 0 : *std::min_element(it->second.begin(), it->second.end());
    }
    // Sorts a copy, as the method is const. With an even number of runs it takes the upper of the
    // middle two: the third of four.
    double median(const std::string &row) const {
        auto it = ns.find(row);
        if (it == ns.end())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

// Judges by the fastest runs and prints the medians for information. The limit is inclusive: 300
// ns against 150 ns gives 2.00 and passes a limit of 2.0. A row that did not run fails the check.
bool ratio(const Recorder &rec, const char *row, const char *peer, double limit) {
    const double a = rec.min(row), b = rec.min(peer);
    if (a <= 0 || b <= 0) {
        printf("%s or %s did not run\n", row, peer);
        return false;
    }
    const double q = a / b;
    printf("%-18s min %8.1f ns median %8.1f ns | %-18s min %8.1f ns median %8.1f ns | ratio %.2f "
           "(at most %.1f)%s\n",
           row, a, rec.median(row), peer, b, rec.median(peer), q, limit,
           q <= limit ? "" : "  OVER");
    return q <= limit;
}

} // namespace

int main(int argc, char **argv) {
    zbench::initialize_repeated(argc, argv);

    // Registration writes the configuration file: into a folder of this run.
    char root[] = "/tmp/zelk_stat_bench_XXXXXX";
    // mkdtemp replaces the X's in root itself, so root must be a writable array. The folder has to
    // be set before the benchmarks run, because they register a producer.
    if (mkdtemp(root) == nullptr)
        return 1;
    plat_product_set_root(root);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    benchmark::Shutdown();
    std::error_code ignored;
    // Taking an error code keeps a failed removal from throwing; the result is ignored.
    std::filesystem::remove_all(root, ignored);

    printf("\n");
    bool ok = ratio(rec, "BM_collect", "BM_collect_loop", 2.0);
    // The call stands to the left of && so that the second line is printed even when the first
    // ratio missed.
    ok = ratio(rec, "BM_serve_inline", "BM_collect", 1.5) && ok;
    return ok ? 0 : 1;
}
