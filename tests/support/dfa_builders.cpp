// Builders of DFAs for tests and benchmarks.
#include "support/dfa_builders.h"

#include <random>

#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_list.h"
#include "zelk_pm.h"
#include "zelk_sm.h"

// Builds DFAs from literals, from a seeded random description or by doubling an existing one, and
// turns DFAs and match queues into plain vectors that tests can compare. The builders return a DFA
// the caller owns, or null after releasing what was made so far. The random builders draw from a
// local generator, so adding or reordering a draw changes the DFA that a given seed yields.
zelk_dfa *sm_literal_dfa(const std::vector<DfaLiteral> &literals, uint32_t comp_flags) {
    zelk_pmglob_patterns *list = zelk_pmglob_patterns_create();
    if (!list)
        return nullptr;
    bool ok = true;
    for (const DfaLiteral &lit : literals) {
        zelk_pmglob_string *s = zelk_pmglob_string_create(
            lit.text.data(), (uint32_t)lit.text.size(), (int32_t)lit.id, lit.flags);
        // After one failure ok stays false and nothing more is added, but each string made is
        // still destroyed. The list must therefore hold what it needs by itself until the compile.
        ok = ok && s && zelk_pmglob_patterns_add(list, s) == 0;
        zelk_pmglob_string_destroy(s);
    }
    void *dfa = ok ? zelk_sm_compile(list, comp_flags, nullptr) : nullptr;
    zelk_pmglob_patterns_destroy(list);
    return static_cast<zelk_dfa *>(dfa);
}

zelk_dfa *build_random_dfa(const RandomDfaSpec &spec) {
    std::mt19937 rng(spec.seed);
    uint32_t n = spec.states;
    // With classes at 0 every state is its own prototype. Otherwise classes must not exceed
    // states, or some prototype would have no state to play it and the choice of a target below
    // would divide by zero.
    uint32_t protos = spec.classes ? spec.classes : n;
    auto pick = [&](uint32_t bound) { return (uint32_t)(rng() % bound); };
    // Prototype tables: per prototype, the target prototype of each byte group, finality.
    uint32_t groups = spec.byte_groups ? spec.byte_groups : 1;
    std::vector<uint32_t> byte_group(256);
    for (auto &g : byte_group)
        g = pick(groups);
    std::vector<std::vector<uint32_t>> proto_next(protos, std::vector<uint32_t>(groups));
    std::vector<int> proto_final(protos), proto_anchored(protos);
    for (uint32_t p = 0; p < protos; p++) {
        for (auto &t : proto_next[p])
            t = pick(protos);
        proto_final[p] = pick(100) < spec.final_percent;
        // Only a final prototype can be anchored, and the second draw happens only for those.
        proto_anchored[p] = proto_final[p] && pick(100) < spec.anchored_percent;
    }
    // Every state plays one prototype; the first `protos` states play each once.
    std::vector<uint32_t> proto_of(n);
    std::vector<std::vector<uint32_t>> players(protos);
    for (uint32_t s = 0; s < n; s++) {
        // With 6 states and 2 prototypes, states 0 and 1 play prototypes 0 and 1, and states 2 to
        // 5 draw one at random.
        proto_of[s] = s < protos ? s : pick(protos);
        players[proto_of[s]].push_back(s);
    }
    zelk_dfa *dfa = zelk_dfa_create(spec.dfa_flags, nullptr);
    if (!dfa)
        return nullptr;
    zelk_dfa_set_state_limit(dfa, 0);
    std::vector<zelk_dfa_state *> st(n);
    for (uint32_t s = 0; s < n; s++) {
        st[s] = zelk_dfa_state_create(dfa);
        if (!st[s]) {
            zelk_dfa_destroy(dfa);
            return nullptr;
        }
    }
    for (uint32_t s = 0; s < n; s++) {
        uint32_t p = proto_of[s];
        for (int b = 0; b < 256; b++) {
            // The byte selects a group, the group a target prototype, and a random player of that
            // prototype becomes the target. States of one prototype thus move to the same
            // prototypes, though not always to the same states.
            const auto &cands = players[proto_next[p][byte_group[b]]];
            zelk_dfa_state_add_trans(st[s], (uint8_t)b, st[cands[pick((uint32_t)cands.size())]]);
        }
        if (proto_final[p]) {
            uint32_t ids = 1 + pick(spec.max_ids ? spec.max_ids : 1);
            for (uint32_t k = 0; k < ids; k++) {
                uint32_t id = 100 + pick(20);
                // Only the first id of an anchored state is set as anchored, the others are
                // ordinary. Ids lie between 100 and 119 and may repeat within a state.
                if (proto_anchored[p] && k == 0)
                    zelk_dfa_state_set_anchored_final(st[s], id);
                else
                    zelk_dfa_state_set_final(st[s], id, pick(2) ? ZELK_PM_PATT_AUX_IS_LENGTH : 0,
                                             pick(50));
            }
        }
    }
    zelk_dfa_set_initial_state(dfa, st[0]);
    return dfa;
}

