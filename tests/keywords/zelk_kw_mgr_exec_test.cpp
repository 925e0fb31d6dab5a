// The keyword manager's execution: programs with back-tracking, windows, decisions and the
// stack, parts fetched on demand from the host, and the report to the matcher core.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "kw_fixture.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"

namespace {

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class KwExec : public PmStarted {};

TEST_F(KwExec, ProgramsBacktrackAsSpecified) {
    PartDict dict{{"p1", 1}};
    struct Case {
        const char *rule;
        std::vector<std::string> buffers;
        int matched;
        uint32_t offset;
        size_t backtracks; // pops of the stack
        size_t first_runs; // decisions taken for keyword 0
    } cases[] = {
        // b is not within 3 bytes of the first a: the first keyword resumes and finds the next.
        {"data:\"a\"; data:\"b\",relative,depth 3;", {"axxxxab"}, 1, 6, 1, 2},
        // Without the depth, the second keyword is monotonous behind an order-preserving one:
        // its failure ends the rule.
        {"data:\"a\"; data:\"b\",relative;", {"axxxxa"}, 0, 0, 0, 1},
        {"data:\"a\"; data:\"b\",relative;", {"axxxxab"}, 1, 6, 0, 1},
        {"data:\"ab\",caret;", {"abc"}, 1, 1, 0, 1},
        {"data:\"ab\",caret;", {"xab"}, 0, 0, 0, 1},
        {"data:\"c\";", {"abc"}, 1, 2, 0, 1}, // the next offset may equal the length
        {"data:\"abc\",offset 2,depth 3;", {"xxabcabc"}, 1, 4, 0, 1},
        {"data:\"abc\",offset 3,depth 5;", {"xxabcabc"}, 1, 7, 0, 1},
        {"data:\"abc\",offset 9;", {"xxabcabc"}, 0, 0, 0, 1},
        {"data:\"abc\",nocase;", {"xxaBc"}, 1, 4, 0, 1},
        {"data:\"abc\";", {"xxaBc"}, 0, 0, 0, 1},
        // A negated keyword that does not find its pattern matches and leaves no point.
        {"data:!\"zz\";", {"abc"}, 1, 0, 0, 1},
        {"data:!\"b\";", {"abc"}, 0, 0, 0, 1},
        {"data:\"a\"; data:!\"b\",relative,depth 1; data:\"c\",relative;", {"abac"}, 1, 3, 1, 2},
        {"data:\"a\",keep_offset; data:\"a\",relative;", {"xa"}, 1, 1, 0, 1},
        // A pop restores only the popped keyword's part: the third keyword meets a part-1
        // offset left behind by an earlier path, and the rule fails where an exhaustive
        // search would match (a at 2, b at 0, 2 at 3).
        {"data:\"a\"; data:\"b\",relative,depth 2,part:p1; data:\"2\",relative,caret;",
         {"a1a2", "bb"},
         0,
         0,
         4,
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " over " + c.buffers[0]);
        Rule r(c.rule, 0, dict.get(), true);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
        OutputCapture out;
        KwRun run = run_rule(r.mgr, c.buffers);
        const std::string text = out.text();
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.matched, c.matched);
        if (c.matched) {
            EXPECT_EQ(run.offset, c.offset);
        }
        EXPECT_EQ(count_of(text, "decision BACKTRACK"), c.backtracks) << text;
        EXPECT_EQ(count_of(text, "keyword 0 decision"), c.first_runs) << text;
    }
}

// Executions keep their topic test while the topics stay as they are, and see a change at once.
TEST_F(KwExec, MessagesFollowTheTopicsAtOnce) {
    Rule r("data:\"ab\";");
    ASSERT_NE(r.mgr, nullptr);
    for (int round = 0; round < 2; ++round) {
        {
            OutputCapture out;
            EXPECT_EQ(run_rule(r.mgr, {"xab"}).matched, 1);
            EXPECT_EQ(out.text(), "");
        }
        AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
        OutputCapture out;
        EXPECT_EQ(run_rule(r.mgr, {"xab"}).matched, 1);
        EXPECT_TRUE(out.contains("zelk_kw_mgr_exec: Final return MATCH, offset=2\n")) << out.text();
    }
}

