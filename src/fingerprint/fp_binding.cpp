// Java binding of the fingerprint sensor: the model comes from "ro.fp.type",
// the descriptor is kept from Init to Deinit.
#include <jni.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>

#include "fingerprint/fingerprint.h"
#include "jni/natives.h"
#include "tessaron.h"

int fp_device_fd = 0;
unsigned char fp_device_open = 0;

namespace {

constexpr char kFpDevice[] = "/dev/fingerprint";
constexpr char kFpTypeProperty[] = "ro.fp.type";
constexpr char kFpModel1Type[] = "fpc1020";
constexpr int kFpPropertySize = 92;

}  // namespace

int fp_property_model() {
  char value[kFpPropertySize];
  memset(value, 0, sizeof value);
  __system_property_get(kFpTypeProperty, value);
  return strncmp(value, kFpModel1Type, sizeof kFpModel1Type - 1) == 0 ? 1 : 0;
}

jint nativeFingerPrintInit(JNIEnv *, jclass) {
  const GateGuard guard(&fp_gate);
  // A second Init would otherwise lose the earlier descriptor.
  if (fp_device_open == 1) {
    fp_close_sensor(fp_device_fd);
    fp_device_open = 0;
  }
  const int fd = fp_open_sensor(kFpDevice, fp_property_model());
  fp_device_fd = fd;
  if (fd <= 0) return -1;
  fp_device_open = 1;
  return 0;
}

jint nativeFingerPrintDeinit(JNIEnv *, jclass) {
  // Announced before queuing: a capture on the binding's descriptor ends
  // instead of waiting on.
  FpDeinitNotice notice;
  fp_deinit_announce(&notice, true, 0);
  const GateGuard guard(&fp_gate);
  int r = -1;
  if (fp_device_open == 1) {
    r = fp_close_sensor(fp_device_fd);
    fp_device_open = 0;
    fp_device_fd = 0;
  }
  fp_deinit_withdraw(&notice);
  return r;
}

jint nativeFingerPrintGetImageWidth(JNIEnv *, jclass) {
  return fp_property_model() == 1 ? 192 : 152;
}

jint nativeFingerPrintGetImageHeight(JNIEnv *, jclass) {
  return fp_property_model() == 1 ? 192 : 200;
}

// Captures one image into the array as a whole BMP from index 0 and returns
// its verdict (0, 1 or 2); 9 when the capture fails (array untouched); -1
// for a closed sensor, a null array or one shorter than the BMP (untouched).
jint nativeFingerPrintGetImage(JNIEnv *env, jclass, jbyteArray image) {
  const GateGuard guard(&fp_gate);
  if (fp_device_open != 1 || image == nullptr) return -1;
  const int width = fp_get_width();
  const int height = fp_get_height();
  const jsize size = kFpHeaderSize + width * height;
  if (env->GetArrayLength(image) < size) return -1;
  unsigned char *bmp = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
  if (bmp == nullptr) return 9;
  const int verdict = fp_capture(fp_device_fd, bmp);
  if (verdict != 9) env->SetByteArrayRegion(image, 0, size, reinterpret_cast<const jbyte *>(bmp));
  free(bmp);
  return verdict;
}
