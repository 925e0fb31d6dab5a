// The common statistics record every engine handle embeds: what the engine cost to build
// (travels with its image) and, when execution statistics are on, per-instance counters.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pm_stats.h"

using zk::stat_add;
using zk::stat_average;
using zk::stat_average_ns;
using zk::stat_load;
using zk::stat_max;
using zk::stat_store;

// Code that exchanges these records depends on their size, so a change to the struct stops the
// build here.
static_assert(sizeof(zelk_pm_stats_tier1) == 16, "tier-1 aggregate record layout");

namespace {

// Two 32-bit fields, memory and compile time. The write and read functions below must agree with
// this number.
constexpr uint32_t k_serialized_size = 8;

// The size handed to the allocator is computed from instances, so callers must leave that field
// unchanged until both this and tier1_free() have run.
void exec_free(zelk_pm_stats_common *stats) {
    PM_KFREE(stats->exec, stats->instances * sizeof(zelk_pm_stats_exec), "zelk_pm_stats_common");
    stats->exec = nullptr;
}

void tier1_free(zelk_pm_stats_common *stats) {
    // The per-instance pattern arrays go first, because the pointers to them are stored in the
    // array that is freed next. Entries that were never filled are zero and hold no array.
    for (uint32_t i = 0; i < stats->instances; i++)
        zelk_pm_stats_common_free_tier1_stats(&stats->tier1[i]);
    PM_KFREE(stats->tier1, stats->instances * sizeof(zelk_pm_stats_tier1), "zelk_pm_stats_common");
    stats->tier1 = nullptr;
}

// Finds the counters of the instance now running, or null when execution statistics are off. The
// update functions treat null as nothing to do.
zelk_pm_stats_exec *current_exec(const zelk_pm_stats_common *stats) {
    if (stats == nullptr || stats->exec == nullptr ||
        static_cast<uint32_t>(zelk_apps_current_instance) >= stats->instances)
        return nullptr;
    return &stats->exec[zelk_apps_current_instance];
}

// Unsigned addition wraps modulo 2^32, and a wrapped sum is smaller than either operand:
// 0xFFFFFFF0 + 0x20 gives 0x10, so the result is true.
bool adds_wrap(uint32_t a, uint32_t b) {
    return uint32_t(a + b) < a;
}

} // namespace

// Prepares a record in up to three stages: zeroed fields, per-instance execution counters, and
// per-pattern counters for each instance. Later stages depend on the tunable and on patterns being
// non-zero. On failure everything allocated so far is released and instances is 0 again.
int zelk_pm_stats_common_init(zelk_pm_stats_common *stats, uint32_t patterns) {
    if (stats == nullptr) {
        ZELK_DPRINT_ERR("Z_PM", "%s: stats is zero\n", __func__);
        return -1;
    }
    // The record is cleared without freeing anything, so it must not own allocations from an
    // earlier init.
    std::memset(stats, 0, sizeof *stats);
    // With execution statistics off this is still a success. exec and tier1 stay null and
    // instances stays 0, which the other functions accept.
    if (!zelk_pm_stats_take_exec_time)
        return 0;
    const uint32_t instances = ZELK_APPS_NUM_INSTANCES;
    auto *exec = static_cast<zelk_pm_stats_exec *>(
        PM_KMALLOC(instances * sizeof(zelk_pm_stats_exec), "zelk_pm_stats_common"));
    if (exec == nullptr) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Error in allocating execution stats\n", __func__);
        return -1;
    }
    std::memset(exec, 0, instances * sizeof *exec);
    stats->exec = exec;
    // Set as soon as exec exists, because the cleanup paths below compute the sizes to free from
    // it.
    stats->instances = instances;
    if (patterns == 0)
        return 0;

    auto *tier1 = static_cast<zelk_pm_stats_tier1 *>(
        PM_KMALLOC(instances * sizeof(zelk_pm_stats_tier1), "zelk_pm_stats_common"));
    if (tier1 == nullptr) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Error in allocating dynamic tier1 execution stats\n",
                        __func__);
        exec_free(stats);
        stats->instances = 0;
        return -1;
    }
    // The zeroes matter for a failure in the loop below: tier1_free() visits all the entries, and
    // those not yet reached must show a null pattern array.
    std::memset(tier1, 0, instances * sizeof *tier1);
    stats->tier1 = tier1;
    for (uint32_t i = 0; i < instances; i++) {
        if (zelk_pm_stats_common_init_tier1_stats(&tier1[i], patterns) != 0) {
            ZELK_DPRINT_ERR("Z_PM",
                            "%s: Error in allocating instance dynamic tier1 execution stats\n",
                            __func__);
            tier1_free(stats);
            exec_free(stats);
            stats->instances = 0;
            return -1;
        }
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: Allocated %u patterns per %u instances\n", __func__, patterns,
                     instances);
    return 0;
}