TEST_F(KwExec, MatchStartIsTheLastDataMatch) {
    Rule r("data:\"ab\"; data:\"cd\",relative;", 0, nullptr);
    ASSERT_NE(r.mgr, nullptr);
    KwRun run = run_rule(r.mgr, {"xabxcdx"});
    EXPECT_EQ(run.matched, 1);
    EXPECT_EQ(run.offset, 5u);
    EXPECT_EQ(run.match_start, 4);
}

TEST_F(KwExec, WindowsFollowTheOffsetRules) {
    int32_t extractions[ZELK_KW_MAX_KEYWORDS] = {};
    extractions[3] = -1;
    extractions[4] = 2;
    struct Case {
        uint32_t properties;
        zelk_kw_int offset, depth;
        uint32_t env_offset, env_end;
        int came_back;
        uint32_t len;
        int rc;
        uint32_t start, size;
    } cases[] = {
        // relative, offset -3: at part offset 2 out of range, at 3 the window starts at 0
        {0x1c, {ZELK_KW_INT_SIGNED, -3}, {ZELK_KW_INT_UNSIGNED, 0}, 2, 0, 0, 10, -1, 0, 0},
        {0x1c, {ZELK_KW_INT_SIGNED, -3}, {ZELK_KW_INT_UNSIGNED, 0}, 3, 0, 0, 10, 0, 0, 10},
        {0x1d, {ZELK_KW_INT_SIGNED, 4}, {ZELK_KW_INT_UNSIGNED, 3}, 7, 0, 0, 10, 0, 4, 3},
        {0x1d, {ZELK_KW_INT_SIGNED, 10}, {ZELK_KW_INT_UNSIGNED, 0}, 0, 0, 0, 10, 0, 10, 0},
        {0x1d, {ZELK_KW_INT_SIGNED, 11}, {ZELK_KW_INT_UNSIGNED, 0}, 0, 0, 0, 10, -1, 0, 0},
        {0x1c, {ZELK_KW_INT_SIGNED, 7}, {ZELK_KW_INT_UNSIGNED, 20}, 3, 0, 0, 10, 0, 10, 0},
        {0x1c, {0, 0}, {ZELK_KW_INT_UNSIGNED, 0}, 11, 0, 0, 10, -1, 0, 0},
        // A resumed keyword takes its point's window whatever its attributes.
        {0x1d, {ZELK_KW_INT_SIGNED, 4}, {ZELK_KW_INT_UNSIGNED, 2}, 5, 9, 1, 10, 0, 5, 4},
        {0x1d, {0, 0}, {0, 0}, 5, 11, 1, 10, -1, 0, 0},
        // Extracted cells are checked at execution: a negative offset of an absolute keyword
        // or a negative depth is no window.
        {0x1d,
         {ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_SIGNED, 3},
         {ZELK_KW_INT_UNSIGNED, 0},
         0,
         0,
         0,
         10,
         -1,
         0,
         0},
        {0x1c,
         {ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_SIGNED, 3},
         {ZELK_KW_INT_UNSIGNED, 0},
         4,
         0,
         0,
         10,
         0,
         3,
         7},
        {0x1d, {0, 0}, {ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_UNSIGNED, 3}, 0, 0, 0, 10, -1, 0, 0},
        {0x1d, {0, 0}, {ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_UNSIGNED, 4}, 0, 0, 0, 10, 0, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(&c - cases);
        zelk_kw_abs kw;
        zelk_kw_abs_init(&kw, 0, c.properties);
        kw.offset = c.offset;
        kw.depth = c.depth;
        zelk_kw_exec_env env{};
        env.offset = c.env_offset;
        env.end = c.env_end;
        uint32_t start = 77, size = 77;
        ASSERT_EQ(zelk_kw_mgr_find_start_offset(&kw, &env, c.len, c.came_back, &start, &size,
                                                extractions),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(env.end, c.start + c.size);
        }
    }
}

TEST_F(KwExec, DecisionsAndTheStack) {
    struct Case {
        uint32_t properties;
        int matched, decision;
    } cases[] = {
        {0x0b, 1, ZELK_KW_DECISION_PASS_MARKER},
        {0x09, 1, ZELK_KW_DECISION_PASS_MARKER_COME_BACK},
        {0x03, 1, ZELK_KW_DECISION_PASS},
        {0x08, 1, ZELK_KW_DECISION_PASS_COME_BACK},
        {0x01, 1, ZELK_KW_DECISION_PASS_COME_BACK},
        {0x20, 0, ZELK_KW_DECISION_NO_MATCH},
        {0x0b, 0, ZELK_KW_DECISION_BACKTRACK},
    };
    for (const Case &c : cases) {
        zelk_kw_abs kw;
        zelk_kw_abs_init(&kw, 0, c.properties);
        EXPECT_EQ(zelk_kw_keyword_decision(&kw, c.matched), c.decision) << c.properties;
    }
    EXPECT_STREQ(zelk_kw_decision_name(ZELK_KW_DECISION_PASS_MARKER_COME_BACK),
                 "PASS_MARKER_COME_BACK");
    EXPECT_STREQ(zelk_kw_decision_name(9), "Unknown");

    PartDict dict{{"p1", 1}};
    Rule r("data:\"a\"; data:\"b\"; data:\"c\",part:p1,relative,depth 5;", 0, dict.get());
    ASSERT_NE(r.mgr, nullptr);
    ASSERT_EQ(r.kw(1)->properties & ZELK_KW_PROP_MARKER_POSSIBLE,
              uint32_t(ZELK_KW_PROP_MARKER_POSSIBLE));
    zelk_kw_exec_env *env = zelk_kw_mgr_prepare_exec_env(r.mgr);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->reserved, -1);
    int came_back = 1;
    env->offset = 4;
    env->end = 9;
    ASSERT_EQ(zelk_kw_mgr_decision(r.mgr, env, &came_back, 1), 0); // keyword 0 pushes
    EXPECT_EQ(came_back, 0);
    EXPECT_EQ(env->depth, 1u);
    EXPECT_EQ(env->current, 1);
    env->part_offsets[0] = 6;
    env->offset = 6;
    ASSERT_EQ(zelk_kw_mgr_decision(r.mgr, env, &came_back, 1), 0); // the marker empties
    EXPECT_EQ(env->depth, 1u);
    EXPECT_EQ(env->stack[0].keyword, 1);
    EXPECT_EQ(env->current, 2);
    EXPECT_EQ(env->offset, 0u);                                    // part 1's offset
    ASSERT_EQ(zelk_kw_mgr_decision(r.mgr, env, &came_back, 0), 0); // back to keyword 1
    EXPECT_EQ(came_back, 1);
    EXPECT_EQ(env->current, 1);
    EXPECT_EQ(env->offset, 6u);
    EXPECT_EQ(env->part_offsets[0], 6u);
    EXPECT_EQ(env->depth, 0u);
    // A full stack fails the decision.
    env->current = 0;
    env->depth = ZELK_KW_MAX_KEYWORDS;
    EXPECT_EQ(zelk_kw_mgr_decision(r.mgr, env, &came_back, 1), -1);
    env->depth = 0;
    env->current = 2;
    ASSERT_EQ(zelk_kw_mgr_decision(r.mgr, env, &came_back, 0), 0); // nothing to pop
    EXPECT_EQ(env->current, -1);
    zt_kfree_(env, sizeof *env, "test", __FILE__, __LINE__);
}

