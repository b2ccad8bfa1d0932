// Raw serial lines: open with speed and framing, one-read receive, full write.
#include "tessaron.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SpeedEntry {
  int baud;
  speed_t constant;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Attempts at writing a line's settings while signals interrupt them.
constexpr int kSettingsAttempts = 8;

// 0 when the rate is not one the terminal layer has a constant for.
speed_t uart_speed_constant(int baud) {
  for (const SpeedEntry &e : kSpeeds) {
    if (e.baud == baud) return e.constant;
  }
  return 0;
}

// Fills the framing of t from the request; false when it cannot be met.
bool uart_apply_request(struct termios *t, int speed, int data_bits, int stop_bits,
                        char parity, char flow) {
  t->c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
  t->c_oflag &= ~(tcflag_t)OPOST;
  t->c_cflag &= ~(tcflag_t)CSIZE;
  t->c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN);

  switch (data_bits) {
    case 5: t->c_cflag |= CS5; break;
    case 6: t->c_cflag |= CS6; break;
    case 7: t->c_cflag |= CS7; break;
    case 8: t->c_cflag |= CS8; break;
    default: return false;
  }

  switch (static_cast<unsigned char>(parity)) {
    case 'E': case 'e':
      t->c_cflag |= PARENB;
      t->c_cflag &= ~(tcflag_t)PARODD;
      t->c_iflag |= INPCK;
      break;
    case 'O': case 'o':
      t->c_cflag |= PARENB | PARODD;
      t->c_iflag |= INPCK;
      break;
    case 'N': case 'n':
      t->c_cflag &= ~(tcflag_t)PARENB;
      t->c_iflag &= ~(tcflag_t)INPCK;
      break;
    default: return false;
  }

  switch (static_cast<unsigned char>(flow)) {
    case 'H': case 'h':
      t->c_cflag |= CRTSCTS;
      break;
    case 'N': case 'n':
      t->c_cflag &= ~(tcflag_t)CRTSCTS;
      t->c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
      break;
    case 'S': case 's':
      t->c_cflag &= ~(tcflag_t)CRTSCTS;
      t->c_iflag |= IXON | IXOFF | IXANY;
      break;
    default: return false;
  }

  switch (stop_bits) {
    case 1: t->c_cflag &= ~(tcflag_t)CSTOPB; break;
    case 2: t->c_cflag |= CSTOPB; break;
    default: return false;
  }

  // An unlisted rate would leave the hang-up speed B0 in place: refuse it like 0.
  const speed_t constant = uart_speed_constant(speed);
  if (constant == 0) return false;
  t->c_cflag &= ~(tcflag_t)CBAUD;
  t->c_cflag |= constant;

  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = speed < 115200 ? 4 : 1;
  return true;
}

}  // namespace

extern "C" TESSARON_API int uart_open(const char *path, int speed, int data_bits, int stop_bits,
                                      char parity, char flow) {
  if (path == nullptr) return 0;
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 1) return fd;
  // Blocking from here on; reads are bounded by VTIME instead.
  (void)fcntl(fd, F_SETFL, 0);

  struct termios t;
  if (tcgetattr(fd, &t) != 0 ||
      !uart_apply_request(&t, speed, data_bits, stop_bits, parity, flow)) {
    close(fd);
    return 0;
  }
  // A line left as it was (after boot usually cooked) would hold every read
  // until a newline: not writing the settings is as bad as not reading them.
  // The request itself (what tcsetattr TCSANOW makes): a C library may
  // report a pseudo-terminal that ignores the framing bits as a failure.
  // A signal that interrupts the request is no reason to refuse the line;
  // one that interrupts every attempt is: the process's controlling terminal
  // opened from a background process group raises SIGTTOU at each request,
  // so with a handler that does not restart the call it would never end.
  int set = -1;
  for (int attempt = 0; attempt < kSettingsAttempts; ++attempt) {
    set = ioctl(fd, TCSETS, &t);
    if (set == 0 || errno != EINTR) break;
  }
  if (set != 0) {
    close(fd);
    return 0;
  }
  (void)tcflush(fd, TCIOFLUSH);
  return fd;
}

extern "C" TESSARON_API int uart_close(int fd) {
  if (fd < 1) return -1;
  return close(fd);
}

extern "C" TESSARON_API ssize_t uart_read(int fd, void *buffer, int size) {
  // A negative size would reach read() as a huge capacity.
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  return read(fd, buffer, static_cast<size_t>(size));
}

extern "C" TESSARON_API int uart_write(int fd, const void *data, int len) {
  if (fd < 1 || len < 0) return -1;
  const unsigned char *cursor = static_cast<const unsigned char *>(data);
  int remaining = len;
  do {
    const ssize_t n = write(fd, cursor, static_cast<size_t>(remaining));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    cursor += n;
    remaining -= static_cast<int>(n);
  } while (remaining > 0);
  return len;
}
