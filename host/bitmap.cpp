// Bitmap access on the host: a Java android.graphics.Bitmap with public fields
// width, height, stride, format, a direct ByteBuffer "pixels", and
// infoResult / lockResult (a negative value makes the matching call fail with
// it). lockCount counts the locks now held and unlockCount every unlock, so a
// caller's lock discipline can be checked.
#include <android/bitmap.h>

#define HOST_API extern "C" __attribute__((visibility("default")))

namespace {

jint get_int(JNIEnv *env, jobject obj, jclass cls, const char *name) {
  jfieldID f = env->GetFieldID(cls, name, "I");
  return f ? env->GetIntField(obj, f) : 0;
}

void add_int(JNIEnv *env, jobject obj, jclass cls, const char *name, jint delta) {
  jfieldID f = env->GetFieldID(cls, name, "I");
  if (f) env->SetIntField(obj, f, env->GetIntField(obj, f) + delta);
}

}  // namespace

HOST_API int AndroidBitmap_getInfo(JNIEnv *env, jobject jbitmap, AndroidBitmapInfo *info) {
  if (env == nullptr || jbitmap == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jclass cls = env->GetObjectClass(jbitmap);
  const jint forced = get_int(env, jbitmap, cls, "infoResult");
  if (forced < 0) {
    env->DeleteLocalRef(cls);
    return forced;
  }
  if (info != nullptr) {
    info->width = static_cast<uint32_t>(get_int(env, jbitmap, cls, "width"));
    info->height = static_cast<uint32_t>(get_int(env, jbitmap, cls, "height"));
    info->stride = static_cast<uint32_t>(get_int(env, jbitmap, cls, "stride"));
    info->format = get_int(env, jbitmap, cls, "format");
    info->flags = 0;
  }
  env->DeleteLocalRef(cls);
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

HOST_API int AndroidBitmap_lockPixels(JNIEnv *env, jobject jbitmap, void **addr) {
  if (env == nullptr || jbitmap == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jclass cls = env->GetObjectClass(jbitmap);
  const jint forced = get_int(env, jbitmap, cls, "lockResult");
  if (forced < 0) {
    env->DeleteLocalRef(cls);
    return forced;
  }
  jfieldID f = env->GetFieldID(cls, "pixels", "Ljava/nio/ByteBuffer;");
  jobject buffer = f ? env->GetObjectField(jbitmap, f) : nullptr;
  void *pixels = buffer ? env->GetDirectBufferAddress(buffer) : nullptr;
  if (buffer) env->DeleteLocalRef(buffer);
  if (pixels == nullptr) {
    env->DeleteLocalRef(cls);
    return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  }
  add_int(env, jbitmap, cls, "lockCount", 1);
  env->DeleteLocalRef(cls);
  if (addr != nullptr) *addr = pixels;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

HOST_API int AndroidBitmap_unlockPixels(JNIEnv *env, jobject jbitmap) {
  if (env == nullptr || jbitmap == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jclass cls = env->GetObjectClass(jbitmap);
  add_int(env, jbitmap, cls, "lockCount", -1);
  add_int(env, jbitmap, cls, "unlockCount", 1);
  env->DeleteLocalRef(cls);
  return ANDROID_BITMAP_RESULT_SUCCESS;
}
