// The printer simulator on a pty of its own: what it answers, at which line
// speed it listens, and what it records.
#include <poll.h>

#include "printer_sim.h"
#include "sim_line.h"

namespace {

using sim_test::ask;
using sim_test::Bytes;

const Bytes kProbe = {0x1F, 0x71, 0x01, 0x04, 0x00};
// Device query: header check (XOR of bytes 0..9) 0xD4, data check of "DEVICE??" 0x18.
const Bytes kQuery = {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0xD4, 0x18, 'D',  'E',  'V',  'I',  'C',  'E',  '?',  '?'};

class PrinterSim : public ::testing::Test {
 protected:
  void start(const printer_sim::Config &c, speed_t line_speed) {
    printer.start_on(th::open_pty(), c);
    fd = sim_test::open_line(printer.pty().slave_path, line_speed);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    printer.stop();
  }
  printer_sim::Printer printer;
  int fd = -1;
};

TEST_F(PrinterSim, AnswersProbeAndQueryWithFixedBytes) {
  printer_sim::Config c;
  c.model = "PRN 2103";
  ASSERT_NO_FATAL_FAILURE(start(c, B115200));
  EXPECT_EQ(ask(fd, kProbe, 4), (Bytes{0x40, 0x00, 0x00, 0x00}));
  // byte 10: the header check received; byte 11: XOR of "PRN 2103" (0x6C)
  const Bytes want = {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0xD4, 0x6C, 'P',  'R',  'N',  ' ',  '2',  '1',  '0',  '3'};
  EXPECT_EQ(ask(fd, kQuery, 20), want);
  const auto frames = printer.received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, kProbe);
  EXPECT_EQ(frames[0].speed, 115200);
  EXPECT_EQ(frames[1].bytes, kQuery);
  EXPECT_EQ(printer.bad_checks(), 0);
}

TEST_F(PrinterSim, WrongHeaderCheckOrSpeedGoesUnanswered) {
  ASSERT_NO_FATAL_FAILURE(start(printer_sim::Config(), B115200));
  Bytes bad = kQuery;
  bad[10] ^= 0x01;
  EXPECT_EQ(ask(fd, bad, 20, 300), Bytes{});
  EXPECT_EQ(printer.bad_checks(), 1);
  // At 9600 the printer (at 115200) hears noise: recorded, not answered.
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_EQ(ask(fd, kProbe, 4, 300), Bytes{});
  const auto frames = printer.received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].speed, 9600);
}

TEST_F(PrinterSim, SilentAndShortAnswers) {
  printer_sim::Config c;
  c.query_silent = 1;
  c.query_answer_len = 12;
  ASSERT_NO_FATAL_FAILURE(start(c, B115200));
  EXPECT_EQ(ask(fd, kQuery, 20, 300), Bytes{});  // the first query goes unanswered
  const Bytes got = ask(fd, kQuery, 12);         // the second is cut after byte 11
  EXPECT_EQ(got, (Bytes{0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0xD4,
                        0x6C}));
  EXPECT_EQ(th::read_until_quiet(fd, 100, 500), Bytes{});
}

// A 03 FF frame: code, 32-bit argument, data; header and data checks (XOR).
Bytes frame(uint8_t code, uint32_t arg, const Bytes &data) {
  Bytes f = {0x03, 0xFF, code, 0x00, static_cast<uint8_t>(arg), static_cast<uint8_t>(arg >> 8),
             static_cast<uint8_t>(arg >> 16), static_cast<uint8_t>(arg >> 24),
             static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8), 0, 0};
  for (int i = 0; i < 10; ++i) f[10] ^= f[i];
  for (uint8_t b : data) f[11] ^= b;
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST_F(PrinterSim, RecordsTheLastUpdateThatEnded) {
  ASSERT_NO_FATAL_FAILURE(start(printer_sim::Config(), B115200));
  const Bytes begin = frame(0x2F, 0, {}), end = frame(0x2F, 1, {});
  const Bytes a(256, 0x5A), b = {1, 2, 3};
  printer_sim::Update u;
  EXPECT_FALSE(printer.last_update(&u)) << "none before any";
  for (const Bytes &f : {begin, frame(0x2E, 0 << 8, a), frame(0x2E, 0 << 8, a), frame(0x2E, 1 << 8, b)})
    ASSERT_EQ(ask(fd, f, 20).size(), 20u);
  EXPECT_FALSE(printer.last_update(&u)) << "not ended yet";
  ASSERT_EQ(ask(fd, end, 20).size(), 20u);
  ASSERT_TRUE(printer.last_update(&u));
  EXPECT_EQ(u.blocks, 2) << "a resend is no block of its own";
  Bytes image = a;
  image.insert(image.end(), b.begin(), b.end());
  EXPECT_EQ(u.image, image);
  // an update begun and not ended leaves the last one as it was
  ASSERT_EQ(ask(fd, begin, 20).size(), 20u);
  ASSERT_EQ(ask(fd, frame(0x2E, 0, b), 20).size(), 20u);
  ASSERT_TRUE(printer.last_update(&u));
  EXPECT_EQ(u.image, image);
}

TEST_F(PrinterSim, SilentOnRequestAndHoldsOutputWithXoff) {
  ASSERT_NO_FATAL_FAILURE(start(printer_sim::Config(), B115200));
  printer.set_silent(true);
  EXPECT_EQ(ask(fd, kProbe, 4, 300), Bytes{});
  printer.set_silent(false);
  EXPECT_EQ(ask(fd, kProbe, 4), (Bytes{0x40, 0x00, 0x00, 0x00}));
  // software flow control on the device side, as the library sets it
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  t.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  auto may_write = [this] {
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  };
  ASSERT_TRUE(may_write());
  EXPECT_TRUE(printer.hold_output(true));
  EXPECT_FALSE(may_write());
  EXPECT_TRUE(printer.hold_output(false));
  EXPECT_TRUE(may_write());
  EXPECT_EQ(th::read_until_quiet(fd, 100, 500), Bytes{}) << "XOFF and XON are the line's, not data";
}

}  // namespace
