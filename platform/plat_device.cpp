// Kernel devices by name: fakes registered by tests, otherwise no device at all.
#include "platform/plat_device.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Maps device names to registered fakes and lets a device record forward its calls to one of them.
// Opening looks the name up and stores the fake in the record; requests and closing then use that
// stored pointer without another lookup. Registering a different fake therefore affects later
// opens only, and a fake must outlive the devices opened through it. The mutex guards the map
// alone, not the records or the calls into a fake.
std::mutex g_lock;

std::map<std::string, const plat_fake_device *> &fakes() {
    // Built on the first call, so a registration made during static initialisation finds the map
    // ready.
    static std::map<std::string, const plat_fake_device *> registered;
    return registered;
}

const plat_fake_device *find_fake(const char *name) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = fakes().find(name);
    return it == fakes().end() ? nullptr : it->second;
}

} // namespace

void vqsys_dev_init(vqsys_dev *dev, const char *name) {
    if (dev == nullptr)
        return;
    // The zeroed last byte, which strncpy below cannot reach, keeps a long name terminated.
    memset(dev, 0, sizeof *dev);
    if (name != nullptr)
        strncpy(dev->name, name, sizeof dev->name - 1);
    dev->fd = -1;
}

int vqsys_open(vqsys_dev *dev, int ctx) {
    if (dev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (dev->open)
        return 0;
    const plat_fake_device *fake = find_fake(dev->name);
    if (fake == nullptr || fake->open == nullptr) {
        errno = ENODEV;
        return -1;
    }
    const int fd = fake->open(fake->self, ctx);
    if (fd < 0)
        return -1;
    dev->fd = fd;
    dev->ctx = ctx;
    dev->open = 1;
    dev->fake = fake;
    return 0;
}

int vqsys_ioctl(vqsys_dev *dev, uint32_t code, void *buffer, uint32_t length) {
    if (dev == nullptr || !dev->open) {
        errno = EBADF;
        return -1;
    }
    if (dev->fake->ioctl == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    return dev->fake->ioctl(dev->fake->self, code, buffer, length);
}

int vqsys_read_fd(const vqsys_dev *dev) {
    // The open flag decides, because a record that was only zeroed has fd 0, a valid descriptor
    // number.
    return dev != nullptr && dev->open ? dev->fd : -1;
}

void vqsys_close(vqsys_dev *dev) {
    if (dev == nullptr || !dev->open)
        return;
    if (dev->fake->close != nullptr)
        dev->fake->close(dev->fake->self, dev->fd);
    dev->fd = -1;
    dev->open = 0;
    dev->fake = nullptr;
}

int vqsys_is_open(const vqsys_dev *dev) {
    return dev != nullptr && dev->open ? 1 : 0;
}

void plat_device_test_register(const char *name, const plat_fake_device *fake) {
    if (name == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (fake == nullptr)
        fakes().erase(name);
    else
        fakes()[name] = fake;
}
