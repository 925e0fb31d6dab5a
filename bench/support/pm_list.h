// The end-to-end benchmarks' pattern list, built once for every benchmark that compiles or
// loads it: 1,000 dictionary literals and 100 literal-anchored expressions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelk_pm.h"

namespace zbench {

constexpr uint32_t kPmLiterals = 1000, kPmExpressions = 100;

struct PmPatterns {
    std::vector<std::string> literals;    // id i
    std::vector<std::string> expressions; // id kPmLiterals + i
};
const PmPatterns &pm_patterns();

// zelk_apps_init once per process, with an empty host.
void start_library();

// The list (literals only, or with the expressions), for the caller to destroy.
zelk_pm_patterns *pm_list(bool with_expressions);

// The list compiled with match callback cb; exits with a message when it does not compile.
zelk_pm_h *pm_matcher(bool with_expressions, zelk_pm_match_cb cb, const char *name = "bench");

} // namespace zbench
