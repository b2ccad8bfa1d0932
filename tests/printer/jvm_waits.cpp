// The printer's waits for the answers of a firmware update, pinned as data
// (the rows' kit: waits.h); the update reads its image through an
// AssetManager, so through the JVM.
//
// The scripted printer's answers are held pieces (peer_sim): a wait of the
// library that finds nothing more holds until the next piece, so no row
// depends on the printer's thread being scheduled in time.
#include <stdio.h>

#include <string>
#include <vector>

#include "hooks.h"
#include "jvm_natives.h"
#include "peer_sim.h"
#include "printer/protocol.h"
#include "assets.h"
#include "waits.h"

namespace {

using peer_sim::Bytes;

constexpr char kLine[] = "/dev/printer";
constexpr size_t kBlockFrame = 12 + printer_sim::kBlockSize;
constexpr size_t kImageSize = 100;  // one block, the last one: its answer must confirm it

// The first `first` bytes; once the library has read them, the rest.
void in_pieces(peer_sim::Line &l, const Bytes &a, size_t first) {
  l.send(Bytes(a.begin(), a.begin() + static_cast<long>(first)));
  l.wait_taken();
  l.send(Bytes(a.begin() + static_cast<long>(first), a.end()));
}

// The handshake of an update, answered whole; false after a mismatch.
bool handshake(peer_sim::Line &l) {
  if (!l.expect(printer_sim::kQuery, "device query")) return false;
  l.send(printer_sim::answer_03ff(printer_sim::kCodeQuery, 0xD4));
  return l.expect(printer_sim::kBegin, "begin update");
}

// A whole update of one block, each answer after the handshake in two pieces.
void update_in_pieces(peer_sim::Line &l, size_t first) {
  if (!handshake(l)) return;
  in_pieces(l, printer_sim::answer_03ff(printer_sim::kCodeUpdate, printer_sim::kBeginAccepted), first);
  const Bytes block = l.take(kBlockFrame);
  if (block.size() != kBlockFrame) {
    l.fail("block: " + std::to_string(block.size()) + " bytes");
    return;
  }
  in_pieces(l, printer_sim::answer_03ff(printer_sim::kCodeBlock, block[10]), first);
  if (!l.expect(printer_sim::kEnd, "end update")) return;
  in_pieces(l, printer_sim::answer_03ff(printer_sim::kCodeUpdate, 0xD3), first);
}

class PrinterAnswerWaits : public quality::Natives {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    quality::Natives::SetUp();
    ASSERT_NE(th::asset_root()[0], '\0') << "no directory for the firmware image";
    th::remove_path("/dev/ttySAC0");
  }
  void TearDown() override {
    quality::Natives::TearDown();
    // the test's output is captured until here
    for (const std::string &line : report) printf("%s\n", line.c_str());
  }

 public:
  jint update() {
    std::string image(kImageSize, '\0');
    for (size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<char>(i * 7 + 3);
    const std::string root = th::asset_root();
    th::place_file(root + "/fw.bin", image);
    return I(nativePrinterFwUpdate, asset_manager(root), str("fw.bin"));
  }
  std::vector<std::string> report;  // printed once the test is over
};

// ---- time-outs the library hands to its waits while it gathers ---------------------
using TimeOut = waits::TimeOut<PrinterAnswerWaits>;

// The time-outs of the waits of an update whose answers after the handshake
// come in two pieces, the first of `first` bytes.
std::vector<long> gathered(PrinterAnswerWaits &t, size_t first) {
  peer_sim::Peer peer({kLine}, [first](peer_sim::Line &l) { update_in_pieces(l, first); });
  hooks::Scoped watch(hooks::on_path(kLine, waits::traced(hooks::kWait)));
  EXPECT_NE(watch.id(), 0);
  EXPECT_EQ(t.update(), 0);
  const std::vector<long> got = waits::time_outs(hooks::calls(watch.id()));
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  return got;
}

const TimeOut kTimeOuts[] = {
    // the handshake's answer (whole: one wait), then per answer of begin
    // update, block and end update: the wait for the first piece, then the rest
    {"kPrinterSilenceMs, kPrinterRestMs",
     "answers in pieces of 11 bytes and 9: past byte 10, the rest is waited for briefly",
     {100000, 100000, 10000, 100000, 10000, 100000, 10000}, waits::kGrainUs,
     [](PrinterAnswerWaits &t) { return gathered(t, 11); }},
    {"kPrinterSilenceMs", "answers in pieces of 10 bytes and 10: byte 10 not yet come, the rest"
     " is waited for as for any silence",
     {100000, 100000, 100000, 100000, 100000, 100000, 100000}, waits::kGrainUs,
     [](PrinterAnswerWaits &t) { return gathered(t, 10); }},
};

TEST_F(PrinterAnswerWaits, TimeOutsOfTheGather) { waits::check_time_outs(*this, kTimeOuts); }

// ---- totals: how long a trickling answer keeps the update ----------------------------
using Total = waits::Total<PrinterAnswerWaits>;

// The begin-update answer comes a byte every gap_ms: the update gathers it
// until its cap, finds no ready mark in byte 10 and fails. Timed from the
// first byte to the native's return.
waits::Timed trickled(PrinterAnswerWaits &t, int gap_ms) {
  double first_ms = 0;  // the first byte went out; read after join
  peer_sim::Peer peer({kLine}, [&first_ms, gap_ms](peer_sim::Line &l) {
    if (!handshake(l)) return;
    first_ms = th::now_ms();
    l.trickle(printer_sim::answer_03ff(printer_sim::kCodeUpdate, printer_sim::kBeginAccepted), gap_ms);
    // a cap long enough to take byte 10 sends a block: taken, unanswered
    l.take_quiet(100);
  });
  const jint r = t.update();
  const double end_ms = th::now_ms();
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  return {r, end_ms - first_ms};
}

const Total kTotals[] = {
    // 100 ms + 2 x 2 ms, the 20-byte answer's wire time at 115200 baud. The
    // gather ends at the first byte read after it; at 12 ms a byte, the
    // answer's byte 10 comes at 120 ms and its last at 228 ms, both after the
    // cap and the whole answer after twice the cap.
    {"kPrinterAnswerCapMs", "a begin-update answer a byte every 12 ms", 104, 80, -1,
     [](PrinterAnswerWaits &t) { return trickled(t, 12); }},
};

TEST_F(PrinterAnswerWaits, TotalsOfTricklingAnswers) { waits::check_totals(*this, kTotals, &report); }

}  // namespace

