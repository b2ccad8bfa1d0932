// Contact card reader frame link: send one frame, collect and verify the
// reply, and the optional hex trace of both.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "jni/natives.h"
#include "jni/tessaron_log.h"
#include "sam/sam.h"
#include "serial/uart_wait.h"

Gate sam_gate;
Cancel sam_cancel;
int sam_fd = 0;
uint8_t *sam_tx_buf = nullptr;
uint8_t *sam_rx_buf = nullptr;
bool sam_flush_pending = false;
std::atomic<bool> sam_trace_on{false};

uint8_t sam_xor(const uint8_t *data, uint32_t len) {
  uint8_t x = 0;
  for (uint32_t i = 0; i < len; ++i) x ^= data[i];
  return x;
}

namespace {

// Waits for the first reply byte: >0 ready, 0 time-out, <0 failed wait,
// UART_CANCELLED. An interrupted wait goes on with the time that remains of
// timeout_ms. select cannot take a descriptor beyond FD_SETSIZE (FD_SET
// would write past the set), which a busy app process can reach; poll waits
// the same way.
int sam_wait_readable(int fd, uint32_t timeout_ms) {
  const int64_t deadline = uart_now_ms() + timeout_ms;
  const int wake = cancel_fd(&sam_cancel);
  if (fd < 0 || fd >= FD_SETSIZE || wake >= FD_SETSIZE)
    return uart_wait_readable(fd, deadline, &sam_cancel);
  int64_t left = timeout_ms;
  for (;;) {
    if (cancel_pending(&sam_cancel)) return UART_CANCELLED;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(left / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (wake >= 0) FD_SET(wake, &readable);
    const int r = select((wake > fd ? wake : fd) + 1, &readable, nullptr, nullptr, &tv);
    if (r == 0) return 0;
    if (r > 0) {
      if (cancel_pending(&sam_cancel)) return UART_CANCELLED;
      if (FD_ISSET(fd, &readable)) return r;
      // the deinit's wake alone, and that deinit has gone: wait on
    } else if (errno != EINTR) {
      return r;
    }
    left = deadline - uart_now_ms();
    if (left <= 0) return 0;
  }
}

// Whether input is waiting on the port, without waiting for it.
bool sam_input_waiting(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Adds what is already waiting on the port to the got bytes of reply,
// without waiting for more; returns the new count.
uint32_t sam_take_waiting(int fd, uint8_t *reply, uint32_t got, uint32_t reply_cap) {
  while (got < reply_cap && sam_input_waiting(fd)) {
    const ssize_t n = read(fd, reply + got, reply_cap - got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  return got;
}

}  // namespace

bool sam_reply_complete(const uint8_t *reply, uint32_t got) {
  if (got < SAM_FRAME_OVERHEAD) return false;
  const uint32_t claimed = (static_cast<uint32_t>(reply[3]) << 8) | reply[4];
  return got == claimed + SAM_FRAME_OVERHEAD && sam_xor(reply, got - 1) == reply[got - 1];
}

int sam_transceive(const uint8_t *frame, uint32_t frame_len, uint8_t *reply, uint32_t reply_cap,
                   uint32_t timeout_ms) {
  // A pending deinit ends the call before anything reaches the port: a
  // command the caller is told failed must not reach the card.
  if (cancel_pending(&sam_cancel)) return SAM_ERR_READ;
  // A late reply to an earlier command must not be taken for this one's.
  if (sam_flush_pending) (void)ioctl(sam_fd, TCFLSH, TCIFLUSH);

  sam_hex_trace("cmd", frame, frame_len);

  // A signal does not fail the write; a port that takes no byte for
  // SAM_WRITE_STALL_MS does.
  int sent = 0;
  const int wrote = uart_write_bounded(sam_fd, frame, static_cast<int>(frame_len),
                                       SAM_WRITE_STALL_MS, sam_write_cap_ms(frame_len),
                                       &sam_cancel, &sent);
  if (wrote == UART_CANCELLED) return SAM_ERR_READ;
  if (wrote < 0) {
    TLOGE("write err,write %d total %d", sent, static_cast<int>(frame_len));
    return SAM_ERR_WRITE;
  }

  const int ready = sam_wait_readable(sam_fd, timeout_ms);
  // A deinit ends the wait; what the reader already sent is still judged.
  bool cancelled = ready == UART_CANCELLED;
  if (cancelled && !sam_input_waiting(sam_fd)) return SAM_ERR_READ;
  if (ready == 0) {
    // Only a set-up reader remembers a time-out; the search probes silently.
    if (sam_rx_buf != nullptr) {
      sam_flush_pending = true;
      TLOGE("read timeout");
    }
    return SAM_ERR_READ;
  }
  sam_flush_pending = false;

  if (reply_cap == 0) return SAM_ERR_READ;

  // A complete reply ends at the first pause of SAM_GUARD_MS after it; any
  // other at the first pause of SAM_SILENCE_MS, when the buffer is full, or
  // at its cap however the bytes trickle.
  const int64_t cap = uart_now_ms() + SAM_REPLY_CAP_MS;
  uint32_t got = 0;
  while (!cancelled) {
    const int64_t left = cap - uart_now_ms();
    if (left <= 0) break;
    const int pause = sam_reply_complete(reply, got) ? SAM_GUARD_MS : SAM_SILENCE_MS;
    const ssize_t n = uart_read_steady(sam_fd, reply + got, static_cast<int>(reply_cap - got),
                                       left < pause ? static_cast<int>(left) : pause, &sam_cancel);
    if (n == UART_CANCELLED) {
      cancelled = true;
      break;
    }
    if (n < 0) {
      TLOGE("read err,read %d total %d", static_cast<int>(got), static_cast<int>(reply_cap));
      return SAM_ERR_READ;
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
    if (got >= reply_cap) break;
  }
  // A deinit judges what came, as the cap does: a reply already received is
  // the reply.
  if (cancelled) got = sam_take_waiting(sam_fd, reply, got, reply_cap);
  if (got == 0) return SAM_ERR_READ;

  sam_hex_trace("ack", reply, got);
  return sam_verify_reply(frame, reply, got);
}

int sam_verify_reply(const uint8_t *frame, const uint8_t *reply, uint32_t got) {
  if (got == 0) return SAM_ERR_READ;
  if (got < 2 || reply[1] != frame[1]) return SAM_ERR_REPLY_CMD;
  if (sam_xor(reply, got - 1) != reply[got - 1]) return SAM_ERR_CHECKSUM;
  return static_cast<int>(got);
}

void sam_hex_trace(const char *label, const uint8_t *data, uint32_t len) {
  if (!sam_trace_on) return;
  // Without the text buffer there is no trace; the frame itself goes on.
  char *text = static_cast<char *>(calloc(SAM_TRACE_TEXT_SIZE, 1));
  if (text == nullptr) return;

  if (label != nullptr) TLOGI("%s[%d]", label, static_cast<int>(len));

  size_t used = 0;
  constexpr size_t kRoom = SAM_TRACE_TEXT_SIZE - 1;  // 24,642 with the terminator
  for (uint32_t i = 0; i < len && kRoom - used > 1; ++i) {
    const int n = snprintf(text + used, kRoom - used, "%02X ", static_cast<unsigned>(data[i]));
    if (n < 0) break;
    // snprintf reports what it would have written; count what it did write.
    const size_t wrote = static_cast<size_t>(n) < kRoom - used - 1 ? static_cast<size_t>(n)
                                                                  : kRoom - used - 1;
    used += wrote;
  }

  size_t at = 0;
  for (; used - at >= SAM_TRACE_PIECE; at += SAM_TRACE_PIECE)
    TLOGI("%.*s", static_cast<int>(SAM_TRACE_PIECE), text + at);
  if (at < used) TLOGI("%s", text + at);
  free(text);
}

void nativeSamDebubOn(JNIEnv *, jclass, jboolean on) {
  // No gate: the switch must not wait for an exchange in progress (each
  // frame of it is traced as the switch stands when that frame passes).
  const bool trace = on != JNI_FALSE;
  sam_trace_on.store(trace);
  TLOGI("debug:%s", trace ? "on" : "off");
}
