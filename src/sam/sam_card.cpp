// Contact card reader: the search among the serial ports, and the card
// operations that Java calls (open, close, detect, APDU exchange).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "jni/natives.h"
#include "jni/tessaron_log.h"
#include "sam/sam.h"

namespace {

constexpr unsigned kPortCount = 10;
constexpr char kPortFormat[] = "/dev/ttyS%u";

// Port attributes: raw, 115200 baud, 8N1, no flow control. Everything else
// (CREAD, CLOCAL, HUPCL, PARODD, the input speed) stays as the port had it.
constexpr tcflag_t kIflagClear =
    IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF;
constexpr tcflag_t kOflagClear = OPOST;
constexpr tcflag_t kCflagClear = CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | CRTSCTS;
constexpr tcflag_t kCflagSet = B115200 | CS8;
constexpr tcflag_t kLflagClear = ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN;
static_assert(static_cast<uint32_t>(~kIflagClear) == 0xFFFFE204u, "input mask");
static_assert(static_cast<uint32_t>(~kOflagClear) == 0xFFFFFFFEu, "output mask");
static_assert(static_cast<uint32_t>(~kCflagClear) == 0x7FFFEE80u, "control mask");
static_assert(kCflagSet == 0x1032u, "control bits");
static_assert(kLflagClear == 0x805Bu, "local mask");

// Bytes beyond what arrived read as 0, as in the cleared reply buffer.
uint8_t reply_byte(const uint8_t *reply, uint32_t got, uint32_t i) {
  return i < got ? reply[i] : 0;
}

uint32_t reply_length_field(const uint8_t *reply, uint32_t got) {
  return (static_cast<uint32_t>(reply_byte(reply, got, 3)) << 8) | reply_byte(reply, got, 4);
}

// Payload bytes that arrived before the check byte.
uint32_t received_payload(uint32_t got) {
  return got > SAM_FRAME_OVERHEAD ? got - SAM_FRAME_OVERHEAD : 0;
}

void sam_release() {
  if (sam_fd > 0) close(sam_fd);
  sam_fd = 0;
  free(sam_tx_buf);
  sam_tx_buf = nullptr;
  free(sam_rx_buf);
  sam_rx_buf = nullptr;
}

// Asks the port for its model; true when it names the card reader.
bool sam_probe_model() {
  uint8_t reply[SAM_MODEL_REPLY_CAP] = {};
  int got = sam_transceive(SAM_MODEL_QUERY_A, sizeof SAM_MODEL_QUERY_A, reply, sizeof reply,
                           SAM_MODEL_TIMEOUT_MS);
  if (got <= 6) {
    memset(reply, 0, sizeof reply);
    got = sam_transceive(SAM_MODEL_QUERY_B, sizeof SAM_MODEL_QUERY_B, reply, sizeof reply,
                         SAM_MODEL_TIMEOUT_MS);
    if (got <= 6) return false;
  }
  char text[SAM_MODEL_TEXT_MAX + 1];
  if (sam_model_text(reply, static_cast<uint32_t>(got), text)) {
    TLOGI("model:%s\n", text);
  } else {
    sam_hex_trace("model:", reply + SAM_PAYLOAD_OFFSET,
                  received_payload(static_cast<uint32_t>(got)));
  }
  if (sam_model_matches(text)) return true;
  TLOGI("not card reader");
  return false;
}

}  // namespace

// Sets the port up as the reader needs it; false when its attributes cannot be read or written.
bool sam_configure_port(int fd) {
  struct termios t;
  if (ioctl(fd, TCGETS, &t) != 0) return false;
  t.c_iflag &= ~kIflagClear;
  t.c_oflag &= ~kOflagClear;
  t.c_cflag &= ~kCflagClear;
  t.c_cflag |= kCflagSet;
  t.c_lflag &= ~kLflagClear;
  t.c_cc[VTIME] = 1;
  t.c_cc[VMIN] = 0;
  // A port left as it was (cooked, blocking) would hold the reply read until
  // a newline: a port that cannot be set up is treated like one whose
  // settings cannot be read.
  if (ioctl(fd, TCSETS, &t) != 0) return false;
  (void)ioctl(fd, TCFLSH, TCIOFLUSH);
  return true;
}

