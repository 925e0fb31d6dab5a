// Rules as a host writes them, through the public interface only: one matcher of nine rules
// over payloads of the kinds they are written for.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_failures.h"
#include "support/pm_started.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"

namespace {

// Nine keyword rules are compiled into one matcher and run over a table of payloads, and the
// reports are compared with fixed lists. compile_rules builds a pattern list from kRules, compiles
// it and installs Reports::cb. scan passes a Reports object as the user data, and cb appends a
// tuple to it. The tests sort what was gathered before comparing, so the lists in payloads() must
// be written in sorted order. The same comparison is made with a compiled matcher, with one loaded
// from its image, and with allocations failing.
struct Rule {
    uint32_t id;
    const char *lss;
    const char *text;
};
// The ids come back as the first field of the reports, so renumbering a rule means editing
// payloads() too.
const Rule kRules[] = {
    {1, nullptr,
     "content:\"GET \",depth 4; content:\"/login\",distance 0,within 12; "
     "content:\"pass=\",nocase,distance 0;"},
    {2, nullptr,
     "content:\"|00 01|\",offset 2,depth 4; content:\"USER\",nocase,distance 0,within 8;"},
    {3, nullptr, "content:\"Host:\",nocase; content:!\"example.com\",distance 0,within 20;"},
    {4, nullptr,
     "content:\"User-Agent:\",fast_pattern; content:\"zkit/\",nocase,distance 0,within 12;"},
    {5, nullptr, "data:\"\",lss:only; data:\"xyz\",offset 5,depth 3;"}, // no LSS: runs always
    {6, nullptr, "content:\"id=\",nocase; content:\"'\",distance 0,within 4;"},
    {7, "admin", "data:!\"root\";"},
    {8, nullptr, "content:\"user=\"; pcre:\"/\\w{3,16}&pass/R\";"},
    {9, nullptr,
     "content:\"|00 01|\"; jump:2,0,relative; test:1,=,5,0,relative; isdataat:2,relative;"},
};

using Report = std::tuple<uint32_t, uint32_t, int32_t>; // (rule, offset, match start)

struct Reports {
    std::vector<Report> got;
    static int cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
                  zelk_vbuf *, int *, const uint8_t info[16]) {
        // The start is the int32_t in bytes 4 to 7 of info. It is copied out because a byte array
        // promises no alignment for a direct read.
        int32_t start = 0;
        std::memcpy(&start, info + 4, 4);
        static_cast<Reports *>(data)->got.emplace_back(id, end, start);
        return 0;
    }
};

zelk_pm_h *compile_rules(zelk_pm_error *err) {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    if (!l)
        return nullptr;
    // After the first failed add the && skips the remaining rules, and nothing is compiled. The
    // list is destroyed on both paths.
    bool added = true;
    for (const Rule &r : kRules)
        added = added && zelk_pm_patterns_add_pattern_kw(
                             l, r.lss, r.lss ? uint32_t(strlen(r.lss)) : 0, r.text, r.id, 0) == 0;
    zelk_pm_h *pm = added ? zelk_pm_compile(l, nullptr, 0, err, "rules") : nullptr;
    zelk_pm_patterns_destroy(l);
    // A matcher that can't take the callback is destroyed here, so a null result leaves the caller
    // nothing to release.
    if (pm && zelk_pm_set_extended_match_cb(pm, Reports::cb) != 0) {
        zelk_pm_destroy(pm);
        return nullptr;
    }
    return pm;
}

int scan(zelk_pm_h *pm, const std::string &payload, Reports &out) {
    return zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(payload.data()),
                           uint32_t(payload.size()), nullptr, nullptr, &out,
                           ZELK_PM_EXEC_MATCH_START);
}

