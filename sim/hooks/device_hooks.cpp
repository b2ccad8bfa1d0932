// The hooks' self-test: the rules' scopes and faults, the allocation rules,
// and the UART transmit queue on a pty placed at a device path.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hooks.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kLine[] = "/dev/ttyHOOK0";

// Multiplying by 7, which shares no factor with 256, makes 256 bytes in a row all different (3,
// 10, 17 and so on; byte 36 is 255 and byte 37 wraps to 6), so a lost or repeated byte shows in a
// comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

hooks::Hooks traced(unsigned kinds) {
  hooks::Hooks h;
  h.trace = kinds;
  return h;
}

std::vector<hooks::Kind> kinds(const std::vector<hooks::Call> &calls) {
  std::vector<hooks::Kind> k;
  for (const hooks::Call &c : calls) k.push_back(c.kind);
  return k;
}

// A pty at kLine, raw, at the given speed and stop bits.
class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    pty = th::place_pty(kLine);
    ASSERT_GE(pty.master, 0);
    set_line(B115200, false, false);
  }
  void TearDown() override {
    uart = 0;
    // Tests that close fd themselves set it to -1; otherwise this would close a number twice,
    // perhaps one that belongs to another descriptor by then.
    if (fd >= 0) close(fd);
    fd = -1;
    th::close_pty(&pty);
    th::remove_path(kLine);
  }
  // Settings belong to the terminal and not to a descriptor, so setting them through slave_keep
  // also covers descriptors opened later. A failed ASSERT leaves just this helper, which is why
  // tests call it inside ASSERT_NO_FATAL_FAILURE.
  void set_line(speed_t speed, bool two_stop_bits, bool ixon) {
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
    cfmakeraw(&t);
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    if (two_stop_bits) t.c_cflag |= CSTOPB;
    // After cfmakeraw, which clears IXON.
    if (ixon) t.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(pty.slave_keep, TCSANOW, &t), 0);
  }
  // The UART on kLine, and a descriptor of it opened as the library opens one.
  void open_uart(const hooks::Uart &u = hooks::Uart(), bool blocking = false) {
    // The model comes first: a descriptor opened before it writes straight to the pty and is not
    // part of the queue.
    uart = hooks::uart_on_path(kLine, u);
    ASSERT_NE(uart.id(), 0);
    fd = open(kLine, O_RDWR | O_NOCTTY | (blocking ? 0 : O_NONBLOCK));
    ASSERT_GE(fd, 0);
  }
  int outq() {
    // Stays -1 if the ioctl fails, so a failure is not taken for an empty queue.
    int n = -1;
    EXPECT_EQ(ioctl(fd, TIOCOUTQ, &n), 0);
    return n;
  }
  // A timeout of 0 asks for the state at this moment. select_out asks the same through select,
  // which reaches the model by a separate path in the hooks.
  bool poll_out() {
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  }
  bool select_out() {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    struct timeval tv = {0, 0};
    return select(fd + 1, nullptr, &w, nullptr, &tv) == 1 && FD_ISSET(fd, &w);
  }
  // Nothing reaches the pty's other side within quiet_ms.
  bool nothing_arrives(int quiet_ms = 100) {
    return th::read_until_quiet(pty.master, quiet_ms, quiet_ms).empty();
  }

  th::Pty pty;
  hooks::Scoped uart;
  int fd = -1;
};

// ---- the rules --------------------------------------------------------------------

using Rules = Line;

TEST_F(Rules, FdRuleEndsWithItsDescriptor) {
  const int a = open(kLine, O_RDWR | O_NOCTTY);
  ASSERT_GE(a, 0);
  hooks::Scoped rule(hooks::on_fd(a, traced(hooks::kWrite | hooks::kClose)));
  ASSERT_EQ(write(a, "x", 1), 1);
  ASSERT_EQ(close(a), 0);
  // the number goes to another descriptor, which the rule does not see
  const int b = open(kLine, O_RDWR | O_NOCTTY);
  // open hands out the lowest free number, so b takes the one a gave up. Without this the rest of
  // the test would show nothing about reuse.
  ASSERT_EQ(b, a);
  ASSERT_EQ(write(b, "y", 1), 1);
  close(b);
  // The close ended the rule but kept its record, which can be read until the rule is taken off.
  EXPECT_EQ(kinds(hooks::calls(rule.id())), (std::vector<hooks::Kind>{hooks::kWrite, hooks::kClose}));
  EXPECT_EQ(th::read_exact(pty.master, 2, 2000), (Bytes{'x', 'y'}));
}

