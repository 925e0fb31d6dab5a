// Around a compiled matcher: the read-only queries, the writing back of a pattern as rule
// text, the duplicate that shares the PM set, the update that recompiles a new list against
// an old matcher, and the `data` keyword's text of given bytes.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "keywords/zelk_kw_data.h"
#include "pm/zelk_pm_compile.h"
#include "pm/zelk_pm_exported.h"
#include "pm/zelk_pm_mask.h"
#include "pm/zelk_pm_patterns.h"
#include "pm/zelk_pm_stats_print.h"
#include "ruledb/zelk_pm_set.h"

namespace {

const char *const kErr = "Z_ERROR Z_PM";

// The public functions that take a matcher call this before they read its other fields, so NULL
// and a handle without the live magic are refused alike.
bool live(const zelk_pm_h *pm) {
    return pm && pm->magic == ZELK_PM_MAGIC_ALIVE;
}

// The record of the first pattern with the user id, or NULL (reported with f).
const zelk_ex_tier2 *record_of(const zelk_pm_h *pm, uint32_t user_id, const char *f) {
    const int id = zelk_pm_find_internal_id(pm, user_id, f);
    return id < 0 ? nullptr : &pm->elements[id];
}

using PmPtr = zk::owner<zelk_pm_h, zelk_pm_destroy>;

} // namespace

// ---- queries ----

uint32_t zelk_pm_get_pattern_ids_num(zelk_pm_h *pm) {
    // Returns the number of records, which is the capacity zelk_pm_get_pattern_ids needs. A 0 may
    // also mean that the handle was refused.
    if (!live(pm)) {
        ZELK_DPRINT_INFO("Z_PM", "zelk_pm_get_pattern_ids_num: Entered with NULL pm handle\n");
        return 0;
    }
    return pm->count;
}

int zelk_pm_get_pattern_ids(zelk_pm_h *pm, uint32_t *ids, uint32_t capacity) {
    const char *f = __func__;
    if (!live(pm) || !ids) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return -1;
    }
    // The capacity counts ids, not bytes. A short array is refused as a whole instead of being
    // filled in part: with 3 patterns and room for 2, nothing is written.
    if (capacity < pm->count) {
        ZELK_ASSERT_MSG(ZELK_INVALID_ARGS, f);
        return -1;
    }
    for (uint32_t i = 0; i < pm->count; ++i)
        ids[i] = pm->elements[i].user_id;
    return 0;
}

uint32_t zelk_pm_get_pattern_lss(zelk_pm_h *pm, uint32_t user_id, uint8_t *buf, uint32_t capacity) {
    const char *f = __func__;
    // A NULL buffer is accepted when the capacity is 0, and nothing is copied then.
    if (!live(pm) || (!buf && capacity)) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return 0;
    }
    const zelk_ex_tier2 *rec = record_of(pm, user_id, f);
    if (!rec || !rec->lss)
        return 0;
    // A long LSS is cut to the capacity without an error: 10 bytes into a buffer of 4 returns 4. A
    // result equal to the capacity may therefore be incomplete. No terminator is added, because
    // the LSS is bytes and not a C string.
    const uint32_t n = rec->lss_len < capacity ? rec->lss_len : capacity;
    if (n)
        std::memcpy(buf, rec->lss, n);
    return n;
}

// Unlike the LSS query, this one adds a terminator and refuses a buffer that is too small. It
// returns the length without the terminator, or 0 on failure. For a user id shared by several
// patterns, the first record answers.
uint32_t zelk_pm_get_pattern_string(zelk_pm_h *pm, uint32_t user_id, char *buf, uint32_t size) {
    const char *f = __func__;
    if (!live(pm) || !buf) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return 0;
    }
    const zelk_ex_tier2 *rec = record_of(pm, user_id, f);
    if (!rec)
        return 0;
    // A plain string or a domain has no text of its own: what its second tier was compiled from
    // is the core's rendering of it, so the caller reads the string itself.
    const bool own_text =
        rec->type == ZELK_PM_TYPE_KW ||
        (rec->type == ZELK_PM_TYPE_RE && rec->fixed_len == 0 && !rec->literal_tier2);
    // The record's own text is used for keyword rules and real expressions, and the LSS for
    // everything else. A keyword rule added with an LSS but no rule text also falls back to its
    // LSS.
    const uint8_t *text = rec->re && own_text ? rec->re : rec->lss;
    const uint32_t len = rec->re && own_text ? rec->re_len : rec->lss_len;
    if (!text || len == 0) {
        ZELK_DPRINT_ERR(kErr, "%s: No pattern string is saved for this pattern id %d\n", f,
                        (int)user_id);
        return 0;
    }
    // The sum is done in 64 bits so that the largest 32-bit length cannot wrap to 0 and pass the
    // test. A text of 10 bytes needs a size of at least 11.
    if (static_cast<uint64_t>(len) + 1 > size) {
        ZELK_DPRINT_ERR(kErr, "%s: Saved pattern size (%d) > given buffer size (%d)\n", f, (int)len,
                        (int)size);
        return 0;
    }
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    return len;
}

