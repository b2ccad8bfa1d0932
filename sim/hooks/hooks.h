// The test programs' hooks on the C library, in one place.
//
// libc.cpp defines every C library function that a test program, the demo or
// a benchmark interposes (open, close, read, write, select, poll, ioctl,
// tcflush, tcdrain, fsync, usleep, malloc, calloc). The programs export them,
// so they also bind the shipped library the program loads. Each one passes
// the call on unchanged unless a rule registered here applies to it:
//
//   on_fd(fd, h)       calls on that descriptor (the rule ends at its close)
//   on_path(path, h)   calls on any descriptor of the node at path (symlinks
//                      followed; a character device by its device number,
//                      anything else by its inode), the ones the library
//                      opens itself included
//   on_thread(h)       calls made by the calling thread
//   on_all(h)          every call
//
// A rule records the calls named in Hooks::trace and may change their
// outcome: fail settings writes, shape or fail writes, fail reads, answer
// ioctls (the fingerprint sensor's SPI messages), skip sleeps. Allocations
// have rules of their own (watch_alloc), and a rule may instead put a model
// of a real UART's transmit queue on a line (uart_on_fd, uart_on_path).
//
// The served lines (terminal::serve_line) are held by the same select, poll
// and read.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

namespace hooks {

// ---- calls a rule records ----------------------------------------------------
enum Kind : unsigned {
  kOpen = 1u << 0,
  kClose = 1u << 1,
  kRead = 1u << 2,
  kWrite = 1u << 3,
  kWait = 1u << 4,   // select or poll that asks about the descriptor
  kIoctl = 1u << 5,  // also tcflush and tcdrain, as the requests they make
  kFsync = 1u << 6,
  kUsleep = 1u << 7,
};

constexpr size_t kTextKept = 256;  // bytes of a write kept in its record

struct Call {
  Kind kind = kRead;
  int fd = -1;  // a wait seen by a thread's or the program's rule: the highest asked about
  size_t count = 0;  // read, write: the bytes asked for
  // ioctl: the request; wait: its time-out in microseconds (-1: none);
  // usleep: the microseconds; open: the flags
  long arg = 0;
  long value = 0;            // ioctl: the integer argument (TCFLSH's queue, TCSBRK's)
  std::string text;          // write: its first kTextKept bytes; open: the path
  struct termios termios {};  // TCSETS, TCSETSW, TCSETSF: the attributes asked for
};

// ---- what a rule does ----------------------------------------------------------
// Counts below are per rule, from its registration (or change).
struct Hooks {
  unsigned trace = 0;  // Kinds to record

  // Settings writes (ioctl TCSETS, TCSETSW, TCSETSF): after tcsets_pass of
  // them, tcsets_fail fail (-1: all that follow) with tcsets_errno.
  int tcsets_pass = 0;
  int tcsets_fail = 0;
  int tcsets_errno = EIO;
  // Any other ioctl: true when it answered the request itself (its result
  // in *result, errno set as it needs). Called without any lock of this
  // library held, possibly after off() on another thread.
  std::function<bool(int fd, unsigned long request, void *arg, int *result)> ioctl;

  // write: the next write_eintr calls fail with EINTR; calls after the first
  // write_pass fail with write_errno (-1: none fail); the others write at
  // most write_max bytes (0: all asked for).
  int write_eintr = 0;
  int write_pass = -1;
  int write_errno = EIO;
  size_t write_max = 0;

  // read: the next read_fail calls (-1: all) fail with read_errno, having
  // filled the buffer with read_fill first (-1: untouched). before_read runs
  // before each read the rule sees, after_read after it with its result;
  // nth counted from 0.
  int read_fail = 0;
  int read_errno = EIO;
  int read_fill = -1;
  std::function<void(int fd, int nth)> before_read;
  std::function<void(int fd, int nth, ssize_t got)> after_read;

  // usleep: true when it slept (or chose not to) itself.
  std::function<bool(unsigned us)> usleep;
};

int on_fd(int fd, const Hooks &h);
int on_path(const std::string &path, const Hooks &h);  // 0 when path does not exist
int on_thread(const Hooks &h);
int on_all(const Hooks &h);
// New behaviour for a rule; its record and counts stay.
void change(int rule, const Hooks &h);
// Ends a rule (of any kind here; 0 is ignored).
void off(int rule);
// What the rule recorded, in order; take also forgets it.
std::vector<Call> calls(int rule);
std::vector<Call> take(int rule);

// Ends a rule when it goes out of scope.
class Scoped {
 public:
  Scoped() = default;
  explicit Scoped(int rule) : rule_(rule) {}
  Scoped(const Scoped &) = delete;
  Scoped &operator=(const Scoped &) = delete;
  Scoped &operator=(int rule) {
    off(rule_);
    rule_ = rule;
    return *this;
  }
  ~Scoped() { off(rule_); }
  int id() const { return rule_; }

