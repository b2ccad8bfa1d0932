// The far end of a plain serial port: a pty placed at a device path whose
// far side sends what it is told and keeps what arrives.
//
// send() writes to the line at once, so the bytes are there for the
// library's next read; received() first takes in what is still on the line,
// so it holds every byte the library's writes had put there when it was
// called. A thread keeps taking bytes meanwhile, so that the library's
// writes never wait for room.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal.h"

namespace serial_sim {

struct Config {
  size_t keep = 1 << 20;  // at most this many received bytes are kept (the oldest go)
};

class FarEnd {
 public:
  explicit FarEnd(const std::string &path, const Config &c = {});
  ~FarEnd();  // removes the node
  FarEnd(const FarEnd &) = delete;
  FarEnd &operator=(const FarEnd &) = delete;
  void send(const std::vector<uint8_t> &bytes);
  // What arrived since the last call, oldest first.
  std::vector<uint8_t> received();
  const terminal::Pty &pty() const { return pty_; }

 private:
  void run();
  void take_locked();  // what the line holds now, without waiting
  std::string path_;
  Config config_;
  terminal::Pty pty_;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<uint8_t> got_;
  std::thread thread_;
};

}  // namespace serial_sim
