// Load entry: binds the natives of DeviceNative by the table of natives.
#include <jni.h>

#include "jni/natives.h"
#include "jni/tessaron_log.h"

namespace {

constexpr char kClassName[] = "com/quillmark/tessaron/sdk/DeviceNative";
// TESSARON_VERSION is the project version (CMakeLists.txt), given by the build.
constexpr char kVersion[] = "sdk v" TESSARON_VERSION;

// OpenJDK declares the name and signature fields as char*, Android as const char*.
#define TESSARON_NATIVE(subsystem, name, signature, result, parameters) \
  {const_cast<char *>(#name), const_cast<char *>(signature), reinterpret_cast<void *>(name)},

// Every row of the table of natives (src/jni/natives.txt), in its order.
const JNINativeMethod kMethods[] = {
#include "jni/natives.inc"
};

#undef TESSARON_NATIVE

constexpr jint kMethodCount = static_cast<jint>(sizeof(kMethods) / sizeof(kMethods[0]));

}  // namespace

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
    TLOGE("ERROR: GetEnv failed");
    return -1;
  }
  jclass cls = env->FindClass(kClassName);
  if (cls == nullptr) {
    TLOGE("Native registration unable to find class '%s'", kClassName);
    TLOGE("ERROR: registerNatives failed");
    return -1;
  }
  if (env->RegisterNatives(cls, kMethods, kMethodCount) < 0) {
    TLOGE("RegisterNatives failed for '%s'", kClassName);
    TLOGE("ERROR: registerNatives failed");
    return -1;
  }
  env->DeleteLocalRef(cls);
  TLOGI("%s", kVersion);
  return JNI_VERSION_1_6;
}
