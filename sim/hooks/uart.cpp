// A real UART's transmit queue in front of a pty (see hooks.h): writes are
// taken into the queue, a pump thread moves it to the pty at the wire rate.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "hooks_internal.h"

namespace hooks {
namespace detail {

// Puts a bounded transmit queue between a program's writes and a line. Writes go into a ring, one
// detached thread shared by the queues moves the bytes on as fast as the wire would, and ioctl,
// poll and close are answered from what the ring still holds. A queue belongs to a rule in the
// table and is guarded by mu(); code that sleeps gives up the lock first and finds the queue
// afresh afterwards, because the rule may have ended. The functions at the end attach, hold and
// report on queues.
constexpr int kMaxMembers = 16;

// The queued bytes are the count bytes from head on, wrapping at ring.size(): with a ring of 8,
// head 6 and count 4 they lie at 6, 7, 0 and 1.
struct UartState {
  Uart config;
  int pump_fd = -1;  // the pump's own descriptor of the line
  std::vector<uint8_t> ring;
  size_t head = 0, count = 0;
  bool held = false;
  bool stalled = false;  // the pty took less than was due (stopped, or its reader is behind)
  double carry = 0;      // bytes due but not yet whole
  int64_t last_us = 0;
  uint64_t sent = 0;
  int members[kMaxMembers];
  int n_members = 0;
  std::vector<CloseWait> closes;
};

namespace {

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Speed {
  speed_t code;
  int baud;
};
constexpr Speed kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

// The line's output speed and the bits of one character on the wire (start,
// data, parity, stop); 0 for B0 or settings that cannot be read.
int line_baud(int fd, int *bits) {
  *bits = 10;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return 0;
  const tcflag_t size = t.c_cflag & CSIZE;
  const int data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  *bits = 1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
  const speed_t code = cfgetospeed(&t);
  for (const Speed &s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

// Call under mu() and drop the pointer with the lock: the rule, and with it the queue, may go once
// it is released.
UartState *state(int uart) {
  Rule *r = by_id(uart);
  return r != nullptr ? r->uart : nullptr;
}

// The carry goes too, or the next bytes would leave early on credit earned by the dropped ones.
void discard(UartState *q) {
  q->head = 0;
  q->count = 0;
  q->carry = 0;
}

// n must fit the free space, which uart_write makes sure of; more would overwrite the oldest
// bytes.
void push(UartState *q, const uint8_t *p, size_t n) {
  const size_t cap = q->ring.size();
  for (size_t i = 0; i < n; ++i) q->ring[(q->head + q->count + i) % cap] = p[i];
  q->count += n;
}

// POLLOUT as the kernel's line discipline gives it: below WAKEUP_CHARS queued.
bool writable(const UartState &q) {
  const size_t cap = q.ring.size();
  // A wakeup of 0 asks for one free byte only. Cutting it to the capacity keeps a full queue from
  // looking writable: ring 64 and wakeup 100 stop at 64.
  return q.count < (q.config.wakeup == 0 ? cap : std::min(q.config.wakeup, cap));
}

// Never freed, because the detached pump may still wait on it while static objects are destroyed
// at exit.
std::condition_variable &pump_cv() {
  static std::condition_variable *cv = new std::condition_variable;
  return *cv;
}

// Under mu(): moves what is due; true while the queue still has bytes to move.
bool move(UartState *q, int64_t now) {
  // An idle or held queue earns no wire time; without the restarted clock the next bytes would go
  // out in one burst.
  if (q->count == 0 || q->held) {
    q->last_us = now;
    q->carry = 0;
    q->stalled = false;
    return false;
  }
  int bits = 10;
  const int line = line_baud(q->pump_fd, &bits);
  const int baud = q->config.baud > 0 ? q->config.baud : line;
  if (baud <= 0) {
    q->last_us = now;
    q->stalled = true;
    return true;
  }
  // At 9600 baud and 10 bits this is 0.00096 bytes per microsecond. A 1000 us tick earns 0.96, so
  // nothing is due and 0.96 is carried; the next makes 1.92, one byte goes and 0.92 stays.
  const double per_us = static_cast<double>(baud) / bits / 1e6;
  const double budget = q->carry + per_us * static_cast<double>(now - q->last_us);
  q->last_us = now;
  const size_t due = std::min(q->count, static_cast<size_t>(budget));
  if (due == 0) {
    q->carry = budget;
    return true;
  }
  const size_t cap = q->ring.size();
  size_t moved = 0;
  bool hung_up = false;
  while (moved < due) {
    const size_t at = (q->head + moved) % cap;
    const size_t piece = std::min(due - moved, cap - at);
    const ssize_t w = real_write(q->pump_fd, &q->ring[at], piece);
    // The descriptor is non-blocking, so a full pty fails here or takes a short piece below. What
    // was not taken stays queued, except after EIO.
    if (w < 0) {
      hung_up = errno == EIO;
      break;
    }
    moved += static_cast<size_t>(w);
    if (static_cast<size_t>(w) < piece) break;
  }
  q->head = (q->head + moved) % cap;
  q->count -= moved;
  q->sent += moved;
  // a line that hung up loses what was queued, as the driver's does
  if (hung_up) discard(q);
  q->stalled = moved < due && !hung_up;
  // no burst after a pause: at most a couple of milliseconds' worth carried
  const double left = budget - static_cast<double>(moved);
  // The cap is the larger of 2 bytes and 2000 us of wire time: 23.04 bytes at 115200 baud and 10
  // bits, but 2 at 9600, where the time alone gives 1.92.
  q->carry = q->stalled ? 0 : std::min(left, std::max(2.0, per_us * 2000));
  return q->count > 0;
}

void pump() {
  // signals meant for the program's own threads are not taken here
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(mu());
  for (;;) {
    bool busy = false;
    const int64_t now = now_us();
    for (int i = 0; i < kMaxRules; ++i) {
      Rule &r = rules()[i];
      if (r.used && r.uart != nullptr && move(r.uart, now)) busy = true;
    }
    if (!busy) {
      // uart_write and uart_hold change the queue under mu() before they notify, so no wakeup is
      // lost between the scan and this wait.
      pump_cv().wait(lock);
      continue;
    }
    // Writers and waiters get in during the tick. Oversleeping does no harm, as move goes by
    // elapsed time.
    lock.unlock();
    struct timespec tick = {0, 1000000};
    nanosleep(&tick, nullptr);
    lock.lock();
  }
}

void start_pump() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(pump).detach(); });
}

enum Drain { kDrained, kTimedOut, kInterrupted };

// Until the queue is empty (or gone), limit_ms passed (-1: no limit) or a
// signal came.
Drain drain(int uart, int limit_ms) {
  const int64_t end = limit_ms < 0 ? INT64_MAX : now_us() + static_cast<int64_t>(limit_ms) * 1000;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu());
      const UartState *q = state(uart);
      if (q == nullptr || q->count == 0) return kDrained;
    }
    if (now_us() >= end) return kTimedOut;
    if (real_poll(nullptr, 0, 1) < 0 && errno == EINTR) return kInterrupted;
  }
}

