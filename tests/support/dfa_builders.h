// DFAs for tests and benchmarks: a literal set through the SM engine's compile, random
// complete DFAs, doubled DFAs, and the image of a DFA as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelk_dfa.h"

struct DfaLiteral {
    std::string text;
    uint32_t id;
    uint32_t flags = 0; // ZELK_PM_PATT_*; the compile adds ZELK_PM_PATT_AUX_IS_LENGTH
};

// The SM engine's DFA of the literals (zelk_sm_compile with comp_flags): root 0 initial,
// each final carrying (id, flags | AUX_IS_LENGTH, length). NULL on failure.
zelk_dfa *sm_literal_dfa(const std::vector<DfaLiteral> &literals, uint32_t comp_flags = 0);

struct RandomDfaSpec {
    uint32_t states = 10;
    uint32_t seed = 1;
    uint32_t classes = 0;     // distinct states the targets are drawn from (0: all)
    uint32_t byte_groups = 4; // bytes fall into this many groups sharing a target
    uint32_t final_percent = 30;
    uint32_t max_ids = 3;           // ids per final, 1 to max_ids
    uint32_t anchored_percent = 10; // finals made anchored
    uint32_t dfa_flags = 0;
};

// A complete, unfinalised DFA (growing mode, limit lifted on the DFA): targets and finality
// are drawn from `classes` prototypes when given, so states of one prototype are equivalent.
zelk_dfa *build_random_dfa(const RandomDfaSpec &spec);

// The same automaton with every state twice: copies i and n + i, each target drawn at random
// from the two copies of the original target. It minimises like the original.
zelk_dfa *build_doubled_dfa(zelk_dfa *dfa, uint32_t seed);

// The "DZRS" image of a DFA (empty on failure).
std::vector<uint8_t> dfa_image(zelk_dfa *dfa);

// Offsets of the records in a match queue, in queue order (and their ids, flags, hints).
struct MatchRecord {
    int32_t id;
    uint32_t offset, flags, hint;
    bool operator==(const MatchRecord &o) const {
        return id == o.id && offset == o.offset && flags == o.flags && hint == o.hint;
    }
};
std::vector<MatchRecord> queue_records(zelk_queue *queue);
