// Shared by the hostile-call and device-fault suites: every native of
// DeviceNative by its method id, call wrappers that count the calls and
// collect what the platform raised, and a table runner.
#pragma once

#include <limits.h>

#include <string>
#include <vector>

#include "harness.h"

namespace quality {

// Calls made and scenarios run by the whole program (printed at its end).
int &native_calls();
int &fault_scenarios();
int &hostile_rows();
int &hostile_calls();  // native calls made by the rows

class Natives : public th::JvmTest {
 public:
  using th::JvmTest::capture;
  using th::JvmTest::cls;
  using th::JvmTest::env;
  void SetUp() override;
  void TearDown() override;

  // Every call goes through these: counted, and whatever exception the call
  // raised is appended to `raised` (and cleared, as a Java caller would see it).
  template <class... A>
  jint I(jmethodID m, A... args) {
    const jint r = call_int(m, args...);
    note();
    return r;
  }
  template <class... A>
  jint V(jmethodID m, A... args) {
    call_void(m, args...);
    note();
    return 0;
  }
  template <class... A>
  jobject O(jmethodID m, A... args) {
    jobject r = call_object(m, args...);
    note();
    return r;
  }

  jobject A(jmethodID m, char result, const jvalue *args) {
    jobject r = call_a(m, result, args);
    note();
    return r;
  }

  // False (and the test cannot run: TH_CANNOT_RUN) when this build has not registered
  // the native: the JVM then raises UnsatisfiedLinkError.
  template <class... A>
  bool registered(jmethodID m, A... args) {
    call_int(m, args...);
    if (thrown == "java.lang.UnsatisfiedLinkError") return false;
    note();
    return true;
  }

  jbyteArray bytes(int n, uint8_t fill = 0);
  std::vector<uint8_t> read_bytes(jbyteArray a) { return th::byte_array(env, a); }
  // A java.io.FileDescriptor whose number is fd (-1: as constructed).
  jobject file_descriptor(int fd);
  int descriptor_of(jobject fd_object);
  jobject asset_manager(const std::string &root, int length_extra = 0, int read_chunk = 0);
  jstring str(const std::string &s) { return env->NewStringUTF(s.c_str()); }
  // Text of the log lines that came since the last call of this.
  std::vector<std::string> new_log();

  std::string raised;

  // The method ids, one per native named as the native, are the fixture's:
  // n.I(n.nativeSamInit).
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) using th::JvmTest::name;
#include "jni/natives.inc"
#undef TESSARON_NATIVE

 private:
  void note();
  size_t log_seen_ = 0;
};

// One hostile call (or a short sequence of them) and what it must give.
struct Case {
  const char *what;
  jint (*run)(Natives &n);
  jint want;
  const char *throws = nullptr;  // the exception the platform must raise, or none
  const char *log = nullptr;     // a log text the call must write
  int fds = 0;                   // descriptors the call leaves open (a subsystem's line)
};

// Runs the cases in order. Each must give its result, raise exactly what it
// names, write its log text and leave the open descriptors as they were.
void run_cases(Natives &n, const std::vector<Case> &cases);

}  // namespace quality
