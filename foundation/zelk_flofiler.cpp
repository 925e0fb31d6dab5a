// The flow profiler: nested flows with key and value words, aggregated per pivot mask into
// an open-addressed element hash, and the commands that enable, reset and print it. The
// cycle counter of this build reads 0: cycle figures stay 0 while events and values count.
#include "foundation/zelk_flofiler.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_os.h"
#include "zt_kmem.h"

// Two levels are needed because # does not expand its operand: the outer macro expands __LINE__ to
// its number first, and the inner one then turns that number into text.
#define ZK_FLOF_STR2(x) #x
#define ZK_FLOF_STR(x) ZK_FLOF_STR2(x)
// Messages name the module and a line as their first argument.
#define FLOF_WHERE ("zelk_flofiler:" ZK_FLOF_STR(__LINE__))

namespace {

const char *const kTrace = "zelk_debug_multi_flag_define_debug_flag(0x00000008, 0)";
// The bar joins two topics, the second being the trace topic, so argument messages also print
// wherever the trace messages do.
const char *const kArgs = "zelk_debug_multi_flag_define_debug_flag(0x00000010, 0)|"
                          "zelk_debug_multi_flag_define_debug_flag(0x00000008, 0)";

// Head of the list, linked through next, of the profilers that zelk_flof_init completed. Nothing
// here takes a lock, so callers must serialize init, fini and the name search in
// zelk_flof_start_counting_flow.
zelk_flofiler *g_list = nullptr;
// The command that zelk_flof_start_counting_flow applies to the active profiler: 0 disables, 1
// enables, 2 resets, 3 to 5 print and 111 resets at once.
int g_command = 1;
// Copied into a profiler when it is made active, so a later change does not reach it until the
// next zelk_flof_start_counting_flow. A ratio of 0 or 1 turns off the evaluation rounds and the
// scaling of reported cycles.
int g_sample_ratio = 128;
// When nonzero, selected() leaves out elements whose key words after the pivot index are all zero.
int g_skip_empty_keys = 1;
uint64_t g_thread_cycles_sum = 0;

uint64_t read_cycles() {
    return 0;
}

zelk_flof_time now() {
    int t[2];
    zelk_time_get_hrtime(t);
    return {static_cast<uint32_t>(t[0]), static_cast<uint32_t>(t[1])};
}

// Elements are packed back to back, each rounded up so that the next one's u64 fields stay
// aligned.
size_t element_bytes(const zelk_flofiler *f) {
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8: 44 becomes 48, and 48
    // stays 48. Indexing, clearing and freeing all recompute this size, so elem_size must not
    // change once the table is allocated.
    return (offsetof(zelk_flof_element, words) + f->elem_size + 7) & ~static_cast<size_t>(7);
}

zelk_flof_element *element_at(const zelk_flofiler *f, uint32_t slot) {
    // The caller keeps slot below hash_size; slot_of does so by masking and the table walks by
    // their loop bound.
    return reinterpret_cast<zelk_flof_element *>(f->elements + element_bytes(f) * slot);
}

uint32_t *elem_keys(zelk_flof_element *e) {
    return e->words;
}
uint32_t *elem_values(const zelk_flofiler *f, zelk_flof_element *e) {
    // An element's words hold ksz key words followed directly by vsz value words, the same layout
    // as one depth's share of frame_words.
    return e->words + f->ksz;
}

void default_format(const uint32_t *words, uint32_t count, const char *sep) {
    // The first word must print without a separator, yet both formats must take the same two
    // arguments: "%.0s" consumes sep and prints none of it. Words 4 and 7 with a comma give "4,7".
    for (uint32_t i = 0; i < count; ++i)
        zelk_us_adaptor_kdprintf_no_prefix(i ? "%s%u" : "%.0s%u", sep, words[i]);
}

int default_stats(const uint32_t *, uint32_t, const uint32_t *, uint32_t, uint64_t, uint64_t,
                  uint32_t, uint64_t, uint32_t) {
    // Zero tells zelk_flof_get_stats to go on to the next element; any other answer ends its walk.
    return 0;
}

// The multilinear hash of the masked key under probe t.
uint32_t slot_of(const zelk_flofiler *f, const uint32_t *keys, uint32_t mask, uint32_t t) {
    const uint32_t *s = f->seeds;
    auto x = [&](uint32_t j) -> uint64_t {
        // A word outside the mask contributes its seed alone, as a zero word would. Keys that
        // differ only in ignored words therefore hash alike, which matches lookup storing those
        // words as 0.
        return (mask >> j) & 1u ? static_cast<uint32_t>(s[j] + keys[j]) : s[j];
    };
    uint64_t acc;
    uint32_t j;
    // The words are multiplied in pairs, so an odd count leaves one over, and word 0 is paired
    // with the probe factor. With ksz 3 the sum is (s[16]+t)*x(0) + x(1)*x(2); with ksz 4 it is
    // (s[16]+t)*s[15] + x(0)*x(1) + x(2)*x(3). The probe number t changes only the first product.
    if (f->ksz & 1u) {
        acc = static_cast<uint64_t>(static_cast<uint32_t>(s[16] + t)) * x(0);
        j = 1;
    } else {
        acc = static_cast<uint64_t>(static_cast<uint32_t>(s[16] + t)) * s[15];
        j = 0;
    }
    for (; j + 1 < f->ksz; j += 2)
        acc += x(j) * x(j + 1);
    // Both halves of the 64-bit sum are folded together before masking. The mask works as a modulo
    // only because zelk_flof_init makes hash_size a power of two: for 128 slots it keeps the low 7
    // bits.
    return (static_cast<uint32_t>(acc >> 32) ^ static_cast<uint32_t>(acc)) & (f->hash_size - 1);
}

// Finds the element of the masked key or claims a free slot for it. The caller must raise events
// on the element it gets: a slot with zero events still counts as free, and would be claimed and
// counted in num_elements again.
zelk_flof_element *lookup(zelk_flofiler *f, const uint32_t *keys, uint32_t mask) {
    // This test comes before the probes, so once all slots are taken the answer is nullptr for
    // stored keys as well as new ones.
    if (f->num_elements >= f->hash_size) {
        f->hash_full_flags |= ZELK_FLOF_HASH_FULL;
        ZELK_DPRINT_NOTICE(kTrace, "%s: hash table is full %u > %u\n", FLOF_WHERE, f->num_elements,
                           f->hash_size);
        return nullptr;
    }
    for (uint32_t t = 0; t < ZELK_FLOF_PROBES; ++t) {
        zelk_flof_element *e = element_at(f, slot_of(f, keys, mask, t));
        uint32_t *k = elem_keys(e);
        // Elements are not removed singly, only wiped together by do_reset, so the first free slot
        // on the probe path proves that the key is not stored and can be claimed for it.
        if (e->events == 0) {
            ++f->num_elements;
            // Ignored words are stored as 0, so the comparison below and the printed rows see one
            // form of the key. With ksz 3 and mask 0x3, the key 2, 7, 9 is stored as 2, 7, 0.
            for (uint32_t j = 0; j < f->ksz; ++j)
                k[j] = (mask >> j) & 1u ? keys[j] : 0;
            std::memset(elem_values(f, e), 0, sizeof(uint32_t) * f->vsz);
            e->cycles = e->agg_cycles = 0;
            return e;
        }
        bool same = true;
        // A mismatch means another key holds this slot, and the next probe number gives another
        // slot to try.
        for (uint32_t j = 0; j < f->ksz && same; ++j)
            same = k[j] == ((mask >> j) & 1u ? keys[j] : 0);
        if (same)
            return e;
    }
    // This flag differs from the full-table one: probes can run out while slots are still free.
    // The flags pile up until do_reset, and print_profiler shows them.
    f->hash_full_flags |= ZELK_FLOF_HASH_MAX_TRIES;
    ZELK_DPRINT_NOTICE(kTrace, "%s: Reached maximum tries %u, elements %u max %u\n", FLOF_WHERE,
                       ZELK_FLOF_PROBES, f->num_elements, f->hash_size);
    return nullptr;
}

// Also serves the failure paths of zelk_flof_init, which is why each block is tested first; the
// record was zeroed, so a block not yet allocated is null. The sizes are recomputed from ksz, vsz
// and hash_size and must equal those passed at allocation.
void free_profiler(zelk_flofiler *f) {
    if (f->elements)
        ZT_KFREE(f->elements, element_bytes(f) * f->hash_size, "zelk_flof_init");
    if (f->frame_words)
        ZT_KFREE(f->frame_words, sizeof(uint32_t) * ZELK_FLOF_MAX_DEPTH * (f->ksz + f->vsz),
                 "zelk_flof_init");
    ZT_KFREE(f, sizeof(zelk_flofiler), "zelk_flof_init");
}

// Wipes the counts and drops all open flows, but keeps the enabled state, pivot masks, titles,
// callbacks and any pending disable request. Flows still open lose their frames, so it is deferred
// to the end of an outermost flow while counting is on, except for command 111.
void do_reset(zelk_flofiler *f) {
    f->mode = ZELK_FLOF_MODE_IDLE;
    f->current_depth = -1;
    f->max_depth_reached = 0;
    f->start_cycles_total = f->end_cycles_total = 0;
    f->start_time = f->end_time = {0, 0};
    f->flow_cycles = 0;
    f->bad_depths = 0;
    f->hash_full_flags = 0;
    f->eval_cycles = f->eval_start = 0;
    // Zeroing events is what frees the slots, so num_elements has to go back to 0 along with it.
    std::memset(f->elements, 0, element_bytes(f) * f->hash_size);
    f->num_elements = 0;
    // Only the start is stamped again. If the profiler is disabled, the end stays at zero, and
    // zelk_flof_calc_diff_current_time turns the negative span into 0.
    f->start_time = now();
    f->requests &= ~ZELK_FLOF_REQ_RESET;
    ZELK_DPRINT_NOTICE(kTrace, "%s: Reset flofiler %s\n", FLOF_WHERE, f->name);
}

void do_disable(zelk_flofiler *f) {
    f->enabled = 0;
    f->countdown = 0x7FFFFFFF;
    f->mode = ZELK_FLOF_MODE_IDLE;
    f->end_cycles_total = read_cycles();
    // Freezes the elapsed time: once enabled is 0, zelk_flof_calc_diff_current_time measures up to
    // this stamp and no longer to the present. The elements stay, so the results can still be
    // printed.
    f->end_time = now();
    f->requests &= ~ZELK_FLOF_REQ_DISABLE;
    ZELK_DPRINT_NOTICE(kTrace, "%s: Finished counting at %llu on flofiler %s\n", FLOF_WHERE,
                       (unsigned long long)f->end_cycles_total, f->name);
}

uint64_t period_of(const zelk_flofiler *f) {
    uint64_t end = f->enabled ? 0 : f->end_cycles_total;
    return end - f->start_cycles_total;
}

// The cycle total that reported() scales to, or 0 for no scaling. The factor is 2 * ratio + 1,
// which is 257 for a ratio of 128, and the product is capped at the period: with 10 evaluation
// cycles, 2570 becomes 2000 if the period is 2000.
uint64_t scale_of(const zelk_flofiler *f) {
    if (f->sample_ratio <= 1)
        return 0;
    uint64_t scale = (2ull * f->sample_ratio + 1) * f->eval_cycles;
    uint64_t period = period_of(f);
    return scale < period ? scale : period;
}

uint64_t reported(const zelk_flofiler *f, uint64_t value) {
    uint64_t scale = scale_of(f);
    // Spreads the scale over the elements in proportion to their cycles: with scale 2000 and
    // flow_cycles 500, a value of 50 is reported as 200. If either is 0 the raw value is returned,
    // which also prevents a division by zero.
    return (scale && f->flow_cycles) ? value * scale / f->flow_cycles : value;
}

// Whether an element belongs to a pivot's statistics.
bool selected(const zelk_flofiler *f, zelk_flof_element *e, uint32_t pivot) {
    // Key word 0 holds the pivot index that zelk_flof_finish_flow_ex wrote there, so one
    // comparison separates the pivots that share the table.
    if (e->events == 0 || elem_keys(e)[0] != pivot)
        return false;
    if (!g_skip_empty_keys)
        return true;
    // The search starts after the pivot index, which says nothing about the key itself. A profiler
    // with ksz 1 has no further words, so with the skip on none of its elements is selected.
    for (uint32_t j = 1; j < f->ksz; ++j)
        if (elem_keys(e)[j])
            return true;
    return false;
}

// "%u.%02u%%" of part in whole; 0.00% without a whole.
void percent_text(char *out, size_t n, uint64_t part, uint64_t whole) {
    // Integer arithmetic in hundredths of a percent, rounded down: 1 of 3 gives 3333, printed as
    // 33.33%.
    uint64_t hundredths = whole ? part * 10000 / whole : 0;
    std::snprintf(out, n, "%u.%02u%%", static_cast<unsigned>(hundredths / 100),
                  static_cast<unsigned>(hundredths % 100));
}

void print_titles(const char **titles, uint32_t count, const char *sep) {
    // As in default_format, "%.0s" swallows the separator before the first title. A missing title
    // prints as empty text, so the separators still line up with the words.
    for (uint32_t i = 0; i < count; ++i)
        zelk_us_adaptor_kdprintf_no_prefix(i ? "%s%s" : "%.0s%s", sep,
                                           (titles && titles[i]) ? titles[i] : "");
}

void print_profiler(zelk_flofiler *f, int command) {
    if (!f) {
        zelk_us_adaptor_kdprintf("%s: NULL flofiler\n", FLOF_WHERE);
        return;
    }
    uint64_t period = period_of(f);
    uint32_t elapsed = zelk_flof_calc_diff_current_time(f, 0);
    if (zelk_apps_env_kind == ZELK_ENV_ACCEL) {
        if (!f->flow_cycles)
            return;
        zelk_us_adaptor_kdprintf_no_prefix("===========================================\n");
        zelk_us_adaptor_kdprintf_no_prefix("NOVU thread number %d\n", 0);
        zelk_us_adaptor_kdprintf_no_prefix("Started counting at 0x%x for %d.%06d seconds\n",
                                           f->start_time.seconds, elapsed / 1000000,
                                           elapsed % 1000000);
        zelk_us_adaptor_kdprintf_no_prefix("All period is %llu cycles\n",
                                           (unsigned long long)period);
        zelk_us_adaptor_kdprintf_no_prefix("CPU frequency %lluMhz\n",
                                           (unsigned long long)(elapsed ? period / elapsed : 0));
        zelk_us_adaptor_kdprintf_no_prefix(
            "The flow sample took %llu cycles %u%% of All period\n",
            (unsigned long long)f->flow_cycles,
            static_cast<unsigned>(period ? f->flow_cycles * 100 / period : 0));
        g_thread_cycles_sum += f->flow_cycles;
        return;
    }
    zelk_us_adaptor_kdprintf_no_prefix("Printing stats for '%s' flofiler. status: %s\n", f->name,
                                       f->enabled ? "ENABLED" : "disabled");
    zelk_us_adaptor_kdprintf_no_prefix("Key size %u, Value size %u\n", f->ksz, f->vsz);
    // elapsed is in microseconds, so the quotient is whole seconds and the remainder fills six
    // digits: 2500000 prints as 2.500000.
    zelk_us_adaptor_kdprintf_no_prefix("Started counting at 0x%x for %d.%06d seconds\n",
                                       f->start_time.seconds, elapsed / 1000000, elapsed % 1000000);
    zelk_us_adaptor_kdprintf_no_prefix("All period is %llu cycles\n", (unsigned long long)period);
    // Cycles per microsecond equal megahertz: 3000000 cycles in 1000 microseconds give 3000. An
    // elapsed time of 0 prints 0 instead of dividing by it.
    zelk_us_adaptor_kdprintf_no_prefix("CPU frequency %lluMhz\n",
                                       (unsigned long long)(elapsed ? period / elapsed : 0));
    zelk_us_adaptor_kdprintf_no_prefix("Number of instances %d\n", 1);
    zelk_us_adaptor_kdprintf_no_prefix(
        "All flows samples took %llu cycles %u%% of All period\n",
        (unsigned long long)f->flow_cycles,
        static_cast<unsigned>(period ? f->flow_cycles * 100 / period : 0));
    zelk_us_adaptor_kdprintf_no_prefix("Maximum depth reached %d\n", f->max_depth_reached);
    if (f->bad_depths)
        zelk_us_adaptor_kdprintf_no_prefix("erroneous depths %d\n", f->bad_depths);
    if (f->hash_full_flags)
        zelk_us_adaptor_kdprintf_no_prefix("full hash table 0x%x\n", f->hash_full_flags);
    zelk_us_adaptor_kdprintf_no_prefix("Number of elements in the hash is %u\n", f->num_elements);
    if (!f->num_elements)
        return;
    // Command 3 prints comma-separated rows; any other value gives the tab-separated table, so 4
    // and 5 look the same.
    const bool csv = command == 3;
    if (csv) {
        for (uint32_t i = 0; i < f->ksz; ++i)
            zelk_us_adaptor_kdprintf_no_prefix(
                "%s,", (f->key_titles && f->key_titles[i]) ? f->key_titles[i] : "");
        zelk_us_adaptor_kdprintf_no_prefix("Cycles,AggCycles,Events");
        for (uint32_t i = 0; i < f->vsz; ++i)
            zelk_us_adaptor_kdprintf_no_prefix(
                ",%s", (f->value_titles && f->value_titles[i]) ? f->value_titles[i] : "");
        zelk_us_adaptor_kdprintf_no_prefix("\n");
    } else {
        print_titles(f->key_titles, f->ksz, " ");
        zelk_us_adaptor_kdprintf_no_prefix(
            "\t%s\t\n", "Cycles\tCycles %\tAgg Cycles\tAgg Cycles %\tEvents\tCycles/Event");
        print_titles(f->value_titles, f->vsz, " ");
        zelk_us_adaptor_kdprintf_no_prefix("\n");
    }
    for (uint32_t slot = 0; slot < f->hash_size; ++slot) {
        zelk_flof_element *e = element_at(f, slot);
        // Skips free slots, and so also keeps the division of cycles by events further down from
        // dividing by zero.
        if (!e->events)
            continue;
        uint64_t cycles = reported(f, e->cycles), agg = reported(f, e->agg_cycles);
        f->key_format(elem_keys(e), f->ksz, csv ? "," : " ");
        if (csv) {
            zelk_us_adaptor_kdprintf_no_prefix(",%llu,%llu,%u,", (unsigned long long)cycles,
                                               (unsigned long long)agg, e->events);
        } else {
            char pc[32], pa[32];
            // flow_cycles is 0 in this build: the shares print as 0.00%.
            percent_text(pc, sizeof pc, cycles, f->flow_cycles);
            percent_text(pa, sizeof pa, agg, f->flow_cycles);
            zelk_us_adaptor_kdprintf_no_prefix(
                "\t%llu\t%s\t%llu\t%s\t%u\t%llu ", (unsigned long long)cycles, pc,
                (unsigned long long)agg, pa, e->events, (unsigned long long)(cycles / e->events));
        }
        f->value_format(elem_values(f, e), f->vsz, csv ? "," : " ");
        zelk_us_adaptor_kdprintf_no_prefix("\n");
    }
}

void apply_command(zelk_flofiler *f) {
    switch (g_command) {
    case 0:
        if (f->enabled) {
            // Only a request is set, because flows may be open. zelk_flof_finish_flow_ex carries
            // it out when an outermost flow ends, so that flow is still counted.
            f->requests |= ZELK_FLOF_REQ_DISABLE;
            ZELK_DPRINT_NOTICE(kTrace, "%s: Set Reset Request on flofiler %s\n", FLOF_WHERE,
                               f->name);
        } else {
            ZELK_DPRINT_NOTICE(kTrace, "%s: flofiler already disabled\n", FLOF_WHERE);
        }
        break;
    case 1:
        if (!f->enabled) {
            // Enabling restarts the clock but does not clear the elements, so counts from an
            // earlier run keep growing unless a reset comes between.
            f->start_cycles_total = read_cycles();
            f->start_time = now();
            f->enabled = 1;
            f->countdown = 1;
            f->mode = ZELK_FLOF_MODE_SAMPLE;
            ZELK_DPRINT_NOTICE(kTrace, "%s: Started counting at %llu on flofiler %s\n", FLOF_WHERE,
                               (unsigned long long)f->start_cycles_total, f->name);
        } else {
            ZELK_DPRINT_NOTICE(kTrace, "%s: flofiler already enabled\n", FLOF_WHERE);
        }
        break;
    case 2:
        zelk_flof_reset(f);
        break;
    case 3:
    case 4:
    case 5:
        print_profiler(f, g_command);
        break;
    case 111:
        // Unlike command 2, this does not wait for the open flows to end. Their later finish calls
        // find current_depth at -1 and are counted in bad_depths.
        do_reset(f);
        break;
    default:
        break;
    }
}

} // namespace

