// Internal side of the common statistics record: relaxed updates of counters that executions
// on several threads write, and the record's 8 bytes inside an engine's image walk.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/zelk_image_cursor.h"
#include "zelk_pm.h"

namespace zk {

// Statistics tolerate lost races, never torn words: every access is a relaxed atomic.
inline uint32_t stat_load(const uint32_t &word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(word)).load(std::memory_order_relaxed);
}
inline void stat_store(uint32_t &word, uint32_t v) {
    std::atomic_ref<uint32_t>(word).store(v, std::memory_order_relaxed);
}
inline void stat_add(uint32_t &word, uint32_t v) {
    std::atomic_ref<uint32_t>(word).fetch_add(v, std::memory_order_relaxed);
}
inline void stat_max(uint32_t &word, uint32_t v) {
    std::atomic_ref<uint32_t> a(word);
    uint32_t cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

// Averages of the printers: 0 for a count of 0; times are summed in microseconds and
// averaged in nanoseconds, in 64 bits.
inline uint32_t stat_average(uint32_t sum, uint32_t count) {
    return count == 0 ? 0 : sum / count;
}
inline uint32_t stat_average_ns(uint32_t sum_us, uint32_t count) {
    return count == 0 ? 0 : static_cast<uint32_t>(uint64_t(sum_us) * 1000 / count);
}

} // namespace zk

// The 8-byte form (memory, compile time) as part of an engine's walk.
void zelk_pm_stats_common_write(const zelk_pm_stats_common *stats, zk::image_writer &w);
// false (and nothing stored) on a short image.
bool zelk_pm_stats_common_read(zelk_pm_stats_common *stats, zk::image_reader &r);
