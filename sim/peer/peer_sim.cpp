#include "peer_sim.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <time.h>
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

int baud_of(unsigned c) {
  switch (c) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

Bytes Line::take(size_t n, int timeout_ms) {
  if (dead()) return {};
  return terminal::read_exact(pty_.master, n, timeout_ms);
}

Bytes Line::take_quiet(int quiet_ms, int max_ms) {
  if (dead()) return {};
  return terminal::read_until_quiet(pty_.master, quiet_ms, max_ms);
}

bool Line::expect(const Bytes &want, const char *what, int timeout_ms) {
  const Bytes got = take(want.size(), timeout_ms);
  if (got == want) return true;
  fail(std::string(what) + ": got " + hex(got) + " want " + hex(want));
  return false;
}

void Line::send(const Bytes &bytes) {
  if (!dead()) terminal::write_all(pty_.master, bytes);
}

void Line::trickle(const Bytes &bytes, int gap_ms) {
  for (size_t i = 0; i < bytes.size() && !dead(); ++i) {
    if (i > 0) sleep_ms(gap_ms);
    terminal::write_all(pty_.master, &bytes[i], 1);
  }
}

size_t Line::flood(size_t n, uint32_t seed, int max_ms, bool no_flow) {
  if (dead()) return 0;
  uint8_t chunk[512];
  size_t sent = 0;
  const double end = now_ms() + max_ms;
  while (sent < n && now_ms() < end) {
    const size_t k = n - sent < sizeof chunk ? n - sent : sizeof chunk;
    for (size_t i = 0; i < k; ++i) {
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
  return sent;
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
  return baud_of(cfgetospeed(&t));
}

bool Line::wait_output_held(int max_ms) {
  if (pty_.slave_keep < 0) return false;
  const int64_t end = now_ms() + max_ms;
  do {
    // a stopped terminal has no room for output
    struct pollfd p = {pty_.slave_keep, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) return true;
    usleep(1000);
  } while (now_ms() < end);
  return false;
}

void Line::sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

void Line::fail(const std::string &why) {
  std::lock_guard<std::mutex> lock(*mu_);
  failures_->push_back(why);
}

Peer::Peer(const std::string &path, std::function<void(Line &)> script) {
  line_.pty_ = terminal::place_pty(path);
  line_.path_ = path;
  line_.stop_ = &stop_;
  line_.mu_ = &mu_;
  line_.failures_ = &failures_;
  thread_ = std::thread([this, script] { script(line_); });
}

Peer::~Peer() { join(); }

std::vector<std::string> Peer::join() {
  if (!joined_) {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    line_.hang_up();
    joined_ = true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

}  // namespace peer_sim
