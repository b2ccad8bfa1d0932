// GPIO lines through the kernel's sysfs files and ADC channels through their
// character devices. Every call opens, writes or reads one short text and
// closes again; nothing is kept between calls.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "jni/natives.h"

namespace {

constexpr char kGpioRoot[] = "/sys/class/gpio";

// The drivers need a moment to act on a write before the file is closed.
constexpr useconds_t kExportSettleUs = 10000;
constexpr useconds_t kSettleUs = 5000;

// Writes text (no terminator) to path, then sleeps, syncs and closes in that
// order. Returns the write's result, or 0 when the file cannot be opened.
ssize_t gpio_write_text(const char *path, const char *text, useconds_t settle_us) {
  const int fd = open(path, O_WRONLY);
  if (fd <= 0) return 0;
  const ssize_t written = write(fd, text, strlen(text));
  usleep(settle_us);
  fsync(fd);
  close(fd);
  return written;
}

// Reads at most cap - 1 bytes of path and parses them as a C integer
// (decimal, 0x hex or 0 octal). A file that cannot be opened or read gives 0.
int gpio_read_number(const char *path, char *text, size_t cap, useconds_t settle_us) {
  const int fd = open(path, O_RDONLY);
  if (fd <= 0) return 0;
  const ssize_t n = read(fd, text, cap - 1);
  if (settle_us != 0) usleep(settle_us);
  long value = 0;
  if (n >= 0) {
    text[n] = '\0';
    value = strtol(text, nullptr, 0);
  }
  close(fd);
  return static_cast<int>(value);
}

// Export and unexport take the same line-number text.
ssize_t gpio_line_control(bool do_export, jint gpio, useconds_t settle_us) {
  char path[32];
  char text[6];
  snprintf(text, sizeof text, "%d", static_cast<int>(gpio));
  if (do_export)
    snprintf(path, sizeof path, "%s/export", kGpioRoot);
  else
    snprintf(path, sizeof path, "%s/unexport", kGpioRoot);
  return gpio_write_text(path, text, settle_us);
}

}  // namespace

jint nativeGpioInit(JNIEnv *, jclass, jint gpio) {
  return static_cast<jint>(gpio_line_control(true, gpio, kExportSettleUs));
}

void nativeGpioDeInit(JNIEnv *, jclass, jint gpio) {
  gpio_line_control(false, gpio, kSettleUs);
}

void nativeGpioSetMode(JNIEnv *, jclass, jint gpio, jint mode) {
  char path[40];
  char text[4];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", static_cast<int>(gpio));
  snprintf(text, sizeof text, "%s", mode == 0 ? "in" : "out");
  gpio_write_text(path, text, kSettleUs);
}

void nativeGpioSetValue(JNIEnv *, jclass, jint gpio, jint value) {
  char path[32];
  char text[4];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", static_cast<int>(gpio));
  snprintf(text, sizeof text, "%d", static_cast<int>(value));
  gpio_write_text(path, text, kSettleUs);
}

jint nativeGpioGetValue(JNIEnv *, jclass, jint gpio) {
  char path[32];
  char text[4];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", static_cast<int>(gpio));
  return gpio_read_number(path, text, sizeof text, kSettleUs);
}

jint nativeAdcGetValue(JNIEnv *, jclass, jint channel) {
  char path[16];
  char text[6];
  snprintf(path, sizeof path, "/dev/adc%d", static_cast<int>(channel));
  return gpio_read_number(path, text, sizeof text, 0);
}