TEST_F(Rules, PathRuleSeesEveryDescriptorOfTheNode) {
  // settings writes 2 and 3 fail with EINTR, on any path to the node
  hooks::Hooks h;
  h.tcsets_pass = 1;
  h.tcsets_fail = 2;
  h.tcsets_errno = EINTR;
  h.trace = hooks::kIoctl;
  hooks::Scoped rule(hooks::on_path(kLine, h));
  ASSERT_NE(rule.id(), 0);
  const int by_link = open(kLine, O_RDWR | O_NOCTTY);
  // Another path to the same device number, which is what a rule on a node compares.
  const int by_pts = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(by_link, 0);
  ASSERT_GE(by_pts, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(by_link, &t), 0);
  // The count belongs to the rule and not to a descriptor. With one write passed and two failed,
  // write 1 succeeds on by_link, write 2 on by_pts and write 3 on by_link fail, and write 4
  // succeeds again.
  const struct {
    int fd;
    int result, error;
  } steps[] = {{by_link, 0, 0}, {by_pts, -1, EINTR}, {by_link, -1, EINTR}, {by_pts, 0, 0}};
  for (const auto &s : steps) {
    errno = 0;
    EXPECT_EQ(ioctl(s.fd, TCSETS, &t), s.result);
    EXPECT_EQ(errno, s.error);
  }
  // another line is not the node's
  th::Pty other = th::open_pty();
  EXPECT_EQ(ioctl(other.slave_keep, TCSETS, &t), 0);
  th::close_pty(&other);
  const auto calls = hooks::calls(rule.id());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].fd, by_pts);
  EXPECT_EQ(calls[1].termios.c_cflag, t.c_cflag);
  close(by_link);
  close(by_pts);
}

TEST_F(Rules, ThreadRuleSeesOnlyItsThread) {
  // The rule belongs to the thread that makes it. The other thread is joined before this one
  // writes, so its calls would come first in the record if they were seen.
  hooks::Scoped rule(hooks::on_thread(traced(hooks::kWrite | hooks::kUsleep)));
  std::thread other([&] {
    th::write_all(pty.slave_keep, "o", 1);
    usleep(1);
  });
  other.join();
  th::write_all(pty.slave_keep, "m", 1);
  usleep(2);
  const auto calls = hooks::calls(rule.id());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "m");
  EXPECT_EQ(calls[1].kind, hooks::kUsleep);
  EXPECT_EQ(calls[1].arg, 2);
}

