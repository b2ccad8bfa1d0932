// Fingerprint sensor driver: model 0 (152 x 200) on spidev, model 1
// (192 x 192) by a plain read of its node. Every capture is handed out as an
// 8-bit gray BMP with the quality verdict of its pixels.
#include <fcntl.h>
#include <pthread.h>
#include <linux/spi/spidev.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fingerprint/fingerprint.h"
#include "tessaron.h"

std::atomic<int> fp_sensor_model{-1};
Gate fp_gate;

namespace {

// The deinits between their announce and their withdraw, under fp_notices_lock.
pthread_mutex_t fp_notices_lock = PTHREAD_MUTEX_INITIALIZER;
FpDeinitNotice *fp_notices = nullptr;

}  // namespace

void fp_deinit_announce(FpDeinitNotice *notice, bool binding, int fd) {
  notice->binding = binding;
  notice->fd = fd;
  notice->prev = nullptr;
  pthread_mutex_lock(&fp_notices_lock);
  notice->next = fp_notices;
  if (fp_notices != nullptr) fp_notices->prev = notice;
  fp_notices = notice;
  pthread_mutex_unlock(&fp_notices_lock);
}

void fp_deinit_withdraw(FpDeinitNotice *notice) {
  pthread_mutex_lock(&fp_notices_lock);
  if (notice->prev != nullptr) notice->prev->next = notice->next;
  else fp_notices = notice->next;
  if (notice->next != nullptr) notice->next->prev = notice->prev;
  pthread_mutex_unlock(&fp_notices_lock);
}

bool fp_deinit_waits_for(int fd) {
  // The binding's state changes only under fp_gate, which the caller holds.
  const bool binding = fp_device_open == 1 && fp_device_fd == fd;
  bool found = false;
  pthread_mutex_lock(&fp_notices_lock);
  for (const FpDeinitNotice *n = fp_notices; n != nullptr && !found; n = n->next)
    found = n->binding ? binding : n->fd == fd;
  pthread_mutex_unlock(&fp_notices_lock);
  return found;
}

const fp_sensor_row fp_sensor_table[kFpModelCount] = {
    {0, 152, 200},
    {1, 192, 192},
};

namespace {

constexpr int kModel1Bytes = 192 * 192;
constexpr int kModel1Attempts = 5;
constexpr useconds_t kModel1PauseUs = 20000;
constexpr int kStageSize = 4096;
// Model 0's pixels come in seven full pieces and one of 1728 bytes.
constexpr int kModel0Pieces = 8;
constexpr int kModel0LastPiece = 30400 - 7 * kStageSize;
constexpr int kIdentLength = 16;
constexpr int kIdentByte = 7;
constexpr unsigned char kIdentValue = 0x12;
constexpr int kStartFailureCode = 322;

void fp_put16(unsigned char *at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

void fp_put32(unsigned char *at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
  at[2] = static_cast<unsigned char>(v >> 16);
  at[3] = static_cast<unsigned char>(v >> 24);
}

// One SPI message of one two-byte transfer; the device's own speed and word
// size apply, so every other field stays zero.
int fp_spi_message(int fd, unsigned char b0, unsigned char b1, unsigned char *rx,
                   uint16_t delay_usecs) {
  unsigned char tx[2] = {b0, b1};
  struct spi_ioc_transfer xfer;
  memset(&xfer, 0, sizeof xfer);
  xfer.tx_buf = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tx));
  xfer.rx_buf = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rx));
  xfer.len = 2;
  xfer.delay_usecs = delay_usecs;
  return ioctl(fd, SPI_IOC_MESSAGE(1), &xfer);
}

// Byte 7 of the identification block names the sensor.
bool fp_identify(int fd) {
  unsigned char rx[2] = {0, 0};
  if (fp_spi_message(fd, 0x50, 0x00, rx, 0) < 0) return false;
  if (fp_spi_message(fd, 0x20, 0x00, rx, 0) < 0) return false;
  unsigned char block[kIdentLength];
  if (read(fd, block, sizeof block) != kIdentLength) return false;
  return block[kIdentByte] == kIdentValue;
}

int fp_read_model1(int fd, unsigned char *out) {
  fp_write_bmp_header(out, 192, 192);
  unsigned char *capture = static_cast<unsigned char *>(malloc(kModel1Bytes));
  if (capture == nullptr) return 9;
  bool got = false;
  for (int attempt = 0; attempt < kModel1Attempts && !got; ++attempt) {
    usleep(kModel1PauseUs);
    got = read(fd, capture, kModel1Bytes) == kModel1Bytes;
  }
  if (!got) {
    usleep(kModel1PauseUs);
    free(capture);
    return 9;
  }
  memcpy(out + kFpHeaderSize, capture, kModel1Bytes);
  const int verdict = fp_image_quality(capture, 192, 192);
  free(capture);
  return verdict;
}