// ---- parts on demand, through the matcher ----

struct OdpHost {
    std::string value = "sid=abc";
    uint32_t size = 8; // bytes handed out, NUL included (0: no data)
    int rc = 0;
    std::vector<void *> caches;
    std::vector<uint32_t> parts;
    std::vector<std::pair<uint32_t, uint32_t>> matches; // (rule, end offset)

    static int fetch(uint32_t part, void *user_data, zelk_pm_odp_entry *cache,
                     zelk_pm_odp_entry **entry) {
        auto *h = static_cast<OdpHost *>(user_data);
        h->caches.push_back(cache);
        h->parts.push_back(part);
        zelk_pm_odp_entry &e = cache[part % ZELK_PM_ODP_CACHE_ENTRIES];
        if (!e.present) {
            e.present = 1;
            e.kind = 1;
            e.size = h->size;
            if (h->size) {
                e.data = zt_kmalloc_ex_(h->size, "odp host", 0, __FILE__, __LINE__);
                if (!e.data)
                    return -1;
                std::memset(e.data, 0, h->size);
                std::memcpy(e.data, h->value.data(), std::min<size_t>(h->value.size(), h->size));
                e.valid = 1;
            }
        }
        *entry = &e;
        return h->rc;
    }
    static int match(zelk_pm_h *, uint32_t id, void *user_data, const uint8_t *, uint32_t,
                     uint32_t end, zelk_vbuf *, int *) {
        static_cast<OdpHost *>(user_data)->matches.push_back({id, end});
        return 0;
    }
};