TEST_F(Rules, AnswersAndShapes) {
  // an ioctl answered by a rule, writes cut and then failed; a sleep skipped
  constexpr unsigned long kOwnRequest = 0x5A5A;
  hooks::Hooks h;
  h.ioctl = [](int, unsigned long request, void *arg, int *result) {
    if (request != kOwnRequest) return false;
    *static_cast<int *>(arg) = 42;
    *result = 7;
    return true;
  };
  // Two writes pass, each cut to 2 bytes at most, and the third fails: "abc" yields 2, the
  // leftover "c" yields 1 and "d" meets ENOSPC.
  h.write_max = 2;
  h.write_pass = 2;
  h.write_errno = ENOSPC;
  hooks::Scoped rule(hooks::on_fd(pty.slave_keep, h));
  hooks::Hooks sleeps;
  // Returning true skips the sleep. Matching this one length leaves the thread's other sleeps
  // real.
  sleeps.usleep = [](unsigned us) { return us == 5000000; };
  hooks::Scoped thread_rule(hooks::on_thread(sleeps));
  int value = 0;
  EXPECT_EQ(ioctl(pty.slave_keep, kOwnRequest, &value), 7);
  EXPECT_EQ(value, 42);
  const double before = th::now_ms();
  EXPECT_EQ(usleep(5000000), 0);
  EXPECT_LT(th::now_ms() - before, 2500);
  EXPECT_EQ(write(pty.slave_keep, "abc", 3), 2);
  EXPECT_EQ(write(pty.slave_keep, "c", 1), 1);
  errno = 0;
  EXPECT_EQ(write(pty.slave_keep, "d", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(th::read_exact(pty.master, 3, 2000), (Bytes{'a', 'b', 'c'}));
}

TEST_F(Rules, AllocationRules) {
  hooks::Alloc a;
  a.size = 12345;
  a.fail = 2;
  a.this_thread = true;
  if (!hooks::allocations_hooked()) {
    // a sanitizer's or valgrind's allocator: no rule can watch it
    EXPECT_EQ(hooks::watch_alloc(a), 0);
    return;
  }
  hooks::Scoped rule(hooks::watch_alloc(a));
  ASSERT_NE(rule.id(), 0);
  // Calls through volatile pointers cannot be optimized away, as an unused malloc and free pair
  // could be.
  void *(*volatile m)(size_t) = malloc;
  void *(*volatile c)(size_t, size_t) = calloc;
  void *first = m(12345);
  void *second = c(12345, 1);
  void *third = m(12345);
  void *other_size = m(12346);
  void *other_thread = nullptr;
  std::thread([&] { other_thread = m(12345); }).join();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_NE(other_size, nullptr);
  EXPECT_NE(other_thread, nullptr);
  // The failed request counts as matched and its bytes are included: 3 times 12345 is 37035. The
  // request of 12346 bytes and the one on the other thread count nowhere.
  const hooks::AllocCounts n = hooks::alloc_counts(rule.id());
  EXPECT_EQ(n.matched, 3);
  EXPECT_EQ(n.failed, 1);
  EXPECT_EQ(n.bytes, 3u * 12345u);
  for (void *p : {first, third, other_size, other_thread}) free(p);
}

// ---- the UART's transmit queue ------------------------------------------------------

using Uart = Line;

TEST_F(Uart, QueueTakesWhatFitsAndCountsIt) {
  ASSERT_NO_FATAL_FAILURE(open_uart());
  // Held, the pump sends nothing, so the counts are exact: with 3000 of 4096 bytes queued, a write
  // of 2000 takes 1096 and the next byte finds no room.
  hooks::uart_hold(uart.id(), true);
  const Bytes data = pattern(5000);
  EXPECT_EQ(write(fd, data.data(), 3000), 3000);
  EXPECT_EQ(outq(), 3000);
  // a non-blocking descriptor gets what fits, then EAGAIN
  EXPECT_EQ(write(fd, data.data() + 3000, 2000), 1096);
  errno = 0;
  EXPECT_EQ(write(fd, data.data() + 4096, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(outq(), 4096);
  EXPECT_TRUE(nothing_arrives());
  hooks::uart_hold(uart.id(), false);
  EXPECT_EQ(th::read_exact(pty.master, 4096, 10000), Bytes(data.begin(), data.begin() + 4096));
  // Having read the bytes says nothing about the model's own state, so the test waits for it
  // before asking outq and uart_sent.
  ASSERT_TRUE(hooks::uart_drained(uart.id(), 5000));
  EXPECT_EQ(outq(), 0);
  EXPECT_EQ(hooks::uart_sent(uart.id()), 4096u);
}

TEST_F(Uart, WritableBelowTheWakeupMark) {
  ASSERT_NO_FATAL_FAILURE(open_uart());
  hooks::uart_hold(uart.id(), true);
  // The mark lies at 256 queued bytes: 255 still count as writable, 256 do not, although 3840 more
  // bytes would fit.
  const struct {
    size_t queued;
    bool writable;
  } cases[] = {{0, true}, {255, true}, {256, false}, {4095, false}, {4096, false}};
  const Bytes data = pattern(4096);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.queued);
    ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
    if (c.queued > 0) {
      ASSERT_EQ(write(fd, data.data(), c.queued), static_cast<ssize_t>(c.queued));
    }
    EXPECT_EQ(poll_out(), c.writable);
    EXPECT_EQ(select_out(), c.writable);
  }
  // a wait for room ends when the queue drains below the mark
  ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
  ASSERT_EQ(write(fd, data.data(), 1000), 1000);
  // The poll below normally starts with 1000 bytes held, and the release comes 50 ms later. At
  // 115200 baud, 10 bits a byte, the 745 bytes that have to leave take about 65 ms, so the 10 s
  // timeout is just a limit for failure.
  std::thread release([&] {
    usleep(50000);
    hooks::uart_hold(uart.id(), false);
  });
  struct pollfd p = {fd, POLLOUT, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_LT(outq(), 256);
  release.join();
}

TEST_F(Uart, PumpKeepsTheWireRate) {
  // At 10 bits a byte, 480 bytes take 0.5 s at 9600 baud, and at 11 bits 0.55 s; min_s lies a
  // little lower. At 115200 baud they would take about 0.04 s, so the last row passes only if
  // u.baud overrides the line's speed.
  const struct {
    const char *what;
    speed_t line;
    bool two_stop_bits;
    int baud;          // the model's own rate (0: the line's)
    double min_s;      // 480 bytes cannot be on the wire sooner
  } cases[] = {
      {"9600 8N1", B9600, false, 0, 0.45},
      {"9600 8N2", B9600, true, 0, 0.50},
      {"38400 given, line at 115200", B115200, false, 38400, 0.11},
  };
  const Bytes data = pattern(480);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(set_line(c.line, c.two_stop_bits, false));
    hooks::Uart u;
    u.baud = c.baud;
    ASSERT_NO_FATAL_FAILURE(open_uart(u));
    const double start = th::now_ms();
    ASSERT_EQ(write(fd, data.data(), data.size()), 480);
    EXPECT_EQ(th::read_exact(pty.master, 480, 10000), data);
    const double took = (th::now_ms() - start) / 1000;
    EXPECT_GE(took, c.min_s);
    EXPECT_LT(took, 8.0);
    close(fd);
    fd = -1;
    uart = 0;
  }
}

TEST_F(Uart, BlockingWriteWaitsForRoom) {
  ASSERT_NO_FATAL_FAILURE(set_line(B9600, false, false));
  hooks::Uart u;
  // With room for 64 bytes, 416 of the 480 have to leave before the write can return: 416 * 10 /
  // 9600 is 433 ms, against the 380 required below.
  u.capacity = 64;
  ASSERT_NO_FATAL_FAILURE(open_uart(u, true));
  const Bytes data = pattern(480);
  std::vector<uint8_t> got;
  std::thread reader([&] { got = th::read_exact(pty.master, 480, 15000); });
  const double start = th::now_ms();
  EXPECT_EQ(write(fd, data.data(), data.size()), 480);
  // all but the last 64 bytes had to go out first
  EXPECT_GE(th::now_ms() - start, 380);
  reader.join();
  EXPECT_EQ(got, data);
}

// An empty handler is enough: it keeps SIGUSR1 from ending the process and lets it interrupt a
// blocked call.
void on_signal(int) {}

TEST_F(Uart, SignalEndsABlockingWrite) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_signal;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  hooks::Uart u;
  u.capacity = 64;
  u.closing_wait_ms = 0;  // the queue stays held
  ASSERT_NO_FATAL_FAILURE(open_uart(u, true));
  hooks::uart_hold(uart.id(), true);
  const Bytes data = pattern(100);
  // The cases depend on their order. The first write queues 64 of its 100 bytes and then waits, so
  // the signal makes it return 64; the second finds those 64 still held, queues nothing and gets
  // EINTR.
  const struct {
    const char *what;
    ssize_t result;
    int error;
  } cases[] = {{"part queued", 64, 0}, {"queue full", -1, EINTR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> done{false};
    ssize_t result = 0;
    int error = 0;
    pthread_t writer_id{};
    std::atomic<bool> started{false};
    std::thread writer([&] {
      // Stored before started is set, so the test thread reads a valid id once it sees the flag.
      writer_id = pthread_self();
      started = true;
      errno = 0;
      result = write(fd, data.data(), data.size());
      error = errno;
      done = true;
    });
    while (!started) usleep(100);
    // until the write is waiting with the queue full, then signals until it ends
    const double end = th::now_ms() + 10000;
    while (hooks::uart_queued(uart.id()) < 64 && th::now_ms() < end) usleep(1000);
    // In the second case the queue is full from the start, so this pause is what gives the writer
    // time to block.
    usleep(20000);
    EXPECT_FALSE(done.load());
    // The signal is repeated because one that arrives before the write blocks would wake nothing.
    // The writer is joined after the loop, so its id stays valid even if it has ended.
    while (!done && th::now_ms() < end) {
      pthread_kill(writer_id, SIGUSR1);
      usleep(5000);
    }
    if (!done) {
      ADD_FAILURE() << "the signals did not end the write";
      hooks::uart_hold(uart.id(), false);  // so that it ends
    }
    writer.join();
    EXPECT_EQ(result, c.result);
    if (c.result < 0) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(outq(), 64);
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(Uart, FlushDiscardsTheQueue) {
  const struct {
    const char *what;
    bool by_ioctl;
    int queue;
    bool discards;
  } cases[] = {
      {"TCFLSH TCOFLUSH", true, TCOFLUSH, true},   {"TCFLSH TCIOFLUSH", true, TCIOFLUSH, true},
      {"TCFLSH TCIFLUSH", true, TCIFLUSH, false},  {"tcflush TCOFLUSH", false, TCOFLUSH, true},
      {"tcflush TCIOFLUSH", false, TCIOFLUSH, true}, {"tcflush TCIFLUSH", false, TCIFLUSH, false},
  };
  const Bytes data = pattern(1000);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_uart());
    hooks::uart_hold(uart.id(), true);
    ASSERT_EQ(write(fd, data.data(), data.size()), 1000);
    // The same request by ioctl and by the C library's function; both have to reach the model's
    // queue and not just the pty's.
    EXPECT_EQ(c.by_ioctl ? ioctl(fd, TCFLSH, c.queue) : tcflush(fd, c.queue), 0);
    EXPECT_EQ(outq(), c.discards ? 0 : 1000);
    hooks::uart_hold(uart.id(), false);
    ASSERT_TRUE(hooks::uart_drained(uart.id(), 10000));
    // Discarded bytes must neither arrive nor count as sent; an input flush must lose nothing.
    if (c.discards) {
      EXPECT_TRUE(nothing_arrives());
      EXPECT_EQ(hooks::uart_sent(uart.id()), 0u);
    } else {
      EXPECT_EQ(th::read_exact(pty.master, 1000, 10000), data);
    }
    close(fd);
    fd = -1;
    uart = 0;
  }
}

TEST_F(Uart, DrainingRequestsWaitForTheQueue) {
  ASSERT_NO_FATAL_FAILURE(set_line(B9600, false, false));
  const struct {
    const char *what;
    int which;
  } cases[] = {{"tcdrain", 0}, {"TCSBRK 1", 1}, {"TCSETSW", 2}};
  const Bytes data = pattern(96);  // 100 ms at 9600 baud
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_uart());
    struct termios t;
    // t holds the current settings, so TCSETSW changes nothing and what is left to measure is its
    // wait.
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    const double start = th::now_ms();
    ASSERT_EQ(write(fd, data.data(), data.size()), 96);
    const int r =
        c.which == 0 ? tcdrain(fd) : c.which == 1 ? ioctl(fd, TCSBRK, 1) : ioctl(fd, TCSETSW, &t);
    EXPECT_EQ(r, 0);
    EXPECT_GE(th::now_ms() - start, 85);
    EXPECT_EQ(outq(), 0);
    EXPECT_EQ(th::read_exact(pty.master, 96, 5000), data);
    close(fd);
    fd = -1;
    uart = 0;
  }
}

