// The rules on the C library's calls, and what each interposed call does
// with them (the definitions themselves are in libc.cpp).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "hooks_internal.h"

namespace hooks {
namespace detail {

// The kinds of call that the live rules have to see, joined into one mask; g_node_interest holds
// those of rules on a node. Hooks read them without the lock, so a call nobody watches goes
// straight to the C library, and fstat is spent on a descriptor only when a node rule needs it.
// rules_changed is where both are written.
std::atomic<unsigned> g_interest{0};
std::atomic<unsigned> g_node_interest{0};

namespace {

// RTLD_NEXT finds the definition after this one in the search order, normally the C library's; a
// plain call by name would come back into the hook. Callers keep the result in a static, so the
// lookup is made once for each.
template <class F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The table lives as long as the program: threads (a JVM's, the UART pump)
// may still make calls while static objects are destroyed at exit.
struct Table {
  // Guards the rules; callbacks and calls that may wait run after it is released.
  std::mutex mu;
  Rule rules[kMaxRules];
};
Table &table() {
  static Table *t = new Table;
  return *t;
}

// Rule ids: the slot in the low byte, the slot's serial above it, so that an
// id that was ended does not reach the slot's next rule.
constexpr int kSlotBits = 8;
// A 22-bit serial above the 8-bit slot fills bits 0 to 29, so ids of the other rules do not reach
// this bit.
constexpr int kAllocFlag = 1 << 30;  // ids of allocation rules

bool is_settings_write(unsigned long request) {
  return request == TCSETS || request == TCSETSW || request == TCSETSF;
}

// Requests whose argument is an integer, recorded as Call::value.
bool integer_argument(unsigned long request) {
  return request == TCFLSH || request == TCSBRK || request == TCSBRKP || request == TCXONC;
}

bool interested(unsigned kind) { return (g_interest.load(std::memory_order_acquire) & kind) != 0; }

// Callbacks of the rules that apply to one call.
constexpr int kMaxCallbacks = 8;

bool matches(const Rule &r, int fd, const Node *node) {
  // A UART model is kept as a rule too, but it takes effect through uart_of and not here. A rule
  // that is no longer live keeps its slot and record until off.
  if (!r.used || !r.live || r.uart != nullptr) return false;
  switch (r.scope) {
    case kFd: return fd >= 0 && r.fd == fd;
    case kNode: return node != nullptr && same_node(r.node, *node);
    case kThread: return pthread_equal(r.thread, pthread_self()) != 0;
    case kAll: return true;
    case kNoScope: return false;
  }
  return false;
}

// Under mu(): f(rule, slot) for each rule that applies to a call on fd (-1:
// no descriptor, the thread's and the program's rules only).
template <class F>
void for_rules(int fd, const Node *node, F f) {
  // Slots are visited in order, so where rules compete, as over which error a call fails with, the
  // lowest slot wins.
  Rule *rs = rules();
  for (int i = 0; i < kMaxRules; ++i)
    if (matches(rs[i], fd, node)) f(rs[i], i);
}

// The node of fd when a rule on a node has to see calls of this kind.
const Node *node_for(int fd, unsigned kind, Node *n) {
  if (fd < 0 || (g_node_interest.load(std::memory_order_acquire) & kind) == 0) return nullptr;
  return node_of_fd(fd, n) ? n : nullptr;
}

Call make_call(Kind kind, int fd, size_t count = 0, long arg = 0) {
  Call c;
  c.kind = kind;
  c.fd = fd;
  c.count = count;
  c.arg = arg;
  return c;
}

// Keeps the call in the rule's record if the rule traces its kind.
void keep(Rule &r, const Call &c) {
  // The record may allocate while mu() is held; that cannot deadlock, since the allocation hooks
  // take no lock.
  if (r.hooks.trace & c.kind) r.record.push_back(c);
}

// The kernel's struct termios is what TCSETS carries: the four flag words,
// the line discipline and 19 control characters.
constexpr size_t kKernelTermios = offsetof(struct termios, c_cc) + 19;

Call ioctl_call(int fd, unsigned long request, void *arg) {
  Call c = make_call(kIoctl, fd);
  c.arg = static_cast<long>(request);
  // These requests carry a number in the pointer's place, so it is stored and not read through.
  if (integer_argument(request)) c.value = static_cast<long>(reinterpret_cast<intptr_t>(arg));
  // Copies the 36 bytes the kernel would read (16 of flags, 1 of line discipline, 19 of control
  // characters); the C library's struct is longer, and the caller may have passed the kernel's.
  if (is_settings_write(request) && arg != nullptr) memcpy(&c.termios, arg, kKernelTermios);
  return c;
}

long wait_us(const struct timeval *tv) {
  return tv == nullptr ? -1 : static_cast<long>(tv->tv_sec) * 1000000 + static_cast<long>(tv->tv_usec);
}

// fd_set bits read as words: select's sets may be longer than fd_set (a
// descriptor beyond FD_SETSIZE), as nfds says.
constexpr int kWordBits = 8 * sizeof(unsigned long);
bool in_set(const fd_set *s, int fd) {
  if (s == nullptr) return false;
  const unsigned long *w = reinterpret_cast<const unsigned long *>(s);
  return ((w[fd / kWordBits] >> (fd % kWordBits)) & 1UL) != 0;
}
void put_set(fd_set *s, int fd, bool on) {
  if (s == nullptr) return;
  unsigned long *w = reinterpret_cast<unsigned long *>(s);
  const unsigned long bit = 1UL << (fd % kWordBits);
  if (on)
    w[fd / kWordBits] |= bit;
  else
    w[fd / kWordBits] &= ~bit;
}

// Records a wait on the descriptors of a select or poll: once per rule, with
// the first descriptor it applies through (a thread or program rule: the
// highest asked about). Fills member[] with the UART rules of descriptors
// asked for POLLOUT; true when there is one.
constexpr int kWaitNodes = 64;  // descriptors per wait whose nodes are looked at
bool note_wait(const int *fd, const short *events, int count, long us, int *member) {
  Node nodes[kWaitNodes];
  bool have[kWaitNodes] = {};
  // Looked up before the lock is taken. From the 65th descriptor on, rules on a node cannot match.
  for (int i = 0; i < count && i < kWaitNodes; ++i)
    have[i] = node_for(fd[i], kWait, &nodes[i]) != nullptr;
  int highest = -1;
  for (int i = 0; i < count; ++i) highest = std::max(highest, fd[i]);
  bool any_member = false;
  std::lock_guard<std::mutex> lock(mu());
  bool seen[kMaxRules] = {};
  for (int i = 0; i < count; ++i) {
    const Node *np = i < kWaitNodes && have[i] ? &nodes[i] : nullptr;
    for_rules(fd[i], np, [&](Rule &r, int slot) {
      // A node rule may match several descriptors of one wait, and a thread rule matches all of
      // them; the first match makes the one record.
      if (seen[slot]) return;
      seen[slot] = true;
      keep(r, make_call(kWait, r.scope == kThread || r.scope == kAll ? highest : fd[i], 0, us));
    });
    member[i] = (events[i] & (POLLOUT | POLLWRNORM)) != 0 ? uart_of(fd[i], np) : 0;
    any_member = any_member || member[i] != 0;
  }
  // a wait on no descriptor is still one of the thread's
  if (count == 0) for_rules(-1, nullptr, [&](Rule &r, int) { keep(r, make_call(kWait, -1, 0, us)); });
  return any_member;
}

// Records a call of `kind` with the rules that apply (fd -1: the thread's and
// the program's rules only).
void note(Kind kind, int fd, long arg) {
  Node node;
  const Node *np = node_for(fd, kind, &node);
  std::lock_guard<std::mutex> lock(mu());
  for_rules(fd, np, [&](Rule &r, int) { keep(r, make_call(kind, fd, 0, arg)); });
}

}  // namespace

// ---- the next definitions ------------------------------------------------------

int real_open(const char *path, int flags, mode_t mode) {
  static auto f = next<int (*)(const char *, int, ...)>("open");
  return f(path, flags, mode);
}
int real_close(int fd) {
  static auto f = next<int (*)(int)>("close");
  return f(fd);
}
ssize_t real_write(int fd, const void *buf, size_t n) {
  static auto f = next<ssize_t (*)(int, const void *, size_t)>("write");
  return f(fd, buf, n);
}
int real_poll(struct pollfd *fds, nfds_t n, int timeout) {
  static auto f = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
  return f(fds, n, timeout);
}
int real_ioctl(int fd, unsigned long request, void *arg) {
  static auto f = next<int (*)(int, unsigned long, ...)>("ioctl");
  return f(fd, request, arg);
}

// ---- nodes -----------------------------------------------------------------------

namespace {
void node_of_stat(const struct stat &st, Node *n) {
  n->set = true;
  // A device is known by its device number alone, so a link, /dev/pts/N and a second node for the
  // same terminal count as one. Other files need the file system and the inode.
  n->device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  n->dev = n->device ? st.st_rdev : st.st_dev;
  n->ino = n->device ? 0 : st.st_ino;
}
}  // namespace

bool node_of_fd(int fd, Node *n) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  node_of_stat(st, n);
  return true;
}

bool node_of_path(const char *path, Node *n) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  node_of_stat(st, n);
  return true;
}

// ---- the table ---------------------------------------------------------------------

std::mutex &mu() { return table().mu; }
Rule *rules() { return table().rules; }

Rule *by_id(int id) {
  if (id <= 0 || (id & kAllocFlag) != 0) return nullptr;
  // The low byte is the slot plus one, so that no id is 0. Slot 2 with serial 5 gives 5 * 256 + 3
  // = 1283; the next rule in that slot has another serial, so 1283 finds nothing then. The caller
  // holds mu().
  const int slot = (id & ((1 << kSlotBits) - 1)) - 1;
  if (slot < 0 || slot >= kMaxRules) return nullptr;
  Rule &r = rules()[slot];
  return r.used && r.serial == static_cast<unsigned>(id >> kSlotBits) ? &r : nullptr;
}

int id_of(int slot) { return static_cast<int>(rules()[slot].serial << kSlotBits) | (slot + 1); }

namespace {
// The kinds of call a rule has to see.
unsigned interest(const Rule &r) {
  const Hooks &h = r.hooks;
  unsigned k = h.trace;
  // A model needs the opens to take in new descriptors, the closes to drain, and the other three
  // to stand in for the line.
  if (r.uart != nullptr) k |= kOpen | kClose | kWrite | kIoctl | kWait;
  if (r.scope == kFd) k |= kClose;  // it ends there
  // The test for write_pass includes 0, which means that no write passes; a negative value sets no
  // limit.
  if (h.write_eintr != 0 || h.write_pass >= 0 || h.write_max != 0) k |= kWrite;
  if (h.read_fail != 0 || h.before_read || h.after_read) k |= kRead;
  if (h.tcsets_fail != 0 || h.ioctl) k |= kIoctl;
  if (h.usleep) k |= kUsleep;
  return k;
}
}  // namespace

void rules_changed() {
  // Both masks are built anew from the live rules, since a kind dropped by one rule may still be
  // needed by another. Runs with mu() held.
  unsigned all = 0, nodes = 0;
  for (int i = 0; i < kMaxRules; ++i) {
    const Rule &r = rules()[i];
    if (!r.used || !r.live) continue;
    const unsigned k = interest(r);
    all |= k;
    if (r.scope == kNode) nodes |= k;
  }
  g_interest.store(all, std::memory_order_release);
  g_node_interest.store(nodes, std::memory_order_release);
}

void set_live(Rule *r, bool live) {
  if (r->live == live) return;
  r->live = live;
  rules_changed();
}

int add(Rule &&r) {
  Rule *rs = rules();
  for (int i = 0; i < kMaxRules; ++i) {
    if (rs[i].used) continue;
    // The slot's serial is read before the new rule overwrites it and goes up by one for each use,
    // skipping 0 when its 22 bits wrap.
    const unsigned serial = (rs[i].serial + 1) & 0x3FFFFF;
    rs[i] = std::move(r);
    rs[i].used = true;
    // set_live returns early when nothing changes, so the rule has to start as not live for the
    // call below to publish its kinds in the masks.
    rs[i].live = false;
    rs[i].serial = serial == 0 ? 1 : serial;
    rs[i].eintr_left = rs[i].hooks.write_eintr;
    rs[i].read_fail_left = rs[i].hooks.read_fail;
    set_live(&rs[i], true);
    return id_of(i);
  }
  return 0;
}

namespace {
int register_rule(Scope scope, int fd, const Node &node, const Hooks &h) {
  Rule r;
  r.scope = scope;
  r.fd = fd;
  r.node = node;
  r.thread = pthread_self();
  r.hooks = h;
  std::lock_guard<std::mutex> lock(mu());
  return add(std::move(r));
}
}  // namespace

}  // namespace detail

