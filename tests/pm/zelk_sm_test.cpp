// The SM first tier: reports and hints, folding, the trie's edge cases and its state limit,
// dumps, a differential against the naive search, and SM serving first-tier row 1 of whole
// matchers in place of the thin NFA, their images included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pattern/zelk_dfa_internal.h"
#include "pm/zelk_pm_engines.h"
#include "pm/zelk_pm_handle.h"
#include "pm/zelk_sm_internal.h"
#include "pm/zelk_thin_nfa.h"
#include "platform/plat_list.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "support/pm_started.h"
#include "support/thin_nfa_support.h"
#include "zelk_sm.h"
#include "zelk_us_adaptor.h"

using tn::Lit;

namespace {

constexpr uint32_t ALL = ZELK_PM_EXEC_ALL_MATCHES;
constexpr uint32_t QUEUE = ZELK_PM_EXEC_QUEUE_MATCHES;
constexpr uint32_t CASELESS = ZELK_PM_COMP_CASELESS_TIER1;

// Fills a private row and leaves zelk_tier1_table alone, so the plain SM tests can scan without
// starting the PM core.
zelk_tier1_ops sm_row() {
    zelk_tier1_ops row{};
    EXPECT_EQ(zelk_sm_init(&row), 0);
    return row;
}

// Owns one SM handle and destroys it at the end of the scope. A handle must not be given to two of
// these, and a matcher's own part handle stays a plain pointer because the matcher destroys it. A
// refused compile leaves h null, and the destructor passes that on.
struct Dfa {
    void *h = nullptr;
    explicit Dfa(void *handle) : h(handle) {}
    ~Dfa() { zelk_sm_destroy(h); }
    zelk_dfa *dfa() const { return static_cast<zelk_dfa *>(h); }
};

// The list is gone when this returns while the tests go on scanning with the result, so the DFA
// must not keep pointers into it.
void *sm_compile(const std::vector<Lit> &lits, uint32_t flags, zelk_pm_error *err = nullptr) {
    tn::List list = tn::make_list(lits);
    return zelk_sm_compile(list.get(), flags, err);
}

// The records an exec through the row queues, over scatter pieces and a flat buffer.
std::vector<MatchRecord> run(void *h, const tn::ScanInput &in, uint32_t flags, int *rc = nullptr) {
    // The scatter pieces come first and the flat buffer follows as the rest of the same text: a
    // match may span the joins, and offsets count from the start of the first piece.
    zelk_vbuf *vbuf = nullptr;
    if (!in.pieces.empty()) {
        vbuf = zelk_vbuf_create(1u << 30, 0);
        for (const std::string &p : in.pieces)
            EXPECT_EQ(zelk_vbuf_add_buffer_ex(vbuf, p.data(), (uint32_t)p.size(), nullptr, 0), 0);
    }
    zelk_queue *q = nullptr;
    zelk_pm_exec_opq ctx{};
    ctx.cont = 1;
    // An empty flat string is handed over as null with length 0, the same as having no flat
    // buffer.
    const bool flat = in.has_flat && !in.flat.empty();
    int r = sm_row().exec(h, flat ? (const uint8_t *)in.flat.data() : nullptr,
                          flat ? (uint32_t)in.flat.size() : 0, vbuf, 0, &q, flags, nullptr, &ctx);
    // The short overload passes no rc, so its callers see the records and not whether the scan
    // failed.
    if (rc != nullptr)
        *rc = r;
    // The records are copied out before the queue that holds them is cleaned up.
    std::vector<MatchRecord> out = queue_records(q);
    zelk_queue_cleanup(q);
    zelk_vbuf_destroy(vbuf);
    return out;
}
std::vector<MatchRecord> run(void *h, const std::string &text, uint32_t flags = QUEUE) {
    return run(h, tn::ScanInput{{}, text, true}, flags);
}

// Keeps the id and the end offset, so results can be compared without regard to order. The hint is
// dropped here, and ReportsCarryTheLengthAsHint checks it.
tn::Hits hits_of(const std::vector<MatchRecord> &records) {
    tn::Hits h;
    for (const MatchRecord &m : records)
        h.insert({m.id, m.offset});
    return h;
}

// An offset is the zero-based position of the last matched byte. In "ushers" both "she" and "he"
// end at 3, and "hers" ends at 5. The hint is the length of the string.
TEST(Sm, ReportsCarryTheLengthAsHint) {
    Dfa d(sm_compile({{"he", 1}, {"she", 2}, {"his", 3}, {"hers", 4}}, 0));
    ASSERT_NE(d.h, nullptr);
    std::vector<MatchRecord> got = run(d.h, "ushers");
    ASSERT_EQ(got.size(), 3u);
    const struct {
        int32_t id;
        uint32_t offset, hint;
    } expect[] = {{2, 3, 3}, {1, 3, 2}, {4, 5, 4}};
    // Compared by position, so the order counts as well: at one end offset the longer string comes
    // before its suffix.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].id, expect[i].id) << i;
        EXPECT_EQ(got[i].offset, expect[i].offset) << i;
        EXPECT_EQ(got[i].hint, expect[i].hint) << i;
    }
}

