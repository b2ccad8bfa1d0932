// The library's exported C functions, as the device programs call them:
// each defined here, in the program, so that it runs as a watched call
// (watch.h) and calls the library's own (the next definition, in the
// library). The library's calls of its own exports (a native opening its
// line with uart_open) come through here too, and show nested under the
// native in a report.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "tessaron.h"
#include "watch.h"

namespace {

// With every function defined here a program that uses nothing else of the
// library would not load it (the link drops libraries it needs nothing of):
// this is what it needs.
__attribute__((used)) pthread_mutex_t *const kLibraryNeeded = &mcr_lock;

template <class F>
F next(const char *name) {
  void *f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    fprintf(stderr, "watchdog: the library's %s is missing: %s\n", name, dlerror());
    abort();
  }
  return reinterpret_cast<F>(f);
}

th::WatchArg number(long long v) { return {'i', v}; }
th::WatchArg text(const char *s) { return {'s', 0, s}; }
th::WatchArg pointer(const void *p) { return {'l', p != nullptr ? 1 : 0}; }
th::WatchArg letter(char c) { return {'c', static_cast<unsigned char>(c)}; }

}  // namespace

// Each forwards to the library's function of the same name and type.
#define TH_FORWARD(name, ...)                                          \
  static const auto real = next<decltype(&name)>(#name);               \
  const th::WatchArg args[] = {__VA_ARGS__};                           \
  const th::CallWatch watch(#name, args, sizeof args / sizeof args[0]);

extern "C" {

int uart_open(const char *path, int speed, int data_bits, int stop_bits, char parity, char flow) {
  TH_FORWARD(uart_open, text(path), number(speed), number(data_bits), number(stop_bits), letter(parity),
             letter(flow));
  return real(path, speed, data_bits, stop_bits, parity, flow);
}
int uart_close(int fd) {
  TH_FORWARD(uart_close, number(fd));
  return real(fd);
}
ssize_t uart_read(int fd, void *buffer, int size) {
  TH_FORWARD(uart_read, number(fd), pointer(buffer), number(size));
  return real(fd, buffer, size);
}
int uart_write(int fd, const void *data, int len) {
  TH_FORWARD(uart_write, number(fd), pointer(data), number(len));
  return real(fd, data, len);
}
int fp_init(const char *path, int model) {
  TH_FORWARD(fp_init, text(path), number(model));
  return real(path, model);
}
int fp_deinit(int fd) {
  TH_FORWARD(fp_deinit, number(fd));
  return real(fd);
}
int fp_read(int fd, unsigned char *buffer) {
  TH_FORWARD(fp_read, number(fd), pointer(buffer));
  return real(fd, buffer);
}
int fp_get_width(void) {
  static const auto real = next<decltype(&fp_get_width)>("fp_get_width");
  const th::CallWatch watch("fp_get_width", nullptr, 0);
  return real();
}
int fp_get_height(void) {
  static const auto real = next<decltype(&fp_get_height)>("fp_get_height");
  const th::CallWatch watch("fp_get_height", nullptr, 0);
  return real();
}

}  // extern "C"
