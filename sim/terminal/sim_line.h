// For the simulators' self-tests: the device side of a simulator's line, as
// the library would hold it: raw (no echo, no newline translation) at a
// given speed.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "terminal.h"

namespace sim_test {

using Bytes = std::vector<uint8_t>;

inline int open_line(const std::string &path, speed_t speed) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Sends a frame and takes what the simulator answers (up to n bytes).
inline Bytes ask(int fd, const Bytes &frame, size_t n, int timeout_ms = 2000) {
  terminal::write_all(fd, frame);
  return terminal::read_exact(fd, n, timeout_ms);
}

}  // namespace sim_test
