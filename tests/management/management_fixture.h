// The fixture of the management commands' tests: a test host answered by the kernel
// simulator, started with zelk_apps_init_multik (mode 2), a temporary product root and log
// root, captured output, and the platform's answers back at their defaults afterwards.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_apps_internal.h"
#include "management/zelk_debug_internal.h"
#include "platform/plat_config.h"
#include "platform/plat_os.h"
#include "platform/plat_product.h"
#include "support/kernel_sim.h"
#include "support/output_capture.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "zelk_apps.h"

// A command's words as the host hands them over.
struct Words {
    std::vector<std::string> text;
    std::vector<char *> ptrs;
    Words(std::initializer_list<std::string> words) : text(words) { point(); }
    explicit Words(std::vector<std::string> words) : text(std::move(words)) { point(); }
    Words(const Words &other) : text(other.text) { point(); }
    int argc() const { return static_cast<int>(text.size()); }
    char **argv() { return ptrs.data(); }

  private:
    void point() {
        ptrs.clear();
        for (std::string &w : text)
            ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
};

class ManagementTest : public ::testing::Test {
  protected:
    TestHost host;
    KernelSim sim{host};
    TempDir root, logs;
    OutputCapture out;

    void SetUp() override {
        reset();
        plat_product_set_root(root.path().c_str());
        plat_log_set_root(logs.path().c_str());
        ASSERT_EQ(zelk_apps_init_multik(host.table(), 2), 0);
        host.calls.clear();
    }
    void TearDown() override {
        zelk_apps_fini();
        reset();
    }
    static void reset() {
        zelk_apps_test_reset_host();
        plat_config_test_reset_answers();
        zelk_debug_test_reset();
        plat_product_set_root(nullptr);
        plat_log_set_root(nullptr);
        dodebugprt = 0;
        g_MsgTypeThr = 0;
    }
    // Forgets what was printed and sent so far.
    void forget() {
        plat_print_flush();
        out.clear();
        sim.requests.clear();
        host.calls.clear();
    }
    // The slots called, in order ("1 9 1 10").
    std::string slots() const {
        std::string s;
        for (const HostCall &c : host.calls)
            s += (s.empty() ? "" : " ") + std::to_string(c.slot);
        return s;
    }
};
