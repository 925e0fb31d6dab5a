// The extract keyword: numbers from the data, from a stream's state and from the host's global
// parameters, scaled with overflow checks, and the variables later keywords read. Extracted
// values are read where the host sees them: in what stateop_global_match_cb receives.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keywords/zelk_kw_extract.h"
#include "kw_fixture.h"
#include "kw_state_fixture.h"

namespace {

// Runs extract rules over small payloads and checks the number each one arrives at, or that the
// rule does not match. shown() appends a host test to the rule, and run_one() compiles it in a
// StateRig, runs it and takes the number from what KwHost recorded. Other tests make a variable
// visible through a later data keyword, whose window moves with it. Two outcomes are kept apart:
// rc 0 without a match when a number cannot be had, and rc -1 when the stream data or the host's
// answer is missing.
class KwExtract : public PmStarted {};

// An extract at position 1 (behind kGet), then a test that shows the host its value.
std::string shown(const std::string &extract) {
    return "extract:" + extract + "; stateop_global:isset,state:t,key:k;";
}

// GET in front is there for kGet to match, so the listed bytes begin at position 3, where a
// relative extract with offset 0 reads.
std::string bytes(std::initializer_list<int> b) {
    std::string s = "GET";
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

struct Outcome {
    int rc = 0;
    bool shown = false; // the rule reached the host's test
    int32_t value = 0;  // extractions[1] as the host saw it
};

// A null stream still passes &s, which means stream data without a state set; no_stream_data
// passes no pointer at all. A rule that does not compile returns a default Outcome, which looks
// like a plain non-match, so the EXPECT_GE is what reports it.
Outcome run_one(const std::string &rule, const std::string &payload,
                zelk_kw_states_set *stream = nullptr, bool no_stream_data = false) {
    StateRig rig;
    const int m = rig.add({rule});
    EXPECT_GE(m, 0) << rule << ": " << rig.error;
    if (m < 0)
        return {};
    KwHost host;
    zelk_kw_states_set *s = stream;
    Outcome o;
    o.rc = rig.run(m, payload, no_stream_data ? nullptr : &s, host);
    o.shown = !host.tests.empty();
    if (o.shown)
        o.value = host.tests[0].extractions[1];
    return o;
}

// The bytes 1, 0 give 256 in big-endian order, and 256 / 3 = 85.33 becomes 85, or 86 with ceil, or
// 1 with mod. The multiplier comes before the sums: 9 * 3 + 4 - 10 = 21. The last four rows are
// overflow cases such as 0x7fffffff * 2 and INT_MIN / -1; mod with -1 is refused as well, although
// its remainder would be 0. They end as non-matches with rc 0.
TEST_F(KwExtract, NumbersFromTheDataAreScaled) {
    struct Case {
        std::string attrs;
        std::string payload;
        bool matches;
        int32_t value = 0;
    } cases[] = {
        {"offset 0,len 2,var v,relative", bytes({1, 0}), true, 256},
        {"offset 0,len 2,var v,relative,little", bytes({1, 0}), true, 1},
        {"offset 0,len 2,var v,relative,divide 3", bytes({1, 0}), true, 85},
        {"offset 0,len 2,var v,relative,divide 3,ceil", bytes({1, 0}), true, 86},
        {"offset 0,len 2,var v,relative,divide 3,round", bytes({1, 0}), true, 85},
        {"offset 0,len 2,var v,relative,divide 3,mod", bytes({1, 0}), true, 1},
        // "divide" after "ceil," sets floor again
        {"offset 0,len 2,var v,relative,ceil,divide 3", bytes({1, 0}), true, 85},
        {"offset 0,len 2,var v,relative,multiplier 3,add 4,subtract 10", bytes({0, 9}), true, 21},
        {"offset 0,len 3,var v,relative,string,dec", "GET042", true, 42},
        {"offset 0,len 2,var v,relative", bytes({1}), false}, // window below len
        {"len 1,var v,relative", "GETx", true, 'T'},          // from the byte before
        {"offset 1,len 1,var v", "GETx", true, 'E'},          // absolute
        {"offset 0,len 4,signed,var v,relative,multiplier 2", bytes({0x7f, 0xff, 0xff, 0xff}),
         false},
        {"offset 0,len 4,signed,var v,relative,divide -1", bytes({0x80, 0, 0, 0}), false},
        {"offset 0,len 4,signed,var v,relative,divide -1,mod", bytes({0x80, 0, 0, 0}), false},
        {"offset 0,len 4,signed,var v,relative,add -1", bytes({0x80, 0, 0, 0}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        const Outcome o = run_one(shown(c.attrs), c.payload);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.shown, c.matches);
        if (c.matches) {
            EXPECT_EQ(o.value, c.value);
        }
    }
    // A relative extract without an offset reads the byte before the part's offset: at
    // offset 0 there is none.
    StateRig rig;
    // keep_offset leaves the part's offset at 0 after GET has matched, whereas kGet moves it to 3.
    const int m = rig.add({shown("len 1,var v,relative")}, "data:\"GET\",lss,keep_offset; ");
    ASSERT_GE(m, 0) << rig.error;
    KwHost host;
    zelk_kw_states_set *s = nullptr;
    EXPECT_EQ(rig.run(m, "GETx", &s, host), 0);
    EXPECT_TRUE(host.tests.empty());
}

// Halves tell the modes apart: for -3.5 floor gives -4, ceil -3, and round goes away from zero to
// -4. mod is the remainder of a division cut toward zero, like the % of C++, so it takes the sign
// of the dividend and does not pair with floor: -7 / 2 gives floor -4 and mod -1, not 1.
TEST_F(KwExtract, DivisionRoundsAsItsModeSays) {
    const char *modes[] = {"", ",ceil", ",round", ",mod"};
    struct Case {
        int a, b;
        int32_t want[4]; // floor, ceil, round, mod
    } cases[] = {
        {7, 2, {3, 4, 4, 1}},
        {-7, 2, {-4, -3, -4, -1}},
        {7, -2, {-4, -3, -4, 1}},
        {-7, -2, {3, 4, 4, -1}},
    };
    for (const Case &c : cases)
        for (int m = 0; m < 4; ++m) {
            SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b) + modes[m]);
            const std::string attrs =
                "offset 0,len 1,signed,var v,relative,divide " + std::to_string(c.b) + modes[m];
            // -7 & 0xff is 0xf9, the one byte that a signed extract of length 1 reads back as -7.
            const Outcome o = run_one(shown(attrs), bytes({c.a & 0xff}));
            EXPECT_TRUE(o.shown);
            EXPECT_EQ(o.value, c.want[m]);
        }
    // The operation itself, at the edges of 32 bits.
    int overflow = 0;
    EXPECT_EQ(zelk_kw_extract_safe_divide(INT_MIN, 1, ZELK_KW_EXTRACT_DIVIDE_ROUND, &overflow),
              INT_MIN);
    EXPECT_EQ(overflow, 0);
    zelk_kw_extract_safe_divide(INT_MAX, 2, ZELK_KW_EXTRACT_DIVIDE_CEIL, &overflow);
    EXPECT_EQ(overflow, 1);
    overflow = 0;
    zelk_kw_extract_safe_divide(5, 0, ZELK_KW_EXTRACT_DIVIDE_FLOOR, &overflow);
    EXPECT_EQ(overflow, 1);
    overflow = 0;
    // Mode NONE ignores the divisor, so even 0 gives the dividend back and sets no flag.
    EXPECT_EQ(zelk_kw_extract_safe_divide(INT_MIN, 0, ZELK_KW_EXTRACT_DIVIDE_NONE, &overflow),
              INT_MIN);
    EXPECT_EQ(overflow, 0);
}

// A name may have up to 50 characters. A variable can be read by keywords behind its extract, but
// not by one in front of it or by the extract itself: multiplier x fails in the extract that
// defines x and works in the next one. The fromglobal row fails because this compile is given no
// global parameters.
TEST_F(KwExtract, VariablesAreNamedOnceAndReadAfterTheirExtract) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    struct Case {
        std::string rule;
        const char *error; // nullptr: compiles
    } cases[] = {
        {"extract:offset 0,len 1,var a_b1,relative;", nullptr},
        {"extract:offset 0,len 1,var 1abc,relative;",
         "Invalid extract variable_name given - starts with a digit"},
        {"extract:offset 0,len 1,var a-b,relative;",
         "Extract variable_name holds non_word characters"},
        {"extract:offset 0,len 1,var " + std::string(51, 'v') + ",relative;",
         "Extract variable name is longer than maximum length allowed"},
        {"extract:offset 0,len 1,var " + std::string(50, 'v') + ",relative;", nullptr},
        {"extract:offset 0,len 1,var x,relative; extract:offset 1,len 1,var x,relative;",
         "Different extractions with the same name"},
        {"data:\"x\",offset v; extract:offset 0,len 1,var v,relative;",
         "Failed to get offset attribute from keyword"},
        {"extract:offset 0,len 1,var x,relative,multiplier x;",
         "Keyword rule given by the user is illegal"},
        {"extract:offset 0,var x,len x,relative;", "Keyword rule given by the user is illegal"},
        {"extract:offset 0,len 1,relative;", "Keyword rule given by the user is illegal"},
        {"extract:len 1,var x;", "Illegal offset for absolute keyword"},
        {"extract:offset 0,len 5,var x;", "Illegal extract length for binary format"},
        {"extract:offset 0,len 1,var x,divide 0;", "Extraction division value cannot be 0"},
        {"extract:offset 0,len 1,var x; extract:offset 0,len 1,var y,divide x,multiplier x;",
         nullptr},
        {"extract:fromstate:s,fromglobal:g,var x;", "invalid global_params hash"},
        {"extract:var x,fromstate:s,fromstate:t;",
         "Keyword's attribute cannot be set twice for the same keyword"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Rule r(kGet + c.rule, 0, nullptr, false, set);
        EXPECT_EQ(r.mgr != nullptr, c.error == nullptr) << r.message();
        if (c.error) {
            EXPECT_EQ(r.message(), c.error);
        }
    }
    // The set goes last, after each Rule compiled against it has ended with its loop pass.
    zelk_pm_set_destroy(set);
}

TEST_F(KwExtract, VariablesMoveLaterWindows) {
    // v = 256: the data keyword's window starts 256 bytes behind the part's offset.
    const std::string rule = "extract:offset 0,len 2,var v,relative; data:\"x\",offset v,relative;";
    // GET ends at 3, so the window begins at 3 + 256 = 259: an x at 257 or 258 is missed, one at
    // 259 or 300 is found. All four positions lie behind the two number bytes, which the x must
    // not overwrite.
    for (size_t at : {size_t(257), size_t(258), size_t(259), size_t(300)}) {
        SCOPED_TRACE(at);
        std::string payload = bytes({1, 0}) + std::string(400, '.');
        payload[at] = 'x';
        StateRig rig;
        const int m = rig.add({rule});
        ASSERT_GE(m, 0) << rig.error;
        KwHost host;
        zelk_kw_states_set *s = nullptr;
        ASSERT_EQ(rig.run(m, payload, &s, host), 0);
        EXPECT_EQ(host.matched.size(), at >= 3 + 256 ? 1u : 0u);
    }
    // A divisor that an earlier extract read as 0 is a non-match, not a trap.
    const Outcome zero = run_one("extract:offset 0,len 1,var z,relative; " +
                                     shown("offset 1,len 1,var v,relative,divide z"),
                                 bytes({0, 5}));
    EXPECT_EQ(zero.rc, 0);
    EXPECT_FALSE(zero.shown);
    const Outcome two = run_one("extract:offset 0,len 1,var z,relative; " +
                                    shown("offset 1,len 1,var v,relative,divide z"),
                                bytes({2, 5}));
    EXPECT_TRUE(two.shown);
}

// The last two rows differ in the argument to run: a pointer to a null set means that no state is
// set and gives a non-match, while a null pointer gives -1. A state without a value does not match
// either; it is not read as 0, which would show up as 1 after the add.
TEST_F(KwExtract, NumbersFromAStreamState) {
    struct Case {
        const char *what;
        bool with_state, with_value, no_set, no_stream_data;
        int rc;
        bool shown;
        int32_t value;
    } cases[] = {
        {"unset", false, false, false, false, 0, false, 0},
        {"set without a value", true, false, false, false, 0, false, 0},
        {"7 with add 1", true, true, false, false, 0, true, 8},
        {"no set", false, false, true, false, 0, false, 0},
        {"no stream data", false, false, true, true, -1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StateRig rig;
        const int m = rig.add({shown("fromstate:s,var v,add 1")});
        ASSERT_GE(m, 0) << rig.error;
        zelk_kw_states_set *stream = nullptr;
        if (!c.no_set) {
            EXPECT_EQ(zelk_kw_states_set_new(&stream, 1, rig.version()), 1);
            // An unrelated state keeps the set from being empty, so the miss in the first row is
            // about s itself.
            EXPECT_EQ(zelk_kw_states_set_set(stream, rig.id("other")), 1);
            if (c.with_state) {
                EXPECT_EQ(zelk_kw_states_set_set(stream, rig.id("s")), 1);
            }
            if (c.with_value) {
                EXPECT_EQ(zelk_kw_states_set_value(stream, rig.id("s"), 7), 1);
            }
        }
        KwHost host;
        EXPECT_EQ(rig.run(m, "GET", c.no_stream_data ? nullptr : &stream, host), c.rc);
        ASSERT_EQ(host.tests.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(host.tests[0].extractions[1], c.value);
        }
        zelk_pm_stream_data_destroy(stream);
    }
}

// Two numbers are involved: the parameters map a name to an id when the rule is compiled, and the
// host turns the id into a value during the run. limit is id 7, the host holds 42 for it, and v =
// 42 * 2 = 84 puts the window at 3 + 84 = 87.
TEST_F(KwExtract, NumbersFromTheHostsGlobalParameters) {
    void *params = zelk_pm_global_params_create();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(zelk_pm_global_params_add(params, "limit", 7), 0);
    EXPECT_EQ(zelk_pm_global_params_add(params, "zero", 0), 0);
    // The refused second add leaves the first entry as it was: the runs below still ask the host
    // for id 7.
    EXPECT_EQ(zelk_pm_global_params_add(params, "limit", 8), -1);
    EXPECT_EQ(zelk_pm_global_params_add(params, std::string(51, 'p').c_str(), 9), -1);
    EXPECT_EQ(zelk_pm_global_params_add(params, std::string(50, 'p').c_str(), 9), 0);
    EXPECT_EQ(zelk_pm_global_params_add(params, nullptr, 1), -1);
    EXPECT_EQ(zelk_pm_global_params_add(nullptr, "x", 1), -1);
    zelk_pm_mappings mappings{};
    mappings.global_params = params;

    // No PM set: v shows in the window of the data keyword that follows, 2 * 42 bytes on.
    StateRig rig;
    const char *rule = "extract:fromglobal:limit,var v,multiplier 2; data:\"x\",offset v,relative;";
    const int m = rig.add({rule}, kGet, &mappings);
    ASSERT_GE(m, 0) << rig.error;
    EXPECT_LT(rig.add({"extract:fromglobal:nothing,var v;"}, kGet, &mappings), 0);
    EXPECT_EQ(rig.error, "Failed to find value in global_params hash");
    // 0 is a valid id and must not be taken for a name that was not found.
    EXPECT_GE(rig.add({"extract:fromglobal:zero,var v;"}, kGet, &mappings), 0) << rig.error;
    EXPECT_LT(rig.add({"extract:fromglobal:limit,fromglobal:zero,var v;"}, kGet, &mappings), 0);
    for (size_t at : {size_t(86), size_t(87)}) {
        std::string payload = "GET" + std::string(100, '.');
        payload[at] = 'x';
        KwHost host;
        host.params[7] = 42;
        zelk_kw_states_set *stream = nullptr;
        ASSERT_EQ(rig.run(m, payload, &stream, host), 0);
        EXPECT_EQ(host.matched.size(), at == 87 ? 1u : 0u) << at;
        // The host is asked once per run, also when the data keyword then fails to match.
        EXPECT_EQ(host.config_calls, (std::vector<std::pair<int32_t, int32_t>>{{7, 1}}));
    }
    KwHost refusing;
    refusing.config_rc = 1;
    zelk_kw_states_set *stream = nullptr;
    EXPECT_EQ(rig.run(m, "GET", &stream, refusing), -1);
    // The callbacks are replaced last because the change stays on the matcher, and the runs above
    // need the host to answer.
    const zelk_pm_cbs none = KwHost::cbs(true, true, false);
    ASSERT_EQ(zelk_pm_set_cbs(rig.matchers[size_t(m)], &none), 0);
    KwHost absent;
    EXPECT_EQ(rig.run(m, "GET", &stream, absent), -1);
    EXPECT_TRUE(absent.matched.empty());
    zelk_pm_global_params_destroy(params);
    zelk_pm_global_params_destroy(nullptr);
}

} // namespace