zelk_dfa *build_doubled_dfa(zelk_dfa *orig, uint32_t seed) {
    std::mt19937 rng(seed);
    uint32_t n = zelk_dfa_get_num_of_states(orig);
    zelk_dfa *dfa = zelk_dfa_create(zelk_dfa_get_flags(orig), nullptr);
    if (!dfa)
        return nullptr;
    zelk_dfa_set_state_limit(dfa, 0);
    std::vector<zelk_dfa_state *> st(2 * n);
    for (uint32_t s = 0; s < 2 * n; s++) {
        st[s] = zelk_dfa_state_create(dfa);
        if (!st[s]) {
            zelk_dfa_destroy(dfa);
            return nullptr;
        }
    }
    for (uint32_t s = 0; s < 2 * n; s++) {
        // States s and s + n both copy original state s. With n = 3, state 4 copies state 1, and a
        // move to original state 2 leads to 2 or 5 at random, so both copies accept the same
        // input. This needs original ids that run from 0 to n - 1.
        zelk_dfa_state *src = zelk_dfa_state_by_id(orig, s % n);
        for (int b = 0; b < 256; b++) {
            zelk_dfa_state *t = zelk_dfa_state_get_next_state(src, (uint8_t)b);
            if (t)
                zelk_dfa_state_add_trans(st[s], (uint8_t)b, st[t->id + (rng() % 2) * n]);
        }
        zelk_dfa_state_copy_final_ids(st[s], src);
        // Carries over the anchored mark alone and none of the source's other flags.
        st[s]->flags |= src->flags & ZELK_DFA_STATE_ANCHORED_FINAL;
    }
    zelk_dfa_set_initial_state(dfa, st[zelk_dfa_get_initial_state(orig)->id]);
    return dfa;
}

std::vector<uint8_t> dfa_image(zelk_dfa *dfa) {
    int size = zelk_dfa_calculate_size(dfa);
    if (size <= 0)
        return {};
    std::vector<uint8_t> out((size_t)size);
    uint8_t *cursor = out.data();
    uint32_t left = (uint32_t)size;
    // The computed size must be used up exactly. Bytes left over count as a failure, so an empty
    // vector always means that no image could be made.
    if (zelk_dfa_serialize(dfa, &cursor, &left) != 0 || left != 0)
        return {};
    return out;
}

std::vector<MatchRecord> queue_records(zelk_queue *queue) {
    std::vector<MatchRecord> out;
    if (!queue)
        return out;
    void *e = nullptr;
    // Walks the queue in its own order without removing entries, so it can be read again.
    for (lst_pos p = lst_iterate(queue, nullptr, &e); p; p = lst_iterate(queue, p, &e)) {
        auto *m = static_cast<zelk_pmglob_match_data *>(e);
        out.push_back({m->id, m->offset, m->flags, m->match_start_hint});
    }
    return out;
}
