// One fake clock behind zt_abstime and zelk_time_get_hrtime, for every module's tests.
#pragma once

#include <atomic>

class FakeClock {
  public:
    explicit FakeClock(int seconds = 1000000, int micros = 0); // installs itself
    ~FakeClock();                                              // restores the real clock
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    void set(int seconds, int micros = 0);
    void advance(int seconds, int micros = 0);
    int seconds() const { return seconds_; }
    int reads() const { return reads_.load(); } // clock reads since installation

  private:
    int seconds_, micros_;
    std::atomic<int> reads_{0}; // the clock may be read from several threads
    static void source(int t[2], void *ctx);
};
