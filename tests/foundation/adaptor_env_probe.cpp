// Starts the library once in this process's environment and prints what start-up made of
// it: the registered level of each named topic, the highest printable level, every tunable,
// and the text printed meanwhile. Topics are registered once per process, so each
// environment case runs this program afresh.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "platform/plat_os.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "support/test_host.h"
#include "zelk_apps.h"

int main(int argc, char **argv) {
    std::string printed;
    int rc;
    {
        OutputCapture capture;
        TestHost host;
        rc = zelk_apps_init(host.table());
        zelk_apps_fini();
        printed = capture.text();
    }
    printf("init %d\n", rc);

    std::vector<std::string> names = {"Z_ERROR", "Z_WARNING", "Z2_ERROR", "Z2_WARNING", "Z_PM",
                                      "Z_KW",    "Z_DFA",     "Z2_PM",    "Z2_KW",      "Z2_DFA",
                                      "Z_MISC",  "Z2_MISC",   "Z_ALL",    "Z_",         "Z2_",
                                      "FL_DFA",  "FL_PM",     "FL_ALL",   "FL_"};
    for (int i = 1; i < argc; ++i)
        names.push_back(argv[i]);
    for (const std::string &name : names) {
        int level = registered_topic_level(name.c_str());
        if (level >= 0)
            printf("topic %s %d\n", name.c_str(), level);
    }
    printf("max %d\n", plat_td_max_level());

    const struct {
        const char *name;
        int value;
    } tunables[] = {
        {"zelk_dfa_state_limit", zelk_dfa_state_limit},
        {"zelk_dfa_should_limit_states", zelk_dfa_should_limit_states},
        {"zelk_pm_min_lss_size", zelk_pm_min_lss_size},
        {"zelk_pm_utf8_range_buffer_size", zelk_pm_utf8_range_buffer_size},
        {"zelk_pm_default_back_offset_to_search_match_start",
         zelk_pm_default_back_offset_to_search_match_start},
        {"zelk_thin_nfa_full_tiers_num", zelk_thin_nfa_full_tiers_num},
        {"zelk_thin_nfa_max_partial_trans", zelk_thin_nfa_max_partial_trans},
        {"zelk_thin_nfa_optimize_contig_chars", zelk_thin_nfa_optimize_contig_chars},
        {"zelk_pm_allow_null_in_pattern", zelk_pm_allow_null_in_pattern},
        {"zelk_pm_pcre_use_dfa_exec", zelk_pm_pcre_use_dfa_exec},
        {"zelk_pm_stats_take_exec_time", zelk_pm_stats_take_exec_time},
    };
    for (const auto &t : tunables)
        printf("tunable %s %d\n", t.name, t.value);
    printf("printed:\n%s", printed.c_str());
    return 0;
}
