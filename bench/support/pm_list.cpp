// The end-to-end benchmarks' pattern list (see the header).
#include "support/pm_list.h"

#include <cstdio>
#include <cstdlib>

#include "support/bench_support.h"
#include "zelk_apps.h"

namespace zbench {

// Makes the pattern texts once, then turns them into a fresh library list or a compiled matcher on
// request. pm_matcher calls pm_list, which starts the library first and takes its texts from
// pm_patterns. Ids follow position: literals from 0, expressions from kPmLiterals, whether or not
// the expressions are added.
const PmPatterns &pm_patterns() {
    static const PmPatterns p = [] {
        PmPatterns out;
        for (const std::string &w : literal_set(kPmLiterals, 4))
            out.literals.push_back(w + "s ");
        std::vector<std::string> words = literal_set(2 * kPmExpressions, 4, 11);
        // Uses the words in pairs, so i = 3 joins words 6 and 7 around " [a-z]+ ". The last step
        // reads word 199, so literal_set must have delivered all 200.
        for (uint32_t i = 0; i < kPmExpressions; ++i)
            out.expressions.push_back(words[2 * i] + " [a-z]+ " + words[2 * i + 1] + " ");
        return out;
    }();
    return p;
}

void start_library() {
    static bool started = false;
    if (!started) {
        zelk_apps_callbacks host{};
        if (zelk_apps_init(&host) != 0) {
            std::fprintf(stderr, "zelk_apps_init failed\n");
            std::exit(1);
        }
        // Set after success alone; a failed start leaves the process above.
        started = true;
    }
}

zelk_pm_patterns *pm_list(bool with_expressions) {
    start_library();
    zelk_pm_patterns *list = zelk_pm_patterns_create();
    const PmPatterns &p = pm_patterns();
    for (uint32_t i = 0; i < p.literals.size(); ++i) {
        std::string text = "{literal}:" + p.literals[i];
        zelk_pm_patterns_add_simple_pattern(list, text.data(), static_cast<uint32_t>(text.size()),
                                            i, 0);
    }
    if (with_expressions)
        for (uint32_t i = 0; i < p.expressions.size(); ++i)
            zelk_pm_patterns_add_pattern(list, p.expressions[i].data(),
                                         static_cast<uint32_t>(p.expressions[i].size()),
                                         kPmLiterals + i, 0);
    return list;
}

zelk_pm_h *pm_matcher(bool with_expressions, zelk_pm_match_cb cb, const char *name) {
    zelk_pm_patterns *list = pm_list(with_expressions);
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_compile(list, cb, 0, &err, name);
    // Destroyed before the result is checked, so success and failure both release the list.
    zelk_pm_patterns_destroy(list);
    if (!pm) {
        std::fprintf(stderr, "compile failed: %s (pattern %d)\n", err.message ? err.message : "",
                     err.pattern_id);
        std::exit(1);
    }
    return pm;
}

} // namespace zbench
