// A fixture for tests that run whole matchers: the matcher core started with the build's
// engines, and the matcher byte counter back where it was when the test ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pm/zelk_pm_engines.h"
#include "pm/zelk_pm_handle.h"
#include "zelk_htab.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_sm.h"

// How many matchers the PM list holds.
inline int pm_list_length() {
    const bool taken = zelk_pm_list_take("test");
    int n = 0;
    for (zelk_pm_h *pm = *zelk_pm_list_head; pm; pm = pm->next)
        ++n;
    zelk_pm_list_release(taken);
    return n;
}

// First-tier row 1 as a test parameter: the build's thin NFA, or the SM engine in its place.
enum class Row1 { ThinNfa, Sm };
// Before zelk_pm_init; zelk_pm_engines_test_reset_pairs puts the build's engine back.
inline void row1_select(Row1 engine) {
    if (engine == Row1::Sm)
        zelk_pm_engines_test_set_pair(1, ZELK_TIER1_THIN_NFA, {zelk_sm_register, zelk_sm_fini});
}
inline std::string row1_name(const ::testing::TestParamInfo<Row1> &info) {
    return info.param == Row1::Sm ? "Sm" : "ThinNfa";
}

class PmStarted : public ::testing::Test {
  protected:
    void SetUp() override {
        bytes0_ = zelk_pmglob_memory_get_alloc_total();
        // start-up step 4: the REM row creates its states table in the registry
        ASSERT_EQ(zelk_htab_ini(), 0);
        ASSERT_EQ(zelk_pm_init(), 0);
    }
    void TearDown() override {
        zelk_pm_fini();
        zelk_htab_fini();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes0_);
    }
    // A list filled by add, compiled by build; NULL (with a test failure) when it does not
    // compile. The list is freed either way.
    static zelk_pm_h *
    compiled(const std::function<void(zelk_pm_patterns *)> &add,
             const std::function<zelk_pm_h *(zelk_pm_patterns *, zelk_pm_error *)> &build) {
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        add(l);
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_pm_h *pm = build(l, &err);
        zelk_pm_patterns_destroy(l);
        EXPECT_NE(pm, nullptr) << (err.message ? err.message : "");
        return pm;
    }

  private:
    int bytes0_ = 0;
};

// A pattern list filled by chained adds, each expected to succeed; freed at scope exit.
struct PmList {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    PmList() = default;
    PmList(const PmList &) = delete;
    PmList &operator=(const PmList &) = delete;
    ~PmList() { zelk_pm_patterns_destroy(l); }
    PmList &str(std::string_view s, uint32_t id, uint32_t flags = 0) {
        EXPECT_EQ(zelk_pm_patterns_add_simple_pattern(l, s.data(), static_cast<uint32_t>(s.size()),
                                                      id, flags),
                  0);
        return *this;
    }
    PmList &re(std::string_view s, uint32_t id, uint32_t flags = 0) {
        EXPECT_EQ(
            zelk_pm_patterns_add_pattern(l, s.data(), static_cast<uint32_t>(s.size()), id, flags),
            0);
        return *this;
    }
    PmList &word(std::string_view s, uint32_t id) {
        EXPECT_EQ(zelk_pm_patterns_add_word(l, s.data(), static_cast<uint32_t>(s.size()), id, 0),
                  0);
        return *this;
    }
};