TEST_F(Uart, CloseWaitsForTheDrainOrTheClosingTime) {
  ASSERT_NO_FATAL_FAILURE(set_line(B9600, false, false));
  // The closing time is 300 ms. Held bytes cannot leave, so the close waits it out (at least 290)
  // and drops them; 96 moving bytes need about 100 ms and go out in full; an empty or flushed
  // queue has nothing to wait for.
  const struct {
    const char *what;
    size_t bytes;
    bool held, flushed;
    double min_ms, max_ms;  // of the wait (max: the closing time and a margin)
    bool discards;
  } cases[] = {
      {"held: the closing time, then dropped", 100, true, false, 290, 3000, true},
      {"moving: until drained", 96, false, false, 60, 3000, false},
      {"empty", 0, false, false, 0, 100, false},
      {"flushed first", 100, true, true, 0, 100, false},
  };
  const Bytes data = pattern(100);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    hooks::Uart u;
    u.closing_wait_ms = 300;
    ASSERT_NO_FATAL_FAILURE(open_uart(u));
    hooks::uart_hold(uart.id(), c.held);
    if (c.bytes > 0) {
      ASSERT_EQ(write(fd, data.data(), c.bytes), static_cast<ssize_t>(c.bytes));
    }
    if (c.flushed) {
      ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
    }
    const size_t queued = hooks::uart_queued(uart.id());
    const double start = th::now_ms();
    EXPECT_EQ(close(fd), 0);
    const double took = th::now_ms() - start;
    const int closed = fd;
    fd = -1;
    const auto closes = hooks::uart_closes(uart.id());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].fd, closed);
    EXPECT_EQ(closes[0].queued, queued);
    EXPECT_GE(closes[0].waited_ms, c.min_ms);
    EXPECT_LE(closes[0].waited_ms, c.max_ms);
    EXPECT_GE(took, closes[0].waited_ms);
    EXPECT_EQ(closes[0].discarded > 0, c.discards);
    // A byte is either sent or discarded by the close, so the two add up to what was written.
    // Flushed bytes count as neither.
    EXPECT_EQ(closes[0].discarded + hooks::uart_sent(uart.id()), c.flushed ? 0 : c.bytes);
    // Letting go and then emptying the pty keeps bytes of this case from reaching the next.
    hooks::uart_hold(uart.id(), false);
    (void)th::read_until_quiet(pty.master, 50, 2000);
    uart = 0;
  }
}

