// The receipt printer through the JVM while it misbehaves: it hangs up in
// the middle of a firmware update, answers one byte at a time, floods noise,
// answers more than the answer buffer holds, vanishes, holds the line with
// XOFF while signals hit the blocked write (for a while, and for good),
// answers in pieces, and sends more than the library reads of an answer. After each, the simulated
// printer of the printer suite on the same node is probed, asked its model
// and updated as usual.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "faults.h"
#include "peer_sim.h"

#include "printer_sim.h"

namespace {

using quality::Faults;
using quality::SignalGuard;
using quality::SignalRain;
using peer_sim::Bytes;

constexpr char kPrinter[] = "/dev/printer";
const Bytes kQuery = {0x03, 0xFF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                      0xD4, 0x18, 'D',  'E',  'V',  'I',  'C',  'E',  '?',  '?'};
const Bytes kBegin = {0x03, 0xFF, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD3, 0x00};
const Bytes kProbe = {0x1F, 0x71, 0x01, 0x04, 0x00};
const Bytes kEnd = {0x03, 0xFF, 0x2F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xD3, 0x00};

// A 20-byte answer with byte 10 as given and bytes 12..19 the model text.
Bytes answer(uint8_t code, uint8_t result, const std::string &model = std::string(8, '\0')) {
  Bytes a = {0x03, 0xFF, code, 0, 0, 0, 0, 0, 0x08, 0, result, 0};
  for (size_t i = 0; i < 8; ++i) a.push_back(i < model.size() ? model[i] : 0);
  uint8_t x = 0;
  for (size_t i = 12; i < 20; ++i) x ^= a[i];
  a[11] = x;
  return a;
}

std::string g_root;

class PrinterFaults : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    if (g_root.empty()) {
      char tmpl[] = "/tmp/quality_printer.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      g_root = tmpl;
      atexit([] {
        th::remove_path(g_root + "/fw.bin");
        rmdir(g_root.c_str());
      });
    }
    th::remove_path("/dev/ttySAC0");
  }

 public:
  jint model() { return I(nativePrinterGetModel); }
  // Three full blocks and a partial last one.
  jint update_778() { return update(778); }
  jint probe() { return I(nativePrinterProbe); }
  jint update(size_t image_size) {
    std::string image(image_size, '\0');
    for (size_t i = 0; i < image_size; ++i) image[i] = static_cast<char>(i * 13 + 1);
    th::place_file(g_root + "/fw.bin", image);
    return I(nativePrinterFwUpdate, asset_manager(g_root), str("fw.bin"));
  }
  // The printer of the printer suite on the same node: everything works.
  void works_again() {
    printer_sim::Printer p;
    p.start(printer_sim::Config{kPrinter});
    EXPECT_EQ(probe(), 0);
    EXPECT_EQ(model(), 1);
    EXPECT_EQ(update(3 * 256 + 10), 0);
    EXPECT_TRUE(p.update_ended());
    p.stop();
    th::remove_path(kPrinter);
  }
};

// Takes the handshake and begin-update of an update, then acknowledges
// blocks (header check in byte 10) until `blocks` have been taken.
void update_until(peer_sim::Line &l, int blocks) {
  if (!l.expect(kQuery, "device query")) return;
  l.send(answer(0x20, 0));
  if (!l.expect(kBegin, "begin update")) return;
  l.send(answer(0x2F, 0x52));
  for (int i = 0; i < blocks; ++i) {
    const Bytes block = l.take(12 + 256);
    if (block.size() != 268) {
      l.fail("block " + std::to_string(i) + ": " + std::to_string(block.size()) + " bytes");
      return;
    }
    l.send(answer(0x2E, block[10]));
  }
}