int fp_read_model0(int fd, unsigned char *out) {
  const fp_sensor_row &row = fp_sensor_table[0];
  unsigned char rx[2] = {0, 0};
  if (fp_spi_message(fd, 0x75, 0x7F, rx, 0) < 0) {
    printf("SPI_IOC_MESSAGE %d\n", kStartFailureCode);
    fflush(stdout);
    return 9;
  }
  if (fp_spi_message(fd, 0x76, 0x02, rx, 0) < 0) return 9;
  if (fp_spi_message(fd, 0x77, 0x00, rx, 0) < 0) return 9;
  if (fp_spi_message(fd, 0x11, 0x00, rx, 100) < 0) return 9;
  // No time-out: on the device this is also the wait for a finger. A deinit
  // of this descriptor ends it.
  for (;;) {
    if (fp_spi_message(fd, 0x21, 0x00, rx, 0) < 0) return 9;
    if (rx[0] == 1) break;
    if (fp_deinit_waits_for(fd)) return 9;
    usleep(kFpReadyPollUs);
  }
  if (fp_spi_message(fd, 0x20, 0x00, rx, 0) < 0) return 9;

  fp_write_bmp_header(out, row.width, row.height);
  unsigned char stage[kStageSize];
  for (int k = 0; k < kModel0Pieces; ++k) {
    const int want = k + 1 < kModel0Pieces ? kStageSize : kModel0LastPiece;
    memset(stage, 0, sizeof stage);
    if (read(fd, stage, static_cast<size_t>(want)) != want) return 9;
    memcpy(out + kFpHeaderSize + size_t{kStageSize} * static_cast<size_t>(k), stage,
           static_cast<size_t>(want));
  }
  return fp_image_quality(out + kFpHeaderSize, static_cast<int>(row.width),
                          static_cast<int>(row.height));
}

}  // namespace

const unsigned char fp_gray_palette[256][4] = {
#define FP_ROW(i) {(i), (i), (i), 0}
#define FP_ROW4(i) FP_ROW(i), FP_ROW((i) + 1), FP_ROW((i) + 2), FP_ROW((i) + 3)
#define FP_ROW16(i) FP_ROW4(i), FP_ROW4((i) + 4), FP_ROW4((i) + 8), FP_ROW4((i) + 12)
#define FP_ROW64(i) FP_ROW16(i), FP_ROW16((i) + 16), FP_ROW16((i) + 32), FP_ROW16((i) + 48)
    FP_ROW64(0), FP_ROW64(64), FP_ROW64(128), FP_ROW64(192),
#undef FP_ROW64
#undef FP_ROW16
#undef FP_ROW4
#undef FP_ROW
};

void fp_write_bmp_header(unsigned char *out, uint32_t width, uint32_t height) {
  const uint32_t image = width * height;
  out[0] = 'B';
  out[1] = 'M';
  fp_put32(out + 2, kFpHeaderSize + image);  // file size
  fp_put16(out + 6, 0);                      // reserved
  fp_put16(out + 8, 0);                      // reserved
  fp_put32(out + 10, kFpHeaderSize);         // offset of the pixels
  fp_put32(out + 14, 40);                    // info header size
  fp_put32(out + 18, width);
  fp_put32(out + 22, height);  // positive: first received row drawn at the bottom
  fp_put16(out + 26, 1);       // colour planes
  fp_put16(out + 28, 8);       // bits per pixel
  fp_put32(out + 30, 0);       // no compression
  fp_put32(out + 34, image);   // image size
  fp_put32(out + 38, 0);       // horizontal resolution
  fp_put32(out + 42, 0);       // vertical resolution
  fp_put32(out + 46, 0);       // colours used
  fp_put32(out + 50, 0);       // important colours
  memcpy(out + 54, fp_gray_palette, sizeof fp_gray_palette);
}

int fp_open_sensor(const char *path, int model) {
  if (path == nullptr) return -1;
  // Only the two table rows exist; any other model would index past them later.
  if (model != 0 && model != 1) return -1;
  const int fd = open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  // Selected before identification: a failed one still leaves the model set.
  fp_sensor_model = model;
  if (model == 1) return fd;
  if (fp_identify(fd)) return fd;
  if (fd != 0) close(fd);
  return -1;
}

int fp_close_sensor(int fd) { return close(fd); }

int fp_capture(int fd, unsigned char *buffer) {
  const int model = fp_sensor_model.load();
  // Before any model is selected there is no row to read by.
  if (model != 0 && model != 1) return 9;
  if (fd < 0 || buffer == nullptr) return 9;
  return model == 1 ? fp_read_model1(fd, buffer) : fp_read_model0(fd, buffer);
}

extern "C" TESSARON_API int fp_init(const char *path, int model) {
  const GateGuard guard(&fp_gate);
  return fp_open_sensor(path, model);
}

extern "C" TESSARON_API int fp_deinit(int fd) {
  // Announced before queuing: a capture on fd ends instead of waiting on.
  FpDeinitNotice notice;
  fp_deinit_announce(&notice, false, fd);
  const GateGuard guard(&fp_gate);
  const int result = fp_close_sensor(fd);
  fp_deinit_withdraw(&notice);
  return result;
}

extern "C" TESSARON_API int fp_read(int fd, unsigned char *buffer) {
  const GateGuard guard(&fp_gate);
  return fp_capture(fd, buffer);
}

// One read of the model, without the lock: a size query must not wait for a
// capture that is waiting for a finger.
extern "C" TESSARON_API int fp_get_width() {
  const int model = fp_sensor_model.load();
  if (model != 0 && model != 1) return 0;
  return static_cast<int>(fp_sensor_table[model].width);
}

extern "C" TESSARON_API int fp_get_height() {
  const int model = fp_sensor_model.load();
  if (model != 0 && model != 1) return 0;
  return static_cast<int>(fp_sensor_table[model].height);
}
