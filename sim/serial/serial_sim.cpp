#include "serial_sim.h"

#include <poll.h>
#include <unistd.h>

namespace serial_sim {

bool FarEnd::start(const Config &c) {
  stop();
  config_ = c;
  got_.clear();
  pty_ = terminal::place_pty(c.path);
  if (pty_.master < 0) return false;
  thread_.start([this] { run(); });
  return true;
}

void FarEnd::stop() {
  thread_.stop();
  if (pty_.master < 0) return;
  terminal::close_pty(&pty_);
  terminal::remove_path(config_.path);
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
    struct pollfd p = {pty_.master, POLLIN, 0};
    if (!thread_.poll(&p, 1)) return;
    if (!(p.revents & POLLIN)) {
      usleep(1000);  // a hang-up while nobody holds the line open
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    take_locked();
  }
}

}  // namespace serial_sim
