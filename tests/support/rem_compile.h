// REM compilation for tests and benchmarks: the library brought up through zelk_apps_init
// (which creates the states table), and one-call compiles through the REM row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelk_dfa.h"
#include "zelk_pm.h"

class TestHost;

// zelk_apps_init with a test host for the lifetime of the object.
class RemLibrary {
  public:
    RemLibrary();
    ~RemLibrary();
    bool ok() const { return ok_; }

  private:
    std::unique_ptr<TestHost> host_;
    bool ok_ = false;
};

// zelk_rem_compile of text through a compile request (pattern id -1, as the core sets it);
// patt_flags go both on the pattern string and in the request. NULL on failure (err, when
// given, says why).
zelk_dfa *rem_compile(const std::string &text, uint32_t patt_flags = 0, uint32_t comp_flags = 0,
                      zelk_pm_error *err = nullptr);

// The same with a pattern string of the caller's (its id and flags as they are).
zelk_dfa *rem_compile_string(zelk_pmglob_string *s, uint32_t patt_flags, uint32_t comp_flags,
                             zelk_pm_error *err);

// The end offsets a tier-2 run queues over data (flags: ZELK_PM_EXEC_*), and their ids.
struct RemRun {
    int rc = 0;
    std::vector<uint32_t> offsets;
    std::vector<int32_t> ids;
};
RemRun rem_run(zelk_dfa *dfa, const std::string &data, uint32_t exec_flags = 0);
