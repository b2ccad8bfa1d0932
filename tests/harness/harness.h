// Test harness shared by every suite, on top of the simulated terminal's base
// (sim/terminal): capture of standard output and error (where the log and the
// JVM's JNI checks write) and the fixture of the JVM suites.
#pragma once

#include <jni.h>
#include <poll.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jni/native_table.h"
#include "jvm_host.h"
#include "terminal.h"

namespace th {

// The terminal's base (sandbox, placed files and ptys, clock) and the JVM
// host, under the names the suites use.
using terminal::byte_array;
using terminal::close_pty;
using terminal::count_open_fds;
using terminal::device_native;
using terminal::detach_current_thread;
using terminal::attach_current_thread;
using terminal::enter_device_sandbox;
using terminal::java_base_patch;
using terminal::java_executable;
using terminal::java_vm;
using terminal::jvm;
using terminal::lines_settle;
using terminal::library_path;
using terminal::mkdirs;
using terminal::new_byte_array;
using terminal::now_ms;
using terminal::Pty;
using terminal::read_exact;
using terminal::read_file;
using terminal::read_until_quiet;
using terminal::remove_path;
using terminal::run_java;
using terminal::sandbox_active;
using terminal::sandbox_failure;
using terminal::test_classes_dir;
using terminal::write_all;

// As in the terminal, but a failure fails the test.
inline void place_symlink(const std::string &path, const std::string &target) {
  std::string why;
  if (!terminal::place_symlink(path, target, &why)) ADD_FAILURE() << why;
}
inline void place_file(const std::string &path, const std::string &contents) {
  std::string why;
  if (!terminal::place_file(path, contents, &why)) ADD_FAILURE() << why;
}
inline Pty open_pty() {
  std::string why;
  Pty p = terminal::open_pty(&why);
  if (!why.empty()) ADD_FAILURE() << why;
  return p;
}
inline Pty place_pty(const std::string &device_path) {
  std::string why;
  Pty p = terminal::place_pty(device_path, &why);
  if (!why.empty()) ADD_FAILURE() << why;
  return p;
}

// Until bytes written to a pty's master can be read on fd (a device side):
// for bytes a call needs, put on the line before the call.
inline bool wait_readable(int fd, int timeout_ms = 5000) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// True when every test has to run (TESSARON_REQUIRE_ALL=1, or CI=true unless
// TESSARON_REQUIRE_ALL=0): set by scripts/test-all.sh and CI. A test that
// cannot run there fails instead of skipping, so a run cannot pass while
// testing nothing. Defined by the test main.
bool require_all();

// Ends the test as one that cannot run here: skipped for a developer, failed
// when require_all(). Takes a message: TH_CANNOT_RUN() << "why";
inline ::testing::TestPartResult::Type cannot_run_result() {
  return require_all() ? ::testing::TestPartResult::kFatalFailure
                       : ::testing::TestPartResult::kSkip;
}
inline const char *cannot_run_note() {
  return require_all() ? "cannot run here, and TESSARON_REQUIRE_ALL or CI wants every test run" : "";
}
#define TH_CANNOT_RUN() return GTEST_MESSAGE_(::th::cannot_run_note(), ::th::cannot_run_result())
// For device tests: the sandbox could not be made.
#define TH_REQUIRE_SANDBOX()                                                         \
  do {                                                                               \
    if (!::th::sandbox_active())                                                     \
      TH_CANNOT_RUN() << "device sandbox unavailable: " << ::th::sandbox_failure(); \
  } while (0)

// ---- output capture -------------------------------------------------------
struct LogLine {
  std::string tag;
  char priority;  // 'I', 'E', ...
  std::string text;
};

// Redirects descriptors 1 and 2 into a memory file until stop().
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;
  const std::string &stop();  // idempotent
  const std::string &text() const { return text_; }
  // The lines of the library's log tag ("tessaron_jni") in order.
  std::vector<LogLine> log() const;
  // Lines of -Xcheck:jni complaints ("WARNING in native method", "JNI local refs").
  std::vector<std::string> jni_warnings() const;

 private:
  int saved_out_ = -1, saved_err_ = -1, file_ = -1;
  bool active_ = false;
  std::string text_;
};
std::vector<LogLine> parse_log(const std::string &text, const char *tag = "tessaron_jni");

// The java.io.FileDescriptor field the library is expected to use in this
// run: Android's "descriptor" when java.base is patched to have it (kept apart
// from "fd"), OpenJDK's "fd" otherwise.
const char *descriptor_field();

// The class name of the pending Java exception, cleared; "" when none is
// pending. (JVM programs only: defined with the JVM fixture.)
std::string take_exception(JNIEnv *env);

// A fixture for JVM tests: captures output for the whole test, fails it on
// any -Xcheck:jni complaint or pending exception, replays the capture when the
// test failed. Device tests also get the sandbox check.
class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  JNIEnv *env = nullptr;
  jclass cls = nullptr;
  Capture *capture = nullptr;
  // Log lines captured so far (stops nothing).
  std::vector<LogLine> log_so_far();
  // Method id of a static DeviceNative method, its signature taken from the
  // table of natives (src/jni/natives.txt); a name not in it fails the test.
  jmethodID method(const char *name);
  // One method id per row of the table of natives (src/jni/natives.txt),
  // named as the native: call_int(nativeSamInit).
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) jmethodID name = nullptr;
#include "jni/natives.inc"
#undef TESSARON_NATIVE
  bool expect_exception = false;  // set by a test that leaves one pending on purpose

  // Static DeviceNative calls that check for an exception afterwards (as
  // -Xcheck:jni demands). An exception is recorded in `thrown` (its class
  // name) and cleared; a test that does not expect one fails.
  template <class... A>
  jint call_int(jmethodID m, A... args) {
    const jint r = env->CallStaticIntMethod(cls, m, args...);
    after_call();
    return r;
  }
  template <class... A>
  void call_void(jmethodID m, A... args) {
    env->CallStaticVoidMethod(cls, m, args...);
    after_call();
  }
  template <class... A>
  jobject call_object(jmethodID m, A... args) {
    jobject r = env->CallStaticObjectMethod(cls, m, args...);
    after_call();
    return r;
  }
  // The same for arguments built at run time: `result` is the first letter
  // of the method's JNI return type; an object result is returned, any other
  // (a primitive, or void) gives null.
  jobject call_a(jmethodID m, char result, const jvalue *args);
  // Set when the last call raised; the name of the exception's class.
  std::string thrown;
  bool allow_exceptions = false;

 private:
  void after_call();
};

}  // namespace th
