// The keywords inspect and vqcode, which ask a function of the host, and no_match: function
// ids in the inspection database, what the host sees and answers, resumed runs, failures,
// and the writing back with the function's name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_kw_inspect.h"
#include "kw_fixture.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "zelk_pm_set.h"

namespace {

// Compiles rules with inspect and vqcode against a PM set made for each test and runs them with
// InspectHost as the host side. The set holds the function ids, so rules compiled against the same
// set can share them. Compiling stores the id in the keyword; a run hands it to InspectHost::cb,
// which records the call and then writes its next prepared answer into the same structure. The set
// is created after the base fixture's SetUp and destroyed before its TearDown, when the rules
// local to a test body are already gone.
class KwInspect : public PmStarted {
  protected:
    void SetUp() override {
        PmStarted::SetUp();
        ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    }
    void TearDown() override {
        zelk_pm_set_destroy(set);
        PmStarted::TearDown();
    }
    zelk_pm_set *set = nullptr;
};

// The cast is unchecked, so index i, counted from 0 over the whole rule, must name an inspect or
// vqcode keyword; in a rule of data, inspect, data that is 1.
const zelk_kw_inspect *inspect_of(const Rule &r, uint32_t i) {
    return reinterpret_cast<const zelk_kw_inspect *>(r.kw(i));
}

// The host's function: what it was handed, call by call, and the answers it gives in turn.
struct InspectHost {
    // A snapshot taken before the answer overwrites the structure. buf is the bare pointer, not a
    // copy of the bytes, so it must not be read once the run's payload is gone.
    struct Seen {
        std::vector<uint32_t> params;
        const uint8_t *buf;
        uint32_t len;
        void *user_data;
        uint32_t prev_offset, offset;
        int32_t match_start, is_match;
    };
    struct Answer {
        int rc;
        uint32_t offset;
        int32_t is_match;
    };
    std::vector<Seen> seen;
    std::vector<Answer> answers;