TEST_F(PrinterFaults, HangUpInTheMiddleOfAnUpdate) {
  TH_REQUIRE_SANDBOX();
  // 8 full blocks and no last one: every block the printer did not take
  // would otherwise pass as resent, and the update as done
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    update_until(l, 3);
    l.hang_up();
  });
  EXPECT_EQ(update(8 * 256), -1);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, HangUpWithAnImageEndingInAPartBlock) {
  TH_REQUIRE_SANDBOX();
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    update_until(l, 2);
    l.hang_up();
  });
  EXPECT_EQ(update(4 * 256 + 100), -1);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, HangUpDuringTheHandshake) {
  TH_REQUIRE_SANDBOX();
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    l.expect(kQuery, "device query");
    l.hang_up();
  });
  EXPECT_EQ(update(300), -1);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, AnswersOneByteAtATime) {
  TH_REQUIRE_SANDBOX();
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    // the probe's "@" comes first, so it is seen; the model answer needs 16
    // bytes in its first read and is refused when it trickles
    if (l.expect(kProbe, "probe")) l.trickle({0x40, 0, 0, 0}, 70);
    if (l.expect(kQuery, "device query")) l.trickle(answer(0x20, 0, "PRN 2103"), 70);
  });
  EXPECT_EQ(probe(), 0);
  // the rest of the probe's answer arrives on the closed line: the peer is
  // settled once it has trickled it all and waits for the query
  ASSERT_TRUE(th::lines_settle());
  EXPECT_EQ(model(), 0);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, FloodOfNoise) {
  TH_REQUIRE_SANDBOX();
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    // more than the line holds, and for longer than the calls take: every
    // reopen discards what was buffered, and the noise keeps coming (without
    // XOFF: see Line::flood)
    if (l.expect(kProbe, "probe")) l.flood(64 << 20, 7, 2500, true);
  });
  // whatever the noise holds, no call reads more than its answer buffer
  const jint p = probe();
  EXPECT_TRUE(p == 0 || p == -1) << p;
  EXPECT_EQ(model(), 0);
  EXPECT_EQ(update(300), -1);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, AnswerLongerThanTheAnswerBuffer) {
  TH_REQUIRE_SANDBOX();
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    if (!l.expect(kQuery, "device query")) return;
    Bytes a = answer(0x20, 0, "PRN 2103");
    a.insert(a.end(), 4000, 0x5A);
    l.send(a);
  });
  EXPECT_EQ(model(), 1);  // the first 20 bytes decide; the rest is left on the line
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, VanishesAfterTheSwitchToTheNewSpeed) {
  TH_REQUIRE_SANDBOX();
  {
    printer_sim::Printer p;
    printer_sim::Config c;
    c.speed = 9600;
    c.vanish_path = kPrinter;
    c.path = kPrinter;
    p.start(c);
    EXPECT_EQ(probe(), -1);  // the line cannot be reopened at 115200
    p.stop();
    th::remove_path(kPrinter);
  }
  EXPECT_EQ(probe(), -1);
  EXPECT_EQ(model(), 0);
  EXPECT_EQ(update(300), -1);
  works_again();
}