// Points at a profiler in the list without owning it: zelk_flof_start_counting_flow sets it by
// name, and zelk_flof_fini clears it when that profiler goes away.
zelk_flofiler *zelk_flofiler_active = nullptr;

// Builds a disabled profiler, or returns nullptr with everything allocated so far freed. It has no
// pivots yet, so finished flows add no elements until zelk_flof_update_pivot_db_mask or
// zelk_flof_copy_pivot_masks_to_flof supplies masks. The caller ends it with zelk_flof_fini.
zelk_flofiler *zelk_flof_init(uint32_t ksz, uint32_t vsz, uint32_t hash_size, const char *name,
                              int instance) {
    // A profiler without key words would hash and print nothing, and its first-word pivot
    // index would land outside the key words.
    if (ksz == 0 || ksz > ZELK_FLOF_MAX_KSZ) {
        ZELK_DPRINT_NOTICE(kArgs, "%s: key size %u > %u (max key size)\n", FLOF_WHERE, ksz,
                           (unsigned)ZELK_FLOF_MAX_KSZ);
        return nullptr;
    }
    // 0x80000000 is the largest power of two in 32 bits. For a larger request the doubling loop
    // below would shift size to 0 and never end.
    if (hash_size > 0x80000000u) {
        ZELK_DPRINT_NOTICE(kArgs, "%s: Could not allocate memory for flofiler hashtable\n",
                           FLOF_WHERE);
        return nullptr;
    }
    void *mem = ZT_KMALLOC(sizeof(zelk_flofiler), "zelk_flof_init");
    if (!mem) {
        ZELK_DPRINT_NOTICE(kArgs, "%s: Could not allocate memory for flofiler\n", FLOF_WHERE);
        return nullptr;
    }
    auto *f = static_cast<zelk_flofiler *>(mem);
    // Must come before the first failure path, since free_profiler decides by null pointers what
    // there is to free.
    std::memset(f, 0, sizeof *f);
    f->vsz = vsz;
    f->ksz = ksz;
    // The pointer is kept, not copied, so the name must outlive the profiler; messages and the
    // search by name read it later.
    f->name = name ? name : "";
    f->current_depth = -1;
    f->elem_size = (ksz + vsz) * 4;
    // Each profiler draws its own seeds, so the same key can sit in different slots of two
    // profilers, and elements cannot be carried over by slot number.
    ztrand_gen(f->seeds, sizeof f->seeds);
    const size_t words = static_cast<size_t>(ZELK_FLOF_MAX_DEPTH) * (ksz + vsz);
    f->frame_words =
        static_cast<uint32_t *>(ZT_KMALLOC(sizeof(uint32_t) * words, "zelk_flof_init"));
    if (!f->frame_words) {
        ZELK_DPRINT_NOTICE(kArgs, "%s: Could not allocate memory for keys and values\n",
                           FLOF_WHERE);
        free_profiler(f);
        return nullptr;
    }
    std::memset(f->frame_words, 0, sizeof(uint32_t) * words);
    for (int d = 0; d < ZELK_FLOF_MAX_DEPTH; ++d) {
        // One block serves all depths, each taking ksz + vsz words. With ksz 3 and vsz 2, depth 2
        // has its keys from word 10 and its values from word 13.
        f->frames[d].keys = f->frame_words + static_cast<size_t>(d) * (ksz + vsz);
        f->frames[d].values = f->frames[d].keys + ksz;
    }
    // Rounds up to a power of two for the mask in slot_of: 100 becomes 128, and 0 becomes 1.
    uint32_t size = 1;
    while (size < hash_size)
        size <<= 1;
    f->hash_size = size;
    f->elements = static_cast<uint8_t *>(ZT_KMALLOC(element_bytes(f) * size, "zelk_flof_init"));
    if (!f->elements) {
        ZELK_DPRINT_NOTICE(kArgs, "%s: Could not allocate memory for flofiler hashtable\n",
                           FLOF_WHERE);
        ZELK_DPRINT_NOTICE(kArgs, "%s: Could not allocate hash table\n", FLOF_WHERE);
        free_profiler(f);
        return nullptr;
    }
    std::memset(f->elements, 0, element_bytes(f) * size);
    // Linked only once every allocation has succeeded, so the failure paths above never have to
    // unlink.
    f->next = g_list;
    g_list = f;
    f->key_format = default_format;
    f->value_format = default_format;
    f->stats_cb = default_stats;
    ZELK_DPRINT_NOTICE(kTrace, "%s: Allocated '%s' flofiler successfully ksz %u vsz %u\n",
                       FLOF_WHERE, f->name, ksz, vsz);
    (void)instance;
    return f;
}

