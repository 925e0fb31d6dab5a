// What the topic registry holds, for tests of debug set-up, and the guard that makes every
// topic printable for a test that reads messages.
#pragma once

#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"

// The highest level (0..4) the topic itself is registered at, -1 when it is not; "Z_ALL"
// and the all-printable level play no part.
int registered_topic_level(const char *name);

// Every debug topic printable at level (INFO unless given) while alive.
class AllTopicsPrintable {
  public:
    explicit AllTopicsPrintable(int level = ZELK_DEBUG_SEVERITY_INFO) {
        plat_td_set_all_printable(level);
    }
    ~AllTopicsPrintable() { plat_td_set_all_printable(-1); }
    AllTopicsPrintable(const AllTopicsPrintable &) = delete;
    AllTopicsPrintable &operator=(const AllTopicsPrintable &) = delete;
};
