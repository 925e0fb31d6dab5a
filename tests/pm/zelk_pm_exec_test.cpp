// Execution: refusals before any callback, the callback and return rules, match starts, the
// nine parts, history flattening, the reduced window, first-tier and pre-scan results, the
// profiler hooks and the failure paths.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_flofiler.h"
#include "platform/plat_list.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_patterns.h"
#include "pm/zelk_pm_compile.h"
#include "pm/zelk_pm_exec.h"
#include "pm/zelk_pm_mask.h"
#include "pm/zelk_pm_results.h"
#include "support/alloc_failures.h"
#include "support/literal_engines.h"
#include "support/output_capture.h"
#include "support/pm_image.h"
#include "support/pm_started.h"
#include "zelk_htab.h"
#include "zelk_us_adaptor.h"
#include "support/library_exports.h"

namespace {

using Hit = std::pair<uint32_t, uint32_t>; // (user id, end offset)
using HitList = std::vector<Hit>;

// What the callbacks of one run saw, and how they should answer. The object travels as the run's
// user data. End offsets name the last matching byte, so "abc" at the start of a buffer is
// reported with end 2.
struct Calls {
    HitList got;
    // Filled by the extended callback only, one entry for each entry of got and at the same index.
    std::vector<int32_t> starts;
    int result = 0;        // what the callback answers
    bool stop = false;     // clear the continue flag
    bool saw_vbuf = false; // some callback got a scatter buffer
};

// Records the hit first and only then applies the planned answer, so the call that stops a run is
// itself counted.
int match_cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
             zelk_vbuf *vbuf, int *cont) {
    auto *c = static_cast<Calls *>(data);
    c->got.push_back({id, end});
    c->saw_vbuf = c->saw_vbuf || vbuf;
    if (c->stop)
        *cont = 0;
    return c->result;
}

int extended_cb(zelk_pm_h *pm, uint32_t id, void *data, const uint8_t *b, uint32_t l, uint32_t end,
                zelk_vbuf *vbuf, int *cont, const uint8_t info[16]) {
    int32_t s;
    // The match start is a signed 32-bit value at byte 4 of the info block. It is copied out
    // because the byte array promises no alignment for an int.
    std::memcpy(&s, info + 4, 4);
    static_cast<Calls *>(data)->starts.push_back(s);
    // Hands over to the plain callback, so that result, stop and the hit list behave the same
    // whichever callback the matcher uses.
    return match_cb(pm, id, data, b, l, end, vbuf, cont);
}

// Owns a pattern list for the length of a scope. The adders return the list itself, so calls can
// be chained, and the order of the calls is the order of the matcher's internal ids, counted from
// 0.
struct List {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    ~List() { zelk_pm_patterns_destroy(l); }
    List &str(const std::string &s, uint32_t id) {
        // The length is passed on its own, so a pattern may contain a zero byte.
        EXPECT_EQ(zelk_pm_patterns_add_simple_pattern(l, s.data(), static_cast<uint32_t>(s.size()),
                                                      id, 0),
                  0);
        return *this;
    }
    List &re(const std::string &s, uint32_t id) {
        EXPECT_EQ(zelk_pm_patterns_add_pattern(l, s.data(), static_cast<uint32_t>(s.size()), id, 0),
                  0);
        return *this;
    }
    List &rule(uint32_t id, uint16_t ctx_flags = 0) {
        EXPECT_EQ(zelk_pm_patterns_add_pattern_kw_with_attribs(l, nullptr, 0, "data:x;", id,
                                                               ctx_flags, 0),
                  0);
        return *this;
    }
    // Works on the entry that was just appended: it walks the list to its end and writes the flags
    // there, so nothing may be added between the two steps.
    List &ctx_str(const std::string &s, uint32_t id, uint16_t ctx_flags) {
        // A string with context flags: the keyword entry's attribs carry them; strings take
        // them through the entry directly.
        str(s, id);
        void *e = nullptr;
        lst_pos last = nullptr;
        for (lst_pos p = lst_iterate(l, nullptr, &e); p; p = lst_iterate(l, p, &e))
            last = p;
        static_cast<zelk_pm_one_pattern *>(lst_data(last))->ctx_flags = ctx_flags;
        return *this;
    }
};

const uint8_t *u8(const std::string &s) {
    // Gives a view into the string and not a copy, so the string has to outlive each run that uses
    // the pointer.
    return reinterpret_cast<const uint8_t *>(s.data());
}
// Literals stay valid for the whole test, unlike a temporary string's bytes.
const uint8_t *u8(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}

class Exec : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both totals are taken before the engines exist, so the comparison in TearDown covers the
        // engines as well as the matchers, masks and buffers of the test.
        bytes0 = zelk_pmglob_memory_get_alloc_total();
        zt0 = zt_tally_bytes();
        engines = new LiteralEngines;
        ASSERT_TRUE(engines->ok());
    }
    void TearDown() override {
        // The engines have to be gone before the totals are compared, which is why they are held
        // by pointer and not as a plain member.
        delete engines;
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes0);
        EXPECT_EQ(zt_tally_bytes(), zt0);
    }
    // A caseless pattern first makes the case-sensitive strings need a second tier.
    zelk_pm_h *compile(List &l, bool second_tiers = false) {
        zelk_pm_error err;
        // Appended behind the test's own patterns, so their internal ids do not move and
        // elements[0] is still the first of them. The texts used here contain no qqqq, so id 99
        // does not show up among the hits.
        if (second_tiers)
            zelk_pm_patterns_add_simple_pattern(l.l, "{caseless}:QQQQ", 15, 99, 0);
        zelk_pm_h *pm = zelk_pm_compile(l.l, match_cb, 0, &err, "exec");
        EXPECT_NE(pm, nullptr) << (err.message ? err.message : "");
        return pm;
    }
    // Shorthand for a run over one buffer. The optional arguments follow the text and the call
    // record, with 200 as the usual back offset.
    int run(zelk_pm_h *pm, const std::string &text, Calls &c, uint32_t flags = 0,
            zelk_vbuf *vbuf = nullptr, zelk_pm_mask **masks = nullptr, uint32_t back = 200) {
        return zelk_pm_exec_ex2(pm, u8(text), static_cast<uint32_t>(text.size()), vbuf, masks, &c,
                                flags, back);
    }
    LiteralEngines *engines = nullptr;
    int bytes0 = 0;
    int64_t zt0 = 0;
};

// Each refusal has to come before the first callback. All cases share one call record that is not
// cleared, so a single stray hit would fail its own case and every later one.
TEST_F(Exec, BadArgumentsFailBeforeAnyCallback) {
    List l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    List l2;
    l2.str("xyz", 1);
    zelk_pm_h *other = compile(l2);
    zelk_pm_mask *foreign = zelk_pm_mask_create(other);
    zelk_pm_mask *unbound = nullptr;
    ASSERT_EQ(zelk_pm_mask_create_ex(1, &unbound), 0);
    // The two bad masks sit in different places of the pair, one second and one first, so both
    // places are shown to be checked.
    zelk_pm_mask *foreign_pair[2] = {nullptr, foreign}, *unbound_pair[2] = {unbound, nullptr};
    // One entry more than the nine buffers a run accepts, so the case with ten fails on the count
    // and not by reading past the arrays.
    const uint8_t *bufs[10];
    uint32_t lens[10];
    for (int i = 0; i < 10; ++i) {
        bufs[i] = u8("abc");
        lens[i] = 3;
    }
    const uint8_t *null_buf[1] = {nullptr};
    uint32_t three[1] = {3};
    Calls c;
    struct Case {
        const char *what;
        std::function<int()> call;
        const char *message;
    } cases[] = {
        {"NULL matcher", [&] { return run(nullptr, "abc", c); }, "Invalid arguments: zelk_pm_h"},
        {"destroyed matcher",
         [&] {
             // The matcher is only marked dead for this one call. The mark has to be undone,
             // because later cases and the final destroy use the same matcher.
             pm->magic = ZELK_PM_MAGIC_DEAD;
             int rc = run(pm, "abc", c);
             pm->magic = ZELK_PM_MAGIC_ALIVE;
             return rc;
         },
         "Corrupted pm_handle"},
        {"no buffers",
         [&] {
             return zelk_pm_exec_with_state(pm, bufs, lens, 0, nullptr, nullptr, &c, 0, 200,
                                            nullptr, 0);
         },
         "invalid num_of_buffers 0"},
        {"ten buffers",
         [&] {
             return zelk_pm_exec_with_state(pm, bufs, lens, 10, nullptr, nullptr, &c, 0, 200,
                                            nullptr, 0);
         },
         "invalid num_of_buffers 10"},
        {"NULL arrays",
         [&] {
             return zelk_pm_exec_with_state(pm, nullptr, lens, 1, nullptr, nullptr, &c, 0, 200,
                                            nullptr, 0);
         },
         "Invalid arguments"},
        {"NULL buffer with a length",
         [&] {
             return zelk_pm_exec_with_state(pm, null_buf, three, 1, nullptr, nullptr, &c, 0, 200,
                                            nullptr, 0);
         },
         "Invalid arguments"},
        {"foreign mask", [&] { return run(pm, "abc", c, 0, nullptr, foreign_pair); },
         "unsuitable zelk_pm_mask"},
        {"unbound mask", [&] { return run(pm, "abc", c, 0, nullptr, unbound_pair); },
         "unsuitable zelk_pm_mask"},
        {"match start with circumflex",
         [&] {
             return run(pm, "abc", c,
                        ZELK_PM_EXEC_MATCH_START | ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER);
         },
         "The combination of match start offset and match circumflex is currently not "
         "supported"},
    };
    for (const Case &k : cases) {
        OutputCapture out;
        // Messages are switched on around the call only. They go off again before the assertions,
        // so the capture holds just what the call printed.
        plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
        EXPECT_EQ(k.call(), -1) << k.what;
        plat_td_set_all_printable(-1);
        EXPECT_TRUE(out.contains(k.message)) << k.what << ": " << out.text();
        EXPECT_TRUE(c.got.empty()) << k.what;
    }
    zelk_pm_tier1_result *res = nullptr;
    // The first-tier-only entry refuses the same foreign mask and null matcher, and leaves the
    // result pointer untouched, so there is nothing to release.
    EXPECT_EQ(zelk_pm_exec_tier1(pm, bufs, lens, 1, nullptr, foreign_pair, &res), -1);
    EXPECT_EQ(zelk_pm_exec_tier1(nullptr, bufs, lens, 1, nullptr, nullptr, &res), -1);
    EXPECT_EQ(res, nullptr);
    zelk_pm_mask_destroy(foreign);
    zelk_pm_mask_destroy(unbound);
    zelk_pm_destroy(other);
    zelk_pm_destroy(pm);
}

