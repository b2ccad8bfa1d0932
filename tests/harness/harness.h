// Test harness shared by every suite: the device sandbox, pseudo-terminals
// placed at device paths, capture of standard output and error (where the
// log and the JVM's JNI checks write), and an in-process JVM that loads the
// shipped library.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace th {

// ---- device sandbox ------------------------------------------------------
// Entered by the test main before any thread starts: a private mount
// namespace with a tmpfs /dev (null, zero, full, random, urandom, tty, a new
// devpts instance with ptmx, shm, fd) and a tmpfs /sys/class. The host's own
// /dev and /sys are never changed.
bool enter_device_sandbox(std::string *why);
bool sandbox_active();
const std::string &sandbox_failure();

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

// Makes parent directories as needed; replaces whatever is at path.
void place_symlink(const std::string &path, const std::string &target);
void place_file(const std::string &path, const std::string &contents);
std::string read_file(const std::string &path);
void remove_path(const std::string &path);
void mkdirs(const std::string &dir);

// ---- pseudo-terminals -----------------------------------------------------
// master is the simulator's side; slave_keep is a descriptor of the device
// side held by the test so that the line stays up between the library's opens
// and its settings can be read back (tcgetattr). Either may be closed early
// to simulate a hang-up.
struct Pty {
  int master = -1;
  int slave_keep = -1;
  std::string slave_path;
};
Pty open_pty();
void close_pty(Pty *p);
// A pty placed at device path (e.g. "/dev/printer" -> /dev/pts/N).
Pty place_pty(const std::string &device_path);

// Reads from fd until n bytes arrived or timeout_ms passed; returns the bytes.
std::vector<uint8_t> read_exact(int fd, size_t n, int timeout_ms);
// Everything that arrives until the line stays silent for quiet_ms.
std::vector<uint8_t> read_until_quiet(int fd, int quiet_ms, int max_ms = 5000);
void write_all(int fd, const void *data, size_t n);
void write_all(int fd, const std::vector<uint8_t> &bytes);

// Open descriptors of this process (for leak checks).
int count_open_fds();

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

// ---- JVM ------------------------------------------------------------------
// One JVM per test process (-Xcheck:jni), created on first use on the calling
// thread with the test classes on its class path; the shipped library is
// loaded through com.quillmark.tessaron.test.Loader, i.e. System.load.
JNIEnv *jvm();
JavaVM *java_vm();
// DeviceNative (global reference).
jclass device_native();
// The environment of the calling thread, attaching it when needed.
JNIEnv *attach_current_thread();
void detach_current_thread();
// Path of the shipped library and of the compiled test classes.
const char *library_path();
const char *test_classes_dir();
const char *java_executable();

// Runs `java -Xcheck:jni -cp classpath args...` as a child; returns the exit
// status and fills output with its standard output and error together.
int run_java(const std::string &classpath, const std::vector<std::string> &args,
             std::string *output, const std::vector<std::string> &env_extra = {});

// Byte array helpers.
jbyteArray new_byte_array(JNIEnv *env, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> byte_array(JNIEnv *env, jbyteArray array);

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
  // Method id of a static DeviceNative method.
  jmethodID method(const char *name, const char *sig);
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
  // Set when the last call raised; the name of the exception's class.
  std::string thrown;
  bool allow_exceptions = false;

 private:
  void after_call();
};

}  // namespace th
