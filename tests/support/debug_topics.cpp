// Reads the topic registry back through its printability query.
#include "support/debug_topics.h"

#include "platform/plat_os.h"

int registered_topic_level(const char *name) {
    for (int level = 4; level >= 0; --level)
        if (tdTopicsPrintable(level, name, 5, " |"))
            return level;
    return -1;
}
