// The fake clock behind the platform's GetTime.
#include "support/fake_clock.h"

#include "platform/plat_os.h"

FakeClock::FakeClock(int seconds, int micros) : seconds_(seconds), micros_(micros) {
    plat_set_time_source(&FakeClock::source, this);
}

FakeClock::~FakeClock() {
    plat_set_time_source(nullptr, nullptr);
}

void FakeClock::set(int seconds, int micros) {
    seconds_ = seconds;
    micros_ = micros;
}

void FakeClock::advance(int seconds, int micros) {
    long long total = static_cast<long long>(micros_) + micros;
    seconds_ += seconds + static_cast<int>(total / 1000000);
    micros_ = static_cast<int>(total % 1000000);
    if (micros_ < 0) {
        micros_ += 1000000;
        --seconds_;
    }
}

void FakeClock::source(int t[2], void *ctx) {
    auto *self = static_cast<FakeClock *>(ctx);
    ++self->reads_;
    t[0] = self->seconds_;
    t[1] = self->micros_;
}