// A callback's non-zero answer ends the run, but what the caller sees depends on the path.
// Straight from the first tier the 5 comes through, while behind a second-tier engine it turns
// into -1. A cleared continue flag also ends the run after one call, yet counts as success with 0.
TEST_F(Exec, CallbackReturnsAndTheContinueFlag) {
    struct Case {
        const char *what;
        bool second_tier;
        int result;
        bool stop;
        int expect;
        size_t calls;
    } cases[] = {
        {"no second tier, callback 5", false, 5, false, 5, 1},
        {"behind the PCRE row, callback 5", true, 5, false, -1, 1},
        {"cleared continue flag", false, 0, true, 0, 1},
        {"cleared continue flag behind PCRE", true, 0, true, 0, 1},
        {"every match", false, 0, false, 0, 3},
    };
    for (const Case &k : cases) {
        List l;
        l.str("abc", 1).str("xyz", 2);
        zelk_pm_h *pm = compile(l, k.second_tier);
        ASSERT_NE(pm, nullptr);
        Calls c;
        c.result = k.result;
        c.stop = k.stop;
        // The text holds abc twice and xyz once, which gives the three calls of the last case. The
        // other cases stop at the first.
        EXPECT_EQ(run(pm, "abc xyz abc", c, ZELK_PM_EXEC_ALL_MATCHES), k.expect) << k.what;
        EXPECT_EQ(c.got.size(), k.calls) << k.what;
        zelk_pm_destroy(pm);
    }
}

TEST_F(Exec, FirstTierValuesAndReportsOfUnknownIds) {
    List l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    Calls c;
    // A non-zero value from the first-tier engine is handed to the caller unchanged.
    literal_knobs().tier1_exec_result = 5;
    EXPECT_EQ(run(pm, "abc", c), 5);
    literal_knobs().tier1_exec_result = 0;
    // The engine now queues an id that no record has, next to the real hit. The unknown id has to
    // be dropped without failing the run or touching a record outside the array.
    literal_knobs().tier1_queues_bad_id = true;
    Calls c2;
    EXPECT_EQ(run(pm, "abc", c2), 0);
    EXPECT_EQ(c2.got, (HitList{{1, 2}}));
    // Both counters stand at 1 after two runs, so the run that ended with 5 added nothing to them
    // and the unknown id was not charged to this record.
    EXPECT_EQ(pm->elements[0].tier1_hits.load(), 1u);
    EXPECT_EQ(pm->elements[0].reported.load(), 1u);
    zelk_pm_destroy(pm);
}

TEST_F(Exec, MatchStartsOfFirstTierHits) {
    List l;
    l.str("abcd", 1).str("zz", 2);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(zelk_pm_set_extended_match_cb(pm, extended_cb), 0);
    Calls c;
    // The hit ends at byte 9 and the string is 4 long, so it starts at 9 - 4 + 1 = 6.
    EXPECT_EQ(run(pm, "xxxxxxabcd", c, ZELK_PM_EXEC_MATCH_START), 0);
    EXPECT_EQ(c.starts, (std::vector<int32_t>{6}));
    // Fed from a first-tier result: the start hint is the record's first-tier length.
    for (auto [end, start] : {std::pair<uint32_t, int32_t>{9, 6}, {2, -2}}) {
        zelk_pm_tier1_result *r = zelk_pm_tier1_result_create(1);
        ASSERT_NE(r, nullptr);
        // Record 0 is the four-byte "abcd". The end is taken from the result and not from the
        // text, which does not contain the string at all. End 9 gives start 6; end 2 would put the
        // start at -1, before the data, so -2 is reported.
        r->matches[0] = {0, end};
        const uint8_t *bufs[1] = {u8("0123456789")};
        uint32_t lens[1] = {10};
        Calls cr;
        EXPECT_EQ(zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, &cr,
                                                  ZELK_PM_EXEC_MATCH_START, 200, nullptr, 0,
                                                  nullptr, r),
                  0);
        EXPECT_EQ(cr.got, (HitList{{1, end}}));
        EXPECT_EQ(cr.starts, (std::vector<int32_t>{start})) << end;
        // The run only reads the result it is fed. It still belongs to the caller, who releases
        // it.
        zelk_pm_tier1_result_destroy(r);
    }
    zelk_pm_destroy(pm);
}

TEST_F(Exec, RulesWithoutLssRunAtOffsetZeroUnlessMaskedOrFedAResult) {
    // With this setting the rule goes on the matcher's list of rules without an LSS, which the
    // count checked below confirms. No first-tier hit can trigger such a rule, so the run has to
    // start it by itself.
    literal_knobs().kw_lss = "";
    List l;
    l.str("abc", 1).rule(2);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(pm->no_lss_count, 1u);
    // The second run shows that the rule is not used up by the first: each run reports it once
    // more, at offset 0.
    for (int run_no = 0; run_no < 2; ++run_no) {
        Calls c;
        EXPECT_EQ(run(pm, "nothing", c), 0);
        EXPECT_EQ(c.got, (HitList{{2, 0}}));
    }
    zelk_pm_mask *mask = zelk_pm_mask_create(pm);
    // The mask lets only pattern 1 through. The rule without an LSS needs no hit but still obeys
    // the mask, so only abc is reported.
    zelk_pm_mask_set(mask, 1);
    zelk_pm_mask *masks[2] = {mask, nullptr};
    Calls masked;
    EXPECT_EQ(run(pm, "abc", masked, 0, nullptr, masks), 0);
    EXPECT_EQ(masked.got, (HitList{{1, 2}}));
    // A result without any entry still stands for a finished first tier. The text contains abc,
    // yet it is not scanned again, and the rule without an LSS is not started either.
    zelk_pm_tier1_result *r = zelk_pm_tier1_result_create(0);
    const uint8_t *bufs[1] = {u8("abc")};
    uint32_t lens[1] = {3};
    Calls fed;
    EXPECT_EQ(zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, &fed, 0, 200,
                                              nullptr, 0, nullptr, r),
              0);
    EXPECT_TRUE(fed.got.empty());
    zelk_pm_tier1_result_destroy(r);
    zelk_pm_mask_destroy(mask);
    zelk_pm_destroy(pm);
}

TEST_F(Exec, EmptyBuffersAreNotScanned) {
    literal_knobs().kw_lss = "";
    List l;
    l.str("abc", 1).rule(2);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    // Buffer 0 of length 0 without history is skipped (the first tier refuses empty input),
    // and the rule without an LSS still runs.
    Calls c;
    EXPECT_EQ(run(pm, "", c), 0);
    // An empty buffer never reaches the first-tier engine, so its call count has to stay at 0
    // although the run succeeds.
    EXPECT_EQ(literal_knobs().tier1_calls, 0);
    EXPECT_EQ(c.got, (HitList{{2, 0}}));
    // With history, buffer 0 is scanned even when empty.
    zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
    // The four bytes of history make the scan worthwhile even though the new buffer adds nothing.
    // The match lies wholly in the history and ends at offset 3.
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, "xabc", 4, nullptr, 0), 0);
    Calls h;
    EXPECT_EQ(run(pm, "", h, 0, vbuf), 0);
    EXPECT_EQ(literal_knobs().tier1_calls, 1);
    EXPECT_EQ(h.got, (HitList{{1, 3}, {2, 0}}));
    zelk_vbuf_destroy(vbuf);
    zelk_pm_destroy(pm);
}