// Caseless folding makes "ABC" match "AbC" ending at 3 and "abc" ending at 8. With digitless, one
// digit stands for another: "a1" matches "a7" at 1 and "a0" at 7, but not "b1", whose letter
// differs.
TEST(Sm, FoldingLeavesTheCallersList) {
    struct Case {
        std::string literal;
        uint32_t flags;
        std::string text;
        tn::Hits expect;
    } cases[] = {
        {"ABC", CASELESS, "xAbCx abc", {{1, 3}, {1, 8}}},
        {"ABC", 0, "xAbCx abc ABC", {{1, 12}}},
        {"a1", ZELK_PM_COMP_DIGITLESS, "a7 b1 a0", {{1, 1}, {1, 7}}},
        {"A1", CASELESS | ZELK_PM_COMP_DIGITLESS, "a9", {{1, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.literal);
        tn::List list = tn::make_list({{c.literal, 1}});
        Dfa d(zelk_sm_compile(list.get(), c.flags, nullptr));
        ASSERT_NE(d.h, nullptr);
        EXPECT_EQ(hits_of(run(d.h, c.text, QUEUE | ALL)), c.expect);
        // Reads the first string of the list after the compile. Folding must work on a copy,
        // because the caller may still use the list with its own case.
        void *e = nullptr;
        lst_iterate(list.get(), nullptr, &e);
        const auto *s = static_cast<zelk_pmglob_string *>(e);
        EXPECT_EQ(std::string(s->pattern, s->size), c.literal) << "the list is not folded";
    }
}

// Pattern-id nodes of the state a path of bytes leads to from the root.
std::vector<zelk_dfa_pattern_id> ids_at(zelk_dfa *dfa, const std::string &path) {
    // An empty path gives the root itself. The nodes are returned as copies in list order, but
    // their next pointers still lead into the DFA and are good only while it lives.
    zelk_dfa_state *s = zelk_dfa_get_initial_state(dfa);
    for (unsigned char b : path)
        s = zelk_dfa_state_get_next_state(s, b);
    std::vector<zelk_dfa_pattern_id> out;
    for (zelk_dfa_pattern_id *p = s ? s->pattern_ids : nullptr; p; p = p->next)
        out.push_back(*p);
    return out;
}

TEST(Sm, TrieEdgeCases) {
    // An empty string adds no state below the root, so the root itself becomes final and reports
    // id 7 with length 0.
    Dfa empty(sm_compile({{"", 7}}, 0));
    ASSERT_NE(empty.h, nullptr);
    std::vector<zelk_dfa_pattern_id> root = ids_at(empty.dfa(), "");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].id, 7u);
    EXPECT_EQ(root[0].aux, 0u);
    EXPECT_TRUE(zelk_dfa_state_is_final(zelk_dfa_get_initial_state(empty.dfa())));

    // The same string with the same id given twice is kept once. The state for "abc" also reports
    // "bc", because that string is a suffix of it, with its own length 2 and not the 3 of the
    // path.
    Dfa twice(sm_compile({{"abc", 3}, {"abc", 3}, {"bc", 4}}, 0));
    ASSERT_NE(twice.h, nullptr);
    std::vector<zelk_dfa_pattern_id> abc = ids_at(twice.dfa(), "abc");
    ASSERT_EQ(abc.size(), 2u) << "one entry for the string, then bc's by the failure link";
    EXPECT_EQ(abc[0].id, 3u);
    EXPECT_EQ(abc[0].flags, ZELK_PM_PATT_AUX_IS_LENGTH);
    EXPECT_EQ(abc[0].aux, 3u);
    EXPECT_EQ(abc[1].id, 4u);
    EXPECT_EQ(abc[1].aux, 2u);
    EXPECT_EQ(zelk_dfa_is_valid(twice.dfa()), 1);

    // A null list is refused even when there is no error object to fill.
    EXPECT_EQ(zelk_sm_compile(nullptr, 0, nullptr), nullptr);
}

