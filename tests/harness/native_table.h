// The 32 natives of com.quillmark.tessaron.sdk.DeviceNative, by name and JNI
// signature, grouped by subsystem: the one list the JVM suites take their
// method ids from (checked against the library's registration by
// tests/jni/device_registration.cpp).
#pragma once

#include <string.h>

namespace th {

struct NativeSig {
  const char *name;
  const char *sig;
};

constexpr NativeSig kNatives[] = {
    {"nativePrinterFwUpdate", "(Landroid/content/res/AssetManager;Ljava/lang/String;)I"},
    {"nativePrinterProbe", "()I"},
    {"nativePrinterGetModel", "()I"},
    {"nativeFingerPrintInit", "()I"},
    {"nativeFingerPrintDeinit", "()I"},
    {"nativeFingerPrintGetImageWidth", "()I"},
    {"nativeFingerPrintGetImageHeight", "()I"},
    {"nativeFingerPrintGetImage", "([B)I"},
    {"nativeMcrInit", "()I"},
    {"nativeMcrDeInit", "()I"},
    {"nativeMcrQuery", "()I"},
    {"nativeMcrGetTrack", "(I[B)I"},
    {"nativeMcrGetType", "()I"},
    {"nativeSamDebubOn", "(Z)V"},
    {"nativeSamInit", "()I"},
    {"nativeSamDeinit", "()V"},
    {"nativeSamCardOpen", "(II[B)I"},
    {"nativeSamCardClose", "(I)V"},
    {"nativeSamCardDetect", "(I)I"},
    {"nativeSamCardExchange", "(I[BI[BII)I"},
    {"nativeSerialPortOpen", "(Ljava/lang/String;IIICC)Ljava/io/FileDescriptor;"},
    {"nativeSerialPortClose", "(Ljava/io/FileDescriptor;)V"},
    {"nativeSerialPortRead", "(Ljava/io/FileDescriptor;[BI)I"},
    {"nativeSerialPortWrite", "(Ljava/io/FileDescriptor;[BI)I"},
    {"nativeGpioInit", "(I)I"},
    {"nativeGpioDeInit", "(I)V"},
    {"nativeGpioSetMode", "(II)V"},
    {"nativeGpioSetValue", "(II)V"},
    {"nativeGpioGetValue", "(I)I"},
    {"nativeAdcGetValue", "(I)I"},
    {"nativeBitmapToBlackWhite", "(Landroid/graphics/Bitmap;IZ)V"},
    {"nativeBitmapToGrayDithering", "(Landroid/graphics/Bitmap;IZI)V"},
};

// The signature of a native by name, or null.
inline const char *native_sig(const char *name) {
  for (const NativeSig &n : kNatives)
    if (strcmp(n.name, name) == 0) return n.sig;
  return nullptr;
}

}  // namespace th
