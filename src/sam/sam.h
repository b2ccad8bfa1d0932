// Contact card reader: frame link, trace, and the interpretation of replies.
//
// Every operation is one command frame and one reply frame on the reader's
// serial port:  start, command, slot, length (2 bytes, MSB first), payload,
// check byte (XOR of everything before it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "jni/gate.h"
#include "serial/uart_wait.h"

// ---- result codes (reach Java unchanged) ---------------------------------
constexpr int SAM_ERR_NOT_FOUND = -1000;
constexpr int SAM_ERR_BAD_ARG = -1001;
constexpr int SAM_ERR_NOT_OPEN = -1002;
constexpr int SAM_ERR_BAD_SLOT = -1003;
constexpr int SAM_ERR_WRITE = -1004;
constexpr int SAM_ERR_READ = -1005;
constexpr int SAM_ERR_REPLY_CMD = -1007;
constexpr int SAM_ERR_CHECKSUM = -1008;
constexpr int SAM_ERR_NO_CARD = -1010;
constexpr int SAM_ERR_OPEN_STATUS = -1011;
constexpr int SAM_ERR_LOWLEVEL = -1012;

// ---- frame layout ----------------------------------------------------------
constexpr uint32_t SAM_FRAME_OVERHEAD = 6;  // start, cmd, slot, 2 length bytes, check
constexpr uint32_t SAM_PAYLOAD_OFFSET = 5;
constexpr uint32_t SAM_APDU_MIN = 4;
constexpr uint32_t SAM_APDU_MAX = 8208;
constexpr uint32_t SAM_FRAME_MAX = SAM_APDU_MAX + SAM_FRAME_OVERHEAD;  // 8,214

constexpr uint8_t SAM_START = 0x1D;
constexpr uint8_t SAM_START_QUERY_A = 0x1F;
constexpr uint8_t SAM_CMD_MODEL_A = 0x52;
constexpr uint8_t SAM_CMD_MODEL_B = 0x72;
constexpr uint8_t SAM_CMD_OPEN = 0x01;
constexpr uint8_t SAM_CMD_CLOSE = 0x02;
constexpr uint8_t SAM_CMD_DETECT = 0x03;
constexpr uint8_t SAM_CMD_APDU = 0x04;

constexpr uint8_t SAM_MODEL_QUERY_A[] = {0x1F, 0x52, 0x00, 0x00, 0x00, 0x4D};
constexpr uint8_t SAM_MODEL_QUERY_B[] = {0x1D, 0x72, 0x00, 0x00, 0x00, 0x6F};

constexpr uint32_t SAM_MODEL_REPLY_CAP = 16;
constexpr uint32_t SAM_CARD_REPLY_CAP = 64;
constexpr uint32_t SAM_MODEL_TIMEOUT_MS = 5;
constexpr uint32_t SAM_CARD_TIMEOUT_MS = 3000;
constexpr uint32_t SAM_MODEL_TEXT_MAX = 16;
// The silence that ends a reply that is not complete by its own length
// field and check byte, waited for with poll (the port is non-blocking: its
// VTIME plays no part).
constexpr int SAM_SILENCE_MS = 100;
// A complete reply ends once this passes without a further byte. The
// reader's trailing bytes follow at wire speed (87 us a byte at 115200), and
// an on-board UART hands over its last bytes after a FIFO time-out of about
// 4 character times (0.35 ms): 2 ms is over 20 character times, and a
// chip card payment's dozen exchanges pay it a dozen times on top of their
// wire time.
constexpr int SAM_GUARD_MS = 2;
constexpr int SAM_BAUD = 115200;
// A port without flow control sends the largest frame in 0.71 s at 115200
// baud; one that takes no byte for this long has stopped.
constexpr int SAM_WRITE_STALL_MS = 5000;
// A reply that keeps trickling ends this long after its first byte: the
// silence time and twice the wire time of the largest frame.
constexpr int SAM_REPLY_CAP_MS = SAM_SILENCE_MS + 2 * uart_wire_ms(SAM_FRAME_MAX, SAM_BAUD);
// A frame's write ends this long after it began, however the port trickles:
// the stall time and twice the frame's wire time.
constexpr int sam_write_cap_ms(uint32_t frame_len) {
  return SAM_WRITE_STALL_MS + 2 * uart_wire_ms(static_cast<int>(frame_len), SAM_BAUD);
}
constexpr char SAM_MODEL_PREFIX[] = "FH19CR";

// Three characters per byte of the largest frame, and a terminator.
constexpr size_t SAM_TRACE_TEXT_SIZE = 3 * SAM_FRAME_MAX + 1;  // 24,643
constexpr size_t SAM_TRACE_PIECE = 1023;                       // 341 bytes a line

