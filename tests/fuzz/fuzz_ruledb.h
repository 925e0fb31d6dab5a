// The rule-state databases' side of the fuzz targets: a sample PM set for seeds, and its
// forms (the set's flat form, each database's flat form and PM data); new listed sets.
#pragma once

#include <cstdint>
#include <vector>

#include "zelk_pm_set.h"

struct FuzzSetForms {
    std::vector<uint8_t> set, set_pm_data;       // the PM set's flat form and PM data
    std::vector<uint8_t> states, states_pm_data; // the states database's
    std::vector<uint8_t> inspect, inspect_pm_data;
};
// A set derived from a compiled one: states a, b, c; groups g1 {a, b} and g2 {c}; keys k, l;
// functions f (inspect and vqcode), h; the derived set adds state d, key m and function i
// as its PM data.
const FuzzSetForms &fuzz_sample_set_forms();

// A new empty PM set, listed as a host's copy is (so that an image naming it loads), under
// uuid when given; aborts when one cannot be made.
zelk_pm_set *fuzz_listed_set(const zelk_pmglob_uuid *uuid = nullptr);
