// The printer simulator on a pty of its own: what it answers, at which line
// speed it listens, and what it records; and its protocol.h, byte for byte.
// The answers are written out here as bytes, not built from protocol.h: this
// is where the printer's side of the protocol is pinned.
#include <poll.h>

#include "printer_sim.h"
#include "harness.h"
#include "sim_line.h"

namespace {

using sim_test::ask;
using sim_test::Bytes;

using printer_sim::frame_03ff;
using printer_sim::kProbe;
using printer_sim::kQuery;

// protocol.h's frames and builders against the bytes they stand for.
TEST(PrinterProtocol, FramesByteForByte) {
  struct Row {
    const char *what;
    Bytes got, want;
  };
  // the frames written out in protocol.h against the builder, and the
  // builders against bytes
  const Row rows[] = {
      {"device query", frame_03ff(0x20, 0, {'D', 'E', 'V', 'I', 'C', 'E', '?', '?'}), kQuery},
      {"set speed 115200", frame_03ff(0x2B, 115200), printer_sim::kSetSpeed},
      {"begin update", frame_03ff(0x2F, 0), printer_sim::kBegin},
      {"end update", frame_03ff(0x2F, 0xFFFFFFFF), printer_sim::kEnd},
      {"a frame with data", frame_03ff(0x2E, 0x01020304, {0x10, 0x01}),
       {0x03, 0xFF, 0x2E, 0x00, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0xD4, 0x11, 0x10, 0x01}},
      // the tail cut to 8 bytes, its XOR in byte 11
      {"query answer", printer_sim::answer_03ff(0x20, 0xD4, "PRN 2103 and more"),
       {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0xD4, 0x6C, 'P', 'R', 'N', ' ',
        '2', '1', '0', '3'}},
      {"begin answer, short tail", printer_sim::answer_03ff(0x2F, 0x52, "AB"),
       {0x03, 0xFF, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x52, 0x03, 'A', 'B', 0, 0, 0,
        0, 0, 0}},
  };
  for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // every frame in protocol.h's list carries valid checks: XOR of bytes 0..10
  // in byte 11 for the switch, header and data checks for a 03 FF frame
  for (const printer_sim::NamedFrame &f : printer_sim::kFrames) {
    SCOPED_TRACE(f.name);
    const Bytes &b = *f.bytes;
    ASSERT_GE(b.size(), 5u);
    if (b[0] == 0x1F && b[1] == 0x71) continue;  // the probe carries no check
    ASSERT_GE(b.size(), 12u);
    if (b[0] == 0x1F) {
      EXPECT_EQ(printer_sim::xor_of(b.data(), 11), b[11]);
      continue;
    }
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(printer_sim::xor_of(b.data(), 10), b[10]) << "header check";
    EXPECT_EQ(b.size(), 12u + (b[8] | (b[9] << 8))) << "length";
    EXPECT_EQ(printer_sim::xor_of(b.data() + 12, b.size() - 12), b[11]) << "data check";
  }
  // blocks: index byte (index % 256) at byte 5, length 256, the image's
  // tail padded with 0xFF; header check 0xD3 ^ index byte
  Bytes image(257 * 256 + 1, 0x00);
  image[256 * 256] = 0x3C;
  image.back() = 0x42;
  struct Block {
    size_t index;
    uint8_t index_byte, header_check, data_check, first, last;
  };
  const Block blocks[] = {{0, 0, 0xD3, 0x00, 0x00, 0x00},
                          {192, 192, 0x13, 0x00, 0x00, 0x00},
                          {256, 0, 0xD3, 0x3C, 0x3C, 0x00},
                          {257, 1, 0xD2, 0x42 ^ 0xFF, 0x42, 0xFF}};
  for (const Block &b : blocks) {
    SCOPED_TRACE(b.index);
    const Bytes f = printer_sim::block_frame(image, b.index);
    ASSERT_EQ(f.size(), 268u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 10),
              (Bytes{0x03, 0xFF, 0x2E, 0x00, 0x00, b.index_byte, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(f[10], b.header_check);
    EXPECT_EQ(f[11], b.data_check);
    EXPECT_EQ(f[12], b.first);
    EXPECT_EQ(f[267], b.last);
  }
}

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

// A code without a rule of its own gets the generic answer: its header check
// at byte 10, a zero tail; the generic knob leaves the first n unanswered.
TEST_F(PrinterSim, AnyOtherCodeGetsTheGenericAnswer) {
  printer_sim::Config c;
  c.unanswered = {{0x41, 1}};
  ASSERT_NO_FATAL_FAILURE(start(c, B115200));
  const Bytes want = {0x03, 0xFF, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0xBE, 0x00, 0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(ask(fd, frame_03ff(0x41, 0x0102), 20, 300), Bytes{}) << "the first goes unanswered";
  EXPECT_EQ(ask(fd, frame_03ff(0x41, 0x0102), 20), want);
  EXPECT_EQ(ask(fd, frame_03ff(0x42, 0), 20),
            (Bytes{0x03, 0xFF, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0xBE, 0x00, 0, 0,
                   0, 0, 0, 0, 0, 0}))
      << "another code is not touched by the knob";
  EXPECT_EQ(printer.bad_checks(), 0);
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

TEST_F(PrinterSim, RecordsTheLastUpdateThatEnded) {
  ASSERT_NO_FATAL_FAILURE(start(printer_sim::Config(), B115200));
  const Bytes begin = printer_sim::kBegin, end = frame_03ff(printer_sim::kCodeUpdate, 1);
  const Bytes a(256, 0x5A), b = {1, 2, 3};
  printer_sim::Update u;
  EXPECT_FALSE(printer.last_update(&u)) << "none before any";
  for (const Bytes &f : {begin, frame_03ff(0x2E, 0 << 8, a), frame_03ff(0x2E, 0 << 8, a), frame_03ff(0x2E, 1 << 8, b)})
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
  ASSERT_EQ(ask(fd, frame_03ff(0x2E, 0, b), 20).size(), 20u);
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