// ---- reader state (process-wide) ---------------------------------------------
// sam_gate serialises the reader's natives, first come first served: each
// holds it from its first look at the state to its return, so a deinit can
// never free the buffers or close the port under an exchange, two searches
// never interleave, and one call's reply is never read by another. Internal;
// no other subsystem's gate is taken while it is held. nativeSamDeinit
// raises sam_cancel before it queues, which ends the calls before it: one
// that has not written its frame sends nothing (SAM_ERR_READ), one waiting
// for its reply's first byte with nothing received gives SAM_ERR_READ, and
// one that has received bytes judges them as the reply's cap does. A search
// stops at the port it is on.
extern Gate sam_gate;
extern Cancel sam_cancel;
extern int sam_fd;
extern uint8_t *sam_tx_buf;
extern uint8_t *sam_rx_buf;
extern bool sam_flush_pending;
// The trace switch is set without the gate: it must not wait for an exchange.
extern std::atomic<bool> sam_trace_on;

// One command frame out, one verified reply in. Returns the reply length
// (2 .. reply_cap) or SAM_ERR_WRITE, SAM_ERR_READ, SAM_ERR_REPLY_CMD,
// SAM_ERR_CHECKSUM. The reply ends SAM_GUARD_MS after it is complete
// (sam_reply_complete), else at a silence of SAM_SILENCE_MS, a full buffer
// or SAM_REPLY_CAP_MS after its first byte. Works on sam_fd; never clears
// reply.
int sam_transceive(const uint8_t *frame, uint32_t frame_len, uint8_t *reply, uint32_t reply_cap,
                   uint32_t timeout_ms);

// Hex dump of data to the log when the trace is on: "label[len]" (when
// label is given), then the bytes as "XX " in lines of 1,023 characters.
void sam_hex_trace(const char *label, const uint8_t *data, uint32_t len);

// Raw 115200 8N1, VMIN 0 and VTIME 1 (the reads here wait with poll first),
// both queues discarded. False when the port's attributes cannot be read
// or written.
bool sam_configure_port(int fd);

// ---- frames and replies, on plain buffers ----------------------------------
uint8_t sam_xor(const uint8_t *data, uint32_t len);

// Java slot 1 -> reader slot 1, Java slot 2 -> reader slot 0; -1 otherwise.
int sam_slot_byte(int java_slot);

// Builds a frame without payload (close, detect) into out[6]; returns 6.
uint32_t sam_build_plain(uint8_t cmd, uint8_t slot, uint8_t *out);
// Card open: 1D 01 s 00 04 p3 p2 p1 p0 x into out[10]; returns 10.
uint32_t sam_build_open(uint8_t slot, uint32_t param, uint8_t *out);
// APDU exchange frame around the apdu_len bytes already at out + 5; returns
// apdu_len + 6. out must hold apdu_len + 6 bytes.
uint32_t sam_build_exchange(uint8_t slot, uint32_t apdu_len, uint8_t *out);

// A reply of got bytes is complete: it holds the N + 6 bytes that its length
// field (bytes 3 and 4, MSB first) gives, and its last byte is the XOR of
// every byte before it.
bool sam_reply_complete(const uint8_t *reply, uint32_t got);

// The checks of a received reply against its command: got, or
// SAM_ERR_READ (nothing received), SAM_ERR_REPLY_CMD, SAM_ERR_CHECKSUM.
int sam_verify_reply(const uint8_t *frame, const uint8_t *reply, uint32_t got);

// Model text of a verified model reply of got bytes: the payload bytes that
// were received (never the check byte, never past the reply), cut to 16
// characters and always terminated. Returns false, leaving text empty, when
// the length field claims more than 16 characters.
bool sam_model_text(const uint8_t *reply, uint32_t got, char text[SAM_MODEL_TEXT_MAX + 1]);
bool sam_model_matches(const char *text);

// Card open reply of got bytes: SAM_ERR_OPEN_STATUS for a low-level error
// status, else the protocol bit (0 or 1). *atr_copy is set to the number of
// bytes from reply offset 3 for the ATR array (length bytes, then the ATR),
// bounded by what arrived before the check byte; 0 with an error status.
int sam_open_result(const uint8_t *reply, uint32_t got, uint32_t *atr_copy);

// Card detect reply: the slot status 1..255, or SAM_ERR_NO_CARD.
int sam_detect_result(const uint8_t *reply, uint32_t got);

// APDU exchange reply: the response length (got - 6), SAM_ERR_LOWLEVEL for
// a low-level error status, SAM_ERR_READ for a reply too short to hold a
// header and a check byte.
int sam_exchange_result(const uint8_t *reply, uint32_t got);

// A 7-byte reply whose single payload byte is 0xE0..0xEF.
bool sam_is_lowlevel_status(const uint8_t *reply, uint32_t got);
