// uart_* of the shipped library on pseudo-terminals in the device sandbox.
//
// A pseudo-terminal forces CS8 and no parity whatever is asked, so the
// framing that uart_open requests is observed by a rule on the line's ioctl
// calls (its TCSETS request, sim/hooks); the timing fields and flow flags are
// also read back from the line itself. Rules also count and shape writes and
// closes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hooks.h"
#include "tessaron.h"

namespace {

// The calls of a rule of one kind (ioctl: with this request).
std::vector<hooks::Call> calls_of(int rule, hooks::Kind kind, unsigned long request = 0) {
  // The request is compared only for ioctls, because `arg` is matched against it for that kind
  // alone; for another kind the parameter has no effect. The calls keep their recorded order,
  // which last_request() relies on when it takes the last one.
  std::vector<hooks::Call> v;
  for (const hooks::Call &c : hooks::calls(rule))
    if (c.kind == kind && (kind != hooks::kIoctl || c.arg == static_cast<long>(request))) v.push_back(c);
  return v;
}

// A rule that sets nothing but its trace mask. Kinds are bits and can be joined, as in kClose |
// kWrite.
hooks::Hooks traced(unsigned kinds) {
  hooks::Hooks h;
  h.trace = kinds;
  return h;
}

// Fixture that gives each test its own pseudo-terminal and a rule recording the ioctls on it.
// Tests drive uart_open and compare two views: last_request() is what the library asked for,
// line() is what the terminal holds afterwards. The recorded calls pile up from SetUp on, so tests
// compare counts taken before and after an open.
class Uart : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    pty = th::place_pty("/dev/ttyTEST0");
    ASSERT_GE(pty.master, 0);
    // the library's TCSETS requests (what tcsetattr TCSANOW makes) on the line
    requests = hooks::on_path("/dev/ttyTEST0", traced(hooks::kIoctl));
    ASSERT_NE(requests.id(), 0);
  }
  void TearDown() override {
    // The rule is let go first, then the terminal, then its node: the reverse of the order in
    // SetUp.
    requests = 0;
    th::close_pty(&pty);
    th::remove_path("/dev/ttyTEST0");
  }
  // Reads through the fixture's own slave descriptor, so it also works after uart_open has refused
  // or uart_close has run. Terminal settings belong to the line and not to a descriptor, so
  // changes made through the library's descriptor show here.
  struct termios line() {
    struct termios t;
    EXPECT_EQ(tcgetattr(pty.slave_keep, &t), 0);
    return t;
  }
  // Bits are set first and cleared second, so a bit given in both masks ends up cleared. The
  // ASSERT leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE. Tests
  // that change the line by hand take their tcsets_calls() baseline afterwards, so a request of
  // their own cannot pass for one of uart_open's.
  void set_line(tcflag_t iflag_set, tcflag_t iflag_clear) {
    struct termios t = line();
    t.c_iflag |= iflag_set;
    t.c_iflag &= ~iflag_clear;
    ASSERT_EQ(tcsetattr(pty.slave_keep, TCSANOW, &t), 0);
  }
  int tcsets_calls() { return static_cast<int>(calls_of(requests.id(), hooks::kIoctl, TCSETS).size()); }
  // With nothing recorded it reports a failure and returns zeroed settings, because back() on an
  // empty vector is undefined.
  struct termios last_request() {
    const auto v = calls_of(requests.id(), hooks::kIoctl, TCSETS);
    EXPECT_FALSE(v.empty());
    return v.empty() ? termios{} : v.back().termios;
  }
  th::Pty pty;
  hooks::Scoped requests;
};

struct FramingCase {
  char parity;
  char flow;
  int data_bits;
  int stop_bits;
  tcflag_t csize;
  // parodd_set counts only in rows with parenb true; the test skips it otherwise.
  bool parenb, parodd_set, inpck, crtscts, cstopb;
  int xon;  // 1 set, 0 cleared, -1 left as the device had it
};