    // Static, so that it fits a plain function pointer; the instance comes back through user_data,
    // which must therefore point to an InspectHost.
    static int cb(const uint32_t params[4], zelk_kw_inspect_exec_data *d) {
        auto *h = static_cast<InspectHost *>(d->user_data);
        h->seen.push_back({{params[0], params[1], params[2], params[3]},
                           d->buf,
                           d->len,
                           d->user_data,
                           d->prev_offset,
                           d->offset,
                           d->match_start,
                           d->is_match});
        // This call is already recorded, so the first one sees size 1 and takes answers[0]. Once
        // the answers run out, the reply is success, an unchanged offset and no match.
        const Answer a = h->seen.size() <= h->answers.size() ? h->answers[h->seen.size() - 1]
                                                             : Answer{0, d->offset, 0};
        // Written even when rc is not 0: the failing case {3, 7, 1} claims a match at 7 and the
        // run must still return -1.
        d->offset = a.offset;
        d->is_match = a.is_match;
        return a.rc;
    }
    // The number of calls seen selects the answer and is not reset here, so a run that expects the
    // first answer needs a fresh host.
    KwRun run(const zelk_kw_mgr *mgr, const std::string &payload, bool with_cb = true) {
        zelk_pm_exec_opq ctx = empty_context();
        ctx.user_data = this;
        ctx.inspect_cb = with_cb ? cb : nullptr;
        return run_rule(mgr, {payload}, &ctx);
    }
};

TEST_F(KwInspect, FunctionsGetIdsByNameGroupAndKind) {
    Rule a("inspect:,func:F; inspect: , func: F,relative;", 0, nullptr, true, set);
    Rule b("vqcode:,filter:F;", 0, nullptr, true, set);
    Rule c("inspect:,func:F;", 0, nullptr, true, set, nullptr, 2);
    // The temporary dictionary is gone when this declaration ends, so p1 has to be resolved to its
    // number 1 while the rule compiles.
    Rule d("inspect:,func:G,part:p1,nmon;", 0, PartDict({{"p1", 1}}).get(), true, set);
    for (const Rule *r : {&a, &b, &c})
        ASSERT_NE(r->mgr, nullptr) << r->message();
    // The blank before the name does not count: func:F and func: F give one id.
    EXPECT_EQ(inspect_of(a, 0)->func_id, inspect_of(a, 1)->func_id);
    EXPECT_NE(inspect_of(b, 0)->func_id, inspect_of(a, 0)->func_id);
    EXPECT_NE(inspect_of(c, 0)->func_id, inspect_of(a, 0)->func_id);
    EXPECT_NE(inspect_of(c, 0)->func_id, inspect_of(b, 0)->func_id);
    EXPECT_EQ(inspect_of(a, 0)->engine_type, ZELK_KW_INSPECT_ENGINE);
    EXPECT_EQ(inspect_of(b, 0)->engine_type, ZELK_KW_VQCODE_ENGINE);
    EXPECT_EQ(inspect_of(a, 0)->user_id, 1u);
    // Only the low four bits are compared. The rule with nmon below reads 0x09, which is 0x0d
    // without bit 0x04.
    EXPECT_EQ(inspect_of(a, 0)->abs.properties & 0x0f, 0x0du);
    ASSERT_NE(d.mgr, nullptr) << d.message();
    EXPECT_EQ(inspect_of(d, 0)->part, 1u);
    EXPECT_EQ(inspect_of(d, 0)->abs.properties & 0x0f, 0x09u);

    struct Case {
        const char *rule;
        const char *error;
    } cases[] = {
        {"inspect:,relative;", "func: att is required"},
        {"vqcode:,relative;", "filter: att is required"},
        {"vqcode:,func:F;", "Keyword's attribute is not supported"},
        {"inspect:,func:F,func:G;", "Keyword's attribute cannot be set twice for the same keyword"},
    };
    for (const Case &e : cases) {
        SCOPED_TRACE(e.rule);
        Rule r(e.rule, 0, nullptr, true, set);
        EXPECT_EQ(r.mgr, nullptr);
        EXPECT_EQ(r.message(), e.error);
    }
    // The database is the PM set's: without one there is none.
    Rule none("inspect:,func:F;", 0, nullptr, true);
    EXPECT_EQ(none.mgr, nullptr);
}

TEST_F(KwInspect, TheHostSeesThePositionAndSaysWhereTheRuleGoesOn) {
    Rule r("data:\"ab\"; inspect:,func:F,relative; data:\"z\",relative,depth 1;", 0, nullptr, true,
           set);
    ASSERT_NE(r.mgr, nullptr) << r.message();
    // Ten bytes: "ab" stands at 2 and 3, d at 5, z at 7. With depth 1 the last keyword looks at a
    // single byte, so the rule matches only if the host answers exactly 7.
    const std::string payload = "xxabcdezgh";
    InspectHost host;
    host.answers = {{0, 7, 1}};
    const KwRun run = host.run(r.mgr, payload);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.matched, 1);
    EXPECT_EQ(run.offset, 7u); // the z behind the host's offset
    ASSERT_EQ(host.seen.size(), 1u);
    const InspectHost::Seen &s = host.seen[0];
    const zelk_kw_inspect *kw = inspect_of(r, 1);
    EXPECT_EQ(s.params, (std::vector<uint32_t>{1, uint32_t(kw->func_id), 0, 0}));
    EXPECT_EQ(s.len, payload.size());
    EXPECT_EQ(s.user_data, &host);
    EXPECT_EQ(s.prev_offset, 0u);
    EXPECT_EQ(s.offset, 4u);     // behind "ab"
    EXPECT_EQ(s.match_start, 2); // where data found "ab"
    EXPECT_EQ(s.is_match, 0);

