// Receipt printer: its serial line, command frames, probe, model query and
// firmware update. Every call opens the line, talks and closes it again.
#pragma once

#include <stdint.h>

#include "jni/gate.h"
#include "serial/uart_wait.h"  // UART_STALLED, uart_wire_ms

// Frames with the 03 FF header: 12 header bytes (code, 32-bit argument,
// 16-bit data count, header check = XOR of bytes 0..9, data check = XOR of the
// data), then the data.
constexpr int kPrinterHeaderSize = 12;
constexpr int kPrinterBlockSize = 256;
constexpr int kPrinterAnswerSize = 20;
// The probe's and the switch command's answers: four bytes, the first judged
// ("@" for the probe). Gathered whole so that no rest of them is left to
// arrive after the line was opened again.
constexpr int kPrinterShortAnswerSize = 4;

constexpr uint8_t kPrinterDeviceQuery[20] = {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x08, 0x00, 0xD4, 0x18, 'D',  'E',
                                             'V',  'I',  'C',  'E',  '?',  '?'};
constexpr uint8_t kPrinterSetLineSpeed[12] = {0x03, 0xFF, 0x2B, 0x00, 0x00, 0xC2,
                                              0x01, 0x00, 0x00, 0x00, 0x14, 0x00};
constexpr uint8_t kPrinterBeginUpdate[12] = {0x03, 0xFF, 0x2F, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0xD3, 0x00};
constexpr uint8_t kPrinterEndUpdate[12] = {0x03, 0xFF, 0x2F, 0x00, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0x00, 0x00, 0xD3, 0x00};
// Firmware block header before byte 5 (index), 10 and 11 (checks) are filled.
constexpr uint8_t kPrinterBlockHeader[12] = {0x03, 0xFF, 0x2E, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
// Commands outside the 03 FF format.
constexpr uint8_t kPrinterProbe[5] = {0x1F, 0x71, 0x01, 0x04, 0x00};
constexpr uint8_t kPrinterSwitch115200[12] = {0x1F, 0x73, 0x05, 0x00, 0x00, 0x00,
                                              0x00, 0x01, 0x00, 0x00, 0x00, 0x68};

// The frames as a table, indexed by PrinterFrameId.
enum PrinterFrameId {
  kFrameDeviceQuery,
  kFrameSetLineSpeed,
  kFrameBeginUpdate,
  kFrameEndUpdate,
  kFrameProbe,
  kFrameSwitch115200,
};
struct PrinterFrame {
  PrinterFrameId id;
  const uint8_t *bytes;
  int length;
};
constexpr PrinterFrame kPrinterFrames[] = {
    {kFrameDeviceQuery, kPrinterDeviceQuery, sizeof kPrinterDeviceQuery},
    {kFrameSetLineSpeed, kPrinterSetLineSpeed, sizeof kPrinterSetLineSpeed},
    {kFrameBeginUpdate, kPrinterBeginUpdate, sizeof kPrinterBeginUpdate},
    {kFrameEndUpdate, kPrinterEndUpdate, sizeof kPrinterEndUpdate},
    {kFrameProbe, kPrinterProbe, sizeof kPrinterProbe},
    {kFrameSwitch115200, kPrinterSwitch115200, sizeof kPrinterSwitch115200},
};

constexpr char kPrinterModel[8] = {'P', 'R', 'N', ' ', '2', '1', '0', '3'};
constexpr uint8_t kPrinterProbeAnswer = 0x40;  // '@'
constexpr uint8_t kPrinterUpdateReady = 0x52;  // 'R', top bit ignored
constexpr int kPrinterSpeed = 115200;
constexpr int kPrinterFallbackSpeed = 9600;
// Switch commands one probe may send before it gives up on the printer.
constexpr int kPrinterMaxSwitches = 3;
// Silence that ends a read: the line's VTIME at each speed.
constexpr int kPrinterSilenceMs = 100;
constexpr int kPrinterFallbackSilenceMs = 400;
// Longest time a write may make no progress before the call fails. The
// printer holds the line with XOFF while it is busy: a firmware block takes
// 23 ms on the wire at 115200 baud, writing it to flash a few ms, erasing a
// flash sector up to about 2 s, a paper feed or cut under 1 s. 5 s is more
// than twice the longest of these, and short enough that a printer that
// never sends XON again fails the call while its user still waits for it.
constexpr int kPrinterStallMs = 5000;
// The one answer byte the update judges: an answer that ends before it
// counts as none.
constexpr int kPrinterJudgedByte = 10;

constexpr uint8_t printer_xor(const uint8_t *bytes, int n) {
  uint8_t x = 0;
  for (int i = 0; i < n; ++i) x = static_cast<uint8_t>(x ^ bytes[i]);
  return x;
}

// The printer natives all reopen the same line and set its speed:
// printer_gate keeps them from overlapping, first come first served, each
// holding it for the whole call. Internal; no other subsystem's gate is taken
// while it is held.
extern Gate printer_gate;

// "/dev/printer", else "/dev/ttySAC0", at speed 8N1 with XON/XOFF, made
// non-blocking (uart_own_line): the descriptor, or the failing result of the
// second open.
int printer_open_line(int speed);
// Closes the line, discarding output that a stalled or unanswered write left
// queued: the driver would otherwise hold the close until it drained.
void printer_close_line(int fd);
// Writes bytes to the printer, giving up after kPrinterStallMs without
// progress or after printer_write_cap_ms in all: len, -1 for a failed write,
// UART_STALLED.
int printer_write(int fd, const uint8_t *bytes, int len);
// Writes one frame of the table with printer_write.
int printer_send_frame(int fd, PrinterFrameId id);
// One read that a signal does not end, at the line's speed.
int printer_read(int fd, uint8_t *buffer, int size, int speed);
// After byte kPrinterJudgedByte, how long the rest of an answer may take:
// at most 9 bytes, 0.8 ms on the wire, and the UART's FIFO time-out.
constexpr int kPrinterRestMs = 10;
// An answer that keeps trickling is cut this long after its first byte:
// the silence time and twice the wire time of a whole answer.
constexpr int kPrinterAnswerCapMs =
    kPrinterSilenceMs + 2 * uart_wire_ms(kPrinterAnswerSize, kPrinterSpeed);
// A write of len bytes ends this long after it began, however the line
// trickles: the stall time and twice its wire time at the slower speed.
constexpr int printer_write_cap_ms(int len) {
  return kPrinterStallMs + 2 * uart_wire_ms(len, kPrinterFallbackSpeed);
}
// One answer of up to size bytes into answer, over as many reads as it takes
// until byte `judged` has arrived or the line is silent for its inter-byte
// time at speed; then what follows within kPrinterRestMs; never past the
// silence and twice the answer's wire time after its first byte. The bytes
// gathered, or -1 when the first read failed.
// A printer's UART hands its answer over in FIFO-sized pieces (8 or 14
// bytes, then the rest about a millisecond later); taken whole, no rest of it
// arrives after the next frame has gone out to pass for that frame's answer,
// nor after the line was closed and opened again for the next call.
int printer_gather_upto(int fd, uint8_t *answer, int size, int judged, int speed);
// A 20-byte answer at 115200 (the update's, the model query's): judged at
// byte kPrinterJudgedByte, cut at kPrinterAnswerCapMs.
int printer_gather(int fd, uint8_t answer[kPrinterAnswerSize]);
// Discards what is left of an earlier answer, so that its rest is not read
// as the answer to the next frame.
void printer_discard_input(int fd);

// Fills header and data of block index from the image (length bytes in all):
// 256 image bytes, or for the last block the rest padded with 0xFF.
void printer_fill_block(uint8_t header[kPrinterHeaderSize], uint8_t data[kPrinterBlockSize],
                        const uint8_t *image, int length, int index);

int printer_probe();
int printer_get_model();
// Steps after the printer has been reached and the image read: begin update,
// every block, end update. 0, or -1 (then no end-update frame is sent).
int printer_send_image(int fd, const uint8_t *image, int length);
