// Device-fault scenarios without a JVM, so that the leak checkers
// (LeakSanitizer, valgrind) see every allocation: the natives are taken from
// the registration table that JNI_OnLoad hands to the stand-in virtual
// machine, and each scenario runs several times over, with the same
// descriptors open after every round.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "standin_jni.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace standin_faults {

// ---- the stand-in virtual machine (tests/harness/standin_jni.h) ------------

using FakeArray = th::StandinArray;

inline bool load() { return th::standin_load(JNI_OnLoad); }
inline jbyteArray array(FakeArray *a) { return th::standin_array(a); }

using NoArgs = jint (*)(JNIEnv *, jclass);
using VoidNoArgs = void (*)(JNIEnv *, jclass);
using IntArg = jint (*)(JNIEnv *, jclass, jint);
using VoidIntArg = void (*)(JNIEnv *, jclass, jint);
using Track = jint (*)(JNIEnv *, jclass, jint, jbyteArray);
using Open = jint (*)(JNIEnv *, jclass, jint, jint, jbyteArray);
using Exchange = jint (*)(JNIEnv *, jclass, jint, jbyteArray, jint, jbyteArray, jint, jint);

template <class F>
F native(const char *name) {
  return th::standin_native<F>(name);
}

// ---- signals ----------------------------------------------------------------

inline std::atomic<int> g_caught{0};

struct SignalGuard {
  struct sigaction old;
  SignalGuard() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { ++g_caught; };  // no SA_RESTART
    sigaction(SIGUSR1, &sa, &old);
  }
  ~SignalGuard() { sigaction(SIGUSR1, &old, nullptr); }
};

// One SIGUSR1 at the calling thread after delay_ms.
struct SignalLater {
  std::thread t;
  explicit SignalLater(int delay_ms) {
    const pthread_t target = pthread_self();
    t = std::thread([target, delay_ms] {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      pthread_kill(target, SIGUSR1);
    });
  }
  ~SignalLater() { t.join(); }
};

// ---- rounds -----------------------------------------------------------------

// Runs a scenario n times; every round ends with the descriptors open that
// were open before it. (The bytes in use on the heap are no measure here:
// the C library's per-thread caches grow for several rounds before they
// settle. The leak checkers see the real losses.)
template <class F>
void rounds(const char *what, int n, F scenario) {
  SCOPED_TRACE(what);
  const int fds = th::count_open_fds();
  for (int r = 0; r < n; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    scenario();
    EXPECT_EQ(th::count_open_fds(), fds) << "descriptor leak";
  }
}

class ReaderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(load());
    env = th::standin_env();
  }
  JNIEnv *env = nullptr;
};

}  // namespace standin_faults