struct Payload {
    std::string bytes;
    // Offsets name the last matched byte, not the one after it. In the first payload "PASS="
    // covers bytes 18 to 22, which gives {1, 22, 18}. Rule 7 only excludes "root" and has no place
    // to report, so it gives offset 0 and start -2.
    std::vector<Report> reports;
};
const std::vector<Payload> &payloads() {
    // Payloads with zero bytes carry an explicit length, since a plain literal would end at the
    // first zero. In the last one the jump reads 4 at offset 2 and lands on offset 6, where the
    // test finds 5.
    static const std::vector<Payload> p = {
        {"GET /login?user=a&PASS=x HTTP/1.1\r\nHost: Example.com\r\n\r\n",
         {{1, 22, 18}, {3, 39, 35}}},
        {"GET /index.html HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Zkit/7.88\r\n\r\n",
         {{4, 61, 57}}},
        {std::string("\x16\x03\x00\x01user admin", 14), {{2, 7, 4}, {7, 0, -2}}},
        {std::string("\x00\x01\xff\xff\x00\x01xx USER", 13), {{2, 12, 9}}},
        {"01234xyz!!", {{5, 7, 5}}},
        {"GET /x?id=12345&ID=9' or 1=1", {{6, 20, 20}}},
        {"admin=guest", {{7, 0, -2}}},
        {"admin=root", {}},
        {"POST /x user=alice&pass=1", {{8, 22, 13}}},
        {std::string("\x00\x01\x00\x04"
                     "ab\x05"
                     "xyz",
                     10),
         {{9, 5, 0}}},
    };
    return p;
}

class KwRules : public PmStarted {};

TEST_F(KwRules, HostRulesMatchTheirPayloads) {
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pm_h *pm = compile_rules(&err);
    ASSERT_NE(pm, nullptr) << (err.message ? err.message : "");
    for (const Payload &p : payloads()) {
        SCOPED_TRACE(p.bytes);
        Reports r;
        ASSERT_EQ(scan(pm, p.bytes, r), 0);
        std::sort(r.got.begin(), r.got.end());
        EXPECT_EQ(r.got, p.reports);
    }
    zelk_pm_destroy(pm);
}

// A matcher of rules travels as an image: the loaded one reports what the compiled one did,
// and its own image is as long.
TEST_F(KwRules, MatchersWithRulesRoundTripThroughTheirImage) {
    zelk_pm_error err;
    zelk_pm_h *pm = compile_rules(&err);
    ASSERT_NE(pm, nullptr);
    uint8_t *image = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(zelk_pm_serialize(pm, &image, &size), 0);
    // The compiled matcher is gone before the image is loaded, so the image can't lean on its
    // memory.
    zelk_pm_destroy(pm);
    zelk_pm_h *back = zelk_pm_deserialize(image, size, nullptr, "rules");
    ASSERT_NE(back, nullptr);
    // compile_rules set the callback on the destroyed matcher, so the loaded one needs it set
    // anew.
    ASSERT_EQ(zelk_pm_set_extended_match_cb(back, Reports::cb), 0);
    for (const Payload &p : payloads()) {
        SCOPED_TRACE(p.bytes);
        Reports r;
        ASSERT_EQ(scan(back, p.bytes, r), 0);
        std::sort(r.got.begin(), r.got.end());
        EXPECT_EQ(r.got, p.reports);
    }
    uint8_t *again = nullptr;
    uint32_t again_size = 0;
    ASSERT_EQ(zelk_pm_serialize(back, &again, &again_size), 0);
    EXPECT_EQ(again_size, size);
    zelk_pmglob_memory_kfree_ex_(again, again_size, "test", __FILE__, __LINE__);
    zelk_pmglob_memory_kfree_ex_(image, size, "test", __FILE__, __LINE__);
    zelk_pm_destroy(back);
}

TEST_F(KwRules, AllocationFailuresLeaveNothingBehind) {
    with_alloc_failures([] {
        zelk_pm_error err;
        zelk_pm_h *pm = compile_rules(&err);
        if (!pm)
            return;
        for (const Payload &p : payloads()) {
            Reports r;
            // A failed scan may have reported only part of its matches and isn't judged. One that
            // returns 0 must have reported them all.
            if (scan(pm, p.bytes, r) == 0) {
                std::sort(r.got.begin(), r.got.end());
                EXPECT_EQ(r.got, p.reports);
            }
        }
        zelk_pm_destroy(pm);
    });
}

} // namespace
