// Product configuration: empty in this build, with a test seam that plants values.
#include "platform/plat_config.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex g_lock;
// Only tests write here; the library itself never does.
std::map<std::pair<std::string, std::string>, std::string> &planted() {
    static std::map<std::pair<std::string, std::string>, std::string> values;
    return values;
}

} // namespace

const char *plat_config_get_value(const char *section, const char *name) {
    if (section == nullptr || name == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    auto &values = planted();
    auto it = values.find({section, name});
    return it == values.end() ? nullptr : it->second.c_str();
}

int plat_is_virtual_system(void) {
    return 0;
}

void plat_config_test_set(const char *section, const char *name, const char *value) {
    if (section == nullptr || name == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (value == nullptr)
        planted().erase({section, name});
    else
        planted()[{section, name}] = value;
}

void plat_config_test_clear(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    planted().clear();
}
