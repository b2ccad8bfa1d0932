// Serial lines when the device misbehaves: hang-ups, trickling and flooding
// peers, a device that vanishes, and signals during blocking calls. Nothing
// may leak a descriptor, and the line must work again once the device is back.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fault_kit.h"
#include "harness.h"
#include "tessaron.h"

namespace {

constexpr char kPath[] = "/dev/ttyFAULT0";

class UartFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    fds_before = th::count_open_fds();
    pty = th::place_pty(kPath);
  }
  void TearDown() override {
    th::close_pty(&pty);
    th::remove_path(kPath);
    if (th::sandbox_active()) {
      EXPECT_EQ(th::count_open_fds(), fds_before) << "descriptor leak";
    }
  }
  th::Pty pty;
  int fds_before = 0;
};

void works_again(th::Pty *pty) {
  th::close_pty(pty);
  *pty = th::place_pty(kPath);
  const int fd = uart_open(kPath, 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  EXPECT_EQ(uart_write(fd, "ok", 2), 2);
  EXPECT_EQ(th::read_exact(pty->master, 2, 1000), (std::vector<uint8_t>{'o', 'k'}));
  th::write_all(pty->master, "back", 4);
  char buf[8];
  EXPECT_EQ(uart_read(fd, buf, sizeof buf), 4);
  EXPECT_EQ(uart_close(fd), 0);
}

TEST_F(UartFaults, HangUpDuringAnExchange) {
  const int fd = uart_open(kPath, 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  th::write_all(pty.master, "par", 3);
  usleep(20000);
  // the far side goes away with bytes still unread and the line in use
  th::close_pty(&pty);
  char buf[16];
  ssize_t n = uart_read(fd, buf, sizeof buf);
  // whatever arrived before may still be delivered; after that, the hang-up
  if (n > 0) n = uart_read(fd, buf, sizeof buf);
  EXPECT_LE(n, 0);
  EXPECT_EQ(uart_write(fd, "abc", 3), -1);
  EXPECT_EQ(uart_close(fd), 0);
  ASSERT_NO_FATAL_FAILURE(works_again(&pty));
}

TEST_F(UartFaults, TricklingPeerJustUnderTheSilenceTime) {
  const int fd = uart_open(kPath, 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  const std::string text = "trickle";
  // The pauses are held (a served line): a read that finds nothing waits for
  // the next byte, however late the peer thread runs. The silence time itself
  // is the line's VTIME, checked in the uart suite.
  terminal::serve_line(pty);
  terminal::line_begin(pty.master);
  std::thread peer([&] {
    for (char c : text) {
      terminal::line_yield(pty.master);
      th::write_all(pty.master, &c, 1);
      usleep(70000);  // a pause under the line's silence time of 100 ms
      terminal::line_begin(pty.master);
    }
    terminal::line_end(pty.master);
  });
  std::string got;
  uint8_t buf[64];
  for (;;) {
    const ssize_t n = uart_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  peer.join();
  EXPECT_EQ(got, text);  // no 0 in between: every pause was shorter than the silence time
  uart_close(fd);
}

TEST_F(UartFaults, FloodIsReadInBufferSizedPieces) {
  const int fd = uart_open(kPath, 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  std::vector<uint8_t> flood(256 * 1024);
  uint32_t x = 12345;
  for (auto &b : flood) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  // served: a read that finds the line empty while the flood is still being
  // written waits for it instead of taking the writer's stall for silence
  terminal::serve_line(pty);
  terminal::line_begin(pty.master);
  terminal::line_yield(pty.master);
  std::thread peer([&] {
    th::write_all(pty.master, flood);
    terminal::line_end(pty.master);
  });
  std::vector<uint8_t> got;
  uint8_t buf[37];
  while (got.size() < flood.size()) {
    const ssize_t n = uart_read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, static_cast<ssize_t>(sizeof buf));
    got.insert(got.end(), buf, buf + n);
  }
  peer.join();
  EXPECT_EQ(got, flood);
  uart_close(fd);
}

TEST_F(UartFaults, DeviceDisappearsBetweenOpenAndUse) {
  const int fd = uart_open(kPath, 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  th::close_pty(&pty);
  th::remove_path(kPath);
  char buf[4];
  EXPECT_LE(uart_read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(uart_write(fd, "x", 1), -1);
  EXPECT_EQ(uart_close(fd), 0);
  EXPECT_EQ(uart_open(kPath, 115200, 8, 1, 'N', 'N'), -1);
  ASSERT_NO_FATAL_FAILURE(works_again(&pty));
}

using kit::SignalGuard;

TEST_F(UartFaults, SignalInterruptsABlockingRead) {
  SignalGuard guard;
  const int caught = kit::signals_caught();
  const int fd = uart_open(kPath, 9600, 8, 1, 'N', 'N');  // 0.4 s silence time
  ASSERT_GE(fd, 1);
  const pthread_t self = pthread_self();
  std::thread killer([&] {
    usleep(100000);
    pthread_kill(self, SIGUSR1);
  });
  char buf[8];
  errno = 0;
  const ssize_t n = uart_read(fd, buf, sizeof buf);
  killer.join();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_GE(kit::signals_caught() - caught, 1);
  // the line is still usable
  th::write_all(pty.master, "z", 1);
  EXPECT_EQ(uart_read(fd, buf, sizeof buf), 1);
  uart_close(fd);
}

TEST_F(UartFaults, SignalDuringABlockedWriteLosesAndRepeatsNothing) {
  SignalGuard guard;
  const int caught = kit::signals_caught();
  const int fd = uart_open(kPath, 115200, 8, 1, 'N', 'N');
  ASSERT_GE(fd, 1);
  // far more than the line buffers: the write blocks until the peer reads
  std::vector<uint8_t> data(512 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  const pthread_t self = pthread_self();
  std::vector<uint8_t> got;
  std::thread peer([&] {
    usleep(100000);
    for (int i = 0; i < 3; ++i) {
      pthread_kill(self, SIGUSR1);
      usleep(30000);
    }
    got = th::read_exact(pty.master, data.size(), 20000);
  });
  EXPECT_EQ(uart_write(fd, data.data(), static_cast<int>(data.size())),
            static_cast<int>(data.size()));
  peer.join();
  EXPECT_GE(kit::signals_caught() - caught, 3);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  uart_close(fd);
}

}  // namespace
