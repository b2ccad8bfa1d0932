// The fixture of the JVM suites.
#include <dlfcn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "harness.h"
#include "standin_jni.h"
#include "watch.h"

namespace th {
namespace {

// Binds each native of DeviceNative again, to the watchdog's wrapper of the
// function JNI_OnLoad bound it to (watch.h), once per program. The functions
// are what JNI_OnLoad registers when run once more with the stand-in VM (it
// keeps no state); its version line, a second time, goes nowhere.
void watch_natives(JNIEnv *env, jclass cls) {
  static bool done = false;
  // The flag is set before the work, so a failed attempt is not repeated: an ASSERT below fails
  // the test that came first and returns from this function only.
  if (done) return;
  done = true;
  // RTLD_NOLOAD gives a handle only to a library that is already in the process and never loads a
  // second copy. The handle holds a reference, which the dlclose at the end drops.
  void *lib = dlopen(library_path(), RTLD_NOW | RTLD_NOLOAD);
  auto onload = lib != nullptr ? reinterpret_cast<jint (*)(JavaVM *, void *)>(dlsym(lib, "JNI_OnLoad")) : nullptr;
  ASSERT_NE(onload, nullptr) << "the library the JVM loaded: " << dlerror();
  // Flushed on both sides of the redirection: text buffered earlier still reaches the real stderr,
  // and text buffered during the load goes to the sink.
  fflush(stderr);
  const int saved = dup(2), sink = memfd_create("th-version-line", MFD_CLOEXEC);
  dup2(sink, 2);
  const bool loaded = standin_load(onload);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(sink);
  ASSERT_TRUE(loaded) << "JNI_OnLoad with the stand-in VM";
  JNINativeMethod methods[tessaron::kNativeCount];
  for (size_t i = 0; i < tessaron::kNativeCount; ++i) {
    const tessaron::NativeRow &n = tessaron::kNatives[i];
    methods[i] = {const_cast<char *>(n.name), const_cast<char *>(n.signature), standin_native_ptr(n.name)};
    ASSERT_NE(methods[i].fnPtr, nullptr) << n.name;
  }
  // Registering a native that is already bound replaces its function, so calls from Java and
  // through the method ids both take the new one.
  ASSERT_EQ(env->RegisterNatives(cls, methods, static_cast<jint>(tessaron::kNativeCount)), 0);
  dlclose(lib);
}

}  // namespace

const char *descriptor_field() { return java_base_patch() != nullptr ? "descriptor" : "fd"; }

// The capture starts last, so it holds no output of the setup above it. The local frame is opened
// first so that references a test creates are released together in TearDown.
void JvmTest::SetUp() {
  env = jvm();
  cls = device_native();
  watch_natives(env, cls);
  env->PushLocalFrame(256);
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) name = method(#name);
#include "jni/natives.inc"
#undef TESSARON_NATIVE
  capture = new Capture();
}

void JvmTest::TearDown() {
  const bool pending = env->ExceptionCheck();
  if (pending && expect_exception) env->ExceptionClear();
  // Stopped before the replay below, which would otherwise be written into the capture itself.
  capture->stop();
  env->PopLocalFrame(nullptr);
  const auto warnings = capture->jni_warnings();
  if (HasFailure() || !warnings.empty() || (pending && !expect_exception))
    fprintf(stderr, "---- captured output ----\n%s-------------------------\n",
            capture->text().c_str());
  EXPECT_TRUE(warnings.empty()) << "JNI check complained: " << warnings.front();
  EXPECT_FALSE(pending && !expect_exception) << "a Java exception was left pending";
  delete capture;
  capture = nullptr;
}

std::vector<LogLine> JvmTest::log_so_far() {
  fflush(stdout);
  fflush(stderr);
  // The capture file is shared with fd 1 and 2: read it without stopping.
  std::string text;
  char buf[8192];
  off_t at = 0;
  ssize_t n;
  // pread takes its own offset and leaves the shared one alone; moving that would make later
  // output land in the wrong place.
  while ((n = pread(1, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return parse_log(text);
}

std::string take_exception(JNIEnv *env) {
  jthrowable t = env->ExceptionOccurred();
  if (t == nullptr) return "";
  // Cleared before the lookups below, as JNI allows very few calls while an exception is pending.
  env->ExceptionClear();
  std::string thrown;
  jclass tc = env->GetObjectClass(t);
  jclass cc = env->FindClass("java/lang/Class");
  jmethodID get_name = env->GetMethodID(cc, "getName", "()Ljava/lang/String;");
  jstring name = static_cast<jstring>(env->CallObjectMethod(tc, get_name));
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (name != nullptr) {
    const char *chars = env->GetStringUTFChars(name, nullptr);
    thrown = chars ? chars : "?";
    if (chars) env->ReleaseStringUTFChars(name, chars);
    env->DeleteLocalRef(name);
  } else {
    // Keeps an exception without a readable name apart from "", which means that none was pending.
    thrown = "?";
  }
  env->DeleteLocalRef(cc);
  env->DeleteLocalRef(tc);
  env->DeleteLocalRef(t);
  return thrown;
}

// Overwrites thrown after each call, so it describes the last one only. allow_exceptions decides
// whether the test fails; the exception is cleared either way.
void JvmTest::after_call() {
  thrown = take_exception(env);
  if (!thrown.empty() && !allow_exceptions) ADD_FAILURE() << "the call raised " << thrown;
}

jobject JvmTest::call_a(jmethodID m, char result, const jvalue *args) {
  jobject r = nullptr;
  switch (result) {
    case 'V': env->CallStaticVoidMethodA(cls, m, args); break;
    case 'Z': env->CallStaticBooleanMethodA(cls, m, args); break;
    case 'B': env->CallStaticByteMethodA(cls, m, args); break;
    case 'C': env->CallStaticCharMethodA(cls, m, args); break;
    case 'S': env->CallStaticShortMethodA(cls, m, args); break;
    case 'I': env->CallStaticIntMethodA(cls, m, args); break;
    case 'J': env->CallStaticLongMethodA(cls, m, args); break;
    case 'F': env->CallStaticFloatMethodA(cls, m, args); break;
    case 'D': env->CallStaticDoubleMethodA(cls, m, args); break;
    // Objects and arrays ('L' and '['): a signature ending in ")Ljava/io/FileDescriptor;" comes
    // here with 'L'.
    default: r = env->CallStaticObjectMethodA(cls, m, args); break;
  }
  after_call();
  return r;
}

jmethodID JvmTest::method(const char *name) {
  const char *sig = tessaron::native_signature(name);
  if (sig == nullptr) {
    ADD_FAILURE() << name << " is not in the table of natives";
    return nullptr;
  }
  jmethodID m = env->GetStaticMethodID(cls, name, sig);
  EXPECT_NE(m, nullptr) << name << sig;
  return m;
}

}  // namespace th
