// First-tier results: created by a first-tier-only run, shared by reference count, moved as
// a flat form, and compared with what an acceleration device produced.
#include "pm/zelk_pm_results.h"

#include <climits>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"

namespace {

// The result and its match array are allocated and freed under this one tag, whichever function
// builds the result.
constexpr const char *kTag = "zelk_pm_create_tier1_result";
// The flat form opens with three 32-bit words: flags, policy_update_id and matches_num. The
// reference count belongs to the object in memory and is not carried.
constexpr uint64_t kHeader = 12;

// Each match adds two 32-bit words, so 3 matches take 12 + 24 = 36 bytes. The sum is 64-bit
// because a 32-bit one would wrap for large counts before the callers could compare it with
// INT32_MAX.
uint64_t form_size(uint64_t n) {
    return kHeader + 8 * n;
}

// Copes with a null result by printing zeros, since the comparison below dumps both sides even
// when one of them is missing.
void dump_result(const zelk_pm_tier1_result *r) {
    zelk_us_adaptor_kdprintf("\tflags=0x%x\n", r ? r->flags : 0);
    zelk_us_adaptor_kdprintf("\tref_count=%u\n", r ? r->ref_cnt : 0);
    zelk_us_adaptor_kdprintf("\tpolicy_update_id=%u\n", r ? r->policy_update_id : 0);
    zelk_us_adaptor_kdprintf("\tmatches_num=%u\n", r ? r->matches_num : 0);
    zelk_us_adaptor_kdprintf("\tMatches:\n");
    for (uint32_t i = 0; r && i < r->matches_num; ++i)
        zelk_us_adaptor_kdprintf("\t\t[%d]: id=%u, offset=%u.\n", (int)i, r->matches[i].id,
                                 r->matches[i].offset);
}

} // namespace

// Returns a result with zeroed matches and one reference, which belongs to the caller. The largest
// count accepted is 268435454, whose form takes 2147483644 bytes; one more match would pass
// INT32_MAX. For n = 0 no array is allocated and matches stays null.
zelk_pm_tier1_result *zelk_pm_tier1_result_create(uint32_t n) {
    // The form's size must stay an int for the callers' length words.
    if (form_size(n) > INT32_MAX) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to allocate matches.", __func__);
        return nullptr;
    }
    auto *r = static_cast<zelk_pm_tier1_result *>(ZT_KMALLOC(sizeof(zelk_pm_tier1_result), kTag));
    if (!r) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to allocate tier 1 result.", __func__);
        return nullptr;
    }
    *r = {0, 0, n, nullptr, 1};
    if (n) {
        r->matches = static_cast<zelk_pm_tier1_match *>(
            ZT_KMALLOC(sizeof(zelk_pm_tier1_match) * static_cast<size_t>(n), kTag));
        if (!r->matches) {
            ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to allocate matches.", __func__);
            ZT_KFREE(r, sizeof(zelk_pm_tier1_result), kTag);
            return nullptr;
        }
        std::memset(r->matches, 0, sizeof(zelk_pm_tier1_match) * static_cast<size_t>(n));
    }
    return r;
}

// Frees at once, whatever the reference count says, so holders of a shared result should use
// zelk_pm_tier1_result_dec_ref_cnt. The array's size is computed from matches_num, which therefore
// must not change after creation.
void zelk_pm_tier1_result_destroy(zelk_pm_tier1_result *r) {
    if (!r)
        return;
    if (r->matches)
        ZT_KFREE(r->matches, sizeof(zelk_pm_tier1_match) * static_cast<size_t>(r->matches_num),
                 kTag);
    ZT_KFREE(r, sizeof(zelk_pm_tier1_result), kTag);
}

// Hands back the same pointer so that taking a reference can be part of an assignment. The count
// is a plain integer, so callers on different threads need their own locking.
zelk_pm_tier1_result *zelk_pm_tier1_result_inc_ref_cnt(zelk_pm_tier1_result *r) {
    if (r)
        ++r->ref_cnt;
    return r;
}

void zelk_pm_tier1_result_dec_ref_cnt(zelk_pm_tier1_result *r) {
    if (!r)
        return;
    // The comparison sees the count before the decrement: going from 2 to 1 keeps the result, and
    // going from 1 to 0 destroys it.
    if (r->ref_cnt-- == 1)
        zelk_pm_tier1_result_destroy(r);
}