void zelk_flof_fini(zelk_flofiler *flof, int instance) {
    (void)instance;
    if (!flof)
        return;
    // link is the address of the pointer that leads to the current profiler, so removing the head
    // and removing a later one are the same store.
    for (zelk_flofiler **link = &g_list; *link; link = &(*link)->next) {
        if (*link == flof) {
            *link = flof->next;
            break;
        }
    }
    if (zelk_flofiler_active == flof)
        zelk_flofiler_active = nullptr;
    free_profiler(flof);
}

// Opens a frame one level down (depth -1) or at an explicit depth, and returns its depth, also
// through out_depth. A refused call returns -1, opens nothing and, if there is a profiler, adds to
// bad_depths. In evaluation mode no frame is opened either, and the current depth comes back.
int zelk_flof_start_flow_ex(zelk_flofiler *f, const char *name, int *out_depth, int reset_keys,
                            int depth) {
    if (!f) {
        if (out_depth)
            *out_depth = -1;
        return -1;
    }
    // An evaluation round only stamps the counter, so that the matching finish call can measure
    // what a start and finish pair costs by itself.
    if (f->mode == ZELK_FLOF_MODE_EVALUATE) {
        f->eval_start = read_cycles();
        ZELK_DPRINT_NOTICE(kTrace, "%s: Started evaluate flow at %llu(%s)\n", FLOF_WHERE,
                           (unsigned long long)f->eval_start, name ? name : "");
        if (out_depth)
            *out_depth = f->current_depth;
        return f->current_depth;
    }
    int next;
    if (depth == -1) {
        if (f->current_depth >= ZELK_FLOF_MAX_DEPTH - 1) {
            ZELK_DPRINT_NOTICE("Z_FLOF",
                               "%s: Bad parameters 3: flofiler %p, current_depth %d max depth %d "
                               "depth %d\n",
                               FLOF_WHERE, static_cast<void *>(f), f->current_depth,
                               ZELK_FLOF_MAX_DEPTH, depth);
            if (f->current_depth > ZELK_FLOF_MAX_DEPTH - 2) {
                // Prints the names of the open flows from the innermost to the outermost on one
                // line, joined by "<--" and closed by the newline at depth 0.
                for (int d = f->current_depth; d >= 0; --d)
                    ZELK_DPRINT_NOTICE("Z_FLOF", d ? "%s<--" : "%s\n",
                                       f->frames[d].name ? f->frames[d].name : "");
            }
            ++f->bad_depths;
            if (out_depth)
                *out_depth = -1;
            return -1;
        }
        next = f->current_depth + 1;
    } else {
        // A negative depth would index frames before the first; refuse it like one too deep.
        if (depth >= ZELK_FLOF_MAX_DEPTH || depth < 0) {
            ZELK_DPRINT_NOTICE(kTrace,
                               "%s: Bad parameters 2: flofiler %p, current_depth %d max depth %d "
                               "depth %d\n",
                               FLOF_WHERE, static_cast<void *>(f), f->current_depth,
                               ZELK_FLOF_MAX_DEPTH, depth);
            ++f->bad_depths;
            if (out_depth)
                *out_depth = -1;
            return -1;
        }
        // An unexpected depth is counted as an error but still used: the caller's number wins over
        // the profiler's own.
        if (depth != f->current_depth + 1) {
            ZELK_DPRINT_NOTICE(kTrace,
                               "%s: Bad parameters 1: flofiler %p, current_depth %d max depth %d "
                               "depth %d\n",
                               FLOF_WHERE, static_cast<void *>(f), f->current_depth,
                               ZELK_FLOF_MAX_DEPTH, depth);
            ++f->bad_depths;
        }
        next = depth;
    }
    f->current_depth = next;
    if (static_cast<uint32_t>(next) > f->max_depth_reached)
        f->max_depth_reached = next;
    if (out_depth)
        *out_depth = next;
    zelk_flofiler_frame &fr = f->frames[next];
    // A nested flow starts with its parent's keys, so a key set once holds for the flows opened
    // below it. Depth 0 has no parent frame to copy from and must take the clearing branch. Values
    // are not inherited and start at 0.
    if (next == 0 || reset_keys)
        std::memset(fr.keys, 0, sizeof(uint32_t) * f->ksz);
    else
        std::memcpy(fr.keys, f->frames[next - 1].keys, sizeof(uint32_t) * f->ksz);
    std::memset(fr.values, 0, sizeof(uint32_t) * f->vsz);
    fr.start_cycles = read_cycles();
    fr.child_cycles = 0;
    // The pointer is kept, so the name must stay valid while the flow is open; the listing of open
    // flows above may print it.
    fr.name = name;
    ZELK_DPRINT_NOTICE(kTrace, "%s: Started flow at %llu current depth %d depth %d reset %d (%s)\n",
                       FLOF_WHERE, (unsigned long long)fr.start_cycles, f->current_depth, depth,
                       reset_keys, name ? name : "");
    return next;
}

