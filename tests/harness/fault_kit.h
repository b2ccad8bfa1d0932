// One dialect for the device-fault scenarios. Each scenario is a row of its
// subsystem's table (tests/<dir>/<dir>_faults.h): a name, the backends it
// runs on and a function with its calls and checks. Both backends run the
// same rows: a real JVM with -Xcheck:jni (jvm_faults_<dir>.cpp, fixture in
// faults.h) and the stand-in virtual machine (device_faults_<dir>.cpp,
// fixture in standin_faults.h), where the leak checkers see every
// allocation. A row calls the natives through a Caller, which hides which
// backend it is: kit::nativeSamInit(c) is the same call on both.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "assets.h"
#include "harness.h"
#include "jni/native_table.h"
#include "standin_jni.h"

namespace kit {

using Bytes = std::vector<uint8_t>;

enum Backend : unsigned { kJvm = 1, kStandin = 2, kBoth = kJvm | kStandin };

// The natives by their row in the table of natives: kit::k_nativeSamInit.
enum NativeIndex : size_t {
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) k_##name,
#include "jni/natives.inc"
#undef TESSARON_NATIVE
  kNativeCount
};
static_assert(kNativeCount == tessaron::kNativeCount, "one index per native");

// What the exception of an array region outside the array is called; the
// stand-in VM raises it under the same name.
constexpr char kBounds[] = "java.lang.ArrayIndexOutOfBoundsException";

struct Caller {
  Backend backend = kJvm;
  JNIEnv *env = nullptr;
  jclass cls = nullptr;              // DeviceNative on the JVM, null on the stand-in
  jmethodID ids[kNativeCount] = {};  // JVM: the method ids
  void *fns[kNativeCount] = {};      // stand-in: the registered functions
  // The exceptions the calls raised, in order, comma separated (each is
  // cleared, as a Java caller would see it): the test clears this.
  std::string raised;
  int calls = 0;
  // JVM only (set by its fixture, which links them): names and clears the
  // pending exception; the library's log lines captured so far.
  std::string (*take_exception)(JNIEnv *) = nullptr;
  std::vector<th::LogLine> (*log)(void *ctx) = nullptr;
  void *log_ctx = nullptr;
  size_t log_start = 0;  // log lines before the scenario
  bool jvm() const { return backend == kJvm; }
};

inline bool registered(const Caller &c, NativeIndex i) {
  return c.jvm() ? c.ids[i] != nullptr : c.fns[i] != nullptr;
}

inline void after_call(Caller &c) {
  ++c.calls;
  std::string t;
  if (c.jvm()) {
    t = c.take_exception(c.env);
  } else if (th::standin_take_exceptions() > 0) {
    t = kBounds;
  }
  if (t.empty()) return;
  if (!c.raised.empty()) c.raised += ",";
  c.raised += t;
}

// Calls native i, whose C type is given by the null pointer, with the
// arguments converted to its parameters.
template <class R, class... P, class... A>
R invoke(Caller &c, size_t i, R (*)(JNIEnv *, jclass, P...), A... a) {
  static_assert(sizeof...(P) == sizeof...(A), "the native's arguments");
  if (!c.jvm()) {
    auto f = reinterpret_cast<R (*)(JNIEnv *, jclass, P...)>(c.fns[i]);
    if (f == nullptr) {
      ADD_FAILURE() << tessaron::kNatives[i].name << " is not registered";
      return R();
    }
    if constexpr (std::is_void_v<R>) {
      f(c.env, c.cls, static_cast<P>(a)...);
      after_call(c);
    } else {
      const R r = f(c.env, c.cls, static_cast<P>(a)...);
      after_call(c);
      return r;
    }
  } else if constexpr (std::is_void_v<R>) {
    c.env->CallStaticVoidMethod(c.cls, c.ids[i], static_cast<P>(a)...);
    after_call(c);
  } else if constexpr (std::is_same_v<R, jint>) {
    const jint r = c.env->CallStaticIntMethod(c.cls, c.ids[i], static_cast<P>(a)...);
    after_call(c);
    return r;
  } else {
    const R r = static_cast<R>(c.env->CallStaticObjectMethod(c.cls, c.ids[i], static_cast<P>(a)...));
    after_call(c);
    return r;
  }
}

// One call per native, named as it: kit::nativeSamCardDetect(c, 1).
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters)                 \
  template <class... A>                                                                 \
  inline result name(Caller &c, A... a) {                                               \
    return invoke(c, k_##name, static_cast<result(*) parameters>(nullptr), a...); \
  }
#include "jni/natives.inc"
#undef TESSARON_NATIVE

// ---- arrays and objects -----------------------------------------------------

inline jbyteArray bytes(Caller &c, const Bytes &b) {
  const jsize n = static_cast<jsize>(b.size());
  jbyteArray a = c.env->NewByteArray(n);
  if (n > 0) c.env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(b.data()));
  return a;
}
inline jbyteArray bytes(Caller &c, int n, uint8_t fill = 0) {
  return bytes(c, Bytes(static_cast<size_t>(n), fill));
}
inline Bytes read(Caller &c, jbyteArray a) {
  Bytes b(static_cast<size_t>(c.env->GetArrayLength(a)));
  if (!b.empty())
    c.env->GetByteArrayRegion(a, 0, static_cast<jsize>(b.size()), reinterpret_cast<jbyte *>(b.data()));
  return b;
}

