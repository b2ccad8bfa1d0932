// Preloaded (LD_PRELOAD) into CMD and every process it starts by
// `tessaron-terminal run`: the simulators run in the terminal's own process,
// and what a simulator must see happen in CMD's process comes to it here.
//
// - Waits on a served line (select, poll, read) first hold until the line's
//   simulator has taken in what was written to it and answered, or decided
//   to stay silent: the terminal's host holds them with the served lines of
//   sim/terminal (lines.cpp), so a loaded machine cannot make a simulated
//   device miss one of the library's short waits.
// - SPI messages (ioctl) on the fingerprint node, a FIFO, are answered by the
//   sensor's simulator; a read of the node first lets it put the finger's
//   image there.
// - Writes to the GPIO files below /sys/class are taken by the simulated
//   kernel, which makes and removes the lines' files as the real one does.
//
// Plain C and libc only, no C++ runtime: it is loaded into any program. A
// process whose host is not there (or gone) runs its calls unheld.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "serve.h"

namespace {

using namespace terminal_serve;

enum Process { kUnknown, kServed, kAlone };
enum Kind { kOther, kLine, kSensor, kSysfs };

pthread_mutex_t g_devices_lock = PTHREAD_MUTEX_INITIALIZER;
int g_process = kUnknown;
Devices g_devices;

// One connection per thread, closed when the thread ends.
__thread int t_connection = -1;
pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using poll_fn = int (*)(struct pollfd *, nfds_t, int);
using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
using ioctl_fn = int (*)(int, unsigned long, ...);

// The next definition of a libc function; looked up once (two threads that
// race find the same one).
void *next(void **slot, const char *name) {
  void *f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (f == nullptr) {
    f = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  return f;
}
void *g_read, *g_write, *g_poll, *g_select, *g_ioctl;

void close_connection(void *value) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(value)) - 1;
  if (fd >= 0) close(fd);
}

void make_key() { pthread_key_create(&g_key, close_connection); }

// A forked child must not talk on its parent's connection.
void after_fork_in_child() {
  if (t_connection >= 0) close(t_connection);
  t_connection = -1;
  pthread_setspecific(g_key, nullptr);
}

__attribute__((constructor)) void set_up() {
  pthread_once(&g_key_once, make_key);
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

int connection() {
  if (t_connection >= 0) return t_connection;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, kSocket, sizeof kSocket);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  t_connection = fd;
  pthread_once(&g_key_once, make_key);
  pthread_setspecific(g_key, reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1));
  return fd;
}

void drop_connection() {
  if (t_connection >= 0) close(t_connection);
  t_connection = -1;
  pthread_setspecific(g_key, nullptr);
}

// Sends q and, unless reply is null, takes the answer. Interrupted calls go
// on: a signal must not end a hold early.
bool ask(const Request &q, Reply *reply) {
  const int fd = connection();
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = send(fd, &q, sizeof q, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof q)) {
    drop_connection();
    return false;
  }
  if (reply == nullptr) return true;
  do {
    n = recv(fd, reply, sizeof *reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof *reply)) {
    drop_connection();
    return false;
  }
  return true;
}

bool served_process() {
  const int p = __atomic_load_n(&g_process, __ATOMIC_ACQUIRE);
  if (p != kUnknown) return p == kServed;
  pthread_mutex_lock(&g_devices_lock);
  if (g_process == kUnknown) {
    const int saved = errno;
    bool got = false;
    const int fd = open(kDevices, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // the real read: this one would come back here
      const read_fn real = reinterpret_cast<read_fn>(next(&g_read, "read"));
      got = real(fd, &g_devices, sizeof g_devices) == static_cast<ssize_t>(sizeof g_devices);
      close(fd);
    }
    errno = saved;
    __atomic_store_n(&g_process, got ? kServed : kAlone, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&g_devices_lock);
  return g_process == kServed;
}

// What a descriptor is to the host, errno kept.
Kind kind_of(int fd, uint64_t *line) {
  if (fd < 0 || !served_process()) return kOther;
  const int saved = errno;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  errno = saved;
  if (!known) return kOther;
  if (S_ISCHR(st.st_mode)) {
    for (uint32_t i = 0; i < g_devices.lines && i < kMaxLines; ++i) {
      if (st.st_rdev != g_devices.line_devices[i]) continue;
      if (line != nullptr) *line = st.st_rdev;
      return kLine;
    }
    return kOther;
  }
  if (S_ISFIFO(st.st_mode) && st.st_dev == g_devices.sensor_device &&
      st.st_ino == g_devices.sensor_inode)
    return kSensor;
  if (S_ISREG(st.st_mode) && st.st_dev == g_devices.sysfs_device) return kSysfs;
  return kOther;
}

void tell_lines(uint32_t kind, const uint64_t *lines, int count) {
  Request q;
  memset(&q, 0, sizeof q);
  q.kind = kind;
  q.count = static_cast<uint32_t>(count);
  memcpy(q.lines, lines, sizeof lines[0] * static_cast<size_t>(count));
  Reply r;
  const int saved = errno;
  ask(q, kind == kHold ? &r : nullptr);
  errno = saved;
}

// Adds fd's line to lines (once) when it is a served one.
void add_line(int fd, uint64_t *lines, int *count) {
  uint64_t line = 0;
  if (*count >= kMaxLines || kind_of(fd, &line) != kLine) return;
  for (int i = 0; i < *count; ++i)
    if (lines[i] == line) return;
  lines[(*count)++] = line;
}

int spi_message(const struct spi_ioc_transfer *x) {
  Request q;
  memset(&q, 0, sizeof q);
  q.kind = kSpi;
  q.spi_len = x->len;
  q.spi_delay_usecs = x->delay_usecs;
  const size_t n = x->len < kMaxTransfer ? x->len : kMaxTransfer;
  if (x->tx_buf != 0) memcpy(q.spi_tx, reinterpret_cast<const void *>(static_cast<uintptr_t>(x->tx_buf)), n);
  Reply r;
  if (!ask(q, &r)) {
    errno = EIO;
    return -1;
  }
  if (x->rx_buf != 0) memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(x->rx_buf)), r.spi_rx, n);
  if (r.result < 0) errno = r.error;
  return static_cast<int>(r.result);
}

