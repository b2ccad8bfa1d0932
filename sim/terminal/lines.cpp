// Lines a simulator serves, and the hold on the waits for them.
//
// A simulator answers from its own thread, which a loaded machine may leave
// unscheduled for longer than the library waits (SAM_MODEL_TIMEOUT_MS for the
// card reader's model, SAM_SILENCE_MS of silence on a fast serial line). So
// the waits of this program -- select, poll and read, interposed (sim/hooks/libc.cpp) and so
// also bound by the loaded library -- first hold while the simulator of the
// line still has work: input it has not taken (on the line, or still in a
// UART queue of sim/hooks), or an answer it is still writing. Then the real
// call runs with the caller's own time-out, on the real pty.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/select.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hooks.h"
#include "terminal.h"

namespace terminal {
namespace {

// A simulator that has not settled in this time is stuck: the wait goes on
// unheld and the test is failed.
constexpr int kHoldLimitMs = 10000;
constexpr int kMaxLines = 64;

struct Served {
  bool used = false;
  int master = -1;
  dev_t device = 0;  // of the device side (the pts)
  bool busy = false;
  bool yielding = false;
  bool deaf = false;   // not reading: input left on the line does not hold
  pid_t waiter = 0;    // a thread inside the real wait
  bool stuck = false;  // did not settle once: held no more
  uint64_t waits = 0;  // waits on the device side that ended
  uint64_t late = 0;   // answers still to be sent once a wait has ended
  int delivering = 0;  // replies being written in pieces (write_reply)
};

std::atomic<int> g_failures{0};
std::mutex g_mu;
std::condition_variable g_cv;
Served g_lines[kMaxLines];
std::atomic<int> g_served{0};

Served *by_master(int master) {
  for (Served &s : g_lines)
    if (s.used && s.master == master) return &s;
  return nullptr;
}

Served *by_device(dev_t device) {
  for (Served &s : g_lines)
    if (s.used && s.device == device) return &s;
  return nullptr;
}

bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  // poll also moves bytes still in the kernel's flip buffer into the line,
  // so a write that returned is seen here
  return hooks::real::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The served line of a descriptor of this process, or 0.
dev_t served_device(int fd) {
  if (fd < 0 || g_served.load(std::memory_order_acquire) == 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  return by_device(st.st_rdev) != nullptr ? st.st_rdev : 0;
}

// Written to the simulator but not taken in yet: on the line, or still in a
// UART queue on the way to it (sim/hooks).
bool input_left(const Served &s) { return readable(s.master) || hooks::uart_in_flight(s.device); }

// Settled: the simulator took in everything written to it and is not
// answering; or, while it pauses inside an answer, what it wrote so far is
// there for the device side to read.
bool settled(const Served &s, int fd) {
  // inside a reply written in pieces: the next piece, not the gap, ends the hold
  if (s.delivering > 0) return fd >= 0 && readable(fd);
  if (!s.busy) return s.deaf || !input_left(s);
  return s.yielding && fd >= 0 && readable(fd);
}

void hold(dev_t device, int fd) {
  std::unique_lock<std::mutex> lock(g_mu);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldLimitMs);
  for (;;) {
    const Served *s = by_device(device);
    if (s == nullptr || s->stuck || settled(*s, fd)) return;
    if (std::chrono::steady_clock::now() >= limit) {
      line_failure("the simulator of a served line did not settle in time; its waits are no longer held");
      by_device(device)->stuck = true;
      return;
    }
    // input reaching the master wakes no one here: look again soon
    g_cv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void wait_ended(dev_t device) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_device(device)) {
    ++s->waits;
    s->waiter = 0;
  }
  g_cv.notify_all();
}

// Whether thread tid sleeps in the kernel inside one of the waits.
bool asleep_in_wait(pid_t tid) {
  long nr = -1;
  if (!thread_asleep(tid, &nr, nullptr)) return false;
  bool wait = nr == SYS_read || nr == SYS_pselect6 || nr == SYS_ppoll;
#ifdef SYS_select
  wait = wait || nr == SYS_select;
#endif
#ifdef SYS_poll
  wait = wait || nr == SYS_poll;
#endif
#if defined(__aarch64__)
  // under qemu-user on an x86_64 machine the kernel sees the host's calls:
  // read, poll, select, pselect6, ppoll
  wait = wait || nr == 0 || nr == 7 || nr == 23 || nr == 270 || nr == 271;
#endif
  return wait;
}

}  // namespace

void line_failure(const char *what) {
  fprintf(stderr, "served line: %s\n", what);
  ++g_failures;
}

int line_failures() { return g_failures.load(); }

void serve_line(const Pty &pty) {
  // the holds are made by the program's select, poll and read
  if (!hooks::interposed()) return;
  struct stat st;
  if (pty.master < 0 || stat(pty.slave_path.c_str(), &st) != 0) {
    line_failure("serve_line: no pty");
    return;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (by_master(pty.master) != nullptr) return;
  for (Served &s : g_lines) {
    if (s.used) continue;
    s = Served();
    s.used = true;
    s.master = pty.master;
    s.device = st.st_rdev;
    g_served.fetch_add(1, std::memory_order_release);
    return;
  }
  line_failure("serve_line: too many lines");
}

void unserve_line(int master) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_master(master)) {
    *s = Served();
    g_served.fetch_sub(1, std::memory_order_release);
  }
  g_cv.notify_all();
}