TEST_F(Uart, XoffFromTheLineHoldsTheQueue) {
  ASSERT_NO_FATAL_FAILURE(set_line(B115200, false, true));
  ASSERT_NO_FATAL_FAILURE(open_uart());
  // 0x13 is XOFF. The terminal itself acts on it because IXON is set, possibly some time after the
  // master's write returns, hence the loop.
  th::write_all(pty.master, "\x13", 1);
  // until the line is stopped: a write on it takes nothing
  const int probe = open(kLine, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  const double end = th::now_ms() + 10000;
  bool stopped = false;
  while (!stopped && th::now_ms() < end) {
    // straight to the pty, past the model
    const ssize_t w = hooks::real::write(probe, "p", 1);
    stopped = w < 0 && errno == EAGAIN;
    if (!stopped) usleep(1000);
  }
  close(probe);
  ASSERT_TRUE(stopped);
  (void)th::read_until_quiet(pty.master, 20, 1000);  // probes sent before the stop
  const Bytes data = pattern(500);
  ASSERT_EQ(write(fd, data.data(), data.size()), 500);
  EXPECT_TRUE(nothing_arrives());
  EXPECT_EQ(outq(), 500);
  struct stat st;
  ASSERT_EQ(stat(kLine, &st), 0);
  EXPECT_FALSE(hooks::uart_in_flight(st.st_rdev)) << "a stopped line moves nothing";
  th::write_all(pty.master, "\x11", 1);
  EXPECT_EQ(th::read_exact(pty.master, 500, 10000), data);
  EXPECT_TRUE(hooks::uart_drained(uart.id(), 5000));
}

TEST_F(Uart, InFlightWhileMovingNotWhileHeld) {
  hooks::Uart u;
  u.baud = 300;  // 16 s for the 480 bytes: still moving when looked at
  ASSERT_NO_FATAL_FAILURE(open_uart(u));
  struct stat st;
  ASSERT_EQ(stat(kLine, &st), 0);
  EXPECT_FALSE(hooks::uart_in_flight(st.st_rdev));
  const Bytes data = pattern(480);
  ASSERT_EQ(write(fd, data.data(), data.size()), 480);
  EXPECT_TRUE(hooks::uart_in_flight(st.st_rdev));
  hooks::uart_hold(uart.id(), true);
  EXPECT_FALSE(hooks::uart_in_flight(st.st_rdev));
  // The queued bytes would take many seconds to leave; the flush spares the end of the test that
  // wait.
  ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
}

TEST_F(Uart, ServedLineWaitHoldsForQueuedBytes) {
  // The simulator answers once all 48 bytes have reached it: 1.6 s at 300
  // baud. A wait of 10 ms on the line finds the answer only if it holds while
  // the bytes are still queued (terminal::serve_line).
  terminal::serve_line(pty);
  hooks::Uart u;
  u.baud = 300;
  ASSERT_NO_FATAL_FAILURE(open_uart(u));
  std::thread simulator([&] {
    terminal::line_begin(pty.master);
    size_t got = 0;
    const double end = th::now_ms() + 20000;
    while (got < 48 && th::now_ms() < end) {
      terminal::line_end(pty.master);  // waiting for input leaves the line settled
      struct pollfd p = {pty.master, POLLIN, 0};
      const int r = poll(&p, 1, 100);
      terminal::line_begin(pty.master);
      uint8_t buf[64];
      const ssize_t n = r == 1 ? read(pty.master, buf, sizeof buf) : 0;
      if (n > 0) got += static_cast<size_t>(n);
    }
    // The answer is written before the line is called settled again; the other order could let the
    // waiting poll end without it.
    th::write_all(pty.master, "ok", 2);
    terminal::line_end(pty.master);
  });
  const Bytes data = pattern(48);
  ASSERT_EQ(write(fd, data.data(), data.size()), 48);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10), 1);
  char answer[2] = {};
  EXPECT_EQ(read(fd, answer, 2), 2);
  EXPECT_EQ(std::string(answer, 2), "ok");
  simulator.join();
}