// Takes over pump_fd: uart_delete closes it when the table is full.
int register_uart(Scope scope, int fd, const Node &node, const Uart &u, int pump_fd) {
  Rule r;
  r.scope = scope;
  r.fd = fd;
  r.node = node;
  r.uart = uart_new(u, pump_fd);
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(mu());
    UartState *q = r.uart;
    id = add(std::move(r));
    if (id == 0) uart_delete(q);
  }
  if (id != 0) start_pump();
  return id;
}

}  // namespace

UartState *uart_new(const Uart &u, int pump_fd) {
  UartState *q = new UartState;
  q->config = u;
  q->pump_fd = pump_fd;
  // At least 1 byte, since push and move divide by the ring's size.
  q->ring.assign(std::max<size_t>(u.capacity, 1), 0);
  return q;
}

void uart_delete(UartState *q) {
  if (q->pump_fd >= 0) real_close(q->pump_fd);
  delete q;
}

// The lowest matching slot wins. An fd rule matches by number alone; a node rule needs the number
// among its members and the same node, so a listed number that comes with a null or different node
// loses its entry.
int uart_of(int fd, const Node *node) {
  if (fd < 0) return 0;
  Rule *rs = rules();
  for (int i = 0; i < kMaxRules; ++i) {
    Rule &r = rs[i];
    if (!r.used || !r.live || r.uart == nullptr) continue;
    if (r.scope == kFd) {
      if (r.fd == fd) return id_of(i);
      continue;
    }
    UartState *q = r.uart;
    for (int m = 0; m < q->n_members; ++m) {
      if (q->members[m] != fd) continue;
      if (node != nullptr && same_node(r.node, *node)) return id_of(i);
      // the number went to something else without our close
      q->members[m] = q->members[--q->n_members];
      break;
    }
  }
  return 0;
}