TEST_F(Uart, FramingLettersInBothCases) {
  const FramingCase cases[] = {
      {'N', 'N', 8, 1, CS8, false, false, false, false, false, 0},
      {'n', 'n', 7, 2, CS7, false, false, false, false, true, 0},
      {'E', 'N', 7, 1, CS7, true, false, true, false, false, 0},
      {'e', 'N', 7, 1, CS7, true, false, true, false, false, 0},
      {'O', 'N', 6, 1, CS6, true, true, true, false, false, 0},
      {'o', 'S', 5, 2, CS5, true, true, true, false, true, 1},
      {'N', 'S', 8, 1, CS8, false, false, false, false, false, 1},
      {'N', 's', 8, 1, CS8, false, false, false, false, false, 1},
      {'N', 'H', 8, 1, CS8, false, false, false, true, false, -1},
      {'N', 'h', 8, 1, CS8, false, false, false, true, false, -1},
  };
  for (const FramingCase &c : cases) {
    // Each row runs with the software flow flags off and then on beforehand. That separates a flag
    // uart_open writes from one it leaves alone: flow 'S' must end with them set both times, flow
    // 'H' must end as it began.
    for (int xon_before = 0; xon_before < 2; ++xon_before) {
      SCOPED_TRACE(std::string("parity ") + c.parity + " flow " + c.flow + " xon before " +
                   std::to_string(xon_before));
      if (xon_before)
        ASSERT_NO_FATAL_FAILURE(set_line(IXON | IXOFF | IXANY, 0));
      else
        ASSERT_NO_FATAL_FAILURE(set_line(0, IXON | IXOFF | IXANY));
      const int calls = tcsets_calls();
      const int fd = uart_open("/dev/ttyTEST0", 9600, c.data_bits, c.stop_bits, c.parity, c.flow);
      ASSERT_GE(fd, 1);
      // Exactly one new request, so last_request() below belongs to this open and not to an
      // earlier row.
      ASSERT_EQ(tcsets_calls(), calls + 1);
      const struct termios r = last_request();
      EXPECT_EQ(r.c_cflag & CSIZE, c.csize);
      EXPECT_EQ((r.c_cflag & PARENB) != 0, c.parenb);
      // Without parity the bit keeps whatever the line had, so there is no fixed value to expect.
      if (c.parenb) {
        EXPECT_EQ((r.c_cflag & PARODD) != 0, c.parodd_set);
      }
      EXPECT_EQ((r.c_iflag & INPCK) != 0, c.inpck);
      EXPECT_EQ((r.c_cflag & CRTSCTS) != 0, c.crtscts);
      EXPECT_EQ((r.c_cflag & CSTOPB) != 0, c.cstopb);
      const tcflag_t xflags = r.c_iflag & (IXON | IXOFF | IXANY);
      // For flow 'H' (xon -1) the expectation is xon_before: 1 asks for all three flags, 0 for
      // none. For 'N' it is 0 even when the flags were on before.
      const int expect_xon = c.xon < 0 ? xon_before : c.xon;
      EXPECT_EQ(xflags, expect_xon ? (IXON | IXOFF | IXANY) : 0u);
      // raw mode
      EXPECT_EQ(r.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), 0u);
      EXPECT_EQ(r.c_oflag & OPOST, 0u);
      EXPECT_EQ(r.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN), 0u);
      EXPECT_EQ(r.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
      // what the line itself kept
      const struct termios l = line();
      EXPECT_EQ(l.c_iflag & (IXON | IXOFF | IXANY), xflags);
      EXPECT_EQ(uart_close(fd), 0);
    }
  }
}

// The bit is set by hand first; it can turn up in the request only if uart_open builds on the
// line's current settings and does not start from blank ones.
TEST_F(Uart, ParityNoneLeavesParoddAsItWas) {
  struct termios t = line();
  t.c_cflag |= PARODD;
  ASSERT_EQ(tcsetattr(pty.slave_keep, TCSANOW, &t), 0);
  const int fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  EXPECT_NE(last_request().c_cflag & PARODD, 0u);
  uart_close(fd);
}