const char *zelk_pm_get_pm_name(zelk_pm_h *pm) {
    if (!live(pm)) {
        ZELK_DPRINT_ERR(kErr, "%s: Invalid pm handle argument\n", __func__);
        return nullptr;
    }
    // The name belongs to the matcher and must not be freed by the caller or kept beyond the
    // matcher's life.
    return pm->name;
}

uint32_t zelk_pm_get_memory_consumption(zelk_pm_h *pm) {
    if (!live(pm)) {
        ZELK_DPRINT_WRN(kErr, "%s: pm_handel is null; memory cons. will be 0\n", __func__);
        return 0;
    }
    uint32_t words[ZELK_PM_STATS_WORDS];
    zelk_pm_copy_stats(pm, words);
    return words[ZELK_PM_STAT_MEMORY];
}

zelk_tier1_s *zelk_pm_get_tier1_part_handle(zelk_pm_h *pm, uint32_t part) {
    // Only nine parts exist: a larger index would point past them.
    if (!live(pm) || part >= ZELK_PM_MAX_PARTS) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, __func__);
        return nullptr;
    }
    // Points into the matcher and is not a copy. The part may be an unused one with no engine
    // handle.
    return &pm->parts[part];
}

uint32_t zelk_pm_get_tier1_matches(zelk_pm_h *pm) {
    if (!live(pm)) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, __func__);
        return 0;
    }
    zelk_pm_tier1_sums sums;
    zelk_pm_get_tier1_stats(pm, &sums);
    return sums.matches;
}

int zelk_pm_get_set_state_keys_map(zelk_pm_h *pm, const char ***map, uint32_t *count) {
    // A matcher without a PM set has no keyword states to map, so this is an error and not an
    // empty map.
    if (!live(pm) || !pm->pm_set) {
        ZELK_DPRINT_ERR(kErr, "%s: invalid argument pm_handle (%p) pm_set (%p)\n", __func__,
                        static_cast<void *>(pm), static_cast<void *>(pm ? pm->pm_set : nullptr));
        return -1;
    }
    return zelk_pm_set_get_state_keys_map(pm->pm_set, map, count);
}

// ---- memory of a compile ----

namespace {
// Stands in for the match callback the compile takes. The matcher made below is destroyed without
// being run on any data.
int no_match(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    return 0;
}
} // namespace

int zelk_pm_get_memory_consumption_statistics(zelk_pm_patterns *list, uint32_t flags,
                                              uint32_t *bytes) {
    const char *f = __func__;
    if (!bytes) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return -1;
    }
    *bytes = 0;
    // The cost is the difference between two readings of the allocator's total around a real
    // compile: 1000 before and 5000 after gives 4000. The second reading has to come before the
    // matcher is destroyed, or its memory would already be gone from the total.
    const int before = zelk_pmglob_memory_get_alloc_total();
    zelk_pm_error err;
    zelk_pm_h *pm = list ? zelk_pm_compile(list, no_match, flags, &err, f) : nullptr;
    if (!pm) {
        zelk_us_adaptor_kdprintf("Error while trying to compile the PM - Execution is halted!\n");
        return -1;
    }
    const int after = zelk_pmglob_memory_get_alloc_total();
    *bytes = after > before ? static_cast<uint32_t>(after - before) : 0;
    zelk_pm_destroy(pm);
    return 0;
}

// ---- a pattern written back as text ----

