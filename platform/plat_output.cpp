// Where the library's text goes: the debug printer (tdFunc), error output (plat_error,
// herror_func) and the commands' standard output and standard error (plat_print). Each
// message is formatted first and written with one call under one mutex, so lines from
// different threads never interleave.
#include "platform/plat_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

int dodebugprt = 0;
int g_MsgTypeThr = 0;

int plat_debug_printing_on(void) {
    return dodebugprt != 0 || g_MsgTypeThr > 3;
}

namespace {

std::mutex g_output_lock;
plat_output_sink g_sink = nullptr;
void *g_sink_ctx = nullptr;

// What plat_print gathered for channels 2 and 3, under the output lock.
std::string g_pending[2];
constexpr size_t kFlushAt = 64 * 1024;

// A formatted message: small ones on the stack, long ones on the heap.
class Formatted {
  public:
    Formatted(const char *format, va_list args, const char *errno_text) {
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(small_, sizeof small_, format, copy);
        va_end(copy);
        if (n < 0) {
            small_[0] = '\0';
            n = 0;
        }
        size_t len = static_cast<size_t>(n);
        if (len >= sizeof small_) {
            heap_ = static_cast<char *>(malloc(len + 1));
            if (heap_ != nullptr)
                vsnprintf(heap_, len + 1, format, args);
            else
                len = sizeof small_ - 1; // keep the truncated text rather than nothing
        }
        text_ = heap_ != nullptr ? heap_ : small_;
        len_ = len;
        if (errno_text != nullptr)
            append_errno(errno_text);
    }
    ~Formatted() {
        free(heap_);
        free(joined_);
    }
    Formatted(const Formatted &) = delete;
    Formatted &operator=(const Formatted &) = delete;

    const char *text() const { return text_; }
    size_t length() const { return len_; }

  private:
    // ": <errno text>" goes before the message's trailing newline, if it has one.
    void append_errno(const char *errno_text) {
        bool newline = len_ > 0 && text_[len_ - 1] == '\n';
        size_t body = newline ? len_ - 1 : len_;
        size_t extra = strlen(errno_text);
        size_t total = body + 2 + extra + (newline ? 1 : 0);
        joined_ = static_cast<char *>(malloc(total + 1));
        if (joined_ == nullptr)
            return;
        memcpy(joined_, text_, body);
        memcpy(joined_ + body, ": ", 2);
        memcpy(joined_ + body + 2, errno_text, extra);
        if (newline)
            joined_[total - 1] = '\n';
        joined_[total] = '\0';
        text_ = joined_;
        len_ = total;
    }

    char small_[512];
    char *heap_ = nullptr;
    char *joined_ = nullptr;
    const char *text_;
    size_t len_;
};

// Under the output lock.
void write_out(int channel, const char *text, size_t length) {
    if (g_sink != nullptr) {
        g_sink(channel, text, g_sink_ctx);
        return;
    }
    FILE *stream = channel == PLAT_CHANNEL_OUT ? stdout : stderr;
    fwrite(text, 1, length, stream);
    fflush(stream);
}

void emit(int channel, const Formatted &message) {
    std::lock_guard guard(g_output_lock);
    write_out(channel, message.text(), message.length());
}

// Under the output lock.
void flush_pending() {
    for (int i = 0; i < 2; i++) {
        std::string &pending = g_pending[i];
        if (pending.empty())
            continue;
        write_out(PLAT_CHANNEL_OUT + i, pending.c_str(), pending.size());
        pending.clear();
    }
}

} // namespace

void plat_set_output_sink(plat_output_sink sink, void *ctx) {
    std::lock_guard guard(g_output_lock);
    flush_pending(); // what was gathered belongs to the place it was printed for
    g_sink = sink;
    g_sink_ctx = sink != nullptr ? ctx : nullptr;
}

// The platform's line prefix is empty, so a continued line (no_prefix 1) and a fresh one
// print the same: callers and tests see exactly the text they formatted.
void tdFunc(int a0, int a1, int a2, int module, int a4, int a5, int a6, int no_prefix,
            const char *format, va_list args) {
    if (format == nullptr)
        return;
    Formatted message(format, args, nullptr);
    emit(PLAT_CHANNEL_DEBUG, message);
}

void plat_error(int severity, int flag, const char *format, ...) {
    if (format == nullptr)
        return;
    int saved_errno = errno; // formatting may touch errno
    char errbuf[128];
    const char *errno_text = nullptr;
    if (flag == -1)
        errno_text = strerror_r(saved_errno, errbuf, sizeof errbuf);
    va_list args;
    va_start(args, format);
    Formatted message(format, args, errno_text);
    va_end(args);
    emit(PLAT_CHANNEL_ERROR, message);
    errno = saved_errno;
}

void herror_func(int a0, int a1, const char *format, ...) {
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    Formatted message(format, args, nullptr);
    va_end(args);
    emit(PLAT_CHANNEL_ERROR, message);
}

void plat_vprint(int channel, const char *format, va_list args) {
    if (format == nullptr || (channel != PLAT_CHANNEL_OUT && channel != PLAT_CHANNEL_USAGE))
        return;
    int saved_errno = errno;
    Formatted message(format, args, nullptr);
    std::lock_guard guard(g_output_lock);
    std::string &pending = g_pending[channel - PLAT_CHANNEL_OUT];
    pending.append(message.text(), message.length());
    if (pending.size() >= kFlushAt)
        flush_pending();
    errno = saved_errno;
}

void plat_write(int channel, const char *text, size_t length) {
    if (text == nullptr || (channel != PLAT_CHANNEL_OUT && channel != PLAT_CHANNEL_USAGE))
        return;
    std::lock_guard guard(g_output_lock);
    std::string &pending = g_pending[channel - PLAT_CHANNEL_OUT];
    pending.append(text, length);
    if (pending.size() >= kFlushAt)
        flush_pending();
}

void plat_print(int channel, const char *format, ...) {
    va_list args;
    va_start(args, format);
    plat_vprint(channel, format, args);
    va_end(args);
}

void plat_print_flush(void) {
    int saved_errno = errno;
    std::lock_guard guard(g_output_lock);
    flush_pending();
    errno = saved_errno;
}