void zelk_flof_set_key_ex(zelk_flofiler *f, uint32_t index, uint32_t value) {
    if (!f || index >= f->ksz || f->current_depth < 0) {
        ZELK_DPRINT_NOTICE(kArgs,
                           "%s: Bad parameters: flofiler %p, offset %u, ksz %u, current "
                           "depth %d\n",
                           FLOF_WHERE, static_cast<void *>(f), index, f ? f->ksz : 0,
                           f ? f->current_depth : -1);
        return;
    }
    // Flows opened below this one later copy the word unless they reset their keys; those already
    // open do not see it. Word 0 is overwritten with the pivot index when the flow finishes, so a
    // value set there is not recorded.
    f->frames[f->current_depth].keys[index] = value;
}

void zelk_flof_set_val_ex(zelk_flofiler *f, uint32_t index, uint32_t value, int mode) {
    if (!f || index >= f->vsz || f->current_depth < 0) {
        ZELK_DPRINT_NOTICE(kArgs,
                           "%s: Bad parameters: flofiler %p, offset %u, vsz %u, current "
                           "depth %d\n",
                           FLOF_WHERE, static_cast<void *>(f), index, f ? f->vsz : 0,
                           f ? f->current_depth : -1);
        return;
    }
    uint32_t &slot = f->frames[f->current_depth].values[index];
    // Mode 1 adds to the value gathered so far in this flow, any other mode replaces it. The
    // element gets the result only when the flow finishes.
    slot = mode == 1 ? slot + value : value;
}

