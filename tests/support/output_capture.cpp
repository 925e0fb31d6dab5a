// Output capture over the platform's output seam.
#include "support/output_capture.h"

#include <mutex>

#include "platform/plat_os.h"

namespace {
// The printer may run on several threads; the sink appends under this lock.
std::mutex g_capture_lock;
} // namespace

// The sink keeps this object's address, so the object must stay where it is while capturing.
OutputCapture::OutputCapture() {
    plat_set_output_sink(&OutputCapture::sink, this);
}

// Clears the sink instead of putting back an earlier one, so captures must not be nested.
OutputCapture::~OutputCapture() {
    plat_set_output_sink(nullptr, nullptr);
}

void OutputCapture::sink(int channel, const char *text, void *ctx) {
    auto *self = static_cast<OutputCapture *>(ctx);
    std::lock_guard guard(g_capture_lock);
    // Appended before the channel is examined, so text on an unknown channel still shows up in
    // text().
    self->all_ += text;
    // The array order fixes the channel numbers: 0 debug, 1 errors, 2 out, 3 usage.
    std::string *const by_channel[] = {&self->debug_, &self->errors_, &self->out_, &self->usage_};
    if (channel >= 0 && channel < 4)
        *by_channel[channel] += text;
}

// Returns a copy made under the lock, so later printing cannot change it.
std::string OutputCapture::text() const {
    std::lock_guard guard(g_capture_lock);
    return all_;
}

std::string OutputCapture::debug() const {
    std::lock_guard guard(g_capture_lock);
    return debug_;
}

std::string OutputCapture::errors() const {
    std::lock_guard guard(g_capture_lock);
    return errors_;
}

std::string OutputCapture::out() const {
    std::lock_guard guard(g_capture_lock);
    return out_;
}

std::string OutputCapture::usage() const {
    std::lock_guard guard(g_capture_lock);
    return usage_;
}

void OutputCapture::clear() {
    std::lock_guard guard(g_capture_lock);
    all_.clear();
    debug_.clear();
    errors_.clear();
    out_.clear();
    usage_.clear();
}
