// The simulated terminal's base, shared by the simulators, the tests, the
// demo and the benchmarks: the device sandbox (a private mount namespace),
// files and pseudo-terminals placed at device paths, and the clock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace terminal {

// ---- device sandbox ------------------------------------------------------
// Entered by a program's main before any thread starts: a private mount
// namespace with a tmpfs /dev (null, zero, full, random, urandom, tty, a new
// devpts instance with ptmx, shm, fd) and a tmpfs /sys/class. The host's own
// /dev and /sys are never changed.
bool enter_device_sandbox(std::string *why);
bool sandbox_active();
const std::string &sandbox_failure();

// Failures: the functions that take `why` fill it (false or a Pty with
// descriptors of -1); with no `why` they tell standard error.
// Makes parent directories as needed; replaces whatever is at path.
bool place_symlink(const std::string &path, const std::string &target, std::string *why = nullptr);
bool place_file(const std::string &path, const std::string &contents, std::string *why = nullptr);
std::string read_file(const std::string &path);
void remove_path(const std::string &path);
void mkdirs(const std::string &dir);

// ---- pseudo-terminals -----------------------------------------------------
// master is the simulator's side; slave_keep is a descriptor of the device
// side held by the test so that the line stays up between the library's opens
// and its settings can be read back (tcgetattr). Either may be closed early
// to simulate a hang-up.
struct Pty {
  int master = -1;
  int slave_keep = -1;
  std::string slave_path;
};
Pty open_pty(std::string *why = nullptr);
void close_pty(Pty *p);
// A pty placed at device path (e.g. "/dev/printer" -> /dev/pts/N).
Pty place_pty(const std::string &device_path, std::string *why = nullptr);

// Reads from fd until n bytes arrived or timeout_ms passed; returns the bytes.
std::vector<uint8_t> read_exact(int fd, size_t n, int timeout_ms);
// Everything that arrives until the line stays silent for quiet_ms.
std::vector<uint8_t> read_until_quiet(int fd, int quiet_ms, int max_ms = 5000);
void write_all(int fd, const void *data, size_t n);
void write_all(int fd, const std::vector<uint8_t> &bytes);

// Open descriptors of this process (for leak checks).
int count_open_fds();

// ---- clock ----------------------------------------------------------------
// Milliseconds on the monotonic clock, with their fraction.
double now_ms();

}  // namespace terminal
