// Wall-clock time, with a seam so tests can replace the clock.
#include "platform/plat_os.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {
// Gives the time of day and sleeps, unless a replacement has been installed for either. Each
// replacement is a function and a context in two atomics: the setters store them in a fixed order,
// and GetTime and plat_sleep load the function first. sltime formats the seconds it is given and
// never consults the clock.
std::atomic<plat_time_source> g_source{nullptr};
std::atomic<void *> g_source_ctx{nullptr};
std::atomic<plat_sleep_hook> g_sleep{nullptr};
std::atomic<void *> g_sleep_ctx{nullptr};
} // namespace

void plat_set_time_source(plat_time_source source, void *ctx) {
    // Publish the context before the function that reads it, and retract in reverse.
    if (source != nullptr) {
        g_source_ctx.store(ctx, std::memory_order_release);
        g_source.store(source, std::memory_order_release);
    } else {
        g_source.store(nullptr, std::memory_order_release);
        g_source_ctx.store(nullptr, std::memory_order_release);
    }
}

void GetTime(int t[2]) {
    if (t == nullptr)
        return;
    // Loaded once into a local, so the pointer tested is the pointer called even if the source is
    // changed meanwhile.
    plat_time_source source = g_source.load(std::memory_order_acquire);
    if (source != nullptr) {
        source(t, g_source_ctx.load(std::memory_order_acquire));
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    t[0] = static_cast<int>(tv.tv_sec);
    t[1] = static_cast<int>(tv.tv_usec);
}

const char *sltime(long seconds) {
    // Each thread has its own buffer, so a result lasts until the same thread calls again.
    thread_local char text[16];
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%H:%M:%S", &parts) == 0)
        snprintf(text, sizeof text, "??:??:??");
    return text;
}

void plat_set_sleep_hook(plat_sleep_hook hook, void *ctx) {
    if (hook != nullptr) {
        // The context goes first here too, so a thread that sees the new hook also sees its
        // context.
        g_sleep_ctx.store(ctx, std::memory_order_release);
        g_sleep.store(hook, std::memory_order_release);
    } else {
        g_sleep.store(nullptr, std::memory_order_release);
        g_sleep_ctx.store(nullptr, std::memory_order_release);
    }
}

void plat_sleep(unsigned seconds) {
    plat_sleep_hook hook = g_sleep.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(seconds, g_sleep_ctx.load(std::memory_order_acquire));
        return;
    }
    sleep(seconds);
}