// JVM only: strings, file descriptors and asset managers (the stand-in VM
// serves none of them).
inline jstring str(Caller &c, const std::string &s) { return c.env->NewStringUTF(s.c_str()); }
// The host's AssetManager stand-in over the directory root (assets.h).
inline jobject asset_manager(Caller &c, const std::string &root) { return th::asset_manager(c.env, root); }

// JVM only: whether the library logged `text` (or, with prefix, a line
// beginning with it) since the scenario began.
inline bool logged(Caller &c, const std::string &text, bool prefix = false) {
  const auto lines = c.log(c.log_ctx);
  for (size_t i = c.log_start; i < lines.size(); ++i) {
    const std::string &l = lines[i].text;
    if (prefix ? l.compare(0, text.size(), text) == 0 : l == text) return true;
  }
  return false;
}

// The library's clock counts whole milliseconds: a wait of its own may end
// up to this much before the same time on th::now_ms, which keeps the fraction.
constexpr double kClockGrain = 1.0;

// ---- signals ----------------------------------------------------------------

inline std::atomic<int> g_signals_caught{0};
inline int signals_caught() { return g_signals_caught.load(); }

// SIGUSR1 with a handler installed without SA_RESTART, so that blocking
// calls fail with EINTR instead of being restarted by the kernel.
struct SignalGuard {
  struct sigaction old;
  SignalGuard() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { ++g_signals_caught; };
    sigaction(SIGUSR1, &sa, &old);
  }
  ~SignalGuard() { sigaction(SIGUSR1, &old, nullptr); }
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;
};

// Sends SIGUSR1 to the constructing thread first after delay_ms, then every
// period_ms (0: once) until destroyed or until max signals (0: no limit).
class SignalRain {
 public:
  SignalRain(int delay_ms, int period_ms, int max = 0) : target_(pthread_self()) {
    thread_ = std::thread([this, delay_ms, period_ms, max] {
      // on the clock: a loaded machine stretches each sleep, not the schedule
      double at = th::now_ms() + delay_ms;
      if (!wait_until(at)) return;
      do {
        pthread_kill(target_, SIGUSR1);
        ++sent_;
        at += period_ms;
      } while (period_ms > 0 && (max == 0 || sent_ < max) && wait_until(at));
    });
  }
  ~SignalRain() { stop(); }
  SignalRain(const SignalRain &) = delete;
  SignalRain &operator=(const SignalRain &) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  bool wait_until(double at_ms) {
    while (th::now_ms() < at_ms) {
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

// ---- scenarios --------------------------------------------------------------

struct Scenario {
  const char *name;   // the test's name in the subsystem's suite
  unsigned backends;  // kJvm, kStandin or kBoth
  void (*run)(Caller &c);
  int standin_rounds = 3;  // the stand-in repeats it: a leak grows with the rounds
};

struct Subsystem {
  const char *suite;  // the gtest suite of both backends: SamFaults
  const char *what;   // for a build without it
  NativeIndex native;
  void (*set_up)(Caller &c);       // before a scenario: closed, other nodes gone
  void (*tear_down)(Caller &c);    // after each round: closed again
  void (*works_again)(Caller &c);  // the subsystem's simulator then works as usual
};

// Runs one row: its rounds (one on the JVM), each ending with the subsystem
// closed and the descriptors open that were open before it, then the
// subsystem's simulator, which must work as usual.
inline void run_scenario(Caller &c, const Subsystem &s, const Scenario &row) {
  TH_REQUIRE_SANDBOX();
  if (!registered(c, s.native)) TH_CANNOT_RUN() << s.what << " not in this build";
  if (c.log != nullptr) c.log_start = c.log(c.log_ctx).size();
  s.set_up(c);
  const int fds = th::count_open_fds();
  const int rounds = c.jvm() ? 1 : row.standin_rounds;
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    row.run(c);
    s.tear_down(c);
    if (!c.jvm()) th::standin_free_arrays();
    if (::testing::Test::HasFatalFailure()) return;  // the next round would only cascade
    EXPECT_EQ(th::count_open_fds(), fds) << "descriptor leak";
  }
  EXPECT_EQ(c.raised, "") << "exceptions no check took";
  ASSERT_NO_FATAL_FAILURE(s.works_again(c));
  s.tear_down(c);
  if (!c.jvm()) th::standin_free_arrays();
  EXPECT_EQ(th::count_open_fds(), fds) << "descriptor leak";
}

// Registers the rows of one backend as tests of the subsystem's suite, each
// made by Fixture(subsystem, row).
template <class Fixture, size_t N>
bool register_rows(const Subsystem &s, const Scenario (&rows)[N], Backend b) {
  for (const Scenario &row : rows) {
    if ((row.backends & b) == 0) continue;
    ::testing::RegisterTest(s.suite, row.name, nullptr, nullptr, __FILE__, __LINE__,
                            [&s, &row]() -> Fixture * { return new Fixture(s, row); });
  }
  return true;
}

}  // namespace kit