// Gives one entry a zeroed array of counters, one record per pattern. An array already held by the
// entry is overwritten and not freed. When memory runs out the entry is left as it was.
int zelk_pm_stats_common_init_tier1_stats(zelk_pm_stats_tier1 *entry, uint32_t patterns) {
    if (entry == nullptr)
        return -1;
    size_t bytes = size_t(patterns) * sizeof(zelk_pm_stats_tier1_pattern);
    auto *records = static_cast<zelk_pm_stats_tier1_pattern *>(PM_KMALLOC(bytes, __func__));
    if (records == nullptr)
        return -1;
    std::memset(records, 0, bytes);
    entry->count = patterns;
    entry->patterns = records;
    return 0;
}

// Releases the array of one entry and resets it, so a second call finds a null pointer and frees
// nothing.
void zelk_pm_stats_common_free_tier1_stats(zelk_pm_stats_tier1 *entry) {
    if (entry == nullptr) {
        ZELK_DPRINT_ERR("Z_PM", ZELK_ILLEGAL_ARGS, __func__);
        return;
    }
    if (entry->patterns != nullptr) {
        // count supplies the size of the allocation, which is why it is cleared only afterwards.
        PM_KFREE(entry->patterns, size_t(entry->count) * sizeof(zelk_pm_stats_tier1_pattern),
                 __func__);
        ZELK_DPRINT_INFO("Z_PM", "%s: Freed %u tier1 stats patterns\n", __func__, entry->count);
    }
    entry->count = 0;
    entry->patterns = nullptr;
}

// Releases the execution counters but keeps memory and compile_time. A record without instances
// owns nothing, so calling this twice, or after an init with statistics off, does nothing.
void zelk_pm_stats_common_free(zelk_pm_stats_common *stats) {
    if (stats == nullptr || stats->instances == 0)
        return;
    if (stats->exec != nullptr) {
        exec_free(stats);
        ZELK_DPRINT_INFO("Z_PM", "%s: Freed common stats per %u instances\n", __func__,
                         stats->instances);
    }
    if (stats->tier1 != nullptr)
        tier1_free(stats);
    // This has to be the last step, since both free helpers and the log message above still read
    // instances.
    stats->instances = 0;
}

void zelk_pm_stats_common_update_compile(zelk_pm_stats_common *stats, uint32_t memory,
                                         uint32_t microseconds, int which) {
    if (stats == nullptr)
        return;
    // which selects the field: 0 sets the memory, 1 the compile time and 2 both. Any other value
    // changes nothing.
    if (which == 0 || which == 2)
        stats->memory = memory;
    if (which == 1 || which == 2)
        stats->compile_time = microseconds;
}