// ---- frames and replies -----------------------------------------------------

int sam_slot_byte(int java_slot) {
  if (java_slot == 1) return 1;
  if (java_slot == 2) return 0;
  return -1;
}

uint32_t sam_build_plain(uint8_t cmd, uint8_t slot, uint8_t *out) {
  out[0] = SAM_START;
  out[1] = cmd;
  out[2] = slot;
  out[3] = 0;
  out[4] = 0;
  out[5] = sam_xor(out, 5);
  return 6;
}

uint32_t sam_build_open(uint8_t slot, uint32_t param, uint8_t *out) {
  out[0] = SAM_START;
  out[1] = SAM_CMD_OPEN;
  out[2] = slot;
  out[3] = 0;
  out[4] = 4;
  out[5] = static_cast<uint8_t>(param >> 24);
  out[6] = static_cast<uint8_t>(param >> 16);
  out[7] = static_cast<uint8_t>(param >> 8);
  out[8] = static_cast<uint8_t>(param);
  out[9] = sam_xor(out, 9);
  return 10;
}

uint32_t sam_build_exchange(uint8_t slot, uint32_t apdu_len, uint8_t *out) {
  out[0] = SAM_START;
  out[1] = SAM_CMD_APDU;
  out[2] = slot;
  out[3] = static_cast<uint8_t>(apdu_len >> 8);
  out[4] = static_cast<uint8_t>(apdu_len);
  out[SAM_PAYLOAD_OFFSET + apdu_len] = sam_xor(out, SAM_PAYLOAD_OFFSET + apdu_len);
  return apdu_len + SAM_FRAME_OVERHEAD;
}

bool sam_is_lowlevel_status(const uint8_t *reply, uint32_t got) {
  return got == SAM_FRAME_OVERHEAD + 1 && (reply[SAM_PAYLOAD_OFFSET] & 0xF0) == 0xE0;
}

bool sam_model_text(const uint8_t *reply, uint32_t got, char text[SAM_MODEL_TEXT_MAX + 1]) {
  memset(text, 0, SAM_MODEL_TEXT_MAX + 1);
  const uint32_t claimed = reply_length_field(reply, got);
  if (claimed > SAM_MODEL_TEXT_MAX) return false;
  // Only what arrived counts: a 16-byte reply carries at most 10 characters.
  uint32_t n = received_payload(got);
  if (n > claimed) n = claimed;
  memcpy(text, reply + SAM_PAYLOAD_OFFSET, n);
  return true;
}

bool sam_model_matches(const char *text) {
  return strncmp(text, SAM_MODEL_PREFIX, sizeof SAM_MODEL_PREFIX - 1) == 0;
}

int sam_open_result(const uint8_t *reply, uint32_t got, uint32_t *atr_copy) {
  *atr_copy = 0;
  if (sam_is_lowlevel_status(reply, got)) return SAM_ERR_OPEN_STATUS;
  // Length bytes and ATR as far as they arrived, never the check byte.
  uint32_t copy = reply_length_field(reply, got) + 2;
  const uint32_t arrived = got > 4 ? got - 4 : 0;
  if (copy > arrived) copy = arrived;
  *atr_copy = copy;

  const uint8_t t0 = reply_byte(reply, got, 6);
  if ((t0 & 0x80) == 0) return 0;
  const uint32_t k = ((t0 >> 4) & 1u) + ((t0 >> 5) & 1u) + ((t0 >> 6) & 1u);
  return reply_byte(reply, got, 7 + k) & 1;
}

int sam_detect_result(const uint8_t *reply, uint32_t got) {
  const uint8_t status = reply_byte(reply, got, SAM_PAYLOAD_OFFSET);
  if (status == 0 || sam_is_lowlevel_status(reply, got)) return SAM_ERR_NO_CARD;
  return status;
}