// Tries both sides of the limit: 60,782 bytes and the root make 60,783 states and still compile,
// while one byte more must fail with an error and a null handle.
TEST(Sm, TheStateLimitIsTooComplex) {
    // One string of n bytes makes n + 1 states; 60,783 is the most a DFA's ids allow.
    for (uint32_t n : {60782u, 60783u}) {
        SCOPED_TRACE(n);
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        Dfa d(sm_compile({{std::string(n, 'q'), 1}}, 0, &err));
        if (n == 60782) {
            ASSERT_NE(d.h, nullptr);
            EXPECT_EQ(zelk_dfa_get_num_of_states(d.dfa()), 60783u);
            // Scans the full string, so the largest DFA is shown to work and not just to build:
            // the match can come only at the last byte.
            EXPECT_EQ(run(d.h, std::string(n, 'q')).size(), 1u);
        } else {
            EXPECT_EQ(d.h, nullptr);
            EXPECT_EQ(err.type, 2);
            EXPECT_STREQ(err.message,
                         "This pattern is too complex. Consider rewriting the pattern.");
        }
    }
}

TEST(Sm, DumpFormats) {
    Dfa d(sm_compile({{"ab", 1}}, 0));
    ASSERT_NE(d.h, nullptr);
    // Lets the messages through to the capture. The setting is global, so it is reset at the end
    // for later tests.
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
    struct Case {
        int format, rc;
        const char *text;
    } cases[] = {{0, 0, "<structure>"},
                 {1, 0, ","},
                 {2, -1, "zelk_sm_dump: WIKI format unsupported\n"},
                 {7, -1, "zelk_sm_dump: Invalid dump format 7\n"}};
    for (const Case &c : cases) {
        // A new capture for each format, so the text of an earlier case can't satisfy a later one.
        OutputCapture out;
        EXPECT_EQ(sm_row().dump(d.h, c.format), c.rc) << c.format;
        EXPECT_TRUE(out.contains(c.text)) << c.format << out.text();
    }
    plat_td_reset();
}