// Parts 3 and 8 get literal first tiers by hand: each pattern hits only its own buffer.
TEST_F(Exec, NinePartsEachScanTheirOwnBuffer) {
    List l;
    // User ids 1 to 3 become internal ids 0 to 2, the numbers given to the hand-made first tiers
    // below.
    l.str("aaa", 1).ctx_str("bbb", 2, 0x4).str("ccc", 3);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    const zelk_tier1_ops *row = &zelk_tier1_table[ZELK_TIER1_THIN_NFA];
    // The compiled part 0 looks for all strings, so it is released and replaced. From here on each
    // part knows a single pattern, and a hit proves which buffer was scanned.
    row->destroy(pm->parts[0].handle);
    pm->parts[0].handle = literal_tier1_handle({"aaa"}, {0});
    pm->parts[3] = {ZELK_TIER1_THIN_NFA, literal_tier1_handle({"bbb"}, {1})};
    pm->parts[8] = {ZELK_TIER1_THIN_NFA, literal_tier1_handle({"ccc"}, {2})};
    const std::string all = "aaa bbb ccc";
    // All buffers carry the same text, so only the choice of part decides what is found. Buffer 1
    // is empty, as not every buffer has to hold data.
    std::vector<std::string> texts(9, all);
    texts[1] = "";
    std::vector<const uint8_t *> bufs;
    std::vector<uint32_t> lens;
    for (const std::string &t : texts) {
        bufs.push_back(u8(t));
        lens.push_back(static_cast<uint32_t>(t.size()));
    }
    zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
    // History belongs to part 0 alone. Its four bytes move the end of "aaa" from 2 to 6, while the
    // ends in buffers 3 and 8 stay as they are. The "bbb" in the history goes unreported, as part
    // 0 does not know it.
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, "bbb ", 4, nullptr, 0), 0);
    struct Case {
        const char *what;
        uint16_t ctx;
        bool mask_ccc;
        uint32_t empty3;
        HitList expect;
    } cases[] = {
        {"all parts", 0x4, false, 0, {{1, 6}, {2, 6}, {3, 10}}},
        {"context flags keep bbb out", 0x1, false, 0, {{1, 6}, {3, 10}}},
        {"a mask keeps ccc out", 0x4, true, 0, {{1, 6}, {2, 6}}},
        {"an empty buffer 3 is skipped", 0x4, false, 1, {{1, 6}, {3, 10}}},
    };
    for (const Case &k : cases) {
        // Set in each case, including back to full length, because the array is shared and an
        // emptied buffer would carry over.
        lens[3] = k.empty3 ? 0 : static_cast<uint32_t>(all.size());
        zelk_pm_mask *mask = zelk_pm_mask_create(pm);
        // Starts with everything allowed, so a case only has to take one id away.
        zelk_pm_mask_set_all(mask);
        if (k.mask_ccc)
            zelk_pm_mask_unset(mask, 3);
        zelk_pm_mask *masks[2] = {nullptr, mask};
        literal_knobs().tier1_lens.clear();
        Calls c;
        EXPECT_EQ(zelk_pm_exec_with_state(pm, bufs.data(), lens.data(), 9, vbuf, masks, &c, 0, 200,
                                          nullptr, k.ctx),
                  0)
            << k.what;
        // Part 0 sees its history: "aaa" ends at 4 + 2. The others count from their buffer.
        EXPECT_EQ(c.got, k.expect) << k.what;
        // Parts without a first tier are not scanned, which leaves three. The context flags and
        // the mask do not lower this number: they filter hits after the scan, while an empty
        // buffer saves the scan itself.
        const size_t scanned = k.empty3 ? 2 : 3;
        EXPECT_EQ(literal_knobs().tier1_lens.size(), scanned) << k.what;
        zelk_pm_mask_destroy(mask);
    }
    zelk_vbuf_destroy(vbuf);
    zelk_pm_destroy(pm);
}

TEST_F(Exec, FlatteningJoinsHistoryAndBufferZero) {
    List l;
    // An expression: a string's hits are confirmed by the core, without the engine.
    l.re("abcdef", 1);
    zelk_pm_h *pm = compile(l, true);
    ASSERT_NE(pm, nullptr);
    // The test is about the input handed to the second-tier engine, so it makes sure that this
    // record has one.
    ASSERT_NE(pm->elements[0].tier2.handle, nullptr);
    // Two chunks of history and buffer 0: the match spans all three.
    zelk_vbuf *vbuf = zelk_vbuf_create(100000, 0);
    // The joined data is "xxab" + "cd" + "efyy". The match covers bytes 2 to 7 of it, with two
    // bytes from each piece, so no single piece could produce it.
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, "xxab", 4, nullptr, 0), 0);
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, "cd", 2, nullptr, 0), 0);
    Calls c;
    EXPECT_EQ(run(pm, "efyy", c, 0, vbuf), 0);
    EXPECT_EQ(c.got, (HitList{{1, 7}}));
    // The engine works on joined data, but the callback is still handed the scatter buffer.
    EXPECT_TRUE(c.saw_vbuf);
    // One engine call over 4 + 2 + 4 = 10 bytes shows that the pieces were joined first and not
    // offered one at a time.
    EXPECT_EQ(literal_knobs().tier2_lens, (std::vector<uint32_t>{10}));
    zelk_vbuf_destroy(vbuf);
    // A history above the pool's buffers takes an allocation of its own.
    std::string history(70000, '-');
    // The last three bytes of the history are "abc", at 69997 to 69999, and the new buffer adds
    // "def" up to 70002. The match therefore needs the joint of the large buffer to be exact.
    history.replace(69997, 3, "abc");
    zelk_vbuf *big = zelk_vbuf_create(100000, 0);
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(big, history.data(), 70000, nullptr, 0), 0);
    Calls cb;
    EXPECT_EQ(run(pm, "def", cb, 0, big), 0);
    EXPECT_EQ(cb.got, (HitList{{1, 70002}}));
    zelk_vbuf_destroy(big);
    zelk_pm_destroy(pm);
}

// The reduced window gives the same matches as a full scan, wherever the hit lies and
// whatever the back offset.
TEST_F(Exec, ReducedWindowEqualsAPlainScan) {
    List l;
    // The second string starts and ends with a two-byte UTF-8 character, so characters of more
    // than one byte appear among the patterns too.
    l.str("hit", 1).str("{literal}:\xc3\xa9t\xc3\xa9", 2);
    zelk_pm_h *pm = compile(l, true);
    ASSERT_NE(pm, nullptr);
    const uint32_t L = 400;
    for (uint32_t b : {200u, 0u, 0xFFFFFFFFu}) {
        // The ends cover the first place where a three-byte string fits, a place near the front,
        // one in the middle and the last byte of the text. A window cut at either end of the
        // buffer is included this way.
        for (uint32_t end : {2u, 5u, 99u, L - 1}) {
            std::string text(L, 'x');
            // UTF-8 continuation bytes around both cuts of a 200-byte window.
            for (uint32_t i = 0; i + 1 < L; i += 7) {
                text[i] = '\xc3';
                text[i + 1] = '\xa9';
            }
            // Written after the filler, so the hit is whole even where it overwrites half of a
            // two-byte character.
            text.replace(end - 2, 3, "hit");
            Calls plain, reduced;
            EXPECT_EQ(run(pm, text, plain, 0, nullptr, nullptr, b), 0);
            EXPECT_EQ(run(pm, text, reduced, ZELK_PM_EXEC_REDUCED_WINDOW, nullptr, nullptr, b), 0);
            // The same back offset goes into both runs, so the reduced flag is the only difference
            // between them.
            EXPECT_EQ(reduced.got, plain.got) << "b " << b << " end " << end;
            // Without this, two empty lists would count as equal.
            EXPECT_FALSE(plain.got.empty());
        }
    }
    // Two buffers cannot take a window: the first second-tier candidate fails the run.
    const uint8_t *bufs[2] = {u8("hit"), u8("zz")};
    uint32_t lens[2] = {3, 2};
    Calls c;
    // The window is cut from a single buffer. With two buffers the candidate "hit" cannot be
    // confirmed, and the run fails without reporting it.
    EXPECT_EQ(zelk_pm_exec_with_state(pm, bufs, lens, 2, nullptr, nullptr, &c,
                                      ZELK_PM_EXEC_REDUCED_WINDOW, 200, nullptr, 0),
              -1);
    EXPECT_TRUE(c.got.empty());
    zelk_pm_destroy(pm);
}

