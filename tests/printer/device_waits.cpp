// The printer's waits, pinned as data: each row names the constant of the
// library it pins and holds the figure as a literal, so that changing the
// constant (or the formula of a cap) fails its row. Time-outs are read off
// the waits the library makes (sim/hooks records each poll with its
// time-out), totals off the time a stalled or slow line keeps the call, with
// room for two loaded cores.
#include <stdio.h>

#include <string>
#include <vector>

#include "harness.h"
#include "hooks.h"
#include "peer_sim.h"
#include "standin_jni.h"

extern "C" jint JNI_OnLoad(JavaVM *vm, void *reserved);

namespace {

using NoArgs = jint (*)(JNIEnv *, jclass);

constexpr char kLine[] = "/dev/printer";

class PrinterWaits : public ::testing::Test {
 public:  // the rows' measures use the natives
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    ASSERT_TRUE(th::standin_load(JNI_OnLoad));
    env = th::standin_env();
    probe_fn = th::standin_native<NoArgs>("nativePrinterProbe");
    model_fn = th::standin_native<NoArgs>("nativePrinterGetModel");
    ASSERT_NE(probe_fn, nullptr);
    th::remove_path("/dev/ttySAC0");
  }
  jint probe() { return probe_fn(env, nullptr); }
  jint model() { return model_fn(env, nullptr); }
  JNIEnv *env = nullptr;
  NoArgs probe_fn = nullptr, model_fn = nullptr;
};

// A printer that takes what comes and never answers.
void silent(peer_sim::Line &l) { l.take_quiet(600, 8000); }

hooks::Hooks traced(unsigned kinds) {
  hooks::Hooks h;
  h.trace = kinds;
  return h;
}

// ---- time-outs the library hands to its waits ------------------------------------
// Counted from a deadline on the library's millisecond clock, which may tick
// between the deadline and the wait: 1 ms below the figure is allowed.
struct TimeOut {
  const char *constant;
  const char *what;
  std::vector<long> want_us;
  jint (*call)(PrinterWaits &);
  jint result;
};

const TimeOut kTimeOuts[] = {
    {"kPrinterSilenceMs", "the model query's two reads at 115200 baud", {100000, 100000},
     [](PrinterWaits &t) { return t.model(); }, 0},
    {"kPrinterSilenceMs, kPrinterFallbackSilenceMs",
     "the probe's read at 115200 baud, then at 9600", {100000, 400000},
     [](PrinterWaits &t) { return t.probe(); }, -1},
};

TEST_F(PrinterWaits, TimeOutsOfTheWaits) {
  for (const TimeOut &row : kTimeOuts) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    peer_sim::Peer peer({kLine}, silent);
    hooks::Scoped watch(hooks::on_path(kLine, traced(hooks::kWait)));
    EXPECT_EQ(row.call(*this), row.result);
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

// ---- totals: how long a stalled or slow line keeps a call --------------------------
struct Total {
  const char *constant;
  const char *what;
  double want_ms;   // the figure: the call returns no earlier
  double slack_ms;  // and no later than this after it (two loaded cores)
  bool held;        // the line's UART queue is held (XOFF for good)
  int baud;         // else it moves at this rate
  jint (*call)(PrinterWaits &);
  jint result;
};

const Total kTotals[] = {
    {"kPrinterStallMs", "a probe into a held UART queue", 5000, 700, true, 0,
     [](PrinterWaits &t) { return t.probe(); }, -1},
    // 5000 ms + 2 x 21 ms, the 20-byte query's wire time at 9600 baud: at 30
    // baud it takes 6.7 s, a byte every 333 ms, and still ends at its cap
    {"printer_write_cap_ms", "a model query at 30 baud", 5042, 700, false, 30,
     [](PrinterWaits &t) { return t.model(); }, 0},
};

TEST_F(PrinterWaits, TotalsOfStalledAndSlowLines) {
  for (const Total &row : kTotals) {
    SCOPED_TRACE(std::string(row.constant) + ": " + row.what);
    peer_sim::Peer peer({kLine}, silent);
    hooks::Uart u;
    u.baud = row.baud;
    hooks::Scoped uart(hooks::uart_on_path(kLine, u));
    hooks::uart_hold(uart.id(), row.held);
    const double start = th::now_ms();
    EXPECT_EQ(row.call(*this), row.result);
    const double took = th::now_ms() - start;
    printf("%s: %.0f ms (figure %.0f ms)\n", row.constant, took, row.want_ms);
    EXPECT_EQ(peer.stop(), std::vector<std::string>{});
    EXPECT_GE(took, row.want_ms - 2);  // the library's clock counts whole ms
    EXPECT_LE(took, row.want_ms + row.slack_ms);
  }
}

}  // namespace