void line_begin(int master) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_master(master)) {
    s->busy = true;
    s->yielding = false;
    s->deaf = false;
  }
}

void line_end(int master) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_master(master)) {
    s->busy = false;
    s->yielding = false;
    s->deaf = false;
  }
  g_cv.notify_all();
}

void line_silent(int master) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_master(master)) {
    s->busy = false;
    s->yielding = false;
    s->deaf = true;
  }
  g_cv.notify_all();
}

void line_yield(int master) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_master(master)) s->yielding = true;
  g_cv.notify_all();
}

uint64_t line_waits(int master) {
  std::lock_guard<std::mutex> lock(g_mu);
  const Served *s = by_master(master);
  return s != nullptr ? s->waits : 0;
}

bool line_wait_after(int master, uint64_t waits, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    const Served *s = by_master(master);
    return s == nullptr || s->waits > waits;
  });
}

void line_delivering(int master, int delta) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_master(master)) s->delivering += delta;
  g_cv.notify_all();
}

void line_late(int master, int delta) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_master(master)) s->late += static_cast<uint64_t>(delta);
  g_cv.notify_all();
}

bool lines_settle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mu);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool all = true;
    for (const Served &s : g_lines)
      if (s.used && (s.busy || s.late != 0 || s.delivering > 0 || (!s.deaf && input_left(s)))) all = false;
    if (all) return true;
    if (std::chrono::steady_clock::now() >= limit) return false;
    g_cv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void line_hold(int fd) {
  const dev_t device = served_device(fd);
  if (device == 0) return;
  hold(device, fd);
  std::lock_guard<std::mutex> lock(g_mu);
  if (Served *s = by_device(device)) s->waiter = static_cast<pid_t>(syscall(SYS_gettid));
}

pid_t line_wait_asleep(int master, int timeout_ms) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < limit) {
    pid_t tid = 0;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      const Served *s = by_master(master);
      if (s == nullptr) return 0;
      tid = s->waiter;
    }
    if (tid != 0 && asleep_in_wait(tid)) return tid;
    usleep(200);
  }
  return 0;
}

bool thread_asleep(pid_t tid, long *call, unsigned long *first_arg) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  long nr = -1;
  unsigned long arg = 0;
  const int got = fscanf(f, "%ld %lx", &nr, &arg);
  fclose(f);
  if (got < 1) return false;
  if (call != nullptr) *call = nr;
  if (first_arg != nullptr) *first_arg = got >= 2 ? arg : 0;
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  f = fopen(path, "re");
  if (f == nullptr) return false;
  char text[512] = {};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  const char *paren = strrchr(text, ')');
  return n > 0 && paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
}

}  // namespace terminal

// ---- the waits ------------------------------------------------------------------
// Called by the program's select, poll and read (sim/hooks/libc.cpp).

namespace terminal {

void line_done(int fd) {
  const dev_t device = served_device(fd);
  if (device != 0) wait_ended(device);
}

int held_select(select_fn real, int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv) {
  if (r == nullptr || g_served.load(std::memory_order_acquire) == 0) return real(nfds, r, w, e, tv);
  const fd_set asked = *r;
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
    if (FD_ISSET(fd, &asked)) line_hold(fd);
  const int result = real(nfds, r, w, e, tv);
  const int saved = errno;
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
    if (FD_ISSET(fd, &asked)) line_done(fd);
  errno = saved;
  return result;
}

int held_poll(poll_fn real, struct pollfd *fds, nfds_t n, int timeout) {
  if (g_served.load(std::memory_order_acquire) == 0) return real(fds, n, timeout);
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].events & POLLIN) line_hold(fds[i].fd);
  const int result = real(fds, n, timeout);
  const int saved = errno;
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].events & POLLIN) line_done(fds[i].fd);
  errno = saved;
  return result;
}

ssize_t held_read(read_fn real, int fd, void *buf, size_t n) {
  if (g_served.load(std::memory_order_acquire) == 0) return real(fd, buf, n);
  line_hold(fd);
  const ssize_t result = real(fd, buf, n);
  const int saved = errno;
  line_done(fd);
  errno = saved;
  return result;
}

}  // namespace terminal
