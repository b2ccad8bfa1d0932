// Inside the hooks: the rule table shared by the registry (hooks.cpp) and
// the UART model (uart.cpp), and the entry points libc.cpp calls.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "hooks.h"

// A sanitizer that brings its own allocator: no malloc or calloc here.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOOKS_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HOOKS_OWN_ALLOCATOR 1
#endif
#endif

namespace hooks {
namespace detail {

// ---- entry points of the interposers (libc.cpp)
int open(const char *path, int flags, mode_t mode);
int close(int fd);
ssize_t read(int fd, void *buf, size_t n);
ssize_t write(int fd, const void *buf, size_t n);
int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
int poll(struct pollfd *fds, nfds_t n, int timeout);
int ioctl(int fd, unsigned long request, void *arg);
int fsync(int fd);
int usleep(useconds_t us);
void *malloc(size_t n, void *caller);
void *calloc(size_t n, size_t size, void *caller);

// ---- the next definitions
int real_open(const char *path, int flags, mode_t mode);
int real_close(int fd);
ssize_t real_write(int fd, const void *buf, size_t n);
int real_poll(struct pollfd *fds, nfds_t n, int timeout);
int real_ioctl(int fd, unsigned long request, void *arg);

// ---- nodes: a character or block device by its number, anything else by its inode
struct Node {
  bool set = false;
  bool device = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
bool node_of_fd(int fd, Node *n);
bool node_of_path(const char *path, Node *n);
inline bool same_node(const Node &a, const Node &b) {
  return a.set && b.set && a.device == b.device && a.dev == b.dev && a.ino == b.ino;
}

// ---- the rules
enum Scope { kNoScope, kFd, kNode, kThread, kAll };

struct UartState;  // uart.cpp

struct Rule {
  bool used = false;
  bool live = false;  // matches calls (an fd rule stops at its descriptor's close)
  unsigned serial = 0;
  Scope scope = kNoScope;
  int fd = -1;
  Node node;
  pthread_t thread{};
  Hooks hooks;
  int tcsets_seen = 0, writes_seen = 0, reads_seen = 0;
  int eintr_left = 0, read_fail_left = 0;
  std::vector<Call> record;
  UartState *uart = nullptr;  // a UART rule does only that
};

constexpr int kMaxRules = 64;

// Everything below under mu().
std::mutex &mu();
Rule *rules();  // kMaxRules of them
Rule *by_id(int id);
int id_of(int slot);
int add(Rule &&r);  // its id, 0 when the table is full
void set_live(Rule *r, bool live);
void rules_changed();  // after a rule's behaviour changed
// The kinds of call some rule in force has to see, and those that a rule on
// a node has to see (a descriptor's node is looked up for them only).
extern std::atomic<unsigned> g_interest;
extern std::atomic<unsigned> g_node_interest;

// ---- the UART model (uart.cpp)
UartState *uart_new(const Uart &u, int pump_fd);
void uart_delete(UartState *q);  // under mu()
// The UART rule of fd (by its descriptor or as a member of its node), 0 if none.
int uart_of(int fd, const Node *node);  // under mu()
void uart_opened(int fd, const Node &node);  // under mu(): a new member
// Without mu() held:
ssize_t uart_write(int uart, int fd, const void *buf, size_t n);
bool uart_ioctl(int uart, int fd, unsigned long request, void *arg, int *result);
void uart_close(int uart, int fd);
// poll with POLLOUT of the members answered by their queues; member[i] is
// the UART rule of fds[i] or 0.
int uart_poll(struct pollfd *fds, nfds_t n, int timeout, const int *member);

}  // namespace detail
}  // namespace hooks