// ---- the handshake's answer, however it is cut ------------------------------------
namespace {

// The handshake's answer comes cut as `deliver` sends it; the rest of the
// update is answered whole. No piece of the handshake's answer may be left
// to arrive after the begin-update frame and pass for its answer.
void update_after_cut_handshake(peer_sim::Line &l, void (*deliver)(peer_sim::Line &, const Bytes &)) {
  if (!l.expect(printer_sim::kQuery, "device query")) return;
  deliver(l, printer_sim::answer_03ff(printer_sim::kCodeQuery, 0xD4));
  if (!l.expect(printer_sim::kBegin, "begin update")) return;
  l.send(printer_sim::answer_03ff(printer_sim::kCodeUpdate, printer_sim::kBeginAccepted));
  const Bytes block = l.take(kBlockFrame);
  if (block.size() != kBlockFrame) {
    l.fail("block: " + std::to_string(block.size()) + " bytes");
    return;
  }
  l.send(printer_sim::answer_03ff(printer_sim::kCodeBlock, block[10]));
  if (!l.expect(printer_sim::kEnd, "end update")) return;
  l.send(printer_sim::answer_03ff(printer_sim::kCodeUpdate, 0xD3));
}

TEST_F(PrinterAnswerWaits, AHandshakeAnswerInPiecesIsTakenWhole) {
  struct Case {
    const char *what;
    void (*deliver)(peer_sim::Line &, const Bytes &);
  };
  const Case cases[] = {
      {"a byte every millisecond", [](peer_sim::Line &l, const Bytes &a) { l.trickle(a, 1); }},
      {"5 bytes, 4, then 11, each once the last was read",
       [](peer_sim::Line &l, const Bytes &a) {
         l.send(Bytes(a.begin(), a.begin() + 5));
         l.wait_taken();
         l.send(Bytes(a.begin() + 5, a.begin() + 9));
         l.wait_taken();
         l.send(Bytes(a.begin() + 9, a.end()));
       }},
      {"16 bytes, then 4", [](peer_sim::Line &l, const Bytes &a) { in_pieces(l, a, 16); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    peer_sim::Peer peer({kLine}, [&c](peer_sim::Line &l) { update_after_cut_handshake(l, c.deliver); });
    EXPECT_EQ(update(), 0);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  }
}

}  // namespace

// ---- the probe's and the switch's answers, however they are cut -------------------
namespace {

using Deliver = void (*)(peer_sim::Line &, const Bytes &);

void trickled_answer(peer_sim::Line &l, const Bytes &a) { l.trickle(a, 1); }
void first_byte_then_rest(peer_sim::Line &l, const Bytes &a) { in_pieces(l, a, 1); }

// A model query answered whole with the supported model.
void answer_model(peer_sim::Line &l) {
  if (l.expect(printer_sim::kQuery, "device query"))
    l.send(printer_sim::answer_03ff(printer_sim::kCodeQuery, 0xD4, "PRN 2103"));
}

// A probe and then a model query: no rest of the probe's answer (nor of the
// switch command's, for a printer found at 9600) may be left to arrive once
// the line is open again and pass for the next answer.
TEST_F(PrinterAnswerWaits, ProbeAndSwitchAnswersInPiecesLeaveNothingBehind) {
  struct Case {
    const char *what;
    bool at_9600;
    Deliver deliver;
  };
  const Case cases[] = {
      {"probe answer a byte every millisecond", false, trickled_answer},
      {"probe answer as 1 byte, then 3", false, first_byte_then_rest},
      {"at 9600, the switch answer a byte every millisecond", true, trickled_answer},
      {"at 9600, the switch answer as 1 byte, then 3", true, first_byte_then_rest},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    peer_sim::Peer peer({kLine}, [&c](peer_sim::Line &l) {
      if (c.at_9600) {
        // silent at 115200; found at 9600 and switched
        if (!l.expect(printer_sim::kProbe, "probe at 115200")) return;
        if (!l.expect(printer_sim::kProbe, "probe at 9600")) return;
        l.send(printer_sim::kProbeAnswer);
        if (!l.expect(printer_sim::kSwitch, "switch")) return;
        c.deliver(l, printer_sim::kSwitchAnswer);
        if (!l.expect(printer_sim::kProbe, "probe at 115200 again")) return;
        l.send(printer_sim::kProbeAnswer);
      } else {
        if (!l.expect(printer_sim::kProbe, "probe")) return;
        c.deliver(l, printer_sim::kProbeAnswer);
      }
      answer_model(l);
    });
    EXPECT_EQ(I(nativePrinterProbe), 0);
    EXPECT_EQ(I(nativePrinterGetModel), 1);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  }
}

}  // namespace
