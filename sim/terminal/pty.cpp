#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "terminal.h"

namespace terminal {

// Monotonic, so setting the system clock moves no deadline; 2 s and 500000 ns give 2000.5.
double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Creates each prefix in turn: "/a/b" makes "/a/" and then "/a/b". The results of mkdir are
// ignored, so directories that exist already are no obstacle.
void mkdirs(const std::string &dir) {
  std::string partial;
  for (size_t i = 0; i < dir.size(); ++i) {
    partial += dir[i];
    if ((dir[i] == '/' && i > 0) || i + 1 == dir.size()) mkdir(partial.c_str(), 0755);
  }
}

static void make_parent(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash));
}

// On Linux, unlink on a directory fails with EISDIR; rmdir then removes it only if it is empty.
void remove_path(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
}

// Fills *why, or tells standard error when the caller gave no place for it.
static bool failed(std::string *why, const std::string &what) {
  const std::string text = what + ": " + strerror(errno);
  if (why != nullptr)
    *why = text;
  else
    fprintf(stderr, "terminal: %s\n", text.c_str());
  return false;
}

bool place_symlink(const std::string &path, const std::string &target, std::string *why) {
  make_parent(path);
  // symlink fails with EEXIST on an existing name, so the old entry goes first. A directory
  // survives unlink and makes the call below fail.
  unlink(path.c_str());
  if (symlink(target.c_str(), path.c_str()) != 0)
    return failed(why, "symlink " + path + " -> " + target);
  return true;
}

bool place_file(const std::string &path, const std::string &contents, std::string *why) {
  make_parent(path);
  // Unlinking first matters when path is a symlink, perhaps to a pty: open would follow it and
  // write into the target.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(why, "create " + path);
  write_all(fd, contents.data(), contents.size());
  close(fd);
  return true;
}

// An absent file and an empty one both give an empty string.
std::string read_file(const std::string &path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

Pty open_pty(std::string *why) {
  Pty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
    failed(why, "posix_openpt");
    return p;
  }
  char name[128];
  if (ptsname_r(p.master, name, sizeof name) != 0) {
    failed(why, "ptsname");
    return p;
  }
  p.slave_path = name;
  // While this descriptor is open, the master sees no hang-up when another user of the slave
  // closes it. O_NOCTTY keeps the line from becoming the controlling terminal.
  p.slave_keep = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave_keep < 0) failed(why, std::string("open ") + name);
  return p;
}

void close_pty(Pty *p) {
  // before the number can be reused
  if (p->master >= 0) unserve_line(p->master);
  if (p->master >= 0) close(p->master);
  if (p->slave_keep >= 0) close(p->slave_keep);
  // The -1 values make a second close harmless, and unplace_pty recognises a closed pty by them.
  p->master = p->slave_keep = -1;
}

// On Linux these constants are bit codes and not rates (B9600 is 13), hence the table.
int baud_of(unsigned c) {
  switch (c) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

void unplace_pty(Pty *p, const std::string &device_path) {
  // Returning here keeps a repeated call from deleting something placed at the same path since.
  if (p->master < 0 && p->slave_keep < 0) return;
  close_pty(p);
  remove_path(device_path);
}

Pty place_pty(const std::string &device_path, std::string *why) {
  Pty p = open_pty(why);
  if (p.slave_keep >= 0) place_symlink(device_path, p.slave_path, why);
  return p;
}

std::vector<uint8_t> read_exact(int fd, size_t n, int timeout_ms) {
  std::vector<uint8_t> out;
  const double end = now_ms() + timeout_ms;
  while (out.size() < n) {
    const double left = end - now_ms();
    if (left <= 0) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[4096];
    // Never asks for more than is still missing, so bytes beyond n stay on the line for the next
    // reader.
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t got = read(fd, buf, want);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

std::vector<uint8_t> read_until_quiet(int fd, int quiet_ms, int max_ms) {
  std::vector<uint8_t> out;
  const double end = now_ms() + max_ms;
  for (;;) {
    const double left = end - now_ms();
    if (left <= 0) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    // With quiet_ms 50 and 20 ms left before the deadline, this waits 20; a time-out of either
    // kind ends the loop.
    const int r = poll(&pfd, 1, static_cast<int>(left < quiet_ms ? left : quiet_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[4096];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

void write_all(int fd, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // A write may take only part of the data, so the loop goes on from where it stopped.
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void write_all(int fd, const std::vector<uint8_t> &bytes) { write_all(fd, bytes.data(), bytes.size()); }

int count_open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

}  // namespace terminal
