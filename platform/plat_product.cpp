// The product's folders: fixed paths, which tests move to temporary folders.
#include "platform/plat_product.h"

#include <mutex>
#include <string>

namespace {

// Holds two folder paths in strings behind one mutex, each starting at its constant; setters
// replace a string and getters return a pointer into it.
const char kProductRoot[] = "/var/lib/zelk_apps";
const char kLogRoot[] = "/var/log";

std::mutex g_lock;
std::string g_product_root = kProductRoot;
std::string g_log_root = kLogRoot;

void set_root(std::string &slot, const char *root, const char *fallback) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The assignment copies the text, so the caller may release root afterwards. NULL selects the
    // slot's own default.
    slot = root != nullptr ? root : fallback;
}

const char *get_root(const std::string &slot) {
    std::lock_guard<std::mutex> guard(g_lock);
    return slot.c_str();
}

} // namespace

const char *plat_product_root(void) {
    return get_root(g_product_root);
}

void plat_product_set_root(const char *root) {
    set_root(g_product_root, root, kProductRoot);
}

const char *plat_log_root(void) {
    return get_root(g_log_root);
}

void plat_log_set_root(const char *root) {
    set_root(g_log_root, root, kLogRoot);
}
