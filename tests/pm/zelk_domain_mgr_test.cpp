// The DOMAIN engine through its row: host-name boundaries over history and buffer 0, the
// match record it reports, its image word and its refusals.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plat_os.h"
#include "pm/zelk_domain_mgr.h"
#include "pm/zelk_pm_engines.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "support/pm_started.h"
#include "zelk_us_adaptor.h"
#include "zelk_vbuf.h"

namespace {

// Each test gets an initialised engine and reaches it through its row in the tier 2 table, which
// is looked up afresh on every call of row().
class Domain : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(zelk_domain_init(), 0); }
    void TearDown() override { zelk_domain_fini(); }
    const zelk_tier2_ops &row() const { return zelk_tier2_table[ZELK_TIER2_DOMAIN]; }
};

// A copy of one callback's arguments, with the 16-byte match record held as four 32-bit words.
struct Report {
    uint32_t offset;
    int32_t info[4];
    int id;
};

// Travels as the user data of the exec context. The answer is what the callback returns: 0 accepts
// the match, and a non-zero value makes the exec fail.
struct Seen {
    std::vector<Report> reports;
    int answer = 0;
};

// Despite the parameter's name, the offset passed here is that of the domain's first byte, as the
// expected values below show. The record arrives as plain bytes, so it is copied into the words
// rather than read through a cast pointer.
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
    // Wider than the 32-bit offsets, so -2 cannot be mistaken for a real one.
    int64_t reported;
};

Outcome run(const zelk_tier2_ops &row, const std::string &text, size_t split, uint32_t end,
            uint16_t hint, Seen *seen = nullptr) {
    Seen local;
    Seen &s = seen ? *seen : local;
    zelk_vbuf *vbuf = nullptr;
    // A split of 0 leaves vbuf null, which covers a scan with no history at all. Otherwise the
    // small chunks make names and their boundaries cross chunk edges inside the history.
    if (split) {
        vbuf = zelk_vbuf_create(4096, 0);
        for (size_t at = 0; at < split; at += 3)
            zelk_vbuf_add_buffer_ex(vbuf, text.data() + at,
                                    static_cast<uint32_t>(std::min<size_t>(3, split - at)), nullptr,
                                    0);
    }
    // Buffer 0 starts where the history stops. When split equals the text size its length is 0 and
    // the whole name lies in the history.
    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(text.data()) + split};
    uint32_t lens[1] = {static_cast<uint32_t>(text.size() - split)};
    zelk_pm_exec_opq ctx{};
    zelk_pm_set_exec_opq(&ctx, on_match, &s, nullptr, 5, bufs, lens, 1, 0, vbuf, nullptr, end, hint,
                         nullptr, 0, nullptr);
    const uint32_t start = end + 1 - hint;
    // A caller may pass a Seen that already holds reports, so a report counts for this run if the
    // list has grown.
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
    // Before the name a dot or a double slash after a colon is accepted, while a bare // as in
    // a//example.com is not. A single slash or a question mark earlier in the host part also rules
    // the hit out. After it the text may end or go on with a colon, a slash or a zero byte, but
    // not with another letter. The explicit length 21 in the last row keeps the zero byte and the
    // x in the string.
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
        // The end offset is inclusive. For the first row the name starts at 11 and is 11 bytes
        // long, so the end is 21.
        const uint32_t end = static_cast<uint32_t>(at + c.domain.size() - 1);
        // Both extremes are included, from no history to an empty buffer 0. The result must not
        // depend on where the text is cut, even when the cut falls inside the name or beside a
        // boundary byte.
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
    // The name ends at 14 and has 11 bytes, so it starts at 4, two bytes into buffer 0.
    Outcome r = run(row(), "www.example.com", 2, 14, 11, &seen);
    ASSERT_EQ(r.reported, 4);
    const Report &rep = seen.reports.back();
    EXPECT_EQ(rep.id, -1);
    EXPECT_EQ(rep.info[0], 0);
    // The same -2 comes back from the row's find_match_start, so a reader of the record must not
    // take this word as an offset.
    EXPECT_EQ(rep.info[1], -2);
    EXPECT_EQ(rep.info[2], 0);
    EXPECT_EQ(rep.info[3], 0);
}