// VTIME counts tenths of a second, so 4 is 0.4 s and 1 is 0.1 s. The rows at 57600 and 115200
// stand on either side of the step.
TEST_F(Uart, InterByteTimeFollowsSpeed) {
  const struct { int speed; speed_t constant; int vtime; } cases[] = {
      {50, B50, 4},          {9600, B9600, 4},         {19200, B19200, 4},
      {57600, B57600, 4},    {115200, B115200, 1},     {230400, B230400, 1},
      {921600, B921600, 1},  {4000000, B4000000, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.speed);
    const int fd = uart_open("/dev/ttyTEST0", c.speed, 8, 1, 'N', 'N');
    ASSERT_GE(fd, 1);
    EXPECT_EQ(last_request().c_cflag & CBAUD, static_cast<tcflag_t>(c.constant));
    const struct termios l = line();
    // With VMIN 0, VTIME limits the whole wait for a first byte: a read returns as soon as
    // something is there, or 0 when the time runs out.
    EXPECT_EQ(l.c_cc[VMIN], 0);
    EXPECT_EQ(l.c_cc[VTIME], c.vtime);
    uart_close(fd);
  }
}

// A refused setting gives 0, while a path that cannot be opened gives -1. In the last row 0xC5 is
// 'E' (0x45) with the top bit set, and it must not be taken for 'E'.
TEST_F(Uart, RefusedRequestsCloseAndLeaveTheLineAlone) {
  const struct { const char *what; int speed, data, stop; char parity, flow; } cases[] = {
      {"parity X", 9600, 8, 1, 'X', 'N'},   {"parity H", 9600, 8, 1, 'H', 'N'},
      {"flow E", 9600, 8, 1, 'N', 'E'},     {"flow Q", 9600, 8, 1, 'N', 'Q'},
      {"data 4", 9600, 4, 1, 'N', 'N'},     {"data 9", 9600, 9, 1, 'N', 'N'},
      {"stop 0", 9600, 8, 0, 'N', 'N'},     {"stop 3", 9600, 8, 3, 'N', 'N'},
      {"speed 0", 0, 8, 1, 'N', 'N'},       {"unlisted 14400", 14400, 8, 1, 'N', 'N'},
      {"negative speed", -9600, 8, 1, 'N', 'N'},
      {"parity with high bits", 9600, 8, 1, static_cast<char>(0xC5), 'N'},
  };
  // a distinctive state that any change would disturb
  struct termios before = line();
  before.c_iflag |= IXON;
  // 7 and 3 differ from what a successful open writes (VTIME 1 or 4, VMIN 0), so a stray write
  // would show.
  before.c_cc[VTIME] = 7;
  before.c_cc[VMIN] = 3;
  ASSERT_EQ(tcsetattr(pty.slave_keep, TCSANOW, &before), 0);
  // Read back because the terminal may adjust what it is given; the comparison has to start from
  // what it kept.
  before = line();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int fds = th::count_open_fds();
    const int calls = tcsets_calls();
    EXPECT_EQ(uart_open("/dev/ttyTEST0", c.speed, c.data, c.stop, c.parity, c.flow), 0);
    EXPECT_EQ(tcsets_calls(), calls);
    EXPECT_EQ(th::count_open_fds(), fds);
    const struct termios after = line();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_cc[VTIME], 7);
    EXPECT_EQ(after.c_cc[VMIN], 3);
  }
}

TEST_F(Uart, SettingsThatCannotBeWrittenCloseTheLine) {
  // Left as it was, the line is cooked and blocking: a read would wait for a newline.
  const struct termios before = line();
  // If the line were raw already, the ICANON checks below could not tell an untouched line from a
  // changed one.
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  const int fds = th::count_open_fds();
  hooks::Hooks unsettable;
  unsettable.tcsets_fail = -1;
  // Starts at -1 so that the 0 expected below can come only from uart_open.
  int fd = -1;
  {
    // The block ends the rule's life before the second open, which needs its settings written.
    hooks::Scoped fail(hooks::on_all(unsettable));
    fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'S');
  }
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(th::count_open_fds(), fds);
  const struct termios after = line();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // and the same line opens as usual once its settings can be written
  const int again = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'S');
  EXPECT_GE(again, 1);
  EXPECT_EQ(line().c_lflag & ICANON, 0u);
  uart_close(again);
}