// Closes the current flow: adds it to one element per pivot, passes its time to the parent, and
// serves pending requests once the outermost flow ends. Returns the depth that is then current, so
// -1 after an outermost flow, but 1 when a reset was carried out.
int zelk_flof_finish_flow_ex(zelk_flofiler *f, const char *name, int depth) {
    if (!f)
        return -1;
    const char *n = name ? name : "";
    if (f->mode == ZELK_FLOF_MODE_EVALUATE) {
        uint64_t diff = read_cycles() - f->eval_start;
        // Gathers the cost of empty start and finish pairs, which scale_of uses. No frame was
        // opened for this round, so the depth is returned unchanged.
        f->eval_cycles += diff;
        f->mode = ZELK_FLOF_MODE_IDLE;
        f->countdown = f->sample_ratio;
        ZELK_DPRINT_NOTICE(
            kTrace, "%s: Finished flow diff %llu, total evaluated cycles %llu (%s)\n", FLOF_WHERE,
            (unsigned long long)diff, (unsigned long long)f->eval_cycles, n);
        return f->current_depth;
    }
    if (f->current_depth < 0) {
        ZELK_DPRINT_NOTICE(kTrace, "%s: Bad parameters: flofiler %p, current_depth %d < 0 (%s)\n",
                           FLOF_WHERE, static_cast<void *>(f), f->current_depth, n);
        ++f->bad_depths;
        return f->current_depth;
    }
    const int cur = f->current_depth;
    zelk_flofiler_frame &fr = f->frames[cur];
    // On a depth mismatch nothing is recorded and no request is served, but the frame is still
    // closed at the end.
    if (depth == -1 || depth == cur) {
        uint64_t diff = read_cycles() - fr.start_cycles;
        for (uint32_t i = 0; i < f->num_pivots; ++i) {
            // The pivot index goes into the key, so pivots with equal masks still get separate
            // elements. Bit 0 of each stored mask is set, which keeps this word in the hash and
            // the comparison.
            fr.keys[0] = i;
            zelk_flof_element *e = lookup(f, fr.keys, f->pivot_masks[i]);
            if (!e) {
                ZELK_DPRINT_NOTICE(kTrace, "%s: Could not get element\n", FLOF_WHERE);
                // The remaining pivots miss this flow as well, while its time is still passed on
                // below.
                break;
            }
            // cycles is the flow's own time and agg_cycles includes nested flows. A flow of 100
            // cycles whose children took 30 and 20 adds 50 to the first and 100 to the second.
            e->cycles += diff - fr.child_cycles;
            e->agg_cycles += diff;
            ++e->events;
            uint32_t *v = elem_values(f, e);
            for (uint32_t j = 0; j < f->vsz; ++j)
                v[j] += fr.values[j];
        }
        if (cur > 0) {
            // The whole time is handed up, including that of deeper flows, so each parent
            // subtracts only its direct children.
            f->frames[cur - 1].child_cycles += diff;
        } else {
            f->flow_cycles += diff;
            ZELK_DPRINT_NOTICE(kTrace, "%s: Finished flow diff %llu current depth %d (%s)\n",
                               FLOF_WHERE, (unsigned long long)diff, cur, n);
            // Requests are served only here, where no other frame is open. A reset goes first and
            // returns at once, leaving a pending disable to the next outermost finish.
            if (f->requests & ZELK_FLOF_REQ_RESET) {
                do_reset(f);
                // Must not fall through: do_reset has already put current_depth at -1, and the
                // decrement at the end would make it -2.
                return 1;
            }
            if (f->requests & ZELK_FLOF_REQ_DISABLE)
                do_disable(f);
        }
    } else {
        ZELK_DPRINT_NOTICE(kTrace,
                           "%s: Bad parameters: flofiler %p, current_depth %d != user depth %d "
                           "(%s)\n",
                           FLOF_WHERE, static_cast<void *>(f), cur, depth, n);
        ++f->bad_depths;
    }
    // With sampling on, the round after an outermost flow measures the profiler's own cost instead
    // of recording a flow.
    if (cur == 0 && f->sample_ratio > 1) {
        f->mode = ZELK_FLOF_MODE_EVALUATE;
        f->countdown = f->sample_ratio;
    }
    return --f->current_depth;
}

