// Printer firmware update from an application asset, in blocks of 256 bytes.
#include <android/asset_manager.h>
#include <android/asset_manager_jni.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "jni/natives.h"
#include "printer/printer.h"
#include "tessaron.h"

namespace {

enum Handshake { kAnswered, kSilent, kHeld };

// One device-query exchange at most twice: answered when anything came (a
// read error counts as an answer too); held when the printer did not let
// the query out. The answer is gathered whole, so that no rest of it comes
// after the next frame as that frame's answer.
Handshake printer_handshake(int fd, int speed) {
  uint8_t answer[kPrinterAnswerSize];
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (printer_send_frame(fd, kFrameDeviceQuery) == UART_STALLED) return kHeld;
    memset(answer, 0, sizeof answer);
    if (printer_gather_upto(fd, answer, kPrinterAnswerSize, kPrinterJudgedByte, speed) != 0)
      return kAnswered;
  }
  return kSilent;
}

// Opens the line at 115200 with a printer on it, moving a printer found at
// 9600 to 115200 first. The descriptor, or -1 with nothing left open.
int printer_reach() {
  int fd = printer_open_line(kPrinterSpeed);
  if (fd < 1) return -1;
  const Handshake fast = printer_handshake(fd, kPrinterSpeed);
  if (fast == kAnswered) return fd;
  printer_close_line(fd);
  if (fast == kHeld) return -1;

  fd = printer_open_line(kPrinterFallbackSpeed);
  if (fd < 1) return -1;
  if (printer_handshake(fd, kPrinterFallbackSpeed) != kAnswered ||
      printer_send_frame(fd, kFrameSetLineSpeed) == UART_STALLED) {
    printer_close_line(fd);
    return -1;
  }
  uint8_t answer[kPrinterAnswerSize];
  memset(answer, 0, sizeof answer);
  // the answer whole, then the silence that lets the printer change its speed
  printer_gather_upto(fd, answer, kPrinterAnswerSize, kPrinterJudgedByte, kPrinterFallbackSpeed);
  printer_read(fd, answer, sizeof answer, kPrinterFallbackSpeed);
  printer_close_line(fd);
  fd = printer_open_line(kPrinterSpeed);
  return fd < 1 ? -1 : fd;
}

// The whole asset in a malloc'd buffer, or null. The image must be complete:
// a short read would send uninitialised memory to the printer as firmware.
// A deflated asset may come in pieces, so reads go on until the length has
// arrived; one that yields nothing (or an error) before that ends the load.
uint8_t *printer_load_image(JNIEnv *env, jobject asset_manager, const char *name, int *length) {
  if (asset_manager == nullptr) return nullptr;
  AAssetManager *manager = AAssetManager_fromJava(env, asset_manager);
  if (manager == nullptr) return nullptr;
  AAsset *asset = AAssetManager_open(manager, name, AASSET_MODE_UNKNOWN);
  if (asset == nullptr) return nullptr;
  const off_t size = AAsset_getLength(asset);
  // The image is counted in 32 bits; a larger one must not wrap to a small count.
  if (size <= 0 || size > INT_MAX) {
    AAsset_close(asset);
    return nullptr;
  }
  const int n = static_cast<int>(size);
  uint8_t *image = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
  if (image == nullptr) {
    AAsset_close(asset);
    return nullptr;
  }
  int got = 0;
  while (got < n) {
    const int r = AAsset_read(asset, image + got, static_cast<size_t>(n - got));
    if (r <= 0 || r > n - got) break;
    got += r;
  }
  AAsset_close(asset);
  if (got != n) {
    free(image);
    return nullptr;
  }
  *length = n;
  return image;
}

enum BlockOutcome { kBlockLost = -1, kBlockUnconfirmed = 0, kBlockConfirmed = 1 };