class KwOnDemand : public PmStarted {
  protected:
    zelk_pm_h *compile(const std::vector<const char *> &rules) {
        zelk_pm_part_map_entry map[] = {{"http_cookie", 0, 0, 12}, {"http_header", 0, 0, 13}};
        zelk_pm_mappings m{map, 2, nullptr};
        return compiled(
            [&](zelk_pm_patterns *l) {
                for (size_t i = 0; i < rules.size(); ++i)
                    ASSERT_EQ(zelk_pm_patterns_add_pattern_kw(l, nullptr, 0, rules[i],
                                                              uint32_t(i + 1), 0),
                              0);
            },
            [&](zelk_pm_patterns *l, zelk_pm_error *err) {
                return zelk_pm_compile_with_mappings(l, &m, OdpHost::match, 0, err, "odp");
            });
    }
    static int exec(zelk_pm_h *pm, OdpHost &host, bool with_callback = true) {
        zelk_pm_cbs cbs{};
        cbs.match_cb = OdpHost::match;
        cbs.get_on_demand_part_cb = with_callback ? OdpHost::fetch : nullptr;
        EXPECT_EQ(zelk_pm_set_cbs(pm, &cbs), 0);
        const std::string payload = "GET /index.html";
        const int64_t tally = zt_tally_bytes();
        const int rc = zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(payload.data()),
                                       uint32_t(payload.size()), nullptr, nullptr, &host, 0);
        EXPECT_EQ(zt_tally_bytes(), tally); // cache and data freed with the execution
        return rc;
    }
};

TEST_F(KwOnDemand, PartsComeFromTheHost) {
    zelk_pm_h *pm = compile({"content:\"GET \"; content:\"sid=\",http_cookie;"});
    ASSERT_NE(pm, nullptr);
    struct Case {
        const char *what;
        uint32_t size;
        int rc_host;
        bool callback;
        int rc;
        std::vector<std::pair<uint32_t, uint32_t>> matches;
    } cases[] = {
        {"a string", 8, 0, true, 0, {{1, 3}}},
        {"no data", 0, 0, true, 0, {}},
        {"the host fails (its data is freed)", 8, -1, true, -1, {}},
        {"no callback", 8, 0, false, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OdpHost host;
        host.size = c.size;
        host.rc = c.rc_host;
        EXPECT_EQ(exec(pm, host, c.callback), c.rc);
        EXPECT_EQ(host.matches, c.matches);
        EXPECT_EQ(host.parts, c.callback ? std::vector<uint32_t>{12} : std::vector<uint32_t>{});
    }
    zelk_pm_destroy(pm);
}

TEST_F(KwOnDemand, RulesOfOneExecutionShareTheCache) {
    zelk_pm_h *pm = compile({"content:\"GET \"; content:\"sid=\",http_cookie;",
                             "content:\"GET \"; content:\"abc\",http_cookie;",
                             "content:\"GET \"; content:\"x\",http_header;"});
    ASSERT_NE(pm, nullptr);
    OdpHost host;
    EXPECT_EQ(exec(pm, host), 0);
    ASSERT_EQ(host.caches.size(), 3u);
    EXPECT_EQ(host.caches[0], host.caches[1]);
    EXPECT_EQ(host.caches[1], host.caches[2]);
    EXPECT_EQ(host.matches, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {2, 6}}));
    zelk_pm_destroy(pm);
}

TEST_F(KwOnDemand, AllocationFailuresLeaveNothingBehind) {
    with_alloc_failures([&] {
        zelk_pm_part_map_entry map[] = {{"http_cookie", 0, 0, 12}};
        zelk_pm_mappings m{map, 1, nullptr};
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        if (!l)
            return;
        zelk_pm_error err;
        zelk_pm_h *pm = nullptr;
        if (zelk_pm_patterns_add_pattern_kw(
                l, nullptr, 0, "content:\"GET \"; content:\"sid=\",http_cookie;", 1, 0) == 0)
            pm = zelk_pm_compile_with_mappings(l, &m, OdpHost::match, 0, &err, "odp");
        zelk_pm_patterns_destroy(l);
        if (!pm)
            return;
        OdpHost host;
        const int rc = exec(pm, host);
        EXPECT_TRUE(rc == -1 || host.matches.size() == 1) << rc;
        zelk_pm_destroy(pm);
    });
}

} // namespace
