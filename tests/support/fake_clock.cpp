// The fake clock behind the platform's GetTime.
#include "support/fake_clock.h"

#include "platform/plat_os.h"

// Whole seconds, rounded down: the microseconds stay in [0, 1000000) before 0 too.
int FakeClock::seconds_of(int64_t micros) {
    // Division rounds towards zero, so a negative remainder means the quotient is one second too
    // high: for -1 microsecond s is 0 and the remainder -1, which gives second -1, and source then
    // reports 999999 microseconds.
    const int64_t s = micros / kMicros;
    return static_cast<int>(micros % kMicros < 0 ? s - 1 : s);
}

// kMicros is 64 bits wide, so the product is too: the default 1000000 seconds become 10^12
// microseconds, more than an int holds.
FakeClock::FakeClock(int seconds, int micros) : now_(seconds * kMicros + micros) {
    plat_set_time_source(&FakeClock::source, this);
}

FakeClock::~FakeClock() {
    plat_set_time_source(nullptr, nullptr);
}

void FakeClock::set(int seconds, int micros) {
    now_.store(seconds * kMicros + micros);
}

void FakeClock::advance(int seconds, int micros) {
    now_.fetch_add(seconds * kMicros + micros);
}

void FakeClock::source(int t[2], void *ctx) {
    auto *self = static_cast<FakeClock *>(ctx);
    ++self->reads_;
    const int64_t now = self->now_.load();
    t[0] = seconds_of(now);
    t[1] = static_cast<int>(now - int64_t{t[0]} * kMicros);
}
