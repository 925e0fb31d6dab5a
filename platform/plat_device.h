// Kernel device access: a device opened by name in a context, its ioctl requests and the
// descriptor the kernel writes its messages to. No kernel driver exists in this build, so the
// default backend fails every open (ENODEV); tests register fake devices by name.
#pragma once

#include <cstdint>

struct plat_fake_device;

enum { VQSYS_DEV_NAME_SIZE = 64 };

// The device record (callers keep it, zeroed or through vqsys_dev_init before first use).
struct vqsys_dev {
    char name[VQSYS_DEV_NAME_SIZE];
    int ctx;
    int fd; // the read descriptor while open, else -1
    int open;
    const plat_fake_device *fake; // the fake it was opened through
};

// Names the device (cut to 63 characters); it starts closed.
void vqsys_dev_init(vqsys_dev *dev, const char *name);
// Opens the device in a context: 0, or -1 with errno set (ENODEV: no such device here). A
// device that is open already is left as it is (0).
int vqsys_open(vqsys_dev *dev, int ctx);
// One request: the driver's answer (>= 0) or -1 with errno set (EBADF when not open).
int vqsys_ioctl(vqsys_dev *dev, uint32_t code, void *buffer, uint32_t length);
// The descriptor the kernel's messages are read from, -1 when closed.
int vqsys_read_fd(const vqsys_dev *dev);
// Closes the device; a closed one is left alone.
void vqsys_close(vqsys_dev *dev);
int vqsys_is_open(const vqsys_dev *dev);

// ---- seams for tests (hidden) ----
// A fake device: open gives the read descriptor (or -1 with errno set), ioctl answers the
// requests, close ends the descriptor open gave.
struct plat_fake_device {
    int (*open)(void *self, int ctx);
    int (*ioctl)(void *self, uint32_t code, void *buffer, uint32_t length);
    void (*close)(void *self, int fd);
    void *self;
};
// Devices of that name open through the fake until it is unregistered (NULL fake: removes).
void plat_device_test_register(const char *name, const plat_fake_device *fake);