// The window reaches half the back offset to each side of the candidate. For e = 150 and b = 100
// that is 100 to 200. For e = 250 and b = 200 it is 150 to 350, cut to 300. For e = 5000 the
// offset is first held to the length 300, which gives 200 to 300.
TEST_F(Exec, ReduceWindowStaysInsideTheBuffer) {
    std::string text(300, 'a');
    uint32_t begin = 0, end = 0;
    struct Case {
        uint32_t e, e2, b, begin, end;
    } cases[] = {
        {0, 0, 200, 0, 100},           // e < b/2: window begins at 0
        {250, 250, 200, 150, 300},     // end clipped by the buffer
        {150, 150, 100, 100, 200},     // both cuts
        {299, 299, 0, 0, 300},         // no back offset: all of it
        {10, 10, 0xFFFFFFFFu, 0, 300}, // a huge back offset
        {5000, 5000, 200, 200, 300},   // an offset past the buffer is held to it
    };
    for (const Case &c : cases) {
        zelk_pm_exec_reduce_window(u8(text), 300, c.e, c.e2, c.b, &begin, &end);
        EXPECT_EQ(begin, c.begin) << c.e << " " << c.b;
        EXPECT_EQ(end, c.end) << c.e << " " << c.b;
    }
    // With e = 199 and b = 100 the window would begin at 199 - 50 = 149. Bytes 149 and 148 are
    // both continuation bytes, so the begin steps back twice and rests on 147, the first byte that
    // can start a character.
    text[149] = '\x80';
    text[148] = '\x80';
    zelk_pm_exec_reduce_window(u8(text), 300, 199, 199, 100, &begin, &end);
    EXPECT_EQ(begin, 147u); // moved back off the continuation bytes
}

TEST_F(Exec, FirstTierResultsReplaceTheScanWhenTheyAreSound) {
    List l;
    l.str("abc", 1).str("xyz", 2);
    zelk_pm_h *pm = compile(l, true);
    ASSERT_NE(pm, nullptr);
    // Twelve bytes, with abc ending at 4 and xyz at 9. The length matters below, where 12 is used
    // as the first offset outside the data.
    const std::string text = "--abc--xyz--";
    const uint8_t *bufs[1] = {u8(text)};
    uint32_t lens[1] = {static_cast<uint32_t>(text.size())};
    Calls plain;
    EXPECT_EQ(run(pm, text, plain), 0);
    zelk_pm_tier1_result *r = nullptr;
    // Runs the first tier alone and keeps its hits. Feeding them back with the same buffers has to
    // give the same reports as a plain run.
    ASSERT_EQ(zelk_pm_exec_tier1(pm, bufs, lens, 1, nullptr, nullptr, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zelk_pm_tier1_result_get_matches_num(r), 2u);
    // Reset here so that only the fed run is counted. The count has to stay at 0, as the result
    // takes the place of the scan.
    literal_knobs().tier1_calls = 0;
    Calls fed;
    EXPECT_EQ(zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, &fed, 0, 200,
                                              nullptr, 0, nullptr, r),
              0);
    EXPECT_EQ(fed.got, plain.got);
    EXPECT_EQ(literal_knobs().tier1_calls, 0);
    zelk_pm_tier1_result_destroy(r);

    // Each of these results breaks one rule: an id must be below the record count, an offset below
    // 12, an id may appear once, and the error flag must be clear. The other values are valid in
    // each case, so only that rule can cause the rejection.
    struct Case {
        const char *what;
        std::vector<zelk_pm_tier1_match> matches;
        bool error;
    } bad[] = {
        {"id = record count", {{pm->count, 4}}, false},
        {"offset past the data", {{0, 12}}, false},
        {"a duplicate id", {{0, 4}, {0, 4}}, false},
        {"the error flag", {{0, 4}}, true},
    };
    for (const Case &k : bad) {
        zelk_pm_tier1_result *res =
            zelk_pm_tier1_result_create(static_cast<uint32_t>(k.matches.size()));
        ASSERT_NE(res, nullptr);
        std::copy(k.matches.begin(), k.matches.end(), res->matches);
        if (k.error)
            zelk_pm_tier1_result_set_error(res);
        literal_knobs().tier1_calls = 0;
        Calls c;
        // An unusable result does not fail the run. It is ignored and the first tier scans after
        // all, once, with the same reports as the plain run. A wrong result thus costs time but no
        // matches.
        EXPECT_EQ(zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, &c, 0, 200,
                                                  nullptr, 0, nullptr, res),
                  0)
            << k.what;
        EXPECT_EQ(literal_knobs().tier1_calls, 1) << k.what;
        EXPECT_EQ(c.got, plain.got) << k.what;
        zelk_pm_tier1_result_destroy(res);
    }
    zelk_pm_destroy(pm);
}

TEST_F(Exec, PrescanResultsOfAnotherMatcherOrTooManyHitsAreDropped) {
    List l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    const uint8_t *bufs[1] = {u8("abc")};
    uint32_t lens[1] = {3};
    // The description fits the buffer and the matcher, so the first call can only stumble over the
    // count of 11. The second call has a good count but another matcher's id.
    zelk_pm_prescan_result pre{};
    pre.start = bufs[0];
    pre.end = bufs[0] + 3;
    pre.pm_id = pm->pm_id;
    pre.count = 11;
    OutputCapture out;
    // Dropping a pre-scan result is no error, so its messages need the lower information level to
    // be printed.
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
    Calls c;
    EXPECT_EQ(zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, &c, 0, 200,
                                              nullptr, 0, &pre, nullptr),
              0);
    pre.count = 0;
    pre.pm_id = pm->pm_id + 7;
    EXPECT_EQ(zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, nullptr, &c, 0, 200,
                                              nullptr, 0, &pre, nullptr),
              0);
    plat_td_set_all_printable(-1);
    EXPECT_TRUE(out.contains("zelk_pm_exec_run_tier: Invalid prescan result - ignoring it\n"));
    EXPECT_TRUE(out.contains("Pre-scanned with PM"));
    // The record collects both calls. One hit from each shows that the buffer was scanned normally
    // after the pre-scan result was dropped.
    EXPECT_EQ(c.got, (HitList{{1, 2}, {1, 2}})) << out.text();
    zelk_pm_destroy(pm);
}