int sam_exchange_result(const uint8_t *reply, uint32_t got) {
  if (sam_is_lowlevel_status(reply, got)) return SAM_ERR_LOWLEVEL;
  // A verified reply of 2 to 5 bytes holds no response at all.
  if (got < SAM_FRAME_OVERHEAD) return SAM_ERR_READ;
  return static_cast<int>(got - SAM_FRAME_OVERHEAD);
}

// ---- natives ----------------------------------------------------------------

jint nativeSamInit(JNIEnv *, jclass) {
  const GateGuard guard(&sam_gate);
  // A second setup starts from scratch: the earlier port is closed and the
  // search probes silently, as the first one did.
  sam_release();
  // Made before the ports are opened, so that a deinit can end the search's
  // waits and those of every call on the port found.
  (void)cancel_open_fd(&sam_cancel);

  for (unsigned u = 0; u < kPortCount; ++u) {
    // A deinit ends the search at the port it is on: no later port is
    // opened, set up or asked.
    if (cancel_pending(&sam_cancel)) break;
    char path[32];
    snprintf(path, sizeof path, kPortFormat, u);
    // Left non-blocking: the waits of sam_transceive bound every read and write.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd <= 0) continue;
    if (!sam_configure_port(fd)) {
      close(fd);
      break;
    }
    sam_fd = fd;
    if (!sam_probe_model()) {
      close(fd);
      sam_fd = 0;
      continue;
    }
    if (sam_tx_buf == nullptr) sam_tx_buf = static_cast<uint8_t *>(malloc(SAM_FRAME_MAX));
    if (sam_tx_buf != nullptr && sam_rx_buf == nullptr)
      sam_rx_buf = static_cast<uint8_t *>(malloc(SAM_FRAME_MAX));
    if (sam_tx_buf == nullptr || sam_rx_buf == nullptr) {
      free(sam_tx_buf);
      sam_tx_buf = nullptr;
      break;
    }
    return 0;
  }
  TLOGI("reader no found");
  if (sam_fd > 0) close(sam_fd);
  sam_fd = 0;
  cancel_close_fd(&sam_cancel);
  return SAM_ERR_NOT_FOUND;
}

void nativeSamDeinit(JNIEnv *, jclass) {
  // Raised before queuing: the calls before this one end at once.
  cancel_raise(&sam_cancel);
  const GateGuard guard(&sam_gate);
  sam_release();
  cancel_close_fd(&sam_cancel);
  // Lowered while the gate is held: the calls after this one run as usual.
  cancel_lower(&sam_cancel);
}

jint nativeSamCardOpen(JNIEnv *env, jclass, jint slot, jint mode, jbyteArray atr) {
  const GateGuard guard(&sam_gate);
  if (sam_fd <= 0) return SAM_ERR_NOT_OPEN;
  const int s = sam_slot_byte(slot);
  if (s < 0) return SAM_ERR_BAD_SLOT;
  sam_flush_pending = false;

  uint8_t frame[10];
  const uint32_t frame_len = sam_build_open(static_cast<uint8_t>(s), static_cast<uint32_t>(mode),
                                            frame);
  uint8_t reply[SAM_CARD_REPLY_CAP] = {};
  const int got = sam_transceive(frame, frame_len, reply, sizeof reply, SAM_CARD_TIMEOUT_MS);
  if (got < 1) return got;

  uint32_t copy = 0;
  const int result = sam_open_result(reply, static_cast<uint32_t>(got), &copy);
  if (result < 0) return result;
  if (atr != nullptr)
    env->SetByteArrayRegion(atr, 0, static_cast<jsize>(copy),
                            reinterpret_cast<const jbyte *>(reply + 3));
  return result;
}

