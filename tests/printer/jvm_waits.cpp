// The printer's waits for the answers of a firmware update, pinned as data
// (the update reads its image through an AssetManager, so through the JVM).
// Each row names the constant of the library it pins and holds the figure as
// a literal, so that changing the constant fails its row. Time-outs are read
// off the waits the library makes (sim/hooks records each poll with its
// time-out), the cap off the time a trickling answer keeps the update, with
// room for two loaded cores.
//
// The scripted printer's answers are held pieces (peer_sim): a wait of the
// library that finds nothing more holds until the next piece, so no row
// depends on the printer's thread being scheduled in time.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hooks.h"
#include "jvm_natives.h"
#include "peer_sim.h"
#include "printer/protocol.h"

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

std::string g_root;

class PrinterAnswerWaits : public quality::Natives {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    quality::Natives::SetUp();
    if (g_root.empty()) {
      char tmpl[] = "/tmp/printer_waits.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      g_root = tmpl;
      atexit([] {
        th::remove_path(g_root + "/fw.bin");
        rmdir(g_root.c_str());
      });
    }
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
    th::place_file(g_root + "/fw.bin", image);
    return I(nativePrinterFwUpdate, asset_manager(g_root), str("fw.bin"));
  }
  std::vector<std::string> report;  // printed once the test is over
};

// ---- time-outs the library hands to its waits while it gathers ---------------------
// Counted from a deadline on the library's millisecond clock, which may tick
// between the deadline and the wait: 1 ms below the figure is allowed.
struct TimeOut {
  const char *constant;
  const char *what;
  size_t first;  // bytes of each answer's first piece
  std::vector<long> want_us;
};

const TimeOut kTimeOuts[] = {
    // the handshake's two reads (16 and 4 bytes), then per answer of begin
    // update, block and end update: the wait for the first piece, then the rest
    {"kPrinterSilenceMs, kPrinterRestMs",
     "answers in pieces of 11 bytes and 9: past byte 10, the rest is waited for briefly",
     11,
     {100000, 100000, 100000, 10000, 100000, 10000, 100000, 10000}},
    {"kPrinterSilenceMs", "answers in pieces of 10 bytes and 10: byte 10 not yet come, the rest"
     " is waited for as for any silence", 10,
     {100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000}},
};

TEST_F(PrinterAnswerWaits, TimeOutsOfTheGather) {
  for (const TimeOut &row : kTimeOuts) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    const size_t first = row.first;
    peer_sim::Peer peer({kLine}, [first](peer_sim::Line &l) { update_in_pieces(l, first); });
    hooks::Hooks h;
    h.trace = hooks::kWait;
    hooks::Scoped watch(hooks::on_path(kLine, h));
    ASSERT_NE(watch.id(), 0);
    EXPECT_EQ(update(), 0);
    std::vector<long> got;
    for (const hooks::Call &c : hooks::calls(watch.id()))
      if (c.kind == hooks::kWait) got.push_back(c.arg);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    ASSERT_EQ(got.size(), row.want_us.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(got[i], row.want_us[i]) << "wait " << i;
      EXPECT_GE(got[i], row.want_us[i] - 1000) << "wait " << i;
    }
  }
}

// ---- totals: how long a trickling answer keeps the update ----------------------------
// The begin-update answer comes a byte every gap_ms: the update gathers it
// until its cap, finds no ready mark in byte 10 and fails. Timed from the
// first byte to the native's return.
struct Total {
  const char *constant;
  const char *what;
  double want_ms;   // the figure: the update returns no earlier
  double slack_ms;  // and no later than this after it (two loaded cores)
  int gap_ms;
};

const Total kTotals[] = {
    // 100 ms + 2 x 2 ms, the 20-byte answer's wire time at 115200 baud. The
    // gather ends at the first byte read after it; at 12 ms a byte, the
    // answer's byte 10 comes at 120 ms and its last at 228 ms, both after the
    // cap and the whole answer after twice the cap.
    {"kPrinterAnswerCapMs", "a begin-update answer a byte every 12 ms", 104, 80, 12},
};

TEST_F(PrinterAnswerWaits, TotalsOfTricklingAnswers) {
  for (const Total &row : kTotals) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    double first_ms = 0;  // the first byte went out; read after join
    const int gap = row.gap_ms;
    peer_sim::Peer peer({kLine}, [&first_ms, gap](peer_sim::Line &l) {
      if (!handshake(l)) return;
      first_ms = th::now_ms();
      l.trickle(printer_sim::answer_03ff(printer_sim::kCodeUpdate, printer_sim::kBeginAccepted), gap);
      // a cap long enough to take byte 10 sends a block: taken, unanswered
      l.take_quiet(100);
    });
    EXPECT_EQ(update(), -1);
    const double end_ms = th::now_ms();
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    const double took = end_ms - first_ms;
    char line[160];
    snprintf(line, sizeof line, "%s: %.0f ms (figure %.0f ms)", row.constant, took, row.want_ms);
    report.push_back(line);
    EXPECT_GE(took, row.want_ms - 2);  // the library's clock counts whole ms
    EXPECT_LE(took, row.want_ms + row.slack_ms);
  }
}

}  // namespace
