/*
 * Acts on writes to a simulated GPIO directory by changing a table of line states and then
 * rewriting the files that show them. take_write matches a write by path, checks it against the
 * state of its line and either refuses it with an errno value or stores it, after which place
 * brings the line's files into step. Levels from set_input go through place too. One mutex guards
 * the table, and place expects its caller to hold it. start must succeed before writes are taken,
 * and stop removes the files.
 */
#include "gpio_sim.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "terminal.h"

namespace gpio_sim {
namespace {

// The kernel's reading of a number written to a sysfs file: an integer in C
// notation, one newline allowed after it.
bool parse_number(const uint8_t *data, size_t n, long *out) {
  std::string text(reinterpret_cast<const char *>(data), n);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  // Base 0 reads "0x5" as 5 and "010" as 8. Overflow shows in errno alone, hence the reset above,
  // and text such as "five" leaves end short of the terminator.
  const long v = strtol(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

std::string word(const uint8_t *data, size_t n) {
  std::string text(reinterpret_cast<const char *>(data), n);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

bool Sysfs::start(const Config &c) {
  // Before the lock, as stop takes the same non-recursive mutex; it also has to see the old
  // config_ to find the old files.
  stop();
  std::lock_guard<std::mutex> lock(mu_);
  config_ = c;
  lines_.assign(static_cast<size_t>(c.lines > 0 ? c.lines : 0), Line());
  started_ = terminal::place_file(config_.path + "/export", "") &&
             terminal::place_file(config_.path + "/unexport", "");
  return started_;
}

void Sysfs::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_) return;
  started_ = false;
  for (int n = 0; n < config_.lines; ++n) {
    if (!lines_[static_cast<size_t>(n)].exported) continue;
    const std::string dir = config_.path + "/gpio" + std::to_string(n);
    terminal::remove_path(dir + "/direction");
    terminal::remove_path(dir + "/value");
    terminal::remove_path(dir);
  }
  terminal::remove_path(config_.path + "/export");
  terminal::remove_path(config_.path + "/unexport");
}

void Sysfs::place(int n) {
  const Line &l = lines_[static_cast<size_t>(n)];
  const std::string dir = config_.path + "/gpio" + std::to_string(n);
  if (!l.exported) {
    terminal::remove_path(dir + "/direction");
    terminal::remove_path(dir + "/value");
    terminal::remove_path(dir);
    return;
  }
  const int level = l.output ? l.written : l.input;
  terminal::place_file(dir + "/direction", l.output ? "out\n" : "in\n");
  terminal::place_file(dir + "/value", level != 0 ? "1\n" : "0\n");
}

bool Sysfs::take_write(const std::string &path, const uint8_t *data, size_t n, ssize_t *result,
                       int *error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_) return false;
  const std::string &root = config_.path;
  // The slash is part of the comparison, so "/sys/class/gpiox/export" does not match.
  if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
  const std::string name = path.substr(root.size() + 1);
  *result = static_cast<ssize_t>(n);
  *error = 0;
  auto refuse = [&](int e) {
    *result = -1;
    *error = e;
    return true;
  };
  if (name == "export" || name == "unexport") {
    long line = -1;
    if (!parse_number(data, n, &line) || line < 0 || line >= config_.lines) return refuse(EINVAL);
    Line &l = lines_[static_cast<size_t>(line)];
    if (name == "export") {
      if (l.exported) return refuse(EBUSY);
      l.exported = l.ever_exported = true;
    } else {
      if (!l.exported) return refuse(EINVAL);
      // Direction and levels stay in the table, so a later export shows them again.
      l.exported = false;
    }
    place(static_cast<int>(line));
    return true;
  }
  // gpioN/direction, gpioN/value
  const size_t slash = name.find('/');
  if (name.compare(0, 4, "gpio") != 0 || slash == std::string::npos) return false;
  char *end = nullptr;
  const long line = strtol(name.c_str() + 4, &end, 10);
  // The number has to end right at the slash: "gpio5x/value" is no line's file.
  if (end != name.c_str() + slash || line < 0 || line >= config_.lines) return false;
  Line &l = lines_[static_cast<size_t>(line)];
  if (!l.exported) return false;
  const std::string file = name.substr(slash + 1);
  if (file == "direction") {
    const std::string w = word(data, n);
    if (w == "in") {
      l.output = false;
    } else if (w == "out" || w == "low" || w == "high") {
      l.output = true;
      // low and high set the level together with the direction; out keeps the last written one.
      if (w != "out") l.written = w == "high" ? 1 : 0;
    } else {
      return refuse(EINVAL);
    }
  } else if (file == "value") {
    long v = 0;
    // Checked before the number, so even unreadable text gets EPERM on an input.
    if (!l.output) return refuse(EPERM);
    if (!parse_number(data, n, &v)) return refuse(EINVAL);
    l.written = v != 0 ? 1 : 0;
  } else {
    return false;
  }
  place(static_cast<int>(line));
  return true;
}

bool Sysfs::set_input(int n, int value) {
  if (n < 0 || n >= config_.lines) return false;
  std::lock_guard<std::mutex> lock(mu_);
  Line &l = lines_[static_cast<size_t>(n)];
  l.input = value != 0 ? 1 : 0;
  // place on a line that is not exported would remove files, so the level just waits in the table.
  if (l.exported) place(n);
  return true;
}

bool Sysfs::line(int n, Line *out) {
  if (n < 0 || n >= config_.lines) return false;
  std::lock_guard<std::mutex> lock(mu_);
  *out = lines_[static_cast<size_t>(n)];
  return true;
}

void set_adc(int channel, const std::string &text) {
  terminal::place_file("/dev/adc" + std::to_string(channel), text);
}

}  // namespace gpio_sim
