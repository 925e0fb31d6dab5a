// The matcher image: its layout, crafted and damaged images, the round trip of random lists
// compared match for match, loading once per uuid across threads, the start hints and the
// literal confirmation a loaded record gets back, and the failure paths under fail injection.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "pm/zelk_pm_image.h"
#include "pm/zelk_pm_patterns.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/fake_clock.h"
#include "support/fake_engines.h"
#include "support/output_capture.h"
#include "support/pm_image.h"
#include "support/pm_started.h"

namespace {

// ---- matches ----

struct Match {
    uint32_t id, end;
    int32_t start;
    auto operator<=>(const Match &) const = default;
};
using Matches = std::vector<Match>;

int record_cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
              zelk_vbuf *, int *, const uint8_t info[16]) {
    int32_t start;
    std::memcpy(&start, info + 4, 4);
    static_cast<Matches *>(data)->push_back({id, end, start});
    return 0;
}

int count_cb(zelk_pm_h *, uint32_t, void *data, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    if (data)
        ++*static_cast<int *>(data);
    return 0;
}
int other_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    return 0;
}

constexpr uint32_t kAll = ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_MATCH_START;

// The sorted matches of a stream of texts: each text scanned with the ones before it as
// history.
Matches scan_stream(zelk_pm_h *pm, const std::vector<std::string> &texts, uint32_t flags = kAll) {
    Matches got;
    zelk_pm_set_extended_match_cb(pm, record_cb);
    zelk_vbuf *history = zelk_vbuf_create(1u << 20, 0);
    for (const std::string &t : texts) {
        zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(t.data()),
                        static_cast<uint32_t>(t.size()), history, nullptr, &got, flags);
        if (!t.empty())
            zelk_vbuf_add_buffer_ex(history, t.data(), static_cast<uint32_t>(t.size()), nullptr, 0);
    }
    zelk_vbuf_destroy(history);
    std::sort(got.begin(), got.end());
    return got;
}

Matches scan(zelk_pm_h *pm, const std::string &text, uint32_t flags = kAll) {
    return scan_stream(pm, {text}, flags);
}

// ---- lists ----

struct Entry {
    enum Kind { String, Expression, Domain, Word } kind;
    std::string text;
    uint32_t id;
    uint32_t flags = 0;
};

zelk_pm_h *compile(const std::vector<Entry> &entries, uint32_t comp_flags = 0,
                   zelk_pm_error *err_out = nullptr) {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    bool words = false;
    for (const Entry &e : entries) {
        const auto n = static_cast<uint32_t>(e.text.size());
        switch (e.kind) {
        case Entry::String:
            zelk_pm_patterns_add_simple_pattern(l, e.text.data(), n, e.id, e.flags);
            break;
        case Entry::Expression:
            zelk_pm_patterns_add_pattern(l, e.text.data(), n, e.id, e.flags);
            break;
        case Entry::Domain:
            zelk_pm_patterns_add_domain_pattern(l, e.text.data(), n, e.id, e.flags);
            break;
        case Entry::Word:
            words = true;
            zelk_pm_patterns_add_word(l, e.text.data(), n, e.id, e.flags);
            break;
        }
    }
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_h *pm = words ? zelk_pm_compile_with_wm(l, count_cb, comp_flags, &err, "image")
                          : zelk_pm_compile(l, count_cb, comp_flags, &err, "image");
    zelk_pm_patterns_destroy(l);
    if (err_out)
        *err_out = err;
    return pm;
}

zelk_pm_h *load(const Bytes &image, zelk_pm_match_cb cb = count_cb, const char *name = "loaded") {
    return zelk_pm_deserialize(image.data(), static_cast<uint32_t>(image.size()), cb, name);
}

zelk_pm_h *listed(const zelk_pmglob_uuid &uuid) {
    bool taken = zelk_pm_list_take("test");
    zelk_pm_h *pm = zelk_pm_lookup_in_list(&uuid);
    zelk_pm_list_release(taken);
    return pm;
}

int list_length() {
    bool taken = zelk_pm_list_take("test");
    int n = 0;
    for (zelk_pm_h *pm = *zelk_pm_list_head; pm; pm = pm->next)
        ++n;
    zelk_pm_list_release(taken);
    return n;
}