// ---- registry ------------------------------------------------------------------------

using namespace detail;

int on_fd(int fd, const Hooks &h) { return fd < 0 ? 0 : register_rule(kFd, fd, Node(), h); }

int on_path(const std::string &path, const Hooks &h) {
  Node node;
  // The path is looked up once, here, so the rule stays with the node it names now even if the
  // path later leads elsewhere.
  if (!node_of_path(path.c_str(), &node)) return 0;
  return register_rule(kNode, -1, node, h);
}

int on_thread(const Hooks &h) { return register_rule(kThread, -1, Node(), h); }
int on_all(const Hooks &h) { return register_rule(kAll, -1, Node(), h); }

void change(int rule, const Hooks &h) {
  std::lock_guard<std::mutex> lock(mu());
  if (Rule *r = by_id(rule)) {
    // The id, scope and record stay. Starting the counters again makes limits such as write_pass
    // count from this change, and a rule that its descriptor's close has ended is not revived.
    r->hooks = h;
    r->eintr_left = h.write_eintr;
    r->read_fail_left = h.read_fail;
    r->tcsets_seen = r->writes_seen = r->reads_seen = 0;
    rules_changed();
  }
}

namespace {
void alloc_off(int rule);
}

void off(int rule) {
  if (rule == 0) return;
  if (rule & kAllocFlag) {
    alloc_off(rule);
    return;
  }
  std::lock_guard<std::mutex> lock(mu());
  Rule *r = by_id(rule);
  if (r == nullptr) return;
  // First, while the rule still exists to be switched off: this takes its kinds out of the masks,
  // which clearing the slot would not.
  set_live(r, false);
  if (r->uart != nullptr) uart_delete(r->uart);
  const unsigned serial = r->serial;
  *r = Rule();
  // Kept so that the next rule here gets a new serial and the old id stays dead.
  r->serial = serial;
}

