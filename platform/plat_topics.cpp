// The debug-topic registry. Topics are registered at start-up and read on every debug
// message, so the common "nothing enabled at this level" answer is one atomic load.
#include "platform/plat_os.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace {

struct Registry {
    std::shared_mutex lock;
    std::map<std::string, int, std::less<>> topics;
    int highest = -1; // highest registered level, under lock
};

Registry &registry() {
    static Registry r;
    return r;
}

std::atomic<int> g_all_printable{-1};

} // namespace

// max(highest registered level, all-printable level); -1 when nothing prints.
std::atomic<int> plat_td_max_level_word{-1};
// Moves on with every change of the registry or the all-printable level.
std::atomic<uint32_t> plat_td_generation_word{1};

namespace {

// Every change ends here, under the registry's lock.
void publish_max(int highest) {
    int all = g_all_printable.load(std::memory_order_relaxed);
    plat_td_max_level_word.store(highest > all ? highest : all, std::memory_order_relaxed);
    plat_td_generation_word.fetch_add(1, std::memory_order_release);
}

} // namespace

void tdAddTopic(const char *name, int level, int module) {
    if (name == nullptr || *name == '\0')
        return;
    Registry &r = registry();
    std::unique_lock guard(r.lock);
    try {
        auto [it, added] = r.topics.try_emplace(name, level);
        if (!added && level > it->second)
            it->second = level;
    } catch (const std::bad_alloc &) {
        return; // a topic we could not store stays unprintable
    }
    if (level > r.highest)
        r.highest = level;
    publish_max(r.highest);
}

int tdTopicsPrintable(int level, const char *topics, int module, const char *separators) {
    if (topics == nullptr || level > plat_td_max_level_word.load(std::memory_order_relaxed))
        return 0;
    if (separators == nullptr)
        separators = "";
    Registry &r = registry();
    std::shared_lock guard(r.lock);
    const char *p = topics;
    while (*p != '\0') {
        size_t skip = strspn(p, separators);
        p += skip;
        size_t len = strcspn(p, separators);
        if (len == 0)
            break;
        auto it = r.topics.find(std::string_view(p, len));
        if (it != r.topics.end() && it->second >= level)
            return 1;
        p += len;
    }
    return 0;
}

int tdAllPrintable(int level, int module) {
    return level <= g_all_printable.load(std::memory_order_relaxed) ? 1 : 0;
}

void plat_td_set_all_printable(int level) {
    Registry &r = registry();
    std::unique_lock guard(r.lock);
    g_all_printable.store(level < -1 ? -1 : level, std::memory_order_relaxed);
    publish_max(r.highest);
}

void plat_td_reset(void) {
    Registry &r = registry();
    std::unique_lock guard(r.lock);
    r.topics.clear();
    r.highest = -1;
    g_all_printable.store(-1, std::memory_order_relaxed);
    publish_max(r.highest);
}
