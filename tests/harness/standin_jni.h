// A stand-in virtual machine for calling the shipped library's natives
// without a JVM, so that ThreadSanitizer, LeakSanitizer and valgrind can watch
// them: JNI_OnLoad registers its table with it, and it serves the few calls
// those natives make (FindClass, RegisterNatives, DeleteLocalRef,
// ExceptionCheck and byte arrays), and NewByteArray for the tests' own
// arrays. Every other entry is null, so a native that needs more crashes the
// test at once instead of passing unnoticed.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace th {

struct StandinArray {
  std::vector<uint8_t> bytes;
  int set_calls = 0;  // SetByteArrayRegion calls on it, bad regions included
};

// Runs onload (the library's JNI_OnLoad) once with the stand-in VM; true when
// it returned JNI_VERSION_1_6.
bool standin_load(jint (*onload)(JavaVM *, void *));
JNIEnv *standin_env();
// The registered function of a native, or null; its registered signature,
// or null; and how many natives were registered.
void *standin_native_ptr(const char *name);
const char *standin_native_sig(const char *name);
size_t standin_native_count();
template <class F>
F standin_native(const char *name) {
  return reinterpret_cast<F>(standin_native_ptr(name));
}
jbyteArray standin_array(StandinArray *a);
// Frees the arrays NewByteArray made on this thread: the scenario that made
// them is over.
void standin_free_arrays();
// The array-bounds "exception" the platform would have raised on this
// thread (a region outside the array); the test clears it.
bool &standin_pending();
// Bad regions on this thread since the last call; clears the pending one.
int standin_take_exceptions();

}  // namespace th
