/*
 * Drives the master side of a pseudo-terminal from a script on a thread of its own and tells the
 * line, step by step, when the library's waits on it may run. Peer::start places the pty, lends
 * the Line its mutex and failure list, marks the line busy and starts the script; stop ends the
 * script, hangs up and returns the failures. In between, methods such as take, send and sleep_ms
 * release the line in the way their step needs and mark it busy again before they return.
 */
#include "peer_sim.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace peer_sim {
using terminal::now_ms;

std::string hex(const Bytes &b, size_t max) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    snprintf(buf, sizeof buf, "%02X ", b[i]);
    s += buf;
  }
  if (b.size() > max) s += "... (" + std::to_string(b.size()) + " bytes)";
  return s;
}

namespace {

// Reads from the master until n bytes arrived, timeout_ms passed, or (with
// quiet_ms > 0) the line stayed silent that long. Only the waits for input
// leave the line settled.
Bytes take_from(int master, size_t n, int timeout_ms, int quiet_ms) {
  Bytes out;
  const int64_t end = now_ms() + timeout_ms;
  while (out.size() < n) {
    const int64_t left = end - now_ms();
    if (left <= 0) break;
    // With quiet_ms 100 and 40 ms left the wait is 40, so the silence cannot stretch the overall
    // limit; with quiet_ms 0 only that limit counts.
    const int wait = quiet_ms > 0 && quiet_ms < left ? quiet_ms : static_cast<int>(left);
    terminal::line_end(master);
    struct pollfd pfd = {master, POLLIN, 0};
    const int r = poll(&pfd, 1, wait);
    terminal::line_begin(master);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[4096];
    // Asks for no more than is still wanted, so that bytes beyond n stay on the line for the next
    // take.
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t got = read(master, buf, want);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

}  // namespace

Bytes Line::take(size_t n, int timeout_ms) {
  if (dead()) return {};
  return take_from(pty_.master, n, timeout_ms, 0);
}

Bytes Line::take_quiet(int quiet_ms, int max_ms) {
  if (dead()) return {};
  return take_from(pty_.master, static_cast<size_t>(-1), max_ms, quiet_ms);
}

bool Line::expect(const Bytes &want, const char *what, int timeout_ms) {
  const Bytes got = take(want.size(), timeout_ms);
  if (got == want) return true;
  fail(std::string(what) + ": got " + hex(got) + " want " + hex(want));
  return false;
}

void Line::send(const Bytes &bytes) {
  if (dead()) return;
  // what is written may be read meanwhile: more than the line holds goes
  // out only as the library reads
  sent_waits_ = terminal::line_waits(pty_.master);
  // The count of waits is read before this, so that a wait which ends while the bytes are still
  // being written already counts for wait_taken.
  terminal::line_yield(pty_.master);
  terminal::write_all(pty_.master, bytes);
  terminal::line_begin(pty_.master);
}

void Line::trickle(const Bytes &bytes, int gap_ms, bool held) {
  for (size_t i = 0; i < bytes.size() && !dead(); ++i) {
    if (i > 0) held ? pause_ms(gap_ms) : sleep_ms(gap_ms);
    terminal::write_all(pty_.master, &bytes[i], 1);
  }
}

size_t Line::flood(size_t n, uint32_t seed, int max_ms, bool no_flow) {
  if (dead()) return 0;
  uint8_t chunk[512];
  size_t sent = 0;
  const double end = now_ms() + max_ms;
  terminal::line_yield(pty_.master);  // the library reads while the noise flows
  while (sent < n && now_ms() < end) {
    const size_t k = n - sent < sizeof chunk ? n - sent : sizeof chunk;
    for (size_t i = 0; i < k; ++i) {
      // The sum wraps at 32 bits and its top byte is used: seed 1 becomes 0x41C67EA6 and gives
      // 0x41. A chunk the line takes only in part is not resumed; the next round draws new bytes,
      // so the seed fixes the values drawn but not which of them go out.
      seed = seed * 1103515245u + 12345u;
      chunk[i] = static_cast<uint8_t>(seed >> 24);
      if (no_flow && (chunk[i] == 0x11 || chunk[i] == 0x13)) chunk[i] = 0x55;
    }
    struct pollfd p = {pty_.master, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t w = write(pty_.master, chunk, k);
    if (w < 0 && errno != EINTR && errno != EAGAIN) break;
    if (w > 0) sent += static_cast<size_t>(w);
  }
  terminal::line_begin(pty_.master);
  return sent;
}

void Line::wait_taken(int timeout_ms) {
  if (dead()) return;
  terminal::line_yield(pty_.master);  // it may be read meanwhile
  if (!terminal::line_wait_after(pty_.master, sent_waits_, timeout_ms))
    fail("what was sent last was not read");
  // A wait may end before the read that follows it (poll, then read): what
  // was sent is taken once the device side holds none of it any more.
  const int64_t end = now_ms() + timeout_ms;
  int queued = 0;
  while (pty_.slave_keep >= 0 && ioctl(pty_.slave_keep, FIONREAD, &queued) == 0 && queued > 0) {
    if (now_ms() > end) {
      fail("what was sent last was not read");
      break;
    }
    usleep(200);
  }
  terminal::line_begin(pty_.master);
}

void Line::hang_up_in_wait() {
  if (dead()) return;
  terminal::line_silent(pty_.master);
  if (terminal::line_wait_asleep(pty_.master) == 0) fail("nobody waited on the line");
  hang_up();
}

void Line::signal_in_wait(int sig) {
  if (dead()) return;
  terminal::line_silent(pty_.master);
  const pid_t tid = terminal::line_wait_asleep(pty_.master);
  if (tid == 0) {
    fail("nobody waited on the line");
    return;
  }
  // tgkill names the one thread that sleeps in the wait; a signal to the whole process could be
  // delivered to another thread and leave the wait undisturbed.
  syscall(SYS_tgkill, getpid(), tid, sig);
}

void Line::hang_up() {
  if (gone_) return;
  gone_ = true;
  terminal::close_pty(&pty_);
  terminal::remove_path(path_);
}

int Line::speed() {
  if (pty_.slave_keep < 0) return 0;
  struct termios t;
  if (tcgetattr(pty_.slave_keep, &t) != 0) return 0;
  return terminal::baud_of(cfgetospeed(&t));
}

bool Line::cook() {
  if (pty_.slave_keep < 0) return false;
  struct termios t;
  if (tcgetattr(pty_.slave_keep, &t) != 0) return false;
  // The settings belong to the terminal, not to a descriptor, so a change made through slave_keep
  // also holds for the line the library has open.
  t.c_lflag |= ICANON;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(pty_.slave_keep, TCSANOW, &t) == 0;
}

bool Line::wait_output_held(int max_ms) {
  if (pty_.slave_keep < 0) return false;
  const int64_t end = now_ms() + max_ms;
  // Looks at least once, even with max_ms 0.
  do {
    // a stopped terminal has no room for output
    struct pollfd p = {pty_.slave_keep, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) return true;
    usleep(1000);
  } while (now_ms() < end);
  return false;
}

void Line::sleep_ms(int ms) {
  if (!dead()) terminal::line_silent(pty_.master);
  usleep(static_cast<useconds_t>(ms) * 1000);
  if (!dead()) terminal::line_begin(pty_.master);
}

void Line::pause_ms(int ms) {
  if (!dead()) terminal::line_yield(pty_.master);
  usleep(static_cast<useconds_t>(ms) * 1000);
  if (!dead()) terminal::line_begin(pty_.master);
}

void Line::fail(const std::string &why) {
  std::lock_guard<std::mutex> lock(*mu_);
  failures_->push_back(why);
}

bool Peer::start(const Config &config, Script script) {
  stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.clear();
  }
  // A fresh Line clears gone_; left set by an earlier run, it would make the next hang_up return
  // at once and leave the new pty open.
  line_ = Line();
  line_.pty_ = terminal::place_pty(config.path);
  line_.path_ = config.path;
  line_.thread_ = &thread_;
  line_.mu_ = &mu_;
  line_.failures_ = &failures_;
  started_ = true;
  if (line_.dead()) return false;
  terminal::serve_line(line_.pty_);
  // Marked busy before the thread starts, so that the library's waits already hold while the
  // script has yet to reach its first step.
  terminal::line_begin(line_.pty_.master);
  thread_.start([this, script] {
    script(line_);
    if (!line_.dead()) terminal::line_end(line_.pty_.master);
  });
  return true;
}

std::vector<std::string> Peer::stop() {
  if (started_) {
    // The script has to end first, since it uses the master without a lock and hang_up closes it.
    // If the script has hung up itself, the call below does nothing.
    thread_.stop();
    line_.hang_up();
    started_ = false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

}  // namespace peer_sim
