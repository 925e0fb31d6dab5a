// The DOMAIN engine through its row: host-name boundaries over history and buffer 0, the
// match record it reports, its image word and its refusals.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plat_os.h"
#include "pm/zelk_domain_mgr.h"
#include "pm/zelk_pm_engines.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"
#include "zelk_vbuf.h"

namespace {

struct Loud {
    Loud() { plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO); }
    ~Loud() { plat_td_set_all_printable(-1); }
};

class Domain : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(zelk_domain_init(), 0); }
    void TearDown() override { zelk_domain_fini(); }
    const zelk_tier2_ops &row() const { return zelk_tier2_table[ZELK_TIER2_DOMAIN]; }
};

struct Report {
    uint32_t offset;
    int32_t info[4];
    int id;
};

struct Seen {
    std::vector<Report> reports;
    int answer = 0;
};

int on_match(zelk_pm_exec_opq *ctx, uint32_t end, uint8_t *info, int id) {
    auto *s = static_cast<Seen *>(ctx->user_data);
    Report r{end, {}, id};
    std::memcpy(r.info, info, sizeof r.info);
    s->reports.push_back(r);
    return s->answer;
}

// Runs the row's exec over text with the first split bytes as history (in chunks of three)
// and the rest as buffer 0; the hit is the domain's text ending at end. -2: no report.
struct Outcome {
    int rc;
    int64_t reported;
};

Outcome run(const zelk_tier2_ops &row, const std::string &text, size_t split, uint32_t end,
            uint16_t hint, Seen *seen = nullptr) {
    Seen local;
    Seen &s = seen ? *seen : local;
    zelk_vbuf *vbuf = nullptr;
    if (split) {
        vbuf = zelk_vbuf_create(4096, 0);
        for (size_t at = 0; at < split; at += 3)
            zelk_vbuf_add_buffer_ex(vbuf, text.data() + at,
                                    static_cast<uint32_t>(std::min<size_t>(3, split - at)), nullptr,
                                    0);
    }
    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(text.data()) + split};
    uint32_t lens[1] = {static_cast<uint32_t>(text.size() - split)};
    zelk_pm_exec_opq ctx{};
    zelk_pm_set_exec_opq(&ctx, on_match, &s, nullptr, 5, bufs, lens, 1, 0, vbuf, nullptr, end, hint,
                         nullptr, 0, nullptr);
    const uint32_t start = end + 1 - hint;
    const size_t before = s.reports.size();
    int rc = row.exec(ZELK_DOMAIN_HANDLE, bufs, lens, 1, vbuf, start, nullptr, 0, &ctx);
    zelk_vbuf_destroy(vbuf);
    int64_t reported = s.reports.size() > before ? int64_t(s.reports.back().offset) : -2;
    return {rc, reported};
}

TEST_F(Domain, HostNameBoundariesAtEverySplit) {
    struct Case {
        std::string domain;
        std::string text;
        int64_t expected; // offset of the domain's first byte, -2 for none
    };
    const Case cases[] = {
        {"example.com", "http://www.example.com/index", 11},
        {"example.com", "www.example.com:8080", 4},
        {"example.com", "http://example.com", 7},
        {"example.com", "example.com/x", 0},
        {"example.com", "www/a.example.com", -2},
        {"example.com", "http://x/a.example.com", -2},
        {"example.com", "www?a.example.com", -2},
        {"example.com", "wwwexample.com", -2},
        {"example.com", "www.example.community", -2},
        {"example.com", "a//example.com", -2},
        {"example.com", "://example.com", 3},
        {"example.com/", "www.example.com/x", 4},
        {"example.com", "a.b.example.com", 4},
        {"example.com", std::string("ftp://a.example.com\0x", 21), 8},
    };
    for (const Case &c : cases) {
        const size_t at = c.text.find(c.domain);
        ASSERT_NE(at, std::string::npos) << c.text;
        const uint32_t end = static_cast<uint32_t>(at + c.domain.size() - 1);
        for (size_t split = 0; split <= c.text.size(); ++split) {
            SCOPED_TRACE(c.text + " split at " + std::to_string(split));
            Outcome r = run(row(), c.text, split, end, static_cast<uint16_t>(c.domain.size()));
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.reported, c.expected);
        }
    }
}

TEST_F(Domain, TheReportCarriesAnUnknownStart) {
    Seen seen;
    Outcome r = run(row(), "www.example.com", 2, 14, 11, &seen);
    ASSERT_EQ(r.reported, 4);
    const Report &rep = seen.reports.back();
    EXPECT_EQ(rep.id, -1);
    EXPECT_EQ(rep.info[0], 0);
    EXPECT_EQ(rep.info[1], -2);
    EXPECT_EQ(rep.info[2], 0);
    EXPECT_EQ(rep.info[3], 0);
}

