// JNI_OnLoad in fresh JVMs: a good class path, and class paths that
// RegisterNatives must refuse.
#include <string>

#include "harness.h"

namespace {

struct Outcome {
  int status;
  std::string output;
  std::vector<th::LogLine> log;
};

Outcome load_with(const std::string &classpath) {
  // The log is parsed from the output that run_java fills, so the run has to come first.
  Outcome o;
  o.status = th::run_java(classpath, {"com.quillmark.tessaron.test.LoadMain", th::library_path()},
                          &o.output);
  o.log = th::parse_log(o.output);
  return o;
}

// HotSpot's -Xcheck:jni reports JNI misuse with this phrase and need not stop the process, so a
// run with status 0 can still contain it.
bool has_check_warning(const std::string &out) {
  return out.find("WARNING in native method") != std::string::npos;
}

TEST(Registration, GoodLoadLogsTheVersionOnce) {
  const Outcome o = load_with(th::test_classes_dir());
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("LOAD OK"), std::string::npos) << o.output;
  ASSERT_EQ(o.log.size(), 1u) << o.output;
  EXPECT_EQ(o.log[0].priority, 'I');
  EXPECT_EQ(o.log[0].text, "sdk v1.4.1");
  EXPECT_FALSE(has_check_warning(o.output)) << o.output;
}

TEST(Registration, RefusedClassPaths) {
  const std::string dir = TH_JAVA_DIR;
  const std::string cls = "com/quillmark/tessaron/sdk/DeviceNative";
  // Only no_class fails at the class lookup; the other three get past it and fail in
  // RegisterNatives, so they share one text.
  const struct { const char *variant; std::string first; } cases[] = {
      {"no_class", "Native registration unable to find class '" + cls + "'"},
      {"missing_method", "RegisterNatives failed for '" + cls + "'"},
      {"wrong_signature", "RegisterNatives failed for '" + cls + "'"},
      {"debug_spelling", "RegisterNatives failed for '" + cls + "'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.variant);
    const Outcome o = load_with(dir + "/" + c.variant);
    EXPECT_EQ(o.status, 3) << o.output;
    // Both lines must exist before they are indexed: the specific cause, then the general failure.
    // A wrong count ends the test, leaving later variants unrun.
    ASSERT_EQ(o.log.size(), 2u) << o.output;
    EXPECT_EQ(o.log[0].priority, 'E');
    EXPECT_EQ(o.log[0].text, c.first);
    EXPECT_EQ(o.log[1].priority, 'E');
    EXPECT_EQ(o.log[1].text, "ERROR: registerNatives failed");
  }
}

TEST(Registration, InProcessLoadBindsTheNatives) {
  JNIEnv *env = th::jvm();
  jclass cls = th::device_native();
  // a bound native answers; an unbound one would raise UnsatisfiedLinkError
  jmethodID m = env->GetStaticMethodID(cls, "nativeSerialPortOpen", tessaron::native_signature("nativeSerialPortOpen"));
  jstring p = env->NewStringUTF("/no/such/line");
  jobject r = env->CallStaticObjectMethod(cls, m, p, 9600, 8, 1, 'N', 'N');
  // A null result alone proves nothing, since a call that raised also gives null; only without an
  // exception does it show that the native itself answered.
  EXPECT_FALSE(env->ExceptionCheck());
  // Left pending, the exception would stay on this thread, where most JNI calls are not allowed
  // until it is cleared.
  if (env->ExceptionCheck()) env->ExceptionClear();
  EXPECT_EQ(r, nullptr);
  env->DeleteLocalRef(p);
}

}  // namespace
