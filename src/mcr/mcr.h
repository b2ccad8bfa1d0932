// Magnetic stripe reader: process-wide state, the track bit decoder and the
// swipe record parser. Internal to the library; the natives that use them are
// declared in jni/natives.h.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "jni/gate.h"
#include "serial/uart_wait.h"
#include "tessaron.h"  // mcr_lock

// ---- sizes ---------------------------------------------------------------
constexpr int MCR_RECORD_SIZE = 512;  // one swipe record
constexpr int MCR_TRACK_SIZE = 128;   // one track's data field and result buffer
constexpr int MCR_REPLY_SIZE = 16;    // setup and mode replies
constexpr int MCR_BAUD = 19200;
// Silence that ends a read on the serial reader's line (VTIME 4 at 19200 baud).
constexpr int MCR_SILENCE_MS = 400;
// A record that keeps trickling ends this long after its first byte: the
// silence time and twice the wire time of a whole record.
constexpr int MCR_RECORD_CAP_MS = MCR_SILENCE_MS + 2 * uart_wire_ms(MCR_RECORD_SIZE, MCR_BAUD);
// A setup or mode reply that keeps trickling ends this long after its first
// byte: the silence time and twice the wire time of a full reply buffer.
constexpr int MCR_REPLY_CAP_MS = MCR_SILENCE_MS + 2 * uart_wire_ms(MCR_REPLY_SIZE, MCR_BAUD);
// A reply or swipe record that is whole by its own frame rule ends once the
// line has stayed silent this long after it, instead of the full silence.
// 4 ms is nearly eight character times at 19200 baud (0.52 ms each): a UART
// hands over what its receive FIFO holds after about four character times
// without a byte (2.1 ms), so bytes that a reader sends straight after a
// whole frame still arrive inside the guard, and the frame is then read on
// to the silence as before; and a swipe's query returns well within 10 ms
// of the record's last byte.
constexpr int MCR_GUARD_MS = 4;
// A setup frame that the line takes no byte of for this long fails Init. The
// line has no flow control, so only a stuck driver stops it; the longest
// frame takes 6 ms on the wire.
constexpr int MCR_WRITE_STALL_MS = 1000;

// ---- track result codes ----------------------------------------------------
// Handed to Java as a track's one-byte result, so the values are fixed.
constexpr uint8_t MCR_ERR_NO_START = 81;
constexpr uint8_t MCR_ERR_NO_END = 82;
constexpr uint8_t MCR_ERR_LRC = 83;
constexpr uint8_t MCR_ERR_PARITY = 84;
constexpr uint8_t MCR_ERR_NO_DATA = 85;
constexpr uint8_t MCR_ERR_NO_TRACK1 = 87;
constexpr uint8_t MCR_ERR_NO_TRACK2 = 88;
constexpr uint8_t MCR_ERR_NO_TRACK3 = 89;

// Reader status bytes of a track block.
constexpr uint8_t MCR_STATUS_DATA = 0x06;
constexpr uint8_t MCR_STATUS_NO_DATA = 0x15;

// ---- process-wide state ------------------------------------------------------
// The values that Query and GetTrack test before they queue are atomics, so
// that those tests do not race with DeInit. The track buffers and lengths
// are only changed with mcr_lock held.
//
// Two first-come-first-served gates keep the natives in their order of
// arrival while outside code keeps its hold on mcr_lock:
// - mcr_gate: Query, GetTrack and DeInit queue here before they take
//   mcr_lock, so among the library's own calls mcr_lock is only ever waited
//   for while outside code holds it;
// - mcr_state_gate covers the line, the record buffer and mcr_cancel's
//   eventfd against Init, which must not wait for mcr_lock: Query and DeInit
//   take it last, Init takes it alone.
// Order: mcr_gate, mcr_lock, mcr_state_gate. Outside code holding mcr_lock
// thus holds back Query, GetTrack and DeInit, but never Init: no one holds
// mcr_state_gate then but an Init. DeInit raises mcr_cancel before it
// queues, which ends a query's wait for a swipe (the query gives -1).
extern Gate mcr_gate;
extern Gate mcr_state_gate;
extern Cancel mcr_cancel;
extern std::atomic<int> mcr_fd;                // below 1: no reader
extern std::atomic<uint8_t> mcr_type;          // 0 serial, 1 SPI; never goes back to 0
extern std::atomic<uint8_t> mcr_skip_decode;   // 1: tracks arrive decoded; never goes back to 0
extern std::atomic<uint8_t *> mcr_record_buf;  // MCR_RECORD_SIZE bytes
extern uint8_t *mcr_track_buf[3];              // MCR_TRACK_SIZE bytes each
extern std::atomic<int> mcr_track_len[3];