TEST_F(Domain, ImpossibleHitsAndCallbackErrors) {
    Loud loud;
    {
        OutputCapture out;
        // A hint above E + 1 puts the position before the hit at -2.
        EXPECT_EQ(run(row(), "example.com", 0, 10, 12).rc, -1);
        EXPECT_TRUE(out.contains("Assert at (")) << out.text();
        EXPECT_TRUE(out.contains("is out of range, vbuf_size 0, buffer_len 11, tier1_len 12"));
    }
    {
        OutputCapture out;
        // A hit said to end past the text.
        EXPECT_EQ(run(row(), "a.example.com", 0, 40, 11).rc, -1);
        EXPECT_TRUE(out.contains("is out of range"));
    }
    {
        OutputCapture out;
        Seen seen;
        seen.answer = 3;
        EXPECT_EQ(run(row(), "a.example.com", 1, 12, 11, &seen).rc, -1);
        EXPECT_EQ(seen.reports.size(), 1u);
        EXPECT_TRUE(
            out.contains("zelk_domain_mgr_tier2_exec: user match callback returned ZELK_ERROR\n"));
    }
}

TEST_F(Domain, RowAndImageWord) {
    Loud loud;
    OutputCapture out;
    EXPECT_STREQ(row().name, "DOMAIN");
    EXPECT_EQ(row().caps, 0u);
    EXPECT_EQ(row().compile(nullptr), ZELK_DOMAIN_HANDLE);
    EXPECT_EQ(row().is_start_anchored(ZELK_DOMAIN_HANDLE), 0);
    EXPECT_EQ(row().find_match_start(ZELK_DOMAIN_HANDLE, nullptr, 0, nullptr, 0, nullptr, 0, 0),
              -2);
    EXPECT_EQ(row().duplicate(nullptr, ZELK_DOMAIN_HANDLE, nullptr), ZELK_DOMAIN_HANDLE);
    EXPECT_EQ(row().get_serialize_size(ZELK_DOMAIN_HANDLE), 4);
    EXPECT_EQ(row().is_valid(ZELK_DOMAIN_HANDLE), 1);
    EXPECT_NE(row().get_common_stats(ZELK_DOMAIN_HANDLE), nullptr);
    EXPECT_EQ(row().decompile, nullptr);
    EXPECT_EQ(row().decompile_size, nullptr);

    uint8_t img[4] = {};
    uint8_t *cursor = img;
    uint32_t left = 4;
    ASSERT_EQ(row().serialize(ZELK_DOMAIN_HANDLE, &cursor, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(std::vector<uint8_t>(img, img + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    cursor = img;
    left = 4;
    zelk_deserialize_reader r{&cursor, &left, nullptr, nullptr, nullptr};
    EXPECT_EQ(row().deserialize(nullptr, &r), ZELK_DOMAIN_HANDLE);

    // A zero word fails the record; so does a short image.
    uint8_t zero[4] = {};
    cursor = zero;
    left = 4;
    EXPECT_EQ(row().deserialize(nullptr, &r), nullptr);
    cursor = img;
    left = 3;
    EXPECT_EQ(row().deserialize(nullptr, &r), nullptr);
    EXPECT_EQ(left, 0u);

    uint8_t small[3];
    cursor = small;
    left = 3;
    EXPECT_EQ(row().serialize(ZELK_DOMAIN_HANDLE, &cursor, &left), -1);
    EXPECT_TRUE(out.contains(
        "zelk_domain_mgr_serialize_get_size: serialization buffer is too small (3 < 4)\n"))
        << out.text();
    EXPECT_EQ(row().serialize(nullptr, &cursor, &left), -1);
    EXPECT_TRUE(out.contains("zelk_domain_mgr_serialize_get_size: Invalid arguments\n"));
    zelk_deserialize_reader no_cursor{nullptr, &left, nullptr, nullptr, nullptr};
    EXPECT_EQ(row().deserialize(nullptr, &no_cursor), nullptr);
    out.clear();
    EXPECT_EQ(row().dump(ZELK_DOMAIN_HANDLE, 0), 0);
    EXPECT_TRUE(out.contains("dump is not supported for domains\n"));
}

TEST_F(Domain, ASecondInitOnlyCopiesTheRow) {
    zelk_pm_stats_common *stats = row().get_common_stats(ZELK_DOMAIN_HANDLE);
    ASSERT_EQ(zelk_domain_init(), 0);
    EXPECT_EQ(row().get_common_stats(ZELK_DOMAIN_HANDLE), stats);
}

} // namespace