uint32_t zelk_pm_tier1_result_get_matches_num(const zelk_pm_tier1_result *r) {
    return r ? r->matches_num : 0;
}

// The cast loses nothing, because create refuses any count whose form would exceed INT32_MAX.
uint32_t zelk_pm_tier1_result_get_serialized_size(const zelk_pm_tier1_result *r) {
    return r ? static_cast<uint32_t>(form_size(r->matches_num)) : 0;
}

int zelk_pm_tier1_result_is_error(const zelk_pm_tier1_result *r) {
    return r ? static_cast<int>(r->flags & ZELK_PM_TIER1_RESULT_ERROR) : 0;
}

void zelk_pm_tier1_result_set_error(zelk_pm_tier1_result *r) {
    if (r)
        r->flags |= ZELK_PM_TIER1_RESULT_ERROR;
}

// Here len is output only. The buffer must already have room for
// zelk_pm_tier1_result_get_serialized_size bytes, because its real size is not passed in. On
// failure *len is left as it was.
int zelk_pm_tier1_result_serialize(const zelk_pm_tier1_result *r, void *out, int *len) {
    if (!r || !out || !len) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    ZELK_DPRINT_INFO("Z_PM",
                     "%s: serializing result: flags=0x%x, matches_num=%u, "
                     "policy_update_id=%u.\n",
                     __func__, r->flags, r->matches_num, r->policy_update_id);
    uint64_t size = form_size(r->matches_num);
    uint8_t *cursor = static_cast<uint8_t *>(out);
    uint32_t left = static_cast<uint32_t>(size);
    zk::image_writer w(&cursor, &left);
    w.u32(r->flags);
    w.u32(r->policy_update_id);
    w.u32(r->matches_num);
    for (uint32_t i = 0; i < r->matches_num; ++i) {
        w.u32(r->matches[i].id);
        w.u32(r->matches[i].offset);
    }
    // The writer is checked once after all the words, so a failed call may already have written
    // part of the form.
    if (!w.ok())
        return -1;
    *len = static_cast<int>(size);
    return 0;
}

// Returns a new result holding one reference, or null. On success *len becomes the size of the
// form itself, so a caller can step over it to whatever follows; extra bytes after the form are
// not an error.
zelk_pm_tier1_result *zelk_pm_tier1_result_deserialize(const void *bytes, int *len) {
    if (!bytes || !len) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: ERROR: Failed to create tier1 result.", __func__);
        return nullptr;
    }
    const int available = *len;
    uint8_t *cursor = const_cast<uint8_t *>(static_cast<const uint8_t *>(bytes));
    uint32_t left = available > 0 ? static_cast<uint32_t>(available) : UINT32_MAX;
    zk::image_reader in(&cursor, &left, nullptr, nullptr);
    uint32_t flags = 0, policy = 0, n = 0;
    in.u32(flags);
    in.u32(policy);
    in.u32(n);
    const uint64_t size = form_size(n);
    // The count comes from the bytes, so it is checked before it decides the size of an
    // allocation. With *len = 30 and a count of 3, the form would need 36 bytes and is refused.
    if (!in.ok() || size > INT32_MAX ||
        (available > 0 && size > static_cast<uint64_t>(available))) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: ERROR: Failed to create tier1 result.", __func__);
        return nullptr;
    }
    zelk_pm_tier1_result *r = zelk_pm_tier1_result_create(n);
    if (!r) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: ERROR: Failed to create tier1 result.", __func__);
        return nullptr;
    }
    r->flags = flags;
    r->policy_update_id = policy;
    for (uint32_t i = 0; i < n; ++i) {
        in.u32(r->matches[i].id);
        in.u32(r->matches[i].offset);
    }
    // A read that failed in the loop leaves a half-filled result, which must not reach the caller.
    if (!in.ok()) {
        zelk_pm_tier1_result_destroy(r);
        ZELK_DPRINT_ERR("Z_ERROR", "%s: ERROR: Failed to create tier1 result.", __func__);
        return nullptr;
    }
    *len = static_cast<int>(size);
    ZELK_DPRINT_INFO("Z_PM",
                     "%s: Result deserialized: flags=0x%x, matches_num=%u, "
                     "policy_update_id=%u.\n",
                     __func__, r->flags, r->matches_num, r->policy_update_id);
    return r;
}