void sensor_read() {
  Request q;
  memset(&q, 0, sizeof q);
  q.kind = kSensorRead;
  Reply r;
  const int saved = errno;
  ask(q, &r);
  errno = saved;
}

// True when the host took the write (its result in *result).
bool sysfs_write(int fd, const void *data, size_t n, ssize_t *result) {
  if (n > kMaxWrite) return false;
  Request q;
  memset(&q, 0, sizeof q);
  q.kind = kSysfsWrite;
  q.count = static_cast<uint32_t>(n);
  memcpy(q.data, data, n);
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(link, q.path, sizeof q.path - 1);
  if (len <= 0) return false;
  Reply r;
  if (!ask(q, &r) || r.result == kNotMine) return false;
  *result = static_cast<ssize_t>(r.result);
  if (r.result < 0) errno = r.error;
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t n) {
  const read_fn real = reinterpret_cast<read_fn>(next(&g_read, "read"));
  uint64_t line = 0;
  switch (kind_of(fd, &line)) {
    case kLine: {
      tell_lines(kHold, &line, 1);
      const ssize_t r = real(fd, buf, n);
      const int saved = errno;
      tell_lines(kDone, &line, 1);
      errno = saved;
      return r;
    }
    case kSensor:
      sensor_read();
      return real(fd, buf, n);
    default:
      return real(fd, buf, n);
  }
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t n) {
  ssize_t result = 0;
  if (kind_of(fd, nullptr) == kSysfs && sysfs_write(fd, buf, n, &result)) return result;
  return reinterpret_cast<write_fn>(next(&g_write, "write"))(fd, buf, n);
}

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n,
                                                           int timeout) {
  const poll_fn real = reinterpret_cast<poll_fn>(next(&g_poll, "poll"));
  uint64_t lines[kMaxLines];
  int count = 0;
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].events & POLLIN) add_line(fds[i].fd, lines, &count);
  if (count == 0) return real(fds, n, timeout);
  tell_lines(kHold, lines, count);
  const int r = real(fds, n, timeout);
  const int saved = errno;
  tell_lines(kDone, lines, count);
  errno = saved;
  return r;
}

extern "C" __attribute__((visibility("default"))) int select(int nfds, fd_set *r, fd_set *w,
                                                             fd_set *e, struct timeval *tv) {
  const select_fn real = reinterpret_cast<select_fn>(next(&g_select, "select"));
  uint64_t lines[kMaxLines];
  int count = 0;
  for (int fd = 0; r != nullptr && fd < nfds && fd < FD_SETSIZE; ++fd)
    if (FD_ISSET(fd, r)) add_line(fd, lines, &count);
  if (count == 0) return real(nfds, r, w, e, tv);
  tell_lines(kHold, lines, count);
  const int result = real(nfds, r, w, e, tv);
  const int saved = errno;
  tell_lines(kDone, lines, count);
  errno = saved;
  return result;
}

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (request == SPI_IOC_MESSAGE(1) && arg != nullptr && kind_of(fd, nullptr) == kSensor)
    return spi_message(static_cast<const struct spi_ioc_transfer *>(arg));
  return reinterpret_cast<ioctl_fn>(next(&g_ioctl, "ioctl"))(fd, request, arg);
}
