// Self-test of the simulators' delivery of their replies (sim/terminal,
// terminal.h), beside the served lines' own in device_hooks: the cuts a
// seed gives, a cut reply on a served line, a paced one.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// A pty whose device side is raw at baud, as the library holds a line.
terminal::Pty raw_pty(speed_t baud) {
  terminal::Pty pty = terminal::open_pty();
  struct termios t;
  if (pty.slave_keep >= 0 && tcgetattr(pty.slave_keep, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, baud);
    cfsetospeed(&t, baud);
    tcsetattr(pty.slave_keep, TCSANOW, &t);
  }
  return pty;
}

class Delivery : public ::testing::Test {
 protected:
  void TearDown() override { terminal::set_delivery(terminal::Delivery::kWhole); }
};

// Every cut covers the reply exactly, in pieces of 1 to 16 bytes, 0 to 5 ms
// apart, and spreads it no further than its wire time and the slack.
TEST_F(Delivery, CutsCoverTheReplyWithinTheirBounds) {
  struct Case {
    size_t n;
    int baud;
  };
  const Case cases[] = {{1, 115200}, {2, 115200},  {16, 115200},  {17, 115200},
                        {20, 9600},  {149, 19200}, {512, 19200},  {8214, 115200}};
  terminal::set_delivery(terminal::Delivery::kCut, 1234);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " bytes at " + std::to_string(c.baud));
    for (int round = 0; round < 20; ++round) {
      const std::vector<terminal::Piece> pieces = terminal::cut_pieces(c.n, c.baud);
      ASSERT_FALSE(pieces.empty());
      EXPECT_EQ(pieces[0].gap_us, 0);
      size_t sum = 0;
      double gaps_us = 0;
      for (const terminal::Piece &p : pieces) {
        EXPECT_GE(p.size, 1u);
        EXPECT_LE(p.size, static_cast<size_t>(terminal::kCutMaxPiece));
        EXPECT_GE(p.gap_us, 0);
        EXPECT_LE(p.gap_us, terminal::kCutMaxGapUs);
        sum += p.size;
        gaps_us += p.gap_us;
      }
      EXPECT_EQ(sum, c.n);
      const double wire_us = static_cast<double>(c.n) * 10e6 / c.baud;
      EXPECT_LE(gaps_us, wire_us + terminal::kCutSlackMs * 1000.0);
    }
  }
}

// A seed makes the same cuts again (so a failure can be made again), and
// another seed other cuts; "cut:SEED" names it.
TEST_F(Delivery, ASeedMakesTheSameCutsAgain) {
  const auto cuts = [](uint64_t seed) {
    terminal::set_delivery(terminal::Delivery::kCut, seed);
    std::vector<std::pair<size_t, int>> out;
    for (size_t n : {20, 149, 300})
      for (const terminal::Piece &p : terminal::cut_pieces(n, 115200)) out.push_back({p.size, p.gap_us});
    return out;
  };
  EXPECT_EQ(cuts(77), cuts(77));
  EXPECT_NE(cuts(77), cuts(78));
  terminal::set_delivery(terminal::Delivery::kCut, 77);
  EXPECT_EQ(terminal::delivery_name(), "cut:77");
  terminal::set_delivery(terminal::Delivery::kPaced);
  EXPECT_EQ(terminal::delivery_name(), "paced");
  terminal::set_delivery(terminal::Delivery::kWhole);
  EXPECT_EQ(terminal::delivery_name(), "whole");
  // no seed given: one is drawn, and named
  terminal::set_delivery(terminal::Delivery::kCut);
  EXPECT_NE(terminal::delivery_seed(), 0u);
  EXPECT_EQ(terminal::delivery_name(), "cut:" + std::to_string(terminal::delivery_seed()));
}

// On a served line a reply cut into pieces arrives whole and in order, and a
// wait on the device side far shorter than the gaps (1 ms) never finds the
// line silent before the last byte: the next piece ends the hold, not the
// time. So from a simulator's thread inside its answer, and from a thread
// that writes outside any answer (a swipe a test makes).
TEST_F(Delivery, ACutReplyOnAServedLineNeverFallsSilentInside) {
  TH_REQUIRE_SANDBOX();
  struct Case {
    terminal::Delivery mode;
    size_t n;
    bool answering;  // inside line_begin .. line_end
  };
  const Case cases[] = {{terminal::Delivery::kCut, 20, true},
                        {terminal::Delivery::kCut, 300, true},
                        {terminal::Delivery::kCut, 300, false},
                        {terminal::Delivery::kPaced, 40, true},
                        {terminal::Delivery::kPaced, 40, false}};
  for (const Case &c : cases) {
    terminal::set_delivery(c.mode, 99);
    SCOPED_TRACE(terminal::delivery_name() + " " + std::to_string(c.n) + " bytes" +
                 (c.answering ? "" : ", outside an answer"));
    terminal::Pty pty = raw_pty(B115200);
    ASSERT_GE(pty.master, 0);
    terminal::serve_line(pty);
    const Bytes reply = pattern(c.n);
    // answering from now on, as a simulator does; or delivering from now on,
    // as a swipe does before its thread starts
    if (c.answering) {
      terminal::line_begin(pty.master);
    } else {
      terminal::line_delivering(pty.master, +1);
    }
    std::thread sim([&] {
      terminal::write_reply(pty.master, reply);
      if (c.answering) {
        terminal::line_end(pty.master);
      } else {
        terminal::line_delivering(pty.master, -1);
      }
    });
    Bytes got;
    int silences = 0;
    while (got.size() < reply.size() && silences < 3) {
      struct pollfd p = {pty.slave_keep, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) {
        ++silences;
        continue;
      }
      uint8_t buf[512];
      const ssize_t r = read(pty.slave_keep, buf, sizeof buf);
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    sim.join();
    EXPECT_EQ(silences, 0);
    EXPECT_EQ(got, reply);
    EXPECT_TRUE(terminal::lines_settle(1000));
    terminal::close_pty(&pty);
  }
}

// A paced reply takes the wire time of the command it answers and of its own
// bytes at the line's speed, 10 bits a byte; its last byte is noted.
TEST_F(Delivery, APacedReplyTakesItsWireTime) {
  TH_REQUIRE_SANDBOX();
  terminal::set_delivery(terminal::Delivery::kPaced);
  terminal::Pty pty = raw_pty(B9600);
  ASSERT_GE(pty.master, 0);
  const Bytes reply = pattern(30);
  const double start = terminal::now_ms();
  terminal::write_reply(pty.master, reply, 10);
  const double took = terminal::now_ms() - start;
  // 40 bytes of 10 bits at 9600 baud
  EXPECT_GE(took, 40 * 10000.0 / 9600);
  EXPECT_GE(terminal::reply_last_byte_ms(pty.master), start + 40 * 10000.0 / 9600);
  EXPECT_EQ(terminal::read_exact(pty.slave_keep, reply.size(), 1000), reply);
  terminal::close_pty(&pty);
}

}  // namespace
