// First-tier results: the record, and its making from a first-tier hit queue.
#pragma once

#include <cstdint>

#include "zelk_pm.h"
#include "zelk_queue.h"

struct zelk_pm_tier1_match {
    uint32_t id;     // internal pattern id
    uint32_t offset; // end offset
};

struct zelk_pm_tier1_result {
    uint32_t flags; // bit 0: error, must not be applied
    uint32_t policy_update_id;
    uint32_t matches_num;
    zelk_pm_tier1_match *matches; // zt allocation of 8 * matches_num bytes, NULL for 0
    uint32_t ref_cnt;
};

enum : uint32_t { ZELK_PM_TIER1_RESULT_ERROR = 1 };

// Takes the queue (destroyed in every case) into a new result *out. 0 or -1.
int zelk_pm_convert_tier1_result(zelk_queue *queue, zelk_pm_tier1_result **out);
