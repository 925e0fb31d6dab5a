// The state keywords: stateop and flowbits on the stream's states set, across policy
// versions, and stateop_global handing its changes and tests to the host.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_kw_stateop_global.h"
#include "kw_fixture.h"
#include "kw_state_fixture.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"

namespace {

// State keywords are compiled from rule text, run over short payloads, and judged by the states a
// stream holds afterwards or by the calls a host receives. State, group and key names turn into
// ids in a states database owned by the PM set, so rules sharing a set also share names and group
// membership. A stream holds ids plus the version of the policy it was last run under. For stateop
// the tests compare the stream's ids before and after; for stateop_global the stream stays
// untouched and KwHost records the operations and tests.
class KwStateop : public PmStarted {};

// A new set of the memory kind streams use, at version, holding ids.
zelk_kw_states_set *stream_of(uint32_t version, std::initializer_list<uint16_t> ids) {
    zelk_kw_states_set *s = nullptr;
    // The states functions return 1 for success, while the zelk_pm_set functions used here return
    // 0. Mixing the two conventions up would turn a check around.
    EXPECT_EQ(zelk_kw_states_set_new(&s, 1, version), 1);
    for (uint16_t id : ids)
        EXPECT_EQ(zelk_kw_states_set_set(s, id), 1);
    return s;
}

// The cast isn't checked: i must be the index of a stateop or flowbits keyword in the rule.
const zelk_kw_stateop *stateop_of(const Rule &r, uint32_t i) {
    return reinterpret_cast<const zelk_kw_stateop *>(r.kw(i));
}

TEST_F(KwStateop, RulesCompileIntoOperationsStatesAndGroups) {
    // One set serves all the cases, so their order matters. "flowbits:set,a,g;" puts a into g, and
    // only because of that does the last case, which asks for h, fail.
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    struct Case {
        const char *rule;
        uint32_t op = 0; // 0: it fails to compile
        const char *state = "";
        const char *group = "";
        // Flags of 0 mean that the rule gave no value.
        zelk_kw_int value = {0, 0};
        const char *says = nullptr; // a debug line or message the failure gives
    } cases[] = {
        {"stateop:is,state:a;", ZELK_KW_STATEOP_ISSET, "a"},
        {"stateop:s,state:a;", ZELK_KW_STATEOP_SET, "a"},
        {"stateop:n,state:a;", 0, "", "", {}, "unknown op n"},
        {"stateop:noalert,state:a;", 0, "", "", {}, "unsupported op noalert"},
        {"flowbits:noalert;", ZELK_KW_STATEOP_NOALERT},
        {"flowbits:toggle , a ;", ZELK_KW_STATEOP_TOGGLE, "a"},
        {"flowbits:set,a,g;", ZELK_KW_STATEOP_SET, "a", "g"},
        {"flowbits:set;", 0, "", "", {}, "got to end of rule before parsing state"},
        {"stateop:set,state:b,value:7;", ZELK_KW_STATEOP_SET, "b", "", {ZELK_KW_INT_SIGNED, 7}},
        {"stateop:isset,state:b,value:7;", 0, "", "", {}, "supported only in [set]"},
        {"stateop:set,state:c,group:h;", ZELK_KW_STATEOP_SET, "c", "h"},
        {"stateop:set,group:h,state:c;", 0, "", "", {}, "zelk_kw_states_data_add_group() failed"},
        {"stateop:set;", 0, "", "", {}, "None of attributes (exact, set, isset, state name)"},
        {"stateop:set,state:a,state:b;", 0, "", "", {}, "cannot be set twice"},
        // a state in one group only: the second rule puts a into h
        {"flowbits:set,a,h;", 0, "", "", {}, "state already belong to group g"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Some failures are told only in debug output, so the topics must be printable before the
        // rule is compiled.
        AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
        OutputCapture out;
        Rule r(kGet + std::string(c.rule), 0, nullptr, false, set);
        if (c.op == 0) {
            EXPECT_EQ(r.mgr, nullptr);
            // The reason may arrive by either route, as a debug line or as the rule's error
            // message, so both are searched.
            EXPECT_TRUE(out.contains(c.says) || r.message().find(c.says) != std::string::npos)
                << r.message() << "\n"
                << out.text();
            continue;
        }
        ASSERT_NE(r.mgr, nullptr) << r.message();
        // Index 1 is the state keyword, because the kGet prefix supplies the keyword at index 0.
        const zelk_kw_stateop *kw = stateop_of(r, 1);
        EXPECT_EQ(kw->op, c.op);
        EXPECT_EQ(kw->abs.properties, 0x33u); // absolute, anchored, order-preserving, give up
        // A keyword without a state or group must give an empty name, as "flowbits:noalert;" does
        // for both.
        EXPECT_STREQ(zelk_kw_states_data_get_state_name(kw->states_data, kw->state), c.state);
        EXPECT_STREQ(zelk_kw_states_data_get_group_name(kw->states_data, kw->group), c.group);
        EXPECT_EQ(kw->value.flags, c.value.flags);
        EXPECT_EQ(kw->value.value, c.value.value);
    }
    // Without a PM set there is no states database to name states in.
    AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
    OutputCapture out;
    Rule none(kGet + std::string("stateop:set,state:a;"));
    EXPECT_EQ(none.mgr, nullptr);
    EXPECT_TRUE(out.contains("zelk_pm_set_get_states_data() failed")) << out.text();
    // A value is parsed for the op read so far: before any op there is none.
    char text[] = "7,";
    char *cursor = text;
    zelk_kw_int cell{};
    EXPECT_EQ(zelk_kw_stateop_value_parse_do(&cursor, nullptr, ZELK_KW_STATEOP_NONE, &cell), -1);
    zelk_pm_set_destroy(set);
}

TEST_F(KwStateop, OperationsChangeAndTestTheStreamSet) {
    struct Case {
        const char *rule;
        // An empty list leaves the stream pointer null, which differs from a set that exists and
        // holds no states.
        std::vector<const char *> before; // the stream's states; none: no set at all
        bool no_stream_data = false;
        int rc = 0;
        bool matched = false;
        std::vector<const char *> after;
    } cases[] = {
        {"stateop:isnotset,state:a;", {}, false, 0, true, {}},
        {"stateop:isset,state:a;", {}, false, 0, false, {}},
        {"stateop:set,state:a;", {}, false, 0, true, {"a"}},
        {"stateop:unset,state:a;", {}, false, 0, true, {}},
        {"stateop:isset,state:a;", {"a", "b"}, false, 0, true, {"a", "b"}},
        {"stateop:isnotset,state:a;", {"a"}, false, 0, false, {"a"}},
        {"stateop:unset,state:a;", {"a", "b"}, false, 0, true, {"b"}},
        {"stateop:reset,state:a;", {"a", "b"}, false, 0, true, {}},
        {"stateop:toggle,state:a;", {"b"}, false, 0, true, {"a", "b"}},
        {"stateop:toggle,state:a;", {"a", "b"}, false, 0, true, {"b"}},
        {"flowbits:noalert;", {"a"}, false, 0, false, {"a"}},
        {"stateop:isset,state:a;", {}, true, -1, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " over " + std::to_string(c.before.size()));
        // A new rig for each case keeps states and matchers of earlier cases out of the database.
        StateRig rig;
        const int m = rig.add({c.rule});
        ASSERT_GE(m, 0) << rig.error;
        const uint16_t a = rig.id("a"), b = rig.id("b");
        zelk_kw_states_set *stream = nullptr;
        if (!c.before.empty()) {
            stream = stream_of(rig.version(), {});
            for (const char *s : c.before)
                zelk_kw_states_set_set(stream, rig.id(s));
        }
        KwHost host;
        // The address of a null stream means that no state was set yet, and the operation may
        // create the set there. A null address means there is nowhere to keep states, and the run
        // must fail with -1.
        EXPECT_EQ(rig.run(m, "GET /", c.no_stream_data ? nullptr : &stream, host), c.rc);
        // A false test is not an error: the run still returns 0 and only the match is missing. The
        // same holds for noalert.
        EXPECT_EQ(host.matched, c.matched ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
        std::vector<uint16_t> want;
        for (const char *s : c.after)
            want.push_back(rig.id(s));
        // ids_of is compared element by element, so the wanted ids must be in ascending order too.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids_of(stream), want) << "a " << a << " b " << b;
        // A set made by the first set carries the database's version.
        if (stream) {
            EXPECT_EQ(stream->version, rig.version());
        }
        // Only an operation that leaves a state behind may create a set. Unsetting a with no set
        // leaves the pointer null, while a reset over a and b empties the set but keeps it.
        EXPECT_EQ(stream != nullptr, !c.before.empty() || !c.after.empty());
        zelk_pm_stream_data_destroy(stream);
    }
}

TEST_F(KwStateop, SettingAStateClearsTheOthersOfItsGroup) {
    StateRig rig;
    const int set_a = rig.add({"stateop:set,state:a,group:g,value:5;"});
    // Both rules are added before the first run. The membership of b in g comes from this one, and
    // without it setting a would have no reason to clear b.
    const int toggle_b = rig.add({"stateop:toggle,state:b,group:g;"});
    ASSERT_GE(set_a, 0);
    ASSERT_GE(toggle_b, 0) << rig.error;
    const uint16_t a = rig.id("a"), b = rig.id("b"), d = rig.id("d");
    // b is in the group and d is not. Setting a turns {b, d} into {a, d}; the toggle then finds b
    // absent, sets it and clears a, giving {b, d}.
    zelk_kw_states_set *stream = stream_of(rig.version(), {b, d});
    KwHost host;
    ASSERT_EQ(rig.run(set_a, "GET", &stream, host), 0);
    EXPECT_EQ(ids_of(stream), (std::vector<uint16_t>{a, d}));
    int32_t value = 0;
    int found = 0;
    // The return value tells whether the lookup worked, and found whether the state has a value,
    // so both are checked before value means anything.
    EXPECT_EQ(zelk_kw_states_get_value(stream, a, &value, &found), 1);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(value, 5);
    ASSERT_EQ(rig.run(toggle_b, "GET", &stream, host), 0);
    EXPECT_EQ(ids_of(stream), (std::vector<uint16_t>{b, d}));
    // The host is the same in both runs, so its list holds one match from each.
    EXPECT_EQ(host.matched, (std::vector<uint32_t>{1, 1}));
    zelk_pm_stream_data_destroy(stream);
}

TEST_F(KwStateop, StreamsFollowPolicyVersions) {
    StateRig first; // version 1, naming a and b
    ASSERT_GE(first.add({"stateop:set,state:a;", "stateop:set,state:b;"}), 0);
    const uint16_t a = first.id("a"), b = first.id("b");
    // The set is handed to a second rig while the first still uses it, so it needs another
    // reference beforehand.
    ASSERT_EQ(zelk_pm_set_increase_refcount(first.set), 0);
    StateRig second(first.set); // version 2, naming a only
    const int m2 = second.add({"stateop:isset,state:a;"});
    ASSERT_GE(m2, 0);
    // Streams store ids and not names, so a name carried into the next version must keep its id.
    // Otherwise a stream's old states would be read as other ones.
    ASSERT_EQ(second.id("a"), a);
    ASSERT_EQ(zelk_pm_set_increase_refcount(second.set), 0);
    StateRig third(second.set); // version 3
    const int m3 = third.add({"stateop:isset,state:a;"});
    ASSERT_GE(m3, 0);
    struct Case {
        StateRig *rig;
        int matcher;
        uint32_t stream_version;
        // The stream starts with a and b every time. From version 1 to 2 only a survives, because
        // the second policy doesn't name b. At an equal version nothing is filtered, so b stays
        // although that policy has no rule for it.
        std::vector<uint16_t> after;
    } cases[] = {
        {&second, m2, 1, {a}}, // the next policy keeps what it still names
        {&third, m3, 1, {}},   // two policies on: all forgotten
        {&second, m2, 3, {}},  // a later policy's stream: all forgotten
        {&second, m2, 2, {a, b}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream_version);
        zelk_kw_states_set *stream = stream_of(c.stream_version, {a, b});
        KwHost host;
        ASSERT_EQ(c.rig->run(c.matcher, "GET", &stream, host), 0);
        EXPECT_EQ(ids_of(stream), c.after);
        // Both matchers test for a, and a is present in every non-empty result, so a match is due
        // exactly when something was kept.
        EXPECT_EQ(host.matched.size(), c.after.empty() ? 0u : 1u);
        // The run also moves the stream to the version of the policy it ran under, even when all
        // its states were forgotten.
        EXPECT_EQ(stream->version, c.rig->version());
        zelk_pm_stream_data_destroy(stream);
    }
    EXPECT_EQ(second.version(), 2u);
    EXPECT_EQ(third.version(), 3u);
}

// ---- stateop_global ----

const zelk_kw_stateop_global *global_of(const Rule &r) {
    // The global keyword is taken from the end, because a case may put data and extract keywords
    // in front of it.
    return reinterpret_cast<const zelk_kw_stateop_global *>(r.kw(r.count() - 1));
}

TEST_F(KwStateop, GlobalRulesNeedStateKeyAndTimeout) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    struct Case {
        const char *rule;
        bool compiles;
        // The type is 1 for an operation and 0 for a test, and method counts within the type. So
        // method 1 is unset under type 1 but isnot under type 0.
        int32_t type = 0;
        uint32_t method = 0;
        // Setting and toggling need a timeout above 0, while unset, reset and the tests compile
        // without one. The number may be hexadecimal: 0x1e gives 30.
        int32_t tout = 0;
        // This is the name the key is stored under, with its sources written in. A fixed source of
        // 7 turns src_dst into src$7_dst, and a variable appears as & and a number. The source
        // must follow the key it changes, as the case with src_from ahead of key shows by failing.
        const char *key = "k";
    } cases[] = {
        {"stateop_global:set,state:s,key:k;", false},
        {"stateop_global:toggle,state:s,key:k;", false},
        {"stateop_global:unset,state:s,key:k;", true, 1, 1},
        {"stateop_global:reset,state:s,key:k;", true, 1, 2},
        {"stateop_global:isset,state:s,key:k;", true, 0, 0},
        {"stateop_global:isnot,state:s,key:k;", true, 0, 1},
        {"stateop_global:set,state:s,key:k,tout:0x1e;", true, 1, 0, 30},
        {"stateop_global:t,state:s,key:k,tout:7;", true, 1, 3, 7},
        {"stateop_global:set,state:s,key:k,tout:0;", false},
        {"stateop_global:set,state:s,tout:5;", false},
        {"stateop_global:set,key:k,tout:5;", false},
        {"stateop_global:none,state:s,key:k;", false},
        {"stateop_global:noalert,state:s,key:k;", false},
        {"stateop_global:set,state:s,key:src_dst,src_from:7,tout:1;", true, 1, 0, 1, "src$7_dst"},
        {"data:\"x\"; extract:offset 0,len 1,var v,relative; "
         "stateop_global:set,state:s,key:src_dst,dst_from:v,tout:1;",
         true, 1, 0, 1, "src_dst&2"},
        {"stateop_global:set,state:s,src_from:7,key:src_dst,tout:1;", false},
        {"stateop_global:set,state:s,key:src,dport_from:7,tout:1;", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Rule r(kGet + std::string(c.rule), 0, nullptr, false, set);
        ASSERT_EQ(r.mgr != nullptr, c.compiles) << r.message();
        if (!r.mgr)
            continue;
        const zelk_kw_stateop_global *kw = global_of(r);
        EXPECT_EQ(kw->type, c.type);
        EXPECT_EQ(kw->method, c.method);
        EXPECT_EQ(kw->tout, c.tout);
        EXPECT_STREQ(zelk_kw_states_data_get_state_name(kw->states_data, kw->state), "s");
        EXPECT_STREQ(zelk_kw_states_data_get_key_name(kw->states_data, kw->key), c.key);
    }
    zelk_pm_set_destroy(set);
}

TEST_F(KwStateop, GlobalOperationsAndTestsGoToTheHost) {
    StateRig rig;
    const int toggle = rig.add({"stateop_global:toggle,state:s,key:k,tout:30;"});
    const int test = rig.add({"stateop_global:isnotset,state:s,group:g,key:k;"});
    ASSERT_GE(toggle, 0) << rig.error;
    ASSERT_GE(test, 0) << rig.error;
    zelk_kw_states_set *stream = nullptr;
    KwHost host;
    ASSERT_EQ(rig.run(toggle, "GET", &stream, host), 0);
    uint16_t key = 0, group_id = 0;
    // Adding a name that is already there gives back its id, which is how the test learns the id
    // the rule was compiled with.
    ASSERT_EQ(zelk_kw_states_data_add_key(rig.states(), "k", &key), 1);
    ASSERT_EQ(host.ops.size(), 1u);
    // This reference points into host.ops, so host must not record another operation while it is
    // in use. The later runs use hosts of their own.
    const KwHost::Call &op = host.ops[0];
    EXPECT_EQ(op.method, 3u);
    EXPECT_EQ(op.state, rig.id("s"));
    EXPECT_EQ(op.state_name, "s");
    EXPECT_EQ(op.group, nullptr);
    EXPECT_EQ(op.group_name, "");
    EXPECT_EQ(op.tout, 30);
    EXPECT_EQ(op.key, key);
    EXPECT_EQ(op.user_data, &host);
    // The host is handed all 8 extraction slots even though this rule extracts nothing.
    EXPECT_EQ(op.extractions.size(), 8u);
    EXPECT_EQ(host.matched, std::vector<uint32_t>{1});
    EXPECT_EQ(stream, nullptr); // the host keeps these states

    ASSERT_EQ(zelk_kw_states_data_get_group_id(rig.states(), "g", &group_id), 1);
    const zelk_state_group_s *group = nullptr;
    ASSERT_EQ(zelk_kw_states_data_get_group(rig.states(), group_id, &group), 1);
    for (int answer : {0, 1}) {
        KwHost asked;
        asked.test_answer = answer;
        // The keyword is a negated test, yet a host answer of 1 matches and 0 does not. The
        // negation travels to the host as method 1, and the answer is not turned round again.
        ASSERT_EQ(rig.run(test, "GET", &stream, asked), 0);
        ASSERT_EQ(asked.tests.size(), 1u);
        EXPECT_EQ(asked.tests[0].method, 1u);
        EXPECT_EQ(asked.tests[0].group, group);
        EXPECT_EQ(asked.tests[0].group_name, "g");
        EXPECT_EQ(asked.tests[0].key, key);
        EXPECT_EQ(asked.matched.size(), size_t(answer));
    }
    // A missing or failing callback fails the execution.
    KwHost failing;
    // Neither callback may have its failure taken for a plain mismatch, so both runs must return
    // -1.
    failing.op_rc = 1;
    failing.match_rc = 1;
    EXPECT_EQ(rig.run(toggle, "GET", &stream, failing), -1);
    EXPECT_EQ(rig.run(test, "GET", &stream, failing), -1);
    // Callbacks belong to the matcher and not to the run, so both matchers have to be given the
    // table without them.
    for (zelk_pm_h *pm : rig.matchers) {
        const zelk_pm_cbs none = KwHost::cbs(false, false);
        ASSERT_EQ(zelk_pm_set_cbs(pm, &none), 0);
    }
    KwHost absent;
    EXPECT_EQ(rig.run(toggle, "GET", &stream, absent), -1);
    EXPECT_EQ(rig.run(test, "GET", &stream, absent), -1);
    EXPECT_TRUE(absent.matched.empty());
}

} // namespace
