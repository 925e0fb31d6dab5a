// Output capture over the platform's output seam.
#include "support/output_capture.h"

#include <mutex>

#include "platform/plat_os.h"

namespace {
// The printer may run on several threads; the sink appends under this lock.
std::mutex g_capture_lock;
} // namespace

OutputCapture::OutputCapture() {
    plat_set_output_sink(&OutputCapture::sink, this);
}

OutputCapture::~OutputCapture() {
    plat_set_output_sink(nullptr, nullptr);
}

void OutputCapture::sink(int channel, const char *text, void *ctx) {
    auto *self = static_cast<OutputCapture *>(ctx);
    std::lock_guard guard(g_capture_lock);
    self->all_ += text;
    (channel == 0 ? self->debug_ : self->errors_) += text;
}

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

void OutputCapture::clear() {
    std::lock_guard guard(g_capture_lock);
    all_.clear();
    debug_.clear();
    errors_.clear();
}
