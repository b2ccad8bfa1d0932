// Load entry: binds the natives of DeviceNative by an explicit table.
#include <jni.h>

#include "jni/natives.h"
#include "jni/tessaron_log.h"

namespace {

constexpr char kClassName[] = "com/quillmark/tessaron/sdk/DeviceNative";
// TESSARON_VERSION is the project version (CMakeLists.txt), given by the build.
constexpr char kVersion[] = "sdk v" TESSARON_VERSION;

// OpenJDK declares the name and signature fields as char*, Android as const char*.
#define TESSARON_NATIVE(name, signature) \
  { const_cast<char *>(#name), const_cast<char *>(signature), reinterpret_cast<void *>(name) }

const JNINativeMethod kMethods[] = {
    TESSARON_NATIVE(nativePrinterFwUpdate, "(Landroid/content/res/AssetManager;Ljava/lang/String;)I"),
    TESSARON_NATIVE(nativePrinterProbe, "()I"),
    TESSARON_NATIVE(nativePrinterGetModel, "()I"),
    TESSARON_NATIVE(nativeFingerPrintInit, "()I"),
    TESSARON_NATIVE(nativeFingerPrintDeinit, "()I"),
    TESSARON_NATIVE(nativeFingerPrintGetImageWidth, "()I"),
    TESSARON_NATIVE(nativeFingerPrintGetImageHeight, "()I"),
    TESSARON_NATIVE(nativeFingerPrintGetImage, "([B)I"),
    TESSARON_NATIVE(nativeMcrInit, "()I"),
    TESSARON_NATIVE(nativeMcrDeInit, "()I"),
    TESSARON_NATIVE(nativeMcrQuery, "()I"),
    TESSARON_NATIVE(nativeMcrGetTrack, "(I[B)I"),
    TESSARON_NATIVE(nativeMcrGetType, "()I"),
    TESSARON_NATIVE(nativeSamDebubOn, "(Z)V"),
    TESSARON_NATIVE(nativeSamInit, "()I"),
    TESSARON_NATIVE(nativeSamDeinit, "()V"),
    TESSARON_NATIVE(nativeSamCardOpen, "(II[B)I"),
    TESSARON_NATIVE(nativeSamCardClose, "(I)V"),
    TESSARON_NATIVE(nativeSamCardDetect, "(I)I"),
    TESSARON_NATIVE(nativeSamCardExchange, "(I[BI[BII)I"),
    TESSARON_NATIVE(nativeSerialPortOpen, "(Ljava/lang/String;IIICC)Ljava/io/FileDescriptor;"),
    TESSARON_NATIVE(nativeSerialPortClose, "(Ljava/io/FileDescriptor;)V"),
    TESSARON_NATIVE(nativeSerialPortRead, "(Ljava/io/FileDescriptor;[BI)I"),
    TESSARON_NATIVE(nativeSerialPortWrite, "(Ljava/io/FileDescriptor;[BI)I"),
    TESSARON_NATIVE(nativeGpioInit, "(I)I"),
    TESSARON_NATIVE(nativeGpioDeInit, "(I)V"),
    TESSARON_NATIVE(nativeGpioSetMode, "(II)V"),
    TESSARON_NATIVE(nativeGpioSetValue, "(II)V"),
    TESSARON_NATIVE(nativeGpioGetValue, "(I)I"),
    TESSARON_NATIVE(nativeAdcGetValue, "(I)I"),
    TESSARON_NATIVE(nativeBitmapToBlackWhite, "(Landroid/graphics/Bitmap;IZ)V"),
    TESSARON_NATIVE(nativeBitmapToGrayDithering, "(Landroid/graphics/Bitmap;IZI)V"),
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