TEST_F(Uart, HungUpLineFailsWrites) {
  ASSERT_NO_FATAL_FAILURE(open_uart());
  close(pty.master);
  // Marks the descriptor as gone, so that TearDown does not close the number again.
  pty.master = -1;
  errno = 0;
  // The byte would fit in the queue, yet the hang-up has to show at once.
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(Uart, DescriptorsOpenBeforeTheModelAndOnFdModels) {
  // a descriptor opened before the model writes straight to the pty
  const int before = open(kLine, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(before, 0);
  ASSERT_NO_FATAL_FAILURE(open_uart());
  // With the model held, the byte can arrive only if this descriptor bypasses it.
  hooks::uart_hold(uart.id(), true);
  EXPECT_EQ(write(before, "b", 1), 1);
  EXPECT_EQ(th::read_exact(pty.master, 1, 2000), Bytes{'b'});
  close(before);
  uart = 0;
  close(fd);
  fd = -1;

  // a model on one descriptor ends at its close: the number's next owner
  // writes straight to the pty
  const int one = open(kLine, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(one, 0);
  hooks::Uart quick;
  // The queue is held at the close below, so the close runs its full closing time; 100 ms keeps
  // that short.
  quick.closing_wait_ms = 100;
  uart = hooks::uart_on_fd(one, quick);
  ASSERT_NE(uart.id(), 0);
  hooks::uart_hold(uart.id(), true);
  EXPECT_EQ(write(one, "q", 1), 1);
  int n = -1;
  EXPECT_EQ(ioctl(one, TIOCOUTQ, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(close(one), 0);
  ASSERT_EQ(hooks::uart_closes(uart.id()).size(), 1u);
  const int again = open(kLine, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_EQ(again, one);
  EXPECT_EQ(write(again, "r", 1), 1);
  // An 'r' as the next byte also shows that the held 'q' was dropped at the close.
  EXPECT_EQ(th::read_exact(pty.master, 1, 2000), Bytes{'r'});
  close(again);
}

}  // namespace
