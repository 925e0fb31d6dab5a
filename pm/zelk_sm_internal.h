// The SM engine's compile steps. Its statistics slots (zelk_sm.h) are the REM row's too:
// both engines' handles are DFAs.
#pragma once

#include <cstdint>

#include "zelk_dfa.h"
#include "zelk_pmglob.h"
#include "zelk_sm.h"

// Adds one string to the trie from the root: bytes folded by the compile flags, the last
// state final for the string (id, flags + ZELK_PM_PATT_AUX_IS_LENGTH, length). 0 or -1.
int zelk_sm_add_pattern_to_trie(zelk_dfa *dfa, const zelk_pmglob_string *s, uint32_t flags);
// Completes the trie into a full DFA: every state gets all 256 targets through the failure
// links, and inherits the finals of its failure state. 0 or -1.
int zelk_sm_build_dfa(zelk_dfa *dfa);
// Makes the transitions on upper-case letters those on their lower-case forms (caseless)
// and those on 1 to 9 the one on 0 (digitless). 0 or -1.
int zelk_sm_post_compile(zelk_dfa *dfa, uint32_t flags);
