// The printer's waits, pinned as data (the rows' kit: waits.h).
#include <string>
#include <vector>

#include "hooks.h"
#include "peer_sim.h"
#include "printer/protocol.h"
#include "waits.h"

namespace {

constexpr char kLine[] = "/dev/printer";

class PrinterWaits : public waits::StandinTable {
 public:  // the rows' measures use the natives
  void SetUp() override {
    waits::StandinTable::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    th::remove_path("/dev/ttySAC0");
  }
  jint probe() { return kit::nativePrinterProbe(c); }
  jint model() { return kit::nativePrinterGetModel(c); }
};

// A printer that takes what comes and never answers.
void silent(peer_sim::Line &l) { l.take_quiet(600, 8000); }

using Call = jint (PrinterWaits::*)();

// ---- time-outs the library hands to its waits ------------------------------------
using TimeOut = waits::TimeOut<PrinterWaits>;

// The time-outs of the waits of one call to a silent printer.
std::vector<long> silent_waits(PrinterWaits &t, Call call, jint result) {
  peer_sim::Peer peer({kLine}, silent);
  hooks::Scoped watch(hooks::on_path(kLine, waits::traced(hooks::kWait)));
  EXPECT_EQ((t.*call)(), result);
  const std::vector<long> got = waits::time_outs(hooks::calls(watch.id()));
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  return got;
}

const TimeOut kTimeOuts[] = {
    // every read of the model query waits 100 ms at 115200 baud: one per
    // frame of its conversation (the answer's gather ends at the first silence)
    {"kPrinterSilenceMs", "each read of the model query at 115200 baud", {}, waits::kGrainUs,
     [](PrinterWaits &t) { return silent_waits(t, &PrinterWaits::model, 0); }, 100000,
     printer_sim::kModelQuery.size()},
    {"kPrinterSilenceMs, kPrinterFallbackSilenceMs",
     "the probe's read at 115200 baud, then at 9600", {100000, 400000},
     waits::kGrainUs, [](PrinterWaits &t) { return silent_waits(t, &PrinterWaits::probe, -1); }},
};

TEST_F(PrinterWaits, TimeOutsOfTheWaits) { waits::check_time_outs(*this, kTimeOuts); }

// ---- totals: how long a stalled or slow line keeps a call --------------------------
using Total = waits::Total<PrinterWaits>;

// One call to a silent printer whose UART queue is held (XOFF for good) or
// moves at baud.
waits::Timed on_line(PrinterWaits &t, bool held, int baud, Call call) {
  peer_sim::Peer peer({kLine}, silent);
  hooks::Uart u;
  u.baud = baud;
  hooks::Scoped uart(hooks::uart_on_path(kLine, u));
  hooks::uart_hold(uart.id(), held);
  const waits::Timed r = waits::timed([&] { return (t.*call)(); });
  EXPECT_EQ(peer.stop(), std::vector<std::string>{});
  return r;
}

// A write's cap: 5000 ms and twice the frame's wire time at 9600 baud (10
// bits a byte, rounded up to the ms): 5042 ms for the 20-byte device query.
double write_cap_ms(size_t len) { return 5000 + 2 * static_cast<double>((len * 10000 + 9599) / 9600); }

const Total kTotals[] = {
    {"kPrinterStallMs", "a probe into a held UART queue", 5000, 700, -1,
     [](PrinterWaits &t) { return on_line(t, true, 0, &PrinterWaits::probe); }},
    // at 5 baud a byte goes every 2 s: the model query's first frame, whatever
    // its length (5 bytes or more), still moves and ends at its cap
    {"printer_write_cap_ms", "a model query at 5 baud", write_cap_ms(printer_sim::kModelQuery[0].size()),
     700, 0, [](PrinterWaits &t) { return on_line(t, false, 5, &PrinterWaits::model); }},
};

TEST_F(PrinterWaits, TotalsOfStalledAndSlowLines) { waits::check_totals(*this, kTotals); }

}  // namespace