TEST_F(Exec, ProfilerHooksRecordTheMatcher) {
    List l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    zelk_flofiler *f = zelk_flof_init(3, 1, 64, "pm-flof", 0);
    ASSERT_NE(f, nullptr);
    const uint32_t masks[1] = {0x6};
    zelk_flof_update_pivot_db_mask(f, masks, 1);
    // The hooks write into whichever profiler is active, so it has to be set before the run. The
    // setter answers with the profiler that is now in place.
    EXPECT_EQ(zelk_pm_flof_set_active_flof(f), f);
    Calls c;
    EXPECT_EQ(run(pm, "abc", c), 0);
    // Depth -1 means that no flow is open: each one started during the run was finished again.
    EXPECT_EQ(f->current_depth, -1);
    bool found = false;
    for (uint32_t i = 0; i < f->hash_size; ++i) {
        zelk_flof_element *e = zelk_flof_test_element(f, i);
        if (e->events && e->words[1] == 0) {
            // Matchers are recorded as pm_id + 1. That keeps 0 free for an unknown matcher, the
            // value which the name lookup below answers with PM_ID_UNKNOWN.
            EXPECT_EQ(e->words[2], pm->pm_id + 1);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_STREQ(zelk_pm_flof_pm_id_to_str(pm->pm_id + 1), "exec");
    EXPECT_STREQ(zelk_pm_flof_pm_id_to_str(0), "PM_ID_UNKNOWN");
    EXPECT_STREQ(zelk_pm_flof_pm_id_to_str(pm->pm_id + 50), "PM_ID_UNKNOWN");
    const char *names[] = {"PM", "PM tier 1", "PM tier 2", "PM callbacks", "PM_N/A"};
    // The last index lies past the four components and has to give the fallback name instead of
    // reading beyond the table.
    for (uint32_t k = 0; k < 5; ++k)
        EXPECT_STREQ(zelk_pm_flof_comp_to_str(k), names[k]);
    // Taken out of use before it is released, so that no later run writes into freed memory.
    zelk_pm_flof_set_active_flof(nullptr);
    zelk_flof_fini(f, 0);
    // The name handed out is a copy: it outlives the matcher.
    const char *name = zelk_pm_flof_pm_id_to_str(pm->pm_id + 1);
    zelk_pm_destroy(pm);
    EXPECT_STREQ(name, "exec");
}

// Goes through the execution paths while allocations fail. No result is asserted inside the loop,
// since each step may succeed or fail. What counts is that nothing crashes and that TearDown finds
// the byte totals unchanged.
TEST_F(Exec, ExecutionFailuresLeaveNothingBehind) {
    literal_knobs().kw_lss = "";
    List l;
    l.str("abc", 1).str("xyz", 2).rule(3);
    // Matcher and masks are built outside the failing loop, so the failures hit execution and
    // serialization and not the set-up.
    zelk_pm_h *pm = compile(l, true);
    ASSERT_NE(pm, nullptr);
    zelk_pm_mask *mask = zelk_pm_mask_create(pm);
    zelk_pm_mask_set_all(mask);
    zelk_pm_mask *masks[2] = {mask, nullptr};
    std::string history(70000, '-');
    // The history ends in "ab" and the text begins with "c", so a match spans both and the joined
    // copy is needed. At 70000 bytes that copy is too large for the pool and needs an allocation
    // of its own, which can fail in turn.
    history.replace(69998, 2, "ab");
    const std::string text = "c--xyz";
    const uint8_t *bufs[1] = {u8(text)};
    uint32_t lens[1] = {static_cast<uint32_t>(text.size())};
    with_alloc_failures([&] {
        zelk_vbuf *vbuf = zelk_vbuf_create(100000, 0);
        if (!vbuf)
            return;
        if (zelk_vbuf_add_buffer_ex(vbuf, history.data(), 70000, nullptr, 0) == 0) {
            Calls c;
            run(pm, text, c, ZELK_PM_EXEC_ALL_MATCHES, vbuf, masks);
        }
        zelk_vbuf_destroy(vbuf);
        Calls w;
        // The window and the match start use code that the run with history does not reach, so
        // they get a run of their own.
        run(pm, text, w, ZELK_PM_EXEC_REDUCED_WINDOW | ZELK_PM_EXEC_MATCH_START, nullptr, masks);
        zelk_pm_tier1_result *r = nullptr;
        if (zelk_pm_exec_tier1(pm, bufs, lens, 1, nullptr, masks, &r) == 0) {
            Calls fed;
            zelk_pm_exec_with_state_prescan(pm, bufs, lens, 1, nullptr, masks, &fed, 0, 200,
                                            nullptr, 0, nullptr, r);
            // The caller provides the memory for the serialized form and asks for its size first.
            // The length is then written by the serializer and used for reading back.
            std::vector<uint8_t> form(zelk_pm_tier1_result_get_serialized_size(r));
            int len = 0;
            zelk_pm_tier1_result_serialize(r, form.data(), &len);
            zelk_pm_tier1_result *back = zelk_pm_tier1_result_deserialize(form.data(), &len);
            zelk_pm_tier1_result_destroy(back);
        }
        zelk_pm_tier1_result_destroy(r);
        void *bits = nullptr;
        int bits_len = 0;
        if (zelk_pm_mask_serialize(mask, &bits, &bits_len) == 0) {
            zelk_pm_mask *again =
                zelk_pm_mask_deserialize(bits, static_cast<uint32_t>(bits_len), pm);
            zelk_pm_mask_destroy(again);
            // The serialized mask belongs to the caller. It is given back with the same length and
            // under the tag of the function that allocated it.
            PM_KFREE(bits, static_cast<uint32_t>(bits_len), "zelk_pm_mask_serialize");
        }
    });
    zelk_pm_mask_destroy(mask);
    zelk_pm_destroy(pm);
}

// The same paths with the build's engines (skipped where an engine has not landed), with the
// thin NFA or the SM engine in first-tier row 1.
class RealEngines : public ::testing::TestWithParam<Row1> {
  protected:
    void SetUp() override {
        // The row has to be chosen before start-up, because start-up runs the init function of
        // whichever engine sits in row 1.
        row1_select(GetParam());
        bytes0 = zelk_pmglob_memory_get_alloc_total();
        // start-up step 4: the REM row creates its states table in the registry
        ASSERT_EQ(zelk_htab_ini(), 0);
        ASSERT_EQ(zelk_pm_init(), 0);
    }
    void TearDown() override {
        zelk_pm_fini();
        zelk_htab_fini();
        // Undoes the choice of the row, so the next test does not inherit the engine of this one.
        // It follows the shutdown, which still has to use the functions that matched start-up.
        zelk_pm_engines_test_reset_pairs();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes0);
    }
    zelk_pm_h *compile(List &l, uint32_t flags = 0) {
        zelk_pm_error err;
        zelk_pm_h *pm = zelk_pm_compile(l.l, match_cb, flags, &err, "real");
        // A failed compile is not an error here. The reason is kept so that the test can name it
        // when it skips or fails.
        if (!pm)
            why = err.message ? err.message : "compile failed";
        return pm;
    }
    // A thin NFA of one string under an internal id, as a part's handle.
    void *part_handle(const char *text, int32_t id) {
        zelk_pmglob_patterns *list = zelk_pmglob_patterns_create();
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(text, static_cast<uint32_t>(std::strlen(text)), id, 0);
        zelk_pmglob_patterns_add(list, s);
        // The string and later the list are released while the handle lives on, so the compiled
        // engine does not depend on them. The id given here is the internal one, which must match
        // the record's place in the matcher.
        zelk_pmglob_string_destroy(s);
        zelk_pm_error err;
        void *h = zelk_tier1_table[ZELK_TIER1_THIN_NFA].compile(list, 0, &err);
        zelk_pmglob_patterns_destroy(list);
        return h;
    }
    int bytes0 = 0;
    // Reason of the last failed compile, set only by compile.
    std::string why;
};
INSTANTIATE_TEST_SUITE_P(Row1, RealEngines, ::testing::Values(Row1::ThinNfa, Row1::Sm), row1_name);

// A second-tier string (the caseless pattern takes case out of the first tier) and a PCRE
// expression.
void add_window_patterns(List &l) {
    l.str("{caseless}:QQQQ", 1).str("hit", 2);
    // The length 16 covers the whole expression. The assertion leaves only this helper, so a
    // failure here is recorded but the calling test goes on.
    ASSERT_EQ(zelk_pm_patterns_add_pattern(l.l, "h[aeiou]t [0-9]+", 16, 3, 0), 0);
}

TEST_P(RealEngines, ReducedWindowEqualsAPlainScan) {
    List l;
    add_window_patterns(l);
    zelk_pm_h *pm = compile(l);
    if (!pm)
        GTEST_SKIP() << why;
    const uint32_t L = 400;
    // The same back offsets and hit positions as with the literal engines, now confirmed by real
    // ones, with an expression next to the string.
    for (uint32_t b : {200u, 0u, 0xFFFFFFFFu}) {
        for (uint32_t end : {2u, 5u, 99u, L - 1}) {
            std::string text(L, 'x');
            for (uint32_t i = 0; i + 1 < L; i += 7) {
                text[i] = '\xc3';
                text[i + 1] = '\xa9';
            }
            text.replace(end - 2, 3, "hit");
            // The second candidate is placed 30 bytes before the first. The condition keeps end -
            // 30 from wrapping below zero for the ends 2 and 5. For 99 it fills bytes 69 to 74.
            if (end > 40)
                text.replace(end - 30, 6, "hot 42");
            Calls plain, reduced;
            EXPECT_EQ(zelk_pm_exec_ex2(pm, u8(text), L, nullptr, nullptr, &plain,
                                       ZELK_PM_EXEC_ALL_MATCHES, b),
                      0);
            EXPECT_EQ(zelk_pm_exec_ex2(pm, u8(text), L, nullptr, nullptr, &reduced,
                                       ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_REDUCED_WINDOW, b),
                      0);
            // A window changes what an engine sees at once and may change the order of the
            // reports. Only the set of matches has to agree, so both lists are sorted.
            std::sort(plain.got.begin(), plain.got.end());
            std::sort(reduced.got.begin(), reduced.got.end());
            EXPECT_EQ(reduced.got, plain.got) << "b " << b << " end " << end;
            EXPECT_FALSE(plain.got.empty());
        }
    }
    zelk_pm_destroy(pm);
}

TEST_P(RealEngines, NinePartsWithThinNfasInPartsThreeAndEight) {
    List l;
    l.str("aaa", 1).ctx_str("bbb", 2, 0x4).str("ccc", 3);
    zelk_pm_h *pm = compile(l);
    if (!pm)
        GTEST_SKIP() << why;
    const zelk_tier1_ops *row = &zelk_tier1_table[ZELK_TIER1_THIN_NFA];
    // Same arrangement as with the literal engines: the compiled part 0 is released first, then
    // each of the three parts gets a one-string automaton under the internal id of its record.
    row->destroy(pm->parts[0].handle);
    pm->parts[0].handle = part_handle("aaa", 0);
    pm->parts[3] = {ZELK_TIER1_THIN_NFA, part_handle("bbb", 1)};
    pm->parts[8] = {ZELK_TIER1_THIN_NFA, part_handle("ccc", 2)};
    ASSERT_TRUE(pm->parts[0].handle && pm->parts[3].handle && pm->parts[8].handle);
    const std::string all = "aaa bbb ccc";
    std::vector<const uint8_t *> bufs(9, u8(all));
    std::vector<uint32_t> lens(9, static_cast<uint32_t>(all.size()));
    zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
    // Four bytes of history in front of buffer 0 explain the end 6 for "aaa". Buffers 3 and 8
    // count from their own start.
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, "bbb ", 4, nullptr, 0), 0);
    struct Case {
        uint16_t ctx;
        bool mask_ccc, empty3;
        HitList expect;
    } cases[] = {
        {0x4, false, false, {{1, 6}, {2, 6}, {3, 10}}},
        {0x1, false, false, {{1, 6}, {3, 10}}},
        {0x4, true, false, {{1, 6}, {2, 6}}},
        {0x4, false, true, {{1, 6}, {3, 10}}},
    };
    for (const Case &k : cases) {
        // Restores the full length in each case that does not empty the buffer, because the
        // lengths are shared.
        lens[3] = k.empty3 ? 0 : static_cast<uint32_t>(all.size());
        zelk_pm_mask *mask = zelk_pm_mask_create(pm);
        zelk_pm_mask_set_all(mask);
        if (k.mask_ccc)
            zelk_pm_mask_unset(mask, 3);
        zelk_pm_mask *masks[2] = {mask, nullptr};
        Calls c;
        EXPECT_EQ(zelk_pm_exec_with_state(pm, bufs.data(), lens.data(), 9, vbuf, masks, &c, 0, 200,
                                          nullptr, k.ctx),
                  0);
        std::sort(c.got.begin(), c.got.end());
        EXPECT_EQ(c.got, k.expect) << "ctx " << k.ctx << " mask " << k.mask_ccc;
        zelk_pm_mask_destroy(mask);
    }
    zelk_vbuf_destroy(vbuf);
    zelk_pm_destroy(pm);
}