int zelk_pm_decompile_pattern(zelk_pm_h *pm, uint32_t internal_id, char **text, int32_t *size,
                              char **part_names, uint32_t part_count, uintptr_t unused) {
    const char *f = __func__;
    if (!live(pm) || !text || !size) {
        ZELK_DPRINT_NOTICE(
            "Z_ERROR", "%s: Invalid argument: pm handle (%p), _buf (%p) _buf_size (%p)\n", f,
            static_cast<void *>(pm), static_cast<void *>(text), static_cast<void *>(size));
        return -1;
    }
    *text = nullptr;
    *size = 0;
    // This takes an internal id, an index from 0 to count - 1, and not the user id that the
    // queries above take.
    if (internal_id >= pm->count) {
        ZELK_DPRINT_ERR(kErr,
                        "%s: Illegal pattern id (%d), pattern id should be between 0 and %u\n", f,
                        (int)internal_id, pm->count);
        return -1;
    }
    // The text is made in two passes: the first asks the second tier for the length, the second
    // writes into a buffer of that size. Both must get the same part names and count, since the
    // length depends on them.
    zelk_tier2_s *t2 = &pm->elements[internal_id].tier2;
    int len = 0;
    if (zelk_tier2_decompile_size(t2, &len, part_names, part_count) != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: zelk_tier2_decompile_size failed for pattern id (%d)\n", f,
                        (int)internal_id);
        return -1;
    }
    // INT32_MAX is refused because the terminator is added next, and the sum would no longer fit
    // the int32_t size given back.
    if (len <= 0 || len == INT32_MAX) {
        ZELK_DPRINT_ERR(kErr, "%s: invalid decompiled size (%d) for pattern id (%d)\n", f, len,
                        (int)internal_id);
        return -1;
    }
    const uint32_t bytes = static_cast<uint32_t>(len) + 1;
    zk::pm_unique<char> buf(static_cast<char *>(PM_KMALLOC(bytes, f)), zk::pm_sized_free{bytes, f});
    if (!buf) {
        ZELK_DPRINT_ERR(kErr, "%s: Failed to allocate buffer for decompilation (size %d)\n", f,
                        (int)bytes);
        return -1;
    }
    std::memset(buf.get(), 0, bytes);
    if (zelk_tier2_decompile(t2, unused, buf.get(), bytes, part_names, part_count) != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: zelk_tier2_decompile failed for pattern id (%d)\n", f,
                        (int)internal_id);
        return -1;
    }
    // On success the caller owns the buffer. The size reported is that of the allocation,
    // terminator included, which a sized free needs: a text of 20 characters gives 21.
    buf.get()[len] = '\0'; // whatever the engine wrote, the text the caller reads ends here
    *text = buf.release();
    *size = static_cast<int32_t>(bytes);
    return 0;
}

// ---- duplicate ----

namespace {

// The parts' engines copied through their rows. 0, or -1 (the parts copied so far stay with
// dst).
int duplicate_parts(zelk_pm_h *dst, const zelk_pm_h *src, const char *f) {
    dst->tier1_type = src->tier1_type;
    for (uint32_t i = 0; i < ZELK_PM_MAX_PARTS; ++i) {
        const zelk_tier1_s &from = src->parts[i];
        // A part without an engine row or a handle is unused, and is skipped so that the same part
        // of dst stays as it was created.
        const zelk_tier1_ops *row = zelk_tier1_row(&from);
        if (!row || !from.handle)
            continue;
        void *copy = row->duplicate(from.handle);
        if (!copy) {
            ZELK_DPRINT_ERR(kErr, "%s: failed to duplicate the %s handle of part %u\n", f,
                            row->name, i);
            return -1;
        }
        // The type and the handle are stored together, since the type selects the row of functions
        // that can work on the handle.
        dst->parts[i] = {from.type, copy};
    }
    return 0;
}

// The ids are copied unchanged, so they are right only as long as the duplicate keeps its records
// in the same order as src.
int duplicate_no_lss(zelk_pm_h *dst, const zelk_pm_h *src) {
    for (uint32_t i = 0; i < src->no_lss_count; ++i)
        if (zelk_pm_no_lss_add(dst, src->no_lss_ids[i]) != 0)
            return -1;
    return 0;
}

} // namespace