 private:
  int rule_ = 0;
};

// ---- allocations -----------------------------------------------------------------
// malloc and calloc requests that match (exactly size bytes, or at least min
// bytes, a calloc whose product overflows counting as huge; neither: every
// request), optionally only those from the shipped library. fail: 0 none
// fails, n > 0 the nth matching one, -1 every one.
struct Alloc {
  bool malloc = true;
  bool calloc = true;
  size_t size = 0;
  size_t min = 0;
  bool library_only = false;
  bool this_thread = false;  // only the calling thread's
  int fail = 0;
};
struct AllocCounts {
  int matched = 0;
  int failed = 0;
  size_t bytes = 0;  // asked for by the matched requests
};
// 0 when the allocator is not this library's to watch (allocations_hooked()).
int watch_alloc(const Alloc &a);
AllocCounts alloc_counts(int rule);
// False under a sanitizer that brings its own allocator (no malloc or
// calloc is defined then) or a runtime that replaces the program's (valgrind).
bool allocations_hooked();

// ---- a real UART's transmit queue --------------------------------------------------
// A write on the line is accepted into a queue of `capacity` bytes, as a
// serial driver's transmit buffer takes it, and returns at once: all of it
// when it fits; otherwise a non-blocking descriptor gets what fits (EAGAIN
// when nothing does) and a blocking one waits for room until all is queued
// (a signal ends the wait with the count so far, or EINTR when that is 0).
// A pump thread moves the queue to the pty at the wire rate: `baud`, or the
// line's own output speed with its character size, parity and stop bits,
// unless the queue is held (uart_hold, a test's or simulator's "XOFF") or
// the pty takes nothing (IXON and an XOFF from the simulator stop it too).
// On the line's descriptors:
//   ioctl(TIOCOUTQ)                      the bytes queued
//   ioctl(TCFLSH, TCOFLUSH or TCIOFLUSH),
//   tcflush(TCOFLUSH or TCIOFLUSH)       discard the queue
//   tcdrain, ioctl(TCSBRK, nonzero),
//   ioctl(TCSETSW or TCSETSF)            wait for the queue to drain first
//   poll POLLOUT, select's write set     ready while fewer than `wakeup`
//                                        bytes are queued (the kernel's rule)
//   close                                waits until the queue drains or
//                                        closing_wait_ms pass, then drops
//                                        the rest; each close is recorded
// A line that has hung up (POLLHUP) takes writes as the pty does.
struct Uart {
  size_t capacity = 4096;
  int baud = 0;  // 0: the line's output speed
  int closing_wait_ms = 3000;  // the kernel's default is 30 s
  size_t wakeup = 256;
};
struct CloseWait {
  int fd = -1;
  size_t queued = 0;      // at the close
  double waited_ms = 0;   // in close before the descriptor went
  size_t discarded = 0;   // left when the wait ended
};
// The queue on one descriptor (ends at its close), or on the descriptors
// opened at any path of the node at path after this call (not those open
// already: a test's own descriptor of the line, such as Pty::slave_keep,
// writes straight to the pty). 0 when the line cannot be opened.
int uart_on_fd(int fd, const Uart &u = Uart());
int uart_on_path(const std::string &path, const Uart &u = Uart());
void uart_hold(int uart, bool held);
size_t uart_queued(int uart);
uint64_t uart_sent(int uart);  // bytes moved to the pty so far
std::vector<CloseWait> uart_closes(int uart);
// Until the queue is empty; false on time-out.
bool uart_drained(int uart, int timeout_ms);
// Bytes that a queue of this character device still moves (not held, not
// stopped): the served lines hold their waits for them as for input the
// simulator has not taken.
bool uart_in_flight(dev_t device);
// True; defined beside the interposers (libc.cpp), so that a program that
// serves lines without them fails to link.
bool interposed();

// ---- the next definitions --------------------------------------------------------
// For simulators that must not be seen by the rules (and the served-line hold).
namespace real {
ssize_t read(int fd, void *buf, size_t n);
ssize_t write(int fd, const void *buf, size_t n);
int poll(struct pollfd *fds, nfds_t n, int timeout);
int ioctl(int fd, unsigned long request, void *arg);
int usleep(unsigned us);
}  // namespace real

}  // namespace hooks