TEST_F(Uart, InterruptedSettingsWritesAreMadeAgain) {
  // A signal landing in TCSETS is no reason to give up the line, up to eight
  // attempts in all; any other failure still is, at the first attempt.
  const struct {
    int fail, err;
    bool opens;
    int attempts;
  } cases[] = {{1, EINTR, true, 2},   {3, EINTR, true, 4},    {1, EIO, false, 1},
               {2, EAGAIN, false, 1},
               // kSettingsAttempts, 8: the last attempt gets through; interrupted every time, refused
               {7, EINTR, true, 8},   {8, EINTR, false, 8},   {1000, EINTR, false, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fail << " x errno " << c.err);
    struct termios cooked = line();
    cooked.c_lflag |= ICANON;
    ASSERT_EQ(tcsetattr(pty.slave_keep, TCSANOW, &cooked), 0);
    const int fds = th::count_open_fds();
    hooks::Hooks interrupted;
    interrupted.tcsets_fail = c.fail;
    interrupted.tcsets_errno = c.err;
    const int calls = tcsets_calls();
    int fd = -1;
    {
      hooks::Scoped fail(hooks::on_path("/dev/ttyTEST0", interrupted));
      fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'N');
    }
    EXPECT_EQ(tcsets_calls(), calls + c.attempts);
    if (c.opens) {
      EXPECT_GE(fd, 1);
      EXPECT_EQ(line().c_lflag & ICANON, 0u) << "the settings were not written in the end";
      uart_close(fd);
    } else {
      EXPECT_EQ(fd, 0);
      EXPECT_NE(line().c_lflag & ICANON, 0u);
    }
    EXPECT_EQ(th::count_open_fds(), fds);
  }
}

// ---- the process's controlling terminal, opened from a job
// A session of its own whose controlling terminal is the line: the session
// leader (a child of the test) starts a job, a process in a process group of
// its own, which sets SIGTTOU as asked and opens the line with uart_open.

enum class Job { kForeground, kBackground };
enum class Ttou { kHandler, kIgnored };  // a handler installed without SA_RESTART, or SIG_IGN

struct JobOpen {
  int fd;         // what uart_open returned; below -100 a failed step of the set-up
  double ms;      // how long uart_open took, on the job's monotonic clock
  int signals;    // SIGTTOU handled meanwhile
};

volatile sig_atomic_t g_ttou = 0;
void on_ttou(int) { g_ttou = g_ttou + 1; }

double monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// In the job: the whole open, reported through report.
[[noreturn]] void job_open(const char *path, int ctty, Job job, Ttou ttou, int report) {
  JobOpen r;
  memset(&r, 0, sizeof r);  // the padding goes through the pipe too
  r.fd = -101;
  if (setpgid(0, 0) == 0) {
    r.fd = -102;
    signal(SIGTTOU, SIG_IGN);  // a background group may not take the terminal otherwise
    if (job == Job::kBackground || tcsetpgrp(ctty, getpid()) == 0) {
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = ttou == Ttou::kHandler ? on_ttou : SIG_IGN;
      sa.sa_flags = 0;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGTTOU, &sa, nullptr);
      const double start = monotonic_ms();
      r.fd = uart_open(path, 9600, 8, 1, 'N', 'N');
      r.ms = monotonic_ms() - start;
      r.signals = g_ttou;
    }
  }
  (void)!write(report, &r, sizeof r);
  _exit(0);
}

// Runs the open in a job of a new session on path; false when it did not
// report within timeout_ms (the job and its leader are then killed).
bool open_from_job(const char *path, Job job, Ttou ttou, int timeout_ms, JobOpen *out) {
  int report[2], pids[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(pids, O_CLOEXEC) != 0) return false;
  const pid_t leader = fork();
  if (leader == 0) {
    JobOpen failed;
    memset(&failed, 0, sizeof failed);
    failed.fd = -103;
    const int ctty = setsid() < 0 ? -1 : open(path, O_RDWR);
    if (ctty < 0 || ioctl(ctty, TIOCSCTTY, 0) != 0) {
      (void)!write(report[1], &failed, sizeof failed);
      _exit(0);
    }
    const pid_t worker = fork();
    if (worker == 0) job_open(path, ctty, job, ttou, report[1]);
    (void)!write(pids[1], &worker, sizeof worker);
    int status;
    waitpid(worker, &status, 0);
    _exit(0);
  }
  close(report[1]);
  close(pids[1]);
  pid_t worker = -1;
  struct pollfd p = {report[0], POLLIN, 0};
  const bool reported = poll(&p, 1, timeout_ms) == 1 && read(report[0], out, sizeof *out) == sizeof *out;
  if (!reported) {
    // the leader reaps the job and ends; without the job's pid it is ended here
    if (read(pids[0], &worker, sizeof worker) == sizeof worker && worker > 0)
      kill(worker, SIGKILL);
    else
      kill(leader, SIGKILL);
  }
  int status;
  waitpid(leader, &status, 0);
  close(report[0]);
  close(pids[0]);
  return reported;
}