// Random literal lists against the naive search, over flat buffers and scatter pieces.
TEST(Sm, MatchesNaiveSearch) {
    // The fixed seed gives the same lists and texts on each run, so the round number in a failure
    // message is enough to find the case again.
    std::mt19937 rng(4119);
    // Both cases and two digits give the folding flags something to do, and the 0x80 byte would
    // show a table index taken from a signed char. The modulus below leaves out the terminating
    // zero.
    const char alphabet[] = "abcAB1 9\x80";
    auto random_text = [&](size_t len) {
        std::string t;
        for (size_t i = 0; i < len; i++)
            t += alphabet[rng() % (sizeof alphabet - 1)];
        return t;
    };
    const uint32_t flag_sets[] = {0, CASELESS, ZELK_PM_COMP_DIGITLESS};
    for (int round = 0; round < 150; round++) {
        std::vector<Lit> lits;
        const int n = 1 + int(rng() % 40);
        // Strings of 1 to 5 bytes over nine characters, with ids below 50, often repeat or contain
        // each other, which exercises shared states and failure links.
        for (int i = 0; i < n; i++)
            lits.push_back({random_text(1 + rng() % 5), int(rng() % 50)});
        const uint32_t flags = flag_sets[round % 3];
        Dfa d(sm_compile(lits, flags));
        ASSERT_NE(d.h, nullptr);
        const std::string text = random_text(rng() % 400);
        const tn::Hits expect = tn::naive(lits, text, flags, true);
        tn::ScanInput in;
        // Scatter pieces, then the rest flat (or nothing flat).
        size_t at = 0;
        // Each pass has a two in three chance of cutting off another piece, so some rounds have no
        // pieces at all and others use up the whole text.
        while (at < text.size() && rng() % 3 != 0) {
            size_t len = 1 + rng() % 50;
            in.pieces.push_back(text.substr(at, len));
            // Moves on by what was really cut: near the end of the text substr returns less than
            // len, and adding len would step past the end.
            at += in.pieces.back().size();
        }
        in.flat = text.substr(at);
        // When the pieces took the whole text the flat part is empty and is marked as absent.
        in.has_flat = !in.flat.empty();
        int rc = -1;
        EXPECT_EQ(hits_of(run(d.h, in, ALL | QUEUE, &rc)), expect) << "round " << round;
        EXPECT_EQ(rc, 0);
    }
}

TEST(Sm, AllocationFailuresAreClean) {
    const std::vector<Lit> lits = {{"he", 1}, {"She", 2}, {"his", 3}, {"hers", 4}};
    // The image is made before the sweep, so the load inside it always starts from good bytes and
    // can fail only through an allocation.
    std::vector<uint8_t> image;
    {
        Dfa d(sm_compile(lits, CASELESS));
        ASSERT_NE(d.h, nullptr);
        image = dfa_image(d.dfa());
        ASSERT_FALSE(image.empty());
    }
    tn::List list = tn::make_list(lits);
    OutputCapture quiet;
    const int runs = with_alloc_failures([&] {
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        Dfa d(zelk_sm_compile(list.get(), CASELESS, &err));
        // Without a DFA the run ends here. A failed copy or load further down leaves just that
        // handle null, and the others are still scanned.
        if (d.h == nullptr)
            return;
        Dfa copy(zelk_sm_duplicate(d.h));
        // The cursor needs writable bytes and the load moves it along, so each run gets its own
        // copy of the image.
        std::vector<uint8_t> bytes(image);
        uint8_t *cursor = bytes.data();
        uint32_t left = (uint32_t)bytes.size();
        Dfa loaded(zelk_sm_deserialize(&cursor, &left, nullptr, nullptr));
        for (void *h : {d.h, copy.h, loaded.h}) {
            if (h == nullptr)
                continue;
            int rc = -1;
            std::vector<MatchRecord> got = run(h, tn::ScanInput{{}, "uShers", true}, QUEUE, &rc);
            // A scan that failed may have queued fewer records, so the count is checked only on
            // success. Caseless "uShers" gives three: "She" and "he" ending at 3, and "hers" at 5.
            if (rc == 0) {
                EXPECT_EQ(got.size(), 3u);
            }
        }
    });
    // Guards against a sweep that stops early: with so many runs, more than the first few
    // allocations were made to fail.
    EXPECT_GT(runs, 10);
}

// ---- SM in row 1 of whole matchers ----

struct Calls {
    // The scan hands its data pointer to cb, which casts it back to the Calls that collects the
    // matches. Returning 0 lets the scan go on, so later matches are collected too.
    std::vector<std::pair<uint32_t, uint32_t>> got;
    static int cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
                  zelk_vbuf *, int *) {
        static_cast<Calls *>(data)->got.push_back({id, end});
        return 0;
    }
};

