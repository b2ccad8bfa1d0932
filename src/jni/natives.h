// The native methods of com/quillmark/tessaron/sdk/DeviceNative, in the order
// of the registration table. They are bound by RegisterNatives, never by
// symbol name, so none of them is exported.
#pragma once

#include <jni.h>

// printer
jint nativePrinterFwUpdate(JNIEnv *env, jclass cls, jobject asset_manager, jstring name);
jint nativePrinterProbe(JNIEnv *env, jclass cls);
jint nativePrinterGetModel(JNIEnv *env, jclass cls);
// fingerprint
jint nativeFingerPrintInit(JNIEnv *env, jclass cls);
jint nativeFingerPrintDeinit(JNIEnv *env, jclass cls);
jint nativeFingerPrintGetImageWidth(JNIEnv *env, jclass cls);
jint nativeFingerPrintGetImageHeight(JNIEnv *env, jclass cls);
jint nativeFingerPrintGetImage(JNIEnv *env, jclass cls, jbyteArray image);
// magnetic card reader
jint nativeMcrInit(JNIEnv *env, jclass cls);
jint nativeMcrDeInit(JNIEnv *env, jclass cls);
jint nativeMcrQuery(JNIEnv *env, jclass cls);
jint nativeMcrGetTrack(JNIEnv *env, jclass cls, jint track, jbyteArray data);
jint nativeMcrGetType(JNIEnv *env, jclass cls);
// contact card reader
void nativeSamDebubOn(JNIEnv *env, jclass cls, jboolean on);
jint nativeSamInit(JNIEnv *env, jclass cls);
void nativeSamDeinit(JNIEnv *env, jclass cls);
jint nativeSamCardOpen(JNIEnv *env, jclass cls, jint slot, jint mode, jbyteArray atr);
void nativeSamCardClose(JNIEnv *env, jclass cls, jint slot);
jint nativeSamCardDetect(JNIEnv *env, jclass cls, jint slot);
jint nativeSamCardExchange(JNIEnv *env, jclass cls, jint slot, jbyteArray apdu, jint apdu_len,
                           jbyteArray response, jint response_cap, jint timeout_ms);
// serial ports
jobject nativeSerialPortOpen(JNIEnv *env, jclass cls, jstring path, jint speed, jint data_bits,
                             jint stop_bits, jchar parity, jchar flow);
void nativeSerialPortClose(JNIEnv *env, jclass cls, jobject port);
jint nativeSerialPortRead(JNIEnv *env, jclass cls, jobject port, jbyteArray data, jint length);
jint nativeSerialPortWrite(JNIEnv *env, jclass cls, jobject port, jbyteArray data, jint length);
// GPIO and ADC
jint nativeGpioInit(JNIEnv *env, jclass cls, jint gpio);
void nativeGpioDeInit(JNIEnv *env, jclass cls, jint gpio);
void nativeGpioSetMode(JNIEnv *env, jclass cls, jint gpio, jint mode);
void nativeGpioSetValue(JNIEnv *env, jclass cls, jint gpio, jint value);
jint nativeGpioGetValue(JNIEnv *env, jclass cls, jint gpio);
jint nativeAdcGetValue(JNIEnv *env, jclass cls, jint channel);
// bitmaps
void nativeBitmapToBlackWhite(JNIEnv *env, jclass cls, jobject bitmap, jint threshold,
                              jboolean invert);
void nativeBitmapToGrayDithering(JNIEnv *env, jclass cls, jobject bitmap, jint threshold,
                                 jboolean invert, jint type);