void nativeSamCardClose(JNIEnv *, jclass, jint slot) {
  const GateGuard guard(&sam_gate);
  if (sam_fd <= 0) return;
  const int s = sam_slot_byte(slot);
  if (s < 0) return;
  uint8_t frame[6];
  sam_build_plain(SAM_CMD_CLOSE, static_cast<uint8_t>(s), frame);
  uint8_t reply[SAM_CARD_REPLY_CAP] = {};
  (void)sam_transceive(frame, sizeof frame, reply, sizeof reply, SAM_CARD_TIMEOUT_MS);
}

jint nativeSamCardDetect(JNIEnv *, jclass, jint slot) {
  const GateGuard guard(&sam_gate);
  if (sam_fd <= 0) return SAM_ERR_NOT_OPEN;
  const int s = sam_slot_byte(slot);
  if (s < 0) return SAM_ERR_BAD_SLOT;
  uint8_t frame[6];
  sam_build_plain(SAM_CMD_DETECT, static_cast<uint8_t>(s), frame);
  uint8_t reply[SAM_CARD_REPLY_CAP] = {};
  const int got = sam_transceive(frame, sizeof frame, reply, sizeof reply, SAM_CARD_TIMEOUT_MS);
  if (got < 1) return got;
  return sam_detect_result(reply, static_cast<uint32_t>(got));
}

jint nativeSamCardExchange(JNIEnv *env, jclass, jint slot, jbyteArray apdu, jint apdu_len,
                           jbyteArray response, jint response_cap, jint timeout_ms) {
  const GateGuard guard(&sam_gate);
  if (sam_fd <= 0) return SAM_ERR_NOT_OPEN;
  const int s = sam_slot_byte(slot);
  if (s < 0) return SAM_ERR_BAD_SLOT;
  if (timeout_ms < 0) return SAM_ERR_BAD_ARG;
  const uint32_t wait_ms = timeout_ms == 0 ? SAM_CARD_TIMEOUT_MS : static_cast<uint32_t>(timeout_ms);
  if (apdu == nullptr) {
    TLOGE("apdu is NULL");
    return SAM_ERR_BAD_ARG;
  }
  if (apdu_len <= 3) {
    TLOGE("apdu too short");
    return SAM_ERR_BAD_ARG;
  }
  if (apdu_len >= static_cast<jint>(SAM_APDU_MAX + 1)) {
    TLOGE("apdu too long");
    return SAM_ERR_BAD_ARG;
  }
  memset(sam_tx_buf, 0, SAM_FRAME_MAX);
  memset(sam_rx_buf, 0, SAM_FRAME_MAX);
  const uint32_t len = static_cast<uint32_t>(apdu_len);
  env->GetByteArrayRegion(apdu, 0, apdu_len,
                          reinterpret_cast<jbyte *>(sam_tx_buf + SAM_PAYLOAD_OFFSET));
  // An array shorter than apdu_len leaves its exception pending for the
  // caller; sending zeros in its place would reach the card as a command.
  if (env->ExceptionCheck()) return SAM_ERR_BAD_ARG;
  const uint32_t frame_len = sam_build_exchange(static_cast<uint8_t>(s), len, sam_tx_buf);

  const int got = sam_transceive(sam_tx_buf, frame_len, sam_rx_buf, SAM_FRAME_MAX, wait_ms);
  if (got < 1) return got;

  const int n = sam_exchange_result(sam_rx_buf, static_cast<uint32_t>(got));
  if (n == SAM_ERR_LOWLEVEL) {
    TLOGI("lowlevel code:%02X", static_cast<unsigned>(sam_rx_buf[SAM_PAYLOAD_OFFSET]));
    return n;
  }
  if (n < 0) return n;
  if (response == nullptr) return n;
  if (static_cast<uint32_t>(n) > static_cast<uint32_t>(response_cap)) {
    TLOGE("resp buffer size %d < card response size %d", response_cap, n);
    return n;
  }
  env->SetByteArrayRegion(response, 0, n,
                          reinterpret_cast<const jbyte *>(sam_rx_buf + SAM_PAYLOAD_OFFSET));
  return n;
}