// Records one scanned buffer for the current instance. Sums feed the averages that are computed
// when printing, while the maxima are kept separately and survive a restart of the sums.
void zelk_pm_stats_common_update_exec(zelk_pm_stats_common *stats, uint32_t bytes,
                                      uint32_t matches) {
    zelk_pm_stats_exec *e = current_exec(stats);
    if (e == nullptr)
        return;
    uint32_t *c = e->counters;
    // Averages start over rather than divide a wrapped sum.
    if (adds_wrap(stat_load(c[ZELK_PM_STATS_EXEC_BYTES]), bytes)) {
        stat_store(c[ZELK_PM_STATS_EXEC_BYTES], 0);
        stat_store(c[ZELK_PM_STATS_EXEC_BYTE_SAMPLES], 0);
        stat_store(c[ZELK_PM_STATS_EXEC_PRESCAN_SAVING], 0);
    }
    stat_add(c[ZELK_PM_STATS_EXEC_BYTES], bytes);
    stat_add(c[ZELK_PM_STATS_EXEC_BYTE_SAMPLES], 1);
    stat_max(c[ZELK_PM_STATS_EXEC_MAX_BUFFER], bytes);
    // This goes up together with the sample count but is not reset above, so it still tells how
    // many buffers were run after the averages have started over.
    stat_add(c[ZELK_PM_STATS_EXEC_BUFFERS], 1);
    stat_add(c[ZELK_PM_STATS_EXEC_MATCHES], matches);
    stat_max(c[ZELK_PM_STATS_EXEC_MAX_MATCHES], matches);
}

// Records the timing of one run, with the callback's share taken out of the total: 500 us in all
// and 120 us in callbacks count as 380 us of engine time.
void zelk_pm_stats_common_update_exec_time(zelk_pm_stats_common *stats, uint32_t total_us,
                                           uint32_t callback_us) {
    zelk_pm_stats_exec *e = current_exec(stats);
    if (e == nullptr)
        return;
    uint32_t *c = e->counters;
    // Both figures come from one clock, but a callback measured longer than the whole run
    // must not turn into four billion microseconds of engine time.
    uint32_t engine = total_us > callback_us ? total_us - callback_us : 0;
    // Both time sums share the one EXEC_TIMED divisor, so if either would wrap, both start over
    // along with it.
    if (adds_wrap(stat_load(c[ZELK_PM_STATS_EXEC_ENGINE_TIME]), engine) ||
        adds_wrap(stat_load(c[ZELK_PM_STATS_EXEC_CALLBACK_TIME]), callback_us)) {
        stat_store(c[ZELK_PM_STATS_EXEC_ENGINE_TIME], 0);
        stat_store(c[ZELK_PM_STATS_EXEC_CALLBACK_TIME], 0);
        stat_store(c[ZELK_PM_STATS_EXEC_TIMED], 0);
    }
    stat_add(c[ZELK_PM_STATS_EXEC_ENGINE_TIME], engine);
    stat_add(c[ZELK_PM_STATS_EXEC_CALLBACK_TIME], callback_us);
    stat_add(c[ZELK_PM_STATS_EXEC_TIMED], 1);
    stat_max(c[ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME], engine);
    stat_max(c[ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME], callback_us);
}

// Clears the execution counters of all instances, not just the current one. The build figures and
// the per-pattern tier-1 counters are not touched.
void zelk_pm_stats_common_reset_exec(zelk_pm_stats_common *stats) {
    if (stats == nullptr || stats->exec == nullptr)
        return;
    for (uint32_t i = 0; i < stats->instances; i++)
        for (uint32_t &w : stats->exec[i].counters)
            stat_store(w, 0);
}