// Starts the PM core with SM in the row that the thin NFA normally fills, so the tests compile,
// scan, save and load whole matchers on top of it.
class SmInRowOne : public PmStarted {
  protected:
    // Three kinds of pattern: a string that is caseless through its prefix, a string that keeps
    // its case, and a regular expression. The lengths count the whole text, so "{caseless}:AbC" is
    // 14.
    static zelk_pm_h *matcher(uint32_t flags) {
        return compiled(
            [](zelk_pm_patterns *l) {
                zelk_pm_patterns_add_simple_pattern(l, "{caseless}:AbC", 14, 1, 0);
                zelk_pm_patterns_add_simple_pattern(l, "Hers", 4, 2, 0);
                zelk_pm_patterns_add_pattern(l, "x[0-9]+y", 8, 3, 0);
            },
            [flags](zelk_pm_patterns *l, zelk_pm_error *e) {
                return zelk_pm_compile(l, Calls::cb, flags, e, "sm");
            });
    }
    void SetUp() override {
        // The choice must be made before the base class starts the core, because start-up is what
        // fills the row.
        row1_select(Row1::Sm);
        PmStarted::SetUp();
        ASSERT_STREQ(zelk_tier1_table[ZELK_TIER1_THIN_NFA].name, "SM");
    }
    void TearDown() override {
        // The core is shut down while SM is still selected, and only then are the normal engines
        // put back for other tests.
        PmStarted::TearDown();
        zelk_pm_engines_test_reset_pairs();
    }
};

// Entries are packed one after another: 8 bytes, a 4-byte length, then the string. After "AbC" the
// next entry starts at 12 + 3 = 15, which is not aligned, hence the memcpy. The loop has no end of
// its own, so entry must be below the part's count.
std::string exported_text(const zelk_pm_h *pm, uint32_t entry) {
    const uint8_t *p = pm->exported.part[0].entries;
    for (uint32_t i = 0;; i++) {
        uint32_t len;
        std::memcpy(&len, p + 8, 4);
        if (i == entry)
            return std::string(reinterpret_cast<const char *>(p + 12), len);
        p += 12 + len;
    }
}

// The distinct (id, end) matches of a scan of text, sorted.
std::vector<std::pair<uint32_t, uint32_t>>
matches_of(zelk_pm_h *pm, const std::string &text = "abc ABC hers Hers x12y xaBcHers x9y") {
    // A match may be reported more than once, and in an order that depends on the engine. Sorting
    // and removing repeats makes the results of different engines comparable.
    Calls c;
    EXPECT_EQ(zelk_pm_exec_ex(pm, (const uint8_t *)text.data(), (uint32_t)text.size(), nullptr,
                              nullptr, &c, ZELK_PM_EXEC_ALL_MATCHES),
              0);
    std::sort(c.got.begin(), c.got.end());
    c.got.erase(std::unique(c.got.begin(), c.got.end()), c.got.end());
    return c.got;
}