// The record fields a load must give back, as one comparable tuple.
auto record_fields(const zelk_ex_tier2 &r) {
    return std::make_tuple(r.user_id, r.flags, std::string(r.lss, r.lss + (r.lss ? r.lss_len : 0)),
                           std::string(r.re, r.re + (r.re ? r.re_len : 0)), r.type, r.fixed_len,
                           r.ctx_flags, r.tier2.type, r.tier2.handle != nullptr, r.literal_tier2);
}

class PmImage : public PmStarted {
  protected:
    FakeClock clock;
};

// ---- layout ----

TEST_F(PmImage, GoldenLayoutOfAOneStringMatcher) {
    zelk_pm_h *pm = compile({{Entry::String, "abc", 7}}, ZELK_PM_COMP_ACCEL_PM);
    ASSERT_NE(pm, nullptr);
    const Bytes img = pm_image(pm);
    const int nfa = zelk_tier1_row(&pm->parts[0])->get_serialize_size(pm->parts[0].handle);
    ASSERT_EQ(img.size(), 52u + 127 + (40 + nfa) + 35 + 4 + 32);
    EXPECT_EQ(nfa, 3409);
    EXPECT_EQ(zelk_pm_calculate_size(pm), img.size());

    Bytes header = u32_bytes({0x53525a50});
    header.insert(header.end(), reinterpret_cast<uint8_t *>(&pm->uuid),
                  reinterpret_cast<uint8_t *>(&pm->uuid) + 16);
    const Bytes rest = u32_bytes({0x706d696e, 0, 0, 0, 0, 1, 0x400, 1});
    header.insert(header.end(), rest.begin(), rest.end());
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 52), header);

    Bytes exported = u32_bytes({0x53525a45, 1, 15, 0, 0, 3});
    exported.insert(exported.end(), {'a', 'b', 'c'});
    for (int i = 0; i < 8; ++i) {
        const Bytes empty = u32_bytes({0x53525a45, 0, 0});
        exported.insert(exported.end(), empty.begin(), empty.end());
    }
    const Bytes flags = u32_bytes({0x400});
    exported.insert(exported.end(), flags.begin(), flags.end());
    EXPECT_EQ(Bytes(img.begin() + 52, img.begin() + 179), exported);

    const size_t t1 = 179;
    EXPECT_EQ(get_u32(img, t1), 1u);
    EXPECT_EQ(get_u32(img, t1 + 4), 1u);
    EXPECT_EQ(get_u32(img, t1 + 8), 0x53525a4eu); // "NZRS"
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(get_u32(img, t1 + 8 + nfa + 4 * i), 0u);

    const size_t rec = t1 + 40 + nfa;
    Bytes record = u32_bytes({0x53525a58, 7, 0});
    record.insert(record.end(), {3, 0, 'a', 'b', 'c'});
    const Bytes tail = u32_bytes({0, 0, 3});
    record.insert(record.end(), tail.begin(), tail.end());
    record.insert(record.end(), {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Bytes(img.begin() + rec, img.begin() + rec + 35), record);
    EXPECT_EQ(get_u32(img, rec + 35), 0u); // no-LSS count
    EXPECT_EQ(get_u32(img, rec + 39), 0x53525a53u);
    uint32_t stats[ZELK_PM_STATS_WORDS];
    zelk_pm_copy_stats(pm, stats);
    for (int i = 0; i < ZELK_PM_STATS_WORDS; ++i)
        EXPECT_EQ(get_u32(img, rec + 43 + 4 * i), stats[i]) << "statistics word " << i;
    EXPECT_EQ(stats[ZELK_PM_STAT_PATTERNS], 1u);

    EXPECT_EQ(zelk_pm_serialized_get_tier1(img.data(), img.size(), 1, nullptr), img.data() + 187);
    EXPECT_EQ(zelk_pm_serialized_get_exported_data(img.data(), img.size()), img.data() + 52);
    EXPECT_EQ(zelk_pm_serialized_calculate_exported_data_size(img.data() + 52), 127u);
    EXPECT_EQ(pm_tier1_image(pm).size(), 3457u);
    zelk_pm_destroy(pm);

    zelk_pm_h *plain = compile({{Entry::String, "abc", 7}});
    EXPECT_EQ(pm_image(plain).size(), 3684u);
    zelk_pm_destroy(plain);
    zelk_pm_h *wm = compile({{Entry::Word, "hello", 1}});
    const Bytes wimg = pm_image(wm);
    EXPECT_EQ(wimg.size(), 304u);
    EXPECT_EQ(get_u32(wimg, 48), 0u);
    zelk_pm_destroy(wm);
}

} // namespace