// Adds the counters of all instances to result: sums are added and maxima compared. result is not
// cleared first, so the caller must zero it, or can call repeatedly to total several handles.
void zelk_pm_stats_common_aggregate(zelk_pm_stats_exec *result, const zelk_pm_stats_common *stats) {
    if (result == nullptr || stats == nullptr || stats->exec == nullptr || stats->instances == 0)
        return;
    uint32_t *r = result->counters;
    for (uint32_t i = 0; i < stats->instances; i++) {
        // A local copy of the instance's counters, so that the wrap test and the addition use the
        // same values even if the instance goes on counting meanwhile.
        uint32_t c[ZELK_PM_STATS_EXEC_COUNTERS];
        for (int k = 0; k < ZELK_PM_STATS_EXEC_COUNTERS; k++)
            c[k] = stat_load(stats->exec[i].counters[k]);
        // Same restart rule as in the per-buffer update. After a wrap the total covers this
        // instance and the later ones, so the average is taken over fewer samples but is not
        // distorted.
        if (adds_wrap(r[ZELK_PM_STATS_EXEC_BYTES], c[ZELK_PM_STATS_EXEC_BYTES])) {
            r[ZELK_PM_STATS_EXEC_BYTES] = 0;
            r[ZELK_PM_STATS_EXEC_BYTE_SAMPLES] = 0;
            r[ZELK_PM_STATS_EXEC_PRESCAN_SAVING] = 0;
        }
        for (int k : {ZELK_PM_STATS_EXEC_BYTES, ZELK_PM_STATS_EXEC_BYTE_SAMPLES,
                      ZELK_PM_STATS_EXEC_PRESCAN_SAVING, ZELK_PM_STATS_EXEC_MATCHES,
                      ZELK_PM_STATS_EXEC_BUFFERS})
            r[k] += c[k];
        for (int k : {ZELK_PM_STATS_EXEC_MAX_BUFFER, ZELK_PM_STATS_EXEC_MAX_MATCHES})
            if (c[k] > r[k])
                r[k] = c[k];
        if (adds_wrap(r[ZELK_PM_STATS_EXEC_ENGINE_TIME], c[ZELK_PM_STATS_EXEC_ENGINE_TIME]) ||
            adds_wrap(r[ZELK_PM_STATS_EXEC_CALLBACK_TIME], c[ZELK_PM_STATS_EXEC_CALLBACK_TIME])) {
            r[ZELK_PM_STATS_EXEC_ENGINE_TIME] = 0;
            r[ZELK_PM_STATS_EXEC_CALLBACK_TIME] = 0;
            r[ZELK_PM_STATS_EXEC_TIMED] = 0;
        }
        for (int k : {ZELK_PM_STATS_EXEC_ENGINE_TIME, ZELK_PM_STATS_EXEC_CALLBACK_TIME,
                      ZELK_PM_STATS_EXEC_TIMED})
            r[k] += c[k];
        for (int k : {ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME, ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME})
            if (c[k] > r[k])
                r[k] = c[k];
    }
}

// Adds the per-pattern counters of all instances to result, whose array the caller supplies and
// clears. An empty result with a null array is accepted and receives nothing.
int zelk_pm_stats_tier1_aggregate(zelk_pm_stats_tier1 *result, const zelk_pm_stats_common *stats) {
    if (result == nullptr || (result->patterns == nullptr && result->count != 0) ||
        stats == nullptr || stats->tier1 == nullptr) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Invalid parameters\n", __func__);
        return -1;
    }
    for (uint32_t i = 0; i < stats->instances; i++) {
        const zelk_pm_stats_tier1 &src = stats->tier1[i];
        // Worked out afresh for each instance, so one short source does not limit those after it.
        // With 10 destination entries and 8 source entries, the first 8 are added.
        uint32_t n = result->count;
        if (src.count != result->count) {
            ZELK_DPRINT_WRN("Z_PM",
                            "%s: destination (%d) and source (%d) tier1 stats differ in number of "
                            "tier1 entries. Using the smallest value.\n",
                            __func__, (int)result->count, (int)src.count);
            if (src.count < n)
                n = src.count;
        }
        if (src.patterns == nullptr)
            continue;
        for (uint32_t p = 0; p < n; p++)
            for (int k = 0; k < ZELK_PM_STATS_T1_COUNTERS; k++)
                result->patterns[p].counters[k] += stat_load(src.patterns[p].counters[k]);
    }
    return 0;
}

// Returns the build figures and the summed execution counters. The output is zeroed here because
// aggregation only adds, so with statistics off the call still succeeds and reports zeros.
int zelk_pm_stats_common_get(zelk_pm_stats_build *out_build, zelk_pm_stats_exec *out_exec,
                             const zelk_pm_stats_common *stats) {
    if (out_build == nullptr || out_exec == nullptr || stats == nullptr)
        return -1;
    out_build->memory = stats->memory;
    out_build->compile_time = stats->compile_time;
    std::memset(out_exec, 0, sizeof *out_exec);
    zelk_pm_stats_common_aggregate(out_exec, stats);
    return 0;
}