std::vector<Call> calls(int rule) {
  std::lock_guard<std::mutex> lock(mu());
  const Rule *r = by_id(rule);
  return r != nullptr ? r->record : std::vector<Call>();
}

std::vector<Call> take(int rule) {
  std::vector<Call> taken;
  std::lock_guard<std::mutex> lock(mu());
  if (Rule *r = by_id(rule)) taken.swap(r->record);
  return taken;
}

// ---- real -----------------------------------------------------------------------------

namespace real {
ssize_t read(int fd, void *buf, size_t n) {
  static auto f = next<ssize_t (*)(int, void *, size_t)>("read");
  return f(fd, buf, n);
}
ssize_t write(int fd, const void *buf, size_t n) { return real_write(fd, buf, n); }
int poll(struct pollfd *fds, nfds_t n, int timeout) { return real_poll(fds, n, timeout); }
int ioctl(int fd, unsigned long request, void *arg) { return real_ioctl(fd, request, arg); }
int usleep(unsigned us) {
  static auto f = next<int (*)(useconds_t)>("usleep");
  return f(us);
}
}  // namespace real

// ---- the calls ----------------------------------------------------------------------------

namespace detail {

int open(const char *path, int flags, mode_t mode) {
  const int fd = real_open(path, flags, mode);
  if (!interested(kOpen)) return fd;
  // The fstat, the lock and the record may change errno, which the caller of open may read.
  const int saved = errno;
  Node node;
  const Node *np = node_for(fd, kOpen, &node);
  {
    std::lock_guard<std::mutex> lock(mu());
    Call c = make_call(kOpen, fd, 0, flags);
    c.text = path != nullptr ? path : "";
    for_rules(fd, np, [&](Rule &r, int) { keep(r, c); });
    // A descriptor joins a model here, at its open; one opened before the model is left out.
    if (np != nullptr) uart_opened(fd, *np);
  }
  errno = saved;
  return fd;
}

int close(int fd) {
  if (!interested(kClose)) return real_close(fd);
  Node node;
  // Before the real close: afterwards the number says nothing about the node and may already
  // belong to another thread's descriptor.
  const Node *np = node_for(fd, kClose, &node);
  int uart = 0;
  {
    std::lock_guard<std::mutex> lock(mu());
    for_rules(fd, np, [&](Rule &r, int) { keep(r, make_call(kClose, fd)); });
    // the descriptor's own rules end with it: its number is free for another
    Rule *rs = rules();
    // set_live just stops the matching; the record can still be read until off. UART models are
    // left to uart_close.
    for (int i = 0; i < kMaxRules; ++i)
      if (rs[i].used && rs[i].live && rs[i].scope == kFd && rs[i].fd == fd && rs[i].uart == nullptr)
        set_live(&rs[i], false);
    uart = uart_of(fd, np);
  }
  // Without the lock, as this can wait for the queue to drain.
  if (uart != 0) uart_close(uart, fd);
  return real_close(fd);
}

ssize_t read(int fd, void *buf, size_t n) {
  if (!interested(kRead)) return real::read(fd, buf, n);
  Node node;
  const Node *np = node_for(fd, kRead, &node);
  int fail = 0, fill = -1;
  std::function<void(int, int)> before[kMaxCallbacks];
  std::function<void(int, int, ssize_t)> after[kMaxCallbacks];
  int nth[kMaxCallbacks];
  int callbacks = 0;
  {
    std::lock_guard<std::mutex> lock(mu());
    for_rules(fd, np, [&](Rule &r, int) {
      keep(r, make_call(kRead, fd, n));
      if ((r.hooks.before_read || r.hooks.after_read) && callbacks < kMaxCallbacks) {
        // Copied out to run after the lock is released, so a callback may itself read, write or
        // change rules. Rules beyond the eighth with callbacks are left out.
        before[callbacks] = r.hooks.before_read;
        after[callbacks] = r.hooks.after_read;
        nth[callbacks++] = r.reads_seen;
      }
      ++r.reads_seen;
      // The first rule with failures left decides, and the others keep theirs for later reads. A
      // negative count fails reads without end, as it is not counted down.
      if (fail == 0 && r.read_fail_left != 0) {
        if (r.read_fail_left > 0) --r.read_fail_left;
        fail = r.hooks.read_errno;
        fill = r.hooks.read_fill;
      }
    });
  }
  for (int i = 0; i < callbacks; ++i)
    if (before[i]) before[i](fd, nth[i]);
  ssize_t got = -1;
  if (fail != 0) {
    // A failed read may still overwrite the buffer, so a caller that uses it anyway gets this byte
    // instead of the old contents.
    if (fill >= 0 && buf != nullptr) memset(buf, fill, n);
  } else {
    got = real::read(fd, buf, n);
  }
  const int saved = fail != 0 ? fail : errno;
  for (int i = 0; i < callbacks; ++i)
    if (after[i]) after[i](fd, nth[i], got);
  errno = saved;
  return got;
}

ssize_t write(int fd, const void *buf, size_t n) {
  if (!interested(kWrite)) return real_write(fd, buf, n);
  Node node;
  const Node *np = node_for(fd, kWrite, &node);
  int fail = 0, uart = 0;
  {
    std::lock_guard<std::mutex> lock(mu());
    // Rules may cut n; the record shows what the program asked for.
    const size_t asked = n;
    for_rules(fd, np, [&](Rule &r, int) {
      if (r.hooks.trace & kWrite) {
        Call c = make_call(kWrite, fd, asked);
        if (buf != nullptr) c.text.assign(static_cast<const char *>(buf), std::min(asked, kTextKept));
        r.record.push_back(c);
      }
      if (fail != 0) return;
      // EINTR comes first and does not count towards write_pass. With write_eintr 1 and write_pass
      // 2, the first write is interrupted, the second and third pass and the fourth fails with
      // write_errno.
      if (r.eintr_left > 0) {
        --r.eintr_left;
        fail = EINTR;
        return;
      }
      ++r.writes_seen;
      if (r.hooks.write_pass >= 0 && r.writes_seen > r.hooks.write_pass) {
        fail = r.hooks.write_errno;
        return;
      }
      // With several rules the smallest limit remains. The caller sees a short write.
      if (r.hooks.write_max > 0 && n > r.hooks.write_max) n = r.hooks.write_max;
    });
    if (fail == 0) uart = uart_of(fd, np);
  }
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  if (uart != 0) return uart_write(uart, fd, buf, n);
  return real_write(fd, buf, n);
}

int ioctl(int fd, unsigned long request, void *arg) {
  if (!interested(kIoctl)) return real_ioctl(fd, request, arg);
  Node node;
  const Node *np = node_for(fd, kIoctl, &node);
  int fail = 0, uart = 0;
  std::function<bool(int, unsigned long, void *, int *)> answer[kMaxCallbacks];
  int answers = 0;
  {
    std::lock_guard<std::mutex> lock(mu());
    for_rules(fd, np, [&](Rule &r, int) {
      if (r.hooks.trace & kIoctl) r.record.push_back(ioctl_call(fd, request, arg));
      if (is_settings_write(request)) {
        // Counted even when an earlier rule has failed the call. With tcsets_pass 1 and
        // tcsets_fail 2, the second and third settings writes fail; a negative tcsets_fail fails
        // all that come after the first tcsets_pass.
        const int seen = ++r.tcsets_seen;
        const Hooks &h = r.hooks;
        if (fail == 0 && h.tcsets_fail != 0 && seen > h.tcsets_pass &&
            (h.tcsets_fail < 0 || seen <= h.tcsets_pass + h.tcsets_fail))
          fail = h.tcsets_errno;
      }
      if (r.hooks.ioctl && answers < kMaxCallbacks) answer[answers++] = r.hooks.ioctl;
    });
    if (fail == 0) uart = uart_of(fd, np);
  }
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  // Faults go before answers, the first callback to return true ends the call, and a UART model
  // comes before the real ioctl. These run without the lock.
  for (int i = 0; i < answers; ++i) {
    int result = 0;
    if (answer[i](fd, request, arg, &result)) return result;
  }
  int result = 0;
  if (uart != 0 && uart_ioctl(uart, fd, request, arg, &result)) return result;
  return real_ioctl(fd, request, arg);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  // The arrays below hold 1024 entries; a longer wait passes unrecorded and without a model.
  if (!interested(kWait) || n > 1024) return real_poll(fds, n, timeout);
  int fd[1024];
  short events[1024];
  int member[1024];
  for (nfds_t i = 0; i < n; ++i) {
    fd[i] = fds[i].fd;
    events[i] = fds[i].events;
  }
  const long us = timeout < 0 ? -1 : static_cast<long>(timeout) * 1000;
  if (!note_wait(fd, events, static_cast<int>(n), us, member)) return real_poll(fds, n, timeout);
  return uart_poll(fds, n, timeout, member);
}

int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv) {
  static auto real = next<int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *)>("select");
  if (!interested(kWait) || nfds > 1024) return real(nfds, r, w, e, tv);
  int fd[1024];
  short events[1024];
  int member[1024];
  int count = 0;
  for (int i = 0; i < nfds; ++i) {
    // One poll entry carries all three questions about a descriptor; descriptors in no set are
    // skipped.
    const short ev = static_cast<short>((in_set(r, i) ? POLLIN : 0) | (in_set(w, i) ? POLLOUT : 0) |
                                        (in_set(e, i) ? POLLPRI : 0));
    if (ev == 0) continue;
    fd[count] = i;
    events[count++] = ev;
  }
  if (!note_wait(fd, events, count, wait_us(tv), member)) return real(nfds, r, w, e, tv);

  // A UART's descriptor in the write set: the wait is made as a poll.
  struct pollfd p[1024];
  for (int i = 0; i < count; ++i) p[i] = {fd[i], events[i], 0};
  int timeout = -1;
  if (tv != nullptr) {
    const long total = wait_us(tv);
    // Rounded up to whole milliseconds: 1 us becomes 1 ms and not a 0 that would not wait, and
    // 1500 us become 2 ms.
    timeout = static_cast<int>(std::min<long>((total + 999) / 1000, 0x7FFFFFFF));
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int ready = uart_poll(p, static_cast<nfds_t>(count), timeout, member);
  if (ready < 0) return ready;
  // Looked for before a set is changed, so that an EBADF leaves the caller's sets as they were.
  for (int i = 0; i < count; ++i)
    if (p[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    const short rv = p[i].revents;
    // As select on Linux reports them: a hang-up makes a descriptor readable, an error both
    // readable and writable.
    const bool rd = in_set(r, fd[i]) && (rv & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool wr = in_set(w, fd[i]) && (rv & (POLLOUT | POLLERR)) != 0;
    const bool ex = in_set(e, fd[i]) && (rv & POLLPRI) != 0;
    put_set(r, fd[i], rd);
    put_set(w, fd[i], wr);
    put_set(e, fd[i], ex);
    // select counts bits and not descriptors: one ready for both reading and writing adds 2.
    bits += rd + wr + ex;
  }
  if (tv != nullptr) {
    // as Linux does: the time that was left
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
    const long left = std::max(0L, wait_us(tv) - spent);
    tv->tv_sec = left / 1000000;
    tv->tv_usec = left % 1000000;
  }
  return bits;
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (interested(kFsync)) note(kFsync, fd, 0);
  return real(fd);
}

int usleep(useconds_t us) {
  if (!interested(kUsleep)) return real::usleep(us);
  std::function<bool(unsigned)> sleeper[kMaxCallbacks];
  int sleepers = 0;
  {
    std::lock_guard<std::mutex> lock(mu());
    for_rules(-1, nullptr, [&](Rule &r, int) {
      keep(r, make_call(kUsleep, -1, 0, static_cast<long>(us)));
      if (r.hooks.usleep && sleepers < kMaxCallbacks) sleeper[sleepers++] = r.hooks.usleep;
    });
  }
  for (int i = 0; i < sleepers; ++i)
    if (sleeper[i](us)) return 0;
  return real::usleep(us);
}

}  // namespace detail

// ---- allocations ------------------------------------------------------------------------
// No lock and no allocation on this path: the rules are a few slots of atomics.

namespace {

constexpr int kMaxAlloc = 8;
constexpr int kAllocMalloc = 1, kAllocCalloc = 2;

struct AllocSlot {
  std::atomic<int> state{0};  // 0 free, 1 being set, 2 in force
  std::atomic<unsigned> serial{0};
  std::atomic<int> functions{0};
  std::atomic<size_t> size{0}, min{0};
  std::atomic<bool> library_only{false};
  std::atomic<bool> one_thread{false};
  std::atomic<pthread_t> thread{};
  std::atomic<int> fail{0};
  std::atomic<int> matched{0}, failed{0};
  std::atomic<size_t> bytes{0};
};
AllocSlot g_alloc[kMaxAlloc];
// Counts the slots in state 2. At 0 an allocation is let through without a look at the slots.
std::atomic<int> g_alloc_live{0};
thread_local bool t_inside = false;  // dladdr may allocate
thread_local bool t_probe = false, t_probe_seen = false;

bool from_library(void *caller) {
  if (t_inside) return false;
  // If dladdr allocates, the nested request comes back here and is taken as not the library's,
  // which ends the recursion.
  t_inside = true;
  Dl_info info;
  const bool ours = dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
                    strstr(info.dli_fname, "libquillmark-tessaron") != nullptr;
  t_inside = false;
  return ours;
}

// True when the request is to fail.
bool watched(int function, size_t bytes, void *caller) {
  if (t_probe) t_probe_seen = true;
  if (g_alloc_live.load(std::memory_order_acquire) == 0) return false;
  bool fail = false;
  for (AllocSlot &s : g_alloc) {
    // Pairs with the release store in watch_alloc: a slot seen in state 2 has its fields set.
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    if ((s.functions.load(std::memory_order_relaxed) & function) == 0) continue;
    if (s.one_thread.load(std::memory_order_relaxed) &&
        !pthread_equal(s.thread.load(std::memory_order_relaxed), pthread_self()))
      continue;
    const size_t size = s.size.load(std::memory_order_relaxed);
    const size_t min = s.min.load(std::memory_order_relaxed);
    if (size != 0 && bytes != size) continue;
    if (min != 0 && bytes < min) continue;
    // Last, as it is the one costly test and is needed just for requests that pass the rest.
    if (s.library_only.load(std::memory_order_relaxed) && !from_library(caller)) continue;
    // The atomic add gives each matching request its own number across threads; with fail 2 it is
    // the second one that fails, and the third succeeds again.
    const int nth = s.matched.fetch_add(1, std::memory_order_relaxed) + 1;
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
    const int f = s.fail.load(std::memory_order_relaxed);
    if (!fail && (f < 0 || (f > 0 && nth == f))) {
      s.failed.fetch_add(1, std::memory_order_relaxed);
      fail = true;
    }
  }
  return fail;
}

std::mutex g_alloc_mu;  // between those who set the rules

AllocSlot *alloc_slot(int rule) {
  if ((rule & kAllocFlag) == 0) return nullptr;
  const int slot = (rule & 0xF) - 1;
  if (slot < 0 || slot >= kMaxAlloc) return nullptr;
  AllocSlot &s = g_alloc[slot];
  const unsigned serial = static_cast<unsigned>((rule & ~kAllocFlag) >> 4);
  return s.state.load() != 0 && s.serial.load() == serial ? &s : nullptr;
}

void alloc_off(int rule) {
  std::lock_guard<std::mutex> lock(g_alloc_mu);
  AllocSlot *s = alloc_slot(rule);
  if (s == nullptr) return;
  // The live count drops only for a slot that was in force, as only such slots were added to it.
  if (s->state.exchange(0) == 2) g_alloc_live.fetch_sub(1);
}

}  // namespace

}  // namespace hooks

