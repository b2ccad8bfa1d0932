// Bounded waits on serial lines: monotonic deadlines, interrupted calls
// retried with the time that remains.
#include "serial/uart_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Waits for events on fd until the deadline: >0 ready, 0 deadline passed, <0 failed.
int uart_wait(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - uart_now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    const int r = poll(&p, 1, left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

int64_t uart_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int uart_wait_readable(int fd, int64_t deadline_ms) { return uart_wait(fd, POLLIN, deadline_ms); }

ssize_t uart_read_steady(int fd, void *buffer, int size, int silence_ms) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  const int64_t deadline = uart_now_ms() + silence_ms;
  ssize_t n = read(fd, buffer, static_cast<size_t>(size));
  // Reading again at once would restart the line's silence timer: under a
  // stream of signals the read would never end. Wait for the rest here.
  while (n < 0 && errno == EINTR) {
    const int ready = uart_wait_readable(fd, deadline);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    n = read(fd, buffer, static_cast<size_t>(size));
  }
  return n;
}

int uart_write_bounded(int fd, const void *data, int len, int stall_ms, int *sent) {
  if (sent != nullptr) *sent = 0;
  if (fd < 1 || len < 0) return -1;
  // A blocking write cannot be given a time; a non-blocking one for the
  // length of this call can. Should the flags not change, the write blocks
  // as uart_write does.
  const int flags = fcntl(fd, F_GETFL);
  const bool toggled =
      flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;

  const unsigned char *cursor = static_cast<const unsigned char *>(data);
  int remaining = len;
  int result = len;
  int64_t deadline = uart_now_ms() + stall_ms;
  do {
    const ssize_t n = write(fd, cursor, static_cast<size_t>(remaining));
    if (n > 0) {
      cursor += n;
      remaining -= static_cast<int>(n);
      deadline = uart_now_ms() + stall_ms;
      continue;
    }
    if (n == 0 && remaining == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = -1;
      break;
    }
    // The line takes nothing now: wait for room, at most until the stall time is up.
    const int ready = uart_wait(fd, POLLOUT, deadline);
    if (ready == 0) {
      (void)tcflush(fd, TCOFLUSH);
      result = UART_STALLED;
      break;
    }
    if (ready < 0) {
      result = -1;
      break;
    }
  } while (remaining > 0);

  if (toggled) (void)fcntl(fd, F_SETFL, flags);
  if (sent != nullptr) *sent = len - remaining;
  return result;
}
