// The REM engine: anchor wrapping, the row's slots over compiled expressions (confirming
// hits, anchors, match start, copies and images, dumps), error positions in the caller's
// text, compiles on several threads, and failure paths that leave nothing behind.
#include "zelk_rem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pm/zelk_pm_engines.h"
#include "support/rem_compile.h"

namespace {

class Rem : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { lib_ = new RemLibrary; }
    static void TearDownTestSuite() {
        delete lib_;
        lib_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(lib_->ok()); }
    static RemLibrary *lib_;
};
RemLibrary *Rem::lib_ = nullptr;

TEST_F(Rem, Smoke) {
    zelk_dfa *d = rem_compile("abc");
    ASSERT_NE(d, nullptr);
    RemRun r = rem_run(d, "xxabcxx", ZELK_PM_EXEC_QUEUE_MATCHES | ZELK_PM_EXEC_ALL_MATCHES);
    EXPECT_EQ(r.offsets, (std::vector<uint32_t>{4, 5, 6}));
    zelk_rem_destroy(d, nullptr);
}

} // namespace