int zelk_flof_update_pivot_db_mask(zelk_flofiler *f, const uint32_t *masks, uint32_t count) {
    if (!f || (count && !masks) || count > ZELK_FLOF_MAX_PIVOTS) {
        ZELK_DPRINT_NOTICE(kArgs, "%s: ERROR: offset Pivot Table :%d<%d - masks has not set\n",
                           FLOF_WHERE, ZELK_FLOF_MAX_PIVOTS, (int)count);
        return -1;
    }
    // Clears the whole table, so masks beyond a smaller count do not linger. A count of 0 leaves
    // no pivots. Elements already stored keep the keys made under the old masks.
    std::memset(f->pivot_masks, 0, sizeof f->pivot_masks);
    // Bit j selects key word j, and bit 0 is forced on for the pivot index: mask 0x6 is stored as
    // 0x7 and groups by words 1 and 2 within its pivot.
    for (uint32_t i = 0; i < count; ++i)
        f->pivot_masks[i] = masks[i] | 1u;
    f->num_pivots = count;
    return 0;
}

void zelk_flof_copy_pivot_masks_to_flof(zelk_flofiler *dst, const zelk_flofiler *src) {
    if (!dst || !src)
        return;
    // Prepares dst for zelk_flof_add_normalized_stats_to_flof, which masks keys with dst's own
    // masks. Left at 0, a mask would merge all keys into one element.
    std::memcpy(dst->pivot_masks, src->pivot_masks, sizeof dst->pivot_masks);
    dst->num_pivots = src->num_pivots;
}

