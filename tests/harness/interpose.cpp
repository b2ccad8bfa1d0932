/*
 * Stands in for select, ioctl and calloc, notes what a suite asked to watch, then passes the call
 * on, except for the one TCSETS chosen to fail. A suite sets line_fd, thread_watch,
 * tcsets_fail_nth or watched_calloc_size, runs the code under test and reads the records. Nothing
 * here resets them, so a suite that needs a fresh record clears them itself.
 */
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>

#include "terminal.h"

// Sanitizers that bring their own allocator: no calloc stand-in under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TH_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TH_OWN_ALLOCATOR 1
#endif
#endif

namespace th {
namespace interpose {

std::atomic<int> line_fd{-1};
std::string line_events;
std::vector<long> line_wait_sec, line_wait_usec;
thread_local bool thread_watch = false;
thread_local std::vector<long> thread_waits_us;
thread_local std::string thread_tty_requests;
thread_local struct termios thread_last_set;
std::atomic<int> input_flushes{0};
std::atomic<int> tcsets_fail_nth{0};
std::atomic<int> tcsets_seen{0};
std::atomic<size_t> watched_calloc_size{0};
std::atomic<int> watched_callocs{0};

}  // namespace interpose
}  // namespace th

namespace ti = th::interpose;

extern "C" __attribute__((visibility("default"))) int select(int nfds, fd_set *r, fd_set *w,
                                                             fd_set *e, struct timeval *tv) {
  // RTLD_NEXT finds the next definition in search order; calling select by name would re-enter
  // this function.
  static terminal::select_fn real =
      reinterpret_cast<terminal::select_fn>(dlsym(RTLD_NEXT, "select"));
  if (nfds - 1 == ti::line_fd.load()) {
    ti::line_events += 'S';
    ti::line_wait_sec.push_back(tv ? static_cast<long>(tv->tv_sec) : -1);
    ti::line_wait_usec.push_back(tv ? static_cast<long>(tv->tv_usec) : -1);
  }
  if (ti::thread_watch && tv != nullptr)
    ti::thread_waits_us.push_back(static_cast<long>(tv->tv_sec) * 1000000 +
                                  static_cast<long>(tv->tv_usec));
  // a wait on a served line holds until its simulator has answered, as the
  // terminal's own select does (terminal::serve_line)
  return terminal::held_select(real, nfds, r, w, e, tv);
}

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  using fn = int (*)(int, unsigned long, void *);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "ioctl"));
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  // TCFLSH carries an integer in the pointer argument, so it is compared as a number.
  const bool input_flush = request == TCFLSH && reinterpret_cast<intptr_t>(arg) == TCIFLUSH;
  if (input_flush) {
    ++ti::input_flushes;
    if (fd >= 0 && fd == ti::line_fd.load()) ti::line_events += 'F';
  }
  // Counting runs only while tcsets_fail_nth is above zero. From a count of 0, a value of 2 fails
  // the second TCSETS alone, and that one never reaches the thread's record below.
  if (request == TCSETS && ti::tcsets_fail_nth.load() > 0 &&
      ++ti::tcsets_seen == ti::tcsets_fail_nth.load()) {
    errno = EIO;
    return -1;
  }
  if (ti::thread_watch) {
    if (request == TCGETS) ti::thread_tty_requests += 'G';
    if (request == TCSETS) {
      ti::thread_tty_requests += 'S';
      memcpy(&ti::thread_last_set, arg, sizeof ti::thread_last_set);
    }
    if (request == TCFLSH && reinterpret_cast<intptr_t>(arg) == TCIOFLUSH)
      ti::thread_tty_requests += 'F';
  }
  return real(fd, request, arg);
}

#ifndef TH_OWN_ALLOCATOR
// Called directly because dlsym may itself call calloc, which would recurse.
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" __attribute__((visibility("default"))) void *calloc(size_t n, size_t size) {
  const size_t watched = ti::watched_calloc_size.load(std::memory_order_relaxed);
  if (watched != 0 && n * size == watched) ++ti::watched_callocs;
  return __libc_calloc(n, size);
}
#endif
