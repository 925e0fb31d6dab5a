// A fake kernel device for the trap service and the kernel-message dispatch: registered by
// name, it answers the subscription and buffer-size requests (or a test's handler), and each
// open makes a SOCK_SEQPACKET pair whose one end is the device's read descriptor. The test
// writes message buffers into the other end, one write per read, and closes it to end the
// descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/plat_device.h"

class FakeDevice {
  public:
    explicit FakeDevice(const std::string &name);
    ~FakeDevice(); // unregisters the name and closes what is still open
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    // The answer of both requests (the subscription's answer word, the buffer-size word).
    uint32_t buffer_size = 4096;
    // Opens fail with this errno while it is non-zero.
    int open_errno = 0;
    // Answers every request in place of the defaults while set.
    std::function<int(uint32_t code, void *buffer, uint32_t length)> ioctl;

    struct Call {
        uint32_t code;
        std::vector<uint8_t> in; // the request's bytes as they arrived
    };
    std::vector<Call> calls;
    std::vector<int> open_ctxs; // the context of each open that succeeded
    int opens = 0, closes = 0;

    bool is_open() const { return read_end_ >= 0; }
    // Writes one message buffer: false when no descriptor is open or the write failed.
    bool send(const std::string &bytes);
    // Closes the writing end: the reader sees the end of the descriptor.
    void end();

  private:
    static int open_cb(void *self, int ctx);
    static int ioctl_cb(void *self, uint32_t code, void *buffer, uint32_t length);
    static void close_cb(void *self, int fd);

    std::string name_;
    plat_fake_device ops_{};
    int read_end_ = -1, write_end_ = -1;
};

// One record of a message buffer: the header (payload length << 8 | type), then the payload.
std::string kmsg_record(uint32_t type, const std::string &payload);
// A payload of 32-bit words, little-endian.
std::string kmsg_words(std::initializer_list<uint32_t> words);
std::string kmsg_words(const std::vector<uint32_t> &words);