// Sends one block. Confirmed when its answer carried the header check in
// byte 10; the byte must have arrived: block 211's check is 0, which a
// missing answer would match. Lost when the line refused or held the bytes
// (the printer is gone or never lets them out): no resend can help, and the
// update must not end as done.
BlockOutcome printer_send_block(int fd, const uint8_t *header, const uint8_t *data) {
  printer_discard_input(fd);
  if (printer_write(fd, header, kPrinterHeaderSize) < 0 ||
      printer_write(fd, data, kPrinterBlockSize) < 0)
    return kBlockLost;
  uint8_t answer[kPrinterAnswerSize];
  memset(answer, 0, sizeof answer);
  const int n = printer_gather(fd, answer);
  return n > kPrinterJudgedByte && answer[10] == header[10] ? kBlockConfirmed : kBlockUnconfirmed;
}

// The begin-update exchange: the answer's length as gathered, or
// UART_STALLED when the frame was held back.
int printer_begin(int fd, uint8_t answer[kPrinterAnswerSize]) {
  printer_discard_input(fd);
  if (printer_send_frame(fd, kFrameBeginUpdate) == UART_STALLED) return UART_STALLED;
  return printer_gather(fd, answer);
}

}  // namespace

void printer_fill_block(uint8_t header[kPrinterHeaderSize], uint8_t data[kPrinterBlockSize],
                        const uint8_t *image, int length, int index) {
  const int offset = index * kPrinterBlockSize;
  const int left = length - offset;
  if (left >= kPrinterBlockSize) {
    memcpy(data, image + offset, kPrinterBlockSize);
  } else {
    memset(data, 0xFF, kPrinterBlockSize);
    if (left > 0) memcpy(data, image + offset, static_cast<size_t>(left));
  }
  memcpy(header, kPrinterBlockHeader, kPrinterHeaderSize);
  header[5] = static_cast<uint8_t>(index & 0xFF);
  header[10] = printer_xor(header, 10);
  header[11] = printer_xor(data, kPrinterBlockSize);
}

int printer_send_image(int fd, const uint8_t *image, int length) {
  uint8_t answer[kPrinterAnswerSize];
  memset(answer, 0, sizeof answer);
  int begun = printer_begin(fd, answer);
  if (begun == 0) begun = printer_begin(fd, answer);
  if (begun == UART_STALLED || (answer[10] & 0x7F) != kPrinterUpdateReady) return -1;

  uint8_t header[kPrinterHeaderSize];
  uint8_t data[kPrinterBlockSize];
  const int full = length / kPrinterBlockSize;
  for (int index = 0; index < full; ++index) {
    printer_fill_block(header, data, image, length, index);
    // A full block is resent once; its second answer is not judged, since
    // XON/XOFF on the line swallows the acknowledgement bytes 0x11 and 0x13.
    BlockOutcome sent = printer_send_block(fd, header, data);
    if (sent == kBlockUnconfirmed) sent = printer_send_block(fd, header, data);
    if (sent == kBlockLost) return -1;
  }
  if (length % kPrinterBlockSize != 0) {
    printer_fill_block(header, data, image, length, full);
    if (printer_send_block(fd, header, data) != kBlockConfirmed) return -1;
  }

  printer_discard_input(fd);
  if (printer_send_frame(fd, kFrameEndUpdate) < 0) return -1;
  // Not judged, but taken whole: its rest would otherwise wait on the line
  // for the next call.
  memset(answer, 0, sizeof answer);
  printer_gather(fd, answer);
  return 0;
}

jint nativePrinterFwUpdate(JNIEnv *env, jclass, jobject asset_manager, jstring name) {
  const GateGuard guard(&printer_gate);
  if (name == nullptr) return -1;
  const char *chars = env->GetStringUTFChars(name, nullptr);
  if (chars == nullptr) return -1;

  const int fd = printer_reach();
  if (fd < 1) {
    env->ReleaseStringUTFChars(name, chars);
    return -1;
  }
  int length = 0;
  uint8_t *image = printer_load_image(env, asset_manager, chars, &length);
  env->ReleaseStringUTFChars(name, chars);
  if (image == nullptr) {
    printer_close_line(fd);
    return -1;
  }
  const int result = printer_send_image(fd, image, length);
  free(image);
  printer_close_line(fd);
  return result;
}
