// The exported serial line's waits, pinned as data: uart_open leaves a read
// to end after the line's inter-byte time (VTIME, in tenths of a second, with
// VMIN 0), and uart_read and uart_write wait for nothing of their own. Each
// row holds its figure as a literal; the settings are read off the request
// uart_open makes (sim/hooks records it).
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "hooks.h"
#include "tessaron.h"
#include "waits.h"

namespace {

constexpr char kLine[] = "/dev/ttyWAIT0";

using waits::traced;

// The one settings request of uart_open at a speed.
std::vector<struct termios> settings_written(int speed) {
  hooks::Scoped watch(hooks::on_path(kLine, traced(hooks::kIoctl)));
  const int fd = uart_open(kLine, speed, 8, 1, 'N', 'N');
  EXPECT_GE(fd, 1);
  if (fd >= 1) uart_close(fd);
  std::vector<struct termios> set;
  for (const hooks::Call &c : hooks::calls(watch.id()))
    if (c.kind == hooks::kIoctl && c.arg == TCSETS) set.push_back(c.termios);
  return set;
}

TEST(SerialWaits, InterByteTimeOfTheLine) {
  TH_REQUIRE_SANDBOX();
  th::Pty pty = th::place_pty(kLine);
  // uart.cpp: VTIME 4 below 115200 baud, 1 from there on (the silence times
  // that the printer's and the stripe reader's waits name too)
  const struct {
    int speed;
    int vtime;
  } kRows[] = {{1200, 4}, {9600, 4}, {19200, 4}, {57600, 4}, {115200, 1}, {921600, 1}};
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.speed);
    const std::vector<struct termios> set = settings_written(row.speed);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].c_cc[VTIME], row.vtime);
    EXPECT_EQ(set[0].c_cc[VMIN], 0);
  }
  th::close_pty(&pty);
}

TEST(SerialWaits, ReadAndWriteWaitForNothingOfTheirOwn) {
  TH_REQUIRE_SANDBOX();
  th::Pty pty = th::place_pty(kLine);
  const int fd = uart_open(kLine, 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  hooks::Scoped watch(hooks::on_fd(fd, traced(hooks::kWait | hooks::kRead | hooks::kWrite)));
  EXPECT_EQ(uart_write(fd, "abc", 3), 3);
  th::write_all(pty.master, "xyz", 3);
  ASSERT_TRUE(th::wait_readable(fd));
  char buf[8];
  EXPECT_EQ(uart_read(fd, buf, sizeof buf), 3);
  std::string kinds;
  for (const hooks::Call &c : hooks::calls(watch.id()))
    kinds += c.kind == hooks::kWait ? 'S' : c.kind == hooks::kRead ? 'r' : 'w';
  // the test's own wait_readable is the one wait
  EXPECT_EQ(kinds, "wSr");
  uart_close(fd);
  th::close_pty(&pty);
}

}  // namespace