void uart_opened(int fd, const Node &node) {
  Rule *rs = rules();
  for (int i = 0; i < kMaxRules; ++i) {
    Rule &r = rs[i];
    if (!r.used || !r.live || r.uart == nullptr || r.scope != kNode) continue;
    if (!same_node(r.node, node)) continue;
    UartState *q = r.uart;
    if (q->n_members < kMaxMembers) q->members[q->n_members++] = fd;
  }
}

ssize_t uart_write(int uart, int fd, const void *buf, size_t n) {
  if (n == 0) return real_write(fd, buf, n);
  // a line that hung up fails the write as the pty does
  struct pollfd p = {fd, 0, 0};
  if (real_poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
    return real_write(fd, buf, n);
  const int flags = fcntl(fd, F_GETFL);
  const bool nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  const uint8_t *src = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu());
      UartState *q = state(uart);
      if (q == nullptr) break;
      // With a ring of 16, 10 queued and n = 20, the first pass takes 6. A non-blocking call
      // returns that 6; a blocking one stays until the pump has made room for the other 14.
      const size_t k = std::min(q->ring.size() - q->count, n - done);
      if (k > 0) {
        // The clock starts with the first byte, or the idle time before it would be paid out as
        // budget.
        if (q->count == 0) {
          q->last_us = now_us();
          q->carry = 0;
        }
        push(q, src + done, k);
        done += k;
        pump_cv().notify_one();
      }
    }
    if (done == n) return static_cast<ssize_t>(n);
    if (nonblocking) {
      if (done > 0) return static_cast<ssize_t>(done);
      errno = EAGAIN;
      return -1;
    }
    if (real_poll(nullptr, 0, 1) < 0 && errno == EINTR) {
      if (done > 0) return static_cast<ssize_t>(done);
      errno = EINTR;
      return -1;
    }
  }
  // the model was ended meanwhile: the rest goes to the line itself
  if (done > 0) return static_cast<ssize_t>(done);
  return real_write(fd, buf, n);
}

// True means *result holds the answer; false leaves the request to the line, after any work done
// here.
bool uart_ioctl(int uart, int fd, unsigned long request, void *arg, int *result) {
  (void)fd;
  switch (request) {
    case TIOCOUTQ: {
      std::lock_guard<std::mutex> lock(mu());
      const UartState *q = state(uart);
      if (q == nullptr) return false;
      if (arg == nullptr) {
        errno = EFAULT;
        *result = -1;
        return true;
      }
      *static_cast<int *>(arg) = static_cast<int>(q->count);
      *result = 0;
      return true;
    }
    case TCFLSH: {
      const intptr_t queue = reinterpret_cast<intptr_t>(arg);
      if (queue == TCOFLUSH || queue == TCIOFLUSH) {
        std::lock_guard<std::mutex> lock(mu());
        if (UartState *q = state(uart)) discard(q);
      }
      return false;  // the pty's own buffers too
    }
    // With no limit, a held queue keeps the caller here until it is released, flushed or ended, or
    // a signal comes.
    case TCSBRK:
    case TCSBRKP:
    case TCSETSW:
    case TCSETSF:
      // as the driver does: what is queued goes out first
      if (drain(uart, -1) == kInterrupted) {
        errno = EINTR;
        *result = -1;
        return true;
      }
      return false;
    default:
      return false;
  }
}

void uart_close(int uart, int fd) {
  const int64_t start = now_us();
  size_t queued = 0;
  int wait_ms = 0;
  bool last = true;
  {
    std::lock_guard<std::mutex> lock(mu());
    const UartState *q = state(uart);
    if (q == nullptr) return;
    queued = q->count;
    wait_ms = q->config.closing_wait_ms;
    // the driver waits and flushes at the line's last close only
    last = by_id(uart)->scope == kFd || q->n_members <= 1;
  }
  // drain locks mu() itself, so it runs between the two locked parts. A signal ends the wait
  // early, like a timeout.
  if (last && queued > 0 && wait_ms > 0) (void)drain(uart, wait_ms);
  std::lock_guard<std::mutex> lock(mu());
  Rule *r = by_id(uart);
  UartState *q = state(uart);
  if (q == nullptr) return;
  CloseWait w;
  w.fd = fd;
  w.queued = queued;
  w.waited_ms = static_cast<double>(now_us() - start) / 1000.0;
  // Counted before discard empties the queue.
  w.discarded = last ? q->count : 0;
  q->closes.push_back(w);
  if (last) discard(q);
  for (int m = 0; m < q->n_members; ++m)
    if (q->members[m] == fd) {
      q->members[m] = q->members[--q->n_members];
      break;
    }
  // The number may soon belong to another file, so the fd rule must stop matching.
  if (r->scope == kFd) set_live(r, false);
}

