#include "serial_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace serial_sim {

FarEnd::FarEnd(const std::string &path, const Config &c) : path_(path), config_(c) {
  pty_ = terminal::place_pty(path);
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    perror("serial_sim: pipe");  // no far end without its stop line
    abort();
  }
  thread_ = std::thread([this] { run(); });
}

FarEnd::~FarEnd() {
  if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  close(stop_[0]);
  close(stop_[1]);
  terminal::close_pty(&pty_);
  terminal::remove_path(path_);
}

void FarEnd::send(const std::vector<uint8_t> &bytes) { terminal::write_all(pty_.master, bytes); }

void FarEnd::take_locked() {
  for (;;) {
    // poll also moves what the device side wrote into the line
    struct pollfd p = {pty_.master, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
    uint8_t buf[4096];
    const ssize_t n = read(pty_.master, buf, sizeof buf);
    if (n <= 0) return;
    got_.insert(got_.end(), buf, buf + n);
    if (got_.size() > config_.keep)
      got_.erase(got_.begin(), got_.begin() + static_cast<long>(got_.size() - config_.keep));
  }
}

std::vector<uint8_t> FarEnd::received() {
  std::lock_guard<std::mutex> lock(mu_);
  take_locked();
  std::vector<uint8_t> out;
  out.swap(got_);
  return out;
}

void FarEnd::run() {
  for (;;) {
    struct pollfd p[2] = {{pty_.master, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      usleep(1000);  // a hang-up while nobody holds the line open
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    take_locked();
  }
}

}  // namespace serial_sim