    struct Case {
        const char *what;
        std::vector<InspectHost::Answer> answers;
        bool with_cb;
        int rc, matched;
        // One entry for each call, so the list also fixes how often the host is asked: once when
        // it refuses, fails or points past the ten bytes, twice when the last data keyword fails
        // at 5 and sends the search back.
        std::vector<uint32_t> prev_offsets;
    } cases[] = {
        {"no match", {{0, 7, 0}}, true, 0, 0, {0}},
        {"an offset beyond the part", {{0, 11, 1}}, true, 0, 0, {0}},
        {"the function fails", {{3, 7, 1}}, true, -1, 0, {0}},
        // resumed after data fails at 5: the function must move forward from where it was
        {"resumed at the same offset", {{0, 5, 1}, {0, 5, 1}}, true, 0, 0, {0, 5}},
        {"resumed further on", {{0, 5, 1}, {0, 7, 1}}, true, 0, 1, {0, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InspectHost h;
        h.answers = c.answers;
        const KwRun got = h.run(r.mgr, payload, c.with_cb);
        EXPECT_EQ(got.rc, c.rc);
        // A failed run promises nothing about matched, so it is compared only after success.
        if (c.rc == 0) {
            EXPECT_EQ(got.matched, c.matched);
        }
        std::vector<uint32_t> prev;
        for (const InspectHost::Seen &s2 : h.seen)
            prev.push_back(s2.prev_offset);
        EXPECT_EQ(prev, c.prev_offsets);
    }
    // No function to call is a broken invariant of the execution.
    OutputCapture out;
    // Declared after the capture and run while it is alive, so that the assertion's text lands in
    // out.
    InspectHost h;
    EXPECT_EQ(h.run(r.mgr, payload, false).rc, -1);
    EXPECT_TRUE(out.contains("Assert at")) << out.text();
    EXPECT_TRUE(h.seen.empty());
}

TEST_F(KwInspect, NoMatchNeverMatches) {
    struct Case {
        const char *rule;
        const char *error;
    } cases[] = {
        {"no_match;", nullptr},
        {"data:\"a\"; no_match;", nullptr},
        {"data:!\"b\"; no_match;", nullptr},
        {"no_match: ;", "Keyword's attribute is not supported"},
        {"no_match,relative;", "Keyword's attribute is not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // No set is passed: unlike inspect, no_match has no function to look up.
        Rule r(c.rule, 0, nullptr, true);
        if (c.error) {
            EXPECT_EQ(r.mgr, nullptr);
            EXPECT_EQ(r.message(), c.error);
            continue;
        }
        ASSERT_NE(r.mgr, nullptr) << r.message();
        for (const char *payload : {"", "a", "abc"}) {
            const KwRun run = run_rule(r.mgr, {payload});
            EXPECT_EQ(run.rc, 0);
            EXPECT_EQ(run.matched, 0);
        }
        // no_match is the last keyword in each rule that compiles, hence count() - 1.
        EXPECT_EQ(kw_written(r.kw(r.count() - 1)), "no_match;");
    }
}

TEST_F(KwInspect, WrittenBackWithTheFunctionsName) {
    PartDict dict{{"p1", 1}};
    struct Case {
        const char *rule;
        const char *text;
        const char *part;
    } cases[] = {
        {"inspect:,func:F,relative,maintain_offset;",
         "inspect: , func: F,relative,maintain_offset;", nullptr},
        {"inspect:,func:F;", "inspect: , func: F;", nullptr},
        {"vqcode:,filter:V,nmon,part:p1;", "vqcode: , filter: V,nmon, part: p1;", "p1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Rule r(c.rule, 0, dict.get(), true, set);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        // The text is compiled against the same set; with another one, equal function ids below
        // would prove nothing about the name.
        const auto again = expect_written_back(r, 0, c.text, dict.get(), set, c.part);
        ASSERT_NE(again->mgr, nullptr);
        const zelk_kw_inspect *a = inspect_of(r, 0), *b = inspect_of(*again, 0);
        EXPECT_EQ(a->func_id, b->func_id);
        EXPECT_EQ(a->abs.properties, b->abs.properties);
        EXPECT_EQ(a->part, b->part);
    }
}

TEST_F(KwInspect, AllocationFailuresLeaveNothingBehind) {
    // The set is created inside the lambda, not taken from the fixture, so that its own
    // allocations can fail too. The inner block destroys the rule before the set it was compiled
    // against.
    with_alloc_failures([] {
        zelk_pm_set *own = nullptr;
        if (zelk_pm_set_new(&own, nullptr) != 0)
            return;
        {
            Rule r("data:\"ab\"; inspect:,func:H,relative; vqcode:,filter:H; no_match;", 0, nullptr,
                   true, own);
            if (r.mgr) {
                InspectHost h;
                h.answers = {{0, 3, 1}, {0, 4, 1}};
                const KwRun run = h.run(r.mgr, "abcdef");
                // A failed allocation may make the run fail, which is allowed; a run that succeeds
                // must still be stopped by no_match, although both functions reported a match.
                if (run.rc == 0) {
                    EXPECT_EQ(run.matched, 0);
                }
                kw_written(r.kw(1));
            }
        }
        zelk_pm_set_destroy(own);
    });
}

} // namespace
