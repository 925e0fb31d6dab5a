// One fake clock behind zt_abstime and zelk_time_get_hrtime, for every module's tests.
#pragma once

#include <atomic>
#include <cstdint>

class FakeClock {
  public:
    explicit FakeClock(int seconds = 1000000, int micros = 0); // installs itself
    ~FakeClock();                                              // restores the real clock
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    void set(int seconds, int micros = 0);
    void advance(int seconds, int micros = 0);
    int seconds() const { return seconds_of(now_.load()); }
    int reads() const { return reads_.load(); } // clock reads since installation

  private:
    static constexpr int64_t kMicros = 1000000;
    // The clock is read from other threads while a test moves it: the time is one word in
    // microseconds, so a reader gets seconds and microseconds of the same moment.
    std::atomic<int64_t> now_;
    std::atomic<int> reads_{0};
    static void source(int t[2], void *ctx);
    static int seconds_of(int64_t micros);
};