// The C library's own entry points. dlsym may allocate, so finding malloc by next could call back
// into the hook before it has an answer.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);

namespace hooks {

namespace detail {
void *malloc(size_t n, void *caller) {
  if (watched(kAllocMalloc, n, caller)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size, void *caller) {
  size_t bytes;
  // An overflowing product is shown to the rules as the largest size; the real calloc then gets
  // the two factors and refuses them itself.
  if (__builtin_mul_overflow(n, size, &bytes)) bytes = SIZE_MAX;
  if (watched(kAllocCalloc, bytes, caller)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(n, size);
}
}  // namespace detail

bool allocations_hooked() {
#ifdef HOOKS_OWN_ALLOCATOR
  return false;
#else
  // valgrind puts its allocator in the program's place too
  void *(*volatile m)(size_t) = ::malloc;
  // The marks are thread-local, so that allocations of other threads cannot be taken for the
  // probe. It is seen if the call through the program's malloc arrives in watched.
  t_probe_seen = false;
  t_probe = true;
  void *p = m(48);
  t_probe = false;
  ::free(p);
  return t_probe_seen;
#endif
}

int watch_alloc(const Alloc &a) {
  if (!allocations_hooked()) return 0;
  std::lock_guard<std::mutex> lock(g_alloc_mu);
  for (int i = 0; i < kMaxAlloc; ++i) {
    AllocSlot &s = g_alloc[i];
    int expected = 0;
    // Claims a free slot. State 1 keeps allocations from using it half filled.
    if (!s.state.compare_exchange_strong(expected, 1)) continue;
    const unsigned serial = (s.serial.load() + 1) & 0xFFFFF;
    s.serial = serial == 0 ? 1 : serial;
    s.functions = (a.malloc ? kAllocMalloc : 0) | (a.calloc ? kAllocCalloc : 0);
    s.size = a.size;
    s.min = a.min;
    s.library_only = a.library_only;
    s.one_thread = a.this_thread;
    s.thread = pthread_self();
    s.fail = a.fail;
    s.matched = 0;
    s.failed = 0;
    s.bytes = 0;
    // Last, so that an allocation on another thread sees the whole rule or none.
    s.state.store(2, std::memory_order_release);
    g_alloc_live.fetch_add(1);
    return kAllocFlag | static_cast<int>(s.serial.load() << 4) | (i + 1);
  }
  return 0;
}

AllocCounts alloc_counts(int rule) {
  std::lock_guard<std::mutex> lock(g_alloc_mu);
  AllocCounts c;
  // An id whose rule has ended yields the default counts, so they are to be read before off.
  if (AllocSlot *s = alloc_slot(rule)) {
    c.matched = s->matched.load();
    c.failed = s->failed.load();
    c.bytes = s->bytes.load();
  }
  return c;
}

}  // namespace hooks
