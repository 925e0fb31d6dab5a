// The user-space adaptor: debug topics and levels from the environment, the debug printer,
// the private random seed and the tunables.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"

// One macro list drives the tunables: it is expanded once to define the variables and once to
// build the table that the environment reader and the reset walk. Start-up registers debug topics
// first, then seeds the private generator, then reads the tunables, so that the notices about
// overridden values are printed under topics that are already set. Both variadic printers and the
// topic registration share one debug module number.
#define ZELK_TUNABLES(X)                                                                           \
    X(zelk_dfa_state_limit, 10000)                                                                 \
    X(zelk_dfa_should_limit_states, 1)                                                             \
    X(zelk_pm_min_lss_size, 1)                                                                     \
    X(zelk_pm_utf8_range_buffer_size, 4096)                                                        \
    X(zelk_pm_default_back_offset_to_search_match_start, 200)                                      \
    X(zelk_thin_nfa_full_tiers_num, 7)                                                             \
    X(zelk_thin_nfa_max_partial_trans, 15)                                                         \
    X(zelk_thin_nfa_optimize_contig_chars, 1)                                                      \
    X(zelk_pm_allow_null_in_pattern, 0)                                                            \
    X(zelk_pm_pcre_use_dfa_exec, 1)                                                                \
    X(zelk_pm_stats_take_exec_time, 0)

#define ZELK_TUNABLE_DEFINE(name, value) int name = value;
// Each variable starts at its default through static initialisation, so the values are usable even
// before zelk_us_adaptor_init runs.
ZELK_TUNABLES(ZELK_TUNABLE_DEFINE)

namespace {

// Ties the environment name to the variable's address and its default; the table is const, but the
// variables it points to are written through it.
struct Tunable {
    const char *name;
    int *value;
    int default_value;
};

#define ZELK_TUNABLE_ROW(name, value) {#name, &name, value},
const Tunable kTunables[] = {ZELK_TUNABLES(ZELK_TUNABLE_ROW)};

constexpr int kDebugModule = 5;
constexpr size_t kMaxTopicName = 255;
const char kTokenSeparators[] = " ,\t\n\r";

// Matching ignores case, and both a missing level and an unknown word fall back to NOTICE, so a
// misspelt level does not turn the topics off.
int parse_level(const char *level) {
    if (level == nullptr)
        return ZELK_DEBUG_SEVERITY_NOTICE;
    static const struct {
        const char *word;
        int level;
    } kLevels[] = {
        {"NONE", ZELK_DEBUG_SEVERITY_NONE}, {"ERR", ZELK_DEBUG_SEVERITY_ERR},
        {"WRN", ZELK_DEBUG_SEVERITY_WRN},   {"NOTICE", ZELK_DEBUG_SEVERITY_NOTICE},
        {"INFO", ZELK_DEBUG_SEVERITY_INFO},
    };
    for (const auto &l : kLevels)
        if (strcasecmp(level, l.word) == 0)
            return l.level;
    return ZELK_DEBUG_SEVERITY_NOTICE;
}

// Registers prefix + each upper-cased token; empty tokens are skipped. The text is only
// read, so no copy of it is needed.
void register_topics(const char *topics, int level, const char *prefix) {
    if (topics == nullptr)
        return;
    if (prefix == nullptr)
        prefix = "";
    // Capping the prefix at 255 keeps the copy below inside name and leaves room for the
    // terminator.
    size_t prefix_len = strnlen(prefix, kMaxTopicName);
    const char *p = topics;
    while (*p != '\0') {
        p += strspn(p, kTokenSeparators);
        size_t len = strcspn(p, kTokenSeparators);
        // This ends the loop when only separators were left, as after the comma in "error,".
        if (len == 0)
            break;
        char name[kMaxTopicName + 1];
        memcpy(name, prefix, prefix_len);
        size_t n = prefix_len;
        // A long token is cut to fit the buffer, but p still advances by the full len, so the
        // cut-off tail is not taken for another topic. With prefix "Z_", the text "error, warning"
        // registers Z_ERROR and Z_WARNING. The cast to unsigned char is needed because toupper is
        // undefined for negative values other than EOF.
        for (size_t i = 0; i < len && n < kMaxTopicName; ++i)
            name[n++] = static_cast<char>(toupper(static_cast<unsigned char>(p[i])));
        name[n] = '\0';
        tdAddTopic(name, level, kDebugModule);
        p += len;
    }
}

// Takes a va_list so that both public printers can forward their arguments; they differ only in
// the no_prefix value.
void kdprintf_v(int no_prefix, const char *fmt, va_list args) {
    tdFunc(0, 0, 0, kDebugModule, 0, 0xffff, 0, no_prefix, fmt, args);
}

} // namespace

void zelk_us_adaptor_set_debug_flags(const char *topics, const char *level, const char *prefix) {
    register_topics(topics, parse_level(level), prefix);
}

void zelk_us_adaptor_debug_init(void) {
    for (const char *prefix : {"Z_", "Z2_"}) {
        // The error and warning topics are registered for both prefixes whether or not the
        // environment asks for more; topics from ZELK_DEBUG come on top of them.
        register_topics("error warning", ZELK_DEBUG_SEVERITY_NOTICE, prefix);
        if (const char *topics = getenv("ZELK_DEBUG"))
            zelk_us_adaptor_set_debug_flags(topics, getenv("ZELK_DEBUG_LEVEL"), prefix);
    }
    // Flow topics have their own prefix and a fixed INFO level, so ZELK_DEBUG_LEVEL has no effect
    // on them.
    if (const char *flow = getenv("ZELK_DEBUG_FLOW"))
        zelk_us_adaptor_set_debug_flags(flow, "INFO", "FL_");
}

void zelk_us_adaptor_read_tunables(void) {
    for (const Tunable &t : kTunables) {
        // An unset variable leaves the current value alone, which is not necessarily the default
        // if the tunable was changed earlier. The text goes through atoi, so "500" stores 500 and
        // text without a leading number stores 0.
        const char *text = getenv(t.name);
        if (text == nullptr)
            continue;
        *t.value = atoi(text);
        ZELK_DPRINT_NOTICE("Z_MISC", "Setting global parameter %s to %d\n", t.name, *t.value);
    }
}

// The environment is not consulted here; overrides come back only when
// zelk_us_adaptor_read_tunables is called again.
void zelk_tunables_reset_defaults(void) {
    for (const Tunable &t : kTunables)
        *t.value = t.default_value;
}

void zelk_us_adaptor_init(void) {
    // This must stay ahead of the tunables, whose reader prints through the debug topics.
    zelk_us_adaptor_debug_init();
    // The library's own generator: seeding the C runtime's would reseed the host's rand().
    int now[2];
    GetTime(now);
    plat_srand(static_cast<unsigned>(now[0]));
    zelk_us_adaptor_read_tunables();
}

void zelk_us_adaptor_kdprintf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    kdprintf_v(0, fmt, args);
    va_end(args);
}

void zelk_us_adaptor_kdprintf_no_prefix(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    kdprintf_v(1, fmt, args);
    va_end(args);
}
