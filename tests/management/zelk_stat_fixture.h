// What the statistics tests share: a product root of their own (so the configuration file
// is private to the test), Z_STAT messages captured, names no other test or run shares, and
// the registry emptied afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "management/zelk_stat_conf.h"
#include "platform/plat_os.h"
#include "platform/plat_product.h"
#include "support/output_capture.h"
#include "support/temp_dir.h"
#include "zelk_stat.h"
#include "zelk_us_adaptor.h"

// A name no other process or test of this run uses: base, the pid and a counter.
inline std::string unique_name(const char *base) {
    static std::atomic<int> counter{0};
    return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

class StatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zelk_stat_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        plat_product_set_root(root_.c_str());
        zelk_stat_conf_set_path(nullptr);
        tdAddTopic("Z_STAT", ZELK_DEBUG_SEVERITY_NOTICE, 5);
    }
    void TearDown() override {
        zelk_stat_server_unregister_all_producers();
        plat_td_reset();
        plat_product_set_root(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string conf_file() const { return root_ + "/conf/QMV_conf.C"; }

    std::string root_;
    OutputCapture out_;
};
