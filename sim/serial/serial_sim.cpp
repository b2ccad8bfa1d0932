/*
 * The background thread and received() both take bytes off the line through take_locked() under
 * one mutex, so the order of arrival is kept whichever of them reads.
 */
#include "serial_sim.h"

#include <poll.h>
#include <unistd.h>

namespace serial_sim {

bool FarEnd::start(const Config &c) {
  // Comes before config_ is replaced, because stop() unplaces the old path.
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
  terminal::unplace_pty(&pty_, config_.path);
}

void FarEnd::send(const std::vector<uint8_t> &bytes) { terminal::write_all(pty_.master, bytes); }

void FarEnd::take_locked() {
  for (;;) {
    // poll also moves what the device side wrote into the line
    struct pollfd p = {pty_.master, POLLIN, 0};
    // The zero time-out and this check keep read() from blocking while the lock is held.
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
    uint8_t buf[4096];
    const ssize_t n = read(pty_.master, buf, sizeof buf);
    if (n <= 0) return;
    got_.insert(got_.end(), buf, buf + n);
    // With keep at 4, bytes 1 to 6 leave 3 to 6.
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
  while (thread_.wait_input(pty_.master)) {
    std::lock_guard<std::mutex> lock(mu_);
    take_locked();
  }
}

}  // namespace serial_sim
