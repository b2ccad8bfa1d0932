// One function per peripheral; each prints what it does and returns false
// when the peripheral did not behave as expected.
#pragma once

#include <jni.h>

#include <string>

bool demo_serial(JNIEnv *env, jclass native);
bool demo_mcr(JNIEnv *env, jclass native);
bool demo_printer(JNIEnv *env, jclass native);
bool demo_gpio(JNIEnv *env, jclass native);
bool demo_bitmap(JNIEnv *env, jclass native);
bool demo_sam(JNIEnv *env, jclass native);
bool demo_fingerprint(JNIEnv *env, jclass native);

// The method id of a static DeviceNative method, its signature taken from
// the table of natives (src/jni/natives.txt). A name that is not in the table,
// or not in the class, ends the demo: it is a mistake in the demo, not a
// peripheral at fault.
jmethodID demo_method(JNIEnv *env, jclass cls, const char *name);

// Static DeviceNative calls that check for a Java exception afterwards, as
// -Xcheck:jni expects of native code; an exception is shown and cleared.
bool demo_exception(JNIEnv *env);
template <class... A>
jint demo_int(JNIEnv *env, jclass cls, const char *name, A... args) {
  jmethodID m = demo_method(env, cls, name);
  const jint r = env->CallStaticIntMethod(cls, m, args...);
  demo_exception(env);
  return r;
}
template <class... A>
void demo_void(JNIEnv *env, jclass cls, const char *name, A... args) {
  jmethodID m = demo_method(env, cls, name);
  env->CallStaticVoidMethod(cls, m, args...);
  demo_exception(env);
}
template <class... A>
jobject demo_object(JNIEnv *env, jclass cls, const char *name, A... args) {
  jmethodID m = demo_method(env, cls, name);
  jobject r = env->CallStaticObjectMethod(cls, m, args...);
  demo_exception(env);
  return r;
}

// Output directory for files a person can look at (BMP, PNG).
const std::string &demo_out_dir();
void demo_section(const char *title);
