// First-tier results: reference counts, the flat form as outside input, and the comparison
// with a device's result.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_results.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"

namespace {

// The caller owns the one reference it gets back. Null is passed on when the creation fails, which
// lets the allocation-failure test use this helper too. The first of each pair is the match id and
// the second its offset.
zelk_pm_tier1_result *make(std::vector<std::pair<uint32_t, uint32_t>> matches, uint32_t flags = 0) {
    zelk_pm_tier1_result *r = zelk_pm_tier1_result_create(static_cast<uint32_t>(matches.size()));
    if (r) {
        r->flags = flags;
        for (size_t i = 0; i < matches.size(); ++i)
            r->matches[i] = {matches[i].first, matches[i].second};
    }
    return r;
}

// Lays the words out in host byte order without padding, the layout that the serialized form is
// compared with.
std::vector<uint8_t> words(std::vector<uint32_t> w) {
    std::vector<uint8_t> out(w.size() * 4);
    std::memcpy(out.data(), w.data(), out.size());
    return out;
}

TEST(Tier1Result, EmptyResultRoundTripsInTwelveBytes) {
    zelk_pm_tier1_result *r = zelk_pm_tier1_result_create(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->matches, nullptr);
    // Twelve bytes are the three 32-bit header words, flags, policy id and count, with no pairs
    // after them.
    EXPECT_EQ(zelk_pm_tier1_result_get_serialized_size(r), 12u);
    uint8_t buf[12];
    int len = 0;
    ASSERT_EQ(zelk_pm_tier1_result_serialize(r, buf, &len), 0);
    EXPECT_EQ(len, 12);
    // The length works both ways: it goes in as the bytes available and comes back as the bytes
    // the form took.
    int in_len = 12;
    zelk_pm_tier1_result *back = zelk_pm_tier1_result_deserialize(buf, &in_len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(zelk_pm_tier1_result_get_matches_num(back), 0u);
    EXPECT_EQ(in_len, 12);
    zelk_pm_tier1_result_destroy(back);
    zelk_pm_tier1_result_destroy(r);
}

TEST(Tier1Result, FormRoundTripsFlagsPolicyAndPairs) {
    zelk_pm_tier1_result *r = make({{3, 10}, {7, 20}}, 1);
    ASSERT_NE(r, nullptr);
    r->policy_update_id = 9;
    std::vector<uint8_t> buf(zelk_pm_tier1_result_get_serialized_size(r));
    int len = 0;
    ASSERT_EQ(zelk_pm_tier1_result_serialize(r, buf.data(), &len), 0);
    // Flags 1, policy 9 and count 2 come first, then the pairs as id and offset: 12 + 2 * 8 = 28
    // bytes, the length that the read reports below.
    EXPECT_EQ(buf, words({1, 9, 2, 3, 10, 7, 20}));
    int in_len = 0; // unknown length: the count is trusted, as callers of the old form expect
    zelk_pm_tier1_result *back = zelk_pm_tier1_result_deserialize(buf.data(), &in_len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(in_len, 28);
    EXPECT_TRUE(zelk_pm_tier1_result_is_error(back));
    EXPECT_EQ(back->policy_update_id, 9u);
    // Here 1 means that the two results agree; a difference gives 0.
    EXPECT_EQ(zelk_pm_tier1_validate_soc_result(r, back), 1);
    zelk_pm_tier1_result_destroy(back);
    zelk_pm_tier1_result_destroy(r);
}

TEST(Tier1Result, BadFormsAreRefused) {
    // The count 0x20000000 times 8 bytes a pair is 2^32, which wraps to 0 in 32 bits; the form
    // would then seem to need 12 bytes, exactly what the first row offers. With the length
    // unknown, the size limit alone can refuse it. Two pairs need 28 bytes, not 20, and a header
    // needs 12, not 8.
    struct Case {
        const char *what;
        std::vector<uint32_t> form;
        int len;
    } cases[] = {
        {"a count whose size passes INT32_MAX, in 12 bytes", {0, 0, 0x20000000u}, 12},
        {"the same with the length unknown", {0, 0, 0x20000000u}, 0},
        {"two pairs announced, one given", {0, 0, 2, 1, 1}, 20},
        {"a header cut short", {0, 0}, 8},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buf = words(c.form);
        int len = c.len;
        // The tally is read before and after the call, so a result allocated ahead of the refusal
        // has to be given back.
        const int before = static_cast<int>(zt_tally_bytes());
        EXPECT_EQ(zelk_pm_tier1_result_deserialize(buf.data(), &len), nullptr) << c.what;
        EXPECT_EQ(static_cast<int>(zt_tally_bytes()), before) << c.what;
    }
}

TEST(Tier1Result, SecondDecrementOfTwoReferencesFrees) {
    const int64_t before = zt_tally_bytes();
    zelk_pm_tier1_result *r = make({{1, 1}});
    ASSERT_NE(r, nullptr);
    // Creation already counts as one reference, so this makes two, and the same pointer comes back
    // for the second holder.
    EXPECT_EQ(zelk_pm_tier1_result_inc_ref_cnt(r), r);
    zelk_pm_tier1_result_dec_ref_cnt(r);
    EXPECT_GT(zt_tally_bytes(), before);
    zelk_pm_tier1_result_dec_ref_cnt(r);
    EXPECT_EQ(zt_tally_bytes(), before);
}

TEST(Tier1Result, ValidationReportsTheFirstDifferenceAndBothResults) {
    // Three equal pairs come first, so the comparison has to reach index 3 to find offset 4
    // against 5. The first argument is reported as the simulation and the second as the SoC.
    zelk_pm_tier1_result *a = make({{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    zelk_pm_tier1_result *b = make({{0, 1}, {1, 2}, {2, 3}, {3, 5}});
    ASSERT_TRUE(a && b);
    OutputCapture out;
    EXPECT_EQ(zelk_pm_tier1_validate_soc_result(a, b), 0);
    const std::string t = out.text();
    EXPECT_NE(t.find("ERROR: Result 3 doesn't have same match offset. Simulation match offset=4, "
                     "SoC match offset=5."),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Simulation Results:"), std::string::npos);
    EXPECT_NE(t.find("SoC Results:"), std::string::npos);
    EXPECT_NE(t.find("\t\t[3]: id=3, offset=5."), std::string::npos);
    EXPECT_NE(t.find("Simulation result doesn't match SoC result!"), std::string::npos);
    out.clear();
    b->matches_num = 3; // only the count differs now
    EXPECT_EQ(zelk_pm_tier1_validate_soc_result(a, b), 0);
    EXPECT_TRUE(out.contains("Results don't have the same match number"));
    // The count is put back so that the release sees the number of pairs the array was created
    // with.
    b->matches_num = 4;
    zelk_pm_tier1_result_destroy(a);
    zelk_pm_tier1_result_destroy(b);
}

TEST(Tier1Result, AllocationFailuresLeakNothing) {
    with_alloc_failures([] {
        zelk_pm_tier1_result *r = make({{1, 2}, {3, 4}});
        if (!r)
            return;
        uint8_t buf[28];
        int len = 0;
        // Writing the form must succeed even in these runs, since the buffer of 12 + 2 * 8 bytes
        // is the caller's own.
        ASSERT_EQ(zelk_pm_tier1_result_serialize(r, buf, &len), 0);
        int in_len = len;
        zelk_pm_tier1_result *back = zelk_pm_tier1_result_deserialize(buf, &in_len);
        // back is null when the read could not allocate, so destroy has to accept null.
        zelk_pm_tier1_result_destroy(back);
        zelk_pm_tier1_result_destroy(r);
    });
}

} // namespace