TEST_F(Domain, ImpossibleHitsAndCallbackErrors) {
    AllTopicsPrintable loud;
    {
        OutputCapture out;
        // A hint above E + 1 puts the position before the hit at -2.
        EXPECT_EQ(run(row(), "example.com", 0, 10, 12).rc, -1);
        EXPECT_TRUE(out.contains("Assert at (")) << out.text();
        // The numbers mirror the call: no history, 11 bytes of text and the hint of 12.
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
        // Any non-zero answer would do. The exec must hand the failure on as -1 after the one
        // report it made.
        seen.answer = 3;
        EXPECT_EQ(run(row(), "a.example.com", 1, 12, 11, &seen).rc, -1);
        EXPECT_EQ(seen.reports.size(), 1u);
        EXPECT_TRUE(
            out.contains("zelk_domain_mgr_tier2_exec: user match callback returned ZELK_ERROR\n"));
    }
}

TEST_F(Domain, RowAndImageWord) {
    AllTopicsPrintable loud;
    OutputCapture out;
    EXPECT_STREQ(row().name, "DOMAIN");
    EXPECT_EQ(row().caps, 0u);
    // Compiling even a null argument gives the fixed handle, and duplicating it gives the same
    // handle back. The handle therefore carries no data of its own pattern.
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

    // The handle is stored as one 4-byte word with all bits set. Writing it uses up the whole
    // count, so left drops from 4 to 0.
    uint8_t img[4] = {};
    uint8_t *cursor = img;
    uint32_t left = 4;
    ASSERT_EQ(row().serialize(ZELK_DOMAIN_HANDLE, &cursor, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(std::vector<uint8_t>(img, img + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    cursor = img;
    left = 4;
    // The reader holds the addresses of cursor and left. Setting those two variables again aims
    // the same reader at the next image, which is how the cases below reuse it.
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
    // The failed read still uses up the three bytes that were there, so a caller cannot go on from
    // the old position.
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
    // Here the pointer to the cursor itself is null, and the call must refuse it instead of
    // reading through it.
    zelk_deserialize_reader no_cursor{nullptr, &left, nullptr, nullptr, nullptr};
    EXPECT_EQ(row().deserialize(nullptr, &no_cursor), nullptr);
    // Dropping the earlier messages makes the next check depend on the dump call alone.
    out.clear();
    EXPECT_EQ(row().dump(ZELK_DOMAIN_HANDLE, 0), 0);
    EXPECT_TRUE(out.contains("dump is not supported for domains\n"));
}

TEST_F(Domain, ASecondInitOnlyCopiesTheRow) {
    // SetUp has already run the first init. The statistics address must survive the second one, so
    // that pointers taken earlier keep referring to the live block.
    zelk_pm_stats_common *stats = row().get_common_stats(ZELK_DOMAIN_HANDLE);
    ASSERT_EQ(zelk_domain_init(), 0);
    EXPECT_EQ(row().get_common_stats(ZELK_DOMAIN_HANDLE), stats);
}

} // namespace

// ---- through the matcher: domain patterns behind the thin NFA ----
namespace {

// Collects what the matcher's callbacks receive during one scan. As with Seen, answer is the value
// handed back to the matcher.
struct Calls {
    std::vector<uint32_t> offsets;
    std::vector<std::vector<int32_t>> infos;
    int answer = 0;
};

// The plain match callback. It records the offset before it returns the answer, so even a refused
// match leaves an entry.
int on_domain(zelk_pm_h *, uint32_t, void *data, const uint8_t *, uint32_t, uint32_t end,
              zelk_vbuf *, int *) {
    static_cast<Calls *>(data)->offsets.push_back(end);
    return static_cast<Calls *>(data)->answer;
}

// Keeps the match record as four words and then goes through on_domain, so offsets and the answer
// behave the same with either callback.
int on_domain_ex(zelk_pm_h *pm, uint32_t id, void *data, const uint8_t *b, uint32_t l, uint32_t end,
                 zelk_vbuf *v, int *cont, const uint8_t info[16]) {
    std::vector<int32_t> words(4);
    std::memcpy(words.data(), info, 16);
    static_cast<Calls *>(data)->infos.push_back(words);
    return on_domain(pm, id, data, b, l, end, v, cont);
}

class DomainMatcher : public PmStarted {
  protected:
    // Builds a matcher from domain patterns, numbering them from 1 in list order. The first
    // function fills the pattern list and the second compiles it with on_domain as the callback.
    // The tests destroy the matcher they get.
    static zelk_pm_h *domains(const std::vector<std::string> &ds) {
        return compiled(
            [&](zelk_pm_patterns *l) {
                uint32_t id = 1;
                for (const std::string &d : ds)
                    EXPECT_EQ(zelk_pm_patterns_add_domain_pattern(l, d.data(), uint32_t(d.size()),
                                                                  id++, 0),
                              0);
            },
            [](zelk_pm_patterns *l, zelk_pm_error *err) {
                return zelk_pm_compile(l, on_domain, 0, err, "domains");
            });
    }
    // Scans text with its first split bytes as history (chunks of three).
    static std::vector<uint32_t> scan(zelk_pm_h *pm, const std::string &text, size_t split,
                                      uint32_t flags = 0) {
        // With split 0 the matcher gets a null history. Otherwise the history is needed until the
        // exec has returned and is destroyed after it; the offsets are copied out in the result.
        zelk_vbuf *vbuf = nullptr;
        if (split) {
            vbuf = zelk_vbuf_create(4096, 0);
            for (size_t at = 0; at < split; at += 3)
                zelk_vbuf_add_buffer_ex(vbuf, text.data() + at,
                                        uint32_t(std::min<size_t>(3, split - at)), nullptr, 0);
        }
        Calls c;
        EXPECT_EQ(zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()) + split,
                                  uint32_t(text.size() - split), vbuf, nullptr, &c, flags),
                  0);
        zelk_vbuf_destroy(vbuf);
        return c.offsets;
    }
};

TEST_F(DomainMatcher, DomainsMatchAtTheirFirstByte) {
    zelk_pm_h *pm = domains({"{literal}:example.com"});
    ASSERT_NE(pm, nullptr);
    struct Case {
        std::string text;
        std::vector<uint32_t> expected;
    };
    // An empty list means no callback at all. In the last row the single slash before www rules
    // the name out, although a dot stands directly in front of it.
    const Case cases[] = {
        {"http://www.example.com/index", {11}},
        {"www.example.com:8080", {4}},
        {"wwwexample.com", {}},
        {"www.example.community", {}},
        {"x/www.example.com", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scan(pm, c.text, 0), c.expected);
        // The reduced window must not change which domains are reported.
        EXPECT_EQ(scan(pm, c.text, 0, ZELK_PM_EXEC_REDUCED_WINDOW), c.expected);
        // History and buffer 0 are one text: offsets and the boundary check span both.
        for (size_t split = 1; split < c.text.size(); ++split) {
            SCOPED_TRACE("split " + std::to_string(split));
            EXPECT_EQ(scan(pm, c.text, split), c.expected);
        }
    }
    zelk_pm_destroy(pm);
}

// An occurrence that fails the checks does not hide a later one; a domain keeps its own
// case when another pattern takes case out of the first tier.
TEST_F(DomainMatcher, LaterOccurrencesAndTheDomainsOwnCase) {
    // Compiles the domain next to a caseless pattern that occurs in none of the texts. Its purpose
    // is its effect on the first tier, so every offset seen below comes from the domain.
    auto matcher = [](const std::string &domain) {
        return compiled(
            [&](zelk_pm_patterns *l) {
                EXPECT_EQ(zelk_pm_patterns_add_domain_pattern(l, domain.data(),
                                                              uint32_t(domain.size()), 1, 0),
                          0);
                EXPECT_EQ(zelk_pm_patterns_add_simple_pattern(l, "{caseless}:zzzz", 15, 2, 0), 0);
            },
            [](zelk_pm_patterns *l, zelk_pm_error *err) {
                return zelk_pm_compile(l, on_domain, 0, err, "domains");
            });
    };
    zelk_pm_h *exact = matcher("{literal}:example.com");
    zelk_pm_h *caseless = matcher("{caseless;literal}:example.com");
    ASSERT_TRUE(exact && caseless);
    constexpr uint32_t ALL = ZELK_PM_EXEC_ALL_MATCHES;
    // Without ALL one match per pattern is reported, and it is the first that passes the checks:
    // in the first row the name inside example.community fails and the one at 22 is taken. In the
    // fourth row the second name is refused even with ALL, because the single slash after the
    // first one stands before it. In the sixth row the exact matcher skips the capitals at 4,
    // while the caseless one reports both 4 and 22.
    struct Case {
        std::string text;
        uint32_t flags;
        std::vector<uint32_t> exact, caseless;
    } cases[] = {
        {"example.community www.example.com", 0, {22}, {22}},
        {"http://example.comx, a.example.com:1", 0, {23}, {23}},
        {"a.example.com:1 b.example.com", ALL, {2, 18}, {2, 18}},
        {"www.example.com/ www.example.com", ALL, {4}, {4}},
        {"www.EXAMPLE.COM:1 www.example.com", 0, {22}, {4}},
        {"www.EXAMPLE.COM:1 www.example.com", ALL, {22}, {4, 22}},
        {"http://EXAMPLE.com/", 0, {}, {7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " flags " + std::to_string(c.flags));
        // Runs each text once without history and once with its first half as history.
        for (size_t split : {size_t(0), c.text.size() / 2}) {
            EXPECT_EQ(scan(exact, c.text, split, c.flags), c.exact) << "split " << split;
            EXPECT_EQ(scan(caseless, c.text, split, c.flags), c.caseless) << "split " << split;
        }
    }
    zelk_pm_destroy(exact);
    zelk_pm_destroy(caseless);
}

TEST_F(DomainMatcher, ExtendedCallbackAndErrors) {
    zelk_pm_h *pm = domains({"{literal}:example.com"});
    ASSERT_NE(pm, nullptr);
    // The extended callback is set on the compiled matcher and takes the place of on_domain. As
    // on_domain_ex calls on_domain itself, the single offset below shows that the matcher did not
    // also call the plain one.
    ASSERT_EQ(zelk_pm_set_extended_match_cb(pm, on_domain_ex), 0);
    const std::string text = "http://example.com";
    Calls c;
    EXPECT_EQ(zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                              uint32_t(text.size()), nullptr, nullptr, &c, 0),
              0);
    ASSERT_EQ(c.infos.size(), 1u);
    // The words are those the engine's row reports directly, with -2 for the start, so the matcher
    // passes the record through unchanged.
    EXPECT_EQ(c.infos[0], (std::vector<int32_t>{0, -2, 0, 0}));
    EXPECT_EQ(c.offsets, (std::vector<uint32_t>{7}));
    Calls failing;
    // A non-zero answer from the callback must surface as -1 from the whole scan.
    failing.answer = 4;
    EXPECT_EQ(zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                              uint32_t(text.size()), nullptr, nullptr, &failing, 0),
              -1);
    EXPECT_EQ(failing.offsets.size(), 1u);
    zelk_pm_destroy(pm);
}

TEST_F(DomainMatcher, AllocationFailuresLeaveNothingBehind) {
    // The body runs again and again under allocation failures, so any step in it may fail. It
    // therefore checks each result before going on, makes no assertions about success, and
    // destroys whatever it managed to create.
    int runs = with_alloc_failures([&] {
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        if (!l)
            return;
        // If the first pattern cannot be added the second is not tried, but the list is destroyed
        // further down in either case.
        if (zelk_pm_patterns_add_domain_pattern(l, "{literal}:example.com", 21, 1, 0) == 0 &&
            zelk_pm_patterns_add_simple_pattern(l, "index", 5, 2, 0) == 0) {
            zelk_pm_error err;
            zelk_pm_error_init(&err);
            zelk_pm_h *pm = zelk_pm_compile(l, on_domain, 0, &err, "sweep");
            if (pm) {
                Calls c;
                const std::string t = "http://www.example.com/index";
                // The result is ignored on purpose, since the scan may itself run out of memory.
                zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()),
                                nullptr, nullptr, &c, 0);
                zelk_pm_destroy(pm);
            }
        }
        zelk_pm_patterns_destroy(l);
    });
    // Requires more than three runs, so the sweep cannot pass by ending after the first few.
    EXPECT_GT(runs, 3);
}

} // namespace
