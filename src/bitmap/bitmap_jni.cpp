// The bitmap natives: both check and lock the Java bitmap the same way, then
// convert its pixels in place.
#include <android/bitmap.h>
#include <stdint.h>

#include "bitmap/bitmap.h"
#include "jni/natives.h"
#include "jni/tessaron_log.h"

namespace {

// Fills info and base with the bitmap's locked RGBA_8888 pixels, logging why
// when it cannot; on false nothing is locked.
bool bitmap_lock_rgba(JNIEnv *env, jobject bitmap, AndroidBitmapInfo *info, uint8_t **base) {
  int result = AndroidBitmap_getInfo(env, bitmap, info);
  if (result < 0) {
    TLOGE("AndroidBitmap_getInfo() failed ! error=%d", result);
    return false;
  }
  if (info->format != ANDROID_BITMAP_FORMAT_RGBA_8888) {
    TLOGE("Bitmap format is not RGBA_8888 !");
    return false;
  }
  void *pixels = nullptr;
  result = AndroidBitmap_lockPixels(env, bitmap, &pixels);
  if (result < 0) {
    TLOGE("AndroidBitmap_lockPixels() failed ! error=%d", result);
    return false;
  }
  *base = static_cast<uint8_t *>(pixels);
  return true;
}

}  // namespace

void nativeBitmapToBlackWhite(JNIEnv *env, jclass, jobject bitmap, jint threshold,
                              jboolean invert) {
  AndroidBitmapInfo info{};
  uint8_t *base = nullptr;
  if (!bitmap_lock_rgba(env, bitmap, &info, &base)) return;
  bitmap_black_white(base, info.width, info.height, info.stride, threshold, invert != JNI_FALSE);
  AndroidBitmap_unlockPixels(env, bitmap);
}

void nativeBitmapToGrayDithering(JNIEnv *env, jclass, jobject bitmap, jint threshold,
                                 jboolean invert, jint type) {
  AndroidBitmapInfo info{};
  uint8_t *base = nullptr;
  if (!bitmap_lock_rgba(env, bitmap, &info, &base)) return;
  // Without memory for the error rows the bitmap is left untouched; either
  // way the lock is given back.
  bitmap_dither(base, info.width, info.height, info.stride, threshold, invert != JNI_FALSE, type);
  AndroidBitmap_unlockPixels(env, bitmap);
}
