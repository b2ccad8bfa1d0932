// The harness's watchdog over the calls into the library. Every native the
// suites call (through a real JVM, whatever thread and whatever fixture makes
// the call, and through the stand-in VM) and every exported C function a
// device program calls runs as a call in flight of its thread, with a bound.
// A call still in flight past its bound means a hang: the watchdog prints the
// output captured so far, the call, its arguments and the test, every other
// call in flight on every thread, and ends the program at once with a failure,
// so that ctest shows a failed entry within seconds instead of its time limit.
//
// The natives are watched by wrappers registered in place of the library's
// own functions (the functions JNI_OnLoad registers, called with the same
// arguments); the exported C functions by definitions in the device programs
// that forward to the library's (watch_exports.cpp).
#pragma once

#include <jni.h>
#include <stdint.h>

#include <string>
#include <type_traits>

namespace th {

// The bound of a call with none of its own: the slowest documented wait is a
// printer write's stall (5 s) and its cap, met on a call that may write at
// several speeds; a card exchange's 3 s, a capped reply's 1.53 s and a stripe
// record's 0.93 s are less. The rest is room for two loaded cores.
constexpr double kCallBoundMs = 20000;

// How much longer a call takes in this build than in host-debug: sanitizers,
// valgrind and ARM64 under qemu are slower. TH_WATCH_SCALE overrides it.
double watch_scale();

// An argument as the report shows it.
struct WatchArg {
  char kind;      // 'i' number, 'z' boolean, 'c' character, 'a' array (value: its
                  // length, -1 null), 's' C string (text: the caller's, alive while the
                  // call is), 'l' any other reference or pointer (value: 0 null)
  int64_t value;
  const char *text = nullptr;
};

// One call in flight on this thread while it lives. bound_ms 0: the bound of
// this thread's CallBound, or kCallBoundMs; either way times watch_scale().
class CallWatch {
 public:
  CallWatch(const char *name, const WatchArg *args, int count, double bound_ms = 0);
  // A call described whole by the suite (its name and arguments as text).
  CallWatch(const std::string &what, double bound_ms);
  ~CallWatch();
  CallWatch(const CallWatch &) = delete;
  CallWatch &operator=(const CallWatch &) = delete;

 private:
  bool in_table_ = false;
};

// The bound of the calls this thread makes while it lives, where the suite
// knows it: tighter than the default, or longer for a wait that has no bound
// of the library's own (a model 0 capture waiting for a finger that the test
// brings or that its deinit ends).
class CallBound {
 public:
  explicit CallBound(double bound_ms);
  ~CallBound();
  CallBound(const CallBound &) = delete;
  CallBound &operator=(const CallBound &) = delete;

 private:
  double saved_;
};

// A call of one of the library's functions made directly (the unit suites'
// calls through the static archive), watched with the default bound:
// TH_WATCHED(nativeMcrDeInit, nullptr, nullptr).
template <class T>
WatchArg watch_arg(T v) {
  if constexpr (std::is_integral_v<T>) return {'i', static_cast<int64_t>(v)};
  else return {'l', v != nullptr ? 1 : 0};
}
template <class F, class... A>
auto watched_call(const char *name, F f, A... a) {
  const WatchArg args[sizeof...(A) + 1] = {watch_arg(a)..., {'i', 0}};
  const CallWatch watch(name, args, static_cast<int>(sizeof...(A)));
  return f(a...);
}
#define TH_WATCHED(f, ...) ::th::watched_call(#f, f, __VA_ARGS__)

// Called by the test main before any test: the report goes to the program's
// standard error as it was then, not to a test's capture. start: the
// watchdog's thread starts now, else at the first watched call.
void watch_keep_stderr(bool start);

// The wrapper that watches the named native and calls real; real itself for
// a name not in the table of natives.
void *watched_native(const char *name, void *real);

}  // namespace th