TEST_F(Uart, ControllingTerminalOpenedFromABackgroundJob) {
  // From a background process group every settings request raises SIGTTOU;
  // with a handler that does not restart the call, each attempt fails with
  // EINTR, and the open must give up as for any settings it cannot write.
  // An ignored SIGTTOU, or the foreground group, lets the request through.
  constexpr int kBoundMs = 2000;  // the job's own figure; 0.1 ms is usual
  const struct {
    const char *name;
    Job job;
    Ttou ttou;
    bool opens;
  } cases[] = {
      {"background, handler", Job::kBackground, Ttou::kHandler, false},
      {"background, ignored", Job::kBackground, Ttou::kIgnored, true},
      {"foreground, handler", Job::kForeground, Ttou::kHandler, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct termios cooked = line();
    cooked.c_lflag |= ICANON;
    ASSERT_EQ(tcsetattr(pty.slave_keep, TCSANOW, &cooked), 0);
    JobOpen r = {};
    ASSERT_TRUE(open_from_job("/dev/ttyTEST0", c.job, c.ttou, 3 * kBoundMs, &r))
        << "uart_open did not return within " << 3 * kBoundMs << " ms";
    ASSERT_GT(r.fd, -100) << "the job could not be set up: step " << r.fd;
    EXPECT_LT(r.ms, kBoundMs);
    if (c.opens) {
      EXPECT_GE(r.fd, 1);
      EXPECT_EQ(r.signals, 0);
      EXPECT_EQ(line().c_lflag & ICANON, 0u) << "the settings were not written";
    } else {
      EXPECT_EQ(r.fd, 0);
      EXPECT_GE(r.signals, 1) << "the request was not interrupted: not the case under test";
      EXPECT_NE(line().c_lflag & ICANON, 0u) << "the settings were written";
    }
  }
}

TEST_F(Uart, OpenFailuresAndInvalidDescriptors) {
  const int fds = th::count_open_fds();
  EXPECT_EQ(uart_open("/dev/no-such-line", 9600, 8, 1, 'N', 'N'), -1);
  EXPECT_EQ(uart_open(nullptr, 9600, 8, 1, 'N', 'N'), 0);
  // a regular file cannot give terminal attributes
  th::place_file("/dev/notatty", "x");
  // The file itself opens, so the result is 0 and not -1, and the descriptor count below shows
  // that it was closed again.
  EXPECT_EQ(uart_open("/dev/notatty", 9600, 8, 1, 'N', 'N'), 0);
  EXPECT_EQ(th::count_open_fds(), fds);

  // descriptor 0 is never closed or written
  hooks::Scoped zero(hooks::on_fd(0, traced(hooks::kClose | hooks::kWrite)));
  EXPECT_EQ(uart_close(0), -1);
  EXPECT_EQ(uart_close(-5), -1);
  EXPECT_EQ(uart_write(0, "ab", 2), -1);
  EXPECT_EQ(uart_write(-1, "ab", 2), -1);
  // A return of -1 alone would not rule out a close or write that was made and failed; the empty
  // record does.
  EXPECT_TRUE(hooks::calls(zero.id()).empty());
}

TEST_F(Uart, OpenFlushesWhatWaitedOnTheLine) {
  // once written, the bytes wait in the line's buffers (the flip buffer or
  // the line discipline's), and an input flush empties both
  th::write_all(pty.master, "stale", 5);
  const int fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  th::write_all(pty.master, "fresh", 5);
  char buf[16] = {};
  const ssize_t n = uart_read(fd, buf, sizeof buf);
  // The guard keeps a failed read's -1 from turning into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "fresh");
  uart_close(fd);
}

TEST_F(Uart, ReadIsOneReadBoundedBySize) {
  const int fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  th::write_all(pty.master, "0123456789", 10);
  ASSERT_TRUE(th::wait_readable(fd));
  char buf[16] = {};
  EXPECT_EQ(uart_read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Sixteen are asked for and six are left: the read returns what is there and does not wait to
  // fill the buffer.
  EXPECT_EQ(uart_read(fd, buf, 16), 6);
  EXPECT_EQ(uart_read(fd, buf, -1), -1);
  EXPECT_EQ(uart_read(-1, buf, 4), -1);
  uart_close(fd);
}

double seconds_of_silent_read(int fd) {
  char buf[8];
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  const ssize_t n = uart_read(fd, buf, sizeof buf);
  clock_gettime(CLOCK_MONOTONIC, &b);
  EXPECT_EQ(n, 0);
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.3 s gives 1 + (-0.6) =
  // 0.4.
  return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

TEST_F(Uart, SilentReadReturnsZeroAfterTheInterByteTime) {
  int fd = uart_open("/dev/ttyTEST0", 9600, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  const double slow = seconds_of_silent_read(fd);
  EXPECT_GT(slow, 0.3);
  EXPECT_LT(slow, 2.0);
  uart_close(fd);
  fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  const double fast = seconds_of_silent_read(fd);
  EXPECT_GT(fast, 0.05);
  // The limit lies below 0.4 s, so a second open that kept the slow line's time would fail here.
  EXPECT_LT(fast, 0.35);
  uart_close(fd);
}

TEST_F(Uart, WriteContinuesPartialWritesAndRetriesInterruptions) {
  const int fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  const std::string data = "abcdefghij";
  // the count asked for by each write on fd while fn runs under h
  auto asked = [fd](hooks::Hooks h, auto fn) {
    // The rule is passed by value, so switching on the trace does not touch the caller's copy. The
    // record is read before the scoped rule ends.
    h.trace = hooks::kWrite;
    hooks::Scoped shape(hooks::on_fd(fd, h));
    fn();
    std::vector<size_t> v;
    for (const hooks::Call &c : hooks::calls(shape.id())) v.push_back(c.count);
    return v;
  };
  hooks::Hooks pieces;
  // Ten bytes in pieces of at most three take four writes (3, 3, 3, 1), and the interrupted one
  // makes five.
  pieces.write_max = 3;
  pieces.write_eintr = 1;
  // EINTR, then 10, 7, 4, 1 bytes asked from the first unsent byte on
  EXPECT_EQ(asked(pieces, [&] { EXPECT_EQ(uart_write(fd, data.data(), static_cast<int>(data.size())), 10); }),
            (std::vector<size_t>{10, 10, 7, 4, 1}));
  const auto got = th::read_exact(pty.master, 10, 1000);
  // The counts do not show which bytes were sent; the text arriving whole and in order does.
  EXPECT_EQ(std::string(got.begin(), got.end()), data);

  // A length of 0 still makes one write, of no bytes, and a negative length makes none, hence the
  // single 0.
  EXPECT_EQ(asked(hooks::Hooks(), [&] {
              EXPECT_EQ(uart_write(fd, "", 0), 0);
              EXPECT_EQ(uart_write(fd, "ab", -1), -1);
            }),
            (std::vector<size_t>{0}));
  hooks::Hooks failing;
  // No write gets through. One recorded attempt shows that uart_write gives up on this failure,
  // unlike an interruption.
  failing.write_pass = 0;
  EXPECT_EQ(asked(failing, [&] { EXPECT_EQ(uart_write(fd, "abc", 3), -1); }), (std::vector<size_t>{3}));
  uart_close(fd);
}

TEST_F(Uart, WriteOfMoreThanTheLineBuffersWhileThePeerReads) {
  const int fd = uart_open("/dev/ttyTEST0", 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  std::vector<uint8_t> data(200000);
  // Stored modulo 256: 1, 8, 15 and so on, with index 37 giving 260, kept as 4. Neighbouring bytes
  // differ, so a dropped or doubled byte shifts the rest and shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> got;
  // The reader has to run alongside the write, which blocks once the line's buffers are full and
  // goes on only as the peer empties them.
  std::thread reader([&] { got = th::read_exact(pty.master, data.size(), 20000); });
  EXPECT_EQ(uart_write(fd, data.data(), static_cast<int>(data.size())), 200000);
  // `got` belongs to the reader thread until the join; comparing it earlier would be a data race.
  reader.join();
  EXPECT_EQ(got, data);
  uart_close(fd);
}

}  // namespace
