// The product's folders, with test setters.
#include "platform/plat_product.h"

#include <mutex>
#include <string>

namespace {

struct Root {
    explicit Root(const char *fallback) : fallback(fallback) {}
    const char *fallback;
    bool set = false;
    std::string value;
};

std::mutex g_lock;
Root g_product("/var/lib/zelk_apps");
Root g_log("/var/log");

const char *get(const Root &root) {
    std::lock_guard guard(g_lock);
    return root.set ? root.value.c_str() : root.fallback;
}

void assign(Root &root, const char *value) {
    std::lock_guard guard(g_lock);
    root.set = value != nullptr;
    root.value = value != nullptr ? value : "";
}

} // namespace

const char *plat_product_root(void) {
    return get(g_product);
}
void plat_product_set_root(const char *root) {
    assign(g_product, root);
}
const char *plat_log_root(void) {
    return get(g_log);
}
void plat_log_set_root(const char *root) {
    assign(g_log, root);
}
