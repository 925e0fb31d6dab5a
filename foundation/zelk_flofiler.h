// The flow profiler's record. One thread uses a profiler; the list, the active profiler and
// the settings are changed only by init, fini and the commands.
#pragma once

#include <cstdint>

#include "zelk_flof.h"

enum {
    ZELK_FLOF_MAX_DEPTH = 30,
    ZELK_FLOF_MAX_KSZ = 15,
    ZELK_FLOF_MAX_PIVOTS = 8,
    ZELK_FLOF_SEEDS = 17,
    ZELK_FLOF_PROBES = 10,
};
enum : uint32_t {
    ZELK_FLOF_MODE_SAMPLE = 0,
    ZELK_FLOF_MODE_IDLE = 1,
    ZELK_FLOF_MODE_EVALUATE = 3,
    ZELK_FLOF_REQ_RESET = 0x1,
    ZELK_FLOF_REQ_DISABLE = 0x2,
    ZELK_FLOF_HASH_FULL = 0x1,
    ZELK_FLOF_HASH_MAX_TRIES = 0x2,
};

struct zelk_flofiler_frame {
    uint32_t *keys;   // ksz words
    uint32_t *values; // vsz words
    uint64_t start_cycles;
    uint64_t child_cycles;
    const char *name;
};

struct zelk_flof_time {
    uint32_t seconds;
    uint32_t micros;
};

struct zelk_flofiler {
    uint32_t enabled;
    uint32_t countdown;
    uint32_t mode;
    uint32_t sample_ratio;
    int32_t current_depth;
    zelk_flofiler_frame frames[ZELK_FLOF_MAX_DEPTH];
    uint64_t start_cycles_total;
    uint64_t end_cycles_total;
    zelk_flof_time start_time;
    zelk_flof_time end_time;
    uint64_t flow_cycles;
    uint32_t bad_depths;
    uint32_t hash_full_flags;
    uint64_t eval_cycles;
    uint64_t eval_start;
    uint32_t ksz;
    uint32_t vsz;
    uint32_t max_depth_reached;
    const char *name;
    uint32_t elem_size;
    uint32_t hash_size;
    uint32_t num_elements;
    uint8_t *elements; // hash_size elements of element_bytes(ksz, vsz)
    const char **key_titles;
    zelk_flof_format_fn key_format;
    const char **value_titles;
    zelk_flof_format_fn value_format;
    zelk_flof_stats_fn stats_cb;
    uint32_t seeds[ZELK_FLOF_SEEDS];
    uint32_t pivot_masks[ZELK_FLOF_MAX_PIVOTS];
    uint32_t num_pivots;
    uint32_t requests;
    zelk_flofiler *next;
    uint32_t *frame_words; // 30 x (ksz + vsz) words behind the frames
};

// An element: u64 cycles, u64 agg_cycles, u32 events (0: free), ksz keys, vsz values.
struct zelk_flof_element {
    uint64_t cycles;
    uint64_t agg_cycles;
    uint32_t events;
    uint32_t words[]; // keys, then values
};

// The profiler whose name the commands select (not the matcher's, zelk_pm_flof_*).
extern zelk_flofiler *zelk_flofiler_active;

// ---- seams for tests (hidden) ----
// The three settings the library only reads; a negative argument keeps a setting.
void zelk_flof_test_settings(int command, int sample_ratio, int skip_empty_keys);
void zelk_flof_test_set_mode(zelk_flofiler *flof, uint32_t mode);
// The element at slot i, or NULL.
zelk_flof_element *zelk_flof_test_element(zelk_flofiler *flof, uint32_t slot);
// Prints as command 3 (CSV) or 4 (text) would.
void zelk_flof_print(zelk_flofiler *flof, int command);
