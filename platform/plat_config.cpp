// Product configuration: empty in this build, with a test seam that plants values; the
// product platform's tests and a context's tmp folder.
#include "platform/plat_config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/plat_product.h"
#include "platform/plat_text.h"

namespace {

// Answers configuration and platform questions from process-wide state that tests can change, and
// prepares a context's tmp folder on disk. Planted values sit in one map, and every function that
// touches it holds the lock. The yes/no and context answers are independent atomics with relaxed
// ordering, since none of them publishes other data.
std::mutex g_lock;
std::atomic<int> g_virtual_system{0};
std::atomic<int> g_user_mode{0};
std::atomic<int> g_current_ctx{0};
std::atomic<int> g_ctx_exists{1};

// A folder at path, made 0700 when missing; an existing entry must be a folder.
bool ensure_folder(const char *path) {
    // Creating first and accepting EEXIST avoids a gap between a check and the creation. EEXIST is
    // also reported for a plain file, hence the stat below.
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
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
    // The pointer leads into the map and outlives the lock, so it must not be used once that entry
    // is replaced, removed or cleared.
    return it == values.end() ? nullptr : it->second.c_str();
}

int plat_registry_enabled(const char *name) {
    if (name == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    auto &values = planted();
    auto it = values.find({"registry", name});
    // A planted value overrides the default in both directions: "0" turns "Vantorel" off.
    if (it != values.end())
        return it->second == "1" ? 1 : 0;
    return std::string(name) == "Vantorel" ? 1 : 0;
}

int plat_is_virtual_system(void) {
    return g_virtual_system.load(std::memory_order_relaxed);
}

int plat_is_user_mode(void) {
    return g_user_mode.load(std::memory_order_relaxed);
}

int vq_get_current_ctx_id(void) {
    return g_current_ctx.load(std::memory_order_relaxed);
}

int plat_ctx_exists(int ctx) {
    return g_ctx_exists.load(std::memory_order_relaxed);
}

int plat_ctx_tmp_dir(int ctx, char *buffer, size_t size) {
    if (ctx < 0 || buffer == nullptr || size == 0)
        return -1;
    const char *root = plat_product_root();
    int n = VqSnprintf(buffer, size, "%s/tmp", root);
    // The parent folder comes first because mkdir creates one level only. buffer serves as scratch
    // space, so its content is not meaningful after a failure.
    if (n < 0 || static_cast<size_t>(n) >= size || !ensure_folder(buffer))
        return -1;
    n = VqSnprintf(buffer, size, "%s/tmp/%d", root, ctx);
    // Room is needed for the slash and the NUL: a path of 10 characters requires a size of at
    // least 12.
    if (n < 0 || static_cast<size_t>(n) + 1 >= size || !ensure_folder(buffer))
        return -1;
    buffer[n] = '/';
    buffer[n + 1] = '\0';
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

void plat_set_virtual_system(int on) {
    g_virtual_system.store(on, std::memory_order_relaxed);
}

void plat_set_user_mode(int on) {
    g_user_mode.store(on, std::memory_order_relaxed);
}

void plat_set_current_ctx_id(int ctx) {
    g_current_ctx.store(ctx, std::memory_order_relaxed);
}

void plat_set_ctx_exists(int exists) {
    g_ctx_exists.store(exists, std::memory_order_relaxed);
}

// Must agree with the initial values of the atomics. Planted configuration values stay;
// plat_config_test_clear removes those.
void plat_config_test_reset_answers(void) {
    plat_set_virtual_system(0);
    plat_set_user_mode(0);
    plat_set_current_ctx_id(0);
    plat_set_ctx_exists(1);
}