// ---- command frames -----------------------------------------------------------
constexpr uint8_t MCR_SETUP_FRAME[] = {0x02, 0x13, 0x31, 0x05, 0xAA, 0xAA,
                                       0xAA, 0xAA, 0xAA, 0x03, 0x8C};
constexpr uint8_t MCR_MODE_FRAME[] = {0x02, 0x16, 0x31, 0x00, 0x03, 0x26};

extern const char *const mcr_device_paths[5];

// ---- reading a frame off the reader's line -----------------------------------------
// What is read, and so the rule that says when it is whole.
enum McrFrame { MCR_FRAME_REPLY, MCR_FRAME_RECORD };
// Gathers what the reader sends into buf (size bytes) on the line that Init
// set up: waits MCR_SILENCE_MS for the first byte, then reads on until
// size bytes are there, the line stays silent for MCR_SILENCE_MS (or only
// MCR_GUARD_MS once the bytes so far are whole by the frame's rule below),
// cap_ms have passed since the first byte, or a read fails. A signal
// neither ends nor stretches a wait. *count receives the bytes gathered.
// Returns 0; -1 when a read failed before any byte came; UART_CANCELLED
// when a DeInit came (*count says what had come by then).
int mcr_gather(int fd, McrFrame frame, uint8_t *buf, int size, int cap_ms, int *count);
// A setup or mode reply is whole: 02, the command, the reader's status, then
// either nothing or a count n and n data bytes, then 03 and the XOR of every
// byte before it (5 bytes, or n + 6).
bool mcr_reply_complete(const uint8_t *reply, int count);

// ---- track bit decoder ----------------------------------------------------------
// One pass over the raw stripe bits of track 1, 2 or 3. raw holds at least
// (raw_len & 0xFF) + 1 bytes: the byte after the last may be read to finish
// the LRC character. out holds MCR_TRACK_SIZE bytes; on success it carries the
// start sentinel, the data, the end sentinel and the LRC character as text and
// *count the number of data characters. A track that would not fit in out
// fails with MCR_ERR_NO_END. Returns 0 or MCR_ERR_NO_START..MCR_ERR_PARITY.
uint8_t mcr_decode_bits(int track, const uint8_t *raw, int raw_len, uint8_t *out,
                        uint8_t *count);
// Decodes a track in either swipe direction: the first pass on raw as it is,
// then, when that failed or gave no characters, a pass on raw reversed in
// place. *count enters with a fallback value (used as the outcome of a failed
// first pass) and leaves with the number of characters; on success out holds
// the data characters and a NUL. A failure leaves *count 0 and out[0] 0.
uint8_t mcr_decode_track(int track, uint8_t *raw, int raw_len, uint8_t *out, uint8_t *count);
// Reverses the bit stream in place (the last byte of an odd length stays).
void mcr_reverse_bits(uint8_t *raw, int raw_len);

// ---- swipe records -----------------------------------------------------------------
// The working copy of one track inside a parse.
struct mcr_track_record {
  uint8_t tag;
  uint8_t length;
  uint8_t status;
  uint8_t data[MCR_TRACK_SIZE];
};

// True when the received record is taken as a swipe: at least 4 bytes and not
// the reader's 02 17 .. .. .. 65 record. record is an MCR_RECORD_SIZE buffer.
bool mcr_record_is_swipe(const uint8_t *record, int count);
// A swipe record is whole: it begins with 02, is a swipe (above), its three
// track blocks all lie in its body, and it ends with 03 and the XOR of every
// byte before it (bytes between the last block and those two belong to it).
bool mcr_record_complete(const uint8_t *record, int count);
// Parses the count bytes received at the start of record (an MCR_RECORD_SIZE
// buffer, which the parse may change) into the three track results: each
// track_buf (MCR_TRACK_SIZE bytes) is zeroed and gets its track's bytes,
// track_len its length. Returns 0 when parsed; -1 when the record is no swipe
// or its body could not be copied, and then nothing is written.
int mcr_parse_record(uint8_t *record, int count, uint8_t skip_decode, uint8_t *const track_buf[3],
                     int track_len[3]);