void zelk_flof_set_formatting(zelk_flofiler *f, zelk_flof_format_fn key_format,
                              zelk_flof_format_fn value_format, zelk_flof_stats_fn stats_cb) {
    if (!f)
        return;
    // A null callback selects the default, so the printing and statistics code can call all three
    // without testing them.
    f->key_format = key_format ? key_format : default_format;
    f->value_format = value_format ? value_format : default_format;
    f->stats_cb = stats_cb ? stats_cb : default_stats;
}

// The title arrays are kept by pointer and must outlive their use in printing. Without them the
// columns get empty titles.
void zelk_flof_set_titles(zelk_flofiler *f, const char **key_titles, uint32_t ksz,
                          const char **value_titles, uint32_t vsz) {
    if (!f)
        return;
    // Titles shorter than the profiler's words would be read past their end.
    f->key_titles = ksz >= f->ksz ? key_titles : nullptr;
    f->value_titles = vsz >= f->vsz ? value_titles : nullptr;
}

void zelk_flof_start_counting_flow(zelk_flofiler *flof) {
    if (!flof) {
        ZELK_DPRINT_NOTICE(kArgs,
                           "%s: NULL flofiler - can't assign an uninitialized flof to be "
                           "active_flof, no counting will be performed\n",
                           FLOF_WHERE);
        return;
    }
    if (zelk_apps_env_kind != ZELK_ENV_USER_SPACE && zelk_apps_env_kind != ZELK_ENV_ACCEL)
        return;
    zelk_flofiler *found = nullptr;
    // Matches by name, not by pointer. New profilers go to the head of the list, so among equal
    // names the newest becomes active, even if flof is an older one.
    for (zelk_flofiler *f = g_list; f && !found; f = f->next)
        if (std::strcmp(f->name, flof->name) == 0)
            found = f;
    if (!found) {
        ZELK_DPRINT_NOTICE(kTrace, "%s: flofiler %s does not exist tid %d \n", FLOF_WHERE,
                           flof->name, 0);
    } else {
        zelk_flofiler_active = found;
        found->sample_ratio = static_cast<uint32_t>(g_sample_ratio);
        ZELK_DPRINT_NOTICE(kTrace, "%s: Set active flofiler to %s\n", FLOF_WHERE, found->name);
    }
    if (!zelk_flofiler_active) {
        ZELK_DPRINT_NOTICE(kTrace,
                           "%s: Should set active flofiler first, zt ctl set string "
                           "zelk_flofiler_active 'name'\n",
                           FLOF_WHERE);
        return;
    }
    // The command goes to whichever profiler is active, which is the previous one if the name was
    // not found.
    apply_command(zelk_flofiler_active);
}

