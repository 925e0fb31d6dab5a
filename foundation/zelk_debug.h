// Debug output by topic and level, assertions and flow tracing.
#pragma once

#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"

// The printability rule: the topic text (several topics joined by blanks or bars), or
// "Z_ALL", is registered at the level, or all topics are printable at it. The first compare
// is the highest registered level, so a disabled message costs one load and a branch.
inline bool zelk_debug_printable(int level, const char *topic) {
    if (level > plat_td_max_level())
        return false;
    return tdTopicsPrintable(level, topic, 5, " |") || tdTopicsPrintable(level, "Z_ALL", 5, " |") ||
           tdAllPrintable(level, 5);
}

#define ZELK_DPRINT(level, topic, ...)                                                             \
    do {                                                                                           \
        if (zelk_debug_printable((level), (topic)))                                                \
            zelk_us_adaptor_kdprintf(__VA_ARGS__);                                                 \
    } while (0)

#define ZELK_DPRINT_ERR(topic, ...) ZELK_DPRINT(ZELK_DEBUG_SEVERITY_ERR, topic, __VA_ARGS__)
#define ZELK_DPRINT_WRN(topic, ...) ZELK_DPRINT(ZELK_DEBUG_SEVERITY_WRN, topic, __VA_ARGS__)
#define ZELK_DPRINT_NOTICE(topic, ...) ZELK_DPRINT(ZELK_DEBUG_SEVERITY_NOTICE, topic, __VA_ARGS__)
#define ZELK_DPRINT_INFO(topic, ...) ZELK_DPRINT(ZELK_DEBUG_SEVERITY_INFO, topic, __VA_ARGS__)

// A broken invariant: "Assert at (file:line)\n", then the module's own message (printed
// without the topic test), then zt_panic_ex, which does nothing. The caller goes on.
#define ZELK_ASSERT_MSG(...)                                                                       \
    do {                                                                                           \
        zelk_us_adaptor_kdprintf("Assert at (%s:%d)\n", __FILE__, __LINE__);                       \
        zelk_us_adaptor_kdprintf(__VA_ARGS__);                                                     \
        zt_panic_ex();                                                                             \
    } while (0)

// Flow tracing under a module's FL_ topic (or "FL_ALL"), at INFO.
#define ZELK_FLOW_ENTER(fl_topic)                                                                  \
    ZELK_DPRINT(ZELK_DEBUG_SEVERITY_INFO, fl_topic " FL_ALL", "Entering: %s, vsid %d\n",           \
                __func__, -2)
#define ZELK_FLOW_LEAVE(fl_topic) ZELK_DPRINT(ZELK_DEBUG_SEVERITY_INFO, fl_topic " FL_ALL", "Leaving\n")
#define ZELK_FLOW_LEAVE_INT(fl_topic, v)                                                           \
    ZELK_DPRINT(ZELK_DEBUG_SEVERITY_INFO, fl_topic " FL_ALL", "Leaving with return value %d\n",   \
                (int)(v))
#define ZELK_FLOW_LEAVE_PTR(fl_topic, p)                                                           \
    ZELK_DPRINT(ZELK_DEBUG_SEVERITY_INFO, fl_topic " FL_ALL", "Leaving with return value %p\n",   \
                (const void *)(p))

// pm_dump_str's rendering of n bytes without its closing newline, for a line that goes on.
void pm_dump_bytes(const char *data, uint32_t n);

// The argument-check texts.
#define ZELK_ILLEGAL_ARGS "%s: Illegal arguments\n"
#define ZELK_INVALID_ARGS "%s: Invalid arguments\n"
