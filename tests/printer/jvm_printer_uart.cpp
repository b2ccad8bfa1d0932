// The printer natives on a line with a real UART's transmit queue in front of
// the printer (hooks::uart_on_path): a write returns as soon as the driver
// has queued the bytes, so the library must judge progress by the queue
// draining, and must not close a line whose driver still holds output (the
// close would wait for the driver's closing time).
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "hooks.h"
#include "printer_jvm.h"
#include "printer_sim.h"

namespace {

// Well above a close that finds nothing queued, well below the model's
// closing time (3 s).
constexpr double kCloseAtOnceMs = 200;
// The printer's write stall time is 5 s; the held probe must end after it,
// with room for a loaded machine, and never at the driver's closing time too.
constexpr double kHeldCallBoundMs = 7500;

class PrinterUart : public PrinterJvm {
 protected:
  void SetUp() override {
    PrinterJvm::SetUp();
    if (!set_up_done()) return;
    printer_.start(printer_sim::Config{"/dev/printer"});
    uart_ = hooks::uart_on_path("/dev/printer");
    ASSERT_NE(uart_.id(), 0);
    hooks::Hooks opens;
    opens.trace = hooks::kOpen | hooks::kClose;
    opens_ = hooks::on_path("/dev/printer", opens);
    ASSERT_NE(opens_.id(), 0);
  }
  void TearDown() override {
    opens_ = 0;
    uart_ = 0;
    if (th::sandbox_active()) {
      printer_.stop();
      th::remove_path("/dev/printer");
    }
    th::JvmTest::TearDown();
  }
  int opens() {
    int n = 0;
    for (const hooks::Call &c : hooks::calls(opens_.id())) n += c.kind == hooks::kOpen;
    return n;
  }
  // Every close of the line found nothing queued and waited for nothing.
  void expect_closes_at_once(size_t count) {
    const std::vector<hooks::CloseWait> closes = hooks::uart_closes(uart_.id());
    EXPECT_EQ(closes.size(), count);
    for (const hooks::CloseWait &c : closes) {
      EXPECT_EQ(c.queued, 0u) << "closed with output still queued";
      EXPECT_LT(c.waited_ms, kCloseAtOnceMs);
    }
  }

  printer_sim::Printer printer_;
  hooks::Scoped uart_, opens_;
};

TEST_F(PrinterUart, DrainingQueueIsProgress) {
  // the driver takes each frame into its queue and moves it at 115200
  EXPECT_EQ(call_int(nativePrinterProbe), 0);
  EXPECT_EQ(call_int(nativePrinterGetModel), 1);
  EXPECT_EQ(opens(), 2);
  expect_closes_at_once(2);
  EXPECT_EQ(hooks::uart_queued(uart_.id()), 0u);
}

TEST_F(PrinterUart, HeldQueueIsAStallAndIsDiscardedBeforeTheClose) {
  // XOFF holds what the driver queued: every write call returns, nothing leaves
  hooks::uart_hold(uart_.id(), true);
  const struct {
    const char *name;
    jint expect;
  } cases[] = {{"nativePrinterProbe", -1}, {"nativePrinterGetModel", 0}};
  size_t closes = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = opens();
    const double start = th::now_ms();
    EXPECT_EQ(call_int(method(c.name)), c.expect);
    const double took = th::now_ms() - start;
    EXPECT_LT(took, kHeldCallBoundMs);
    // a stalled line is no printer at any speed: no second open at 9600
    EXPECT_EQ(opens() - before, 1);
    expect_closes_at_once(++closes);
  }
  EXPECT_EQ(printer_.received_bytes(), 0u);
  // let go, the same line works again
  hooks::uart_hold(uart_.id(), false);
  EXPECT_EQ(call_int(nativePrinterProbe), 0);
}

}  // namespace