// Without digits "ab7" and "ab1" look the same to the first tier. The digit has to be confirmed
// afterwards, so only the second one, ending at 6, may be reported.
TEST_P(RealEngines, DigitlessConfirmsTheDigits) {
    List l;
    l.str("ab1", 9);
    zelk_pm_h *pm = compile(l, ZELK_PM_COMP_DIGITLESS);
    if (!pm)
        GTEST_SKIP() << why;
    Calls c;
    EXPECT_EQ(zelk_pm_exec_ex(pm, u8("ab7 ab1"), 7, nullptr, nullptr, &c, ZELK_PM_EXEC_ALL_MATCHES),
              0);
    std::sort(c.got.begin(), c.got.end());
    // The test asks where the pattern matches and not how often a place is reported, so repeats
    // are folded. Removing repeats needs the sorted order from the line before.
    c.got.erase(std::unique(c.got.begin(), c.got.end()), c.got.end());
    EXPECT_EQ(c.got, (HitList{{9, 6}}));
    zelk_pm_destroy(pm);
}

TEST_P(RealEngines, CompileAndExecFailuresLeaveNothingBehind) {
    List l;
    add_window_patterns(l);
    {
        // Compiles once without failures. Were an engine missing, every compile in the loop below
        // would return early and the test would pass without having tried anything.
        zelk_pm_h *probe = compile(l);
        if (!probe)
            GTEST_SKIP() << why;
        zelk_pm_destroy(probe);
    }
    const std::string text = "a hot 42 and a hit";
    with_alloc_failures([&] {
        // Here the compile itself is inside the loop, so its allocations fail in turn too. A null
        // matcher is a proper outcome and ends that round.
        zelk_pm_h *pm = compile(l);
        if (!pm)
            return;
        zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
        // The history holds a match of its own, "hut 7", so the expression engine has work in the
        // scatter buffer as well as in the text.
        if (vbuf && zelk_vbuf_add_buffer_ex(vbuf, "hut 7 ", 6, nullptr, 0) == 0) {
            Calls c;
            zelk_pm_exec_ex(pm, u8(text), static_cast<uint32_t>(text.size()), vbuf, nullptr, &c,
                            ZELK_PM_EXEC_ALL_MATCHES);
        }
        zelk_vbuf_destroy(vbuf);
        Calls w;
        zelk_pm_exec_ex(pm, u8(text), static_cast<uint32_t>(text.size()), nullptr, nullptr, &w,
                        ZELK_PM_EXEC_REDUCED_WINDOW | ZELK_PM_EXEC_MATCH_START);
        zelk_pm_destroy(pm);
    });
}

// One list reaching every engine of the build: first-tier strings (one caseless, so the others
// get a second tier), a REM and a PCRE expression, a domain and keyword rules.
void add_every_engine(List &l) {
    l.str("{caseless}:QQQQ", 1).str("abc", 2);
    // The same kind of expression can go to either engine. The flag sends this one to REM, and the
    // next one without it goes to PCRE.
    ASSERT_EQ(zelk_pm_patterns_add_pattern(l.l, "h[aeiou]t [0-9]+", 16, 3, ZELK_PM_PATT_USE_REM),
              0);
    ASSERT_EQ(zelk_pm_patterns_add_pattern(l.l, "x(y|z)+w", 8, 4, 0), 0);
    ASSERT_EQ(zelk_pm_patterns_add_domain_pattern(l.l, "{literal}:example.com", 21, 5, 0), 0);
    // Keyword rules: one with an LSS, one without (the no-LSS list runs it every time).
    ASSERT_EQ(zelk_pm_patterns_add_pattern_kw(
                  l.l, nullptr, 0, "content:\"hot\"; content:\"42\",distance 0,within 4;", 6, 0),
              0);
    ASSERT_EQ(zelk_pm_patterns_add_pattern_kw(
                  l.l, nullptr, 0, "data:\"\",lss:only; data:\"an\",offset 0,depth 2;", 7, 0),
              0);
}

// Every allocation of a compile, of executions over nine buffers with history and masks, of
// a duplicate, an update, the image and its load, and of the destructions fails in turn: each
// run fails cleanly or succeeds, and gives back every byte. Words get a WM matcher of their
// own.
TEST_P(RealEngines, EveryEngineFailsCleanlyUnderAllocationFailures) {
    // Written to satisfy each of the seven patterns: "an" in the first two bytes, abc, qqqq in
    // another case, hot 42, xyzzw and the domain. A probe below checks this before the loop relies
    // on it.
    const std::string text = "an abc, a qqqq, hot 42 and xyzzw at http://www.example.com/";
    struct Case {
        const char *what;
        std::function<void(List &)> add;
        bool words;
        size_t matches; // at least, on the text
    } cases[] = {
        {"every engine", add_every_engine, false, 7},
        {"words",
         [](List &l) {
             for (const char *w : {"abc", "hot", "example"})
                 ASSERT_EQ(zelk_pm_patterns_add_word(l.l, w, uint32_t(std::strlen(w)), 7, 0), 0);
         },
         true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An update takes a complete list and not just the addition, so the same patterns go into
        // both lists and one more into the second.
        List l, more; // more: the update's list, one pattern longer
        c.add(l);
        c.add(more);
        // The matcher made from words can only be updated with words, so the extra pattern is of
        // the same sort as the rest.
        if (c.words)
            ASSERT_EQ(zelk_pm_patterns_add_word(more.l, "extra", 5, 8, 0), 0);
        else
            more.str("extra", 8);
        // Returns null when an allocation fails and asserts nothing, so it serves the probe and
        // the failing loop alike.
        auto build = [&]() -> zelk_pm_h * {
            zelk_pm_error err;
            return c.words ? zelk_pm_compile_with_wm(l.l, match_cb, 0, &err, "sweep")
                           : zelk_pm_compile(l.l, match_cb, 0, &err, "sweep");
        };
        // The result is not looked at: under failures a run may end either way. Its purpose is to
        // put the copied, updated or loaded matcher to use.
        auto scan = [&](zelk_pm_h *pm) {
            Calls calls;
            zelk_pm_exec_ex(pm, u8(text), uint32_t(text.size()), nullptr, nullptr, &calls,
                            ZELK_PM_EXEC_ALL_MATCHES);
        };
        {
            // Does every step once without failures. In the loop a step that never works would
            // look like one that failed for lack of memory, so each has to be shown to work first.
            zelk_pm_h *probe = build();
            ASSERT_NE(probe, nullptr);
            Calls c0;
            EXPECT_EQ(zelk_pm_exec_ex(probe, u8(text), uint32_t(text.size()), nullptr, nullptr, &c0,
                                      ZELK_PM_EXEC_ALL_MATCHES),
                      0);
            EXPECT_GE(c0.got.size(), c.matches) << "every pattern matches the text";
            // Copy and update are held next to the original and released before it, which leaves
            // the loop to try the other order with the image.
            zelk_pm_h *dup = zelk_pm_duplicate(probe, "probe copy");
            zelk_pm_error err;
            zelk_pm_h *updated = zelk_pm_update(probe, more.l, 0, &err, "probe update");
            EXPECT_TRUE(updated) << "the sweep reaches the update";
            EXPECT_FALSE(pm_image(probe).empty()) << "the sweep reaches the image's load";
            EXPECT_TRUE(dup) << "the sweep reaches the copy";
            zelk_pm_destroy(dup);
            zelk_pm_destroy(updated);
            zelk_pm_destroy(probe);
        }
        std::vector<const uint8_t *> bufs(9, u8(text));
        std::vector<uint32_t> lens(9, uint32_t(text.size()));
        const int runs = with_alloc_failures([&] {
            zelk_pm_h *pm = build();
            if (!pm)
                return;
            // The mask may be missing when its allocation failed. The run then goes on without
            // one, and the remaining steps are still tried.
            zelk_pm_mask *mask = zelk_pm_mask_create(pm);
            if (mask) {
                zelk_pm_mask_set_all(mask);
                zelk_pm_mask_unset(mask, 2);
            }
            zelk_pm_mask *masks[2] = {mask, nullptr};
            zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
            if (vbuf && zelk_vbuf_add_buffer_ex(vbuf, "a hut 7 x", 9, nullptr, 0) == 0) {
                Calls calls;
                // All nine buffers, the history, the masks and the match starts are used in one
                // run, to reach as many allocations as possible.
                zelk_pm_exec_with_state(
                    pm, bufs.data(), lens.data(), 9, vbuf, mask ? masks : nullptr, &calls,
                    ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_MATCH_START, 200, nullptr, 0);
            }
            zelk_vbuf_destroy(vbuf);
            Calls window;
            // A reduced window over several buffers is refused at the first candidate for the
            // second tier. This makes the run break off halfway, where it also has to clean up.
            zelk_pm_exec_with_state(pm, bufs.data(), lens.data(), 9, nullptr, nullptr, &window,
                                    ZELK_PM_EXEC_REDUCED_WINDOW, 200, nullptr, 0);
            zelk_pm_mask_destroy(mask);
            if (zelk_pm_h *dup = zelk_pm_duplicate(pm, "sweep copy")) {
                scan(dup);
                zelk_pm_destroy(dup);
            }
            zelk_pm_error err;
            if (zelk_pm_h *updated = zelk_pm_update(pm, more.l, 0, &err, "sweep update")) {
                scan(updated);
                zelk_pm_destroy(updated);
            }
            // The image loads as a new matcher once the one it was taken from is gone.
            const Bytes image = pm_image(pm);
            // The source is destroyed before the image is loaded, so the loaded matcher cannot
            // lean on memory of the old one. An empty image means that saving failed, and there is
            // nothing to load.
            zelk_pm_destroy(pm);
            if (!image.empty()) {
                if (zelk_pm_h *loaded = zelk_pm_deserialize(image.data(), uint32_t(image.size()),
                                                            match_cb, "sweep load")) {
                    scan(loaded);
                    zelk_pm_destroy(loaded);
                }
            }
        });
        // A single run would mean that no failure was ever injected, and the whole loop would have
        // proved nothing.
        EXPECT_GT(runs, 1) << "some allocation failed";
    }
}

// Threads run one matcher at once, each with its own execution data and scatter buffer, and
// every run reports what a run alone reports.
TEST_P(RealEngines, ThreadsRunOneMatcherAsOneThreadDoes) {
    List l;
    add_every_engine(l);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr) << why;
    // A fixed seed gives the same text each time, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    const char *pieces[] = {
        "abc ",           "QqQq ", "hot 42 ", "hit 7 ", "xyzw ", "xzzyw ", "http://example.com/ ",
        "a.example.com ", "noise "};
    std::string text;
    // The last piece may carry the text a little beyond 4000 bytes. The pieces hold several
    // spellings and near hits, so the engines both confirm and reject candidates.
    while (text.size() < 4000)
        text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    // Whatever changes during a run is created inside it, the scatter buffer and the call record.
    // The threads share only the matcher and the text, which makes the matcher the thing under
    // test.
    auto run = [&](Calls &c) {
        zelk_vbuf *vbuf = zelk_vbuf_create(1024, 0);
        int rc = -1;
        if (vbuf && zelk_vbuf_add_buffer_ex(vbuf, "a hut 3", 7, nullptr, 0) == 0)
            rc = zelk_pm_exec_ex(pm, u8(text), uint32_t(text.size()), vbuf, nullptr, &c,
                                 ZELK_PM_EXEC_ALL_MATCHES);
        zelk_vbuf_destroy(vbuf);
        std::sort(c.got.begin(), c.got.end());
        return rc;
    };
    Calls alone;
    // The run on one thread supplies the expected list before any other thread exists.
    ASSERT_EQ(run(alone), 0);
    std::set<uint32_t> ids;
    for (const Hit &h : alone.got)
        ids.insert(h.first);
    // Id 7 is left out, because none of the pieces contains the "an" that its rule looks for. The
    // check keeps the comparison from passing while an engine reports nothing.
    const std::set<uint32_t> each = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(std::includes(ids.begin(), ids.end(), each.begin(), each.end()))
        << "each engine confirms some hit";
    // The threads only count their mismatches. The assertion is made once on the main thread after
    // all of them have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                Calls c;
                // Both lists were sorted by run, so they can be compared directly, and any lost,
                // doubled or foreign hit counts as wrong.
                if (run(c) != 0 || c.got != alone.got)
                    ++wrong;
            }
        });
    // Every thread has to be finished before the matcher is destroyed, since they all use it by
    // reference.
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    zelk_pm_destroy(pm);
}

