// Helpers of the device-fault suites: signals aimed at the thread that is
// inside a native, and the fixture that counts scenarios and checks that no
// descriptor is left behind.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "jvm_natives.h"

namespace quality {

// Milliseconds on the monotonic clock.
inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::atomic<int> &signals_caught() {
  static std::atomic<int> n{0};
  return n;
}

// SIGUSR1 with a handler installed without SA_RESTART, so that blocking
// calls fail with EINTR instead of being restarted by the kernel.
struct SignalGuard {
  struct sigaction old;
  SignalGuard() {
    (void)signals_caught().load();  // its static is made here, not in the handler
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { ++signals_caught(); };
    sigaction(SIGUSR1, &sa, &old);
  }
  ~SignalGuard() { sigaction(SIGUSR1, &old, nullptr); }
};

// Sends SIGUSR1 to the constructing thread first after delay_ms, then every
// period_ms (0: once) until destroyed or until max signals (0: no limit).
class SignalRain {
 public:
  SignalRain(int delay_ms, int period_ms, int max = 0) : target_(pthread_self()) {
    thread_ = std::thread([this, delay_ms, period_ms, max] {
      if (!wait(delay_ms)) return;
      do {
        pthread_kill(target_, SIGUSR1);
        ++sent_;
      } while (period_ms > 0 && (max == 0 || sent_ < max) && wait(period_ms));
    });
  }
  ~SignalRain() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  bool wait(int ms) {
    for (int i = 0; i < ms; ++i) {
      if (stop_.load()) return false;
      usleep(1000);
    }
    return !stop_.load();
  }
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// One device-fault scenario per test: counted, and the process has as many
// descriptors open at the end as at the start.
class Faults : public Natives {
 public:
  void SetUp() override {
    Natives::SetUp();
    fds_at_start_ = th::count_open_fds();
    ++fault_scenarios();
  }
  void TearDown() override {
    if (th::sandbox_active()) {
      EXPECT_EQ(th::count_open_fds(), fds_at_start_) << "descriptor leak";
    }
    Natives::TearDown();
  }

 protected:
  int fds_at_start_ = 0;
};

}  // namespace quality