void zelk_flof_reset(zelk_flofiler *f) {
    if (!f)
        return;
    // While counting is on, flows may be open, so the reset waits for the next outermost finish; a
    // disabled profiler is cleared at once.
    if (f->enabled) {
        f->requests |= ZELK_FLOF_REQ_RESET;
        ZELK_DPRINT_NOTICE(kTrace, "%s: Set Reset Request (0x%x) on flofiler %s\n", FLOF_WHERE,
                           f->requests, f->name);
        return;
    }
    ZELK_DPRINT_NOTICE(kTrace, "%s: flofiler %s disabled Reset it\n", FLOF_WHERE, f->name);
    do_reset(f);
}

// Hands each selected element of a pivot to stats_cb and returns the number of calls, including
// the one that stopped the walk with a nonzero answer. Period and elapsed time are taken once, so
// all calls see the same figures.
int zelk_flof_get_stats(zelk_flofiler *f, uint32_t pivot) {
    if (!f || !f->num_elements)
        return 0;
    uint64_t period = period_of(f);
    uint32_t elapsed = zelk_flof_calc_diff_current_time(f, 0);
    int calls = 0;
    for (uint32_t slot = 0; slot < f->hash_size; ++slot) {
        zelk_flof_element *e = element_at(f, slot);
        if (!selected(f, e, pivot))
            continue;
        ++calls;
        if (f->stats_cb(elem_keys(e), f->ksz, elem_values(f, e), f->vsz, reported(f, e->cycles),
                        reported(f, e->agg_cycles), e->events, period, elapsed))
            break;
    }
    return calls;
}

int zelk_flof_add_normalized_stats_to_flof(zelk_flofiler *dst, const zelk_flofiler *src,
                                           uint32_t pivot, uint32_t *out_elapsed_us,
                                           uint64_t normalizing_cycles) {
    if (!dst) {
        ZELK_DPRINT_NOTICE(kArgs, "%s: dst flof is NULL\n", FLOF_WHERE);
        return -1;
    }
    if (!src)
        return -1;
    // Both sizes must match because the keys and values of src are read with the word counts of
    // dst.
    if (dst->vsz != src->vsz || dst->ksz != src->ksz) {
        ZELK_DPRINT_NOTICE(kArgs,
                           "%s: flofiler val size isnt equal between src(%u) and dst(%u) "
                           "flofilers\n",
                           FLOF_WHERE, src->vsz, dst->vsz);
        return -1;
    }
    if (out_elapsed_us)
        *out_elapsed_us = zelk_flof_calc_diff_current_time(src, 0);
    if (pivot >= ZELK_FLOF_MAX_PIVOTS)
        return -1;
    uint64_t period = period_of(src);
    for (uint32_t slot = 0; slot < src->hash_size; ++slot) {
        zelk_flof_element *e = element_at(src, slot);
        if (!selected(src, e, pivot))
            continue;
        // The key is hashed again with dst's seeds and masks, and elements that become equal under
        // those masks are added together.
        zelk_flof_element *d = lookup(dst, elem_keys(e), dst->pivot_masks[pivot]);
        if (!d) {
            ZELK_DPRINT_NOTICE(kTrace, "%s: Could not get element_dst\n", FLOF_WHERE);
            // Elements merged before this point stay in dst, so a failed call may leave a partial
            // sum.
            return -1;
        }
        // Rescales cycles from src's period to the requested one: 50 cycles in a period of 200
        // become 250 when normalizing to 1000. With a period of 0 the cycles are left out, while
        // events and values still add up.
        if (period) {
            d->cycles += reported(src, e->cycles) * normalizing_cycles / period;
            d->agg_cycles += reported(src, e->agg_cycles) * normalizing_cycles / period;
        }
        d->events += e->events;
        uint32_t *dv = elem_values(dst, d), *sv = elem_values(src, e);
        for (uint32_t j = 0; j < dst->vsz; ++j)
            dv[j] += sv[j];
    }
    return 0;
}

uint32_t zelk_flof_calc_diff_current_time(const zelk_flofiler *f, int force_now) {
    if (!f)
        return 0;
    zelk_flof_time end = (f->enabled || force_now) ? now() : f->end_time;
    // Signed 64-bit arithmetic lets the microsecond part go negative and borrow from the seconds:
    // from 3 s 900000 to 5 s 100 is 2000000 - 899900 = 1100100. An end before the start gives 0.
    int64_t us = (static_cast<int64_t>(end.seconds) - f->start_time.seconds) * 1000000 +
                 (static_cast<int64_t>(end.micros) - f->start_time.micros);
    return us > 0 ? static_cast<uint32_t>(us) : 0;
}

// ---- seams ----

void zelk_flof_test_settings(int command, int sample_ratio, int skip_empty_keys) {
    // A negative argument leaves its setting as it is, so a test can change one without knowing
    // the others.
    if (command >= 0)
        g_command = command;
    if (sample_ratio >= 0)
        g_sample_ratio = sample_ratio;
    if (skip_empty_keys >= 0)
        g_skip_empty_keys = skip_empty_keys;
}

void zelk_flof_test_set_mode(zelk_flofiler *f, uint32_t mode) {
    if (f)
        f->mode = mode;
}

zelk_flof_element *zelk_flof_test_element(zelk_flofiler *f, uint32_t slot) {
    // The element may be a free slot; events tells whether it is in use.
    return (f && slot < f->hash_size) ? element_at(f, slot) : nullptr;
}

void zelk_flof_print(zelk_flofiler *f, int command) {
    print_profiler(f, command);
}