// Copies the build figures and, where both sides have them, the execution counters. Nothing is
// allocated, and tier-1 counters are not copied. A null argument makes the call do nothing, and it
// still returns 0.
int zelk_pm_stats_common_copy(zelk_pm_stats_common *dst, const zelk_pm_stats_common *src) {
    if (dst == nullptr || src == nullptr)
        return 0;
    dst->memory = src->memory;
    dst->compile_time = src->compile_time;
    if (dst->exec != nullptr && src->exec != nullptr) {
        // The two records may have been made for different instance counts. Instances of dst
        // beyond the smaller count keep their values.
        uint32_t n = dst->instances < src->instances ? dst->instances : src->instances;
        for (uint32_t i = 0; i < n; i++)
            for (int k = 0; k < ZELK_PM_STATS_EXEC_COUNTERS; k++)
                stat_store(dst->exec[i].counters[k], stat_load(src->exec[i].counters[k]));
    }
    return 0;
}

uint32_t zelk_pm_stats_common_get_serialize_size(void) {
    return k_serialized_size;
}

// Writes the two build figures, memory first. The reader takes them by position, so the order must
// stay the same on both sides. Execution counters are not part of the image.
void zelk_pm_stats_common_write(const zelk_pm_stats_common *stats, zk::image_writer &w) {
    w.u32(stats->memory);
    w.u32(stats->compile_time);
}