TEST_F(SmInRowOne, MatchersRunOnSm) {
    zelk_pm_h *pm = matcher(ZELK_PM_COMP_EXPORT_PATTERNS);
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(zelk_pm_validate(pm), 1);
    // "Hers" is case-sensitive, so the "hers" ending at 11 is missing, while pattern 1 is found as
    // "abc" at 2 and "ABC" at 6. The regular expression ends at 21 with "x12y".
    EXPECT_EQ(matches_of(pm, "abc ABC hers Hers x12y"),
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {1, 6}, {2, 16}, {3, 21}}));
    // The first tier folds its own copy: the exported strings keep the caller's case.
    ASSERT_EQ(pm->exported.part[0].count, 3u);
    EXPECT_EQ(exported_text(pm, 0), "AbC");
    EXPECT_EQ(exported_text(pm, 1), "Hers");

    // The part's handle: copy, image round trip, and refusal of the other engine's image.
    const zelk_tier1_ops &row = zelk_tier1_table[ZELK_TIER1_THIN_NFA];
    // Still owned by the matcher, so it is not wrapped in a Dfa. The copy and the loaded one are
    // wrapped, and they are destroyed after the matcher, so they must not share its memory.
    void *part = pm->parts[0].handle;
    Dfa copy(row.duplicate(part));
    ASSERT_NE(copy.h, nullptr);
    EXPECT_EQ(row.is_valid(copy.h), 1);
    // The promised size must be exact: serialize counts left down, and 0 afterwards means that it
    // wrote just that many bytes.
    std::vector<uint8_t> image(row.get_serialize_size(part));
    uint8_t *cursor = image.data();
    uint32_t left = (uint32_t)image.size();
    ASSERT_EQ(row.serialize(part, &cursor, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(std::string((const char *)image.data(), 4), "DZRS");
    // Serialize moved both on to the end, so they are set back to the start before the image is
    // read.
    cursor = image.data();
    left = (uint32_t)image.size();
    Dfa loaded(row.deserialize(&cursor, &left, nullptr, nullptr));
    ASSERT_NE(loaded.h, nullptr);
    const std::string probe = "xxaBcxHersabc";
    // Compares whole records, hints included, and not only ids and offsets.
    EXPECT_EQ(run(copy.h, probe), run(part, probe));
    EXPECT_EQ(run(loaded.h, probe), run(part, probe));
    {
        plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
        OutputCapture out;
        cursor = image.data();
        left = (uint32_t)image.size();
        EXPECT_EQ(zelk_thin_nfa_deserialize(&cursor, &left, nullptr, nullptr), nullptr);
        EXPECT_TRUE(out.contains("Trying to deserialize a DFA, not a Thin NFA")) << out.text();
        plat_td_reset();
    }
    zelk_pm_destroy(pm);
}

std::vector<uint8_t> image_of(zelk_pm_h *pm) {
    uint8_t *data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(zelk_pm_serialize(pm, &data, &size), 0);
    std::vector<uint8_t> out(data, data + size);
    // The buffer was allocated by the serialize call, and its size has to be given back with it.
    // The bytes have been copied out by then.
    zelk_pmglob_memory_kfree_ex_(data, size, "test", __FILE__, __LINE__);
    return out;
}

// The callback is supplied again at load, and a refused image comes back as null.
zelk_pm_h *load(const std::vector<uint8_t> &image) {
    return zelk_pm_deserialize(image.data(), (uint32_t)image.size(), Calls::cb, "loaded");
}

// Whole matchers on SM: their image round trips and is checked and copied as the thin NFA's,
// with the thin NFA's results; the two rows refuse each other's images, and an SM image has no
// thin NFA for the pre-scan export.
TEST_F(SmInRowOne, MatcherImagesRoundTripAndStayInTheirRow) {
    zelk_pm_h *pm = matcher(ZELK_PM_COMP_ACCEL_PM);
    ASSERT_NE(pm, nullptr);
    // In the default text pattern 1 ends at 2, 6 and 26, pattern 2 at 16 and 30, and pattern 3 at
    // 21 and 34. This list is the yardstick for the loaded matcher and for the thin NFA below.
    const std::vector<std::pair<uint32_t, uint32_t>> want = matches_of(pm);
    ASSERT_FALSE(want.empty());
    const std::vector<uint8_t> sm_image = image_of(pm);
    zelk_pm_destroy(pm); // so that the load below reads the image
    zelk_pm_h *loaded = load(sm_image);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(zelk_pm_validate(loaded), 1);
    EXPECT_EQ(matches_of(loaded), want);
    // A loaded matcher writes an image of the same size (its statistics words are the load's).
    EXPECT_EQ(image_of(loaded).size(), sm_image.size());
    const zelk_tier1_ops &row = zelk_tier1_table[ZELK_TIER1_THIN_NFA];
    Dfa copy(row.duplicate(loaded->parts[0].handle));
    ASSERT_NE(copy.h, nullptr);
    EXPECT_EQ(row.is_valid(copy.h), 1);
    EXPECT_EQ(run(copy.h, "xxaBcxHersabc"), run(loaded->parts[0].handle, "xxaBcxHersabc"));
    zelk_pm_destroy(loaded);
    {
        plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
        OutputCapture out;
        uint32_t len = 0;
        // The magic in the message is the image's first four bytes, "DZRS", read as a
        // little-endian number: 44 5a 52 53 becomes 53525a44.
        EXPECT_EQ(zelk_pm_get_prescan_pm_len(sm_image.data(), (uint32_t)sm_image.size(), &len), -1);
        EXPECT_TRUE(out.contains("read_serialized_thinnfa_header: Incorrect magic (53525a44 != "
                                 "53525a4e)\n"))
            << out.text();
        plat_td_reset();
    }

    // The build's thin NFA in row 1: the same results; the SM image is refused.
    zelk_pm_fini();
    // Engines are swapped between a fini and an init, because the table is filled at start-up.
    // Matchers must be destroyed before that, since their handles belong to the old engine.
    zelk_pm_engines_test_reset_pairs();
    ASSERT_EQ(zelk_pm_init(), 0);
    zelk_pm_h *thin = matcher(ZELK_PM_COMP_ACCEL_PM);
    ASSERT_NE(thin, nullptr);
    // The same patterns and text give the same matches, whichever engine serves the row.
    EXPECT_EQ(matches_of(thin), want);
    const std::vector<uint8_t> thin_image = image_of(thin);
    zelk_pm_destroy(thin);
    {
        plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
        OutputCapture out;
        EXPECT_EQ(load(sm_image), nullptr);
        EXPECT_TRUE(out.contains("Trying to deserialize a DFA, not a Thin NFA")) << out.text();
        plat_td_reset();
    }
    zelk_pm_h *back = load(thin_image);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(matches_of(back), want);
    zelk_pm_destroy(back);

    // And SM again refuses the thin NFA's image.
    zelk_pm_fini();
    // Selected while the core is down, as in SetUp, so the test ends in the state that TearDown
    // expects.
    row1_select(Row1::Sm);
    ASSERT_EQ(zelk_pm_init(), 0);
    OutputCapture quiet;
    EXPECT_EQ(load(thin_image), nullptr);
}

// Here the row's own deserialize gets a bare thin NFA image, without a matcher image around it, so
// the refusal must come from SM itself.
TEST_F(SmInRowOne, ThinNfaImagesAreRefused) {
    tn::Nfa nfa = tn::compile({{"abc", 1}});
    ASSERT_TRUE(nfa);
    std::vector<uint8_t> image = tn::image_of(nfa.get());
    uint8_t *cursor = image.data();
    uint32_t left = (uint32_t)image.size();
    OutputCapture quiet;
    EXPECT_EQ(zelk_tier1_table[ZELK_TIER1_THIN_NFA].deserialize(&cursor, &left, nullptr, nullptr),
              nullptr);
}

TEST_F(SmInRowOne, ResetPairsRestoreTheThinNfa) {
    zelk_pm_fini();
    zelk_pm_engines_test_reset_pairs();
    ASSERT_EQ(zelk_pm_init(), 0);
    EXPECT_STREQ(zelk_tier1_table[ZELK_TIER1_THIN_NFA].name, "Thin NFA");
    // A local row: filling it does not put SM back into the table, so the core stays on the thin
    // NFA until TearDown. A null row is refused.
    zelk_tier1_ops row{};
    EXPECT_EQ(zelk_sm_init(nullptr), -1);
    EXPECT_EQ(zelk_sm_init(&row), 0);
    EXPECT_STREQ(row.name, "SM");
}

} // namespace
