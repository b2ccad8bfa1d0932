// The simulated terminal that `tessaron-terminal run` hosts in its own
// process: the simulators of sim/ at the device paths the library opens, the
// control channel (TESSARON_TERMINAL) and the server of the preloaded
// library (serve.h).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace terminal_host {

constexpr char kControlSocket[] = "/dev/tessaron-terminal/control";
constexpr char kProperties[] = "/dev/tessaron-terminal/properties";

struct Options {
  std::string assets;  // absolute, or empty
  std::vector<std::pair<std::string, std::string>> properties;  // in order; later ones win
};

// ---- devices (devices.cpp): one adapter per device over its simulator -----
// Places every device; the sandbox must be entered. False with *why.
bool start_devices(const Options &options, std::string *why);
void stop_devices();
// One control command. The answer's lines, or one line "error: why" and
// false. cwd is the caller's, for relative file names.
bool command(const std::vector<std::string> &words, const std::string &cwd,
             std::vector<std::string> *answer);
// For the preloaded library (serve.cpp).
struct ServedLine {
  uint64_t device;  // st_rdev of the device side
  int fd;           // a descriptor of the device side, for the hold
};
std::vector<ServedLine> served_lines();
bool sensor_node(uint64_t *device, uint64_t *inode);
// A write to a file below /sys/class: false when it is not a simulated one.
bool sysfs_write(const std::string &path, const uint8_t *data, size_t n, ssize_t *result,
                 int *error);
// One SPI message on the fingerprint node (tx, len and rx as in the ioctl).
int sensor_message(const uint8_t *tx, uint32_t len, uint16_t delay_usecs, uint8_t *rx,
                   int *error);
void sensor_read();

// ---- servers (serve.cpp) ----------------------------------------------------
// Listens on the control and serve sockets on threads of their own.
bool start_servers(std::string *why);
void stop_servers();

// ---- wire format of the control channel ---------------------------------------
// A request is one line: the words separated by 0x1F, then "\n". The answer
// is a line "S N" (S 0 done, 1 refused; N lines follow), then the N lines.
constexpr char kWordSeparator = '\x1f';

}  // namespace terminal_host