// Returns 1 when both results agree in count, flags and each match in order, else 0. The same
// matches in a different order count as a difference. policy_update_id is dumped but takes no part
// in the comparison.
int zelk_pm_tier1_validate_soc_result(const zelk_pm_tier1_result *sim,
                                      const zelk_pm_tier1_result *dev) {
    const char *f = __func__;
    bool equal = false;
    if (!sim || !dev) {
        zelk_us_adaptor_kdprintf(ZELK_INVALID_ARGS, f);
    } else if (sim->matches_num != dev->matches_num) {
        zelk_us_adaptor_kdprintf("%s: ERROR: Results don't have the same match number. Simulation "
                                 "match number=%u, SoC match number=%u.\n",
                                 f, sim->matches_num, dev->matches_num);
    } else if (sim->flags != dev->flags) {
        zelk_us_adaptor_kdprintf("%s: ERROR: Results don't have the same flags. Simulation match "
                                 "flags=0x%x, SoC match flags=0x%x.\n",
                                 f, sim->flags, dev->flags);
    } else {
        equal = true;
        // Stops at the first difference, so only one mismatch is described before the full dumps.
        for (uint32_t i = 0; i < sim->matches_num && equal; ++i) {
            if (sim->matches[i].id != dev->matches[i].id) {
                zelk_us_adaptor_kdprintf("%s: ERROR: Result %d doesn't have the same match ID. "
                                         "Simulation match ID=%u, SoC match ID=%u\n",
                                         f, (int)i, sim->matches[i].id, dev->matches[i].id);
                equal = false;
            } else if (sim->matches[i].offset != dev->matches[i].offset) {
                zelk_us_adaptor_kdprintf("%s: ERROR: Result %d doesn't have same match offset. "
                                         "Simulation match offset=%u, SoC match offset=%u.\n",
                                         f, (int)i, sim->matches[i].offset, dev->matches[i].offset);
                equal = false;
            }
        }
    }
    if (equal)
        return 1;
    zelk_us_adaptor_kdprintf("Simulation Results:\n");
    // Both dumps come before the assertion, so the data is already printed if the assertion stops
    // the program.
    dump_result(sim);
    zelk_us_adaptor_kdprintf("SoC Results:\n");
    dump_result(dev);
    ZELK_ASSERT_MSG("%s: Simulation result doesn't match SoC result!\n", f);
    return 0;
}

// A null queue is valid input and gives an empty result. On failure *out stays null.
int zelk_pm_convert_tier1_result(zelk_queue *queue, zelk_pm_tier1_result **out) {
    const char *f = "zelk_pm_convert_tier1_result";
    *out = nullptr;
    // The size is read once, before dequeuing shrinks the queue, and sets both the array size and
    // the loop count.
    uint32_t n = queue ? static_cast<uint32_t>(zelk_queue_size(queue)) : 0;
    zelk_pm_tier1_result *r = zelk_pm_tier1_result_create(n);
    if (!r) {
        ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to create tier1 result.", f);
        if (queue)
            zelk_queue_cleanup(queue);
        return -1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(queue));
        if (!m) {
            ZELK_DPRINT_ERR("Z_ERROR", "%s: Failed to dequeue match from tier1_queue.", f);
            // The matches still queued go with the queue, and those already copied go with the
            // result.
            zelk_queue_cleanup(queue);
            zelk_pm_tier1_result_destroy(r);
            return -1;
        }
        r->matches[i] = {static_cast<uint32_t>(m->id), m->offset};
        ZELK_DPRINT_INFO("Z_PM", "%s: Match was added. id=%u, offset=%u.\n", f, r->matches[i].id,
                         r->matches[i].offset);
        // Each dequeued record is owned here. Its id and offset have been copied by now, so it can
        // be freed.
        zelk_pmglob_match_data_free(m);
    }
    // The queue has been emptied by the loop, but the queue object itself still has to go.
    if (queue)
        zelk_queue_cleanup(queue);
    *out = r;
    return 0;
}