zelk_pm_h *zelk_pm_duplicate(zelk_pm_h *pm, const char *name) {
    const char *f = __func__;
    if (!live(pm)) {
        ZELK_DPRINT_ERR(kErr, "%s: Invalid arguments; orig_pm is NULL, caller %s\n", f,
                        name ? name : "");
        return nullptr;
    }
    const zelk_pm_cbs &cur = pm->cbs[zelk_apps_current_instance];
    // From here on, dup destroys the unfinished matcher on every early return, along with whatever
    // has been copied into it so far. The creation takes only the current instance's callback, and
    // the copy below brings over those of all instances.
    PmPtr dup(zelk_pm_create_handle(pm->count, cur.match_cb, pm->compile_flags, name));
    if (!dup)
        return nullptr;
    std::memcpy(dup->cbs, pm->cbs, sizeof dup->cbs);
    // The duplicate joins the existing set instead of getting a copy, so both matchers share its
    // states. A matcher without a set skips this step.
    if (pm->pm_set && zelk_pm_join_set(dup.get(), pm->pm_set, f) != 0)
        return nullptr;
    // Beyond the engines and records, the duplicate carries the rules without an LSS and the
    // exported patterns: without them it would never run those rules, and would show an
    // acceleration engine nothing.
    if (duplicate_parts(dup.get(), pm, f) != 0 || zelk_pm_array_duplicate(dup.get(), pm) != 0 ||
        duplicate_no_lss(dup.get(), pm) != 0 || zelk_pm_copy_exported_patterns(dup.get(), pm) != 0)
        return nullptr;
    // The counters are atomics and cannot be copied with memcpy, so they go through a plain array.
    // Relaxed stores are enough because the duplicate is not yet on the list where others could
    // find it.
    uint32_t words[ZELK_PM_STATS_WORDS];
    zelk_pm_copy_stats(pm, words);
    for (int i = 0; i < ZELK_PM_STATS_WORDS; ++i)
        dup->stats[i].store(words[i], std::memory_order_relaxed);
    // The result of taking the list must be handed back to the release, which needs it to undo
    // exactly what was done. The matcher goes on the list only once it is completely filled in.
    bool taken = zelk_pm_list_take(f);
    zelk_pm_insert_to_pm_list(dup.get());
    zelk_pm_list_release(taken);
    if (!zelk_pm_validate(dup.get())) {
        ZELK_DPRINT_ERR(kErr, "%s: the duplicate of %s is not valid\n", f, pm->name);
        return nullptr; // its destroy takes it off the list
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: duplicated PM %s as PM id %d\n", f, pm->name, (int)dup->pm_id);
    // Gives up ownership, so the matcher outlives this function and the caller has to destroy it.
    return dup.release();
}

// ---- update ----

zelk_pm_h *zelk_pm_update(zelk_pm_h *old, zelk_pm_patterns *list, uint32_t flags,
                          zelk_pm_error *err, const char *name) {
    const char *f = __func__;
    // Done before the arguments are checked, so the caller finds an initialized error record even
    // when the call is refused.
    zelk_pm_error_init(err);
    if (!list || !live(old)) {
        ZELK_DPRINT_ERR(kErr, "%s: Invalid arguments; patterns: %p, old_pm %p, caller %s\n", f,
                        static_cast<void *>(list), static_cast<void *>(old), name ? name : "");
        return nullptr;
    }
    // Taken before the mappings are set up, so the recorded update time covers them as well as the
    // compile.
    const int64_t t0 = zelk_pm_now_us();
    zelk_pm_mappings mappings;
    zelk_pm_init_pm_mappings(&mappings);
    // The old matcher's set goes with the new list: its rules name the same states and
    // functions, and the compile takes a reference of its own.
    zelk_pm_h *pm = zelk_pm_compile_ex(old, old->pm_set, list, old->tier1_type,
                                       old->cbs[zelk_apps_current_instance].match_cb, flags,
                                       &mappings, err, name);
    if (!pm)
        return nullptr;
    // The compile was given the callback of the current instance only. Without this copy, the
    // other instances would lose theirs on an update.
    std::memcpy(pm->cbs, old->cbs, sizeof pm->cbs);
    pm->stats[ZELK_PM_STAT_UPDATE_US].store(zelk_pm_us_since(t0), std::memory_order_relaxed);
    return pm;
}

// ---- the data keyword's text ----

int zelk_pm_construct_kw_data_pattern(const uint8_t *bytes, uint32_t length, char **out,
                                      uint32_t *out_len) {
    return zelk_kw_data_construct_data_pattern(bytes, length, out, out_len);
}

// The length goes to the sized free, so it has to be the size the text was allocated with. The
// name passed is that of the function that made the text, not of this one. A NULL text or a zero
// length does nothing.
void zelk_pm_construct_kw_data_pattern_destroy(char *text, uint32_t length) {
    if (text && length)
        PM_KFREE(text, length, "zelk_kw_data_construct_data_pattern");
}
