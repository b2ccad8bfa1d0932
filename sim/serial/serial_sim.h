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
#include <vector>

#include "terminal.h"

namespace serial_sim {

struct Config {
  std::string path = "/dev/ttyS1";
  size_t keep = 1 << 20;  // at most this many received bytes are kept (the oldest go)
};

class FarEnd {
 public:
  FarEnd() = default;
  explicit FarEnd(const Config &c) { start(c); }
  ~FarEnd() { stop(); }
  FarEnd(const FarEnd &) = delete;
  FarEnd &operator=(const FarEnd &) = delete;
  bool start(const Config &c);
  void stop();  // joins the thread, closes the pty and removes the node
  // What it answers: written to the line at once.
  void send(const std::vector<uint8_t> &bytes);
  // What it received since the last call, oldest first.
  std::vector<uint8_t> received();
  const terminal::Pty &pty() const { return pty_; }

 private:
  void run();
  void take_locked();  // what the line holds now, without waiting
  Config config_;
  terminal::Pty pty_;
  std::mutex mu_;
  std::vector<uint8_t> got_;
  terminal::SimThread thread_;
};

}  // namespace serial_sim
