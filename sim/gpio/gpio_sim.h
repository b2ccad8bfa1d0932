// The kernel's GPIO sysfs interface and the ADC channels' nodes, as plain
// files in the device sandbox.
//
// Files cannot act on a write, so the writes reach the simulator as calls:
// take_write() is given each write of the library to a file below the root
// (in the simulated terminal, by its preloaded library) and acts on it as the
// kernel would. Writing a line number to "export" makes gpioN/direction and
// gpioN/value, "unexport" removes them; "direction" takes in, out, high and
// low, "value" (output lines only) a number. The files then hold what the
// kernel's would read: "in\n" or "out\n", and "0\n" or "1\n" (an output's
// level as written, an input's as set by set_input).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace gpio_sim {

struct Config {
  std::string path = "/sys/class/gpio";  // the directory of export, unexport and gpioN
  int lines = 512;  // line numbers 0 .. lines - 1
};

struct Line {
  bool exported = false;
  bool ever_exported = false;
  bool output = false;
  int written = 0;  // the value the library last wrote
  int input = 0;    // the level an input line reads
};

class Sysfs {
 public:
  Sysfs() = default;
  explicit Sysfs(const Config &c) { start(c); }
  ~Sysfs() { stop(); }
  Sysfs(const Sysfs &) = delete;
  Sysfs &operator=(const Sysfs &) = delete;
  bool start(const Config &c);  // places export and unexport
  void stop();                  // removes the files it placed
  // One write of n bytes to path. False when path is not one of its files
  // (the write is then not its business); else *result is n, or -1 with
  // *error EINVAL (not a line number or state, no such line, not exported),
  // EBUSY (exported already) or EPERM (the value of an input line).
  bool take_write(const std::string &path, const uint8_t *data, size_t n, ssize_t *result,
                  int *error);
  // The level input line n reads; false for a line that does not exist.
  bool set_input(int n, int value);
  // A line's state; false for a line that does not exist.
  bool line(int n, Line *out);
  const Config &config() const { return config_; }

 private:
  void place(int n);  // the files of line n as its state says
  Config config_;
  bool started_ = false;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// "/dev/adcN" holding text (the simulated channel's reading).
void set_adc(int channel, const std::string &text);

}  // namespace gpio_sim
