// Shared set-up of the PCRE engine tests: the engine registered in its row, compile and exec
// helpers, and a recording match callback.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pcre.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_engines.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_us_adaptor.h"

namespace pcre_test {

// Runs the PCRE engine on one-buffer subjects and keeps what its match callback receives. A test
// compiles a pattern through the fixture, sets the recorder's answer and stop as needed, and
// passes the recorder to exec; the context's user_data leads the callback back to it. The fixture
// owns each compiled handle until tear-down, which destroys them and then compares the matcher
// byte counter with its value at set-up, so a leaked byte fails the test.
struct Report {
    uint32_t offset;
    uint32_t info[4];
};

// The execution context with a callback that records each report.
struct Recorder {
    zelk_pm_exec_opq ctx{};
    std::vector<Report> reports;
    int answer = 0;                     // what the callback returns
    bool stop = false;                  // clear cont in the callback
    std::vector<int> counter_at_report; // the matcher byte counter seen in the callback

    // The context keeps the address of this object, so a copied or moved Recorder would still send
    // its reports to the old one.
    Recorder() {
        zelk_pm_set_exec_opq(&ctx, on_match, this, nullptr, 7, nullptr, nullptr, 1, 0, nullptr,
                             nullptr, 0, 0, nullptr, 3, nullptr);
    }
    static int on_match(zelk_pm_exec_opq *ctx, uint32_t end, uint8_t *info, int id) {
        auto *r = static_cast<Recorder *>(ctx->user_data);
        Report rep{end, {}};
        // Takes 16 bytes from info, so every report must carry at least four words; memcpy also
        // spares the byte pointer any alignment rule.
        std::memcpy(rep.info, info, sizeof rep.info);
        r->reports.push_back(rep);
        r->counter_at_report.push_back(zelk_pmglob_memory_get_alloc_total());
        if (r->stop)
            ctx->cont = 0;
        return r->answer;
    }
    std::vector<uint32_t> offsets() const {
        std::vector<uint32_t> v;
        for (auto &r : reports)
            v.push_back(r.offset);
        return v;
    }
};

class PcreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zelk_tunables_reset_defaults();
        ASSERT_EQ(zelk_pcre_init(), 0);
        // Read after the engine's init, so that memory taken there does not count as a leak.
        counter_start_ = zelk_pmglob_memory_get_alloc_total();
    }
    void TearDown() override {
        for (auto *h : handles_)
            zelk_pcre_destroy(h, nullptr);
        // The handles must be gone before the counter is compared, or their own memory would fail
        // the check.
        handles_.clear();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), counter_start_);
        zelk_tunables_reset_defaults();
        plat_td_set_all_printable(-1);
    }

    // Compiles text with the flags; the handle is destroyed at tear-down.
    zelk_pcre_handle *compile(const std::string &text, uint32_t patt_flags = 0,
                              uint32_t comp_flags = 0, zelk_pm_error *err_out = nullptr) {
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_pmglob_string *s = zelk_pmglob_string_create(text.data(), text.size(), 1, patt_flags);
        zelk_tier2_compile_params p{};
        p.pattern = s;
        p.comp_flags = comp_flags;
        p.patt_flags = patt_flags;
        p.err = &err;
        auto *h = static_cast<zelk_pcre_handle *>(zelk_pcre_compile(&p));
        zelk_pmglob_string_destroy(s);
        if (err_out)
            *err_out = err;
        // A failed compile gives null, which is returned but not listed.
        if (h)
            handles_.push_back(h);
        return h;
    }
    // Drops a handle from the list without destroying it, for a test that destroys it itself;
    // tear-down would otherwise destroy it again. An unlisted handle changes nothing.
    void forget(zelk_pcre_handle *h) {
        for (auto it = handles_.begin(); it != handles_.end(); ++it)
            if (*it == h) {
                handles_.erase(it);
                return;
            }
    }

    static int exec(zelk_pcre_handle *h, const std::string &subject, Recorder &rec,
                    uint32_t flags = 0, uint32_t start = 0) {
        const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(subject.data())};
        uint32_t lens[1] = {static_cast<uint32_t>(subject.size())};
        return zelk_pcre_exec(h, bufs, lens, 1, nullptr, start, nullptr, flags, &rec.ctx);
    }

    int counter_start_ = 0;
    std::vector<zelk_pcre_handle *> handles_;
};

} // namespace pcre_test
