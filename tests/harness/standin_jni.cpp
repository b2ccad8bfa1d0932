/*
 * Builds a minimal JNI environment out of two function tables and hands it to the library's load
 * function, which registers its natives back through it. Those land in name-keyed maps, wrapped by
 * the watchdog, and the lookups read them from there, so standin_load has to come first. One
 * JNIEnv serves every thread, while the pending flag, the exception count and the arrays made by
 * NewByteArray belong to the calling thread.
 */
#include "standin_jni.h"

#include "watch.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace th {
namespace {

// Written once by JNI_OnLoad, read only afterwards.
std::map<std::string, void *> g_natives;
std::map<std::string, std::string> g_sigs;
std::once_flag g_once;
bool g_loaded = false;

thread_local bool t_pending = false;
thread_local int t_exceptions = 0;
// Arrays made by NewByteArray on this thread, until standin_free_arrays().
thread_local std::vector<std::unique_ptr<StandinArray>> t_arrays;

// An array handle is just the StandinArray's address, so only handles from new_byte_array or
// standin_array may reach the functions below.
StandinArray *as_array(jarray a) { return reinterpret_cast<StandinArray *>(a); }

// The class is only a non-null token: register_natives ignores it and keys by method name alone,
// so a repeated name replaces the earlier entry.
jclass find_class(JNIEnv *, const char *) { return reinterpret_cast<jclass>(&g_natives); }
jint register_natives(JNIEnv *, jclass, const JNINativeMethod *m, jint n) {
  for (jint i = 0; i < n; ++i) {
    // the function handed out is the watchdog's wrapper of the registered one
    g_natives[m[i].name] = watched_native(m[i].name, m[i].fnPtr);
    g_sigs[m[i].name] = m[i].signature;
  }
  return 0;
}
void delete_local_ref(JNIEnv *, jobject) {}
// For the tests' own arrays only: no native of the library makes one.
jbyteArray new_byte_array(JNIEnv *, jsize n) {
  if (n < 0) return nullptr;
  // Each array is its own heap object, so handles already given out stay valid when the vector
  // grows.
  t_arrays.push_back(std::make_unique<StandinArray>());
  t_arrays.back()->bytes.assign(static_cast<size_t>(n), 0);
  return reinterpret_cast<jbyteArray>(t_arrays.back().get());
}
jboolean exception_check(JNIEnv *) { return t_pending ? JNI_TRUE : JNI_FALSE; }
jsize array_length(JNIEnv *, jarray a) { return static_cast<jsize>(as_array(a)->bytes.size()); }
bool in_bounds(jbyteArray a, jsize start, jsize len) {
  const size_t size = as_array(a)->bytes.size();
  // Widening before the sum keeps two large jsize values from overflowing. With 4 bytes, start 4
  // and len 0 passes, while start 3 and len 2 gives 5 and fails.
  return start >= 0 && len >= 0 && static_cast<size_t>(start) + static_cast<size_t>(len) <= size;
}
void get_region(JNIEnv *, jbyteArray a, jsize start, jsize len, jbyte *buf) {
  if (!in_bounds(a, start, len)) {
    t_pending = true;
    ++t_exceptions;
    return;
  }
  if (len > 0) memcpy(buf, as_array(a)->bytes.data() + start, static_cast<size_t>(len));
}
void set_region(JNIEnv *, jbyteArray a, jsize start, jsize len, const jbyte *buf) {
  ++as_array(a)->set_calls;
  if (!in_bounds(a, start, len)) {
    t_pending = true;
    ++t_exceptions;
    return;
  }
  if (len > 0) memcpy(as_array(a)->bytes.data() + start, buf, static_cast<size_t>(len));
}

// The function tables by what JNIEnv and JavaVM point at (their struct names
// differ between the JDK's jni.h and Android's).
using FunctionTable = std::remove_const_t<std::remove_pointer_t<decltype(JNIEnv::functions)>>;
using InvokeTable = std::remove_const_t<std::remove_pointer_t<decltype(JavaVM::functions)>>;
FunctionTable g_functions;
JNIEnv g_env;
InvokeTable g_invoke;
JavaVM g_vm;

jint get_env(JavaVM *, void **env, jint) {
  *env = &g_env;
  return JNI_OK;
}

}  // namespace

bool standin_load(jint (*onload)(JavaVM *, void *)) {
  std::call_once(g_once, [onload] {
    memset(&g_functions, 0, sizeof g_functions);
    g_functions.FindClass = find_class;
    g_functions.RegisterNatives = register_natives;
    g_functions.DeleteLocalRef = delete_local_ref;
    g_functions.ExceptionCheck = exception_check;
    g_functions.GetArrayLength = array_length;
    g_functions.GetByteArrayRegion = get_region;
    g_functions.SetByteArrayRegion = set_region;
    g_functions.NewByteArray = new_byte_array;
    g_env.functions = &g_functions;
    memset(&g_invoke, 0, sizeof g_invoke);
    g_invoke.GetEnv = get_env;
    g_vm.functions = &g_invoke;
    // Both tables must be filled by now, because onload calls back into them before it returns.
    // Later calls ignore their argument and get this first result.
    g_loaded = onload(&g_vm, nullptr) == JNI_VERSION_1_6;
  });
  return g_loaded;
}

JNIEnv *standin_env() { return &g_env; }

void *standin_native_ptr(const char *name) {
  auto it = g_natives.find(name);
  return it == g_natives.end() ? nullptr : it->second;
}

const char *standin_native_sig(const char *name) {
  auto it = g_sigs.find(name);
  return it == g_sigs.end() ? nullptr : it->second.c_str();
}

size_t standin_native_count() { return g_natives.size(); }

jbyteArray standin_array(StandinArray *a) { return reinterpret_cast<jbyteArray>(a); }

bool &standin_pending() { return t_pending; }

// Handles from new_byte_array on this thread dangle after this; arrays wrapped by standin_array
// stay their owner's.
void standin_free_arrays() { t_arrays.clear(); }

// After two bad regions this returns 2, then 0 on the next call.
int standin_take_exceptions() {
  const int n = t_exceptions;
  t_exceptions = 0;
  t_pending = false;
  return n;
}

}  // namespace th