int uart_poll(struct pollfd *fds, nfds_t n, int timeout, const int *member) {
  std::vector<struct pollfd> copy(fds, fds + n);
  // The pty's own room must not show as writable; only the queue decides for members.
  for (nfds_t i = 0; i < n; ++i)
    if (member[i] != 0) copy[i].events &= static_cast<short>(~(POLLOUT | POLLWRNORM));
  const int64_t end = timeout < 0 ? INT64_MAX : now_us() + static_cast<int64_t>(timeout) * 1000;
  std::vector<short> out(n, 0);
  for (;;) {
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(mu());
      for (nfds_t i = 0; i < n; ++i) {
        out[i] = 0;
        if (member[i] == 0) continue;
        const UartState *q = state(member[i]);
        if (q == nullptr) {
          copy[i].events = fds[i].events;  // ended: the line answers for itself
          continue;
        }
        if (writable(*q)) out[i] = static_cast<short>(fds[i].events & (POLLOUT | POLLWRNORM));
        any = any || out[i] != 0;
      }
    }
    const int64_t left = end - now_us();
    // The real poll cannot see the queue change, so it sleeps 1 ms at most before the next look.
    // Rounding up turns 400 us left into 1 ms instead of a busy loop.
    const int slice = any || left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(1, (left + 999) / 1000));
    for (auto &p : copy) p.revents = 0;
    const int r = real_poll(copy.data(), n, slice);
    if (r < 0) return r;
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      fds[i].revents = static_cast<short>(copy[i].revents | out[i]);
      if (fds[i].revents != 0) ++ready;
    }
    if (ready > 0 || now_us() >= end) return ready;
  }
}

}  // namespace detail

// ---- the API ----------------------------------------------------------------------

using namespace detail;

int uart_on_fd(int fd, const Uart &u) {
  Node node;
  if (!node_of_fd(fd, &node)) return 0;
  char path[40];
  // Opening through /proc gives the pump an open file description of its own; with dup, O_NONBLOCK
  // would change the caller's descriptor as well.
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int pump_fd = real_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
  if (pump_fd < 0) return 0;
  return register_uart(kFd, fd, node, u, pump_fd);
}

// Membership starts empty and grows through uart_opened, so descriptors opened earlier are not
// part of it.
int uart_on_path(const std::string &path, const Uart &u) {
  Node node;
  if (!node_of_path(path.c_str(), &node)) return 0;
  const int pump_fd = real_open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
  if (pump_fd < 0) return 0;
  return register_uart(kNode, -1, node, u, pump_fd);
}

void uart_hold(int uart, bool held) {
  std::lock_guard<std::mutex> lock(mu());
  UartState *q = state(uart);
  if (q == nullptr) return;
  q->held = held;
  if (!held) {
    // The pump may have slept through the hold, so the clock starts again here.
    q->last_us = now_us();
    q->carry = 0;
    pump_cv().notify_one();
  }
}

size_t uart_queued(int uart) {
  std::lock_guard<std::mutex> lock(mu());
  const UartState *q = state(uart);
  return q != nullptr ? q->count : 0;
}

uint64_t uart_sent(int uart) {
  std::lock_guard<std::mutex> lock(mu());
  const UartState *q = state(uart);
  return q != nullptr ? q->sent : 0;
}

std::vector<CloseWait> uart_closes(int uart) {
  std::lock_guard<std::mutex> lock(mu());
  const UartState *q = state(uart);
  return q != nullptr ? q->closes : std::vector<CloseWait>();
}

bool uart_drained(int uart, int timeout_ms) {
  const int64_t end = now_us() + static_cast<int64_t>(timeout_ms) * 1000;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu());
      const UartState *q = state(uart);
      if (q == nullptr || q->count == 0) return true;
    }
    if (now_us() >= end) return false;
    struct timespec tick = {0, 1000000};
    nanosleep(&tick, nullptr);
  }
}

bool uart_in_flight(dev_t device) {
  if ((g_interest.load(std::memory_order_acquire) & kWrite) == 0) return false;
  std::lock_guard<std::mutex> lock(mu());
  const Rule *rs = rules();
  for (int i = 0; i < kMaxRules; ++i) {
    const Rule &r = rs[i];
    if (!r.used || r.uart == nullptr || !r.node.device || r.node.dev != device) continue;
    const UartState *q = r.uart;
    // A held or stalled queue is not moving, so its bytes do not count as under way.
    if (q->count > 0 && !q->held && !q->stalled) return true;
  }
  return false;
}

}  // namespace hooks