// The shared library shows the compile, execution, mask, result and profiler names, and
// none of the exported-pattern glue.
TEST(PmExports, TheFamiliesOfThisLayerAreExported) {
    const std::set<std::string> names = library_export_names(ZELK_SO_PATH);
    // An empty set would pass every check for absent names below, so a library that could not be
    // read has to fail here.
    ASSERT_FALSE(names.empty());
    const char *expected[] = {"zelk_pm_compile",
                              "zelk_pm_compile_with_mappings",
                              "zelk_pm_compile_with_part_indices",
                              "zelk_pm_compile_with_set",
                              "zelk_pm_compile_with_wm",
                              "zelk_pm_compile_ex",
                              "zelk_pm_validate",
                              "zelk_pm_exec_ex",
                              "zelk_pm_exec_ex2",
                              "zelk_pm_exec_with_state",
                              "zelk_pm_exec_with_state_prescan",
                              "zelk_pm_exec_tier1",
                              "zelk_pm_stream_data_destroy",
                              "zelk_pm_flof_set_active_flof",
                              "zelk_pm_flof_comp_to_str",
                              "zelk_pm_flof_pm_id_to_str",
                              "zelk_pm_mask_create",
                              "zelk_pm_mask_create_ex",
                              "zelk_pm_create_mask_with_info",
                              "zelk_pm_mask_destroy",
                              "zelk_pm_mask_dup",
                              "zelk_pm_mask_and",
                              "zelk_pm_mask_set",
                              "zelk_pm_mask_unset",
                              "zelk_pm_mask_set_all",
                              "zelk_pm_mask_unset_all",
                              "zelk_pm_mask_set_with_info",
                              "zelk_pm_mask_serialize",
                              "zelk_pm_mask_deserialize",
                              "zelk_pm_mask_info_serialize",
                              "zelk_pm_mask_info_deserialize",
                              "zelk_pm_mask_info_destroy",
                              "zelk_pm_tier1_result_create",
                              "zelk_pm_tier1_result_destroy",
                              "zelk_pm_tier1_result_inc_ref_cnt",
                              "zelk_pm_tier1_result_dec_ref_cnt",
                              "zelk_pm_tier1_result_get_matches_num",
                              "zelk_pm_tier1_result_get_serialized_size",
                              "zelk_pm_tier1_result_is_error",
                              "zelk_pm_tier1_result_set_error",
                              "zelk_pm_tier1_result_serialize",
                              "zelk_pm_tier1_result_deserialize",
                              "zelk_pm_tier1_validate_soc_result",
                              "zelk_flof_init",
                              "zelk_flof_fini",
                              "zelk_flof_start_flow_ex",
                              "zelk_flof_set_key_ex",
                              "zelk_flof_set_val_ex",
                              "zelk_flof_finish_flow_ex",
                              "zelk_flof_update_pivot_db_mask",
                              "zelk_flof_copy_pivot_masks_to_flof",
                              "zelk_flof_set_formatting",
                              "zelk_flof_set_titles",
                              "zelk_flof_start_counting_flow",
                              "zelk_flof_reset",
                              "zelk_flof_get_stats",
                              "zelk_flof_add_normalized_stats_to_flof",
                              "zelk_flof_calc_diff_current_time"};
    // Guards the list itself: an entry dropped by mistake would otherwise silently narrow the
    // test.
    EXPECT_EQ(sizeof expected / sizeof expected[0], 58u);
    for (const char *n : expected)
        EXPECT_TRUE(names.count(n)) << n << " is not exported";
    // These names are used inside the library or by tests. An export would turn them into
    // something that callers can link against.
    for (const char *n :
         {"zelk_pm_handle_accel_pm_context", "zelk_pm_create_exported_patterns_from_list",
          "zelk_pm_set_exported_data_compilation_flags", "zelk_pm_array_duplicate", "zelk_pm_exec",
          "zelk_pm_fbuf_pool_get", "zelk_flof_test_settings"})
        EXPECT_FALSE(names.count(n)) << n << " is exported";
}

} // namespace

