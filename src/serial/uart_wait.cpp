// Bounded waits on serial lines: monotonic deadlines, interrupted calls
// retried with the time that remains, a deinit's Cancel watched.
#include "serial/uart_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// How often a write that waits for its queue to drain looks at it again:
// 1 ms is a dozen bytes at 115200 baud.
constexpr int kDrainLookMs = 1;
// How often a write blocked on a full queue looks at what left it.
constexpr int kRoomLookMs = 20;

int clamp_ms(int64_t ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms); }

// Waits for events on fd (fd < 0: for nothing but the time and the Cancel)
// until the deadline: >0 ready, 0 deadline passed, <0 failed, UART_CANCELLED.
int uart_wait(int fd, short events, int64_t deadline_ms, const Cancel *cancel) {
  for (;;) {
    if (cancel_pending(cancel)) return UART_CANCELLED;
    const int64_t left = deadline_ms - uart_now_ms();
    if (left <= 0) return 0;
    struct pollfd p[2] = {{fd, events, 0}, {cancel_fd(cancel), POLLIN, 0}};
    const int r = poll(p, 2, clamp_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return r;
    if (cancel_pending(cancel)) return UART_CANCELLED;
    if (p[0].revents != 0) return 1;
    // The eventfd alone: a deinit came and went; wait on.
  }
}

// Bytes still in the line's output queue, or -1 where the line keeps none
// that it reports.
int uart_output_queued(int fd) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return -1;
  return queued;
}

}  // namespace

int64_t uart_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool uart_own_line(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int uart_wait_readable(int fd, int64_t deadline_ms, const Cancel *cancel) {
  return uart_wait(fd, POLLIN, deadline_ms, cancel);
}

ssize_t uart_read_steady(int fd, void *buffer, int size, int silence_ms, const Cancel *cancel) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  const int64_t deadline = uart_now_ms() + silence_ms;
  for (;;) {
    // Readiness first: a blocking read would wait as long as the line's own
    // settings say, which another opener may have changed (a cooked line
    // waits for a newline).
    const int ready = uart_wait(fd, POLLIN, deadline, cancel);
    if (ready <= 0) return ready;
    const ssize_t n = read(fd, buffer, static_cast<size_t>(size));
    if (n > 0 || size == 0) return n;
    if (n == 0) {
      // Ready, yet nothing to read: the other side hung up.
      errno = EIO;
      return -1;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Nothing after all (a cooked line without a whole line): wait on.
  }
}

int uart_write_bounded(int fd, const void *data, int len, int stall_ms, int cap_ms,
                       const Cancel *cancel, int *sent) {
  if (sent != nullptr) *sent = 0;
  if (fd < 1 || len < 0) return -1;
  // A deinit already pending ends the write before any byte goes out.
  if (cancel_pending(cancel)) return UART_CANCELLED;
  // A blocking write cannot be given a time; a non-blocking one for the
  // length of this call can. Should the flags not change, the write blocks
  // as uart_write does.
  const int flags = fcntl(fd, F_GETFL);
  const bool toggled =
      flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;

  const unsigned char *cursor = static_cast<const unsigned char *>(data);
  int taken = 0;  // bytes the write calls took
  int gone = 0;   // of those, bytes known to have left the queue
  int result = len;
  const int64_t start = uart_now_ms();
  const int64_t cap = start + cap_ms;
  int64_t stall = start + stall_ms;
  for (;;) {
    bool blocked = false;
    if (taken < len) {
      const ssize_t n = write(fd, cursor + taken, static_cast<size_t>(len - taken));
      if (n > 0) {
        taken += static_cast<int>(n);
      } else if (n == 0 || errno == EAGAIN) {
        blocked = true;
      } else if (n < 0 && errno != EINTR) {
        result = -1;
        break;
      }
    }
    const int queued = uart_output_queued(fd);
    const int left_line = queued < 0 ? taken : (queued < taken ? taken - queued : 0);
    const int64_t now = uart_now_ms();
    if (left_line > gone) {
      gone = left_line;
      stall = now + stall_ms;
    }
    if (taken == len && queued <= 0) break;
    if (now >= stall || now >= cap) {
      result = UART_STALLED;
      break;
    }
    const int64_t until = stall < cap ? stall : cap;
    int waited;
    if (blocked) {
      // Room for more, or at least a look at what left the queue meanwhile.
      const int64_t look = now + kRoomLookMs;
      waited = uart_wait(fd, POLLOUT, look < until ? look : until, cancel);
    } else if (taken == len) {
      // All taken, the queue draining: look again shortly.
      const int64_t look = now + kDrainLookMs;
      waited = uart_wait(-1, 0, look < until ? look : until, cancel);
    } else {
      waited = cancel_pending(cancel) ? UART_CANCELLED : 0;
    }
    if (waited == UART_CANCELLED) {
      result = UART_CANCELLED;
      break;
    }
    if (waited < 0) {
      result = -1;
      break;
    }
  }
  // What a stalled or ended write left queued must not hold the line's close.
  if (result == UART_STALLED || result == UART_CANCELLED) (void)tcflush(fd, TCOFLUSH);

  if (toggled) (void)fcntl(fd, F_SETFL, flags);
  if (sent != nullptr) *sent = taken;
  return result;
}

void uart_discard_queued(int fd) {
  if (uart_output_queued(fd) > 0) (void)tcflush(fd, TCOFLUSH);
}
