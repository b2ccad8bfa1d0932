// Every C library function that a test program, the demo or a benchmark
// interposes, defined here and nowhere else. The programs export them (they
// link this with sim_program, sim/CMakeLists.txt), so the shipped library
// they load binds them too. Each passes its call to the rules of hooks.h;
// select, poll and read also hold on a served line first
// (terminal::serve_line).
//
// This file is linked into each program as an object, not picked from an
// archive, and its definitions are strong: a second definition of one of
// these functions in a program (a suite's own read, say) cannot silently
// take this one's place or lose to it. The link fails instead:
//   multiple definition of `read'; ... first defined here
// (ctest entry hooks_second_definition). Put the behaviour in a rule.
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "hooks_internal.h"
#include "terminal.h"

#define HOOK extern "C" __attribute__((visibility("default")))

namespace hd = hooks::detail;

// The served lines hold through these definitions: a program that serves a
// line without them does not link.
bool hooks::interposed() { return true; }

HOOK int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return hd::open(path, flags, mode);
}

HOOK int close(int fd) { return hd::close(fd); }

HOOK ssize_t read(int fd, void *buf, size_t n) { return terminal::held_read(hd::read, fd, buf, n); }

HOOK ssize_t write(int fd, const void *buf, size_t n) { return hd::write(fd, buf, n); }

HOOK int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv) {
  return terminal::held_select(hd::select, nfds, r, w, e, tv);
}

HOOK int poll(struct pollfd *fds, nfds_t n, int timeout) {
  return terminal::held_poll(hd::poll, fds, n, timeout);
}

HOOK int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return hd::ioctl(fd, request, arg);
}

// The C library makes these requests without its own ioctl: seen here as them.
HOOK int tcflush(int fd, int queue) __THROW {
  return hd::ioctl(fd, TCFLSH, reinterpret_cast<void *>(static_cast<intptr_t>(queue)));
}
HOOK int tcdrain(int fd) { return hd::ioctl(fd, TCSBRK, reinterpret_cast<void *>(1)); }

HOOK int fsync(int fd) { return hd::fsync(fd); }

HOOK int usleep(useconds_t us) { return hd::usleep(us); }

#ifndef HOOKS_OWN_ALLOCATOR
HOOK void *malloc(size_t n) __THROW { return hd::malloc(n, __builtin_return_address(0)); }
HOOK void *calloc(size_t n, size_t size) __THROW {
  return hd::calloc(n, size, __builtin_return_address(0));
}
#endif