// Offsets and starts that a differential run against references found wrong, one row each;
// a domain is reported at its first byte.
TEST_P(RealEngines, RowsOfTheDifferentialRunReportTheirOwnMatches) {
    // Each row compiles its own small matcher and runs one text. The rows are independent, so a
    // new one can be added anywhere.
    struct Pattern {
        char kind; // 's' string, 'e' expression, 'r' REM expression, 'd' domain
        const char *text;
        uint32_t id;
    };
    struct Report {
        uint32_t id, end;
        int32_t start; // read with ZELK_PM_EXEC_MATCH_START only
    };
    constexpr uint32_t ALL = ZELK_PM_EXEC_ALL_MATCHES, START = ZELK_PM_EXEC_MATCH_START,
                       ML = ZELK_PM_COMP_MULTILINE;
    // Its only job is to take case out of the first tier. The other pattern of the row must then
    // have its case confirmed later. It has no match in these texts and so adds no reports.
    const Pattern caseless_zz{'s', "{caseless}:zz", 9};
    struct Case {
        const char *what;
        std::vector<Pattern> patterns;
        uint32_t comp;
        std::string text;
        uint32_t exec;
        std::vector<Report> want;
    } cases[] = {
        {"overlapping string beside a caseless one",
         {{'s', "aa", 1}, caseless_zz},
         0,
         "aaaa",
         ALL | START,
         {{1, 1, 0}, {1, 2, 1}, {1, 3, 2}}},
        {"string beside a caseless one, first only",
         {{'s', "aa", 1}, caseless_zz},
         0,
         "AAaa",
         0,
         {{1, 3, 0}}},
        {"case-sensitive domain beside a caseless string",
         {{'d', "{literal}:host-1.net", 1}, caseless_zz},
         0,
         "http://HOST-1.NET",
         0,
         {}},
        {"the same in its own case",
         {{'d', "{literal}:host-1.net", 1}, caseless_zz},
         0,
         "a.HOST-1.NET:80 a.host-1.net:80",
         0,
         {{1, 18, 0}}},
        {"start-anchored REM, all matches",
         {{'r', "^ab[cd]", 1}},
         0,
         "abcabd",
         ALL | START,
         {{1, 2, 0}}},
        {"multiline '$' at its own line end", {{'r', "abc$", 1}}, ML, "abc\nxyz", 0, {{1, 2, 0}}},
        {"multiline '$', every line end",
         {{'r', "abc$", 1}},
         ML,
         "xabc\nyabc\nabc",
         ALL,
         {{1, 3, 0}, {1, 8, 0}, {1, 12, 0}}},
        {"multiline '^' start after a line break only",
         {{'r', "^x?abc", 1}},
         ML,
         "xabc",
         START,
         {{1, 3, 0}}},
        {"multiline '^' restarts on the next line",
         {{'r', "^ab", 1}},
         ML,
         "abab\nab",
         ALL | START,
         {{1, 1, 0}, {1, 6, 5}}},
        {"kept start hint of the kept end",
         {{'e', "(abc|wxyzuv)", 1}},
         0,
         "wxyzuvabcQ",
         START,
         {{1, 5, 0}}},
        {"two alternatives at one end: the longer starts first",
         {{'e', "(bc|abc)", 1}},
         0,
         "xabc",
         START,
         {{1, 3, 1}}},
        {"PCRE's '$' before a final line break", {{'e', "abc$", 1}}, 0, "xabc\n", 0, {{1, 3, 0}}},
        {"the same with '$' at the very end only",
         {{'e', "abc$", 1}},
         ZELK_PM_COMP_DOLLAR_ENDONLY,
         "xabc\n",
         0,
         {}},
        {"a later domain occurrence passes",
         {{'d', "{literal}:com", 1}},
         0,
         "http://comexample.com/",
         0,
         {{1, 18, 0}}},
        {"a later domain occurrence passes, all matches",
         {{'d', "{literal}:com", 1}},
         0,
         "http://comexample.com/ x.com",
         ALL,
         {{1, 18, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List l;
        for (const Pattern &p : c.patterns) {
            const uint32_t len = static_cast<uint32_t>(std::strlen(p.text));
            // The kind decides which function adds the pattern. The two expression kinds share one
            // function and differ only in the flag that asks for the REM engine.
            int rc = p.kind == 's' ? zelk_pm_patterns_add_simple_pattern(l.l, p.text, len, p.id, 0)
                     : p.kind == 'd'
                         ? zelk_pm_patterns_add_domain_pattern(l.l, p.text, len, p.id, 0)
                         : zelk_pm_patterns_add_pattern(l.l, p.text, len, p.id,
                                                        p.kind == 'r' ? ZELK_PM_PATT_USE_REM : 0u);
            ASSERT_EQ(rc, 0) << p.text;
        }
        zelk_pm_h *pm = compile(l, c.comp);
        ASSERT_NE(pm, nullptr) << why;
        zelk_pm_set_extended_match_cb(pm, extended_cb);
        Calls got;
        EXPECT_EQ(zelk_pm_exec_ex(pm, u8(c.text), static_cast<uint32_t>(c.text.size()), nullptr,
                                  nullptr, &got, c.exec),
                  0);
        std::vector<std::tuple<uint32_t, uint32_t, int32_t>> seen, want;
        // A start counts only if the run asked for it. Otherwise both sides get 0, so the start
        // given in the table is ignored for such rows. In "abab" followed by a new line and "ab",
        // the second anchored match ends at 6 and starts at 5.
        for (size_t i = 0; i < got.got.size(); i++)
            seen.emplace_back(got.got[i].first, got.got[i].second,
                              (c.exec & START) ? got.starts[i] : 0);
        for (const Report &r : c.want)
            want.emplace_back(r.id, r.end, (c.exec & START) ? r.start : 0);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, want);
        zelk_pm_destroy(pm);
    }
}

// Seeded lists of strings, caseless and case-sensitive mixed, with overlapping ones: each
// string reports what a naive search finds for it alone, whatever else is in its list (a
// caseless string takes case out of the first tier for all of them).
TEST_P(RealEngines, RandomStringListsMatchANaiveSearch) {
    // The length is given because the zero byte inside would end the literal early. Zero and a
    // byte above 127 are there to catch text handled as a C string or as signed characters.
    const std::string letters("aAbBc\0\xe9", 7);
    // Strings that contain or overlap each other, so one place in the text can be the end of
    // several patterns at once.
    const char *overlapping[] = {"a", "aa", "aaa", "abcabc", "Ab", "bab"};
    // Folds ASCII letters only. A byte such as 0xE9 stays as it is, so the caseless strings are
    // expected to treat it the same way.
    auto lower = [](char ch) {
        return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    // Each seed decides the patterns and the text completely, and the messages name it, so a
    // failing list can be built again on its own.
    for (uint32_t seed = 1; seed <= 150; seed++) {
        std::mt19937 rng(seed);
        struct Str {
            std::string text;
            bool caseless;
        };
        std::vector<Str> strs(1 + rng() % 6);
        List l;
        for (size_t i = 0; i < strs.size(); i++) {
            Str &s = strs[i];
            if (rng() % 2) {
                s.text = overlapping[rng() % 6];
            } else {
                for (size_t n = 1 + rng() % 4; n > 0; n--)
                    s.text += letters[rng() % letters.size()];
            }
            s.caseless = rng() % 3 == 0;
            // The literal prefix keeps the random bytes from being read as anything but
            // themselves. Ids start at 1 and follow the order of the strings, so two equal strings
            // are still told apart.
            l.str((s.caseless ? "{caseless;literal}:" : "{literal}:") + s.text,
                  static_cast<uint32_t>(i + 1));
        }
        std::string text;
        // The target length is 20 to 79 bytes. About one addition in four is a whole pattern,
        // because random letters alone would seldom form the longer ones. The last addition may go
        // past the target.
        for (size_t n = 20 + rng() % 60; text.size() < n;)
            text += (rng() % 4) ? std::string(1, letters[rng() % letters.size()])
                                : strs[rng() % strs.size()].text;
        zelk_pm_h *pm = compile(l);
        ASSERT_NE(pm, nullptr) << "seed " << seed << ": " << why;
        zelk_pm_set_extended_match_cb(pm, extended_cb);
        for (uint32_t flags : {0u, ZELK_PM_EXEC_ALL_MATCHES, ZELK_PM_EXEC_MATCH_START,
                               ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_MATCH_START}) {
            std::vector<std::tuple<uint32_t, uint32_t, int32_t>> want, got;
            for (size_t i = 0; i < strs.size(); i++) {
                const Str &s = strs[i];
                // The length is added on the left instead of being subtracted on the right, where
                // a pattern longer than the text would wrap the unsigned difference.
                for (size_t at = 0; at + s.text.size() <= text.size(); at++) {
                    bool same = true;
                    for (size_t k = 0; k < s.text.size() && same; k++)
                        same = s.caseless ? lower(text[at + k]) == lower(s.text[k])
                                          : text[at + k] == s.text[k];
                    if (!same)
                        continue;
                    const int32_t start =
                        (flags & ZELK_PM_EXEC_MATCH_START) ? static_cast<int32_t>(at) : 0;
                    // The end is the last matching byte: a string of length 3 found at 4 is
                    // expected with end 6 and, if starts are asked for, with start 4.
                    want.emplace_back(static_cast<uint32_t>(i + 1),
                                      static_cast<uint32_t>(at + s.text.size() - 1), start);
                    // Without the flag for all matches each string reports its first occurrence
                    // only, so the search for this string stops. The others still get their own
                    // turn.
                    if (!(flags & ZELK_PM_EXEC_ALL_MATCHES))
                        break;
                }
            }
            Calls c;
            ASSERT_EQ(zelk_pm_exec_ex(pm, u8(text), static_cast<uint32_t>(text.size()), nullptr,
                                      nullptr, &c, flags),
                      0);
            for (size_t k = 0; k < c.got.size(); k++)
                got.emplace_back(c.got[k].first, c.got[k].second,
                                 (flags & ZELK_PM_EXEC_MATCH_START) ? c.starts[k] : 0);
            // The search goes string by string while the matcher goes through the text, so the
            // orders differ. Duplicates are kept on purpose: a hit reported twice has to fail.
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "seed " << seed << " flags " << std::hex << flags;
        }
        zelk_pm_destroy(pm);
    }
}
