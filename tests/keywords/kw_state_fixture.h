// What the tests of the state and extract keywords share: a matcher of rules compiled against
// a PM set (every rule behind data:"GET",lss; so that the first tier finds it), run over one
// payload with a stream's states set, with a host that records its keyword callbacks.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruledb/zelk_kw_states_set.h"
#include "ruledb/zelk_pm_set.h"
#include "zelk_pm.h"
#include "zelk_pm_set.h"

// The host side of one execution: user_data of every callback.
struct KwHost {
    struct Call {
        uint32_t method = 0;
        uint16_t state = 0;
        std::string state_name;
        const zelk_state_group_s *group = nullptr;
        std::string group_name;
        int32_t tout = 0;
        uint16_t key = 0;
        void *user_data = nullptr;
        std::vector<int32_t> extractions; // the first eight entries
    };
    std::vector<Call> ops, tests;
    std::vector<uint32_t> matched; // user ids reported
    int op_rc = 0, match_rc = 0, test_answer = 1;
    std::map<int32_t, int32_t> params; // global parameter id -> value
    int config_rc = 0;
    std::vector<std::pair<int32_t, int32_t>> config_calls; // (id, user id)

    static Call call(uint32_t method, uint16_t state, const char *state_name,
                     const zelk_state_group_s *group, const char *group_name, int32_t tout,
                     uint16_t key, void *user_data, const int32_t *extractions) {
        Call c{method,
               state,
               state_name ? state_name : "(null)",
               group,
               group_name ? group_name : "(null)",
               tout,
               key,
               user_data,
               {}};
        if (extractions)
            c.extractions.assign(extractions, extractions + 8);
        return c;
    }
    static int op_cb(uint32_t method, uint16_t state, const char *state_name,
                     const zelk_state_group_s *group, const char *group_name, int32_t tout,
                     uint16_t key, void *user_data, const int32_t *extractions) {
        auto *h = static_cast<KwHost *>(user_data);
        h->ops.push_back(
            call(method, state, state_name, group, group_name, tout, key, user_data, extractions));
        return h->op_rc;
    }
    static int match_cb(uint32_t method, uint16_t state, const char *state_name,
                        const zelk_state_group_s *group, const char *group_name, uint16_t key,
                        void *user_data, int *is_match, const int32_t *extractions) {
        auto *h = static_cast<KwHost *>(user_data);
        h->tests.push_back(
            call(method, state, state_name, group, group_name, 0, key, user_data, extractions));
        *is_match = h->test_answer;
        return h->match_rc;
    }
    static int config_cb(int32_t id, int32_t user_id, void *user_data, int32_t *value) {
        auto *h = static_cast<KwHost *>(user_data);
        h->config_calls.emplace_back(id, user_id);
        const auto found = h->params.find(id);
        if (found != h->params.end())
            *value = found->second;
        return h->config_rc;
    }
    static int report(zelk_pm_h *, uint32_t id, void *user_data, const uint8_t *, uint32_t,
                      uint32_t, zelk_vbuf *, int *) {
        static_cast<KwHost *>(user_data)->matched.push_back(id);
        return 0;
    }
    static zelk_pm_cbs cbs(bool with_op = true, bool with_test = true, bool with_config = true) {
        zelk_pm_cbs c{};
        c.stateop_global_op_cb = with_op ? op_cb : nullptr;
        c.stateop_global_match_cb = with_test ? match_cb : nullptr;
        c.config_cb = with_config ? config_cb : nullptr;
        c.match_cb = report;
        return c;
    }
};

constexpr const char *kGet = "data:\"GET\",lss; ";

// Matchers of rules 1..n compiled against one new PM set derived from prev (whose reference it
// takes over), or with mappings and no set. Each rule is its text behind a prefix (kGet unless
// given). The set is frozen (zelk_pm_set_compile) once, before the first run.
class StateRig {
  public:
    explicit StateRig(zelk_pm_set *prev = nullptr) { EXPECT_EQ(zelk_pm_set_new(&set, prev), 0); }
    ~StateRig() {
        for (zelk_pm_h *pm : matchers)
            zelk_pm_destroy(pm);
        zelk_pm_set_destroy(set);
    }
    StateRig(const StateRig &) = delete;
    StateRig &operator=(const StateRig &) = delete;

    // The new matcher's index, or -1 with its message in error.
    int add(const std::vector<std::string> &rules, const char *prefix = kGet,
            zelk_pm_mappings *mappings = nullptr) {
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        for (size_t i = 0; i < rules.size(); ++i) {
            const std::string text = prefix + rules[i];
            EXPECT_EQ(
                zelk_pm_patterns_add_pattern_kw(l, nullptr, 0, text.c_str(), uint32_t(i + 1), 0),
                0);
        }
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_pm_h *pm =
            mappings ? zelk_pm_compile_with_mappings(l, mappings, KwHost::report, 0, &err, "kw")
                     : zelk_pm_compile_with_set(set, l, KwHost::report, 0, &err, "kw");
        zelk_pm_patterns_destroy(l);
        error = err.message ? err.message : "";
        if (!pm)
            return -1;
        const zelk_pm_cbs c = KwHost::cbs();
        EXPECT_EQ(zelk_pm_set_cbs(pm, &c), 0);
        matchers.push_back(pm);
        return int(matchers.size()) - 1;
    }
    // The execution's result over one payload; host.matched gets the rules that matched.
    // stream may be NULL (no stream data at all).
    int run(int matcher, const std::string &payload, zelk_kw_states_set **stream, KwHost &host) {
        if (!frozen) {
            EXPECT_EQ(zelk_pm_set_compile(set), 0);
            frozen = true;
        }
        const auto *b = reinterpret_cast<const uint8_t *>(payload.data());
        uint32_t len = static_cast<uint32_t>(payload.size());
        return zelk_pm_exec_with_state(matchers.at(size_t(matcher)), &b, &len, 1, nullptr, nullptr,
                                       &host, 0, 0, stream, 0);
    }
    zelk_kw_states_data *states() const {
        zelk_kw_states_data *d = nullptr;
        EXPECT_EQ(zelk_pm_set_get_states_data(set, &d), 0);
        return d;
    }
    // The id of a state name (named now when the rules did not).
    uint16_t id(const char *state) const {
        uint16_t v = 0;
        EXPECT_EQ(zelk_kw_states_data_add_state(states(), state, &v), 1) << state;
        return v;
    }
    uint32_t version() const { return states()->version; }

    zelk_pm_set *set = nullptr;
    std::vector<zelk_pm_h *> matchers;
    std::string error;
    bool frozen = false;
};

// The state ids a stream's set holds, in ascending order.
inline std::vector<uint16_t> ids_of(zelk_kw_states_set *set) {
    std::vector<uint16_t> out;
    if (!set)
        return out;
    zelk_kw_states_set_iter(
        set,
        [](uint16_t id, void *ctx) {
            static_cast<std::vector<uint16_t> *>(ctx)->push_back(id);
            return int(ZELK_KW_STATES_ITER_KEEP);
        },
        &out);
    std::sort(out.begin(), out.end());
    return out;
}
