// Printer line, probe (with the move from 9600 to 115200 baud) and model query.
#include <string.h>
#include <termios.h>

#include "jni/natives.h"
#include "jni/tessaron_log.h"
#include "printer/printer.h"
#include "serial/uart_wait.h"
#include "tessaron.h"

// The table's check bytes are what the frame format says they are.
static_assert(printer_xor(kPrinterDeviceQuery, 10) == kPrinterDeviceQuery[10], "query header");
static_assert(printer_xor(kPrinterDeviceQuery + 12, 8) == kPrinterDeviceQuery[11], "query data");
static_assert(printer_xor(kPrinterSetLineSpeed, 10) == kPrinterSetLineSpeed[10], "speed");
static_assert(printer_xor(kPrinterBeginUpdate, 10) == kPrinterBeginUpdate[10], "begin");
static_assert(printer_xor(kPrinterEndUpdate, 10) == kPrinterEndUpdate[10], "end");
static_assert(printer_xor(kPrinterBlockHeader, 10) == 0xD3, "block");
static_assert(printer_xor(kPrinterSwitch115200, 11) == kPrinterSwitch115200[11], "switch");
constexpr bool printer_table_in_order() {
  for (int i = 0; i < static_cast<int>(sizeof kPrinterFrames / sizeof kPrinterFrames[0]); ++i)
    if (kPrinterFrames[i].id != i) return false;
  return true;
}
static_assert(printer_table_in_order(), "kPrinterFrames is indexed by PrinterFrameId");

namespace {

constexpr char kPrinterPath[] = "/dev/printer";
constexpr char kPrinterPathAlt[] = "/dev/ttySAC0";

}  // namespace

Gate printer_gate;

int printer_open_line(int speed) {
  int fd = uart_open(kPrinterPath, speed, 8, 1, 'N', 'S');
  if (fd <= 0) fd = uart_open(kPrinterPathAlt, speed, 8, 1, 'N', 'S');
  if (fd <= 0) return fd;
  // Non-blocking, so that no read waits longer than the waits here say.
  if (!uart_own_line(fd)) {
    uart_close(fd);
    return -1;
  }
  return fd;
}

void printer_close_line(int fd) {
  uart_discard_queued(fd);
  uart_close(fd);
}

int printer_write(int fd, const uint8_t *bytes, int len) {
  return uart_write_bounded(fd, bytes, len, kPrinterStallMs, printer_write_cap_ms(len));
}

int printer_send_frame(int fd, PrinterFrameId id) {
  return printer_write(fd, kPrinterFrames[id].bytes, kPrinterFrames[id].length);
}

int printer_read(int fd, uint8_t *buffer, int size, int speed) {
  const int silence = speed < kPrinterSpeed ? kPrinterFallbackSilenceMs : kPrinterSilenceMs;
  return static_cast<int>(uart_read_steady(fd, buffer, size, silence));
}

int printer_gather_upto(int fd, uint8_t *answer, int size, int judged, int speed) {
  const int silence = speed < kPrinterSpeed ? kPrinterFallbackSilenceMs : kPrinterSilenceMs;
  const int cap_ms = silence + 2 * uart_wire_ms(size, speed);
  int got = 0;
  int64_t cap = 0;  // set by the first byte
  while (got < size) {
    const int64_t now = uart_now_ms();
    if (got > 0 && now >= cap) break;
    // Past the judged byte only a rest that is already on its way is waited for.
    int64_t until = now + (got > judged ? kPrinterRestMs : silence);
    if (got > 0 && until > cap) until = cap;
    const int n = static_cast<int>(uart_read_steady(fd, answer + got, size - got, static_cast<int>(until - now)));
    if (n < 0) return got > 0 ? got : -1;
    if (n == 0) break;
    if (got == 0) cap = uart_now_ms() + cap_ms;
    got += n;
  }
  return got;
}

int printer_gather(int fd, uint8_t answer[kPrinterAnswerSize]) {
  return printer_gather_upto(fd, answer, kPrinterAnswerSize, kPrinterJudgedByte, kPrinterSpeed);
}

void printer_discard_input(int fd) { (void)tcflush(fd, TCIFLUSH); }

int printer_probe() {
  uint8_t answer[kPrinterAnswerSize];
  for (int switches = 0;; ++switches) {
    // Also after a switch: a line that does not reopen is no printer, not
    // the byte count of the last read.
    int fd = printer_open_line(kPrinterSpeed);
    if (fd < 1) return -1;
    // A printer that holds the line with XOFF cannot be probed at any speed.
    if (printer_send_frame(fd, kFrameProbe) == UART_STALLED) {
      printer_close_line(fd);
      return -1;
    }
    memset(answer, 0, sizeof answer);
    printer_gather_upto(fd, answer, kPrinterShortAnswerSize, 0, kPrinterSpeed);
    if (answer[0] == kPrinterProbeAnswer) {
      printer_close_line(fd);
      return 0;
    }
    printer_close_line(fd);
    memset(answer, 0, sizeof answer);

    fd = printer_open_line(kPrinterFallbackSpeed);
    if (fd < 1) return -1;
    if (printer_send_frame(fd, kFrameProbe) == UART_STALLED) {
      printer_close_line(fd);
      return -1;
    }
    printer_gather_upto(fd, answer, kPrinterShortAnswerSize, 0, kPrinterFallbackSpeed);
    // A printer that keeps answering at 9600 after every switch never
    // arrives at 115200: stop after a few switches.
    if (answer[0] != kPrinterProbeAnswer || switches == kPrinterMaxSwitches) {
      TLOGE("no printer");
      printer_close_line(fd);
      return -1;
    }
    memset(answer, 0, sizeof answer);
    if (printer_send_frame(fd, kFrameSwitch115200) == UART_STALLED) {
      printer_close_line(fd);
      return -1;
    }
    printer_gather_upto(fd, answer, kPrinterShortAnswerSize, 0, kPrinterFallbackSpeed);
    printer_close_line(fd);
  }
}

int printer_get_model() {
  const int fd = printer_open_line(kPrinterSpeed);
  if (fd < 1) return 0;
  // A held line gives no answer: the model is not known to be the supported one.
  if (printer_send_frame(fd, kFrameDeviceQuery) == UART_STALLED) {
    printer_close_line(fd);
    return 0;
  }
  uint8_t answer[kPrinterAnswerSize];
  memset(answer, 0, sizeof answer);
  printer_gather(fd, answer);
  const int result = memcmp(answer + 12, kPrinterModel, sizeof kPrinterModel) == 0 ? 1 : 0;
  printer_close_line(fd);
  return result;
}

jint nativePrinterProbe(JNIEnv *, jclass) {
  const GateGuard guard(&printer_gate);
  return printer_probe();
}

jint nativePrinterGetModel(JNIEnv *, jclass) {
  const GateGuard guard(&printer_gate);
  return printer_get_model();
}
