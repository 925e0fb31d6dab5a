// The WM word matcher's printed forms: the bucket dump with its chain-length histogram and
// the statistics print. Both print without a topic test; their callers decide.
#include <map>

#include "foundation/zelk_debug.h"
#include "pm/zelk_wm_internal.h"

// Walks the chains of a matcher handle and prints what they hold, or prints the handle's stored
// statistics and its scan counters. The statistics print can finish by running the dump on the
// same handle, so one call may give both.
#define P zelk_us_adaptor_kdprintf

int zelk_wm_dump(void *wm_h, int) {
    P("%s: Entered\n", "zelk_wm_dump");
    auto *wm = static_cast<zelk_wm *>(wm_h);
    if (!wm) {
        P("NULL wm_h");
        return -1;
    }
    std::map<uint32_t, uint32_t> histogram; // depth -> lists
    for (uint32_t b = 0; b < wm->hash_size; ++b) {
        // Empty buckets are skipped before counting, so the histogram has no depth 0. Chains of 2,
        // 2 and 5 nodes print as 2 lists of depth 2, then 1 list of depth 5, since the map
        // iterates in ascending order.
        if (!wm->buckets[b])
            continue;
        P("********** Bucket %d **********\n", (int)b);
        uint32_t depth = 0;
        for (const zelk_wm_node *n = wm->buckets[b]; n; n = n->next, ++depth)
            P("\tid %d, phrase flags %d, length %d\n", (int)n->id, (int)n->phrase_flags,
              (int)n->length);
        P("\t*** The bucket have %d phrases ***\n", (int)depth);
        ++histogram[depth];
    }
    for (const auto &[depth, lists] : histogram)
        P("histogram: %d list%s in the hash with depth of %d.\n", (int)lists, lists == 1 ? "" : "s",
          (int)depth);
    return 0;
}

void zelk_wm_stats_print(void *wm_h, int mode) {
    auto *wm = static_cast<zelk_wm *>(wm_h);
    if (!wm)
        return;
    const uint32_t *s = wm->wm_stats;
    // Mode 0 prints the stored statistics alone, mode 1 the scan counters alone, and any other
    // value prints both.
    if (mode != 1) {
        zelk_pm_stats_common_print(&wm->stats, 0, 0, 0);
        P("Hash size for this wm handle is %u\n", s[ZELK_WM_STAT_HASH_SIZE]);
        P("Max depth in the hash is %u\n", s[ZELK_WM_STAT_MAX_DEPTH]);
        P("Number of simple phrases in the hash %u\n", s[ZELK_WM_STAT_SIMPLE]);
        P("Number of continuous words in the hash %u\n", s[ZELK_WM_STAT_CONTINUOUS]);
        if (wm->num_phrases)
            P("Average length of a phrase is %u\n", wm->total_phrase_bytes / wm->num_phrases);
        // The subtraction is unsigned and wraps if there are more empty buckets than buckets, so
        // the quotient is used only after that is ruled out and used is not 0. With 8 buckets, 6
        // of them empty, and 5 phrases, used is 2 and the average prints as 2.
        uint32_t used = s[ZELK_WM_STAT_HASH_SIZE] - s[ZELK_WM_STAT_EMPTY_BUCKETS];
        if (s[ZELK_WM_STAT_EMPTY_BUCKETS] <= s[ZELK_WM_STAT_HASH_SIZE] && used)
            P("Average depth in the hash is %u\n", wm->num_phrases / used);
        P("Number of Empty buckets in the hash is %u\n", s[ZELK_WM_STAT_EMPTY_BUCKETS]);
        P("Number of Rehashed phrases in the hash is %u\n", s[ZELK_WM_STAT_REHASHED]);
    }
    if (mode != 0) {
        zelk_pm_stats_common_print(&wm->stats, 1, 1, 1);
        // Scans may still be adding to the per-instance counters, so the sums are a snapshot and
        // need not agree with each other exactly.
        zelk_wm_exec_stats sum{};
        for (uint32_t i = 0; i < wm->exec_stats_count; ++i) {
            sum.executed_words += wm->exec_stats[i].executed_words;
            sum.empty_bucket_mismatches += wm->exec_stats[i].empty_bucket_mismatches;
            sum.compare_mismatches += wm->exec_stats[i].compare_mismatches;
        }
        P("Number of executed words is %u\n", sum.executed_words);
        P("Number of mismatches words in empty buckets is %u\n", sum.empty_bucket_mismatches);
        P("Number of mismatches words in str cmp is %u\n", sum.compare_mismatches);
    }
    // Unlike the figures above, the full bucket dump depends on a debug topic, because it prints a
    // line for each phrase.
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_ERR, "Z_PMDUMP")) {
        P("dump of WM Hash\n");
        zelk_wm_dump(wm, 0);
    }
}