bool zelk_pm_stats_common_read(zelk_pm_stats_common *stats, zk::image_reader &r) {
    // One read of all eight bytes: a short image leaves both fields as they were.
    uint8_t b[k_serialized_size];
    if (!r.bytes(b, sizeof b))
        return false;
    auto le32 = [](const uint8_t *p) {
        // Assembles the value lowest byte first, whatever the byte order of the host: 01 02 00 00
        // gives 1 + 2 * 256 = 513. Widening before the shift keeps a high top byte out of signed
        // arithmetic.
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    stats->memory = le32(b);
    stats->compile_time = le32(b + 4);
    return true;
}

int zelk_pm_stats_common_serialize(const zelk_pm_stats_common *stats, uint8_t **cursor,
                                   uint32_t *left) {
    if (stats == nullptr)
        return -1;
    return zk::image_write(cursor, left,
                           [&](zk::image_writer &w) { zelk_pm_stats_common_write(stats, w); });
}

// Reads the figures back from a flat buffer (cursor) or from a vbuf, at least one of which must be
// given. left is needed in both cases.
int zelk_pm_stats_common_deserialize(zelk_pm_stats_common *stats, uint8_t **cursor, uint32_t *left,
                                     const zelk_vbuf *vbuf, zelk_vbuf_iter *vbuf_pos) {
    if (stats == nullptr || left == nullptr || (vbuf == nullptr && cursor == nullptr)) {
        if (left != nullptr)
            *left = 0;
        return -1;
    }
    zk::image_reader r(cursor, left, vbuf, vbuf_pos);
    return zelk_pm_stats_common_read(stats, r) ? 0 : -1;
}

// Prints for people (format 0) or as semicolon-separated values (format 1), and any other format
// prints nothing. what set to 0 prints the build figures, 1 the execution figures and other values
// both. header matters only for the separated form, where it prints the column names in place of
// the values.
void zelk_pm_stats_common_print(const zelk_pm_stats_common *stats, int what, int format,
                                int header) {
    if (stats == nullptr || (format != 0 && format != 1))
        return;
    const bool csv = format == 1;
    if (what != 1) {
        if (!csv) {
            zelk_us_adaptor_kdprintf("Memory comsumption for this handle is %u bytes\n",
                                     stats->memory);
            zelk_us_adaptor_kdprintf("Compilation time for this handle is %u micro-seconds\n",
                                     stats->compile_time);
        } else if (header) {
            zelk_us_adaptor_kdprintf("Memory consumption;Compilation time (microsec);");
        } else {
            // The trailing semicolon lets the execution columns follow in the same row when both
            // parts are requested.
            zelk_us_adaptor_kdprintf("%u;%u;", stats->memory, stats->compile_time);
        }
    }
    if (what == 0)
        return;
    if (csv && header) {
        // The order of these names must match the values printed at the end of this function,
        // since nothing else ties the two together.
        zelk_us_adaptor_kdprintf(
            "Executed buffers #;Max buffer length;Avg buffer length;Matches #;Max matches on "
            "buffer;PM Filtered;^ Anchored;$ Anchored;Prescan Filtered;Multiple Adds;Avg PM exec "
            "time (ns);Max PM exec time (ns);Avg callback exec time (ns);Max callback exec time "
            "(ns);Prescan save avg");
        return;
    }
    zelk_pm_stats_exec agg;
    std::memset(&agg, 0, sizeof agg);
    // agg was zeroed first, so a handle without execution counters prints zeros.
    zelk_pm_stats_common_aggregate(&agg, stats);
    const uint32_t *c = agg.counters;
    const uint32_t avg_buffer =
        stat_average(c[ZELK_PM_STATS_EXEC_BYTES], c[ZELK_PM_STATS_EXEC_BYTE_SAMPLES]);
    const uint32_t avg_engine =
        stat_average_ns(c[ZELK_PM_STATS_EXEC_ENGINE_TIME], c[ZELK_PM_STATS_EXEC_TIMED]);
    const uint32_t avg_callback =
        stat_average_ns(c[ZELK_PM_STATS_EXEC_CALLBACK_TIME], c[ZELK_PM_STATS_EXEC_TIMED]);
    if (!csv) {
        zelk_us_adaptor_kdprintf("Number of executed buffers is %u\n",
                                 c[ZELK_PM_STATS_EXEC_BUFFERS]);
        zelk_us_adaptor_kdprintf("Max buffer length is %u\n", c[ZELK_PM_STATS_EXEC_MAX_BUFFER]);
        zelk_us_adaptor_kdprintf("Avg buffer length is %u\n", avg_buffer);
        zelk_us_adaptor_kdprintf("Number of matches is %u\n", c[ZELK_PM_STATS_EXEC_MATCHES]);
        zelk_us_adaptor_kdprintf("Max number of matches on buffer is %u\n",
                                 c[ZELK_PM_STATS_EXEC_MAX_MATCHES]);
        zelk_us_adaptor_kdprintf("Avg execution time is %u ns for PM, %u ns for callbacks.\n",
                                 avg_engine, avg_callback);
        // Maxima are kept in microseconds, and the literal "000" after the number turns them into
        // nanoseconds: 7 prints as 7000. Multiplying by 1000 would overflow 32 bits above 4294967
        // us.
        zelk_us_adaptor_kdprintf("Max execution time is %u000 ns for PM, %u000 ns for callbacks.\n",
                                 c[ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME],
                                 c[ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME]);
        return;
    }
    // The five constant zeros fill the columns from "PM Filtered" to "Multiple Adds", for which no
    // counter is read here. Removing one would shift the later values under the wrong names.
    zelk_us_adaptor_kdprintf(
        "%u;%u;%u;%u;%u;%u;%u;%u;%u;%u;%u;%u000;%u;%u000;%u", c[ZELK_PM_STATS_EXEC_BUFFERS],
        c[ZELK_PM_STATS_EXEC_MAX_BUFFER], avg_buffer, c[ZELK_PM_STATS_EXEC_MATCHES],
        c[ZELK_PM_STATS_EXEC_MAX_MATCHES], 0u, 0u, 0u, 0u, 0u, avg_engine,
        c[ZELK_PM_STATS_EXEC_MAX_ENGINE_TIME], avg_callback,
        c[ZELK_PM_STATS_EXEC_MAX_CALLBACK_TIME],
        stat_average(c[ZELK_PM_STATS_EXEC_PRESCAN_SAVING], c[ZELK_PM_STATS_EXEC_BYTE_SAMPLES]));
}