TEST_F(PrinterFaults, SignalInterruptsTheReadOfAnAnswer) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  const int caught = quality::signals_caught();
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    // no answer: the signal finds the library waiting for one
    if (l.expect(kQuery, "device query")) l.signal_in_wait(SIGUSR1);
  });
  const jint m = model();
  EXPECT_EQ(m, 0);
  EXPECT_GT(quality::signals_caught(), caught);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, SignalsHitAWriteHeldByXoff) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  const int caught = quality::signals_caught();
  std::atomic<bool> held{false};
  peer_sim::Peer peer({kPrinter}, [&held, caught](peer_sim::Line &l) {
    l.send({0x13});  // XOFF: the printer holds the host's output
    if (!l.wait_output_held()) l.fail("XOFF not taken");
    held = true;
    // meanwhile the write waits and signals hit it: the XON comes once all
    // five have, however late the signalling thread runs
    for (int i = 0; i < 1000 && quality::signals_caught() - caught < 5; ++i) l.sleep_ms(10);
    l.send({0x11});  // XON
    // the query arrives once, whole
    if (l.expect(kQuery, "device query")) l.send(answer(0x20, 0, "PRN 2103"));
    const Bytes more = l.take_quiet(200);
    if (!more.empty()) l.fail("more after the query: " + peer_sim::hex(more));
  });
  while (!held) usleep(1000);
  jint m;
  {
    SignalRain rain(100, 60, 5);  // all while the write is held, none in the reads
    m = model();
  }
  EXPECT_EQ(m, 1);
  EXPECT_GE(quality::signals_caught() - caught, 3);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, XoffNeverFollowedByXonFailsEachNativeAfterTheStallTime) {
  TH_REQUIRE_SANDBOX();
  SignalGuard guard;
  std::atomic<bool> held{false};
  peer_sim::Peer peer({kPrinter}, [&held](peer_sim::Line &l) {
    l.send({0x13});  // and never XON, nor any other byte
    if (!l.wait_output_held()) l.fail("XOFF not taken");
    held = true;
    Bytes got;
    while (!l.stopping()) {
      const Bytes b = l.take_quiet(50, 100);
      got.insert(got.end(), b.begin(), b.end());
    }
    if (!got.empty()) l.fail("bytes got past the XOFF: " + peer_sim::hex(got));
  });
  while (!held) usleep(1000);
  struct Case {
    const char *what;
    jint (PrinterFaults::*call)();
    jint expect;
  };
  const Case cases[] = {
      {"probe", &PrinterFaults::probe, -1},
      {"model", &PrinterFaults::model, 0},
      {"update", &PrinterFaults::update_778, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int caught = quality::signals_caught();
    jint r;
    int64_t took;
    {
      SignalRain rain(20, 25);  // neither ends the wait nor starts it afresh
      const int64_t start = quality::now_ms();
      r = (this->*c.call)();
      took = quality::now_ms() - start;
    }
    EXPECT_EQ(r, c.expect);
    EXPECT_GE(took, 5000);
    EXPECT_LT(took, 60000);
    EXPECT_GT(quality::signals_caught() - caught, 10);
    RecordProperty(std::string("held_xoff_ms_") + c.what, static_cast<int>(took));
  }
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, AnswersInPieces) {
  TH_REQUIRE_SANDBOX();
  {
    // each answer as 8 bytes and, 5 ms later, 12: every block is sent once
    // and the partial last block is confirmed
    printer_sim::Printer p;
    printer_sim::Config c;
    c.split_at = 8;
    c.split_gap_ms = 5;
    c.path = kPrinter;
    p.start(c);
    EXPECT_EQ(probe(), 0);
    EXPECT_EQ(update_778(), 0);
    std::vector<int> copies(4, 0);
    for (const printer_sim::Block &b : p.blocks())
      if (b.sequence < 4) ++copies[static_cast<size_t>(b.sequence)];
    EXPECT_EQ(copies, std::vector<int>(4, 1));
    EXPECT_EQ(p.blocks_seen(), 4);
    EXPECT_TRUE(p.update_ended());
    p.stop();
    th::remove_path(kPrinter);
  }
  works_again();
}

TEST_F(PrinterFaults, RestOfAnAnswerIsNotTakenForTheNext) {
  TH_REQUIRE_SANDBOX();
  // The query's and the begin-update's answers come with 9 bytes more than
  // the library reads of them; those must not be read as the next answer.
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    const Bytes extra(9, 0x5A);
    auto with_extra = [&extra](Bytes a) {
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
    if (!l.expect(kQuery, "device query")) return;
    l.send(with_extra(answer(0x20, 0)));
    if (!l.expect(kBegin, "begin update")) return;
    l.send(with_extra(answer(0x2F, 0x52)));
    for (int i = 0; i < 4; ++i) {
      const Bytes block = l.take(12 + 256);
      if (block.size() != 268 || block[5] != i) {
        l.fail("block " + std::to_string(i) + ": " + peer_sim::hex(block));
        return;
      }
      l.send(answer(0x2E, block[10]));
    }
    if (l.expect(kEnd, "end update")) l.send(answer(0x2F, 0xD3));
    const Bytes more = l.take_quiet(200);
    if (!more.empty()) l.fail("more after the end: " + peer_sim::hex(more));
  });
  EXPECT_EQ(update_778(), 0);
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

TEST_F(PrinterFaults, LineTurnedCookedUnderTheLibraryDoesNotHoldTheProbe) {
  TH_REQUIRE_SANDBOX();
  peer_sim::Peer peer({kPrinter}, [](peer_sim::Line &l) {
    if (!l.expect(kProbe, "probe")) return;
    // another opener cooks the line; the answer has no newline to end a line
    if (!l.cook()) l.fail("cannot cook the line");
    l.send({0x40, 0, 0, 0});
    // at 9600 the library sets the line up anew: this printer stays silent
    l.expect(kProbe, "probe at 9600");
    while (!l.stopping()) l.sleep_ms(10);
  });
  const int64_t start = quality::now_ms();
  EXPECT_EQ(probe(), -1);
  EXPECT_LT(quality::now_ms() - start, 2500);  // two silences, not a newline that never comes
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  works_again();
}

}  // namespace
