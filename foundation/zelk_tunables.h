// The tunables: defaults, overridden at start-up from environment variables of the same names.
#pragma once

extern int zelk_dfa_state_limit;
extern int zelk_dfa_should_limit_states;
extern int zelk_pm_min_lss_size;
extern int zelk_pm_utf8_range_buffer_size;
extern int zelk_pm_default_back_offset_to_search_match_start;
extern int zelk_thin_nfa_full_tiers_num;
extern int zelk_thin_nfa_max_partial_trans;
extern int zelk_thin_nfa_optimize_contig_chars;
extern int zelk_pm_allow_null_in_pattern;
extern int zelk_pm_pcre_use_dfa_exec;
extern int zelk_pm_stats_take_exec_time;

// Reads the environment into the tunables (start-up).
void zelk_us_adaptor_read_tunables(void);
// Puts every tunable back at its default (tests).
void zelk_tunables_reset_defaults(void);
