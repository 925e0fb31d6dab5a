// The fake device: a socket pair per open, requests recorded and answered.
#include "support/fake_device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FakeDevice::FakeDevice(const std::string &name) : name_(name) {
    // The last field is the object itself, which the static callbacks get back as self.
    ops_ = {open_cb, ioctl_cb, close_cb, this};
    plat_device_test_register(name_.c_str(), &ops_);
}

FakeDevice::~FakeDevice() {
    // The name goes first, so that no new open arrives while the descriptors are being closed.
    plat_device_test_register(name_.c_str(), nullptr);
    if (read_end_ >= 0)
        close(read_end_);
    if (write_end_ >= 0)
        close(write_end_);
}

bool FakeDevice::send(const std::string &bytes) {
    if (write_end_ < 0)
        return false;
    // SOCK_SEQPACKET keeps the bounds of each write, so one send is one message for the reader. A
    // short write counts as a failure.
    return write(write_end_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void FakeDevice::end() {
    if (write_end_ >= 0)
        close(write_end_);
    // With -1 here a later send returns false and the destructor does not close the same
    // descriptor twice.
    write_end_ = -1;
}

int FakeDevice::open_cb(void *self, int ctx) {
    auto *d = static_cast<FakeDevice *>(self);
    if (d->open_errno != 0) {
        errno = d->open_errno;
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0)
        return -1;
    // A second open drops the earlier writing end, so whoever still reads the earlier pair sees
    // its end. The earlier read end stays with its holder, who closes it through close_cb.
    if (d->write_end_ >= 0)
        close(d->write_end_);
    d->read_end_ = fds[0];
    d->write_end_ = fds[1];
    d->opens++;
    d->open_ctxs.push_back(ctx);
    return fds[0];
}

int FakeDevice::ioctl_cb(void *self, uint32_t code, void *buffer, uint32_t length) {
    auto *d = static_cast<FakeDevice *>(self);
    const auto *in = static_cast<const uint8_t *>(buffer);
    // The copy is taken before any answer is written into the buffer. A null buffer is recorded as
    // no bytes, whatever length says.
    d->calls.push_back({code, std::vector<uint8_t>(in, in + (buffer != nullptr ? length : 0))});
    if (d->ioctl)
        return d->ioctl(code, buffer, length);
    if (code == 0xe30c0c08u && length == 12) {
        memcpy(static_cast<uint8_t *>(buffer) + 8, &d->buffer_size, 4);
        return 0;
    }
    if (code == 0xe3040404u && length == 4) {
        memcpy(buffer, &d->buffer_size, 4);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

void FakeDevice::close_cb(void *self, int fd) {
    auto *d = static_cast<FakeDevice *>(self);
    close(fd);
    // Closing a descriptor from an earlier open leaves the current one marked open; only the
    // current read end clears the mark.
    if (fd == d->read_end_)
        d->read_end_ = -1;
    d->closes++;
}

std::string kmsg_record(uint32_t type, const std::string &payload) {
    // The shift binds tighter than the or: 8 payload bytes of type 2 give 0x802. The type has to
    // fit in the low 8 bits, or it would run into the length.
    const uint32_t header = static_cast<uint32_t>(payload.size()) << 8 | type;
    return std::string(reinterpret_cast<const char *>(&header), 4) + payload;
}

std::string kmsg_words(const std::vector<uint32_t> &words) {
    return std::string(reinterpret_cast<const char *>(words.data()), words.size() * 4);
}

std::string kmsg_words(std::initializer_list<uint32_t> words) {
    return kmsg_words(std::vector<uint32_t>(words));
}
